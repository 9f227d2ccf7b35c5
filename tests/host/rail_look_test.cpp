// The social rail's rows and the profile card in the real window under Xvfb, at the largest window (1456x910, on a
// full HD screen) and at the least one (1180x740, on a 1220x860 screen): the party invitation laid out like a game
// invitation, the recent chips cut with an ellipsis, the profile card's name in sight and its buttons whole, and
// the closed rail out of the focus order. The browser tests measure the same boxes in Chromium.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop.hpp"
#include "scenario.hpp"
#include "support/fake_gateway.hpp"

namespace {

using hosttest::Desktop;
using hosttest::Session;
using hosttest::TestHandle;
using testing_support::FakeGateway;
using testing_support::FakeReply;

// Tidecaller's card reads "☆ Favorite", BoulderKing's the longer "★ Favorited"; a game invitation from Mossback.
constexpr const char* kFriends = R"({"ok":true,"me":"Deyro","counts":{"online":2},"incoming":[],"outgoing":[],
    "blocked":[],"invites":[{"from":"Mossback","size":3}],"friends":[
    {"name":"Tidecaller","nickname":"","state":"online","last_seen":0,"since":1700000000},
    {"name":"BoulderKing","nickname":"","state":"online","last_seen":0,"since":1700000000,"favorite":true}]})";
// The party is null while an invitation is set, so the rail has a party invitation to draw beside
// Mossback's game invitation. The scenario waits for both rows before it measures them.
constexpr const char* kParty = R"({"ok":true,"party":null,"invite":{"party_id":"p9","from":"Vessa","size":3}})";
// One name is an unbroken run that cannot wrap, one has spaces where it could wrap, and one is
// short. Ash must stay last, because kChips takes the last chip's height as the height of one
// line.
constexpr const char* kRecent = R"({"ok":true,"recent":[
    {"name":"QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ"},
    {"name":"word word word word word word word word word word word word"},{"name":"Ash"}]})";
// The totals agree with each other: 31 + 17 = 48 matches, 31/48 rounds to 65 percent and 112/63 to
// 1.78. The scenario waits for exactly five match rows, so changing the number of recent entries
// means changing that wait too.
constexpr const char* kCareer = R"({"ok":true,"matches":48,"wins":31,"losses":17,"winrate":65,"kills":112,
    "deaths":63,"kd":1.78,"damage":18450,"streak":4,"rating":2351,"recent":[
    {"uid":"u1","when":0,"result":"win","players":4,"end_reason":"last-man"},
    {"uid":"u2","when":0,"result":"loss","players":4,"end_reason":"last-man"},
    {"uid":"u3","when":0,"result":"win","players":4,"end_reason":"last-man"},
    {"uid":"u4","when":0,"result":"loss","players":4,"end_reason":"last-man"},
    {"uid":"u5","when":0,"result":"win","players":4,"end_reason":"last-man"}]})";

// Waits until the CSS transitions running now have ended (the rail slides, the card fades).
constexpr const char* kSettled = R"(
    await Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished.catch(() => 0)));
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));)";

// The party invitation's children against the game invitation's, relative to their cards.
constexpr const char* kInviteRows = R"(
    const rows = ['#frParty .fr-invite.party', '#frInvites .fr-invite'].map((sel) => {
        const card = document.querySelector(sel);
        const c = card.getBoundingClientRect();
        const kids = [...card.children].map((k) => {
            const r = k.getBoundingClientRect();
            return { x: r.x - c.x, top: r.top - c.top, bottom: r.bottom - c.top, w: r.width, h: r.height };
        });
        return {
            height: c.height,
            kids,
            oneLine: Math.max(...kids.map((k) => k.top)) < Math.min(...kids.map((k) => k.bottom)),
        };
    });
    const [party, game] = rows;
    const apart = party.kids.length !== game.kids.length ? ['children'] : party.kids.flatMap((k, i) =>
        ['x', 'top', 'w', 'h'].filter((key) => Math.abs(k[key] - game.kids[i][key]) > 1).map((key) => `${i}.${key}`));
    return { party: party.oneLine, game: game.oneLine, height: Math.abs(party.height - game.height) <= 0.5, apart };)";

// Each recent chip: inside the area, its name inside the chip, one line high, and cut with an ellipsis when long.
constexpr const char* kChips = R"(
    const area = document.getElementById('frRecent').getBoundingClientRect();
    const chips = [...document.querySelectorAll('#frRecent .fr-chip')];
    const line = chips.length ? chips[chips.length - 1].getBoundingClientRect().height : 0;
    return chips.map((chip) => {
        const c = chip.getBoundingClientRect();
        const name = chip.querySelector('.fr-chip-name');
        const n = name.getBoundingClientRect();
        const cut = name.scrollWidth > name.clientWidth;
        const inside = c.left >= area.left - 0.5 && c.right <= area.right + 0.5 && n.left >= c.left && n.right <= c.right;
        const oneLine = Math.abs(c.height - line) <= 0.5;
        return `${inside ? 'inside' : 'outside'} ${oneLine ? 'one line' : 'taller'} ${cut ? 'cut' : 'whole'} ` +
            getComputedStyle(name).textOverflow;
    });)";

