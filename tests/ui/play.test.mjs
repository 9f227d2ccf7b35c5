// Play flow: PLAY dispatch into `play`, game tickets, the self-heal relaunch, one launch at a time, the folder
// pick, presence words. All on the page with the fake clock, so the 7 s roster reload and the idle time are exact.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, loadResult, assertNoErrors, inModule, verifyReport } from './harness.mjs';

const env = usePage();

const SIGNED = {
    session: { name: 'Deyro', server: 'play.example', token: null },
    settings: { server: 'play.example' },
};
const TICKET = { value: { ok: true, ticket: 'T-1', name: 'Deyro' } };
const WAITED = { value: { authfail: false, waited: true } };
const AUTHFAIL = { value: { authfail: true, waited: true } };
const HOME_ROOM = 'home-room';

const ARM_FAILED = '\u26A0 Couldn\u2019t arm your account \u2014 sign in again. Playing UNauthenticated (guest).';
const GUEST = '\u26A0 Not signed in \u2014 playing UNauthenticated (guest).';
const EXPIRED = '\u26A0 Game session expired \u2014 signing you back in\u2026';
const FINAL = '\u26A0 Couldn\u2019t authenticate the game session \u2014 please sign out and back in.';
const BUSY = 'the game is already launching or running';

// Runs `fn(module, arg)` in the page with the module at `path`.
const js = inModule;

function replies(overrides) {
    return liveReplies({
        load: { value: loadResult({ room: HOME_ROOM }) },
        gw_ticket_session: TICKET,
        play: WAITED,
        career: { value: { ok: true, recent: [] } },
        ...overrides,
    });
}

async function open(opts = {}) {
    const p = await env.open({
        clock: true,
        save: 'save' in opts ? (opts.save ?? undefined) : SIGNED,
        bridge: { token: opts.token === undefined ? 'tok-live' : opts.token, replies: replies(opts.replies) },
    });
    await p.settle(50);
    // Every text the PLAY label takes, in order.
    await p.page.evaluate(() => {
        window.__labels = [];
        const label = document.querySelector('#play .play-label');
        new MutationObserver(() => {
            if (window.__labels.at(-1) !== label.textContent) window.__labels.push(label.textContent);
        }).observe(label, { childList: true, characterData: true, subtree: true });
    });
    return p;
}

const labels = (p) => p.page.evaluate(() => window.__labels.splice(0));
const count = async (p, cmd) => (await p.invokes(cmd)).length;
const presence = (p) => js(p, '/js/play.js', (m) => m.presenceStatus());

// The Match view at a leaf; the path is walked by clicks on the stage.
async function walk(p, clicks) {
    if ((await p.page.evaluate(() => document.querySelector('.app').dataset.view)) !== 'match') {
        await p.page.click('#navMatch');
    }
    await js(p, '/js/match.js', (m) => m.playGoto([]));
    for (const sel of clicks) await p.page.click('#playStage ' + sel);
    assert.equal(await p.page.evaluate(() => document.querySelector('.app').classList.contains('show-play')), true);
}

async function clickPlay(p) {
    await p.page.click('#play');
    await p.settle(5);
}

// Presses PLAY and waits until the launch has gone out: it leaves after the ticket and the files check, a few turns
// of the page later, which a loaded machine may not have taken within the first settle. Bounded: after about 5 s
// of real time the test goes on and its own checks say what is missing.
async function clickPlayUntilLaunched(p) {
    const before = await count(p, 'play');
    await clickPlay(p);
    for (let i = 0; i < 250 && (await count(p, 'play')) === before; i++) {
        await new Promise((r) => setTimeout(r, 20));
        await p.settle(1);
    }
}

