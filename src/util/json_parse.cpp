// The one-pass JSON reader: the library's SAX events build the value while the rules are checked.
//
// The library's callback parser would check the same rules, but it looks through a container's members again
// each time one of them closes, so many small objects in one list cost quadratic time.
#include "util/json_parse.hpp"

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace util {
namespace {

// The library's messages start with "[json.exception.parse_error.101] "; readers want the rest.
std::string without_prefix(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

class Builder {
public:
    Builder(Json& root, const JsonRules& rules, const JsonStream* stream)
        : root_(root), rules_(rules), stream_(stream) {}

    [[nodiscard]] const std::string& error() const { return error_; }

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
    bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return put(Json(v)); }
    bool string(Json::string_t& v) { return put(Json(std::move(v))); }
    bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }

    bool start_object(std::size_t /*len*/) { return open(Json::value_t::object); }
    bool start_array(std::size_t /*len*/) { return open(Json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        Json& obj = *open_.back();
        if (rules_.unique_keys && obj.contains(name)) {
            error_ = "duplicate field `" + name + "`";
            return false;
        }
        streamed_key_ = stream_ != nullptr && open_.size() == 1 && name == stream_->key;
        member_ = &obj[std::move(name)];
        return true;
    }

    bool parse_error(std::size_t /*pos*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
        error_ = without_prefix(e.what());
        return false;
    }

private:
    bool too_deep() {
        if (!rules_.max_depth || open_.size() <= *rules_.max_depth) return false;
        error_ = "nested more than " + std::to_string(*rules_.max_depth) + " levels deep";
        return true;
    }

    // Where the next value goes: the root, the end of the open list, or the member whose name came last. An item
    // of the streamed list goes to a place of its own until it is complete.
    Json* place(Json&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *open_.back();
        if (&parent == streamed_) {
            item_ = std::move(v);
            return &item_;
        }
        if (parent.is_array()) {
            parent.get_ref<Json::array_t&>().push_back(std::move(v));
            return &parent.get_ref<Json::array_t&>().back();
        }
        *member_ = std::move(v);
        return member_;
    }

    bool put(Json&& v) {
        if (too_deep()) return false;
        if (place(std::move(v)) == &item_) hand_over();
        return true;
    }

    bool open(Json::value_t type) {
        if (too_deep()) return false;
        const bool streamed = type == Json::value_t::array && streamed_key_ && open_.size() == 1;
        open_.push_back(place(Json(type)));
        if (streamed) streamed_ = open_.back();
        return true;
    }

    bool close() {
        Json* closed = open_.back();
        open_.pop_back();
        if (closed == &item_) hand_over();
        if (closed == streamed_) streamed_ = nullptr;
        return true;
    }

    void hand_over() {
        stream_->take(std::move(item_));
        item_ = Json();
    }

    Json& root_;
    const JsonRules& rules_;
    const JsonStream* stream_;
    std::vector<Json*> open_;    // the containers being filled, innermost last
    Json* member_ = nullptr;     // the member named by the last key
    bool streamed_key_ = false;  // that key names the streamed list
    Json* streamed_ = nullptr;   // the streamed list while it is open; it stays empty
    Json item_;                  // its item being read
    std::string error_;
};

}  // namespace

namespace {

Result<Json> parse_with(std::string_view text, const JsonRules& rules, const JsonStream* stream) {
    try {
        Json root;
        Builder builder(root, rules, stream);
        if (!Json::sax_parse(text.begin(), text.end(), &builder)) return fail(builder.error());
        return root;
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
}

}  // namespace

Result<Json> parse_json(std::string_view text, const JsonRules& rules) { return parse_with(text, rules, nullptr); }

Result<Json> parse_json(std::string_view text, const JsonRules& rules, const JsonStream& stream) {
    return parse_with(text, rules, &stream);
}

}  // namespace util
