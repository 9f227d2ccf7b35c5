// Social rail: groups and search, presence, notifications and the badge, the dead token and its reconnect, the
// context menu and nickname editor, every friend action, stale replies, and names that hold markup.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    CLOCK_PAUSE,
    usePage,
    liveReplies,
    assertNoErrors,
    screenshot,
    timeCommands,
    commandTimes,
    socialReply,
    layoutOf,
    inModule,
} from './harness.mjs';

const env = usePage();

// The fake clock's start, in Unix seconds (the harness pauses it here).
const NOW = CLOCK_PAUSE;
const HOST = 'play.example';
const TOKEN = 'tok-live';
const XSS = '<img src=x onerror="window.__pwned=1">';

const SIGNED_IN = {
    session: { name: 'Deyro', server: HOST, token: null },
    settings: { server: HOST, socialOpen: true },
};

const friend = (name, state, extra = {}) => ({
    name,
    nickname: '',
    favorite: false,
    state,
    last_seen: NOW - 600,
    since: NOW - 86400 * 40,
    ...extra,
});

const social = (p, fn, arg) => inModule(p, '/js/social.js', fn, arg);

const rel = (p, secs) => social(p, (m, a) => a.map(m.relTime), secs);
const visible = (p, sel) => p.page.locator(sel).isVisible();
const texts = (p, sel) => p.page.locator(sel).allTextContents();

async function openSignedIn(replies, opts = {}) {
    const open = () =>
        env.open({
            clock: opts.clock,
            save: opts.save || SIGNED_IN,
            bridge: { token: TOKEN, replies: liveReplies({ os_notify: { value: null }, ...replies }) },
        });
    const p = await open();
    // The first page of each kind is set up to note when each command leaves, and opened again.
    return (await timeCommands(p.page)) ? open() : p;
}

// The page's clock, and a move of it to the instant `t` (never backwards).
const nowOf = (p) => p.page.evaluate(() => Date.now());
async function clockTo(p, t) {
    const left = t - (await nowOf(p));
    if (left > 0) await p.settle(left);
}

// --- groups, headings, counts, search --------------------------------------------------------------

const FIVE = [
    friend('BoulderKing', 'in-game', { favorite: true }),
    friend('Mossback', 'in-game'),
    friend('VessaMain', 'online', { nickname: 'Vess' }),
    friend('Skywright', 'away'),
    friend('Cindra', 'offline', { favorite: true, last_seen: NOW - 3599 }),
];
const SIX = [...FIVE, friend('Galewind', 'offline', { last_seen: NOW - 90000 })];

test('groups, counts and the search rule with five and six friends across 20 s reloads', async () => {
    const p = await openSignedIn(
        { friends_list: [socialReply(FIVE), socialReply(FIVE), socialReply(SIX)] },
        { clock: true },
    );
    await p.settle(50);
    const groups = () =>
        p.page.evaluate(() =>
            [...document.querySelectorAll('#frList .fr-grp')].map((g) => {
                const names = [];
                for (let n = g.nextElementSibling; n && n.classList.contains('fr-row'); n = n.nextElementSibling) {
                    names.push(n.querySelector('.fr-name').firstChild.textContent);
                }
                return [g.querySelector('.fr-grp-h').textContent, g.querySelector('.fr-grp-n').textContent, names];
            }),
        );
    assert.equal(await visible(p, '#frTabs'), true);
    assert.equal(await visible(p, '#frSearch'), false, 'five friends: no search');
    assert.equal(await p.text('#frCount'), '4/5 online');
    await p.settle(20000);
    assert.equal((await p.invokes('friends_list')).length, 2);
    assert.equal(await visible(p, '#frSearch'), false, 'five friends after a reload: no search');

    await p.settle(20000);
    assert.equal((await p.invokes('friends_list')).length, 3);
    assert.equal(await visible(p, '#frSearch'), true, 'six friends: search shown');
    assert.equal(await p.text('#frCount'), '4/6 online');
    assert.deepEqual(await groups(), [
        ['Favorites', '2', ['BoulderKing', 'Cindra']],
        ['In a match', '1', ['Mossback']],
        ['Online', '1', ['Vess']],
        ['Away', '1', ['Skywright']],
        ['Offline', '1', ['Galewind']],
    ]);
    const rows = await p.page.evaluate(() =>
        [...document.querySelectorAll('#frList .fr-row')].map((r) => ({
            cls: r.className,
            name: r.querySelector('.fr-name').textContent,
            state: r.querySelector('.fr-state').textContent,
            dot: r.querySelector('.dot').title,
            star: r.querySelector('.fr-star')?.title ?? null,
            buttons: [...r.querySelectorAll('.fr-acts button')].map((b) => [b.textContent, b.title]),
        })),
    );
    const byName = Object.fromEntries(rows.map((r) => [r.name, r]));
    assert.deepEqual(byName['Vess (VessaMain)'], {
        cls: 'fr-row online',
        name: 'Vess (VessaMain)',
        state: 'Online',
        dot: 'Online',
        star: null,
        buttons: [
            ['\u2694', 'Invite to a match'],
            ['\u22EF', 'More'],
        ],
    });
    assert.equal(await p.text('#frList .fr-row.online small'), '(VessaMain)');
    const [cindra, galewind] = await rel(p, [NOW - 3599, NOW - 90000]);
    assert.equal(byName.Cindra.state, 'Last seen ' + cindra);
    assert.equal(byName.Cindra.star, 'Favorite');
    assert.equal(byName.Cindra.cls, 'fr-row offline');
    assert.equal(byName.Galewind.state, 'Last seen ' + galewind);
    assert.equal(byName.BoulderKing.state, 'In a match');
    assert.equal(rows.length, 6, 'a favourite is listed once');

    // Search by nickname or by account name, case-insensitive.
    const found = async (q) => {
        await p.page.fill('#frSearch', q);
        return texts(p, '#frList .fr-row .fr-name');
    };
    assert.deepEqual(await found('vess'), ['Vess (VessaMain)']);
    assert.deepEqual(await found('VESSAMAIN'), ['Vess (VessaMain)']);
    assert.deepEqual(await found('wind'), ['Galewind']);
    assert.deepEqual(await found('nobody'), []);
    assert.equal(await p.text('#frList .fr-none'), 'No friends match your search.');
    await p.page.fill('#frSearch', '');

    // The search belongs to the friends tab only, also across reloads.
    await p.page.click('#frTabs [data-tab="requests"]');
    assert.equal(await visible(p, '#frSearch'), false);
    assert.equal(await p.text('#frList'), 'No pending requests.');
    await p.settle(20000);
    assert.equal(await visible(p, '#frSearch'), false);
    await p.page.click('#frTabs [data-tab="blocked"]');
    assert.equal(await p.text('#frList'), 'You haven\u2019t blocked anyone.');
    await p.page.click('#frTabs [data-tab="friends"]');
    assert.equal(await visible(p, '#frSearch'), true);
    await p.settle(20000);
    assert.equal(await visible(p, '#frSearch'), true, 'six friends after a reload: search still shown');

    // The profile card of a friend with a nickname.
    await p.page.click('#frList .fr-row.online');
    assert.equal(await p.text('.fr-modal .fr-ptitle'), 'Vess (VessaMain)');
    const [vess] = await rel(p, [NOW - 600]);
    const prows = await p.page.evaluate(() =>
        [...document.querySelectorAll('.fr-modal .prow')].map((r) => [
            r.children[0].textContent,
            r.children[1].textContent,
        ]),
    );
    const since = await p.page.evaluate((s) => new Date(s * 1000).toLocaleDateString(), NOW - 86400 * 40);
    assert.deepEqual(prows, [
        ['Status', 'Online'],
        ['Last seen', vess],
        ['Friends since', since],
    ]);
    assert.deepEqual(await texts(p, '.fr-modal .fr-pacts button'), [
        '\u2694 Invite to match',
        '\u2606 Favorite',
        '\u270E Nickname',
        'Remove friend',
        'Block',
    ]);
    await screenshot(p.page, 'social-rail-profile.png');
    await p.page.keyboard.press('Escape');
    assert.equal(await visible(p, '.fr-modal'), false);
    // The player's own card has no friend actions.
    await social(p, (m) => m.openProfile({ name: 'Deyro', state: 'online', self: true }));
    assert.equal(await p.text('.fr-modal .fr-ptitle'), 'Deyro');
    assert.equal(await p.page.locator('.fr-modal .fr-pacts').count(), 0);
    await p.page.click('.fr-modal .fr-modal-back', { position: { x: 10, y: 10 } });
    assert.equal(await visible(p, '.fr-modal'), false, 'the backdrop closes the card');
    assertNoErrors(assert, p);
});

test('relative times and presence texts', async () => {
    const p = await env.open({ clock: true, bridge: { replies: liveReplies() } });
    const got = await social(p, (m, now = Math.floor(Date.now() / 1000)) => ({
        // The last two: a text of digits, and a value with neither conversion of its own, as a reply's JSON can
        // hold it.
        rel: [
            now + 500,
            now - 59,
            now - 60,
            now - 3599,
            now - 3600,
            now - 86399,
            now - 86400,
            now - 90000,
            0,
            undefined,
            'x',
        ]
            .concat([String(now - 60), JSON.parse('{"toString":0,"valueOf":0}')])
            .map(m.relTime),
        status: [
            { state: 'in-game' },
            { state: 'online' },
            { state: 'away' },
            { state: 'offline' },
            { state: 'offline', last_seen: now - 7200 },
            { state: 'lurking', last_seen: now - 7200 },
            { state: 'constructor' },
            {},
            JSON.parse(`{"state":"offline","last_seen":{"toString":0,"valueOf":0}}`),
        ].map(m.statusText),
        disp: [
            { name: 'a', nickname: '' },
            { name: 'a', nickname: 'b' },
            { name: 'a' },
            null,
            JSON.parse('{"name":"a","nickname":{"toString":0}}'),
            JSON.parse('{"name":{"toString":0}}'),
            { name: 'n'.repeat(300) },
        ].map(m.dispName),
    }));
    // Only a number is a time: a text of digits reads as none, like any other text.
    assert.deepEqual(got.rel, [
        'just now',
        'just now',
        '1m ago',
        '59m ago',
        '1h ago',
        '23h ago',
        '1d ago',
        '1d ago',
        '',
        '',
        '',
        '',
        '',
    ]);
    assert.deepEqual(got.status, [
        'In a match',
        'Online',
        'Away',
        'Offline',
        'Last seen 2h ago',
        'Offline',
        'Offline',
        'Offline',
        'Offline',
    ]);
    assert.deepEqual(got.disp, ['a', 'b', 'a', '', 'a', '', 'n'.repeat(255) + '\u2026']);
});

// --- presence ---------------------------------------------------------------------------------------