test('PLAY dispatch: room codes and sizes in `play`, the saved room restored only after a waited game', async (t) => {
    const cases = [
        {
            name: 'bot duel against vessa on medium',
            clicks: ['[data-mode=bots]', '[data-bot=vessa]', '[data-diff=medium]', '[data-size="2"]'],
            room: 'vessa:medium',
            queue: 2,
            answer: WAITED,
        },
        {
            name: 'bot trio against the neural fighter on hard',
            clicks: ['[data-mode=bots]', '[data-bot="neural:sableth-v1"]', '[data-diff=hard]', '[data-size="3"]'],
            room: 'neural:sableth-v1:hard:2',
            queue: 3,
            answer: WAITED,
        },
        {
            name: 'bot arena against the dummy on easy, windowed',
            clicks: ['[data-mode=bots]', '[data-bot=dummy]', '[data-diff=easy]', '[data-size="4"]'],
            fullscreen: false,
            room: 'dummy:easy:3',
            queue: 4,
            answer: WAITED,
        },
        { name: 'quick trio', clicks: ['[data-mode=quick]', '[data-size="3"]'], room: '', queue: 3, answer: WAITED },
        {
            name: 'custom room typed with blanks, duel picked in place',
            clicks: ['[data-mode=custom]', '[data-q="2"]'],
            type: '  duel-42 ',
            room: 'duel-42',
            queue: 2,
            saved: 'duel-42',
            answer: WAITED,
        },
        {
            name: 'not waited: nothing restored, no roster reload',
            clicks: ['[data-mode=quick]', '[data-size="4"]'],
            room: '',
            queue: 4,
            answer: { value: { authfail: false, waited: false } },
        },
        {
            name: 'a null answer counts as not waited',
            clicks: ['[data-mode=quick]', '[data-size="4"]'],
            room: '',
            queue: 4,
            answer: { value: null },
        },
        {
            name: 'a waited field that is not exactly true counts as not waited',
            clicks: ['[data-mode=bots]', '[data-bot=vessa]', '[data-diff=hard]', '[data-size="2"]'],
            room: 'vessa:hard',
            queue: 2,
            answer: { value: { authfail: 'yes', waited: 'yes' } },
        },
        {
            name: 'a refused launch shows the refusal and re-arms PLAY',
            clicks: ['[data-mode=quick]', '[data-size="2"]'],
            room: '',
            queue: 2,
            answer: { error: 'write arena_link.ini: room holds a line break' },
        },
    ];
    const p = await open({ replies: { play: cases.map((c) => c.answer) } });
    for (const c of cases) {
        await t.test(c.name, async () => {
            await js(p, '/js/state.js', (m, fs) => (m.SAVE.settings.fullscreen = fs), c.fullscreen !== false);
            await walk(p, c.clicks);
            if (c.type !== undefined) await p.page.fill('#ptRoom', c.type);
            const before = { saves: await count(p, 'save'), roster: await count(p, 'characters_list') };
            await labels(p);
            await clickPlayUntilLaunched(p);
            const launches = await p.invokes('play');
            const args = launches.at(-1);
            assert.equal(args.settings.room, c.room);
            assert.equal(args.settings.queue, c.queue);
            assert.equal(typeof args.settings.queue, 'number', 'sizes travel as JSON numbers');
            assert.equal(args.settings.host, 'play.example');
            assert.equal(args.settings.fullscreen, c.fullscreen !== false);
            assert.equal(args.windowed, c.fullscreen === false);
            assert.deepEqual([args.username, args.ticket, args.element, args.party], ['Deyro', 'T-1', 'fire', '']);
            const waited = c.answer.value && c.answer.value.waited === true;
            const saves = await p.invokes('save');
            assert.equal(saves.length, before.saves + (waited ? 1 : 0), 'save after a waited one-off launch only');
            if (waited) assert.equal(saves.at(-1).settings.room, c.saved ?? HOME_ROOM);
            // One roster read is the pre-match snapshot; a waited game reloads at once and 7 s later.
            assert.equal(await count(p, 'characters_list'), before.roster + (waited ? 2 : 1));
            await p.settle(7000);
            assert.equal(await count(p, 'characters_list'), before.roster + (waited ? 3 : 1));
            if (c.answer.error) assert.equal((await p.toasts()).at(-1), '\u26A0 ' + c.answer.error);
            assert.equal(await p.text('#play .play-label'), 'PLAY');
            assert.equal(await p.page.locator('#play').isDisabled(), false);
            assert.equal(await js(p, '/js/play.js', (m) => m._inGame), false);
            assert.deepEqual(await labels(p), ['LOGGING IN\u2026', 'IN GAME', 'PLAY']);
        });
    }
    assertNoErrors(assert, p);
});

// Goes to the quick leaf and presses PLAY (through the dispatch when the sign-in gate covers the button).
async function quickLaunch(p) {
    await js(p, '/js/ui.js', (m) => m.setView('match'));
    await js(p, '/js/match.js', (m) => m.playGoto(['quick', '4']));
    const gated = await p.page.locator('#login').evaluate((el) => !el.classList.contains('hide'));
    await labels(p);
    if (gated) await js(p, '/js/match.js', (m) => m.onCTA());
    else await p.page.click('#play');
    await p.settle(5);
    await launchDone(p);
}

// The loading image is drawn and encoded for real, outside the fake clock: on a busy machine the flow can still be
// waiting for it. Its end is awaited in real time (bounded), the clock moved a little each round.
async function launchDone(p) {
    for (let i = 0; i < 300 && (await js(p, '/js/play.js', (m) => m.launchBusy())); i++) {
        await new Promise((r) => setTimeout(r, 10));
        await p.settle(5);
    }
}

async function assertNoSecrets(p, secrets) {
    const saved = (await p.saved()) || '';
    for (const s of secrets) assert.ok(!saved.includes(s), `"qv.save" holds ${s}`);
}

