// Party rail: the block for leader, member and invitee, the invitation notice, the start rule, the poll's
// single flight and hidden ticks, answer order against actions, sign-out, and the invite panel's search.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    CLOCK_PAUSE,
    usePage,
    liveReplies,
    assertNoErrors,
    timeCommands,
    commandTimes,
    socialReply,
    layoutOf,
    inModule,
} from './harness.mjs';

const env = usePage();

const NOW = CLOCK_PAUSE;
const HOST = 'play.example';
const TOKEN = 'tok-live';
const XSS = '<img src=x onerror="window.__pwned=1">';
const SAVE = { session: { name: 'Deyro', server: HOST, token: null }, settings: { server: HOST, socialOpen: true } };

const friend = (name, state, extra = {}) => ({
    name,
    nickname: '',
    favorite: false,
    state,
    last_seen: NOW - 600,
    since: NOW - 86400,
    ...extra,
});
// The count of friends online stays 0 whoever is listed.
const friendsReply = (friends) => socialReply(friends, { counts: { online: 0, total: friends.length } });
const partyReply = (party, invite = null) => ({ value: { ok: true, party, invite } });

const leaderParty = (extra = {}) => ({
    id: 'p1',
    members: [{ name: 'Deyro', ready: true, leader: true, state: 'online' }],
    pending: ['Tidecaller'],
    size: 3,
    is_leader: true,
    status: 'idle',
    go_at: 0,
    room_code: 'party-r1',
    ...extra,
});

