// Start-up sequence: command order per session kind, the reconcile of `load`, the token's home, status probes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, loadResult, assertNoErrors } from './harness.mjs';

const env = usePage();

// The service-status probe leaves with the first commands, right after the news request, and not again after load.
const AFTER_LOAD = ['check_updates', 'check_self_update', 'leaderboard', 'verify_install'];
const SESSION = { name: 'Deyro', server: 'play.example', token: null };

// True when `want` appears in `seq` in this order (other commands may sit between).
function inOrder(seq, want) {
    let i = 0;
    for (const c of seq) if (c === want[i]) i++;
    return i === want.length;
}

test('first commands for a saved live token, a dead token and no session', async (t) => {
    const cases = [
        {
            name: 'live token',
            save: { session: SESSION, settings: { server: 'play.example' } },
            token: 'tok-live',
            ping: { value: { ok: true } },
            first: ['news', 'status', 'session_ping', 'load', 'party_get'],
            afterRestore: ['session_ping', 'friends_list', 'characters_list'],
            pings: 2,
            gate: false,
        },
        {
            name: 'dead token',
            save: { session: SESSION, settings: { server: 'play.example' } },
            token: 'tok-dead',
            ping: { value: { ok: false, error: 'You are not signed in.' } },
            first: ['news', 'status', 'session_ping', 'load', 'party_get'],
            afterRestore: [],
            pings: 1,
            gate: true,
        },
        {
            name: 'no session',
            save: undefined,
            token: null,
            ping: { value: { ok: true } },
            first: ['news', 'status', 'load'],
            afterRestore: [],
            pings: 0,
            gate: true,
        },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await env.open({
                save: c.save,
                bridge: { token: c.token, replies: liveReplies({ session_ping: c.ping }) },
            });
            try {
                await p.settle(150);
                const cmds = await p.commands();
                assert.deepEqual(cmds.slice(0, c.first.length), c.first, `first commands: ${cmds}`);
                assert.ok(inOrder(cmds, c.afterRestore), `after the restore check: ${cmds}`);
                assert.ok(inOrder(cmds, ['load', ...AFTER_LOAD]), `after load: ${cmds}`);
                assert.equal(cmds.filter((x) => x === 'session_ping').length, c.pings, `pings: ${cmds}`);
                assert.equal(cmds.filter((x) => x === 'status').length, 1, `status probes: ${cmds}`);
                for (const never of ['friends_list', 'characters_list']) {
                    if (!c.afterRestore.includes(never)) assert.ok(!cmds.includes(never), `${never} sent: ${cmds}`);
                }
                // A saved session's token is asked for once, at document start, before the modules load.
                const gets = await p.fake(() => window.__fake.tokenGets());
                assert.deepEqual(gets, c.save ? ['loading'] : [], 'questions to the secret store');
                if (c.token) {
                    const [ping] = await p.invokes('session_ping');
                    assert.deepEqual(ping, { host: 'play.example', token: c.token, status: '' });
                    const [party] = await p.invokes('party_get');
                    assert.deepEqual(party, { host: 'play.example', token: c.token });
                }
                const gateHidden = await p.page.locator('#login').evaluate((el) => el.classList.contains('hide'));
                assert.equal(gateHidden, !c.gate, 'gate state');
                assertNoErrors(assert, p);
            } finally {
                await p.close();
            }
        });
    }
});

test('a dead token is dropped, the name kept and prefilled, the expiry notice shown', async () => {
    const p = await env.open({
        save: { session: SESSION, settings: { server: 'play.example' } },
        bridge: {
            token: 'tok-dead',
            replies: liveReplies({ session_ping: { value: { ok: false, error: 'not signed in' } } }),
        },
    });
    try {
        await p.settle(100);
        assert.equal(await p.page.inputValue('#liUser'), 'Deyro');
        assert.equal(await p.text('#ubName'), 'Deyro');
        assert.ok((await p.toasts()).includes('\u26A0 Your session expired \u2014 sign in once to keep playing.'));
        const rec = await p.record();
        assert.equal(rec.session.name, 'Deyro');
        assert.equal(rec.session.token, null);
        assert.equal(await p.fake(() => window.__fake.token()), null, 'secret store cleared');
        assertNoErrors(assert, p);
    } finally {
        await p.close();
    }
});