test('presence: a ping at once and every 30 s to the millisecond, also while hidden; extra pings at most one per 2 s', async () => {
    const p = await openSignedIn({}, { clock: true });
    await p.settle(20);
    const pings = () => p.invokes('session_ping');
    const word = () => p.page.evaluate(async () => (await import('/js/play.js')).presenceStatus());
    const extra = () => social(p, (m) => m.pingPresence());
    // The restore check, then the heartbeat's first ping, which starts the heartbeat at the same instant.
    let sent = await pings();
    assert.equal(sent.length, 2);
    assert.deepEqual(sent[1], { host: HOST, token: TOKEN, status: await word() });
    const start = await social(p, (m) => m._lastPing);
    assert.equal((await commandTimes(p.page, 'session_ping'))[1], start);
    await extra();
    assert.equal((await pings()).length, 2, 'within 2 s of the last ping');
    await clockTo(p, start + 1999);
    await extra();
    assert.equal((await pings()).length, 2, 'still within 2 s, a millisecond before they are up');
    await clockTo(p, start + 2000);
    await extra();
    assert.equal((await pings()).length, 3, 'at 2 s');
    await social(p, (m) => m.startPresence());
    assert.equal((await pings()).length, 3, 'the heartbeat starts once per page');
    await clockTo(p, start + 29999);
    assert.equal((await pings()).length, 3, 'a millisecond before the heartbeat');
    await clockTo(p, start + 30000);
    sent = await pings();
    assert.equal(sent.length, 4, 'the heartbeat at 30 s');
    assert.deepEqual(sent[3], { host: HOST, token: TOKEN, status: await word() });
    // A heartbeat counts as the last ping for the 2 s rule too.
    await clockTo(p, start + 31999);
    await extra();
    assert.equal((await pings()).length, 4, 'within 2 s of the heartbeat');
    await clockTo(p, start + 32000);
    await extra();
    assert.equal((await pings()).length, 5, '2 s after the heartbeat');

    const lists = (await p.invokes('friends_list')).length;
    await p.page.evaluate(() => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
        document.dispatchEvent(new Event('visibilitychange'));
    });
    await clockTo(p, start + 59999);
    assert.equal((await pings()).length, 5, 'hidden, a millisecond before the heartbeat');
    await clockTo(p, start + 60000);
    assert.equal((await pings()).length, 6, 'the heartbeat runs while hidden');
    assert.equal((await p.invokes('friends_list')).length, lists, 'no friends poll while hidden');
    await clockTo(p, start + 90000);
    assert.equal((await pings()).length, 7);
    assert.deepEqual((await commandTimes(p.page, 'session_ping')).slice(1), [
        start,
        start + 2000,
        start + 30000,
        start + 32000,
        start + 60000,
        start + 90000,
    ]);
    assertNoErrors(assert, p);
});

test('friends poll: every 20 s to the millisecond while visible with a token; none while hidden or signed out', async () => {
    const p = await openSignedIn({ friends_list: socialReply([friend('Mossback', 'online')]) }, { clock: true });
    await p.settle(20);
    const lists = async () => (await commandTimes(p.page, 'friends_list')).length;
    // The first tick of the poll, wherever the page's start put it, then the next ones at 20 s apart exactly.
    const before = await lists();
    await p.settle(20000);
    assert.equal(await lists(), before + 1, 'one tick in 20 s');
    const tick = (await commandTimes(p.page, 'friends_list')).at(-1);
    await clockTo(p, tick + 19999);
    assert.equal(await lists(), before + 1, 'a millisecond before the next tick');
    await clockTo(p, tick + 20000);
    assert.equal(await lists(), before + 2, 'at 20 s');
    assert.deepEqual((await p.invokes('friends_list')).at(-1), { host: HOST, token: TOKEN });

    await p.page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
    await clockTo(p, tick + 60000);
    assert.equal(await lists(), before + 2, 'no tick while hidden');
    await p.page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => false }));
    await clockTo(p, tick + 79999);
    assert.equal(await lists(), before + 2);
    await clockTo(p, tick + 80000);
    assert.equal(await lists(), before + 3, 'visible again: the next tick on the same beat');

    // Without a token the tick asks nothing: a dead token first, then no session at all.
    await p.fake(() => window.__fake.answer('friends_list', { value: { ok: false, error: 'You are not signed in.' } }));
    await clockTo(p, tick + 100000);
    assert.equal(await lists(), before + 4);
    assert.equal(await p.text('#frEmpty'), 'Couldn\u2019t reach the social server. Retry');
    await clockTo(p, tick + 140000);
    assert.equal(await lists(), before + 4, 'a dead token stops the poll');
    await p.page.evaluate(async () => (await import('/js/session.js')).signOut());
    await clockTo(p, tick + 180000);
    assert.equal(await lists(), before + 4, 'signed out: no poll');
    assertNoErrors(assert, p);
});

// --- notifications and the badge --------------------------------------------------------------------

test('notifications: silent first reply, one toast per new request, desktop only while hidden, "9+"', async () => {
    const names = (...n) => n.map((name) => ({ name }));
    const p = await openSignedIn(
        {
            friends_list: [
                socialReply([], { incoming: names('Ashfall') }),
                socialReply([], { incoming: names('Ashfall', 'Riverlight') }),
                socialReply([], { incoming: names('Ashfall') }),
                { hold: true },
                socialReply([], {
                    incoming: names('A1', 'A2', 'A3', 'A4', 'A5', 'A6', 'A7', 'A8'),
                    invites: [{ from: 'BoulderKing', size: 4 }, { from: 'Mossback' }],
                }),
            ],
        },
        { clock: true, save: { ...SIGNED_IN, settings: { server: HOST, socialOpen: false } } },
    );
    await p.settle(50);
    const notices = async () => (await p.toasts()).filter((t) => /wants to be|invited you/.test(t));
    const desktop = () => p.invokes('os_notify');
    assert.deepEqual(await notices(), [], 'the first reply announces nothing');
    assert.equal(await p.text('#socialBadge'), '1');
    assert.equal(await visible(p, '#socialBadge'), true);
    assert.equal(await p.text('#frReqBadge'), '1');

    await p.settle(20000);
    assert.deepEqual(await notices(), ['\u2713 Riverlight wants to be your friend']);
    assert.deepEqual(await desktop(), [], 'no desktop notification while visible');
    assert.equal(await p.text('#socialBadge'), '2');

    await p.settle(20000);
    assert.equal((await notices()).length, 1, 'a request that left raises nothing');

    // The fourth load starts while visible; its answer arrives while the page is hidden.
    await p.settle(20000);
    assert.deepEqual(await p.fake(() => window.__fake.held()), ['friends_list']);
    await p.page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
    await p.fake(
        (r) => window.__fake.release('friends_list', r),
        socialReply([], { incoming: names('Ashfall', 'Riverlight'), invites: [{ from: 'BoulderKing' }] }),
    );
    await p.settle(10);
    // Both notices are shown in one go, the later replacing the earlier: two records, the last one on screen.
    assert.equal((await notices()).length, 3);
    assert.equal((await notices()).at(-1), '\u2713 BoulderKing invited you to a match');
    assert.deepEqual(await desktop(), [
        { title: 'Friend request', body: '\u2068Riverlight\u2069 wants to be your friend' },
        { title: 'Match invite', body: '\u2068BoulderKing\u2069 invited you to a match' },
    ]);

    // Ten pending (eight requests and two invitations): "9+", hidden while the rail is open.
    await p.page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => false }));
    await p.settle(20000);
    assert.equal(await p.text('#socialBadge'), '9+');
    assert.equal(await visible(p, '#socialBadge'), true);
    await p.page.click('#userbar');
    assert.equal(await visible(p, '#socialBadge'), false, 'hidden with the rail open');
    assert.equal((await p.record()).settings.socialOpen, true);
    await p.page.click('#frCollapse');
    assert.equal(await visible(p, '#socialBadge'), true);
    assert.equal((await p.record()).settings.socialOpen, false);
    assert.equal(await p.page.evaluate(() => document.querySelector('.app').classList.contains('social-closed')), true);
    assertNoErrors(assert, p);
});

// The badge counts incoming requests, received invitations and a pending party invitation: hidden at 0, the count
// up to 9, "9+" from 10 on, whichever of the three makes it up.
test('the badge at its edges: hidden at 0, 1, 9 and "9+" at 10, the party invitation counted as one', async () => {
    const names = (prefix, n) => Array.from({ length: n }, (_, i) => ({ name: `${prefix}${i}` }));
    const froms = (n) => Array.from({ length: n }, (_, i) => ({ from: `Inviter${i}` }));
    const partyInvite = { value: { ok: true, party: null, invite: { party_id: 'p7', from: 'Bram' } } };
    const noParty = { value: { ok: true, party: null, invite: null } };
    const p = await openSignedIn(
        { friends_list: socialReply([]), party_get: noParty },
        { clock: true, save: { ...SIGNED_IN, settings: { server: HOST, socialOpen: false } } },
    );
    await p.settle(50);
    const CASES = [
        ['nothing pending', 0, 0, false, null],
        ['one request', 1, 0, false, '1'],
        ['the party invitation alone', 0, 0, true, '1'],
        ['nine requests', 9, 0, false, '9'],
        ['eight requests and the party invitation', 8, 0, true, '9'],
        ['five requests and four invitations', 5, 4, false, '9'],
        ['ten requests', 10, 0, false, '9+'],
        ['nine invitations and the party invitation', 0, 9, true, '9+'],
        ['eight requests, an invitation and the party invitation', 8, 1, true, '9+'],
    ];
    for (const [name, inc, inv, party, want] of CASES) {
        await p.fake(
            ([a, b]) => window.__fake.answer('party_get', b ? a : { value: { ok: true, party: null, invite: null } }),
            [partyInvite, party],
        );
        await inModule(p, '/js/party.js', (m) => m.pollParty());
        await p.fake(
            (r) => window.__fake.answer('friends_list', r),
            socialReply([], { incoming: names('Req', inc), invites: froms(inv) }),
        );
        await social(p, (m) => m.loadFriends());
        await p.settle(10);
        const badge = await p.page.evaluate(() => {
            const b = document.getElementById('socialBadge');
            return b.hidden ? null : b.textContent;
        });
        assert.equal(badge, want, name);
    }
    assertNoErrors(assert, p);
});

test('a name listed twice in one reply is announced once, as a notice and on the desktop', async () => {
    const p = await openSignedIn(
        {
            friends_list: [
                socialReply([]),
                socialReply([], {
                    incoming: [{ name: 'Ashfall' }, { name: 'Riverlight' }, { name: 'Ashfall' }],
                    invites: [{ from: 'BoulderKing' }, { from: 'BoulderKing', size: 4 }],
                }),
            ],
        },
        { clock: true },
    );
    await p.settle(50);
    await p.page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
    await social(p, (m) => m.loadFriends());
    await p.settle(10);
    const notices = (await p.toasts()).filter((t) => /wants to be|invited you/.test(t));
    assert.deepEqual(notices, [
        '\u2713 Ashfall wants to be your friend',
        '\u2713 Riverlight wants to be your friend',
        '\u2713 BoulderKing invited you to a match',
    ]);
    assert.deepEqual(await p.invokes('os_notify'), [
        { title: 'Friend request', body: '\u2068Ashfall\u2069 wants to be your friend' },
        { title: 'Friend request', body: '\u2068Riverlight\u2069 wants to be your friend' },
        { title: 'Match invite', body: '\u2068BoulderKing\u2069 invited you to a match' },
    ]);
    assertNoErrors(assert, p);
});

