// Page states that must start over: paged lists that shrink under their open page or change tab, an account that
// signs out and another that signs in, and cards raised twice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, assertNoErrors, socialReply, starterCharacter, inModule } from './harness.mjs';

const env = usePage();

const HOST = 'play.example';
const TOKEN = 'tok-first';
const SIGNED_IN = {
    session: { name: 'Tarnwick', server: HOST, token: null },
    settings: { server: HOST, socialOpen: true },
};

const social = (p, fn, arg) => inModule(p, '/js/social.js', fn, arg);
const texts = (p, sel) => p.page.locator(sel).allTextContents();
const names = (prefix, n) => Array.from({ length: n }, (_, i) => `${prefix}${i}`);

// The lists of the social rail drawn a page at a time: the tab that shows each, the rows and the "+N more" line
// of that list, and a reply that holds `n` entries of it.
const PAGED = [
    {
        name: 'friend requests',
        tab: 'requests',
        max: 50,
        rows: '#frList .fr-req.in',
        more: '#frList .fr-req.in ~ .fr-rest',
        reply: (list) => ({ incoming: list.map((name) => ({ name })) }),
    },
    {
        name: 'sent requests',
        tab: 'requests',
        max: 50,
        rows: '#frList .fr-req.out',
        more: '#frList .fr-req.out ~ .fr-rest',
        reply: (list) => ({ outgoing: list.map((name) => ({ name })) }),
    },
    {
        name: 'blocked players',
        tab: 'blocked',
        max: 100,
        rows: '#frList .fr-blocked',
        more: '#frList .fr-blocked ~ .fr-rest',
        reply: (list) => ({ blocked: list.map((name) => ({ name })) }),
    },
    {
        name: 'match invitations',
        tab: 'friends',
        max: 5,
        rows: '#frInvites .fr-invite:not(.out)',
        more: '#frInvites .fr-rest',
        reply: (list) => ({ invites: list.map((from) => ({ from, size: 2 })) }),
    },
];

// The names a list draws, in order, and the count its "+N more" line gives (0 without one).
const drawn = (p, list) =>
    p.page.evaluate(
        ({ rows, more }) => {
            const line = document.querySelector(more);
            const m = line ? /^\+(\d+) more$/.exec(line.textContent) : null;
            return {
                names: [...document.querySelectorAll(rows)].map((r) => {
                    const n = r.querySelector('.fr-name, .fr-invite-text b');
                    return (n || r).textContent;
                }),
                left: m ? Number(m[1]) : 0,
            };
        },
        { rows: list.rows, more: list.more },
    );

async function openRail(replies = {}) {
    const p = await env.open({
        save: SIGNED_IN,
        bridge: { token: TOKEN, replies: liveReplies({ os_notify: { value: null }, ...replies }) },
    });
    await p.settle(30);
    return p;
}

// Answers the friends list with `fields` and loads it again.
async function reloadWith(p, fields) {
    await p.fake((v) => window.__fake.answer('friends_list', { value: v }), socialReply([], fields).value);
    await social(p, (m) => m.loadFriends());
    await p.settle(10);
}

// Opens the list's next page `times` times through its "+N more" line.
async function turnPages(p, list, times) {
    for (let i = 0; i < times; i++) await p.page.locator(list.more).click();
    await p.settle(10);
}