test('an unreachable gateway at start keeps the session and token', async () => {
    const p = await env.open({
        save: { session: SESSION, settings: { server: 'play.example' } },
        bridge: {
            token: 'tok-live',
            replies: liveReplies({
                session_ping: { value: { ok: false, error: 'Couldn\u2019t reach the server.' } },
                status: {
                    value: { reachable: false, gateway: false, database: false, game_server: false, players: 0 },
                },
            }),
        },
    });
    try {
        await p.settle(100);
        assert.ok(await p.page.locator('#login').evaluate((el) => el.classList.contains('hide')));
        assert.equal(await p.fake(() => window.__fake.token()), 'tok-live');
        const friends = await p.invokes('friends_list');
        assert.deepEqual(friends, [{ host: 'play.example', token: 'tok-live' }]);
        assertNoErrors(assert, p);
    } finally {
        await p.close();
    }
});

test('reconcile of the load answer into the saved settings', async (t) => {
    const cases = [
        {
            name: 'back-end stores win, saved server kept over a resolved address',
            saved: {
                server: 'play.example',
                room: 'old',
                queue: 3,
                res: '1280x960',
                playMode: 'ranked',
                socialOpen: true,
            },
            answer: {
                host: '10.0.0.5',
                room: '',
                queue: 2,
                width: 1920,
                height: 1440,
                fullscreen: false,
                gamepad: true,
                proton: true,
                gamescope_args: '-W 1920',
                hd_textures: true,
                skip_menu: true,
                gamescope: true,
            },
            want: {
                server: 'play.example',
                room: '',
                queue: 2,
                res: '1920x1440',
                fullscreen: false,
                gamepad: true,
                proton: true,
                gamescope_args: '-W 1920',
                hd: true,
                skip_menu: true,
                gamescope: true,
                playMode: 'ranked',
                socialOpen: true,
                instant_queue: false,
            },
        },
        {
            name: 'empty saved server takes the answer host',
            saved: { server: '  ' },
            answer: { host: 'gw.example:8080' },
            want: { server: 'gw.example:8080' },
        },
        {
            name: 'empty saved server and empty host give the default',
            saved: { server: '' },
            answer: { host: '' },
            want: { server: 'gateway.orvanhold.invalid' },
        },
        {
            name: 'odd queue and zero size keep the saved values',
            saved: { queue: 3, res: '1600x1200' },
            answer: { queue: 7, width: 0, height: 1080 },
            want: { queue: 3, res: '1600x1200' },
        },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await env.open({
                save: { settings: c.saved },
                bridge: { replies: liveReplies({ load: { value: loadResult(c.answer) } }) },
            });
            try {
                await p.settle(100);
                const rec = await p.record();
                for (const [k, v] of Object.entries(c.want)) assert.deepEqual(rec.settings[k], v, k);
                const statuses = await p.invokes('status');
                assert.equal(statuses.length, 1, 'one status probe at start-up');
                assert.equal(statuses[0].host, c.want.server ?? rec.settings.server);
                assert.equal(await p.page.inputValue('#liServer'), rec.settings.server);
                assert.equal(await p.text('#version'), 'Quellmoor Vantor \u00B7 v0.2.7');
                assertNoErrors(assert, p);
            } finally {
                await p.close();
            }
        });
    }
});