// play() records its arguments: the page's own play.js, with its entry renamed and wrapped.
const routed = new WeakSet();
async function openParty(replies, opts = {}) {
    const open = () =>
        env.open({
            clock: true,
            save: opts.save || SAVE,
            bridge: { token: TOKEN, replies: liveReplies({ os_notify: { value: null }, ...replies }) },
        });
    let p = await open();
    if (!routed.has(p.page)) {
        routed.add(p.page);
        await p.page.route('**/js/play.js', async (route) => {
            const res = await route.fetch();
            const body = await res.text();
            if (!/export async function play\(/.test(body)) throw new Error('play.js has no play entry');
            const wrapped =
                body.replace(/export async function play\(/, 'async function __play(') +
                '\nexport function play(...a) { (window.__plays ||= []).push(a); return __play(...a); }\n';
            await route.fulfill({ response: res, body: wrapped });
        });
        await timeCommands(p.page);
        p = await open();
    }
    await p.settle(50);
    return p;
}

const party = (p, fn, arg) => inModule(p, '/js/party.js', fn, arg);
const plays = (p) => p.page.evaluate(() => window.__plays || []);
const calls = async (p, cmd) => (await p.commands()).filter((c) => c === cmd).length;
const block = (p) =>
    p.page.evaluate(() => {
        const root = document.getElementById('frParty');
        const q = (s) => [...root.querySelectorAll(s)].map((n) => n.textContent);
        return {
            invite: q('.fr-invite.party .meta'),
            count: q('.party-head .pc')[0] || null,
            rows: [...root.querySelectorAll('.party-m')].map((r) => r.className + '|' + r.textContent),
            slots: root.querySelectorAll('.party-slot').length,
            kicks: root.querySelectorAll('.party-m .kick').length,
            acts: q('.party-acts button'),
        };
    });
const setHidden = (p, on) =>
    p.page.evaluate((h) => Object.defineProperty(document, 'hidden', { configurable: true, get: () => h }), on);
const release = (p, cmd, r) => p.fake(([c, x]) => window.__fake.release(c, x), [cmd, r]);
// A move of the page's clock to the instant `t` (never backwards).
async function clockTo(p, t) {
    const left = t - (await p.page.evaluate(() => Date.now()));
    if (left > 0) await p.settle(left);
}

// The party's size as the block counts it and the launch passes it: 2 to 4, whole; anything else is 4.
test('party sizes at their edges: 2 and 4 kept, 1 and 5 and the rest read as 4', async () => {
    const p = await openParty({ friends_list: friendsReply([]) });
    const CASES = [
        [1, 4],
        [2, 2],
        [3, 3],
        [4, 4],
        [5, 4],
        [0, 4],
        [-2, 4],
        [2.5, 4],
        ['2', 2],
        ['4', 4],
        ['5', 4],
        ['', 4],
        [null, 4],
        [undefined, 4],
        [true, 4],
    ];
    const got = await party(p, (m, cases) => cases.map(([v]) => m.partySize(v)), CASES);
    assert.deepEqual(
        got.map((n, i) => [CASES[i][0], n]),
        CASES,
    );
    // The block draws the places of the size it reads: a leader alone in a party of 5 sees 4 places.
    for (const [size, count, slots] of [
        [2, '1/2', 1],
        [4, '1/4', 3],
        [5, '1/4', 3],
        [1, '1/4', 3],
    ]) {
        await p.fake((r) => window.__fake.answer('party_get', r), partyReply(leaderParty({ size, pending: [] })));
        await party(p, (m) => m.pollParty());
        await p.settle(10);
        const b = await block(p);
        assert.deepEqual([b.count, b.slots], [count, slots], `size ${size}`);
    }
    assertNoErrors(assert, p);
});

test('the block for a leader, a member and a pending invitee; names stay text', async () => {
    const member = {
        members: [
            { name: 'Boss', ready: true, leader: true, state: 'in-game' },
            { name: 'Deyro', ready: false, leader: false },
        ],
        pending: [XSS],
        size: 3,
        is_leader: false,
        status: 'idle',
    };
    const p = await openParty({
        party_get: [partyReply(leaderParty()), partyReply(member), partyReply(null, { party_id: 'p9', from: XSS })],
        friends_list: friendsReply([]),
    });
    assert.deepEqual(await block(p), {
        invite: [],
        count: '1/3',
        rows: ['party-m online leader rdy|DDeyro\uD83D\uDC51Ready', 'party-m pending|TTidecallerinvited\u2026'],
        slots: 1,
        kicks: 0,
        acts: ['\u2713 Ready', 'Start \u25B6'],
    });
    await p.settle(5000);
    const m = await block(p);
    assert.equal(m.count, '2/3');
    assert.equal(m.slots, 0, 'no empty slots for a member');
    assert.deepEqual(m.acts, ['Ready up']);
    assert.equal(m.rows[2], 'party-m pending|<' + XSS + 'invited\u2026');
    assert.equal(m.rows[1], 'party-m offline|DDeyro\u2026');
    await p.settle(5000);
    const inv = await block(p);
    assert.equal(inv.count, null);
    assert.deepEqual(inv.invite, [XSS + 'invites you to their party \u00B7 4-player']);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await p.page.locator('#socialBadge').isHidden(), true, 'the rail is open, so no badge');
    assertNoErrors(assert, p);
});

test('party names: members, the invited and the inviter isolated, their invisible characters shown', async () => {
    const members = [
        { name: 'Deyro', ready: true, leader: true, state: 'online' },
        { name: '\u202Eevil', state: 'online' },
        { name: 'De\u200Byro', state: 'online' },
    ];
    const own = partyReply(leaderParty({ members, pending: ['Dey\u200Dro'] }));
    const invited = partyReply(null, { party_id: 'X', from: '\u202Eevil', size: 2 });
    const p = await openParty({ party_get: [own, invited] });
    await p.settle(10);
    const names = await p.page.locator('#frParty .party-m .nm bdi').allTextContents();
    assert.deepEqual(names, ['Deyro', '\u27E8202E\u27E9evil', 'De\u27E8200B\u27E9yro', 'Dey\u27E8200D\u27E9ro']);
    await party(p, (m) => m.pollParty());
    await p.settle(10);
    assert.deepEqual(await layoutOf(p, '#toast', ' invited you to their party'), {
        isolated: ['\u27E8202E\u27E9evil'],
        order: true,
        sides: 'left',
    });
    assert.deepEqual(await p.page.locator('#frParty .fr-invite.party b bdi').allTextContents(), [
        '\u27E8202E\u27E9evil',
    ]);
    assertNoErrors(assert, p);
});

test('invitations: not announced before the first friends load, once per identity, again for a new party', async () => {
    const inv = (pid) => partyReply(null, { party_id: pid, from: 'Vessa', size: 2 });
    const p = await openParty(
        {
            friends_list: { hold: true },
            party_get: [inv('A'), inv('A'), inv('A'), inv('B'), inv('B')],
            party_join: { value: { ok: true, party: leaderParty({ is_leader: false }), invite: null } },
        },
        { save: { ...SAVE, settings: { server: HOST, socialOpen: false } } },
    );
    assert.deepEqual(await p.toasts(), []);
    assert.equal(await p.text('#socialBadge'), '1', 'the unseen invitation still counts');
    await p.fake((r) => window.__fake.release('friends_list', r), friendsReply([]));
    await p.settle(10);
    await p.settle(5000);
    await p.settle(5000);
    assert.deepEqual(await p.toasts(), []);
    await setHidden(p, true);
    await party(p, (m) => m.pollParty());
    await p.settle(10);
    await party(p, (m) => m.pollParty());
    await p.settle(10);
    await setHidden(p, false);
    assert.deepEqual(await p.toasts(), ['\u2713 Vessa invited you to their party']);
    assert.deepEqual(await p.invokes('os_notify').then((a) => a.map((x) => [x.title, x.body])), [
        ['Party invite', '\u2068Vessa\u2069 invited you to their party'],
    ]);
    assert.equal(await party(p, (m) => m._lastPartyInv), 'B:Vessa');
    await p.page.locator('#frParty .fr-invite.party button.no').dispatchEvent('click');
    assert.equal(await p.page.locator('#frParty .fr-invite.party').count(), 1, 'the \u2715 is inert');
    await p.page.locator('#frParty .fr-invite.party button.ok').dispatchEvent('click');
    await p.settle(10);
    assert.deepEqual(
        (await p.invokes('party_join')).map((a) => a.party),
        ['B'],
    );
    assert.equal((await p.toasts()).at(-1), '\u2713 Joined the party');
    assertNoErrors(assert, p);
});

test('one launch per go_at: a member on the poll, the leader on its own start, sizes as numbers', async () => {
    const go = (go_at, size, is_leader = false) =>
        partyReply(leaderParty({ status: 'go', go_at, size, is_leader, room_code: 'party-r1' }));
    const p = await openParty({
        party_get: [go(100, '3'), go(100, '3'), go('200', 3), go(250, 7), go(300, 2, true), go(300, 2, true)],
        party_start: { value: { ok: true, go_at: 300, room_code: 'party-r2', size: '2' } },
        friends_list: friendsReply([]),
    });
    assert.deepEqual(await plays(p), [['party-r1', 3]], 'a page that loads while the party is "go" launches at once');
    await p.settle(5000);
    await p.settle(5000);
    assert.equal((await plays(p)).length, 1, 'the same go_at again, then a go_at that is no number: no launch');
    await p.settle(5000);
    assert.deepEqual((await plays(p)).at(-1), ['party-r1', 4], 'size 7 is no party size');
    await party(p, (m) => m.partyStart());
    await p.settle(10);
    await p.settle(5000);
    assert.deepEqual(await plays(p), [
        ['party-r1', 3],
        ['party-r1', 4],
        ['party-r2', 2],
    ]);
    const t = await p.toasts();
    assert.equal(t.filter((x) => x.includes('Party starting')).length, 2);
    assert.equal(t.filter((x) => x.includes('Starting party match\u2026')).length, 1);
    assertNoErrors(assert, p);
});

test('a refused start shows its error, else "Could not start."', async () => {
    const p = await openParty({
        party_get: partyReply(leaderParty()),
        party_start: [{ value: { ok: false, error: XSS } }, { value: { ok: false } }, { error: 'bridge gone' }],
        friends_list: friendsReply([]),
    });
    for (let i = 0; i < 3; i++) {
        await party(p, (m) => m.partyStart());
        await p.settle(10);
    }
    assert.deepEqual((await p.toasts()).slice(-3), [
        '\u26A0 ' + XSS,
        '\u26A0 Could not start.',
        '\u26A0 Could not start.',
    ]);
    assert.deepEqual(await plays(p), []);
    assertNoErrors(assert, p);
});

test('polls: one in flight at a time, none while hidden; an older answer never overwrites an action', async () => {
    const ready = (on) => leaderParty({ members: [{ name: 'Deyro', ready: on, leader: true, state: 'online' }] });
    const p = await openParty({
        party_get: [partyReply(ready(false)), { hold: true }, partyReply(ready(false))],
        party_ready: { value: { ok: true, party: ready(true), invite: null } },
        friends_list: friendsReply([]),
    });
    assert.equal(await calls(p, 'party_get'), 1);
    await p.settle(5000);
    assert.equal(await calls(p, 'party_get'), 2);
    await p.settle(5000);
    await p.settle(5000);
    assert.equal(await calls(p, 'party_get'), 2, 'no second poll while one is held open');
    await p.page.locator('#frParty .pa.rdy').click();
    await p.settle(10);
    assert.deepEqual(
        (await p.invokes('party_ready')).map((a) => a.ready),
        [true],
    );
    assert.equal(await p.text('#frParty .pa.rdy'), '\u2713 Ready');
    await p.fake(() =>
        window.__fake.release('party_get', {
            value: {
                ok: true,
                party: { members: [{ name: 'Deyro', ready: false, leader: true }], is_leader: true, size: 3 },
                invite: null,
            },
        }),
    );
    await p.settle(10);
    assert.equal(await p.text('#frParty .pa.rdy'), '\u2713 Ready', 'the poll sent before the action is dropped');
    await setHidden(p, true);
    await p.settle(15000);
    assert.equal(await calls(p, 'party_get'), 2, 'no poll while hidden');
    await setHidden(p, false);
    await p.settle(5000);
    assert.equal(await calls(p, 'party_get'), 3);
    assert.equal(await p.text('#frParty .pa.rdy'), 'Ready up', 'a newer poll applies');
    assertNoErrors(assert, p);
});

test('sign-out forgets the party and drops an answer that lands after it', async () => {
    const p = await openParty({
        party_get: [partyReply(leaderParty()), { hold: true }],
        friends_list: friendsReply([]),
    });
    assert.equal(await party(p, (m) => m.partyData && m.partyData.id), 'p1');
    await p.settle(5000);
    await p.page.evaluate(async () => (await import('/js/session.js')).signOut());
    await p.fake(() =>
        window.__fake.release('party_get', {
            value: { ok: true, party: { id: 'late', members: [] }, invite: { party_id: 'x', from: 'y' } },
        }),
    );
    await p.settle(10);
    assert.deepEqual(await party(p, (m) => [m.partyData, m._lastPartyInv]), [null, null]);
    assert.equal(await p.page.locator('#frParty > *').count(), 0);
    await p.settle(5000);
    assert.equal(await calls(p, 'party_get'), 2, 'signed out: no poll is sent');
    assertNoErrors(assert, p);
});

test('invite panel: candidates in presence order, search above six friends, focus kept across a poll', async () => {
    const seven = [
        friend('Zed', 'offline'),
        friend('Mossback', 'in-game'),
        friend('Tidecaller', 'pending-state'),
        friend('Alma', 'online', { nickname: 'Tiny' }),
        friend('Bram', 'away'),
        friend('Cindra', 'online'),
        friend('Deyro2', 'online'),
    ];
    const six = seven.slice(0, 6);
    const p = await openParty({
        party_get: partyReply(leaderParty({ pending: ['Deyro2'], size: 4 })),
        friends_list: [friendsReply(seven), friendsReply(six)],
        party_invite: {
            value: { ok: true, party: leaderParty({ pending: ['Deyro2', 'Cindra'], size: 4 }), invite: null },
        },
    });
    assert.equal(await p.page.locator('#frParty .party-slot').count(), 2);
    await p.page.locator('#frParty .party-slot').first().click();
    const names = () => p.page.locator('#frParty .pi-row:not([hidden]) .nm').allTextContents();
    assert.deepEqual(await names(), ['Mossback', 'Cindra', 'Tiny', 'Bram', 'Tidecaller', 'Zed']);
    const search = p.page.locator('#frParty .pi-search');
    assert.equal(await search.getAttribute('placeholder'), 'Search friends\u2026');
    await search.click();
    await p.page.keyboard.type('ti');
    assert.deepEqual(await names(), ['Tidecaller'], 'the account name is searched, not the nickname');
    await p.page.keyboard.press('ArrowLeft');
    await p.settle(5000);
    assert.equal(await p.page.evaluate(() => document.activeElement.className), 'pi-search');
    assert.deepEqual(
        await p.page.evaluate(() => [document.activeElement.value, document.activeElement.selectionStart]),
        ['ti', 1],
    );
    assert.deepEqual(await names(), ['Tidecaller']);
    await p.page.keyboard.press('Backspace');
    await p.page.keyboard.press('Delete');
    await p.page.locator('#frParty .pi-row', { hasText: 'Cindra' }).locator('.pi-add').click();
    await p.settle(10);
    assert.deepEqual(
        (await p.invokes('party_invite')).map((a) => a.to),
        ['Cindra'],
    );
    assert.equal((await p.toasts()).at(-1), '\u2713 Invited Cindra to your party');
    await p.settle(20000);
    assert.equal(await p.page.locator('#frParty .pi-search').count(), 0, 'six friends: no search field');
    await p.page.locator('#frParty .pi-x').click();
    assert.equal(await p.page.locator('#frParty .party-invite').count(), 0);
    assertNoErrors(assert, p);
});

test('the Match rail counts an oversized party in full; a member’s PLAY readies instead of launching', async () => {
    const five = {
        members: ['Boss', 'Deyro', 'Ana', 'Bo', 'Cy'].map((name, i) => ({
            name,
            leader: i === 0,
            ready: false,
            state: 'online',
        })),
        pending: [],
        size: 4,
        is_leader: false,
        status: 'idle',
    };
    const p = await openParty({
        party_get: partyReply(five),
        party_ready: {
            value: {
                ok: true,
                party: { ...five, members: five.members.map((m) => ({ ...m, ready: m.name === 'Deyro' })) },
                invite: null,
            },
        },
        friends_list: friendsReply([]),
    });
    await p.page.locator('#navMatch').click();
    const count = await p.page.locator('#playSide .ps-count').allTextContents();
    assert.deepEqual(count, ['5 / 5'], 'the Match view draws its rail');
    await p.page.locator('#playStage [data-mode="quick"]').click();
    await p.page.locator('#playStage [data-size="4"]').click();
    await p.page.locator('#play').click();
    await p.settle(10);
    assert.ok((await p.toasts()).includes('\u2713 Your leader starts the match \u2014 you\u2019re readied up.'));
    assert.deepEqual(
        (await p.invokes('party_ready')).map((a) => a.ready),
        [true],
    );
    assert.deepEqual(await plays(p), [], 'a member does not launch on PLAY');
    assert.equal(await p.text('#frParty .pa.rdy'), '\u2713 Ready');
    assertNoErrors(assert, p);
});

test('polls: at once and every 5 s to the millisecond; a tick while hidden is skipped, the beat kept', async () => {
    const p = await openParty({ party_get: partyReply(leaderParty()), friends_list: friendsReply([]) });
    const polls = () => commandTimes(p.page, 'party_get');
    const [first] = await polls();
    assert.equal(typeof first, 'number', 'a poll at start');
    await clockTo(p, first + 4999);
    assert.equal((await polls()).length, 1, 'a millisecond before 5 s');
    await clockTo(p, first + 5000);
    assert.equal((await polls()).length, 2, 'at 5 s: the beat starts with the first poll');
    await setHidden(p, true);
    await clockTo(p, first + 15000);
    assert.equal((await polls()).length, 2, 'no poll while hidden');
    await setHidden(p, false);
    await clockTo(p, first + 19999);
    assert.equal((await polls()).length, 2);
    await clockTo(p, first + 20000);
    assert.deepEqual(await polls(), [first, first + 5000, first + 20000]);
    assert.deepEqual((await p.invokes('party_get')).at(-1), { host: HOST, token: TOKEN });
    assertNoErrors(assert, p);
});

// The poll starts once per page: a second start sends nothing at once and adds no second beat.
test('a second start of the poll adds nothing: the beat stays one poll every 5 s', async () => {
    const p = await openParty({ party_get: partyReply(leaderParty()), friends_list: friendsReply([]) });
    const polls = () => commandTimes(p.page, 'party_get');
    const [first] = await polls();
    await clockTo(p, first + 2500);
    await party(p, (m) => m.startPartyPoll());
    await p.settle(1);
    assert.deepEqual(await polls(), [first], 'no poll at the second start');
    await clockTo(p, first + 15000);
    assert.deepEqual(await polls(), [first, first + 5000, first + 10000, first + 15000]);
    assertNoErrors(assert, p);
});

// A poll that fails in any way keeps the last picture: a refusal that still carries a party and an invitation, an
// answer without ok, no answer and a rejection are neither drawn nor announced.
test('a failed poll keeps the last picture: each cause, a refusal carrying a party among them', async (t) => {
    const other = leaderParty({ id: 'other', pending: ['Other'] });
    const invite = { party_id: 'x9', from: 'Stranger', size: 2 };
    const CASES = [
        ['refused, with a party and an invitation', { value: { ok: false, error: 'busy', party: other, invite } }],
        ['refused, with no party', { value: { ok: false, party: null, invite: null } }],
        ['an answer without ok', { value: { party: other, invite } }],
        ['no answer', { value: null }],
        ['rejected', { error: 'bridge gone' }],
    ];
    const p = await openParty({ party_get: partyReply(leaderParty()), friends_list: friendsReply([]) });
    const before = await block(p);
    assert.equal(before.rows.length, 2);
    for (const [name, answer] of CASES) {
        await t.test(name, async () => {
            await p.fake((r) => window.__fake.answer('party_get', r), answer);
            const toasts = (await p.toasts()).length;
            await party(p, (m) => m.pollParty());
            await p.settle(10);
            assert.deepEqual(await party(p, (m) => [m.partyData.id, m._lastPartyInv]), ['p1', null]);
            assert.deepEqual(await block(p), before);
            assert.deepEqual((await p.toasts()).slice(toasts), []);
            assert.deepEqual(await plays(p), []);
        });
    }
    assertNoErrors(assert, p);
});

// Of a poll and an action in flight together, the one sent later sets the picture, whichever answers first.
test('answer order: the later of a poll and an action sets the block, in either order of the answers', async (t) => {
    const picture = (who) => leaderParty({ pending: [who] });
    const CASES = [
        ['a poll, then an action; the action answers first', 'poll', 'action'],
        ['a poll, then an action; the poll answers first', 'poll', 'poll'],
        ['an action, then a poll; the poll answers first', 'action', 'poll'],
        ['an action, then a poll; the action answers first', 'action', 'action'],
    ];
    for (const [name, sentFirst, answeredFirst] of CASES) {
        await t.test(name, async () => {
            const p = await openParty({
                party_get: [partyReply(picture('AtStart')), { hold: true }],
                party_ready: { hold: true },
                friends_list: friendsReply([]),
            });
            const send = {
                poll: () => party(p, (m) => void m.pollParty()),
                action: () => party(p, (m) => void m.partyReady(true)),
            };
            const answer = {
                poll: () => release(p, 'party_get', partyReply(picture('FromPoll'))),
                action: () =>
                    release(p, 'party_ready', { value: { ok: true, party: picture('FromAction'), invite: null } }),
            };
            const other = (k) => (k === 'poll' ? 'action' : 'poll');
            await send[sentFirst]();
            await send[other(sentFirst)]();
            await p.settle(10);
            assert.deepEqual((await p.fake(() => window.__fake.held())).sort(), ['party_get', 'party_ready']);
            await answer[answeredFirst]();
            await p.settle(10);
            await answer[other(answeredFirst)]();
            await p.settle(10);
            const want = other(sentFirst) === 'poll' ? 'FromPoll' : 'FromAction';
            assert.deepEqual(await party(p, (m) => m.partyData.pending), [want]);
            assert.deepEqual((await block(p)).rows.at(-1), `party-m pending|${want[0]}${want}invited\u2026`);
            assertNoErrors(assert, p);
        });
    }
});

// An answer to a request sent for a session that has since changed is that session's, dropped however good:
// after a sign-out (while signed out, and once the same account is back with the same token) and after a token was
// replaced (a reconnect gives the same account a new one). The next request of the session now in place applies.
test('a session changed under a poll or an action: its good late answer is dropped, the next one applies', async (t) => {
    const stale = partyReply(leaderParty({ id: 'stale', pending: ['Stale'] }), { party_id: 's', from: 'Stale' });
    const signOut = () => import('/js/session.js').then((m) => m.signOut());
    const signInAgain = async ([server, token]) => {
        await (await import('/js/session.js')).signOut();
        (await import('/js/state.js')).SAVE.session = { name: 'Deyro', server, token };
    };
    const replaceToken = async () => {
        (await import('/js/state.js')).SAVE.session.token = 'tok-new';
    };
    // change, the party left drawn after the stale answer, the token the next poll carries (none: no next poll)
    const CHANGES = [
        ['signed out, answered while signed out', signOut, null, null],
        ['signed out, answered after signing in again', signInAgain, null, TOKEN],
        ['the token replaced', replaceToken, 'p1', 'tok-new'],
    ];
    for (const [cmdName, cmd] of [
        ['a poll', 'party_get'],
        ['an action', 'party_ready'],
    ]) {
        for (const [change, act, kept, nextToken] of CHANGES) {
            await t.test(`${cmdName}, ${change}`, async () => {
                const fresh = partyReply(leaderParty({ id: 'fresh' }));
                const p = await openParty({
                    party_get: [partyReply(leaderParty()), ...(cmd === 'party_get' ? [{ hold: true }] : []), fresh],
                    party_ready: { hold: true },
                    friends_list: friendsReply([]),
                });
                if (cmd === 'party_get') await party(p, (m) => void m.pollParty());
                else await party(p, (m) => void m.partyReady(true));
                await p.settle(10);
                assert.deepEqual(await p.fake(() => window.__fake.held()), [cmd]);
                assert.equal((await p.invokes(cmd)).at(-1).token, TOKEN);
                await p.page.evaluate(act, [HOST, TOKEN]);
                const toasts = (await p.toasts()).length;
                await release(p, cmd, stale);
                await p.settle(10);
                assert.deepEqual(await party(p, (m) => [m.partyData?.id ?? null, m._lastPartyInv]), [kept, null]);
                if (kept) assert.ok(!(await block(p)).rows.some((r) => r.includes('Stale')), 'the block as it was');
                else assert.equal(await p.page.locator('#frParty > *').count(), 0);
                assert.deepEqual((await p.toasts()).slice(toasts), [], 'nothing announced');
                if (nextToken) {
                    await party(p, (m) => m.pollParty());
                    await p.settle(10);
                    assert.equal((await p.invokes('party_get')).at(-1).token, nextToken);
                    assert.equal(await party(p, (m) => m.partyData.id), 'fresh', 'the next poll applies');
                }
                assertNoErrors(assert, p);
            });
        }
    }
});

// The leader's start polls at once; a poll already in flight then is followed by the start's own as soon as it
// answers, never left to the next tick of the beat.
test('a start while a poll is in flight: the start\u2019s poll follows that answer at once', async () => {
    const p = await openParty({
        party_get: [partyReply(leaderParty()), { hold: true }, partyReply(leaderParty({ id: 'after' }))],
        party_start: { value: { ok: true, go_at: 700, room_code: 'party-r7', size: 3 } },
        friends_list: friendsReply([]),
    });
    await party(p, (m) => void m.pollParty());
    await p.settle(10);
    assert.deepEqual(await p.fake(() => window.__fake.held()), ['party_get']);
    await party(p, (m) => void m.partyStart());
    await p.settle(10);
    assert.deepEqual(await plays(p), [['party-r7', 3]]);
    assert.equal(await calls(p, 'party_get'), 2, 'no second poll while one is in flight');
    await release(p, 'party_get', partyReply(leaderParty({ id: 'held' })));
    await p.settle(1);
    assert.equal(await calls(p, 'party_get'), 3, 'the start\u2019s poll right after the answer');
    assert.equal(await party(p, (m) => m.partyData.id), 'after');
    assert.deepEqual(await plays(p), [['party-r7', 3]], 'launched once');
    assertNoErrors(assert, p);
});

// A start answered after a sign-out is the ended session's: however good, it launches nothing and says nothing,
// also when the same account is signed in again by the time it lands.
test('sign-out under a start: its good late answer launches nothing, before or after the next sign-in', async (t) => {
    for (const again of [false, true]) {
        await t.test(again ? 'answered after signing in again' : 'answered while signed out', async () => {
            const p = await openParty({
                party_get: partyReply(leaderParty()),
                party_start: { hold: true },
                friends_list: friendsReply([]),
            });
            await party(p, (m) => void m.partyStart());
            await p.settle(10);
            assert.deepEqual(await p.fake(() => window.__fake.held()), ['party_start']);
            await p.page.evaluate(async () => (await import('/js/session.js')).signOut());
            if (again) {
                await p.page.evaluate(
                    async ([server, token]) => {
                        (await import('/js/state.js')).SAVE.session = { name: 'Deyro', server, token };
                    },
                    [HOST, TOKEN],
                );
            }
            const toasts = (await p.toasts()).length;
            const polls = await calls(p, 'party_get');
            await release(p, 'party_start', { value: { ok: true, go_at: 900, room_code: 'party-late', size: 2 } });
            await p.settle(10);
            assert.deepEqual(await plays(p), [], 'no launch');
            assert.deepEqual((await p.toasts()).slice(toasts), [], 'nothing announced');
            assert.equal(await calls(p, 'party_get'), polls, 'no poll for it');
            assert.equal(await party(p, (m) => m._lastGo), 0, 'its start is not taken as acted upon');
            assertNoErrors(assert, p);
        });
    }
});

// Each party action as the player starts it: the command and its exact arguments on the wire, the notice, and the
// picture after it (an action's own answer replaces the party; a refusal or a rejection leaves it).
const OK_WITH = (cmd) => ({ value: { ok: true, party: leaderParty({ pending: ['after-' + cmd] }), invite: null } });
const REFUSED = (error) => ({ value: { ok: false, error } });
const REJECTED = { error: 'invalid args' };
const BASE = leaderParty({
    members: [
        { name: 'Deyro', ready: false, leader: true, state: 'online' },
        { name: 'Bram', ready: false, leader: false, state: 'away' },
    ],
    pending: ['Tidecaller'],
    size: 4,
});
const inBlock = (sel) => (p) => p.page.locator(`#frParty ${sel}`).click();
const fromPanel = (name) => async (p) => {
    const open = (await p.page.locator('#frParty .party-invite').count()) > 0;
    if (!open) await p.page.locator('#frParty .party-slot').first().click();
    await p.page.locator('#frParty .pi-row', { hasText: name }).locator('.pi-add').click();
};
const PARTY_ACTIONS = [
    [
        'invite from the panel',
        fromPanel('Cindra'),
        'party_invite',
        { to: 'Cindra' },
        OK_WITH('party_invite'),
        '\u2713 Invited Cindra to your party',
    ],
    [
        'invite refused',
        fromPanel('Cindra'),
        'party_invite',
        { to: 'Cindra' },
        REFUSED('Party full.'),
        '\u26A0 Party full.',
    ],
    ['invite rejected', fromPanel('Cindra'), 'party_invite', { to: 'Cindra' }, REJECTED, null],
    [
        'join from the invitation',
        inBlock('.fr-invite.party button.ok'),
        'party_join',
        { party: 'p9' },
        OK_WITH('party_join'),
        '\u2713 Joined the party',
    ],
    [
        'join refused',
        inBlock('.fr-invite.party button.ok'),
        'party_join',
        { party: 'p9' },
        REFUSED('Invite expired.'),
        '\u26A0 Invite expired.',
    ],
    ['join rejected', inBlock('.fr-invite.party button.ok'), 'party_join', { party: 'p9' }, REJECTED, null],
    ['leave', inBlock('.party-leave'), 'party_leave', {}, { value: { ok: true, party: null, invite: null } }, null],
    ['leave refused', inBlock('.party-leave'), 'party_leave', {}, REFUSED('Not in a party.'), '\u26A0 Not in a party.'],
    ['ready up', inBlock('.pa.rdy'), 'party_ready', { ready: true }, OK_WITH('party_ready'), null],
    [
        'ready refused',
        inBlock('.pa.rdy'),
        'party_ready',
        { ready: true },
        REFUSED('Match running.'),
        '\u26A0 Match running.',
    ],
    ['kick', inBlock('.party-m:has-text("Bram") .kick'), 'party_kick', { who: 'Bram' }, OK_WITH('party_kick'), null],
    [
        'kick refused',
        inBlock('.party-m:has-text("Bram") .kick'),
        'party_kick',
        { who: 'Bram' },
        REFUSED('Not the leader.'),
        '\u26A0 Not the leader.',
    ],
    ['kick rejected', inBlock('.party-m:has-text("Bram") .kick'), 'party_kick', { who: 'Bram' }, REJECTED, null],
    [
        'kick refused, a reason longer than a line',
        inBlock('.party-m:has-text("Bram") .kick'),
        'party_kick',
        { who: 'Bram' },
        REFUSED('e'.repeat(300)),
        `\u26A0 ${'e'.repeat(255)}\u2026`,
    ],
    [
        'start',
        inBlock('.pa.go'),
        'party_start',
        {},
        { value: { ok: true, go_at: 500, room_code: 'party-r9', size: 3 } },
        '\u2713 Starting party match\u2026',
    ],
    [
        'start refused',
        inBlock('.pa.go'),
        'party_start',
        {},
        REFUSED('Not everyone is ready.'),
        '\u26A0 Not everyone is ready.',
    ],
    [
        'start refused without a text',
        inBlock('.pa.go'),
        'party_start',
        {},
        { value: { ok: false } },
        '\u26A0 Could not start.',
    ],
    [
        'start refused, a reason longer than a line',
        inBlock('.pa.go'),
        'party_start',
        {},
        REFUSED('e'.repeat(300)),
        `\u26A0 ${'e'.repeat(255)}\u2026`,
    ],
    ['start rejected', inBlock('.pa.go'), 'party_start', {}, REJECTED, '\u26A0 Could not start.'],
].map(([name, act, cmd, args, reply, notice]) => ({ name, act, cmd, args, reply, notice }));

test('party actions: command, host, token, exact arguments, notice and picture for each row of the table', async (t) => {
    const p = await openParty({
        party_get: partyReply(BASE, { party_id: 'p9', from: 'Vessa', size: 3 }),
        friends_list: friendsReply([friend('Cindra', 'online')]),
    });
    for (const c of PARTY_ACTIONS) {
        await t.test(c.name, async () => {
            // Each row starts from the gateway's picture.
            await party(p, (m) => m.pollParty());
            await p.settle(10);
            await p.fake(([cmd, r]) => window.__fake.answer(cmd, r), [c.cmd, c.reply]);
            const before = {
                sent: (await p.invokes(c.cmd)).length,
                toasts: (await p.toasts()).length,
                plays: (await plays(p)).length,
            };
            await c.act(p);
            await p.settle(10);
            const sent = await p.invokes(c.cmd);
            assert.equal(sent.length, before.sent + 1, 'one command');
            assert.deepEqual(sent.at(-1), { host: HOST, token: TOKEN, ...c.args });
            const fresh = (await p.toasts()).slice(before.toasts);
            if (c.notice === null) assert.deepEqual(fresh, []);
            else assert.equal(fresh[0], c.notice);
            const took = c.reply.value && c.reply.value.ok === true && 'party' in c.reply.value;
            const want = !took ? ['Tidecaller'] : c.reply.value.party ? ['after-' + c.cmd] : null;
            assert.deepEqual(await party(p, (m) => (m.partyData ? m.partyData.pending : null)), want);
            const launched = (await plays(p)).slice(before.plays);
            assert.deepEqual(launched, c.name === 'start' ? [['party-r9', 3]] : []);
        });
    }
    assertNoErrors(assert, p);
});

// Values a reply's JSON can hold where a text or a number belongs, with no conversion of their own.
test('values that can\u2019t become text: members and invitees that can\u2019t be read are left out, the rest is drawn', async () => {
    const hostile = JSON.parse(`{"ok": true,
        "party": {"id": "p1", "size": {"toString": 0, "valueOf": 0}, "is_leader": true, "status": "go",
            "go_at": {"toString": 0, "valueOf": 0}, "room_code": {"toString": 0},
            "members": [{"name": {"toString": 0}, "leader": true},
                        {"name": "Deyro", "leader": true, "ready": true, "state": "online"},
                        {"name": "Bram", "state": "constructor"}, {"__proto__": {"name": "Ghost"}}],
            "pending": [{"toString": 0}, "Tidecaller", ["Listed"]]},
        "invite": {"party_id": {"toString": 0}, "from": "Vessa", "size": {"toString": 0}}}`);
    const p = await openParty({
        party_get: { value: hostile },
        party_start: {
            value: JSON.parse('{"ok": true, "go_at": {"toString": 0, "valueOf": 0}, "room_code": {"toString": 0}}'),
        },
        friends_list: friendsReply([
            friend('Cindra', 'constructor'),
            friend('Alma', 'online'),
            friend('Zed', 'away'),
            friend('Bo', 'toString'),
        ]),
    });
    const want = {
        invite: ['Vessainvites you to their party \u00B7 4-player'],
        count: '2/4',
        rows: [
            'party-m online leader rdy|DDeyro\uD83D\uDC51Ready',
            'party-m offline|BBram\u2026\u2715',
            'party-m pending|TTidecallerinvited\u2026',
        ],
        slots: 1,
        kicks: 1,
        acts: ['\u2713 Ready', 'Start \u25B6'],
    };
    assert.deepEqual(await block(p), want);
    assert.deepEqual(await plays(p), [], 'a start time that is no number launches nobody');
    await p.settle(5000);
    assert.deepEqual(await block(p), want, 'and the next poll draws the same');
    // "constructor" and "toString" are no presence words: they rank with the unknown ones, after "away".
    await p.page.locator('#frParty .party-slot').click();
    assert.deepEqual(await p.page.locator('#frParty .pi-row .nm').allTextContents(), ['Alma', 'Zed', 'Bo', 'Cindra']);
    await party(p, (m) => m.partyStart());
    await p.settle(10);
    assert.equal((await p.toasts()).at(-1), '\u2713 Starting party match\u2026');
    assert.deepEqual(await plays(p), [], 'no room to launch into');
    assertNoErrors(assert, p);
});

// A party of thousands and a name of 15 MB, made in the page and answered by the fake bridge as they are.
test('long lists and long names: the block and the invite panel draw at most their caps, names cut to a line', async () => {
    const p = await openParty({ party_get: partyReply(leaderParty()), friends_list: friendsReply([]) });
    const N = 5000;
    await p.page.evaluate((n) => {
        const LONG = 'x'.repeat(15e6);
        const name = (prefix, i) => (i === 1 ? LONG : `${prefix}${i}`);
        const members = Array.from({ length: n }, (_, i) => ({
            name: name('M', i + 1),
            leader: false,
            state: 'online',
        }));
        members.unshift({ name: 'Deyro', ready: true, leader: true, state: 'online' });
        const pending = Array.from({ length: n }, (_, i) => name('P', i + 1));
        window.__fake.answer('party_get', {
            value: {
                ok: true,
                party: { id: 'big', members, pending, size: 4, is_leader: true, status: 'idle', go_at: 0 },
                invite: { party_id: 'q', from: LONG },
            },
        });
    }, N);
    const cut = 'x'.repeat(255) + '\u2026';
    const drawn = () =>
        p.page.evaluate(() => ({
            members: document.querySelectorAll('#frParty .party-m:not(.pending)').length,
            pending: document.querySelectorAll('#frParty .party-m.pending').length,
            rest: [...document.querySelectorAll('#frParty .fr-rest')].map((r) => r.textContent),
            count: document.querySelector('#frParty .pc').textContent,
            names: [...document.querySelectorAll('#frParty .nm, #frParty .fr-invite b')].map(
                (n) => n.textContent.length,
            ),
            nodes: document.querySelectorAll('#frParty *').length,
        }));
    for (const when of ['the poll', 'the next poll']) {
        await p.settle(5000);
        const got = await drawn();
        assert.deepEqual(
            { ...got, names: Math.max(...got.names), nodes: got.nodes < 200 },
            {
                members: 8,
                pending: 8,
                rest: [`+${N + 1 - 8} more`, `+${N - 8} more`],
                count: `${N + 1}/4`,
                names: 256,
                nodes: true,
            },
            when,
        );
    }
    assert.equal(await p.page.evaluate(() => document.querySelector('#frParty .fr-invite b').textContent), cut);

    // The invite panel over 5 000 friends: 50 rows, then a "+N more" line, also for what the search finds.
    await p.page.evaluate((n) => {
        // The long name sorts first, so it is among the rows drawn.
        const friends = Array.from({ length: n }, (_, i) => ({
            name: i === 0 ? 'a'.repeat(15e6) : `Friend${i}`,
            nickname: '',
            state: 'online',
        }));
        window.__fake.answer('friends_list', { value: { ok: true, me: 'Deyro', friends } });
        const alone = {
            id: 'p',
            members: [{ name: 'Deyro', leader: true, state: 'online' }],
            pending: [],
            size: 4,
            is_leader: true,
        };
        window.__fake.answer('party_get', { value: { ok: true, party: alone, invite: null } });
    }, N);
    await p.page.evaluate(async () => (await import('/js/social.js')).loadFriends());
    await p.settle(5000);
    await p.page.locator('#frParty .party-slot').first().click();
    const panel = () =>
        p.page.evaluate(() => ({
            rows: document.querySelectorAll('#frParty .pi-row').length,
            rest: [...document.querySelectorAll('#frParty .pi-list .fr-rest')].map((r) => r.textContent),
            longest: Math.max(
                ...[...document.querySelectorAll('#frParty .pi-row .nm')].map((n) => n.textContent.length),
            ),
        }));
    assert.deepEqual(await panel(), { rows: 50, rest: [`+${N - 50} more`], longest: 256 });
    await p.page.locator('#frParty .pi-search').fill('friend12');
    assert.deepEqual(await panel(), { rows: 50, rest: ['+61 more'], longest: 'Friend1299'.length });
    await p.settle(5000);
    assert.deepEqual(
        await panel(),
        { rows: 50, rest: ['+61 more'], longest: 'Friend1299'.length },
        'the poll keeps the search',
    );
    assertNoErrors(assert, p);
});

// What one poll costs with the invite panel open, at 100 and at 100 000 friends: logged, not judged (the time
// depends on the machine). What is judged is that the rows drawn are the first ones of the panel's whole order,
// and that no poll sorts the friends list to find them.
test('invite panel over 100 and 100 000 friends: one poll\u2019s redraw timed, the rows drawn first in order', async (t) => {
    const alone = leaderParty({ pending: [], size: 4 });
    const p = await env.open({
        save: SAVE,
        bridge: {
            token: TOKEN,
            replies: liveReplies({ party_get: partyReply(alone), friends_list: friendsReply([]) }),
        },
    });
    await p.page.waitForFunction(() => document.querySelector('#frParty .party-slot'));
    await p.page.locator('#frParty .party-slot').first().click();
    for (const n of [100, 100000]) {
        const got = await p.page.evaluate(async (count) => {
            const STATES = ['offline', 'online', 'away', 'in-game', 'offline', 'busy'];
            // A seeded order, so the list is sorted neither way round.
            const rand = window.__seededRandom(count);
            const friends = Array.from({ length: count }, (_, i) => ({
                name: `Friend${Math.floor(rand() * 1e9)}x${i}`,
                nickname: i % 7 === 0 ? `Nick${Math.floor(rand() * 1e6)}` : '',
                favorite: false,
                state: STATES[Math.floor(rand() * STATES.length)],
            }));
            window.__fake.answer('friends_list', { value: { ok: true, me: 'Deyro', friends } });
            const social = await import('/js/social.js');
            const party = await import('/js/party.js');
            await social.loadFriends();
            // The panel's whole order, worked out here by a full sort.
            const rank = { 'in-game': 0, online: 1, away: 2, offline: 3 };
            const collator = new Intl.Collator();
            const shown = (f) => f.nickname || f.name;
            const want = friends
                .map((f) => ({ r: Object.hasOwn(rank, f.state) ? rank[f.state] : 3, d: shown(f) }))
                .sort((a, b) => a.r - b.r || collator.compare(a.d, b.d))
                .slice(0, 50)
                .map((c) => c.d);
            const block = document.getElementById('frParty');
            const times = [];
            while (times.length < 5) {
                const sent = window.__fake.invokes('party_get').length;
                const t0 = performance.now();
                await party.pollParty();
                block.getBoundingClientRect();
                const ms = performance.now() - t0;
                // A poll of the page's own timer may be running: this call then skipped its turn.
                if (window.__fake.invokes('party_get').length > sent) times.push(ms);
                else await new Promise((r) => setTimeout(r, 50));
            }
            // One more poll, untimed, with every sort it runs noted by the length of what it sorts.
            const sorts = [];
            const sort = Array.prototype.sort;
            Array.prototype.sort = function (...args) {
                sorts.push(this.length);
                return sort.apply(this, args);
            };
            try {
                const sent = window.__fake.invokes('party_get').length;
                while (window.__fake.invokes('party_get').length === sent) {
                    await party.pollParty();
                    if (window.__fake.invokes('party_get').length === sent) await new Promise((r) => setTimeout(r, 50));
                }
            } finally {
                Array.prototype.sort = sort;
            }
            return {
                longestSort: Math.max(0, ...sorts),
                times: times.sort((a, b) => a - b),
                drawn: [...block.querySelectorAll('.pi-row .nm')].map((x) => x.textContent),
                rest: block.querySelector('.pi-list .fr-rest')?.textContent,
                want,
            };
        }, n);
        t.diagnostic(
            `one poll's redraw with the invite panel open at ${n} friends: median ${got.times[2].toFixed(1)} ms ` +
                `(${got.times.map((x) => x.toFixed(1)).join(', ')})`,
        );
        assert.deepEqual(got.drawn, got.want, `${n} friends: the first 50 of the whole order`);
        assert.ok(got.longestSort < 1000, `${n} friends: a poll sorts no list of them (longest ${got.longestSort})`);
        assert.equal(got.rest, `+${n - 50} more`);
    }
    assertNoErrors(assert, p);
});

test('a party whose only member is the player is no party: PLAY launches as alone, a second member makes it one', async (t) => {
    const me = { name: 'Deyro', ready: true, leader: true, state: 'online' };
    const ana = { name: 'Ana', ready: true, leader: false, state: 'online' };
    const cases = [
        { name: 'no party', party: null, party_start: 0 },
        { name: 'the player alone, leading', party: leaderParty(), party_start: 0 },
        {
            name: 'the player alone, no leader',
            party: leaderParty({ members: [{ ...me, leader: false }], is_leader: false }),
            party_start: 0,
        },
        {
            name: 'the player and a member whose name can\u2019t be read',
            party: leaderParty({ members: [me, { name: { toString: 0 }, ready: true }] }),
            party_start: 0,
        },
        { name: 'the player and one friend', party: leaderParty({ members: [me, ana] }), party_start: 1 },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await openParty({
                party_get: partyReply(c.party),
                party_start: partyReply(c.party),
                party_ready: partyReply(c.party),
                friends_list: friendsReply([]),
            });
            await p.page.locator('#navMatch').click();
            await inModule(p, '/js/match.js', (m) => m.playGoto([]));
            await p.page.locator('#playStage [data-mode="quick"]').click();
            await p.page.locator('#playStage [data-size="4"]').click();
            await p.page.locator('#play').click();
            await p.settle(10);
            assert.equal(await calls(p, 'party_start'), c.party_start);
            assert.equal(await calls(p, 'party_ready'), 0);
            assert.deepEqual(await plays(p), c.party_start ? [] : [['', 4]], 'alone, PLAY launches at once');
            assertNoErrors(assert, p);
        });
    }
});

// A token that died without a sign-out (the gateway said the session had ended) leaves no party block behind: the
// next tick of the poll finds no token, clears the block and asks nothing.
test('a token gone without a sign-out clears the party block at the next tick', async () => {
    const p = await openParty({ party_get: partyReply(leaderParty()), friends_list: friendsReply([]) });
    assert.ok((await p.page.locator('#frParty > *').count()) > 0, 'the block is drawn');
    const sent = await calls(p, 'party_get');
    await p.page.evaluate(async () => {
        (await import('/js/state.js')).SAVE.session.token = null;
    });
    await p.settle(5000);
    assert.equal(await p.page.locator('#frParty > *').count(), 0);
    assert.equal(await calls(p, 'party_get'), sent, 'no poll is sent without a token');
    assertNoErrors(assert, p);
});