// The open profile card: the name drawn, in the card and not covered; every button whole inside the card's padding.
constexpr const char* kCard = R"(
    const card = document.querySelector('.fr-modal .fr-pcard');
    const c = card.getBoundingClientRect();
    const title = card.querySelector('.fr-ptitle');
    const t = title.getBoundingClientRect();
    const hit = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2);
    return {
        inWindow: c.top >= 0 && c.bottom <= window.innerHeight,
        title: [title.textContent, t.height > 0 && title.scrollHeight <= title.clientHeight &&
            title.scrollWidth <= title.clientWidth, t.top >= c.top && t.bottom <= c.bottom, title.contains(hit)],
        buttons: [...card.querySelectorAll('.fr-pacts .btn')].map((b) => {
            const r = b.getBoundingClientRect();
            const whole = b.scrollWidth <= b.clientWidth && b.scrollHeight <= b.clientHeight && r.height === 32;
            const inside = r.left >= c.left + 19.5 && r.right <= c.right - 19.5;
            return `${b.textContent}: ${whole ? 'whole' : `cut ${b.scrollWidth}/${b.clientWidth}`}${inside ? '' : ' outside'}`;
        }),
    };)";

// The window's size and the card's measures go to the log.
void expect_scenario_passes(const Desktop& desktop) {
    // The third argument is the same prefix that the scenario's printf lines begin with, so the
    // two must stay alike.
    hosttest::expect_scenario_passes(desktop, "RailLook", "rail look: ");
}

// The window rules leave 1920 - 40 = 1880 by 1080 - 120 = 960 on this screen, so 1456x910 fits
// without being shrunk.
TEST(HostLook, SocialRailAndProfileCardInTheLargestWindow) {
    Desktop desktop(1920, 1080, false);
    expect_scenario_passes(desktop);
}

// The same margins leave 1220 - 40 = 1180 by 860 - 120 = 740, which is exactly the least size. A
// smaller screen would give a size the scenario rejects.
TEST(HostLook, SocialRailAndProfileCardInTheLeastWindow) {
    Desktop desktop(1220, 860, false);
    expect_scenario_passes(desktop);
}