test('game tickets: live token, dead token with this sign-in\u2019s password, dead restored token, no session', async (t) => {
    const deadToken = { value: { ok: false, error: 'You are not signed in.' } };
    const cases = [
        {
            name: 'live token',
            token: 'tok-live',
            replies: {},
            tickets: [{ host: 'play.example', token: 'tok-live' }],
            passwordTicket: false,
            launch: ['Deyro', 'T-1'],
            label: 'LOGGING IN\u2026',
            toasts: ['\u2713 Logging you in\u2026'],
            tokenAfter: 'tok-live',
        },
        {
            name: 'dead token, password typed at this sign-in',
            save: null,
            token: null,
            signIn: true,
            replies: {
                gw_login: { value: { ok: true, screen_name: 'Deyro', error: null } },
                session_login: [{ value: { ok: true, token: 'tok-A' } }, { value: { ok: true, token: 'tok-B' } }],
                gw_ticket_session: [deadToken, { value: { ok: true, ticket: 'T-3', name: 'Deyro' } }],
                gw_ticket: { value: { ok: true, ticket: 'T-2', error: null } },
            },
            tickets: [{ host: 'play.example', token: 'tok-A' }],
            passwordTicket: true,
            launch: ['Deyro', 'T-2'],
            label: 'LOGGING IN\u2026',
            toasts: ['\u2713 Logging you in\u2026'],
            tokenAfter: 'tok-B',
            next: 'tok-B',
        },
        {
            name: 'restored session whose token died',
            token: 'tok-dead',
            replies: { gw_ticket_session: deadToken },
            tickets: [{ host: 'play.example', token: 'tok-dead' }],
            passwordTicket: false,
            launch: [null, null],
            label: 'LAUNCHING\u2026',
            toasts: [ARM_FAILED, '\u2713 Launching\u2026'],
            tokenAfter: null,
        },
        {
            name: 'a refused ticket that still carries one is no ticket',
            token: 'tok-live',
            replies: { gw_ticket_session: { value: { ok: false, ticket: 'T-1', name: 'Deyro', error: 'Denied.' } } },
            tickets: [{ host: 'play.example', token: 'tok-live' }],
            passwordTicket: false,
            launch: [null, null],
            label: 'LAUNCHING\u2026',
            toasts: [ARM_FAILED, '\u2713 Launching\u2026'],
            tokenAfter: 'tok-live',
        },
        {
            name: 'no session',
            save: null,
            token: null,
            replies: {},
            tickets: [],
            passwordTicket: false,
            launch: [null, null],
            label: 'LAUNCHING\u2026',
            toasts: [GUEST, '\u2713 Launching\u2026'],
            tokenAfter: null,
        },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await open({ ...('save' in c ? { save: c.save } : {}), token: c.token, replies: c.replies });
            if (c.signIn) {
                await p.page.fill('#liUser', 'deyro');
                await p.page.fill('#liPass', 'pw-secret');
                await p.page.fill('#liServer', 'play.example');
                await p.page.click('#liGo');
                await p.settle(20);
                assert.equal(await p.fake(() => window.__fake.token()), 'tok-A');
            }
            const shown = (await p.toasts()).length;
            await quickLaunch(p);
            assert.deepEqual(await p.invokes('gw_ticket_session'), c.tickets);
            const pw = { host: 'play.example', username: 'Deyro', password: 'pw-secret' };
            assert.deepEqual(await p.invokes('gw_ticket'), c.passwordTicket ? [pw] : []);
            if (c.passwordTicket) assert.deepEqual((await p.invokes('session_login')).at(-1), pw);
            const [args] = await p.invokes('play');
            assert.deepEqual([args.username, args.ticket], c.launch);
            assert.deepEqual((await labels(p)).slice(0, 2), [c.label, 'IN GAME']);
            assert.deepEqual((await p.toasts()).slice(shown), c.toasts);
            const rec = await p.record();
            assert.equal(await p.fake(() => window.__fake.token()), c.tokenAfter, 'secret store');
            if (rec.session) assert.equal(rec.session.token, null, 'the record on disk never holds the token');
            const live = await js(p, '/js/state.js', (m) => m.SAVE.session && m.SAVE.session.token);
            assert.equal(live ?? null, c.tokenAfter);
            if (c.next) {
                await quickLaunch(p);
                assert.equal((await p.invokes('gw_ticket_session')).at(-1).token, c.next);
                assert.equal((await p.invokes('play')).at(-1).ticket, 'T-3');
            }
            await assertNoSecrets(p, ['tok-', 'T-1', 'T-2', 'T-3', 'pw-secret']);
            assertNoErrors(assert, p);
        });
    }
});

// What can change the session while a ticket is asked: a sign-out, and another account signing in after it.
const signOut = (p) => js(p, '/js/session.js', (m) => m.signOut());
async function otherSignsIn(p) {
    await signOut(p);
    await p.page.fill('#liUser', 'other');
    await p.page.fill('#liPass', 'pw-other');
    await p.page.fill('#liServer', 'play.example');
    await p.page.click('#liGo');
    await p.settle(20);
}

test('tickets answer the asking session: after a sign-out, a sign-in or a new token nothing is written', async (t) => {
    const dead = { value: { ok: false, error: 'You are not signed in.' } };
    const good = { value: { ok: true, ticket: 'T-late', name: 'Deyro' } };
    const cases = [
        ['the player signs out while the ticket is asked', signOut, { session: null, token: null }],
        ['another account signs in meanwhile', otherSignsIn, { session: 'Other', token: 'tok-new' }],
        [
            'the session\u2019s token is renewed meanwhile',
            (p) =>
                js(p, '/js/state.js', (m) => {
                    m.SAVE.session.token = 'tok-renewed';
                    m.persist();
                }),
            { session: 'Deyro', token: 'tok-renewed' },
        ],
    ];
    // A renewed token leaves the account the same: a good ticket asked with the old one still serves it.
    const lates = [
        ['a dead token', dead, () => true],
        ['a good ticket', good, (name) => !name.includes('renewed')],
    ];
    for (const [name, change, want] of cases) {
        for (const [lateName, late, applies] of lates) {
            if (!applies(name)) continue;
            await t.test(`${name}, then ${lateName}`, async () => {
                const p = await open({
                    token: 'tok-old',
                    replies: {
                        gw_ticket_session: [{ hold: true }, dead],
                        gw_login: { value: { ok: true, screen_name: 'Other', error: null } },
                        session_login: { value: { ok: true, token: 'tok-new' } },
                        gw_ticket: { value: { ok: true, ticket: 'T-other', error: null } },
                    },
                });
                await js(p, '/js/ui.js', (m) => m.setView('match'));
                await js(p, '/js/match.js', (m) => m.playGoto(['quick', '4']));
                await js(p, '/js/match.js', (m) => m.onCTA());
                await p.settle(5);
                assert.deepEqual(await p.fake(() => window.__fake.held()), ['gw_ticket_session']);
                await change(p);
                await p.fake((r) => window.__fake.release('gw_ticket_session', r), late);
                await launchDone(p);
                const live = await js(p, '/js/state.js', ({ SAVE: { session: s } }) => s && [s.name, s.token]);
                assert.deepEqual(live, want.session === null ? null : [want.session, want.token]);
                assert.equal(await p.fake(() => window.__fake.token()), want.token, 'secret store');
                const [args] = await p.invokes('play');
                assert.deepEqual([args.username, args.ticket], [null, null], 'the launch that asked goes unarmed');
                assert.equal(await count(p, 'gw_ticket'), 0, 'no password of another session is tried');
                assertNoErrors(assert, p);
            });
        }
    }
});