// A closed rail is out of sight: walking the page with Tab never lands in it, and no key reaches its controls.
test('a closed rail takes no focus and no key; opened, its Join is reached by Tab again', async () => {
    const p = await openSignedIn(
        {
            friends_list: socialReply([friend('Mossback', 'online')], { invites: [{ from: 'BoulderKing', size: 3 }] }),
            invite_respond: { value: { ok: false, error: 'Gone.' } },
        },
        { save: { ...SIGNED_IN, settings: { server: HOST, socialOpen: false } } },
    );
    await p.settle(50);
    assert.equal(await p.page.locator('#frInvites .fr-invite button.ok').count(), 1, 'drawn in the closed rail');
    // Tab through the whole page (bounded: it stops once the focus comes round to an element seen before); answers
    // the focus stops inside the rail, pressing Enter on each when asked to.
    const walk = async (press) => {
        const inRail = [];
        await p.page.evaluate(() => document.activeElement?.blur());
        for (let i = 0; i < 300; i++) {
            await p.page.keyboard.press('Tab');
            const at = await p.page.evaluate(() => {
                const a = document.activeElement;
                if (!a || a === document.body) return { again: false, rail: null };
                const again = a.__walked === true;
                a.__walked = true;
                return { again, rail: document.getElementById('social').contains(a) ? a.title || a.textContent : null };
            });
            if (at.again) break;
            if (at.rail !== null) {
                inRail.push(at.rail);
                if (press) await p.page.keyboard.press('Enter');
            }
        }
        await p.page.evaluate(() => document.querySelectorAll('*').forEach((e) => delete e.__walked));
        return inRail;
    };
    assert.deepEqual(await walk(true), [], 'no focus stop in the closed rail');
    const join = await p.page.evaluate(() => {
        const b = document.querySelector('#frInvites .fr-invite button.ok');
        b.focus();
        return document.activeElement === b;
    });
    assert.equal(join, false, 'the closed rail\u2019s Join takes no focus');
    await p.page.keyboard.press('Enter');
    await p.settle(10);
    assert.deepEqual(await p.invokes('invite_respond'), []);

    // Open, the same walk reaches Join (the walk does reach the rail when it may), and Enter on it answers.
    await p.page.click('#userbar');
    const stops = await walk(false);
    assert.ok(stops.includes('Accept'), `Join is a focus stop in the open rail: ${stops}`);
    await p.page.focus('#frInvites .fr-invite button.ok');
    await p.page.keyboard.press('Enter');
    await p.settle(10);
    assert.equal((await p.invokes('invite_respond')).length, 1);

    // Closed while a control of it holds the focus: the focus goes, and Enter reaches nothing.
    await p.page.focus('#frInvites .fr-invite button.ok');
    await p.page.click('#userbar');
    const held = () => document.getElementById('social').contains(document.activeElement);
    assert.equal(await p.page.evaluate(held), false, 'the focus let go');
    await p.page.keyboard.press('Enter');
    await p.page.keyboard.press('Space');
    await p.settle(10);
    assert.equal((await p.invokes('invite_respond')).length, 1);
    assertNoErrors(assert, p);
});

// --- dead token and reconnect ------------------------------------------------------------------------

// Signed in through the gate (so the password is in memory), then the token found dead by the first load; the
// Retry's login is answered with `login`.
async function deadRail(login) {
    const p = await env.open({
        bridge: {
            replies: liveReplies({
                gw_login: { value: { ok: true, screen_name: 'Hero', error: null } },
                session_login: [{ value: { ok: true, token: 'tok-1' } }, login],
                friends_list: [
                    { value: { ok: false, error: 'You are not signed in.' } },
                    socialReply([friend('Mossback', 'online')]),
                ],
            }),
        },
        save: { settings: { server: HOST, socialOpen: true } },
    });
    await p.page.fill('#liUser', 'hero');
    await p.page.fill('#liPass', 'pw');
    await p.page.click('#liGo');
    await p.settle(50);
    assert.equal(await p.text('#frEmpty'), 'Couldn\u2019t reach the social server. Retry');
    return p;
}

test('a dead token: reconnect state, token cleared, name kept; Retry by password or a sign-out hint', async (t) => {
    const dead = { value: { ok: false, error: 'You are not signed in.' } };
    await t.test('after a sign-in in this page', async () => {
        const p = await deadRail({ value: { ok: true, token: 'tok-2' } });
        assert.equal(await visible(p, '#frTabs'), false);
        assert.equal(await visible(p, '#frAddToggle'), false);
        assert.equal(await p.fake(() => window.__fake.token()), null, 'token gone from the secret store');
        assert.deepEqual((await p.record()).session, { name: 'Hero', server: HOST, token: null });
        assert.equal(await p.text('#frMeName'), 'Hero');
        await p.page.click('#frEmpty .fr-retry');
        await p.settle(50);
        assert.deepEqual((await p.invokes('session_login'))[1], { host: HOST, username: 'Hero', password: 'pw' });
        assert.ok((await p.toasts()).includes('\u2713 Reconnected.'));
        assert.equal(await p.fake(() => window.__fake.token()), 'tok-2');
        assert.equal((await p.invokes('friends_list'))[1].token, 'tok-2');
        assert.equal(await visible(p, '#frEmpty'), false);
        assert.deepEqual(await texts(p, '#frList .fr-row .fr-name'), ['Mossback']);
        assertNoErrors(assert, p);
    });
    await t.test('after a restored session', async () => {
        const p = await openSignedIn({ friends_list: dead });
        await p.settle(50);
        assert.equal(await p.text('#frEmpty'), 'Couldn\u2019t reach the social server. Retry');
        await p.page.click('#frEmpty .fr-retry');
        await p.settle(10);
        assert.equal(await p.page.evaluate(() => window.__toasts.at(-1)), '\u26A0 Sign out and back in to reconnect.');
        assert.deepEqual(await p.invokes('session_login'), []);
        assert.equal(await p.text('#ubName'), 'Deyro');
        assertNoErrors(assert, p);
    });
});

// Only an error that says the player is not signed in marks the token dead; every other failure of a load keeps
// the token and the rail as they were drawn.
test('a failed friends load: only "signed in" in the error kills the token; each other cause keeps the rail', async (t) => {
    const CASES = [
        ['the token is dead', { value: { ok: false, error: 'You are not signed in.' } }, true],
        ['refused for another reason', { value: { ok: false, error: 'Server busy.' } }, false],
        ['refused without a reason', { value: { ok: false } }, false],
        ['an error that is no text', { value: { ok: false, error: 42 } }, false],
        ['an answer without ok', { value: { error: 'You are not signed in.' } }, true],
        ['no answer', { value: null }, false],
        ['rejected', { error: 'You are not signed in.' }, false],
    ];
    for (const [name, reply, dies] of CASES) {
        await t.test(name, async () => {
            const p = await openSignedIn({ friends_list: [socialReply([friend('Mossback', 'online')]), reply] });
            await p.settle(50);
            assert.deepEqual(await texts(p, '#frList .fr-row .fr-name'), ['Mossback']);
            await social(p, (m) => m.loadFriends());
            await p.settle(50);
            const token = await p.page.evaluate(async () => (await import('/js/state.js'))._tok());
            if (dies) {
                assert.equal(token, null);
                assert.equal((await p.record()).session.token, null);
                assert.equal(await p.text('#frEmpty'), 'Couldn\u2019t reach the social server. Retry');
                assert.deepEqual(await texts(p, '#frList .fr-row .fr-name'), []);
            } else {
                assert.equal(token, TOKEN);
                assert.equal(await p.fake(() => window.__fake.token()), TOKEN, 'the secret store keeps it');
                assert.equal(await visible(p, '#frEmpty'), false);
                assert.deepEqual(await texts(p, '#frList .fr-row .fr-name'), ['Mossback'], 'the rail as it was');
            }
            assertNoErrors(assert, p);
        });
    }
});

// Only a login that is ok and carries a token reconnects: a refusal (even one holding a token), an answer without a
// token and a rejection each say so, store nothing and reload nothing. A second Retry while the first login waits
// asks nothing more, and a login answered after its session ended or was replaced stores nothing.
test('reconnect: each outcome that is not a token, a second Retry in flight, a late login for an ended session', async (t) => {
    const dead = { value: { ok: false, error: 'You are not signed in.' } };
    const still = '\u26A0 Still can\u2019t reach the social server.';
    const retryLine = 'Couldn\u2019t reach the social server. Retry';
    const lastToast = (p) => p.page.evaluate(() => window.__toasts.at(-1));
    const logins = async (p) => (await p.invokes('session_login')).length;
    const CASES = [
        ['refused, although it holds a token', { value: { ok: false, token: 'tok-x', error: 'Wrong password.' } }],
        ['ok without a token', { value: { ok: true } }],
        ['ok with an empty token', { value: { ok: true, token: '' } }],
        ['rejected', { error: 'bridge gone' }],
    ];
    for (const [name, login] of CASES) {
        await t.test(name, async () => {
            const p = await deadRail(login);
            await p.page.click('#frEmpty .fr-retry');
            await p.settle(50);
            assert.equal(await logins(p), 2);
            assert.equal(await lastToast(p), still);
            assert.equal(await p.fake(() => window.__fake.token()), null, 'nothing in the secret store');
            assert.equal((await p.record()).session.token, null);
            assert.equal((await p.invokes('friends_list')).length, 1, 'no reload');
            assert.equal(await p.text('#frEmpty'), retryLine);
            assert.ok(!(await p.toasts()).includes('\u2713 Reconnected.'));
            assertNoErrors(assert, p);
        });
    }
    await t.test('a second Retry while the first login waits asks nothing more', async () => {
        const p = await deadRail({ hold: true });
        await p.page.click('#frEmpty .fr-retry');
        await p.page.click('#frEmpty .fr-retry');
        await p.settle(10);
        assert.equal(await logins(p), 2, 'one login for both clicks');
        await p.fake(() => window.__fake.release('session_login', { value: { ok: true, token: 'tok-2' } }));
        await p.settle(50);
        assert.equal((await p.toasts()).filter((x) => x === '\u2713 Reconnected.').length, 1);
        assert.equal(await p.fake(() => window.__fake.token()), 'tok-2');
        assert.deepEqual(
            (await p.invokes('friends_list')).map((a) => a.token),
            ['tok-1', 'tok-2'],
        );
        assertNoErrors(assert, p);
    });
    const ENDINGS = [
        ['signed out', async (p) => p.page.evaluate(async () => (await import('/js/session.js')).signOut())],
        [
            'replaced by a new session of the same name',
            async (p) =>
                p.page.evaluate(async (host) => {
                    (await import('/js/state.js')).SAVE.session = { name: 'Hero', server: host, token: null };
                }, HOST),
        ],
    ];
    for (const [name, end] of ENDINGS) {
        await t.test(`${name} while the login waits: its good answer stores nothing`, async () => {
            const p = await deadRail({ hold: true });
            await p.page.click('#frEmpty .fr-retry');
            await p.settle(10);
            await end(p);
            await p.settle(10);
            const lists = (await p.invokes('friends_list')).length;
            await p.fake(() => window.__fake.release('session_login', { value: { ok: true, token: 'tok-late' } }));
            await p.settle(50);
            assert.notEqual(await p.fake(() => window.__fake.token()), 'tok-late');
            const s = (await p.record()).session;
            assert.equal(s === null ? null : s.token, null);
            assert.equal(await p.page.evaluate(async () => (await import('/js/state.js'))._tok()), null);
            assert.equal((await p.invokes('friends_list')).length, lists, 'no reload for it');
            assert.ok(!(await p.toasts()).includes('\u2713 Reconnected.'));
            assertNoErrors(assert, p);
        });
    }
});