// Both tests above run this one body, which learns from the page's own size which of the two
// windows it is in.
TEST(HostScenario, DISABLED_RailLook) {
    const std::filesystem::path dir = hosttest::scenario_dir();
    ASSERT_FALSE(dir.empty());
    // Declared before the handle and the session, the gateway is destroyed after them, so it still
    // answers while the window closes. Its routes are all set before the page can ask for
    // anything.
    FakeGateway gw;
    hosttest::route_signed_in(gw, "tok-rail");
    gw.route("GET", "/status", FakeReply::json(R"({"gateway":true,"database":true,"game_server":true,"players":12})"));
    gw.route("GET", "/friends/list", FakeReply::json(kFriends));
    gw.route("GET", "/friends/recent", FakeReply::json(kRecent));
    gw.route("GET", "/party/get", FakeReply::json(kParty));
    // The query is part of the route, so each friend whose card is opened needs a route of their
    // own. Both get the same career, which leaves the name and the favorite label as the
    // differences between the cards.
    gw.route("GET", "/career?name=Tidecaller", FakeReply::json(kCareer));
    gw.route("GET", "/career?name=BoulderKing", FakeReply::json(kCareer));
    // An account without characters would meet the first-character prompt, which the onboarded
    // mark set below keeps away.
    gw.route("GET", "/launcher/characters", FakeReply::json(R"({"ok":true,"active_nation":0,"characters":[]})"));

    const host::WindowOptions options = hosttest::scenario_window(dir);
    TestHandle handle({"test_host"});
    Session s(handle, options);
    ASSERT_TRUE(s.ready());
    ASSERT_TRUE(hosttest::collect_errors_until_started(s, 20000));
    const util::Json size = s.js("return [window.innerWidth, window.innerHeight];").json();
    std::printf("rail look: window %s\n", util::dump(size).c_str());
    // Any other size stops the scenario here, before sign-in, since the layout is only promised at
    // these two. The flag later picks the screenshot's name as well.
    const bool least = size == util::Json::parse("[1180,740]");
    ASSERT_TRUE(least || size == util::Json::parse("[1456,910]")) << size;

    // Through the gate as a player would, past the first-character prompt, with the rail open.
    ASSERT_TRUE(s.js("(await import('/js/state.js')).SAVE.onboarded = {Deyro: 1, deyro: 1}; return 1;").ok);
    // Setting a field's value from script fires no input event, so each one is dispatched by hand
    // for the page's listeners. The script returns straight after the click, and the wait below
    // covers the sign-in.
    auto typed = s.js(R"(
        const set = (id, v) => { const f = document.getElementById(id); f.value = v;
                                 f.dispatchEvent(new Event('input', {bubbles: true})); };
        set('liUser', 'deyro'); set('liPass', 'pw'); set('liServer', ')" +
                      gw.host() + R"(');
        document.getElementById('liGo').click();
        return 1;)");
    ASSERT_TRUE(typed.ok) << typed.text;
    // The friends and the party come from separate replies, so the wait asks for both rows and
    // both invitations. Without it kInviteRows could query a card that is not there yet and throw.
    ASSERT_TRUE(s.spin_until(
        [&] {
            return s.js("return document.querySelectorAll('#frList .fr-row').length === 2 && "
                        "!!document.querySelector('#frParty .fr-invite') && "
                        "!!document.querySelector('#frInvites .fr-invite');")
                       .json() == true;
        },
        20000));
    // Boxes measured while the rail slides would be wrong. kSettled swallows the rejection of a
    // cancelled transition, then lets two frames pass; it returns nothing itself, so the caller
    // adds the return.
    ASSERT_TRUE(s.js("(await import('/js/social.js')).setSocialOpen(true);" + std::string(kSettled) + "return 1;").ok);

    // A card is on one line when its lowest child top lies above its highest child bottom: tops 8
    // and 10 with bottoms 40 and 36 pass, a child wrapped to top 44 does not. A mismatch is listed
    // as child index and measure, so "1.w" means the second child's width differs by more than a
    // pixel.
    EXPECT_EQ(s.js(kInviteRows).json(), util::Json::parse(R"({"party":true,"game":true,"height":true,"apart":[]})"));

    ASSERT_TRUE(s.js("document.getElementById('frAddToggle').click(); return 1;").ok);
    // Three is the number of names in kRecent; measuring earlier could take a longer chip as the
    // one-line reference.
    ASSERT_TRUE(s.spin_until(
        [&] { return s.js("return document.querySelectorAll('#frRecent .fr-chip').length;").json() == 3; }, 20000));
    // The last word is the computed text-overflow style, not proof of a cut, so Ash reads "whole
    // ellipsis". The cut itself is found by comparing the name's scroll width with its client
    // width.
    EXPECT_EQ(s.js(kChips).json(), util::Json::parse(R"(["inside one line cut ellipsis",
        "inside one line cut ellipsis", "inside one line whole ellipsis"])"));

    // One friend is a favorite and the other is not, so both widths of the favorite button are
    // measured.
    for (const std::string name : {"Tidecaller", "BoulderKing"}) {
        SCOPED_TRACE(name);
        // The row is found by text it contains, so no friend's name may be part of another's. If
        // no row matches, click throws and the assertion fails.
        ASSERT_TRUE(s.js("[...document.querySelectorAll('#frList .fr-row')].find((r) => r.textContent.includes('" +
                         name + "')).click(); return 1;")
                        .ok);
        // The match rows come from the career reply, so five of them show that the card has its
        // full content before it is measured.
        ASSERT_TRUE(s.spin_until(
            [&] { return s.js("return document.querySelectorAll('.fr-modal .pmatch').length;").json() == 5; }, 20000));
        ASSERT_TRUE(s.js(std::string(kSettled) + "return 1;").ok);
        // The title's hit test asks which element lies at its centre, so anything drawn over the
        // name turns the last flag false. A button is whole only if its text does not overflow and
        // it is exactly 32 pixels high.
        const util::Json card = s.js(kCard).json();
        std::printf("rail look: %s card %s\n", name.c_str(), util::dump(card).c_str());
        const std::string fav = name == "BoulderKing" ? "\u2605 Favorited" : "\u2606 Favorite";
        // The null is a slot for the name, filled in next. The three flags after it stand for not
        // clipped, within the card's top and bottom, and not covered.
        util::Json want = util::Json::parse(R"({"inWindow":true,"title":[null,true,true,true]})");
        want["title"][0] = name;
        // The order is that of the buttons in the document. A clipped one would read like "Block:
        // cut 90/80", its scroll width over its client width, so a failure shows by how much.
        want["buttons"] = util::Json::array({"\u2694 Invite to match: whole", fav + ": whole", "\u270E Nickname: whole",
                                             "Remove friend: whole", "Block: whole"});
        EXPECT_EQ(card, want);
        // The longer label makes this the tighter card, so it is the one kept as a picture, under
        // a separate name for each window size.
        if (name == "BoulderKing") {
            hosttest::screenshot(s, least ? "rail-look-card-1180x740.png" : "rail-look-card-1456x910.png");
        }
        // If the first card stayed open, the next turn's wait for five match rows would pass at
        // once on the old card.
        ASSERT_TRUE(s.js("(await import('/js/social.js')).closeMenus(); return 1;").ok);
    }

    // Closed, the rail is inert: its Join takes no focus.
    const util::Json closed = s.js(R"(
        (await import('/js/social.js')).setSocialOpen(false);
        const join = document.querySelector('#frInvites .fr-invite button.ok');
        join.focus();
        return [document.getElementById('friends').inert, document.activeElement === join];)")
                                  .json();
    // Focusing a button in an inert subtree does nothing, hence the false. The script does not
    // wait for the slide to end, so the rail must turn inert as soon as it is told to close.
    EXPECT_EQ(closed, util::Json::parse("[true,false]"));
    // Read last, so that errors from sign-in, the cards and the closing all count.
    EXPECT_EQ(s.js("return window.__errs;").json(), util::Json::array());
}

}  // namespace