test('a password ticket answering after a sign-out or another sign-in arms nothing and opens no session', async (t) => {
    const cases = [
        ['the player signs out while the ticket is asked', signOut, null],
        ['another account signs in meanwhile', otherSignsIn, ['Other', 'tok-new']],
    ];
    for (const [name, change, want] of cases) {
        await t.test(name, async () => {
            const p = await open({
                token: null,
                replies: {
                    gw_ticket: [{ hold: true }, { value: { ok: true, ticket: 'T-other', error: null } }],
                    gw_login: { value: { ok: true, screen_name: 'Other', error: null } },
                    session_login: { value: { ok: true, token: 'tok-new' } },
                },
            });
            await js(p, '/js/session.js', (m) => m.setSessionPass('pw-deyro'));
            await js(p, '/js/ui.js', (m) => m.setView('match'));
            await js(p, '/js/match.js', (m) => m.playGoto(['quick', '4']));
            await js(p, '/js/match.js', (m) => m.onCTA());
            await p.settle(5);
            assert.deepEqual(await p.fake(() => window.__fake.held()), ['gw_ticket']);
            await change(p);
            const opened = await count(p, 'session_login');
            await p.fake(() =>
                window.__fake.release('gw_ticket', { value: { ok: true, ticket: 'T-late', error: null } }),
            );
            await launchDone(p);
            assert.equal(await count(p, 'session_login'), opened, 'no session opened with the old password');
            const live = await js(p, '/js/state.js', ({ SAVE: { session: s } }) => s && [s.name, s.token]);
            assert.deepEqual(live, want);
            const [args] = await p.invokes('play');
            assert.deepEqual([args.username, args.ticket], [null, null], 'the launch that asked goes unarmed');
            assertNoErrors(assert, p);
        });
    }
});

test('self-heal: one relaunch per expired ticket, re-armed by a good game; ignored without a ticket', async (t) => {
    await t.test('armed launches', async () => {
        const p = await open({ replies: { play: [AUTHFAIL, WAITED, AUTHFAIL, AUTHFAIL] } });
        await quickLaunch(p);
        assert.equal(await count(p, 'play'), 2, 'the expired ticket gets one relaunch');
        assert.equal(await count(p, 'gw_ticket_session'), 2, 'each launch its own ticket');
        let toasts = await p.toasts();
        assert.equal(toasts.filter((x) => x === EXPIRED).length, 1);
        assert.ok(!toasts.includes(FINAL));
        assert.equal(await js(p, '/js/play.js', (m) => m._authRetried), false, 'the good game re-armed it');
        await quickLaunch(p);
        assert.equal(await count(p, 'play'), 4, 'again one relaunch, then no more');
        toasts = await p.toasts();
        assert.equal(toasts.filter((x) => x === EXPIRED).length, 2);
        assert.equal(toasts.filter((x) => x === FINAL).length, 1);
        assert.equal(toasts.at(-1), FINAL);
        assert.equal(await p.text('#play .play-label'), 'PLAY');
        assert.equal(await js(p, '/js/play.js', (m) => m._authRetried), false);
        assertNoErrors(assert, p);
    });
    await t.test('unarmed launch', async () => {
        const p = await open({
            replies: { gw_ticket_session: { value: { ok: false, error: 'Ticket denied.' } }, play: AUTHFAIL },
        });
        await quickLaunch(p);
        assert.equal(await count(p, 'play'), 1);
        assert.equal((await p.invokes('play'))[0].ticket, null);
        assert.ok(!(await p.toasts()).includes(EXPIRED));
        assertNoErrors(assert, p);
    });
});

test('one launch at a time: requests while arming or in game send nothing; presence follows each phase', async () => {
    const p = await open({ replies: { gw_ticket_session: [{ hold: true }, TICKET], play: { hold: true } } });
    await js(p, '/js/ui.js', (m) => m.setView('match'));
    await js(p, '/js/match.js', (m) => m.playGoto(['quick', '4']));
    assert.equal(await presence(p), 'menu:match');
    await p.settle(2500);
    await p.page.click('#play');
    await p.settle(5);
    assert.deepEqual(await p.fake(() => window.__fake.held()), ['gw_ticket_session']);
    assert.equal(await p.page.locator('#play').isDisabled(), false, 'arming leaves PLAY as it was');
    await p.page.click('#play');
    await p.settle(5);
    assert.equal(await count(p, 'gw_ticket_session'), 1, 'a click while arming sends nothing');
    assert.equal((await p.toasts()).at(-1), BUSY);
    await p.fake(() =>
        window.__fake.release('gw_ticket_session', { value: { ok: true, ticket: 'T-1', name: 'Deyro' } }),
    );
    await p.settle(5);
    assert.equal(await count(p, 'play'), 1);
    assert.equal(await p.text('#play .play-label'), 'IN GAME');
    assert.equal(await presence(p), 'in game');
    const statuses = (await p.invokes('session_ping')).map((x) => x.status);
    assert.ok(statuses.includes('launching'), `launch ping: ${statuses}`);
    // A party start, an accepted invitation and the ranked queue arrive while the game runs.
    // Not awaited: a second launch would wait for its own game.
    await js(p, '/js/play.js', (m) => void m.play('party-7', 3));
    await js(p, '/js/match.js', (m) => void m.rankedQueue());
    await p.settle(5);
    assert.equal(await count(p, 'play'), 1);
    assert.equal(await count(p, 'gw_ticket_session'), 1);
    assert.equal(await count(p, 'ranked_queue'), 0);
    assert.equal(await p.text('#play .play-label'), 'IN GAME');
    assert.equal(await p.page.locator('#play').isDisabled(), true);
    assert.equal(await js(p, '/js/play.js', (m) => m._inGame), true);
    await p.settle(300000);
    assert.equal(await presence(p), 'in game', 'in game whatever the input');
    assert.ok(
        (await p.invokes('session_ping')).some((x) => x.status === 'in game'),
        'heartbeat while in game',
    );
    await p.fake(() => window.__fake.release('play', { value: { authfail: false, waited: true } }));
    await p.settle(5);
    assert.equal(await p.text('#play .play-label'), 'PLAY');
    assert.equal(await js(p, '/js/play.js', (m) => m._inGame), false);
    assert.equal(await presence(p), 'idle', 'five quiet minutes while visible');
    await p.settle(2100); // past the rate limit of the re-arm's own ping
    const pings = await count(p, 'session_ping');
    await p.page.mouse.move(300, 300);
    await p.page.mouse.move(320, 310);
    await p.settle(5);
    assert.equal(await presence(p), 'menu:match');
    const back = (await p.invokes('session_ping')).slice(pings);
    assert.deepEqual(
        back.map((x) => x.status),
        ['menu:match'],
        'one ping on the return from idle',
    );
    // The next request launches again.
    await p.page.click('#play');
    await p.settle(5);
    assert.equal(await count(p, 'play'), 2);
    assertNoErrors(assert, p);
});