// --- context menu and nickname editor ------------------------------------------------------------

test('context menu: items, placement inside the window, outside clicks; the nickname editor', async () => {
    const many = Array.from({ length: 18 }, (_, i) => friend(`Player${String(i).padStart(2, '0')}`, 'offline'));
    many[0] = friend('Player00', 'online', { nickname: 'Zero' });
    const p = await openSignedIn({ friends_list: socialReply(many), friend_nickname: { value: { ok: true } } });
    await p.settle(50);
    const menuBox = () => p.page.locator('.fr-menu').boundingBox();
    const win = await p.page.evaluate(() => ({ w: window.innerWidth, h: window.innerHeight }));
    const inside = (b) => b.x >= 8 && b.y >= 8 && b.x + b.width <= win.w - 8 + 0.5 && b.y + b.height <= win.h - 8 + 0.5;

    const first = p.page.locator('#frList .fr-row').first();
    await first.hover();
    await first.locator('.fr-more').click();
    assert.equal(await visible(p, '.fr-menu'), true, 'the opening click does not close the menu');
    const items = await p.page.evaluate(() =>
        [...document.querySelector('.fr-menu').children].map((c) =>
            c.classList.contains('fr-sep')
                ? '---'
                : `${c.querySelector('.fr-mi-ic').textContent} ${c.querySelector('.fr-mi-label').textContent}${c.classList.contains('danger') ? ' !' : ''}`,
        ),
    );
    assert.deepEqual(items, [
        '\u2694 Invite to a match',
        '\uD83C\uDF89 Invite to party',
        '\u2606 Add favorite',
        '\u270E Set nickname',
        '\uD83D\uDC64 View profile',
        '---',
        '\u2715 Remove friend !',
        '\u2298 Block !',
    ]);
    const anchor = await first.locator('.fr-more').boundingBox();
    let box = await menuBox();
    assert.ok(inside(box), `menu inside the window: ${JSON.stringify(box)}`);
    assert.ok(Math.abs(box.y - (anchor.y + anchor.height + 6)) < 1, 'below the button');
    assert.ok(box.x < anchor.x, 'pulled left of the button near the right edge');
    assert.equal(await p.page.locator('.fr-menu').count(), 1);

    await p.page.mouse.click(300, 400);
    assert.equal(await visible(p, '.fr-menu'), false, 'a later click outside closes it');

    // A right click on the last row, near the bottom edge: the menu opens above it.
    const last = p.page.locator('#frList .fr-row').last();
    await last.scrollIntoViewIfNeeded();
    await last.click({ button: 'right' });
    const row = await last.boundingBox();
    box = await menuBox();
    assert.ok(inside(box), `menu inside the window: ${JSON.stringify(box)}`);
    assert.ok(Math.abs(box.y + box.height - (row.y - 6)) < 1, 'above the row');
    assert.equal(await visible(p, '.fr-modal'), false, 'a right click opens no profile');
    await screenshot(p.page, 'social-menu.png');
    await p.page.keyboard.press('Escape');
    assert.equal(await visible(p, '.fr-menu'), false, 'Escape closes it');

    // The nickname editor, from the menu and from the profile card.
    const editorOpen = async () => {
        assert.equal(await visible(p, '.fr-menu.fr-nick'), true, 'the editor survives its opening click');
        const got = await p.page.evaluate(() => {
            const f = document.activeElement;
            const rail = document.getElementById('social').getBoundingClientRect();
            const m = document.querySelector('.fr-menu').getBoundingClientRect();
            return {
                cls: f.className,
                max: f.maxLength,
                ph: f.placeholder,
                value: f.value,
                dx: m.left - rail.left,
                dy: m.top - rail.top,
            };
        });
        assert.deepEqual(got, { cls: 'fr-nick-field', max: 24, ph: 'nickname', value: 'Zero', dx: 20, dy: 80 });
    };
    await first.hover();
    await first.locator('.fr-more').click();
    await p.page.click('.fr-menu .fr-mi:has-text("Set nickname")');
    await editorOpen();
    await p.page.click('.fr-nick-field');
    assert.equal(await visible(p, '.fr-menu'), true, 'a click inside keeps it');
    await p.page.keyboard.press('Escape');
    assert.equal(await visible(p, '.fr-menu'), false);

    await first.click();
    await p.page.click('.fr-modal .fr-pnick');
    assert.equal(await visible(p, '.fr-modal'), false, 'the card closes first');
    await editorOpen();
    await p.page.mouse.click(300, 400);
    assert.equal(await visible(p, '.fr-menu'), false, 'a later click outside closes the editor');
    assert.deepEqual(await p.invokes('friend_nickname'), [], 'closing sends nothing');

    await first.click({ button: 'right' });
    await p.page.click('.fr-menu .fr-mi:has-text("Set nickname")');
    await p.page.fill('.fr-nick-field', 'x'.repeat(30));
    assert.equal((await p.page.inputValue('.fr-nick-field')).length, 24);
    await p.page.fill('.fr-nick-field', '  Zed  ');
    await p.page.keyboard.press('Enter');
    await p.settle(20);
    assert.equal(await visible(p, '.fr-menu'), false);
    assert.deepEqual(await p.invokes('friend_nickname'), [
        { host: HOST, token: TOKEN, who: 'Player00', nickname: 'Zed' },
    ]);
    assertNoErrors(assert, p);
});

// --- the action table ---------------------------------------------------------------------------------

const OK = { value: { ok: true } };
const NO = { value: { ok: false } };
const noWith = (error) => ({ value: { ok: false, error } });
const REJECT = { error: 'invalid args' };

const menuOn = (name, item) => async (p) => {
    await p.page.click(`#frList .fr-row:has-text("${name}")`, { button: 'right' });
    await p.page.click(`.fr-menu .fr-mi:has-text("${item}")`);
};
const onTab = (tab, sel) => async (p) => {
    await p.page.click(`#frTabs [data-tab="${tab}"]`);
    await p.page.click(sel);
    await p.page.click('#frTabs [data-tab="friends"]');
};
const addName = (name, key) => async (p) => {
    if (!(await visible(p, '#frAdd'))) await p.page.click('#frAddToggle');
    await p.page.fill('#frAddName', name);
    if (key) await p.page.press('#frAddName', key);
    else await p.page.click('#frAddBtn');
};
const nick = (text) => async (p) => {
    await menuOn('Tidecaller', 'Set nickname')(p);
    await p.page.fill('.fr-nick-field', text);
    await p.page.click('.fr-nick-save');
};
// A button of a friend's profile card; a card that stays open is closed afterwards.
const onCard = (name, sel) => async (p) => {
    await p.page.click(`#frList .fr-row:has-text("${name}")`);
    await p.page.click(`.fr-modal ${sel}`);
    if (await visible(p, '.fr-modal')) await p.page.keyboard.press('Escape');
};
const chip = (name) => async (p) => {
    if (!(await visible(p, '#frAdd'))) await p.page.click('#frAddToggle');
    await p.page.click(`#frRecent .fr-chip:has-text("${name}")`);
};