test('a paged list that shrinks under its open page shows a page of what is left, never an empty one', async (t) => {
    const p = await openRail();
    for (const list of PAGED) {
        await t.test(list.name, async () => {
            await social(p, (m, tab) => m.setTab(tab), list.tab);
            // Three pages and a bit; the third page open.
            const total = list.max * 3 + 2;
            await reloadWith(p, list.reply(names('Old', total)));
            await turnPages(p, list, 2);
            const third = await drawn(p, list);
            assert.equal(third.names[0], `Old${list.max * 2}`, 'the third page is open');
            // Each reload leaves fewer entries than the open page starts at.
            for (const left of [list.max * 2, list.max + 1, 1]) {
                await reloadWith(p, list.reply(names('New', left)));
                const now = await drawn(p, list);
                assert.ok(now.names.length > 0, `${left} left: the list draws a page of them`);
                assert.ok(now.names.length <= list.max, `${left} left: at most one page`);
                assert.ok(
                    now.names.every((n) => /^New\d+$/.test(n)),
                    `${left} left: only the new entries`,
                );
                assert.equal(now.names.length + now.left, left, `${left} left: the line counts the rest`);
                const first = Number(now.names[0].slice(3));
                assert.equal(first % list.max, 0, `${left} left: the page starts at a page's edge`);
            }
        });
    }
    assertNoErrors(assert, p);
});

test('a tab switch opens each paged list at its first page again', async (t) => {
    const p = await openRail();
    for (const list of PAGED.filter((l) => l.tab !== 'friends')) {
        await t.test(list.name, async () => {
            await social(p, (m, tab) => m.setTab(tab), list.tab);
            await reloadWith(p, list.reply(names('Row', list.max * 2 + 3)));
            await turnPages(p, list, 1);
            assert.equal((await drawn(p, list)).names[0], `Row${list.max}`, 'the second page is open');
            const other = list.tab === 'requests' ? 'blocked' : 'requests';
            await p.page.locator(`#frTabs [data-tab="${other}"]`).click();
            await p.page.locator(`#frTabs [data-tab="${list.tab}"]`).click();
            await p.settle(10);
            const back = await drawn(p, list);
            assert.equal(back.names[0], 'Row0');
            assert.equal(back.left, list.max + 3);
        });
    }
    assertNoErrors(assert, p);
});

// What the first account had on the page: friends, requests on their second page, invitations, a party, a
// character, a post-match card naming its opponents.
const FIRST = {
    friends: ['Ashmaw', 'Quillfen'],
    incoming: names('TarnReq', 53),
    inviters: ['Brindlecoat'],
    partner: 'Ostrevel',
    invited: 'Sorrowjay',
    character: 'Tarnblade',
    opponent: 'Virelmoss',
};
const FIRST_WORDS = [
    'Tarnwick',
    ...FIRST.friends,
    'TarnReq5',
    ...FIRST.inviters,
    FIRST.partner,
    FIRST.invited,
    FIRST.character,
    FIRST.opponent,
];

const firstReplies = () => ({
    friends_list: socialReply(
        FIRST.friends.map((name) => ({ name, nickname: '', favorite: false, state: 'online', last_seen: 0, since: 0 })),
        {
            me: 'Tarnwick',
            incoming: FIRST.incoming.map((name) => ({ name })),
            invites: FIRST.inviters.map((from) => ({ from, size: 2 })),
        },
    ),
    party_get: {
        value: {
            ok: true,
            party: {
                id: 'p1',
                leader: 'Tarnwick',
                size: 2,
                status: 'open',
                members: [
                    { name: 'Tarnwick', ready: true },
                    { name: FIRST.partner, ready: false },
                ],
                pending: [],
            },
        },
    },
    characters_list: {
        value: { ok: true, active_nation: 2, characters: [starterCharacter({ name: FIRST.character })] },
    },
    invite_send: { value: { ok: true, room_code: 'R1', size: 2 } },
    invite_check: { hold: true },
});