const CHECKING = 'CHECKING FILES\u2026';
const NOT_FETCHED_TITLE = 'GAME FILES NOT FETCHED';
const NOT_FETCHED_TEXT =
    'The content server couldn\u2019t send the game files the launcher adds, so the game may start without its ' +
    'server, room and automatic sign-in. Try again later, or run Verify game files in Settings.';
const FETCHED = { value: verifyReport({ checked: 40, repaired: ['BuildingBlocks/arena_link.dll'] }) };
// What a verification answers when the content server refused or stalled: the built-in lists checked, nothing
// served fetched.
const NOT_FETCHED = { value: verifyReport({ checked: 57, fetch_failed: true }) };
// Launches here end at once, not waited for: no post-match card runs its motion on the clock between steps.
const DETACHED = { value: { authfail: false, waited: false } };

const held = (p) => p.fake(() => window.__fake.held());
const release = (p, cmd, r) => p.fake(([c, a]) => window.__fake.release(c, a), [cmd, r]);
const asked = (p) =>
    p.page.evaluate(() => {
        const card = document.getElementById('playAsk');
        return card ? card.textContent : null;
    });

// The launch of a pass that has begun: the loading image is drawn in real time, so its end is awaited, bounded.
async function launched(p, n) {
    for (let i = 0; i < 300 && (await count(p, 'play')) < n; i++) {
        await new Promise((r) => setTimeout(r, 10));
        await p.settle(5);
    }
    await launchDone(p);
}

test('PLAY says the game files are being checked while it waits for a running verification, quick or full', async (t) => {
    const cases = [
        { name: 'the quick verification after start-up', start: async () => {} },
        {
            name: 'a full verification from the Game install card',
            start: (p) => p.page.evaluate(() => document.getElementById('inVerify').click()),
        },
    ];
    const p = await open({ replies: { verify_install: { hold: true }, play: DETACHED } });
    // The start-up verification is held; the full one is started once that has answered.
    assert.deepEqual(await held(p), ['verify_install']);
    let launches = 0;
    for (const c of cases) {
        await t.test(c.name, async () => {
            await c.start(p);
            await p.settle(5);
            assert.deepEqual(await held(p), ['verify_install']);
            await walk(p, ['[data-mode=quick]', '[data-size="4"]']);
            await labels(p);
            await clickPlay(p);
            // Seconds against a slow content server: PLAY tells what it waits for all along.
            for (const step of [0, 6000]) {
                await p.settle(step);
                assert.equal(await count(p, 'play'), launches, 'nothing launched before the verification answered');
                assert.equal(await p.text('#play .play-label'), CHECKING);
                assert.equal(await p.page.locator('#play').isDisabled(), true);
            }
            await release(p, 'verify_install', FETCHED);
            await launched(p, ++launches);
            assert.equal(await count(p, 'play'), launches);
            assert.equal(await asked(p), null, 'served files fetched: nothing asked');
            assert.deepEqual(await labels(p), [CHECKING, 'LOGGING IN\u2026', 'IN GAME', 'PLAY']);
        });
    }
    assertNoErrors(assert, p);
});