// Each case: what the player does, the command and arguments sent, the answer, the notice (null: none).
const ACTIONS = [
    [
        'add by name, Enter',
        addName('  Zed ', 'Enter'),
        'friend_request',
        { to: 'Zed' },
        OK,
        '\u2713 Friend request sent to Zed',
    ],
    [
        'add by name, accepted at once',
        addName('Zed'),
        'friend_request',
        { to: 'Zed' },
        { value: { ok: true, accepted: true } },
        '\u2713 Zed is now your friend',
    ],
    [
        'add refused',
        addName('Zed'),
        'friend_request',
        { to: 'Zed' },
        noWith('No such player.'),
        '\u26A0 No such player.',
    ],
    ['add refused without text', addName('Zed'), 'friend_request', { to: 'Zed' }, NO, '\u26A0 Could not send request.'],
    [
        'add refused, a reason longer than a line',
        addName('Zed'),
        'friend_request',
        { to: 'Zed' },
        noWith('e'.repeat(300)),
        `\u26A0 ${'e'.repeat(255)}\u2026`,
    ],
    ['add rejected', addName('Zed'), 'friend_request', { to: 'Zed' }, REJECT, '\u26A0 Could not send request.'],
    [
        'add from a recent chip',
        chip('Ashfall'),
        'friend_request',
        { to: 'Ashfall' },
        OK,
        '\u2713 Friend request sent to Ashfall',
    ],
    ['add from a chip refused', chip('Ashfall'), 'friend_request', { to: 'Ashfall' }, noWith('No.'), null],
    [
        'accept a request',
        onTab('requests', '.fr-req.in:has-text("Ashfall") button[title="Accept"]'),
        'friend_respond',
        { from: 'Ashfall', accept: true },
        OK,
        '\u2713 Ashfall is now your friend',
    ],
    [
        'decline a request',
        onTab('requests', '.fr-req.in:has-text("Riverlight") button[title="Decline"]'),
        'friend_respond',
        { from: 'Riverlight', accept: false },
        OK,
        '\u2713 Request declined',
    ],
    [
        'respond refused',
        onTab('requests', '.fr-req.in:has-text("Ashfall") button[title="Accept"]'),
        'friend_respond',
        { from: 'Ashfall', accept: true },
        NO,
        '\u26A0 Failed.',
    ],
    [
        'respond rejected',
        onTab('requests', '.fr-req.in:has-text("Riverlight") button[title="Decline"]'),
        'friend_respond',
        { from: 'Riverlight', accept: false },
        REJECT,
        '\u26A0 Failed.',
    ],
    [
        'cancel a sent request',
        onTab('requests', '.fr-req.out:has-text("Stormhold") button[title="Cancel"]'),
        'friend_cancel',
        { to: 'Stormhold' },
        OK,
        null,
    ],
    [
        'cancel refused',
        onTab('requests', '.fr-req.out:has-text("Stormhold") button[title="Cancel"]'),
        'friend_cancel',
        { to: 'Stormhold' },
        noWith('Too late.'),
        '\u26A0 Too late.',
    ],
    [
        'cancel rejected',
        onTab('requests', '.fr-req.out:has-text("Stormhold") button[title="Cancel"]'),
        'friend_cancel',
        { to: 'Stormhold' },
        REJECT,
        '\u26A0 Failed.',
    ],
    [
        'remove a friend',
        menuOn('Tidecaller', 'Remove friend'),
        'friend_remove',
        { who: 'Tidecaller' },
        OK,
        '\u2713 Removed Tidecaller',
    ],
    ['remove refused', menuOn('Tidecaller', 'Remove friend'), 'friend_remove', { who: 'Tidecaller' }, NO, null],
    ['block', menuOn('Tidecaller', 'Block'), 'friend_block', { who: 'Tidecaller' }, OK, '\u2713 Blocked Tidecaller'],
    ['block refused', menuOn('Tidecaller', 'Block'), 'friend_block', { who: 'Tidecaller' }, NO, '\u26A0 Failed.'],
    ['block rejected', menuOn('Tidecaller', 'Block'), 'friend_block', { who: 'Tidecaller' }, REJECT, '\u26A0 Failed.'],
    [
        'remove from the card: the account name, not the nickname',
        onCard('Vess', '.fr-prem'),
        'friend_remove',
        { who: 'VessaMain' },
        OK,
        '\u2713 Removed VessaMain',
    ],
    [
        'block from the card',
        onCard('Vess', '.fr-pblock'),
        'friend_block',
        { who: 'VessaMain' },
        OK,
        '\u2713 Blocked VessaMain',
    ],
    [
        'unblock',
        onTab('blocked', '.fr-blocked:has-text("Griefbringer") .fr-unblock'),
        'friend_unblock',
        { who: 'Griefbringer' },
        OK,
        '\u2713 Unblocked Griefbringer',
    ],
    [
        'unblock refused',
        onTab('blocked', '.fr-blocked:has-text("Griefbringer") .fr-unblock'),
        'friend_unblock',
        { who: 'Griefbringer' },
        REJECT,
        null,
    ],
    [
        'unblock refused by the gateway',
        onTab('blocked', '.fr-blocked:has-text("Griefbringer") .fr-unblock'),
        'friend_unblock',
        { who: 'Griefbringer' },
        noWith('Not blocked.'),
        null,
    ],
    [
        'add a favourite',
        menuOn('Tidecaller', 'Add favorite'),
        'friend_favorite',
        { who: 'Tidecaller', on: true },
        OK,
        '\u2713 Added Tidecaller to favorites',
    ],
    [
        'remove a favourite',
        menuOn('Vess', 'Remove favorite'),
        'friend_favorite',
        { who: 'VessaMain', on: false },
        OK,
        '\u2713 Removed favorite',
    ],
    [
        'favourite refused',
        menuOn('Mossback', 'Add favorite'),
        'friend_favorite',
        { who: 'Mossback', on: true },
        NO,
        '\u26A0 Sign in to manage favorites.',
    ],
    [
        'favourite refused with text',
        menuOn('Mossback', 'Add favorite'),
        'friend_favorite',
        { who: 'Mossback', on: true },
        noWith('Not friends.'),
        '\u26A0 Not friends.',
    ],
    [
        'favourite rejected',
        menuOn('Mossback', 'Add favorite'),
        'friend_favorite',
        { who: 'Mossback', on: true },
        REJECT,
        '\u26A0 Sign in to manage favorites.',
    ],
    [
        'favourite from the card',
        onCard('Mossback', '.fr-pfav'),
        'friend_favorite',
        { who: 'Mossback', on: true },
        OK,
        '\u2713 Added Mossback to favorites',
    ],
    [
        'invite to the party from the menu',
        menuOn('Vess', 'Invite to party'),
        'party_invite',
        { to: 'VessaMain' },
        { value: { ok: true, party: null, invite: null } },
        '\u2713 Invited VessaMain to your party',
    ],
    [
        'party invitation refused',
        menuOn('Vess', 'Invite to party'),
        'party_invite',
        { to: 'VessaMain' },
        noWith('Party full.'),
        '\u26A0 Party full.',
    ],
    ['party invitation rejected', menuOn('Vess', 'Invite to party'), 'party_invite', { to: 'VessaMain' }, REJECT, null],
    [
        'set a nickname',
        nick('  Tide  '),
        'friend_nickname',
        { who: 'Tidecaller', nickname: 'Tide' },
        OK,
        '\u2713 Nickname set',
    ],
    [
        'clear a nickname',
        nick('   '),
        'friend_nickname',
        { who: 'Tidecaller', nickname: '' },
        OK,
        '\u2713 Nickname cleared',
    ],
    ['nickname refused', nick('Tide'), 'friend_nickname', { who: 'Tidecaller', nickname: 'Tide' }, NO, null],
].map(([name, act, cmd, args, reply, notice]) => ({ name, act, cmd, args, reply, notice }));

// In a window too short for the menu on either side of its row, the menu keeps 8 px from the top edge: opened above
// the row it would start above the window.
test('context menu in a short window: never above 8 px from the top, whichever row opens it', async () => {
    const many = Array.from({ length: 12 }, (_, i) => friend(`Player${String(i).padStart(2, '0')}`, 'online'));
    const p = await openSignedIn({ friends_list: socialReply(many) });
    await p.settle(50);
    try {
        await p.page.setViewportSize({ width: 1456, height: 300 });
        const rows = p.page.locator('#frList .fr-row');
        const seen = [];
        for (let i = 0; i < (await rows.count()); i++) {
            const row = rows.nth(i);
            await row.scrollIntoViewIfNeeded();
            const r = await row.boundingBox();
            await row.click({ button: 'right' });
            const m = await p.page.locator('.fr-menu').boundingBox();
            const spaceBelow = r.y + r.height + 6 + m.height <= 300 - 8;
            const above = r.y - 6 - m.height;
            const want = spaceBelow ? r.y + r.height + 6 : Math.max(8, above);
            assert.ok(Math.abs(m.y - want) < 1, `row ${i}: menu at ${m.y}, not ${want}`);
            if (!spaceBelow && above < 8) seen.push(i);
            await p.page.keyboard.press('Escape');
        }
        assert.ok(seen.length > 0, 'some row leaves room neither below nor above it');
    } finally {
        await p.page.setViewportSize({ width: 1456, height: 910 });
    }
    assertNoErrors(assert, p);
});

test('friend actions: command, host, token, arguments and notice for each row of the action table', async (t) => {
    const replies = {};
    for (const c of ACTIONS) (replies[c.cmd] ||= []).push(c.reply);
    const p = await openSignedIn({
        ...replies,
        friends_recent: { value: { ok: true, recent: [{ name: 'Ashfall' }, { name: 'Cinder' }] } },
        friends_list: socialReply(
            [
                friend('Tidecaller', 'online'),
                friend('Mossback', 'online'),
                friend('VessaMain', 'away', { favorite: true, nickname: 'Vess' }),
            ],
            {
                incoming: [{ name: 'Ashfall' }, { name: 'Riverlight' }],
                outgoing: [{ name: 'Stormhold' }],
                blocked: [{ name: 'Griefbringer' }],
            },
        ),
    });
    await p.settle(50);
    for (const c of ACTIONS) {
        await t.test(c.name, async () => {
            const before = { sent: (await p.invokes(c.cmd)).length, toasts: (await p.toasts()).length };
            await c.act(p);
            await p.settle(30);
            const sent = await p.invokes(c.cmd);
            assert.equal(sent.length, before.sent + 1, 'one command');
            assert.deepEqual(sent.at(-1), { host: HOST, token: TOKEN, ...c.args });
            const fresh = (await p.toasts()).slice(before.toasts);
            if (c.notice === null) assert.deepEqual(fresh, []);
            else assert.equal(fresh.at(-1), c.notice);
            assert.equal(await visible(p, '.fr-menu'), false);
        });
    }
    assert.equal(await p.page.inputValue('#frAddName'), 'Zed', 'a refused name stays in the field');
    assert.deepEqual(await texts(p, '#frRecent .fr-recent-h'), ['Recently played with']);
    assertNoErrors(assert, p);
});

test('add panel: Escape hides it, an empty name sends nothing, at most 8 recent chips; the favourite button relabels', async () => {
    const recent = Array.from({ length: 11 }, (_, i) => ({ name: `R${i}` }));
    const p = await openSignedIn({
        friends_recent: { value: { ok: true, recent } },
        friend_favorite: OK,
        friends_list: socialReply([friend('Tidecaller', 'online')]),
    });
    await p.settle(50);
    await p.page.click('#frAddToggle');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'frAddName');
    await p.settle(20);
    assert.deepEqual(await texts(p, '#frRecent .fr-chip span:last-child'), [
        'R0',
        'R1',
        'R2',
        'R3',
        'R4',
        'R5',
        'R6',
        'R7',
    ]);
    assert.equal(await social(p, (m) => m.frRecent.length), 8, 'only the entries drawn are kept');
    await p.page.fill('#frAddName', '   ');
    await p.page.press('#frAddName', 'Enter');
    assert.deepEqual(await p.invokes('friend_request'), []);
    await p.page.press('#frAddName', 'Escape');
    assert.equal(await visible(p, '#frAdd'), false);

    await p.page.click('#frList .fr-row');
    await p.page.click('.fr-modal .fr-pfav');
    await p.settle(20);
    assert.equal(await p.text('.fr-modal .fr-pfav'), '\u2605 Favorited');
    assert.equal(await visible(p, '.fr-modal'), true, 'the card stays open');
    assertNoErrors(assert, p);
});

test('a failed recent co-players answer empties the chips instead of keeping the last ones', async () => {
    const chips = { value: { ok: true, recent: [{ name: 'Ashfall' }, { name: 'Cinder' }] } };
    const p = await openSignedIn({
        // A refusal that still lists names, and an answer without `ok`, are failures all the same.
        friends_recent: [
            chips,
            noWith('Busy.'),
            chips,
            REJECT,
            chips,
            OK,
            chips,
            { value: { ok: false, error: 'Busy.', recent: [{ name: 'Ashfall' }] } },
            chips,
            { value: { recent: [{ name: 'Ashfall' }] } },
        ],
        friends_list: socialReply([friend('Tidecaller', 'online')]),
    });
    await p.settle(50);
    const drawn = async () => {
        // The panel closes and opens again, which asks afresh.
        if (await visible(p, '#frAdd')) await p.page.click('#frAddToggle');
        await p.page.click('#frAddToggle');
        await p.settle(20);
        return { shown: await texts(p, '#frRecent > *'), kept: await social(p, (m) => m.frRecent.length) };
    };
    const two = { shown: ['Recently played with', 'AAshfall', 'CCinder'], kept: 2 };
    const none = { shown: [], kept: 0 };
    for (const [i, want] of [two, none, two, none, two, none, two, none, two, none].entries()) {
        assert.deepEqual(await drawn(), want, `answer ${i}`);
    }
    assert.equal(await p.page.locator('#frRecent').isVisible(), false, 'an empty area takes no room');
    assertNoErrors(assert, p);
});

