// The demo's stand-in game service.
#include "demo_service.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string_view>

#include "content/required.hpp"
#include "util/fs.hpp"

namespace demo {

namespace fs = std::filesystem;
using testing_support::FakeReply;
using testing_support::RecordedRequest;

namespace {

// The two hook libraries are served next to the game executable from the start. Their contents are
// short placeholder texts, set in the constructor.
constexpr const char* kArenaLink = "BuildingBlocks/arena_link.dll";
constexpr const char* kQuickmatch = "BuildingBlocks/zz_quickmatch.dll";
// Published after the first match, so that the launcher's content check has something to offer.
constexpr const char* kPatchFile = "game/Textures/arena_banner.dds";
// The ticket and the session login share this text. The XML login check reports a failure through
// its loggedIn attribute instead.
constexpr const char* kInvalidLogin = "Invalid username or password.";
// The page drops a saved session whose token is refused with these words.
constexpr const char* kNotSignedIn = "not signed in";

// What each match brings the account, as a real one would move its career.
constexpr int kKillsPerMatch = 3;
constexpr int kDamagePerMatch = 1160;
// Rating moves by these from a base of 1200. A win, a win and a loss give 1200 + 17 + 17 - 9 =
// 1225.
constexpr int kRatingWin = 17;
constexpr int kRatingLoss = -9;
constexpr int kXpPerMatch = 262;
constexpr int kGoldPerMatch = 12;
// Length of every replay. It also decides who survives, since a death time past it is never
// reached.
constexpr int kMatchSeconds = 103;

// The order matters to replay(): the first opponent survives and wins when the player loses, while
// the other two fall in both outcomes. The leaderboard and the friends list spell these names out
// again, so a rename has to be made there too.
const char* const kOpponents[] = {"Sableth 1", "Zephyra", "VessaMain"};

// Wall-clock seconds, for times that are shown to the user. Whether a match is visible yet is
// decided on the steady clock instead.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

FakeReply json(const util::Json& v) { return FakeReply::json(v.dump()); }
// Takes the object by value and adds the flag to it, so ok() alone answers {"ok": true} and an
// "ok" already in extra is overwritten.
FakeReply ok(util::Json extra = util::Json::object()) {
    extra["ok"] = true;
    return json(extra);
}
// The refusal is carried in the body: ok is false and error holds the words for the user.
FakeReply refused(const char* error) { return json(util::Json{{"ok", false}, {"error", error}}); }

// The path of a target without its query, and one query value.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }
// Gives nullopt when the target has no '?' or the key is absent, but an empty string for "?name=".
std::optional<std::string> query_value(std::string_view target, std::string_view key) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return form_value(target.substr(q + 1), key);
}

// Parsing runs with exceptions off, so a malformed body yields a discarded value, which is not an
// object. That case, like an array or a bare number, becomes an empty object, and callers can use
// value() on the result, which would throw on anything else.
util::Json body_json(const RecordedRequest& r) {
    util::Json v = util::Json::parse(r.body, nullptr, false);
    return v.is_object() ? v : util::Json::object();
}

// ago is in seconds before now. Both times are worked out per request, so "last seen" keeps the
// same distance however long the demo runs, and the friendship is always twelve days old.
util::Json friend_entry(const char* name, const char* state, std::int64_t ago) {
    const std::int64_t now = unix_now();
    return {{"name", name},   {"nickname", ""},         {"favorite", false},
            {"state", state}, {"last_seen", now - ago}, {"since", now - std::int64_t{86400} * 12}};
}

}  // namespace

// Plus signs have to turn into spaces before the percent decoding. "a%2Bb+c" becomes "a+b c"; the
// other way round, the decoded plus would be lost as well.
std::string form_decode(std::string_view s) {
    std::string plus(s);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return testing_support::percent_decode(plus);
}

// Walks the '&'-separated pairs and returns the first whose decoded key matches. Splitting comes
// before decoding, so an encoded '&' or '=' stays part of its value. A pair without '=' is
// skipped, and only the first '=' splits, so "a=b=c" gives "b=c" for "a".
std::optional<std::string> form_value(std::string_view body, std::string_view key) {
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        // The last pair has no '&' after it, so the whole rest is dropped and the loop ends.
        body.remove_prefix(amp == std::string_view::npos ? body.size() : amp + 1);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && form_decode(pair.substr(0, eq)) == key) {
            return form_decode(pair.substr(eq + 1));
        }
    }
    return std::nullopt;
}