// Which of the first account's words the page shows: in any text drawn on the screen, the notice line aside (a
// notice fades by itself), after each view, the account menu and each tab of the rail has been looked at.
async function leftovers(p) {
    const shown = () =>
        p.page.evaluate((words) => {
            const found = new Set();
            const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
            for (let n = walk.nextNode(); n; n = walk.nextNode()) {
                const e = n.parentElement;
                if (e.closest('#toast') || e.getClientRects().length === 0) continue;
                if (getComputedStyle(e).visibility === 'hidden') continue;
                for (const w of words) if (n.data.includes(w)) found.add(w);
            }
            return [...found];
        }, FIRST_WORDS);
    const found = new Set();
    const look = async () => (await shown()).forEach((w) => found.add(w));
    // Clicked in the page itself: signed out, the gate lies over the views, which still show faintly through it.
    const click = (sel) => p.page.evaluate((s) => document.querySelector(s).click(), sel);
    for (const view of ['#navCharacter', '#navMatch', '#navNews', '#navHome']) {
        await click(view);
        await p.settle(10);
        await look();
    }
    await click('#frMe');
    await look();
    await click('#frMe');
    for (const tab of await p.page.locator('#frTabs [data-tab]').evaluateAll((bs) => bs.map((b) => b.dataset.tab))) {
        await click(`#frTabs [data-tab="${tab}"]`);
        await look();
    }
    await click('#frTabs [data-tab="friends"]');
    return FIRST_WORDS.filter((w) => found.has(w));
}

// The second account's own answers, given to every call held so far and to those that follow.
function answerSecond(p) {
    const roster = { ok: true, active_nation: 1, characters: [starterCharacter({ name: 'Marrowind', nation: 1 })] };
    return p.fake(
        ([n, characters]) => {
            const answers = {
                friends_list: {
                    value: {
                        ok: true,
                        me: 'Marrow',
                        friends: [],
                        incoming: Array.from({ length: n }, (_, i) => ({ name: `MarReq${i}` })),
                        outgoing: [],
                        invites: [],
                        blocked: [],
                        counts: { online: 0, total: 0 },
                    },
                },
                party_get: { value: { ok: true, party: null } },
                characters_list: { value: characters },
            };
            for (const [cmd, r] of Object.entries(answers)) {
                window.__fake.answer(cmd, r);
                while (window.__fake.held().includes(cmd)) window.__fake.release(cmd, r);
            }
        },
        [53, roster],
    );
}

test('sign-out, then another account: nothing of the first account’s lists, pages or cards is shown', async () => {
    const p = await openRail(firstReplies());
    await social(p, (m, name) => m.inviteFriend({ name }), FIRST.invited);
    await p.settle(10);
    // All of the first account on the page, but the post-match card still to come.
    assert.deepEqual(
        await leftovers(p),
        FIRST_WORDS.filter((w) => w !== FIRST.opponent),
        'the first account is on the page',
    );
    // Its requests on their second page, and a game ended: its post-match card waits on the career record.
    await social(p, (m) => m.setTab('requests'));
    await p.settle(10);
    await turnPages(p, PAGED[0], 1);
    assert.equal((await drawn(p, PAGED[0])).names[0], 'TarnReq50');
    await p.fake(() => window.__fake.answer('career', { hold: true }));
    await inModule(p, '/js/stats.js', (m) => {
        m.maybePostMatch(Promise.resolve([null, null]), Date.now());
    });
    await p.settle(10);

    await p.page.click('#frMe');
    await p.page.click('#amSignout');
    await p.settle(30);
    // The first account's record lands after it signed out.
    await p.fake((who) => {
        window.__fake.answer('match_replay', {
            value: { meta: { duration: 300 }, events: [{ kind: 'hit', actor: 'Tarnwick', target: who, value: 900 }] },
        });
        const when = Math.floor(Date.now() / 1000);
        window.__fake.release('career', {
            value: { ok: true, recent: [{ uid: 'm1', when, result: 'win', players: 2, end_reason: 'timer' }] },
        });
    }, FIRST.opponent);
    await p.settle(30);
    assert.equal(await p.page.locator('#pmCard').count(), 0, 'no post-match card of the account that left');
    assert.deepEqual(await leftovers(p), [], 'signed out: nothing of the first account is shown');

    // Another account signs in; its own lists have not come yet.
    await p.fake(() => {
        for (const cmd of ['friends_list', 'party_get', 'characters_list']) window.__fake.answer(cmd, { hold: true });
        window.__fake.answer('gw_login', { value: { ok: true, screen_name: 'Marrow', error: null } });
        window.__fake.answer('session_login', { value: { ok: true, token: 'tok-second' } });
    });
    await p.page.fill('#liUser', 'Marrow');
    await p.page.fill('#liPass', 'pw');
    await p.page.click('#liGo');
    await p.settle(30);
    assert.equal(await p.text('#frMeName'), 'Marrow');
    assert.deepEqual(await leftovers(p), [], 'signed in as another, its lists not come: nothing of the first');

    // Its lists come: its own, its requests from their first page.
    await answerSecond(p);
    await p.settle(30);
    assert.deepEqual(await leftovers(p), [], 'the second account’s lists: nothing of the first');
    await p.page.locator('#frTabs [data-tab="requests"]').click();
    const second = await drawn(p, PAGED[0]);
    assert.equal(second.names[0], 'MarReq0', 'the second account’s requests open at their first page');
    assert.equal(second.left, 3);
    assertNoErrors(assert, p);
});