test('"Friends since" shows only for a time inside the range of a date, never "Invalid Date"', async (t) => {
    const p = await openSignedIn({ friends_list: socialReply([]) });
    await p.settle(50);
    // `since` in Unix seconds; dates reach 8.64e12 s either side of the epoch.
    const CASES = [
        ['forty days ago', NOW - 86400 * 40, true],
        ['the last second a date holds', 8.64e12, true],
        ['the first second past it', 8.64e12 + 1, false],
        ['1e20', 1e20, false],
        ['-1e20', -1e20, false],
        ['the earliest second a date holds', -8.64e12, true],
        ['text that is no number', 'NaN', false],
        ['text past every number', '1e400', false],
        ['an object', { at: 5 }, false],
        ['missing', undefined, false],
        ['zero', 0, false],
    ];
    for (const [name, since, shown] of CASES) {
        await t.test(name, async () => {
            const got = await social(
                p,
                (m, s) => {
                    m.openProfile({ name: 'Tidecaller', state: 'online', since: s });
                    const rows = [...document.querySelectorAll('.fr-modal .prow')].map((r) =>
                        [...r.children].map((c) => c.textContent),
                    );
                    return { rows, card: document.querySelector('.fr-modal .fr-pcard').textContent };
                },
                since,
            );
            assert.doesNotMatch(got.card, /Invalid Date/);
            const row = got.rows.find((r) => r[0] === 'Friends since');
            if (shown) {
                const day = await p.page.evaluate((s) => new Date(s * 1000).toLocaleDateString(), since);
                assert.deepEqual(row, ['Friends since', day]);
            } else {
                assert.equal(row, undefined);
            }
        });
    }
    await social(p, (m) => m.closeMenus());
    assertNoErrors(assert, p);
});

// --- stale replies and hostile names -----------------------------------------------------------------

test('stale friends replies: one after sign-out is dropped, and of overlapping reloads only the newest is drawn', async () => {
    const p = await openSignedIn({ friends_list: [{ hold: true }] }, { clock: true });
    await p.settle(20);
    // Sign out while the first load is in flight.
    await p.page.click('#frMe');
    await p.page.click('#amSignout');
    await p.settle(10);
    await p.fake((r) => window.__fake.release('friends_list', r), socialReply([friend('Mossback', 'online')]));
    await p.settle(10);
    assert.equal(await p.text('#frEmpty'), 'Sign in to add friends and see who\u2019s online.');
    assert.equal(await visible(p, '#frEmpty'), true);
    assert.equal(await p.page.locator('#frList > *').count(), 0);
    assert.equal(await visible(p, '#frTabs'), false);
    assert.equal(await p.text('#frCount'), '');

    // Two reloads in flight, their replies in either order: the newer request's reply is the one drawn.
    for (const newestFirst of [false, true]) {
        const p2 = await openSignedIn({ friends_list: [{ hold: true }] }, { clock: true });
        await p2.settle(20);
        await social(p2, (m) => {
            m.loadFriends();
        });
        await p2.settle(10);
        assert.deepEqual(await p2.fake(() => window.__fake.held()), ['friends_list', 'friends_list']);
        const release = (name, newest) =>
            p2.fake(
                ([r, n]) => window.__fake.release('friends_list', r, n),
                [socialReply([friend(name, 'online')]), newest],
            );
        const drawn = () => texts(p2, '#frList .fr-row .fr-name');
        if (newestFirst) {
            await release('NewReply', true);
            await p2.settle(10);
            assert.deepEqual(await drawn(), ['NewReply']);
            await release('OldReply', false);
            await p2.settle(10);
            assert.deepEqual(await drawn(), ['NewReply'], 'the older reply, arriving last, is not drawn');
        } else {
            await release('OldReply', false);
            await p2.settle(10);
            assert.deepEqual(await drawn(), [], 'the older reply is not drawn');
            await release('NewReply', true);
            await p2.settle(10);
            assert.deepEqual(await drawn(), ['NewReply']);
        }
        assert.deepEqual(await social(p2, (m) => m.frData.friends.map((f) => f.name)), ['NewReply']);
        assertNoErrors(assert, p2);
    }
});

// A good reply that lands after the session changed belongs to the session that asked: neither drawn nor announced,
// whether the token was replaced under it or the player signed out and the same token came back.
test('stale friends replies: a good late reply after the token changed or the session ended and came back', async (t) => {
    const setSession = (p, token) =>
        p.page.evaluate(
            async ([host, tok]) => {
                (await import('/js/state.js')).SAVE.session = { name: 'Deyro', server: host, token: tok };
            },
            [HOST, token],
        );
    const CASES = [
        ['the token replaced', (p) => setSession(p, 'tok-other')],
        [
            'signed out, then the same token back',
            async (p) => {
                await p.page.evaluate(async () => (await import('/js/session.js')).signOut());
                await setSession(p, TOKEN);
            },
        ],
    ];
    for (const [name, change] of CASES) {
        await t.test(name, async () => {
            const p = await openSignedIn({ friends_list: [socialReply([]), { hold: true }] }, { clock: true });
            await p.settle(20);
            await social(p, (m) => {
                m.loadFriends();
            });
            await p.settle(10);
            assert.deepEqual(await p.fake(() => window.__fake.held()), ['friends_list']);
            await change(p);
            await p.settle(10);
            await p.fake(
                (r) => window.__fake.release('friends_list', r),
                socialReply([friend('Stale', 'online')], { incoming: [{ name: 'StaleRequest' }] }),
            );
            await p.settle(10);
            assert.deepEqual(await texts(p, '#frList .fr-row .fr-name'), []);
            assert.deepEqual(await social(p, (m) => m.frData.friends.map((f) => f.name)), []);
            assert.ok(!(await p.toasts()).some((x) => x.includes('Stale')), 'nothing announced');
            assertNoErrors(assert, p);
        });
    }
});

test('stale recent co-players: of two requests in flight the newer one is drawn, in either order', async () => {
    for (const newestFirst of [false, true]) {
        const p = await openSignedIn({ friends_recent: { hold: true }, friends_list: socialReply([]) });
        await p.settle(50);
        await p.page.click('#frAddToggle');
        await social(p, (m) => {
            m.loadRecent();
        });
        await p.settle(10);
        assert.deepEqual(await p.fake(() => window.__fake.held()), ['friends_recent', 'friends_recent']);
        const release = (name, newest) =>
            p.fake(
                ([r, n]) => window.__fake.release('friends_recent', r, n),
                [{ value: { ok: true, recent: [{ name }] } }, newest],
            );
        const chips = () => texts(p, '#frRecent .fr-chip-name');
        if (newestFirst) {
            await release('Newer', true);
            await p.settle(10);
            assert.deepEqual(await chips(), ['Newer']);
            await release('Older', false);
            await p.settle(10);
            assert.deepEqual(await chips(), ['Newer'], 'the older answer, arriving last, is not drawn');
        } else {
            await release('Older', false);
            await p.settle(10);
            assert.deepEqual(await chips(), [], 'the older answer is not drawn');
            await release('Newer', true);
            await p.settle(10);
            assert.deepEqual(await chips(), ['Newer']);
        }
        assert.deepEqual(await social(p, (m) => m.frRecent.map((e) => e.name)), ['Newer']);
        assertNoErrors(assert, p);
    }
});

test('names holding markup, blanks or nothing show literally and run nothing', async () => {
    const p = await openSignedIn(
        {
            friends_list: socialReply(
                [
                    friend(XSS, 'online', { nickname: '' }),
                    friend('Nick', 'online bogus', { nickname: XSS }),
                    friend('  a  b  ', 'away'),
                    friend('', 'constructor'),
                ],
                { incoming: [{ name: XSS }], invites: [{ from: XSS, size: 3 }], blocked: [{ name: XSS }] },
            ),
            friends_recent: { value: { ok: true, recent: [{ name: XSS }] } },
        },
        { save: { ...SIGNED_IN, settings: { server: HOST, socialOpen: true } } },
    );
    await p.settle(50);
    const rows = await p.page.evaluate(() =>
        [...document.querySelectorAll('#frList .fr-row')].map((r) => [
            r.className,
            r.querySelector('.fr-name').textContent,
        ]),
    );
    // "online bogus" and "constructor" are no presence words: in no group.
    assert.deepEqual(rows, [
        ['fr-row online', XSS],
        // Blanks at a name's ends are marked, so that it can't pass for the name without them.
        ['fr-row away', '\u27E80020\u27E9\u27E80020\u27E9a  b\u27E80020\u27E9\u27E80020\u27E9'],
    ]);
    assert.deepEqual(await texts(p, '#frInvites .fr-invite b'), [XSS]);
    assert.deepEqual(await texts(p, '#frInvites .fr-invite small'), ['invites you \u00B7 3-player']);
    await p.page.click('#frList .fr-row.online');
    assert.equal(await p.text('.fr-modal .fr-ptitle'), XSS);
    assert.equal(await p.text('.fr-modal .fr-av'), '<');
    await p.page.keyboard.press('Escape');
    await p.page.click('#frTabs [data-tab="requests"]');
    assert.deepEqual(await texts(p, '#frList .fr-req .fr-name'), [XSS]);
    await p.page.click('#frTabs [data-tab="blocked"]');
    assert.deepEqual(await texts(p, '#frList .fr-blocked .fr-name'), [XSS]);
    await p.page.click('#frAddToggle');
    await p.settle(20);
    assert.deepEqual(await texts(p, '#frRecent .fr-chip span:last-child'), [XSS]);
    const nick = await social(p, (m) => {
        m.setTab('friends');
        m.openProfile(m.frData.friends[1]);
        return document.querySelector('.fr-modal .fr-ptitle').textContent;
    });
    assert.equal(nick, `${XSS} (Nick)`);
    assert.equal(await p.page.locator('img').count(), 0, 'no element was made from a name');
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assertNoErrors(assert, p);
});

// Values a reply's JSON can hold where a text or a number belongs, with no conversion of their own: the entry is
// left out alone, everything else of the reply is drawn, now and at the next reload.
const HOSTILE_LIST = `{"ok": true, "me": {"toString": 0},
    "friends": [
        {"name": {"toString": 0}, "state": "online"},
        {"name": "Tidecaller", "nickname": {"toString": 1}, "state": "online", "favorite": {"toString": 0},
         "last_seen": {"toString": 0, "valueOf": 0}, "since": {"toString": 0, "valueOf": 0}},
        {"name": "Mossback", "nickname": "", "state": "offline", "last_seen": {"toString": 0, "valueOf": 0}},
        {"name": ["Listed"], "state": "online"},
        {"__proto__": {"name": "Ghost"}, "state": "online"}],
    "incoming": [{"name": {"toString": 0}}, {"name": "Ashfall"}],
    "outgoing": [{"name": {"toString": 0}}, {"name": "Stormhold"}],
    "invites": [{"from": {"toString": 0}, "size": 3}, {"from": "BoulderKing", "size": {"toString": 0, "valueOf": 0}}],
    "blocked": [{"name": {"toString": 0}}, {"name": "Griefbringer"}],
    "counts": {"online": {"toString": 0, "valueOf": 0}, "total": {"toString": 0}}}`;