test('a verification that could not fetch the served files: the player is asked before the game starts without them', async () => {
    const p = await open({ replies: { verify_install: { hold: true }, play: DETACHED } });
    await walk(p, ['[data-mode=quick]', '[data-size="4"]']);
    await labels(p);
    await clickPlay(p);
    assert.equal(await p.text('#play .play-label'), CHECKING);
    await release(p, 'verify_install', NOT_FETCHED);
    await p.settle(5);

    // Asked, with nothing launched, PLAY held.
    assert.equal(await asked(p), NOT_FETCHED_TITLE + NOT_FETCHED_TEXT + 'Play anywayCancel');
    assert.equal(await p.page.locator('#playAsk').isVisible(), true);
    assert.equal(await count(p, 'play'), 0);
    assert.equal(await p.page.locator('#play').isDisabled(), true);
    assert.deepEqual(await labels(p), [CHECKING, 'PLAY'], 'the check is over: PLAY, held');
    await p.settle(6000);
    assert.equal(await count(p, 'play'), 0, 'the question waits for the player');

    // Cancel: nothing launched, PLAY re-armed.
    await p.page.click('#playAskNo');
    await p.settle(5);
    assert.equal(await asked(p), null);
    assert.equal(await count(p, 'play'), 0);
    assert.equal(await p.text('#play .play-label'), 'PLAY');
    assert.equal(await p.page.locator('#play').isDisabled(), false);
    assert.equal(await js(p, '/js/play.js', (m) => m.launchBusy()), false);

    // No verification runs now, but the newest one still lacks the served files: asked again.
    await clickPlay(p);
    assert.notEqual(await asked(p), null);
    assert.equal(await count(p, 'play'), 0);
    await p.page.click('#playAskGo');
    await launched(p, 1);
    assert.equal(await count(p, 'play'), 1, '"Play anyway" launches');
    assert.equal(await asked(p), null);

    // Once chosen for that verification, not asked again.
    await clickPlay(p);
    await launched(p, 2);
    assert.equal(await count(p, 'play'), 2);
    assert.equal(await asked(p), null);

    // A newer verification that could not fetch them either asks anew; one that fetched them asks nothing.
    await p.page.evaluate(() => document.getElementById('inVerify').click());
    await p.settle(5);
    await release(p, 'verify_install', NOT_FETCHED);
    await p.settle(5);
    await clickPlay(p);
    assert.notEqual(await asked(p), null);
    await p.page.click('#playAskGo');
    await launched(p, 3);
    assert.equal(await count(p, 'play'), 3);

    await p.page.evaluate(() => document.getElementById('inVerify').click());
    await p.settle(5);
    await release(p, 'verify_install', FETCHED);
    await p.settle(5);
    await clickPlay(p);
    await launched(p, 4);
    assert.equal(await count(p, 'play'), 4);
    assert.equal(await asked(p), null);
    assertNoErrors(assert, p);
});

test('the question comes only when the clone lacks served files, whatever failed to be fetched', async (t) => {
    const cases = [
        // A content server that answered late, after a setup that fetched every served file.
        { name: 'fetch failed, nothing lacking', report: { fetch_failed: true, served_missing: false }, asks: false },
        {
            name: 'fetch failed, a served file lacking',
            report: { fetch_failed: true, served_missing: true },
            asks: true,
        },
        // A report of an older back-end names only the failed fetch: it still asks.
        { name: 'an older report: fetch failed', report: { fetch_failed: true }, asks: true },
        { name: 'everything fetched', report: { fetch_failed: false, served_missing: false }, asks: false },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await open({ replies: { verify_install: { hold: true }, play: DETACHED } });
            await walk(p, ['[data-mode=quick]', '[data-size="4"]']);
            await clickPlay(p);
            await release(p, 'verify_install', { value: verifyReport({ checked: 57, ...c.report }) });
            await p.settle(5);
            assert.equal((await asked(p)) !== null, c.asks);
            if (c.asks) {
                assert.equal(await count(p, 'play'), 0);
                await p.page.click('#playAskGo');
            }
            await launched(p, 1);
            assert.equal(await count(p, 'play'), 1);
            assertNoErrors(assert, p);
        });
    }
});

test('PLAY waits for the files check 25 s at most, then asks; a verdict that nothing lacks ends the question', async (t) => {
    const cases = [
        { name: 'the check answers later that nothing lacks', late: FETCHED, launches: true },
        { name: 'the check answers later that files lack', late: NOT_FETCHED, launches: false },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            // The content server never answers: the verification runs on.
            const p = await open({ replies: { verify_install: { hold: true }, play: DETACHED } });
            await walk(p, ['[data-mode=quick]', '[data-size="4"]']);
            await labels(p);
            await clickPlay(p);
            await p.settle(24900);
            assert.equal(await p.text('#play .play-label'), CHECKING);
            assert.equal(await asked(p), null);
            await p.settle(100);
            assert.equal(await asked(p), NOT_FETCHED_TITLE + NOT_FETCHED_TEXT + 'Play anywayCancel');
            assert.deepEqual(await labels(p), [CHECKING, 'PLAY'], 'the wait is over: PLAY, held');
            assert.equal(await p.page.locator('#play').isDisabled(), true);
            assert.equal(await count(p, 'play'), 0);
            assert.deepEqual(await held(p), ['verify_install'], 'the verification goes on');

            await release(p, 'verify_install', c.late);
            await p.settle(5);
            if (c.launches) {
                await launched(p, 1);
                assert.equal(await asked(p), null);
                assert.equal(await count(p, 'play'), 1);
            } else {
                assert.notEqual(await asked(p), null, 'still asked');
                assert.equal(await count(p, 'play'), 0);
                await p.page.click('#playAskGo');
                await launched(p, 1);
                assert.equal(await count(p, 'play'), 1);
            }
            assertNoErrors(assert, p);
        });
    }
});