test('sign-out, then another account on the same tab: each paged list opens at its first page', async (t) => {
    const p = await openRail({
        gw_login: { value: { ok: true, screen_name: 'Marrow', error: null } },
        session_login: { value: { ok: true, token: 'tok-second' } },
    });
    for (const list of PAGED) {
        await t.test(list.name, async () => {
            await social(p, (m, tab) => m.setTab(tab), list.tab);
            await reloadWith(p, list.reply(names('Tarn', list.max * 2 + 3)));
            await turnPages(p, list, 1);
            assert.equal((await drawn(p, list)).names[0], `Tarn${list.max}`, 'the second page is open');
            await p.page.click('#frMe');
            await p.page.click('#amSignout');
            await p.settle(10);
            // The same tab, the same length of list: only where the list stands tells the accounts apart.
            await p.fake((v) => window.__fake.answer('friends_list', { value: v }), {
                ...socialReply([], list.reply(names('Mar', list.max * 2 + 3))).value,
                me: 'Marrow',
            });
            await p.page.fill('#liUser', 'Marrow');
            await p.page.fill('#liPass', 'pw');
            await p.page.click('#liGo');
            await p.settle(30);
            const now = await drawn(p, list);
            assert.equal(now.names[0], 'Mar0');
            assert.equal(now.left, list.max + 3);
        });
    }
    assertNoErrors(assert, p);
});

// Cards and notices that can be raised again: each raised twice, one of it stays, with the second one's content.
const RAISED = [
    {
        name: 'post-match card',
        module: '/js/stats.js',
        raise: (m, i) => m.showPostMatch({ result: i ? 'loss' : 'win', players: 2 + i, uid: `m${i}` }, null, null, {}),
        sel: '#pmCard',
        shows: (i) => (i ? 'DEFEAT' : 'VICTORY'),
    },
    {
        name: 'repair card',
        module: '/js/install.js',
        raise: (m, i) => m.showRepairCard([i ? 'Data/second.pak' : 'Data/first.pak']),
        sel: '#vfyCard',
        shows: (i) => (i ? 'second.pak' : 'first.pak'),
    },
    {
        name: 'notice',
        module: '/js/ui.js',
        raise: (m, i) => m.toast(i ? 'Second notice' : 'First notice', 'ok'),
        sel: '#toast',
        shows: (i) => (i ? 'Second notice' : 'First notice'),
    },
];

test('a card raised twice: exactly one in the page, showing the second', async (t) => {
    const p = await openRail();
    for (const c of RAISED) {
        await t.test(c.name, async () => {
            for (const i of [0, 1]) await inModule(p, c.module, c.raise, i);
            assert.equal(await p.page.locator(c.sel).count(), 1);
            const shown = await p.text(c.sel);
            assert.ok(shown.includes(c.shows(1)), shown);
            assert.ok(!shown.includes(c.shows(0)), shown);
        });
    }
    assertNoErrors(assert, p);
});