test('load rejected or no game folder: notices, and the start-up checks still run', async (t) => {
    await t.test('rejected', async () => {
        const p = await env.open({ bridge: { replies: liveReplies({ load: { error: 'boom' } }) } });
        try {
            await p.settle(100);
            assert.ok((await p.toasts()).includes('\u26A0 Launcher backend unavailable.'));
            const cmds = await p.commands();
            assert.ok(inOrder(cmds, ['status', 'load', 'check_updates', 'check_self_update', 'leaderboard']), cmds);
            assert.ok(!cmds.includes('verify_install'), 'no verification without a game folder');
            assertNoErrors(assert, p);
        } finally {
            await p.close();
        }
    });
    await t.test('not found', async () => {
        const p = await env.open({
            bridge: { replies: liveReplies({ load: { value: loadResult({}, { found: false, game_dir: null }) } }) },
        });
        try {
            await p.settle(100);
            assert.equal(await p.text('#play .play-label'), 'LOCATE GAME');
            assert.ok((await p.toasts()).includes('\u26A0 Game folder not found \u2014 click LOCATE GAME to pick it.'));
            assert.ok(!(await p.commands()).includes('verify_install'));
        } finally {
            await p.close();
        }
    });
});

test('no token ever reaches "qv.save"', async () => {
    const p = await env.open({
        save: {
            session: { name: 'Old', server: 'play.example', token: 'tok-legacy' },
            settings: { server: 'play.example' },
        },
        bridge: {
            token: null,
            replies: liveReplies({
                gw_login: { value: { ok: true, screen_name: 'Hero', error: null } },
                session_login: { value: { ok: true, token: 'tok-fresh' } },
            }),
        },
    });
    try {
        await p.settle(100);
        // A token an older page left in local storage moves to the secret store and is used.
        assert.ok(!(await p.saved()).includes('tok-legacy'));
        assert.equal(await p.fake(() => window.__fake.token()), 'tok-legacy');
        assert.equal((await p.invokes('session_ping'))[0].token, 'tok-legacy');
        // Signing out through the account menu ends that session and clears the store.
        await p.page.click('#userbar');
        await p.page.click('#frMe');
        await p.page.click('#amSignout');
        await p.settle();
        assert.deepEqual(await p.invokes('session_logout'), [{ host: 'play.example', token: 'tok-legacy' }]);
        assert.equal(
            await p.page.locator('#login').evaluate((el) => el.classList.contains('hide')),
            false,
            'gate back',
        );
        assert.equal((await p.record()).session, null);
        assert.equal(await p.fake(() => window.__fake.token()), null);
        // A fresh sign-in stores its token in the secret store only.
        await p.page.fill('#liUser', 'hero');
        await p.page.fill('#liPass', 'pw');
        await p.page.click('#liGo');
        await p.settle(50);
        assert.equal(await p.fake(() => window.__fake.token()), 'tok-fresh');
        const text = await p.saved();
        assert.ok(!text.includes('tok-fresh'), text);
        assert.equal(JSON.parse(text).session.token, null);
        assert.equal(JSON.parse(text).session.name, 'Hero');
        const ops = await p.fake(() => window.__fake.calls.filter((c) => c.kind === 'token').map((c) => c.op));
        assert.deepEqual(ops, ['get', 'set', 'clear', 'set']);
        assertNoErrors(assert, p);
    } finally {
        await p.close();
    }
});

test('status probe: down once, back online once, players and indicator', async () => {
    const down = { value: { reachable: false, gateway: false, database: false, game_server: false, players: 0 } };
    const noArena = { value: { reachable: true, gateway: true, database: true, game_server: false, players: 5 } };
    const up = { value: { reachable: true, gateway: true, database: true, game_server: true, players: 31 } };
    const p = await env.open({
        clock: true,
        bridge: { replies: liveReplies({ status: [down, down, noArena, up] }) },
    });
    try {
        await p.settle(10);
        const ind = () => p.page.locator('#statusInd').getAttribute('class');
        assert.match(await ind(), /\bdown\b/);
        assert.equal(await p.text('#players'), '\u2014');
        await p.settle(12000);
        assert.equal((await p.invokes('status')).length, 2);
        await p.settle(12000);
        assert.match(await ind(), /\bdown\b/);
        assert.match(await p.page.locator('[data-svc="game_server"]').getAttribute('class'), /\boff\b/);
        assert.equal(await p.text('#players'), '\u2014');
        assert.equal(await p.page.locator('#statusBtn').getAttribute('title'), 'A service is down');
        await p.settle(12000);
        assert.match(await ind(), /\bgood\b/);
        assert.equal(await p.text('#players'), '31');
        assert.equal(await p.page.locator('#statusBtn').getAttribute('title'), 'All systems live');
        const toasts = await p.toasts();
        assert.equal(toasts.filter((x) => x === '\u26A0 Can\u2019t reach the server \u2014 retrying\u2026').length, 1);
        assert.equal(toasts.filter((x) => x === '\u2713 Back online.').length, 1);
        assertNoErrors(assert, p);
    } finally {
        await p.close();
    }
});