test('an invitation accepted while PLAY checks the files or asks takes over that launch', async (t) => {
    await t.test('while the check runs: the friend joined has its room, the queued match is dropped', async () => {
        const p = await open({
            replies: {
                verify_install: { hold: true },
                play: DETACHED,
                invite_respond: { value: { ok: true, room_code: 'p-9', size: 2 } },
            },
        });
        await walk(p, ['[data-mode=quick]', '[data-size="4"]']);
        await clickPlay(p);
        assert.equal(await p.text('#play .play-label'), CHECKING);
        await js(p, '/js/social.js', (m) => m.acceptInvite({ from: 'BoulderKing' }));
        await p.settle(5);
        const toasts = await p.toasts();
        assert.ok(toasts.includes('\u2713 Joining BoulderKing\u2019s match\u2026'), toasts.join(' | '));
        assert.ok(!toasts.some((x) => x.includes(BUSY)), toasts.join(' | '));
        assert.equal(await p.text('#play .play-label'), CHECKING, 'the same check');
        assert.equal(await count(p, 'play'), 0);

        await release(p, 'verify_install', FETCHED);
        await launched(p, 1);
        await p.settle(3000);
        const sent = await p.invokes('play');
        assert.equal(sent.length, 1, 'one launch: the queued match is not started behind it');
        assert.deepEqual({ room: sent[0].settings.room, queue: sent[0].settings.queue }, { room: 'p-9', queue: 2 });
        assertNoErrors(assert, p);
    });

    await t.test('while the question is open: the friend who accepted is joined once the player answers', async () => {
        const p = await open({
            replies: {
                verify_install: { hold: true },
                play: DETACHED,
                invite_send: { value: { ok: true, room_code: 'p-77', size: 3 } },
                invite_outgoing: { value: { ok: true, invites: [{ to: 'Tidecaller', accepted: true }] } },
            },
        });
        await walk(p, ['[data-mode=quick]', '[data-size="4"]']);
        await clickPlay(p);
        await release(p, 'verify_install', NOT_FETCHED);
        await p.settle(5);
        assert.notEqual(await asked(p), null);
        await js(p, '/js/social.js', (m) => m.inviteFriend({ name: 'Tidecaller' }));
        await p.settle(3100);
        const toasts = await p.toasts();
        assert.ok(toasts.includes('\u2713 Tidecaller accepted \u2014 launching!'), toasts.join(' | '));
        assert.ok(!toasts.some((x) => x.includes(BUSY)), toasts.join(' | '));
        assert.equal(await asked(p), NOT_FETCHED_TITLE + NOT_FETCHED_TEXT + 'Play anywayCancel', 'the same question');
        assert.equal(await count(p, 'play'), 0);

        await p.page.click('#playAskGo');
        await launched(p, 1);
        await p.settle(3000);
        const sent = await p.invokes('play');
        assert.equal(sent.length, 1);
        assert.deepEqual({ room: sent[0].settings.room, queue: sent[0].settings.queue }, { room: 'p-77', queue: 3 });
        assertNoErrors(assert, p);
    });
});

test('a game that did not start: the runner\u2019s words stay until closed or the next launch, PLAY is back', async (t) => {
    const cases = [
        {
            name: 'with the runner\u2019s last line',
            error: "The game could not start: gamescope: invalid option -- 'S'",
        },
        { name: 'without one', error: 'The game could not start.' },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await open({ replies: { play: [{ error: c.error }, { error: c.error }, WAITED] } });
            await quickLaunch(p);
            assert.equal(await p.page.locator('#playFail').count(), 1, 'told in a card of its own');
            assert.equal(await p.page.locator('#playFail').getAttribute('role'), 'alert');
            assert.equal(await p.text('#playFail .vfy-title'), 'GAME DID NOT START');
            assert.equal(await p.text('#playFail .vfy-text'), c.error);
            assert.equal(await p.text('#play .play-label'), 'PLAY');
            assert.equal(await p.page.locator('#play').isEnabled(), true);
            assert.equal(await js(p, '/js/play.js', (m) => m._inGame), false);
            assert.ok(!(await p.toasts()).some((n) => n.includes(c.error)), 'told once, in the card');
            await p.settle(10000);
            assert.equal(await p.page.locator('#playFail').count(), 1, 'still there after a notice line has gone');
            await p.page.click('#playFailOk');
            assert.equal(await p.page.locator('#playFail').count(), 0, 'closed by its button');

            await quickLaunch(p);
            assert.equal(await p.page.locator('#playFail').count(), 1, 'told again');
            await quickLaunch(p);
            assert.equal(await p.page.locator('#playFail').count(), 0, 'gone with the next launch');
            assertNoErrors(assert, p);
        });
    }
    await t.test('another refusal stays a notice line', async () => {
        const p = await open({ replies: { play: { error: BUSY } } });
        await quickLaunch(p);
        assert.equal((await p.toasts()).at(-1), '\u26A0 ' + BUSY);
        assert.equal(await p.page.locator('#playFail').count(), 0);
        assertNoErrors(assert, p);
    });
});

test('folder not found: PLAY picks the folder and sends no `play`', async () => {
    const p = await open({
        replies: {
            load: { value: loadResult({}, { found: false, game_dir: null }) },
            locate: [{ value: null }, { error: 'no folder chooser' }, { value: '/games/orvanhold' }],
        },
    });
    await js(p, '/js/ui.js', (m) => m.setView('match'));
    await js(p, '/js/match.js', (m) => m.playGoto(['bots', 'vessa', 'medium', '2']));
    assert.equal(await p.text('#play .play-label'), 'LOCATE GAME');
    const loads = await count(p, 'load');
    await clickPlay(p);
    assert.equal((await p.toasts()).at(-1), '\u26A0 That folder has no Config.ini.');
    await clickPlay(p);
    assert.equal((await p.toasts()).at(-1), '\u26A0 no folder chooser');
    assert.equal(await count(p, 'load'), loads);
    await clickPlay(p);
    assert.equal(await count(p, 'locate'), 3);
    assert.equal(await count(p, 'load'), loads + 1, 'a picked folder reloads the launcher state');
    for (const never of ['play', 'gw_ticket_session', 'gw_ticket']) assert.equal(await count(p, never), 0, never);
    assertNoErrors(assert, p);
});

