// Result<T>: a value or the user-facing failure text, shaped like std::expected.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

// The failure side of a Result: the exact text the user or the page sees.
struct Failure {
    std::string message;
};

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

template <class T>
class Result;

// What a Result<T> converts from besides a T and a Failure: anything a T is made from, but no Result, Failure
// or T itself, which keep their own constructors (copy and move among them).
template <class U, class T>
concept ResultSource = std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result<T>> &&
                       !std::is_same_v<std::decay_t<U>, Failure> && !std::is_same_v<std::decay_t<U>, T>;

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;

    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Failure f) : v_(std::in_place_index<1>, std::move(f)) {}    // NOLINT(google-explicit-constructor)
    // ResultSource keeps Result itself out, so the copy and move constructors are never hidden; clang-tidy 14
    // sees enable_if constraints only, not concepts.
    template <ResultSource<T> U>
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload)
    Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    [[nodiscard]] T& value() & { return std::get<0>(v_); }
    [[nodiscard]] const T& value() const& { return std::get<0>(v_); }
    [[nodiscard]] T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    [[nodiscard]] const std::string& error() const { return std::get<1>(v_).message; }

    template <class U>
    T value_or(U&& other) const& {
        return has_value() ? value() : T(std::forward<U>(other));
    }

private:
    std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    using value_type = void;

    Result() = default;
    Result(Failure f) : failed_(true), message_(std::move(f.message)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }
    [[nodiscard]] const std::string& error() const { return message_; }

private:
    bool failed_ = false;
    std::string message_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace util