test('status probe: every 12 s to the millisecond, none while hidden, the next tick once shown', async () => {
    // A fresh page: its clock stands still from the document's start until the test moves it, so the timer started
    // with the page ticks at exact multiples of 12 s from here.
    const p = await env.open({ clock: true, fresh: true, bridge: { replies: liveReplies() } });
    try {
        const probes = async () => (await p.invokes('status')).length;
        const setHidden = (on) =>
            p.page.evaluate((h) => Object.defineProperty(document, 'hidden', { configurable: true, get: () => h }), on);
        // [what happens, ms the clock moves, probes sent by then]
        const steps = [
            ['the start-up probe', 0, 1],
            ['11 999 ms: no probe yet', 11999, 1],
            ['12 000 ms: the first tick probes', 1, 2],
            ['hidden', () => setHidden(true), 2],
            ['the tick at 24 s while hidden sends nothing', 12000, 2],
            ['nor the one at 36 s', 12000, 2],
            ['shown again: nothing at once', () => setHidden(false), 2],
            ['11 999 ms later still nothing', 11999, 2],
            ['the next tick, at 48 s, probes', 1, 3],
        ];
        for (const [what, step, want] of steps) {
            if (typeof step === 'function') await step();
            else if (step) await p.page.clock.runFor(step);
            await p.page.evaluate(() => Promise.resolve());
            assert.equal(await probes(), want, what);
        }
        assertNoErrors(assert, p);
    } finally {
        await p.close();
    }
});

test('a version and a players count that are no text or number, and 15 MB of version', async (t) => {
    const parsed = (json) => ({ value: JSON.parse(json) });
    await t.test('no text, no number', async () => {
        const p = await env.open({
            clock: true,
            bridge: {
                replies: liveReplies({
                    load: { value: { ...loadResult(), version: JSON.parse('{"toString":0}') } },
                    status: parsed(
                        '{"reachable":true,"gateway":true,"database":true,"game_server":true,"players":{"toString":0}}',
                    ),
                }),
            },
        });
        await p.settle(10);
        assert.equal(await p.text('#version'), 'Quellmoor Vantor');
        assert.equal(await p.text('#players'), '0');
        assert.match(await p.page.locator('#statusInd').getAttribute('class'), /\bgood\b/);
        assertNoErrors(assert, p);
    });
    await t.test('15 MB of version is cut to a line', async () => {
        const p = await env.open({ clock: true, bridge: { replies: liveReplies({ load: { hold: true } }) } });
        await p.settle(5);
        const load = loadResult();
        await p.fake((v) => window.__fake.release('load', { value: { ...v, version: '9'.repeat(15e6) } }), load);
        await p.settle(5);
        assert.equal(await p.text('#version'), 'Quellmoor Vantor \u00B7 v' + '9'.repeat(255) + '\u2026');
        assert.equal(await p.text('#drawerVer'), 'Launcher v' + '9'.repeat(255) + '\u2026');
        assertNoErrors(assert, p);
    });
});

test('empty server: services unknown, no probe', async () => {
    const p = await env.open({
        clock: true,
        save: { settings: { server: '' } },
        bridge: { replies: liveReplies({ load: { value: loadResult({ host: '' }) } }) },
    });
    try {
        // The reconcile fills the default server, so clear it again before the next probe.
        await p.settle(10);
        await p.page.evaluate(async () => {
            (await import('/js/state.js')).SAVE.settings.server = '';
        });
        const before = (await p.invokes('status')).length;
        await p.settle(12000);
        assert.equal((await p.invokes('status')).length, before);
        assert.match(await p.page.locator('#statusInd').getAttribute('class'), /\bunknown\b/);
        assert.equal(await p.text('#players'), '\u2014');
    } finally {
        await p.close();
    }
});