std::string random_text(std::size_t n) {
    // Leaves out i, l, o, 0 and 1, which are easily mistaken for one another when a password is
    // read off and typed.
    static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
    std::random_device rd;
    // The bounds of this distribution are inclusive, hence the - 1.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += kAlphabet[pick(rd)];
    return out;
}

// Without a password in the options, one such as "abcd-2345" is made up. The initializers read
// options_, not the moved-from parameter, so options_ must be declared before password_ and
// server_ in the class. The token is new for each Service, so a session saved from an earlier run
// is refused.
Service::Service(Options options)
    : options_(std::move(options)),
      password_(options_.password.empty() ? random_text(4) + "-" + random_text(4) : options_.password),
      token_(random_text(32)),
      characters_{{2, "Demo"}},
      server_(options_.port) {
    server_.add_file(std::string(util::kExe), options_.game_exe);
    server_.add_file(kArenaLink, "stand-in arena link hook library\n");
    server_.add_file(kQuickmatch, "stand-in quick match hook library\n");
    // The handler captures this, so the Service must stay at its address and outlive any request
    // the server is still answering.
    server_.set_gateway([this](const RecordedRequest& r) { return answer(r); });
    // The service runs as long as the demo: it answers and keeps nothing of what it was asked.
    server_.http().set_recording(false);
}

// Counts every recorded match, including those whose delay has not passed; career() and roster()
// count only the visible ones.
std::size_t Service::matches() const {
    std::lock_guard lock(mutex_);
    return matches_.size();
}

// Fills dir with what the bundled content list requires. Files already there are kept, except the
// executable, and a failed write throws with the file's path.
void Service::make_own_install(const fs::path& dir) const {
    auto write = [](const fs::path& file, std::string_view bytes) {
        fs::create_directories(file.parent_path());
        std::FILE* f = std::fopen(file.c_str(), "wb");
        if (f == nullptr) throw std::runtime_error("cannot write " + file.string());
        // The result is kept until after fclose, so that the file is closed even after a short
        // write. fclose is checked too, because buffered bytes may fail to reach the disk only
        // then.
        const bool whole = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        if (std::fclose(f) != 0 || !whole) throw std::runtime_error("cannot write " + file.string());
    };
    auto [files, dirs] = content::bundled_required();
    for (const auto& f : files) {
        const fs::path file = dir / f.path;
        // Rewritten on every call, so that the installed executable matches the one the server
        // offers.
        if (f.path == util::kExe) {
            write(file, options_.game_exe);
        } else if (!fs::exists(file)) {
            write(file, "stand-in " + f.path + "\n");
        }
    }
    // A required directory gets one file, which also creates the directory itself.
    for (const auto& d : dirs) {
        if (!fs::exists(dir / d / "stone.dds")) write(dir / d / "stone.dds", "stand-in texture\n");
    }
}

// The name is compared without regard to case, which works only while kAccount is all lower case.
// The password must match exactly.
bool Service::credentials(const std::string& name, const std::string& password) const {
    std::string n = name;
    // tolower is undefined for negative values other than EOF, so each character goes through
    // unsigned char first.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return n == kAccount && password == password_;
}

// The header must be exactly "Bearer " and the current token. The lock is needed because a logout
// replaces token_; it is released on return, so answer() can lock again afterwards.
bool Service::signed_in(const RecordedRequest& r) const {
    auto auth = r.header("Authorization");
    std::lock_guard lock(mutex_);
    return auth && *auth == "Bearer " + token_;
}

// Takes mutex_ itself, so it must not be called with the lock held. The counter keeps tickets
// distinct even if the random parts were equal.
std::string Service::new_ticket() {
    std::lock_guard lock(mutex_);
    return "demo-ticket-" + std::to_string(++tickets_) + "-" + random_text(8);
}