test('values that can\u2019t become text: entries whose names can\u2019t be read are left out alone, the rest is drawn', async () => {
    const first = JSON.parse(HOSTILE_LIST);
    const second = JSON.parse(HOSTILE_LIST);
    second.incoming.push(JSON.parse('{"name": {"toString": 0, "valueOf": 0}}'), { name: 'Riverlight' });
    const p = await openSignedIn(
        {
            friends_list: [{ value: first }, { value: second }],
            friends_recent: {
                value: JSON.parse(
                    '{"ok": true, "recent": [{"name": {"toString": 0}}, {"toString": 0}, {"name": "Ashfall"}]}',
                ),
            },
        },
        { clock: true },
    );
    await p.settle(50);
    const rail = async () => {
        const rows = await p.page.evaluate(() =>
            [...document.querySelectorAll('#frList > *')].map((r) => [r.className, r.textContent]),
        );
        return { rows, count: await p.text('#frCount'), strip: await texts(p, '#frInvites .fr-invite') };
    };
    const want = {
        rows: [
            ['fr-grp', 'Online1'],
            ['fr-row online', 'TTidecallerOnline\u2694\u22EF'],
            ['fr-grp', 'Offline1'],
            ['fr-row offline', 'MMossbackOffline\u2694\u22EF'],
        ],
        count: '0/2 online',
        strip: ['BBoulderKinginvites you \u00B7 2-playerJoin\u2715'],
    };
    assert.deepEqual(await rail(), want);
    await p.page.click('#frTabs [data-tab="requests"]');
    assert.deepEqual(await texts(p, '#frList .fr-name'), ['Ashfall', 'Stormhold']);
    await p.page.click('#frTabs [data-tab="blocked"]');
    assert.deepEqual(await texts(p, '#frList .fr-name'), ['Griefbringer']);
    await p.page.click('#frTabs [data-tab="friends"]');
    await p.page.click('#frList .fr-row.online');
    assert.equal(await p.text('.fr-modal .fr-ptitle'), 'Tidecaller');
    assert.deepEqual(await texts(p, '.fr-modal .prow span'), ['Status'], 'no time to show');
    await p.page.keyboard.press('Escape');
    await p.page.click('#frAddToggle');
    await p.settle(10);
    assert.deepEqual(await texts(p, '#frRecent .fr-chip-name'), ['Ashfall']);

    // The next reload draws the same, and announces the one new request that has a name.
    await p.settle(20000);
    assert.equal((await p.invokes('friends_list')).length, 2);
    assert.deepEqual(await rail(), want);
    assert.deepEqual(
        (await p.toasts()).filter((t) => /wants to be/.test(t)),
        ['\u2713 Riverlight wants to be your friend'],
    );
    assertNoErrors(assert, p);
});

// Lists of thousands and a name of 15 MB, made in the page and answered by the fake bridge as they are.
test('long lists and long names: at most the caps drawn, a "+N more" line for the rest, names cut to a line', async () => {
    const closed = { ...SIGNED_IN, settings: { server: HOST, socialOpen: false } };
    const p = await openSignedIn({ friends_list: socialReply([]) }, { clock: true, save: closed });
    await p.settle(50);
    const N = 5000;
    await p.page.evaluate((n) => {
        const LONG = 'x'.repeat(15e6);
        const STATES = ['online', 'in-game', 'away', 'offline'];
        const friends = Array.from({ length: n }, (_, i) => ({
            name: i === 0 ? LONG : `Friend${i}`,
            nickname: '',
            state: STATES[i % 4],
            favorite: i < 10,
        }));
        const names = (prefix) => Array.from({ length: n }, (_, i) => ({ name: i === 0 ? LONG : `${prefix}${i}` }));
        window.__big = {
            ok: true,
            me: LONG,
            friends,
            incoming: names('In'),
            outgoing: names('Out'),
            blocked: names('Blocked'),
            invites: Array.from({ length: n }, (_, i) => ({ from: i === 0 ? LONG : `Host${i}`, size: 3 })),
            counts: { online: n / 2 },
        };
        window.__fake.answer('friends_list', { value: window.__big });
    }, N);
    const notices = async () => (await p.toasts()).filter((t) => /wants? to be|invited you/.test(t));
    const load = async () => {
        await p.page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
        await social(p, (m) => m.loadFriends());
        await p.settle(10);
        await p.page.evaluate(() =>
            Object.defineProperty(document, 'hidden', { configurable: true, get: () => false }),
        );
    };
    await load();
    // Thousands of new names at once: one notice and one desktop notification for each kind.
    assert.deepEqual(await notices(), [
        `\u2713 ${N} players want to be your friend`,
        `\u2713 ${N} players invited you to a match`,
    ]);
    assert.deepEqual(await p.invokes('os_notify'), [
        { title: 'Friend request', body: `${N} players want to be your friend` },
        { title: 'Match invite', body: `${N} players invited you to a match` },
    ]);
    const cut = 'x'.repeat(255) + '\u2026';
    const first = (sel) => p.page.evaluate((q) => document.querySelector(q).textContent, sel);
    const list = () =>
        p.page.evaluate(() => ({
            rows: document.querySelectorAll('#frList .fr-row').length,
            heads: [...document.querySelectorAll('#frList .fr-grp')].map((g) => g.textContent),
            rest: [...document.querySelectorAll('#frList .fr-rest')].map((r) => r.textContent),
            last: document.querySelector('#frList').lastElementChild.className,
        }));
    // Favourites first (the long name among them), then the matches until the rows run out.
    assert.deepEqual(await list(), {
        rows: 100,
        heads: ['Favorites10', `In a match${N / 4 - 3}`],
        rest: [`+${N - 100} more`],
        last: 'fr-rest',
    });
    assert.equal(await first('#frList .fr-row .fr-name'), cut, 'the long name cut to a line');
    assert.equal(await p.text('#frCount'), `${N / 2}/${N} online`);
    assert.equal(await p.text('#socialBadge'), '9+');

    // The search looks through every friend, drawn or not, and draws its matches up to the same cap.
    await social(p, (m) => m.setSocialOpen(true));
    // Friend12, Friend120 to Friend129 and Friend1200 to Friend1299: 111 matches.
    await p.page.fill('#frSearch', 'friend12');
    assert.deepEqual(await list(), {
        rows: 100,
        heads: ['In a match28', 'Online29', 'Away27', 'Offline27'],
        rest: ['+11 more'],
        last: 'fr-rest',
    });
    await p.page.fill('#frSearch', 'xxx');
    assert.deepEqual((await list()).rows, 1, 'the long name is found');
    await p.page.fill('#frSearch', '');

    await p.page.click('#frTabs [data-tab="requests"]');
    assert.deepEqual(await list(), {
        rows: 100,
        heads: [`Wants to be friends${N}`, `Sent${N}`],
        rest: [`+${N - 50} more`, `+${N - 50} more`],
        last: 'fr-rest',
    });
    assert.equal(await first('#frList .fr-req.in .fr-name'), cut);
    await p.page.click('#frTabs [data-tab="blocked"]');
    assert.deepEqual(await list(), { rows: 100, heads: [], rest: [`+${N - 100} more`], last: 'fr-rest' });
    await p.page.click('#frTabs [data-tab="friends"]');
    const strip = await p.page.evaluate(() => ({
        cards: [...document.querySelectorAll('#frInvites .fr-invite b')].map((b) => b.textContent),
        rest: [...document.querySelectorAll('#frInvites .fr-rest')].map((r) => r.textContent),
    }));
    assert.deepEqual(strip, { cards: [cut, 'Host1', 'Host2', 'Host3', 'Host4'], rest: [`+${N - 5} more`] });

    // The profile card of the long name: its title cut, its avatar the initial.
    await p.page.locator('#frList .fr-row').first().click();
    assert.equal(await p.text('.fr-modal .fr-ptitle'), cut);
    assert.equal(await p.text('.fr-modal .fr-av'), 'X');
    await p.page.keyboard.press('Escape');

    // A few new names are each announced, a long one cut so that the notice's words stay on its line; more than
    // three of a kind, counted.
    await p.page.evaluate(() => {
        window.__big.incoming.push({ name: 'y'.repeat(15e6) }, { name: 'NewA' }, { name: 'NewB' });
        window.__big.invites.push(...['H1', 'H2', 'H3', 'H4'].map((from) => ({ from })));
    });
    await load();
    assert.deepEqual((await notices()).slice(2), [
        `\u2713 ${'y'.repeat(63)}\u2026 wants to be your friend`,
        '\u2713 NewA wants to be your friend',
        '\u2713 NewB wants to be your friend',
        '\u2713 4 players invited you to a match',
    ]);
    assert.equal((await p.invokes('os_notify')).length, 6);
    assertNoErrors(assert, p);
});

// The lists whose entries each carry controls, as the rail draws them a page at a time: where a row is, its name,
// the control a test clicks, the "+N more" line that opens the next page, the page's size, and the command that
// control sends with the arguments it sends for a name.
const PAGED_LISTS = [
    {
        name: 'friend requests',
        tab: 'requests',
        prefix: 'In',
        rows: '#frList .fr-req.in',
        label: '.fr-name',
        control: 'button.ok',
        more: '#frList .fr-req.in + .fr-rest',
        max: 50,
        cmd: 'friend_respond',
        args: (name) => ({ from: name, accept: true }),
    },
    {
        name: 'sent requests',
        tab: 'requests',
        prefix: 'Out',
        rows: '#frList .fr-req.out',
        label: '.fr-name',
        control: 'button.no',
        more: '#frList .fr-req.out + .fr-rest',
        max: 50,
        cmd: 'friend_cancel',
        args: (name) => ({ to: name }),
    },
    {
        name: 'blocked players',
        tab: 'blocked',
        prefix: 'Blocked',
        rows: '#frList .fr-blocked',
        label: '.fr-name',
        control: '.fr-unblock',
        more: '#frList .fr-rest',
        max: 100,
        cmd: 'friend_unblock',
        args: (name) => ({ who: name }),
    },
    {
        name: 'match invitations',
        tab: 'friends',
        prefix: 'Host',
        rows: '#frInvites .fr-invite:not(.out)',
        label: 'b',
        control: 'button.ok',
        more: '#frInvites .fr-rest',
        max: 5,
        cmd: 'invite_respond',
        args: (name) => ({ from: name, accept: true }),
    },
];