test('start-up waits for the secret store; a store that never answers counts as no token', async (t) => {
    const cases = [
        { name: 'slow store', delay: 1500, wait: 1500, ping: true },
        { name: 'silent store', delay: 60000, wait: 4000, ping: false },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            // The question leaves at document start: a fresh page, so that its fake clock starts there too.
            const p = await env.open({
                clock: true,
                fresh: true,
                save: { session: SESSION, settings: { server: 'play.example' } },
                bridge: { token: 'tok-slow', tokenDelay: c.delay, replies: liveReplies() },
            });
            await p.settle(c.wait - 10);
            assert.deepEqual(await p.commands(), [], 'no command before the record is loaded');
            await p.settle(20);
            const cmds = await p.commands();
            assert.equal(cmds[0], 'news');
            assert.equal(cmds.includes('session_ping'), c.ping, cmds.join());
            assert.equal(await p.text('#ubName'), 'Deyro');
            if (c.ping) assert.equal((await p.invokes('session_ping'))[0].token, 'tok-slow');
            assertNoErrors(assert, p);
        });
    }
});

test('while the secret store has not answered, the page is wired, and a sign-in keeps its own token', async () => {
    const p = await env.open({
        clock: true,
        fresh: true,
        save: { session: SESSION, settings: { server: 'play.example' } },
        bridge: {
            token: 'tok-old',
            tokenDelay: 60000,
            replies: liveReplies({
                gw_login: { value: { ok: true, screen_name: 'Hero', error: null } },
                session_login: { value: { ok: true, token: 'tok-new' } },
            }),
        },
    });
    try {
        await p.settle(100);
        // Every module was evaluated without waiting for the store: the gate answers, only the start-up waits.
        assert.deepEqual(await p.commands(), []);
        assert.equal(
            await p.page.getAttribute('#liServer', 'placeholder'),
            await p.page.evaluate(() => document.querySelector('meta[name="qv-default-host"]').content),
        );
        // The saved session keeps the gate closed; the player signs out and signs in anew.
        assert.equal(await p.page.isVisible('#liUser'), false, 'the gate stays closed over a saved session');
        await p.page.evaluate(async () => (await import('/js/session.js')).signOut());
        await p.settle(30);
        await p.page.fill('#liUser', 'hero');
        await p.page.fill('#liPass', 'pw');
        await p.page.click('#liGo');
        await p.settle(30);
        assert.deepEqual((await p.commands()).slice(0, 2), ['gw_login', 'session_login']);
        // Nothing is written to a store whose content is not known yet.
        assert.equal(await p.fake(() => window.__fake.token()), 'tok-old');
        // The store gives up after its time limit: the new session keeps its token, and the store gets it.
        await p.settle(4000);
        const token = await p.page.evaluate(async () => (await import('/js/state.js')).SAVE.session.token);
        assert.equal(token, 'tok-new');
        assert.equal(await p.fake(() => window.__fake.token()), 'tok-new');
        assert.equal(await p.text('#ubName'), 'Hero');
        const pings = await p.invokes('session_ping');
        assert.ok(
            pings.every((a) => a.token === 'tok-new'),
            JSON.stringify(pings),
        );
        assertNoErrors(assert, p);
    } finally {
        await p.close();
    }
});

