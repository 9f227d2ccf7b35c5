// The stand-in game service of the demo run: one test account, its session, characters and match history, the
// game's content and a launcher release, all answered on one loopback port by the tests' fake servers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/content_server.hpp"
#include "util/json.hpp"

namespace demo {

// The release the demo's release endpoint offers: newer than any launcher this tree builds.
inline constexpr const char* kNewerVersion = "9.9.9";
// Where the demo build looks for launcher releases, below the service's own address.
inline constexpr const char* kReleasePath = "/launcher-releases";
// The account the service knows.
inline constexpr const char* kAccount = "demo";

struct Options {
    std::uint16_t port = 0;  // 0: one the kernel picks
    std::string game_exe;    // the stand-in game's bytes, served and put into the player's install
    std::string password;    // empty: a random one
    // How long after the game asked for its client configuration its match shows in the history: a match that
    // appeared at once could be taken for the one before it by the page's snapshot at launch.
    std::chrono::milliseconds match_delay{2000};
};

class Service {
public:
    explicit Service(Options options);

    [[nodiscard]] std::string host() const { return server_.host(); }
    [[nodiscard]] const std::string& password() const { return password_; }
    // The number of matches played so far (the game asked for its configuration that often).
    [[nodiscard]] std::size_t matches() const;

    // Writes a player's own install of the game into `dir`: every file the launcher requires, the stand-in game as
    // its executable, and no hook libraries (the service serves those). Keeps an install that is already there.
    void make_own_install(const std::filesystem::path& dir) const;

private:
    struct Match {
        std::string uid;
        std::int64_t when = 0;  // Unix seconds: when it shows in the history
        std::chrono::steady_clock::time_point visible_at;
        bool win = true;
    };
    struct Character {
        std::int64_t nation = 0;
        std::string name;
    };

    std::optional<testing_support::FakeReply> answer(const testing_support::RecordedRequest& r);
    [[nodiscard]] bool signed_in(const testing_support::RecordedRequest& r) const;
    [[nodiscard]] bool credentials(const std::string& name, const std::string& password) const;
    std::string new_ticket();
    void record_match();
    // Matches already over, most recent first. Caller holds mutex_.
    [[nodiscard]] std::vector<const Match*> played() const;
    [[nodiscard]] util::Json career() const;
    [[nodiscard]] util::Json roster() const;
    [[nodiscard]] util::Json replay(const std::string& uid) const;

    Options options_;
    std::string password_;
    std::string token_;
    mutable std::mutex mutex_;
    std::vector<Match> matches_;
    std::vector<Character> characters_;
    std::int64_t active_nation_ = 2;
    std::size_t tickets_ = 0;
    bool patched_ = false;
    testing_support::ContentServer server_;
};

// "%XX" decoded and "+" read as a blank, as a form body carries its values.
std::string form_decode(std::string_view s);
// The value of `key` in a form body ("a=1&b=2"), decoded; nullopt when it is not there.
std::optional<std::string> form_value(std::string_view body, std::string_view key);
// A random text of `n` characters from an alphabet without look-alike letters and digits.
std::string random_text(std::size_t n);

}  // namespace demo