// Records the match at once but dates it match_delay ahead, when it will count as played. Its
// result is therefore fixed before anyone can see it.
void Service::record_match() {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // The cast drops fractions: a delay of 1500 ms moves the shown time by 1 second, while
        // visible_at keeps the full delay.
        const auto delay_s = std::chrono::duration_cast<std::chrono::seconds>(options_.match_delay).count();
        Match m;
        // Numbered from the count so far, so the first match is "demo-1". This stays unique as
        // long as matches are never removed.
        m.uid = "demo-" + std::to_string(matches_.size() + 1);
        m.when = unix_now() + delay_s;
        m.visible_at = std::chrono::steady_clock::now() + options_.match_delay;
        // Two wins, then a loss: the card shows a streak and, later, a defeat.
        m.win = matches_.size() % 3 != 2;
        matches_.push_back(m);
        // Read and set under the lock, so that two requests at once cannot both publish the patch
        // file.
        first = !patched_;
        patched_ = true;
    }
    // Done after the lock is released, so the server is never called with mutex_ held. The patch
    // appears with the first recorded match and does not wait for match_delay.
    if (first) server_.add_file(kPatchFile, "stand-in texture of the first content patch\n");
}

// The caller must hold mutex_, and for as long as it uses the result: the pointers lead into
// matches_, which another request may extend.
std::vector<const Service::Match*> Service::played() const {
    std::vector<const Match*> out;
    const auto now = std::chrono::steady_clock::now();
    for (const Match& m : matches_) {
        if (m.visible_at <= now) out.push_back(&m);
    }
    // Matches are stored oldest first; callers get the newest first, which the streak and the
    // recent list rely on.
    std::reverse(out.begin(), out.end());
    return out;
}

// Works out all figures afresh from the visible matches. After win, win, loss, win: rating 1200 +
// 3 * 17 - 9 = 1242, streak 1, 12 kills, 1 death, winrate 75.
util::Json Service::career() const {
    std::lock_guard lock(mutex_);
    const auto done = played();
    int wins = 0;
    int rating = 1200;
    int streak = 0;
    bool streak_open = true;
    util::Json recent = util::Json::array();
    for (const Match* m : done) {
        wins += m->win ? 1 : 0;
        rating += m->win ? kRatingWin : kRatingLoss;
        // Going back from the newest match, wins count until the first loss. That closes the
        // streak for good, so older wins no longer add to it.
        if (streak_open && m->win) {
            ++streak;
        } else {
            streak_open = false;
        }
        recent.push_back({{"uid", m->uid},
                          {"when", m->when},
                          {"result", m->win ? "win" : "loss"},
                          {"players", 4},
                          {"end_reason", m->win ? "last-man" : "timer"},
                          {"mode", "quick"}});
    }
    const auto n = static_cast<int>(done.size());
    // A lost match counts as one death and a won match as none.
    const int deaths = n - wins;
    // With no deaths, kd is the plain number of kills, which avoids dividing by zero; with no
    // matches, winrate is 0. Winrate is whole-number division, so 2 wins of 3 give 66.
    return {{"ok", true},
            {"name", kAccount},
            {"matches", n},
            {"wins", wins},
            {"losses", n - wins},
            {"kills", n * kKillsPerMatch},
            {"deaths", deaths},
            {"kd", deaths == 0 ? static_cast<double>(n * kKillsPerMatch) : 1.0 * n * kKillsPerMatch / deaths},
            {"damage", n * kDamagePerMatch},
            {"rating", rating},
            {"streak", streak},
            {"winrate", n == 0 ? 0 : (100 * wins) / n},
            {"recent", recent}};
}

// Progress belongs to the account, so all characters show the same level, experience and gold,
// including one just created.
util::Json Service::roster() const {
    std::lock_guard lock(mutex_);
    const auto n = static_cast<int>(played().size());
    util::Json list = util::Json::array();
    for (const Character& c : characters_) {
        const int xp = 1200 + n * kXpPerMatch;
        // Rounded down: 1200 xp gives sqrt(10), level 3. Three matches bring 1986 xp, sqrt(16.55),
        // level 4, and with it health 348 and chi 144.
        const int level = static_cast<int>(std::sqrt(xp / 120.0));
        // The attributes add up to the 26 points reported as used, and the skill ranks have the
        // same ids as kelding_ids. Change them together; the attributes reply in answer() repeats
        // the 26.
        list.push_back({{"nation", c.nation},
                        {"name", c.name},
                        {"level", level},
                        {"xp", xp},
                        {"gold", 400 + n * kGoldPerMatch},
                        {"health", 300 + level * 12},
                        {"chi", 120 + level * 6},
                        {"kelding_ids", "1,2,3,7"},
                        {"attributes", {{"power", 8}, {"toughness", 6}, {"spirit", 7}, {"control", 5}}},
                        {"points", {{"available", 26}, {"used", 26}, {"unspent", 0}}},
                        {"attr_floor", 4},
                        {"skill_ranks", {{"1", 2}, {"2", 1}, {"3", 1}, {"7", 1}}},
                        {"skill_points", {{"available", 3}, {"used", 1}, {"unspent", 2}, {"rank_cap", 3}}},
                        {"active", c.nation == active_nation_}});
    }
    return {{"ok", true}, {"active_nation", active_nation_}, {"characters", list}};
}