// What every animation frame of a starting page holds, from its first until the first without the hold: the root's
// hold, the display of the background, the gate and the views under it. Recorded by a script that runs before the
// page's own; on a busy machine the engine may draw several frames before the page's modules run.
function recordFrames() {
    window.__frames = [];
    const shown = (sel) => {
        const node = document.querySelector(sel);
        return node ? getComputedStyle(node).display !== 'none' : null;
    };
    const tick = () => {
        window.__frames.push({
            held: !!document.querySelector('.app.first-frame'),
            bg: shown('.bg'),
            gate: shown('#login'),
            views: ['.chrome', '.nav', '.main', '.bar'].map(shown),
        });
        if (window.__frames.at(-1).held && window.__frames.length < 600) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
}

test('the first frame draws the gate alone; the background and the views under it join in the next', async (t) => {
    const context = await env.browser.newContext({ viewport: { width: 1456, height: 910 } });
    try {
        const page = await context.newPage();
        const errors = [];
        page.on('pageerror', (e) => errors.push(String(e)));
        await page.addInitScript(recordFrames);
        await page.goto(env.server.url + 'index.html');
        await page.waitForFunction(() => window.__frames.length > 1 && !window.__frames.at(-1).held);
        const frames = await page.evaluate(() => window.__frames);
        await t.test('first frame: the gate, nothing under it', () => {
            assert.deepEqual(frames[0], { held: true, bg: false, gate: true, views: [false, false, false, false] });
        });
        await t.test('then everything, and the navigation line laid out on the real row', async () => {
            const last = frames.at(-1);
            assert.deepEqual(last, { held: false, bg: true, gate: true, views: [true, true, true, true] });
            const line = await page.evaluate(async () => {
                const path = document.getElementById('navLinePath');
                const before = path.getAttribute('d');
                (await import('/js/character.js')).layoutNavLine();
                return {
                    before,
                    after: path.getAttribute('d'),
                    width: document.getElementById('navLine').getAttribute('width'),
                };
            });
            assert.ok(Number(line.width) > 400, `line width ${line.width}`);
            assert.equal(line.before, line.after);
        });
        await t.test('with the gate put away the hold covers nothing', async () => {
            const shown = await page.evaluate(() => {
                const app = document.querySelector('.app');
                const gate = document.getElementById('login');
                const read = () =>
                    ['.bg', '.main'].every((sel) => getComputedStyle(document.querySelector(sel)).display !== 'none');
                app.classList.add('first-frame');
                const underGate = read();
                gate.classList.add('hide');
                const gateAway = read();
                app.classList.remove('first-frame');
                gate.classList.remove('hide');
                return { underGate, gateAway };
            });
            assert.deepEqual(shown, { underGate: false, gateAway: true });
        });
        assert.deepEqual(errors, []);
    } finally {
        await context.close();
    }
});

// Notes, in the page, which controls have a listener when the first command leaves: each module wires its own
// controls at its top level, so the list tells which modules had been evaluated by then.
function recordWiredAtFirstCommand() {
    const qv = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
    if (!qv) return;
    const wired = new Set();
    const add = EventTarget.prototype.addEventListener;
    EventTarget.prototype.addEventListener = function (...args) {
        if (this instanceof Element && this.id) wired.add(this.id);
        return add.apply(this, args);
    };
    window.__wired = () => [...wired];
    window.__wiredAtFirst = null;
    const post = qv.postMessage;
    qv.postMessage = function (raw) {
        const msg = JSON.parse(raw);
        if (msg.kind === 'invoke' && window.__wiredAtFirst === null) window.__wiredAtFirst = [msg.cmd, [...wired]];
        return post.call(this, raw);
    };
}

// One control of each module that wires any at its top level, with the news module's own first.
const NEWS_CONTROL = 'cbDiscord';
const OTHER_CONTROLS = {
    'js/boot.js': 'statusBtn',
    'js/character.js': 'charRadial',
    'js/install.js': 'inVerify',
    'js/match.js': 'play',
    'js/session.js': 'liGo',
    'js/social.js': 'frSearch',
    'js/stats.js': 'lbTabs',
    'js/ui.js': 'amSignout',
    'js/updates.js': 'checkUpdates',
};

let recording = false;
// Without a saved session the head's script sends it before any module is evaluated; with one, the start-up waits
// for the secret store and the news module sends it, before the others are evaluated.
test('the first command leaves before the modules it does not need are evaluated; they all follow', async (t) => {
    const cases = [
        { name: 'no session', save: undefined, token: null, fromHead: true },
        {
            name: 'saved session',
            save: { session: SESSION, settings: { server: 'play.example' } },
            token: 'tok-live',
            fromHead: false,
        },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const opts = { save: c.save, bridge: { token: c.token, replies: liveReplies() } };
            let p = await env.open(opts);
            if (!recording) {
                recording = true;
                await p.page.addInitScript(recordWiredAtFirstCommand);
                p = await env.open(opts);
            }
            await p.settle(150);
            const [first, wiredAtFirst] = await p.page.evaluate(() => window.__wiredAtFirst);
            assert.equal(first, 'news');
            assert.equal(
                wiredAtFirst.includes(NEWS_CONTROL),
                !c.fromHead,
                c.fromHead ? `a module ran first: ${wiredAtFirst}` : `the news module ran first: ${wiredAtFirst}`,
            );
            const early = Object.entries(OTHER_CONTROLS).filter(([, id]) => wiredAtFirst.includes(id));
            assert.deepEqual(early, [], 'modules evaluated before the first command');
            const wired = await p.page.evaluate(() => window.__wired());
            const missing = Object.entries(OTHER_CONTROLS).filter(([, id]) => !wired.includes(id));
            assert.deepEqual(missing, [], 'modules never evaluated');
            assert.deepEqual((await p.commands()).slice(0, 3), ['news', 'status', c.save ? 'session_ping' : 'load']);
            assertNoErrors(assert, p);
        });
    }
});