// Every entry of lists of 5 000 is reached a bounded page at a time, and its control sends its command; the entry a
// notice has just announced is drawn on every page.
test('capped lists: every request, blocked player and invitation of 5 000 is reached and acted on', async (t) => {
    const p = await openSignedIn(
        {
            friends_list: socialReply([]),
            // Left unanswered: what is judged is the command each control sends, and no answer redraws the lists
            // on the way.
            friend_respond: { hold: true },
            friend_cancel: { hold: true },
            friend_unblock: { hold: true },
            invite_respond: { hold: true },
        },
        { clock: true },
    );
    await p.settle(50);
    const N = 5000;
    await p.page.evaluate((n) => {
        const names = (prefix) => Array.from({ length: n }, (_, i) => ({ name: `${prefix}${i}` }));
        window.__big = {
            ok: true,
            me: 'Deyro',
            friends: [],
            incoming: names('In'),
            outgoing: names('Out'),
            blocked: names('Blocked'),
            invites: Array.from({ length: n }, (_, i) => ({ from: `Host${i}`, size: 3 })),
            counts: { online: 0 },
        };
        window.__fake.answer('friends_list', { value: window.__big });
    }, N);
    await social(p, (m) => m.loadFriends());
    await p.settle(10);

    for (const list of PAGED_LISTS) {
        await t.test(list.name, async () => {
            await social(p, (m, tab) => m.setTab(tab), list.tab);
            const sentBefore = (await p.invokes(list.cmd)).length;
            // Page by page through the whole list: the names drawn, the most rows on one page, each row's control
            // clicked; then the line once more, which opens the first page again.
            const walk = await p.page.evaluate(
                ({ rows, label, control, more, pages }) => {
                    const seen = [];
                    let most = 0;
                    let lines = 0;
                    for (let k = 0; k < pages; k++) {
                        const drawn = [...document.querySelectorAll(rows)];
                        most = Math.max(most, drawn.length);
                        for (const r of drawn) {
                            seen.push(r.querySelector(label).textContent);
                            r.querySelector(control).click();
                        }
                        const line = document.querySelector(more);
                        if (!line) break;
                        lines++;
                        line.click();
                    }
                    return { seen, most, lines, again: document.querySelector(rows)?.querySelector(label).textContent };
                },
                { rows: list.rows, label: list.label, control: list.control, more: list.more, pages: N / list.max },
            );
            const all = Array.from({ length: N }, (_, i) => `${list.prefix}${i}`);
            assert.equal(walk.most, list.max, 'a page draws at most its size');
            assert.equal(walk.lines, N / list.max, 'every page has the line to the next');
            assert.deepEqual(walk.seen, all, 'each entry drawn once, in the list\u2019s order');
            assert.equal(walk.again, `${list.prefix}0`, 'after the last page, the first');
            await p.settle(10);
            const sent = (await p.invokes(list.cmd)).slice(sentBefore);
            assert.deepEqual(
                sent,
                all.map((name) => ({ host: HOST, token: TOKEN, ...list.args(name) })),
                'every entry\u2019s control sends its command',
            );
        });
    }

    // Announced, a request and an invitation at the very end of their lists are drawn on whatever page is open,
    // and their controls act on them.
    await p.page.evaluate(() => {
        window.__big.incoming.push({ name: 'Newcomer' });
        window.__big.invites.push({ from: 'LateHost' });
    });
    await social(p, (m) => m.loadFriends());
    await p.settle(10);
    assert.deepEqual(
        (await p.toasts()).filter((x) => /Newcomer|LateHost/.test(x)),
        ['\u2713 Newcomer wants to be your friend', '\u2713 LateHost invited you to a match'],
    );
    await p.page.click('#frTabs [data-tab="requests"]');
    const names = (sel) => texts(p, sel);
    for (let k = 0; k < 3; k++) {
        assert.deepEqual((await names('#frList .fr-req.in .fr-name')).slice(0, 2), ['Newcomer', `In${50 * k}`]);
        assert.equal(await p.page.locator('#frList .fr-req.in').count(), 51);
        assert.equal(await p.text('#frList .fr-req.in + .fr-rest'), `+${N + 1 - 51} more`);
        await p.page.click('#frList .fr-req.in + .fr-rest');
    }
    await p.page.click('#frList .fr-req.in:has-text("Newcomer") button.ok');
    await p.settle(10);
    assert.deepEqual((await p.invokes('friend_respond')).at(-1), {
        host: HOST,
        token: TOKEN,
        from: 'Newcomer',
        accept: true,
    });
    assert.deepEqual((await names('#frInvites .fr-invite b')).slice(0, 2), ['LateHost', 'Host0']);
    // By key as well: the focus stays on the line, so the next press opens the page after.
    await p.page.focus('#frInvites .fr-rest');
    await p.page.keyboard.press('Enter');
    assert.deepEqual((await names('#frInvites .fr-invite b')).slice(0, 2), ['LateHost', 'Host5']);
    await p.page.keyboard.press('Enter');
    assert.deepEqual((await names('#frInvites .fr-invite b')).slice(0, 2), ['LateHost', 'Host10']);
    await p.page.click('#frInvites .fr-invite:has-text("LateHost") button.ok');
    await p.settle(10);
    assert.deepEqual((await p.invokes('invite_respond')).at(-1), {
        host: HOST,
        token: TOKEN,
        from: 'LateHost',
        accept: true,
    });
    assertNoErrors(assert, p);
});

// --- names that turn the page's words around or pass for others ------------------------------------

// Outside names that would reorder the words drawn after them, each with the text it must show: every invisible
// formatting character written as its code point, the rest as it stands.
const TURNING = [
    ['a right-to-left override', '\u202Eevil', '\u27E8202E\u27E9evil'],
    ['a right-to-left embedding', '\u202Bemb', '\u27E8202B\u27E9emb'],
    ['a right-to-left isolate never closed', '\u2067open', '\u27E82067\u27E9open'],
    ['a stray end of isolate', '\u2069shut\u202E', '\u27E82069\u27E9shut\u27E8202E\u27E9'],
    ['a right-to-left mark', '\u200Fmark', '\u27E8200F\u27E9mark'],
    ['a left-to-right override', '\u202Dltr', '\u27E8202D\u27E9ltr'],
    ['a Hebrew name', '\u05E9\u05DC\u05D5\u05DD', '\u05E9\u05DC\u05D5\u05DD'],
];
// Three accounts that differ only by invisible characters, and what each must show.
const LOOKALIKE = [
    ['Deyro', 'Deyro'],
    ['De\u200Byro', 'De\u27E8200B\u27E9yro'],
    ['Dey\u200Dro', 'Dey\u27E8200D\u27E9ro'],
];

// What a reader sees of a text: its invisible characters go unseen.
const seen = (s) => s.replace(/\p{Cf}/gu, '');

test('names can\u2019t turn the page\u2019s words around or pass for others: notices, rail rows, the leaderboard', async (t) => {
    const names = (...n) => n.map((name) => ({ name }));
    const hostile = TURNING.map(([, name]) => name);
    const friends = [
        ...TURNING.map(([, name], i) => friend(`acct${i}`, 'online', { nickname: name })),
        friend('\u05D0\u05D1\u05D2', 'online', { nickname: '\u05D3\u05D4' }),
        ...LOOKALIKE.map(([name]) => friend(name, 'away')),
    ];
    const all = {
        incoming: names(...LOOKALIKE.map(([n]) => n)),
        blocked: names(...hostile),
        invites: LOOKALIKE.map(([from]) => ({ from, size: 3 })),
    };
    const p = await openSignedIn(
        {
            friends_list: [
                socialReply(friends, all),
                // One new request per reload, each announced on its own (reloaded by hand: the page is hidden,
                // so that each notice is also a desktop one, and a hidden page doesn't poll).
                ...hostile.map((name) => socialReply(friends, { ...all, incoming: [...all.incoming, { name }] })),
            ],
            leaderboard: {
                value: {
                    ok: true,
                    board: [
                        ...TURNING.map(([, name], i) => ({ name, nation: 'fire', rating: 900 - i, wins: name })),
                        ...LOOKALIKE.map(([name], i) => ({ name, nation: 'water', rating: 500 - i, wins: 3 })),
                    ],
                },
            },
        },
        { clock: true },
    );
    await p.settle(50);
    await p.page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));

    for (const [what, , shown] of TURNING) {
        await t.test(`the notice of ${what}`, async () => {
            await social(p, (m) => m.loadFriends());
            await p.settle(10);
            assert.deepEqual(await layoutOf(p, '#toast', ' wants to be your friend'), {
                isolated: [shown],
                order: true,
                sides: 'left',
            });
            assert.deepEqual((await p.invokes('os_notify')).at(-1), {
                title: 'Friend request',
                body: `\u2068${shown}\u2069 wants to be your friend`,
            });
        });
    }
    await p.page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => false }));

    await t.test('friend rows: the nickname, then the account name in parentheses', async () => {
        for (const [i, [what, , shown]] of TURNING.entries()) {
            const row = `#frList .fr-row:nth-child(${i + 2}) .fr-name`;
            assert.deepEqual(
                await layoutOf(p, row, '('),
                { isolated: [shown, `acct${i}`], order: true, sides: 'left,right' },
                what,
            );
            assert.deepEqual((await layoutOf(p, row, ')')).sides, 'left,left', what);
        }
        const hebrew = `#frList .fr-row:nth-child(${TURNING.length + 2}) .fr-name`;
        assert.deepEqual(await layoutOf(p, hebrew, '('), {
            isolated: ['\u05D3\u05D4', '\u05D0\u05D1\u05D2'],
            order: true,
            sides: 'left,right',
        });
    });

    await t.test('three accounts alike but for invisible characters read apart in every place', async () => {
        const want = LOOKALIKE.map(([, shown]) => shown);
        const away = await p.page.locator('#frList .fr-row.away .fr-name bdi').allTextContents();
        assert.deepEqual(away, want, 'friend rows');
        const invites = await p.page.locator('#frInvites .fr-invite b bdi').allTextContents();
        assert.deepEqual(invites, want, 'invitation cards');
        await p.page.click('#frTabs [data-tab="requests"]');
        const requests = await p.page.locator('#frList .fr-req.in .fr-name bdi').allTextContents();
        assert.deepEqual(requests.slice(0, 3), want, 'request rows');
        await p.page.click('#frTabs [data-tab="blocked"]');
        const blocked = await p.page.locator('#frList .fr-blocked .fr-name bdi').allTextContents();
        assert.deepEqual(
            blocked,
            TURNING.map(([, , shown]) => shown),
            'blocked rows',
        );
        for (const list of [away, requests.slice(0, 3), invites]) {
            assert.equal(new Set(list.map(seen)).size, 3, `each reads apart: ${list}`);
        }
        const toasts = (await p.toasts()).filter((x) => x.includes('wants to be'));
        assert.equal(new Set(toasts.map(seen)).size, TURNING.length, 'every notice reads apart');
    });

    await t.test('the leaderboard: each name and win count isolated, " wins" in order after it', async () => {
        await p.page.locator('#navNews').click();
        await p.settle(10);
        for (const [i, [what, , shown]] of TURNING.entries()) {
            const row = `#lbList .rk-row:nth-child(${i + 1})`;
            assert.deepEqual((await layoutOf(p, `${row} .rk-name`, '')).isolated, [shown], what);
            assert.deepEqual(
                await layoutOf(p, `${row} .rk-note`, ' wins'),
                { isolated: [shown], order: true, sides: 'left' },
                what,
            );
        }
        const lookalikes = await p.page.locator('#lbList .rk-row .rk-name bdi').allTextContents();
        assert.deepEqual(
            lookalikes.slice(TURNING.length),
            LOOKALIKE.map(([, shown]) => shown),
        );
    });
    assertNoErrors(assert, p);
});