// Builds the whole replay from the uid and the result alone, so the same match gives the same
// replay each time. A match still waiting for its delay is refused like an unknown one.
util::Json Service::replay(const std::string& uid) const {
    bool win = true;
    bool known = false;
    {
        // Only the result is copied out under the lock; the frames are then built without holding
        // up other requests.
        std::lock_guard lock(mutex_);
        for (const Match* m : played()) {
            if (m->uid == uid) {
                win = m->win;
                known = true;
            }
        }
    }
    if (!known) return {{"ok", false}, {"error", "no such match"}};

    // Four players circling the arena's middle; two opponents fall, and in a win the last one too, while in a loss
    // the time runs out on the player and the last opponent.
    struct Player {
        std::string name;
        int nation;
        double radius;
        double speed;  // radians a second
        int dies_at;   // seconds; past the end: lives
    };
    const std::string me = kAccount;
    // A player's index is its sample id and sets its starting angle. A death at kMatchSeconds + 1
    // = 104 never comes, since the last frame is at 103. In a win the first opponent falls at 100.
    const std::vector<Player> players = {
        {me, 2, 5.0, 0.21, kMatchSeconds + 1},
        {kOpponents[0], 3, 7.0, -0.17, win ? kMatchSeconds - 3 : kMatchSeconds + 1},
        {kOpponents[1], 4, 6.0, 0.13, 81},
        {kOpponents[2], 1, 4.0, -0.25, 58},
    };
    constexpr int kMaxHealth = 600;
    constexpr int kFramesPerSecond = 2;
    util::Json frames = util::Json::array();
    // The end is included: 103 * 2 + 1 = 207 frames, from 0 to 103 seconds.
    for (int frame = 0; frame <= kMatchSeconds * kFramesPerSecond; ++frame) {
        const double t = static_cast<double>(frame) / kFramesPerSecond;
        util::Json samples = util::Json::array();
        for (std::size_t i = 0; i < players.size(); ++i) {
            const Player& p = players[i];
            const bool dead = t >= p.dies_at;
            // Time stops for a player at death, so the body stays where it fell.
            const double alive_for = std::min<double>(t, p.dies_at);
            // The offset of 1.57 radians, about a quarter turn, spreads the four players around
            // the circle.
            const double angle = p.speed * alive_for + static_cast<double>(i) * 1.57;
            // Health falls evenly to a tenth by the time of death and then drops to 0. For the
            // player who dies at 58, t = 29 gives 600 - 270 = 330.
            const int health = dead ? 0 : kMaxHealth - static_cast<int>(kMaxHealth * 0.9 * alive_for / p.dies_at);
            samples.push_back({{"s", i},
                               {"n", p.name},
                               {"f", p.nation},
                               {"x", p.radius * std::cos(angle)},
                               {"z", p.radius * std::sin(angle)},
                               {"h", health},
                               {"hm", kMaxHealth},
                               {"d", dead ? 1 : 0},
                               {"a", dead ? "idle" : "move"}});
        }
        frames.push_back({{"t", t}, {"players", samples}});
    }

    util::Json events = util::Json::array();
    int t = 4;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < std::size(kOpponents); ++i) {
            // Damage falls by 40 from one opponent to the next and rises by 15 each round: 140,
            // 100, 60 at first, 170, 130, 90 in the last round. The index is cast to int to keep
            // the subtraction signed.
            events.push_back({{"t", t},
                              {"kind", "hit"},
                              {"actor", me},
                              {"target", kOpponents[i]},
                              {"value", 140 - static_cast<int>(i) * 40 + round * 15}});
            t += 7;
        }
    }
    for (const Player& p : players) {
        // Survivors have a death time past the end and get no kill event.
        if (p.dies_at > kMatchSeconds) continue;
        const std::string by = p.name == me ? std::string(kOpponents[0]) : me;
        events.push_back({{"t", p.dies_at}, {"kind", "kill"}, {"actor", by}, {"target", p.name}});
    }
    // In a loss the winner is the first opponent, the one the players table keeps alive.
    const std::string winner = win ? me : std::string(kOpponents[0]);
    return {{"ok", true},
            {"meta",
             {{"uid", uid},
              {"players", players.size()},
              {"end_reason", win ? "last-man" : "timer"},
              {"winners", util::Json::array({winner})},
              {"duration", kMatchSeconds}}},
            {"frames", frames},
            {"events", events}};
}