test('presence: idle after exactly five minutes without input, not a tick before; a ping only after more', async () => {
    const p = await open();
    const move = (x) => p.page.mouse.move(x, 200);
    const pings = () => p.invokes('session_ping');
    // Inputs half way between two heartbeats, so no heartbeat's rate limit hides the return's own ping.
    await p.settle(31000);
    const sinceBeat = await js(p, '/js/social.js', (m) => Date.now() - m._lastPing);
    await p.settle(15000 - sinceBeat);
    await move(300);
    await p.settle(299999);
    assert.equal(await presence(p), 'menu:home');
    await p.settle(1);
    assert.equal(await presence(p), 'idle', 'five minutes without input');
    let before = (await pings()).length;
    await move(320);
    await p.settle(5);
    assert.equal(await presence(p), 'menu:home');
    assert.equal((await pings()).length, before, 'exactly five minutes: no ping of its own');
    await p.settle(300001 - 5);
    before = (await pings()).length;
    await move(340);
    await p.settle(5);
    const back = (await pings()).slice(before).map((x) => x.status);
    assert.deepEqual(back, ['menu:home'], 'more than five minutes: one ping at once');
    assertNoErrors(assert, p);
});

test('a launch on the clock: image waited 5 s at most, scene stopped till the end, roster read 7 s on', async () => {
    const play = [{ hold: true }, { error: BUSY }];
    const p = await open({ replies: { save_loading_image: { hold: true }, play } });
    const scene = () => js(p, '/js/fx.js', (m) => m.rafId !== null);
    await js(p, '/js/fx.js', (m) => m.startParticles());
    await js(p, '/js/ui.js', (m) => m.setView('match'));
    await js(p, '/js/match.js', (m) => m.playGoto(['quick', '4']));
    await p.page.click('#play');
    // The picture is drawn on the real clock; the fake one stands still meanwhile, so the 5 s count from the click.
    await p.page.waitForFunction(() => window.__fake.held().includes('save_loading_image'), null, { timeout: 20000 });
    await p.settle(4999);
    assert.equal(await count(p, 'play'), 0, 'the image is waited for');
    assert.equal(await scene(), true, 'the scene runs until the game starts');
    await p.settle(1);
    assert.equal(await count(p, 'play'), 1, 'not longer than 5 s');
    assert.equal(await scene(), false, 'stopped as the game starts');
    await p.fake(() => window.__fake.release('save_loading_image', { value: null }));
    await p.settle(5);
    assert.equal(await count(p, 'play'), 1, 'the late answer sends nothing');
    for (const hidden of [true, false]) {
        await p.page.evaluate((h) => {
            Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
            document.dispatchEvent(new Event('visibilitychange'));
        }, hidden);
        assert.equal(await scene(), false, `still stopped while the game runs (page ${hidden ? 'hidden' : 'shown'})`);
    }
    await p.page.evaluate(() => delete document.hidden);
    const roster = await count(p, 'characters_list');
    await p.fake(() => window.__fake.release('play', { value: { authfail: false, waited: true } }));
    await p.settle(1);
    assert.equal(await scene(), true, 'resumed when the game has ended');
    assert.equal(await count(p, 'characters_list'), roster + 1, 'the roster read at once');
    await p.settle(6998);
    assert.equal(await count(p, 'characters_list'), roster + 1);
    await p.settle(1);
    assert.equal(await count(p, 'characters_list'), roster + 2, 'and again 7 s after the answer');

    // A refused launch resumes the scene too.
    await js(p, '/js/fx.js', (m) => m.stopParticles());
    await js(p, '/js/fx.js', (m) => m.startParticles());
    await p.fake(() => window.__fake.answer('save_loading_image', { value: null }));
    await quickLaunch(p);
    assert.equal((await p.toasts()).at(-1), '\u26A0 ' + BUSY);
    assert.equal(await scene(), true, 'resumed after a refusal');
    assertNoErrors(assert, p);
});

test('hostile gateway: party names that are no text left out of the launch party line, cut to a line', async () => {
    const p = await open({ replies: { party_get: { hold: true } } });
    // The social rail's party block is another view's; without it only the play flow reads these members.
    await p.page.evaluate(() => document.getElementById('frParty').remove());
    await p.page.evaluate(async () => {
        const BAD = { toString: 0 };
        const members = [{ name: 'Deyro', leader: true }, { name: BAD }, { name: 'Ana' }, { name: 'x'.repeat(15e6) }];
        members.push({ name: 'Bo' });
        const party = { id: 'p', members, pending: [], size: 4, is_leader: true, status: 'idle' };
        const reply = JSON.parse(JSON.stringify({ ok: true, party, invite: null }));
        const polled = (await import('/js/party.js')).pollParty();
        window.__fake.release('party_get', { value: reply }, true);
        await polled;
    });
    await js(p, '/js/play.js', (m) => void m.play('', 4));
    await launchDone(p);
    const [args] = await p.invokes('play');
    assert.equal(args.party, 'Deyro, Ana, ' + 'x'.repeat(243) + '\u2026');
    assert.equal(await js(p, '/js/play.js', (m) => m._inGame), false);
    assert.equal(await p.page.locator('#play').isDisabled(), false);
    assertNoErrors(assert, p);
});

test('party line: a party of one names nobody, a party of two names both', async (t) => {
    const cases = [
        ['alone in a party', [{ name: 'Deyro', leader: true }], ''],
        ['two in a party', [{ name: 'Deyro', leader: true }, { name: 'Ana' }], 'Deyro, Ana'],
    ];
    for (const [name, members, want] of cases) {
        await t.test(name, async () => {
            const p = await open({ replies: { party_get: { hold: true } } });
            await p.page.evaluate(() => document.getElementById('frParty').remove());
            await p.page.evaluate(async (list) => {
                const party = { id: 'p', members: list, pending: [], size: 4, is_leader: true, status: 'idle' };
                const polled = (await import('/js/party.js')).pollParty();
                window.__fake.release('party_get', { value: { ok: true, party, invite: null } }, true);
                await polled;
            }, members);
            await js(p, '/js/play.js', (m) => void m.play('', 4));
            await launchDone(p);
            const [args] = await p.invokes('play');
            assert.equal(args.party, want);
            assertNoErrors(assert, p);
        });
    }
});