// The head's two requests are the page's own: each is sent once, to the saved server, and their answers reach the
// page as the modules' own would.
test("the head's news and status requests are taken over by the page, each sent once", async (t) => {
    for (const [name, save, host] of [
        ['the built-in server', undefined, null],
        ['a saved server', { settings: { server: ' play.example ' } }, 'play.example'],
    ]) {
        await t.test(name, async () => {
            const news = { value: { ok: true, items: [{ title: 'Patch 9', body: 'Notes' }] } };
            const p = await env.open({ save, bridge: { replies: liveReplies({ news }) } });
            await p.settle(300);
            const cmds = await p.commands();
            assert.deepEqual(cmds.slice(0, 2), ['news', 'status']);
            assert.equal(cmds.filter((c) => c === 'news').length, 1, cmds.join(' '));
            assert.equal(cmds.filter((c) => c === 'status').length, 1, cmds.join(' '));
            const [asked] = await p.invokes('news');
            const [probed] = await p.invokes('status');
            if (host) assert.deepEqual([asked.host, probed.host], [' play.example ', host]);
            else assert.equal(asked.host, probed.host);
            const shown = await p.page.evaluate(() => ({
                news: document.querySelectorAll('#newsList .news-item').length,
                status: document.getElementById('statusInd').classList.contains('unknown'),
            }));
            assert.ok(shown.news > 0, 'the news answer is shown');
            assert.equal(shown.status, false, 'the status answer is shown');
            assertNoErrors(assert, p);
        });
    }
});