// Tries the public paths first, then requires a session for the rest, so where a new path is
// placed decides whether it needs a login. The helpers called here lock mutex_ themselves; a
// branch takes the lock only where it touches shared state directly.
std::optional<FakeReply> Service::answer(const RecordedRequest& r) {
    const std::string_view path = path_of(r.target);
    const bool post = r.method == "POST";

    // The release endpoint of the launcher.
    if (path == std::string(kReleasePath) + "/releases/latest/download/latest.json") {
        return json(util::Json{{"version", kNewerVersion}});
    }

    // Public requests.
    if (path == "/status") {
        return json(util::Json{{"gateway", true}, {"database", true}, {"game_server", true}, {"players", 4}});
    }
    if (path == "/common/login/check.jhtml" && post) {
        auto name = form_value(r.body, "screenName");
        auto pass = form_value(r.body, "password");
        if (name && pass && credentials(*name, *pass)) {
            return FakeReply::text(std::string(R"(<r loggedIn="true" screenName=")") + kAccount + R"("/>)", 200,
                                   "text/xml");
        }
        // A failed login is also sent with status 200; the client has to read the attribute.
        return FakeReply::text(R"(<r loggedIn="false"/>)", 200, "text/xml");
    }
    if (path == "/launcher/ticket" && post) {
        auto name = form_value(r.body, "screenName");
        auto pass = form_value(r.body, "password");
        // The order of the tests matters: the optionals are dereferenced only once both are known
        // to hold a value.
        if (!name || !pass || !credentials(*name, *pass)) return refused(kInvalidLogin);
        return ok({{"ticket", new_ticket()}});
    }
    if (path == "/session/login" && post) {
        util::Json b = body_json(r);
        // A missing field reads as null and fails the type check, so the get calls, which would
        // throw on a wrong type, run only on strings.
        const bool good = b.value("name", util::Json()).is_string() && b.value("password", util::Json()).is_string() &&
                          credentials(b["name"].get<std::string>(), b["password"].get<std::string>());
        if (!good) return refused(kInvalidLogin);
        // Locked only after credentials has passed, as a logout may be replacing token_. Each
        // login returns the current token, so all clients share one session.
        std::lock_guard lock(mutex_);
        return ok({{"token", token_}, {"name", kAccount}});
    }
    if (path == "/account/forgot") return ok();
    // Needs no session and accepts any method, so every request to this path adds a match.
    if (path == "/launcher/client-config") {
        // The launcher asks for it at every PLAY, just before it starts the game: the match begins.
        record_match();
        return json(util::Json{{"close_delay_s", 3}});
    }
    if (path == "/launcher/xp-rates") {
        return ok({{"rates",
                    {{"bot", {{"easy", 20}, {"medium", 30}, {"hard", 40}}},
                     {"sableth", {{"easy", 60}, {"medium", 80}, {"hard", 100}}},
                     {"pvp", 100}}}});
    }
    if (path == "/launcher/kelding-families") {
        util::Json families = util::Json::array();
        const char* const names[] = {"line",       "missile",  "cone", "grenade",
                                     "aoe ground", "aoe full", "heal", "teleport"};
        // Ids start at 1: "line" is 1 and "teleport" is 8.
        for (std::size_t i = 0; i < std::size(names); ++i) families.push_back({{"id", i + 1}, {"name", names[i]}});
        return ok({{"families", families}});
    }
    if (path == "/leaderboard" || path == "/ranked/leaderboard") {
        // The account's own row follows its career; the other rows are fixed.
        util::Json me = career();
        util::Json board = util::Json::array({
            {{"name", "Sableth 1"}, {"nation", "water"}, {"rating", 1312}, {"wins", 21}},
            {{"name", "Zephyra"}, {"nation", "air"}, {"rating", 1268}, {"wins", 17}},
            {{"name", kAccount}, {"nation", "fire"}, {"rating", me["rating"]}, {"wins", me["wins"]}},
            {{"name", "VessaMain"}, {"nation", "earth"}, {"rating", 1150}, {"wins", 9}},
        });
        return ok({{"board", board}});
    }
    if (path == "/career") {
        // A missing name is treated like an empty one and refused. The comparison here is exact,
        // unlike the login's.
        if (query_value(r.target, "name").value_or("") != kAccount) return refused("no such player");
        return json(career());
    }
    if (path == "/matches/recent") {
        util::Json c = career();
        return ok({{"matches", c["recent"]}});
    }
    if (path.starts_with("/match/") && path.ends_with("/replay")) {
        // Both "/match/" and "/replay" are 7 characters long, so "/match/demo-1/replay" leaves 20
        // - 14 = 6 characters, "demo-1".
        std::string uid = testing_support::percent_decode(path.substr(7, path.size() - 7 - 7));
        return json(replay(uid));
    }

    // Everything else belongs to a session.
    if (!signed_in(r)) return refused(kNotSignedIn);
    // The session stands in for the password here, so a signed-in page can get a ticket without
    // asking for it again.
    if (path == "/session/ticket") return ok({{"ticket", new_ticket()}, {"name", kAccount}});
    if (path == "/session/logout" || path == "/session/logout-all") {
        std::lock_guard lock(mutex_);
        // There is only one token, so both kinds of logout end the session for every client; the
        // old token is refused from the next request on.
        token_ = random_text(32);
        return ok();
    }
    if (path == "/friends/list") {
        util::Json friends =
            util::Json::array({friend_entry("Zephyra", "online", 60), friend_entry("Sableth 1", "in-game", 30),
                               friend_entry("VessaMain", "offline", std::int64_t{3600} * 5)});
        // The counts are written by hand and must follow the list above: "in-game" counts as
        // online, which makes 2 of 3.
        return ok({{"me", kAccount},
                   {"friends", friends},
                   {"incoming", util::Json::array()},
                   {"outgoing", util::Json::array()},
                   {"invites", util::Json::array()},
                   {"blocked", util::Json::array()},
                   {"counts", {{"online", 2}, {"total", 3}, {"requests", 0}, {"invites", 0}}}});
    }
    if (path == "/friends/recent") return ok({{"recent", util::Json::array({"Zephyra", "Sableth 1"})}});
    if (path == "/invites/outgoing") return ok({{"invites", util::Json::array()}});
    if (path == "/invites/send" || path == "/invites/respond") return ok({{"room_code", "p-demo"}, {"size", 2}});
    if (path == "/party/get") return ok({{"party", nullptr}, {"invite", nullptr}});
    if (path == "/ranked/me") return ok({{"ranked", false}});
    if (path == "/ranked/status") return ok({{"state", "idle"}});
    if (path == "/launcher/characters" && !post) return json(roster());
    if (path == "/launcher/characters" && post) {
        util::Json b = body_json(r);
        // Both types are checked before the get calls below, which would throw on anything else.
        if (!b.value("nation", util::Json()).is_number_integer() || !b.value("name", util::Json()).is_string()) {
            return refused("Pick a nation and a name.");
        }
        // The search for a duplicate and the insertion share one lock, so two requests at once
        // cannot both add the same nation.
        std::lock_guard lock(mutex_);
        const auto nation = b["nation"].get<std::int64_t>();
        for (const Character& c : characters_) {
            if (c.nation == nation) return refused("You already have a character of that nation.");
        }
        characters_.push_back({nation, b["name"].get<std::string>()});
        return ok();
    }
    if (path == "/launcher/characters/select" && post) {
        util::Json b = body_json(r);
        std::lock_guard lock(mutex_);
        // Without a whole-number nation the choice stays as it was, and the reply reports the one
        // in force.
        if (b.value("nation", util::Json()).is_number_integer()) active_nation_ = b["nation"].get<std::int64_t>();
        return ok({{"active_nation", active_nation_}});
    }
    if (path == "/launcher/characters/attributes") {
        return ok({{"points", {{"available", 26}, {"used", 26}, {"unspent", 0}}}});
    }
    // The remaining account, friend, invitation, party, ranked and character changes: taken, and nothing more.
    if (post) return ok();
    // Reached only by a signed-in request that is not a POST and matches no path above.
    return std::nullopt;
}

}  // namespace demo