test('a restore check answering after the session changed leaves the newer session alone, whatever it says', async (t) => {
    const signOut = (p) => p.page.evaluate(() => import('/js/session.js').then((m) => m.signOut()));
    const signInOther = async (p) => {
        await signOut(p);
        await p.page.fill('#liUser', 'other');
        await p.page.fill('#liPass', 'pw-other');
        await p.page.click('#liGo');
        await p.settle(30);
    };
    const renew = (p) =>
        p.page.evaluate(() =>
            import('/js/state.js').then((m) => {
                m.SAVE.session.token = 'tok-renewed';
                m.persist();
            }),
        );
    // What each change leaves: the session (name and token) and the gate's user name field.
    const changes = [
        ['signed out meanwhile', signOut, null, ''],
        ['another account signed in meanwhile', signInOther, ['Other', 'tok-new'], 'other'],
        ['the token renewed meanwhile', renew, ['Deyro', 'tok-renewed'], ''],
    ];
    const answers = [
        ['a dead token', { value: { ok: false, error: 'You are not signed in.' } }],
        ['a live token', { value: { ok: true } }],
    ];
    for (const [change, act, want, typed] of changes) {
        for (const [answer, late] of answers) {
            await t.test(`${change}, then ${answer}`, async () => {
                const p = await env.open({
                    save: { session: SESSION, settings: { server: 'play.example' } },
                    bridge: {
                        token: 'tok-old',
                        replies: liveReplies({
                            session_ping: [{ hold: true }, { value: { ok: true } }],
                            gw_login: { value: { ok: true, screen_name: 'Other', error: null } },
                            session_login: { value: { ok: true, token: 'tok-new' } },
                        }),
                    },
                });
                await p.settle(50);
                assert.deepEqual(await p.fake(() => window.__fake.held()), ['session_ping']);
                await act(p);
                await p.fake((r) => window.__fake.release('session_ping', r), late);
                await p.settle(50);
                const live = await p.page.evaluate(() =>
                    import('/js/state.js').then(({ SAVE: { session: s } }) => s && [s.name, s.token]),
                );
                assert.deepEqual(live, want);
                assert.equal(await p.fake(() => window.__fake.token()), want && want[1], 'secret store');
                const gateShown = await p.page.locator('#login').evaluate((el) => !el.classList.contains('hide'));
                assert.equal(gateShown, want === null, 'the gate follows the newer session');
                assert.equal(await p.page.inputValue('#liUser'), typed);
                const expired = '\u26A0 Your session expired \u2014 sign in once to keep playing.';
                assert.ok(!(await p.toasts()).includes(expired), 'no expiry notice for a session gone');
                assertNoErrors(assert, p);
            });
        }
    }
});

test('status probe: none while one is out; the next once it has answered', async () => {
    const up = { value: { reachable: true, gateway: true, database: true, game_server: true, players: 3 } };
    const p = await env.open({ clock: true, bridge: { replies: liveReplies({ status: [{ hold: true }, up] }) } });
    try {
        await p.settle(10);
        const probe = () => p.page.evaluate(() => import('/js/boot.js').then((m) => m.pollStatus()));
        assert.equal((await p.invokes('status')).length, 1);
        await probe();
        await p.settle(12000);
        assert.equal((await p.invokes('status')).length, 1, 'neither a direct probe nor the timer sends a second');
        await p.fake((r) => window.__fake.release('status', r), up);
        await p.settle(1);
        assert.equal(await p.text('#players'), '3');
        await probe();
        assert.equal((await p.invokes('status')).length, 2);
        assertNoErrors(assert, p);
    } finally {
        await p.close();
    }
});

test('status probe: an answer for a server changed while it was out is dropped, and the new server asked at once', async () => {
    const oldUp = { value: { reachable: true, gateway: true, database: true, game_server: true, players: 77 } };
    const newDown = { value: { reachable: false, gateway: false, database: false, game_server: false, players: 0 } };
    for (const answer of [oldUp, { value: { reachable: false } }]) {
        const p = await env.open({
            clock: true,
            save: { session: SESSION, settings: { server: 'play.example' } },
            bridge: { replies: liveReplies({ status: [{ hold: true }, newDown] }) },
        });
        try {
            await p.settle(10);
            assert.equal((await p.invokes('status'))[0].host, 'play.example');
            await p.page.click('#navSettings');
            await p.page.fill('#stServer', 'other.example');
            await p.settle(400);
            await p.fake((r) => window.__fake.release('status', r), answer);
            await p.settle(1);
            const asked = (await p.invokes('status')).map((c) => c.host);
            assert.deepEqual(
                asked,
                ['play.example', 'other.example'],
                'the new server is asked when the old answer lands',
            );
            assert.match(await p.page.locator('#statusInd').getAttribute('class'), /\bdown\b/);
            assert.equal(await p.text('#players'), '\u2014');
            const toasts = await p.toasts();
            assert.equal(
                toasts.filter((x) => x === '\u26A0 Can\u2019t reach the server \u2014 retrying\u2026').length,
                1,
            );
            assert.equal(toasts.filter((x) => x === '\u2713 Back online.').length, 0);
            assertNoErrors(assert, p);
        } finally {
            await p.close();
        }
    }
});
