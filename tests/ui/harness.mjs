// Browser test harness: a static server for ui/, Debian's chromium through playwright-core, the host's own
// bridge script over a scripted fake message handler, a fake clock and a console-error guard.
import { createServer } from 'node:http';
import { lstat, readFile, realpath } from 'node:fs/promises';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import { chromium } from 'playwright-core';
import { liveReplies } from './replies.mjs';

// The answers a healthy launcher gives, and builders of single answers, live in replies.mjs; tests take them from here.
export {
    liveReplies,
    verifyReport,
    socialReply,
    starterCharacter,
    backendResolutions,
    loadResult,
} from './replies.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(here, '..', '..');
export const UI_DIR = path.join(REPO, 'ui');
export const ARTIFACTS = path.join(REPO, 'tests', 'ui', 'test-results');
export const REFERENCES = path.join(REPO, 'tests', 'ui', 'reference');
const SWATCHES_DIR = path.join(REPO, 'tests', 'ui', 'swatches');

const CHROMIUM = process.env.QV_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
    '--disable-dev-shm-usage',
];

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.ttf': 'font/ttf',
    '.svg': 'image/svg+xml',
    '.png': 'image/png',
    '.jpg': 'image/jpeg',
};

// A page module as the address names it, relative to ui/.
const MODULE_NAME = /^js\/[\w-]+\.js$/;

// The texture scheme's stand-in: the bridge's file URLs point here, "/__file" followed by the file's whole path.
export const FILE_PREFIX = '/__file';

// The file below the allowed folder that a path names, as the texture scheme opens it: the folder by its own name or
// its real path, then every part below it with no link on the way and a regular file at the end; null for anything
// else (missing, outside, a link, a folder, a FIFO), which all get the one refusal.
async function fileBeneath(files, wanted) {
    const root = await realpath(files).catch(() => null);
    if (!root || !wanted.startsWith('/')) return null;
    const named = [path.resolve(files), root].find((r) => wanted.startsWith(r + '/'));
    if (!named) return null;
    const parts = wanted
        .slice(named.length + 1)
        .split('/')
        .filter((s) => s && s !== '.');
    if (parts.length === 0 || parts.includes('..')) return null;
    let at = root;
    for (const [i, part] of parts.entries()) {
        at = path.join(at, part);
        const st = await lstat(at).catch(() => null);
        if (!st || st.isSymbolicLink()) return null;
        if (i === parts.length - 1 ? !st.isFile() : !st.isDirectory()) return null;
    }
    return at;
}

// A local file as the texture scheme serves it: 200 for a file below the allowed folder, reached as above; 403 with
// an empty body for everything else, so that no answer tells what lies on the disk.
async function serveFile(res, files, encoded) {
    let wanted;
    try {
        wanted = decodeURIComponent(encoded);
    } catch {
        wanted = '';
    }
    const real = files && !wanted.includes('\0') ? await fileBeneath(files, wanted) : null;
    const status = real ? 200 : 403;
    if (status !== 200) {
        res.writeHead(status, { 'Content-Type': 'text/plain' });
        res.end();
        return;
    }
    res.writeHead(200, {
        'Content-Type': TYPES[path.extname(real)] || 'application/octet-stream',
        'Cache-Control': 'no-store',
    });
    res.end(await readFile(real));
}

// Serves ui/ read-only on 127.0.0.1; every path outside it is 404. index.html?first=js/NAME.js swaps the page's
// entry for one that evaluates that module before main.js, so a test can try every evaluation order it allows.
// With `files`, the files below that folder are served as the texture scheme serves the allowed folder.
export async function startServer(root = UI_DIR, { files = null } = {}) {
    const server = createServer(async (req, res) => {
        try {
            const url = new URL(req.url, 'http://127.0.0.1');
            if (url.pathname.startsWith(FILE_PREFIX + '/')) {
                await serveFile(res, files, url.pathname.slice(FILE_PREFIX.length));
                return;
            }
            let rel = decodeURIComponent(url.pathname);
            if (rel === '/__blank') {
                res.writeHead(200, { 'Content-Type': 'text/html' });
                res.end('<!doctype html><link rel="icon" href="data:,"><title>blank</title>');
                return;
            }
            const first = url.searchParams.get('first');
            if (rel === '/__first.js' && MODULE_NAME.test(first || '')) {
                res.writeHead(200, { 'Content-Type': TYPES['.js'], 'Cache-Control': 'no-store' });
                res.end(`import '/${first}';\nimport '/main.js';\n`);
                return;
            }
            if (rel.endsWith('/')) rel += 'index.html';
            // The style swatch page lives with the tests; it loads the page's own sheet from ui/.
            if (rel.startsWith('/__swatches/')) {
                const file = path.resolve(SWATCHES_DIR, '.' + rel.slice('/__swatches'.length));
                if (!file.startsWith(SWATCHES_DIR + path.sep)) throw new Error('outside');
                const body = await readFile(file);
                res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
                res.end(body);
                return;
            }
            const file = path.resolve(root, '.' + rel);
            if (rel === '/index.html' && MODULE_NAME.test(first || '')) {
                const entry = '<script type="module" src="main.js">';
                const text = await readFile(file, 'utf8');
                if (!text.includes(entry)) throw new Error('the page names no main.js entry');
                const page = text.replace(entry, `<script type="module" src="__first.js?first=${first}">`);
                res.writeHead(200, { 'Content-Type': TYPES['.html'], 'Cache-Control': 'no-store' });
                res.end(page);
                return;
            }
            if (!file.startsWith(root + path.sep)) throw new Error('outside');
            const body = await readFile(file);
            res.writeHead(200, {
                'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
                'Cache-Control': 'no-store',
            });
            res.end(body);
        } catch {
            res.writeHead(404, { 'Content-Type': 'text/plain' });
            res.end('not found');
        }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const { port } = server.address();
    return {
        url: `http://127.0.0.1:${port}/`,
        close: () => new Promise((resolve) => server.close(resolve)),
    };
}

export async function launchBrowser() {
    if (!existsSync(CHROMIUM)) throw new Error(`chromium not found at ${CHROMIUM}`);
    return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS, timeout: 30000 });
}

// The host's bridge script as it is, but for the origin of its file URLs: they lead to this server's stand-in
// of the texture scheme, which a browser without the host could not load.
const FILE_ORIGIN = "'qv-file://localhost'";
const BRIDGE_SOURCE = readFile(path.join(REPO, 'src', 'host', 'bridge.js'), 'utf8').then((text) => {
    if (!text.includes(FILE_ORIGIN)) throw new Error('the bridge script names no texture scheme origin');
    return text.replace(FILE_ORIGIN, `location.origin + '${FILE_PREFIX}'`);
});

// Every notice the page shows, in order (one entry per text written into the notice line), as the player reads
// it: the prefix the style sheet draws for the notice's kind, then its text.
function noticeRecorder() {
    window.__toasts = [];
    // The prefix the sheet draws for a class list, read off a hidden stand-in beside the line: by the time the
    // records are read, the line itself may already carry a later notice's kind.
    const drawn = (line, cls) => {
        const probe = document.createElement('div');
        probe.className = cls;
        probe.hidden = true;
        line.after(probe);
        const c = getComputedStyle(probe, '::before').content;
        probe.remove();
        return /^".*"$/s.test(c) ? c.slice(1, -1) : '';
    };
    new MutationObserver((records) => {
        const mine = records.filter((r) => r.target.id === 'toast');
        mine.forEach((r, i) => {
            // The text this write put in, not the line's text by the time the records are read: two notices
            // written in one task are two entries. A write sets the text, then the kind: the class this write
            // left is the one the next class change replaced, or the line's class if none came after.
            if (r.type !== 'childList') return;
            const set = mine.slice(i + 1).find((x) => x.type === 'attributes');
            const next = set && mine.slice(mine.indexOf(set) + 1).find((x) => x.type === 'attributes');
            const cls = !set ? r.target.className : next ? next.oldValue || '' : r.target.className;
            window.__toasts.push(drawn(r.target, cls) + [...r.addedNodes].map((n) => n.textContent).join(''));
        });
    }).observe(document, {
        subtree: true,
        childList: true,
        attributes: true,
        attributeFilter: ['class'],
        attributeOldValue: true,
    });
}

// A seeded uniform source for the page (mulberry32): `window.__seededRandom(seed)` answers a function that
// gives the same numbers in [0, 1) for the same seed, so the background scene can be reproduced.
function seededRandom() {
    window.__seededRandom = (seed) => {
        let s = seed >>> 0;
        return () => {
            s = (s + 0x6d2b79f5) >>> 0;
            let t = s;
            t = Math.imul(t ^ (t >>> 15), t | 1);
            t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
            return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
        };
    };
}

// The fake message handler, installed before the host's bridge script. Like the host it takes each message as JSON
// text and answers the envelope as JSON text, which the bridge parses. `config` is plain data:
//   replies: { cmd: reply }, where a reply is {value}, {json} (the answer's JSON text, put into the envelope as
//            the host puts a command's answer), {error}, {hold: true} (answered later by the test)
//            or a list of such replies taken one per call (the last one repeats);
//   token: the secret store's content (string or null); tokenDelay: ms before token answers;
//   tokenRefuse: the text with which the store refuses to store a token (it then keeps what it had);
//   window: the window's starting state ({fullscreen, maximized, resizable, width, height}) and `refuse`, the
//           operations that fail; every window operation changes or reads that state.
function fakeHandler(config) {
    const calls = [];
    const held = [];
    // The document's state at each question to the secret store.
    const tokenGets = [];
    let token = config.token === undefined ? null : config.token;
    const replies = config.replies || {};
    const seen = {};
    const win = {
        fullscreen: false,
        maximized: false,
        resizable: false,
        width: 1456,
        height: 910,
        refuse: [],
        ...config.window,
    };
    function windowOp(op, args) {
        if (win.refuse.includes(op)) return JSON.stringify({ ok: false, error: `Command ${op} not allowed by ACL` });
        const value = !!(args && args.value);
        const actions = {
            maximize: () => (win.maximized = true),
            unmaximize: () => (win.maximized = false),
            set_fullscreen: () => (win.fullscreen = value),
            set_resizable: () => (win.resizable = value),
            set_size: () => Object.assign(win, { width: args.width, height: args.height }),
        };
        const questions = {
            is_fullscreen: () => win.fullscreen,
            is_maximized: () => win.maximized,
            is_resizable: () => win.resizable,
        };
        if (actions[op]) actions[op]();
        return JSON.stringify({ ok: true, value: questions[op] ? questions[op]() : null });
    }
    const text = (env) => JSON.stringify(env);
    const envelope = (r) => {
        if (r && Object.prototype.hasOwnProperty.call(r, 'error')) return text({ ok: false, error: r.error });
        if (r && typeof r.json === 'string') return '{"ok":true,"value":' + r.json + '}';
        return text({ ok: true, value: r ? r.value : null });
    };
    function reply(cmd) {
        let r = replies[cmd];
        if (Array.isArray(r)) {
            const i = seen[cmd] || 0;
            seen[cmd] = i + 1;
            r = r[Math.min(i, r.length - 1)];
        }
        if (r === undefined) return { error: `Command ${cmd} not found` };
        return r;
    }
    window.__fake = {
        calls,
        commands: () => calls.filter((c) => c.kind === 'invoke').map((c) => c.cmd),
        invokes: (cmd) => calls.filter((c) => c.kind === 'invoke' && c.cmd === cmd).map((c) => c.args),
        held: () => held.map((h) => h.cmd),
        // Answers the oldest held call of `cmd`, or the newest one when `newest` is set.
        release(cmd, r, newest = false) {
            const i = newest ? held.findLastIndex((h) => h.cmd === cmd) : held.findIndex((h) => h.cmd === cmd);
            if (i < 0) throw new Error(`no held call of ${cmd}`);
            const [h] = held.splice(i, 1);
            h.resolve(envelope(r));
        },
        // Replaces the scripted reply of `cmd` from now on (a list starts again at its first entry).
        answer(cmd, r) {
            replies[cmd] = r;
            seen[cmd] = 0;
        },
        emit: (event, payload) => window.__QV_BRIDGE__.__emit(event, payload),
        // The window operations in order, each as its name and, for those with one, its argument.
        windowOps: () =>
            calls.filter((c) => c.kind === 'window').map((c) => (Object.keys(c.args).length ? [c.op, c.args] : c.op)),
        win: () => ({ ...win }),
        token: () => token,
        tokenGets: () => tokenGets.slice(),
        // The reasons the page reported for not starting.
        pageFailures: () => calls.filter((c) => c.kind === 'page' && c.op === 'failed').map((c) => c.reason),
    };
    window.webkit = {
        messageHandlers: {
            qv: {
                postMessage(raw) {
                    const msg = JSON.parse(raw);
                    calls.push(msg);
                    if (msg.kind === 'token') {
                        const refused = msg.op === 'set' && typeof config.tokenRefuse === 'string';
                        if (msg.op === 'set' && !refused) token = msg.token;
                        if (msg.op === 'clear') token = null;
                        if (msg.op === 'get') tokenGets.push(document.readyState);
                        const value = msg.op === 'get' ? token : null;
                        const env = refused ? { ok: false, error: config.tokenRefuse } : { ok: true, value };
                        return new Promise((resolve) => setTimeout(() => resolve(text(env)), config.tokenDelay || 0));
                    }
                    if (msg.kind === 'window') return Promise.resolve(windowOp(msg.op, msg.args));
                    if (msg.kind === 'page') return Promise.resolve(text({ ok: true, value: null }));
                    const r = reply(msg.cmd);
                    if (r && r.hold) return new Promise((resolve) => held.push({ cmd: msg.cmd, resolve }));
                    return Promise.resolve(envelope(r));
                },
            },
        },
    };
}

// Reads the test's set-up for this navigation (kept in session storage by `openPage`), seeds the saved record
// once per set-up, and installs the fake handler unless the test wants the plain-browser preview.
function bootTest() {
    const raw = sessionStorage.getItem('qv.test');
    if (!raw) {
        window.__qvNoBridge = true;
        return;
    }
    const cfg = JSON.parse(raw);
    if (sessionStorage.getItem('qv.test.seeded') !== cfg.id) {
        localStorage.clear();
        if (typeof cfg.save === 'string') localStorage.setItem('qv.save', cfg.save);
        sessionStorage.setItem('qv.test.seeded', cfg.id);
    }
    window.__qvNoBridge = cfg.bridge === false;
}

const QUIET_STYLE = `*, *::before, *::after { animation-play-state: paused !important; transition: none !important; caret-color: transparent !important; }
.login, .modal { -webkit-backdrop-filter: none !important; backdrop-filter: none !important; }`;

const pools = new WeakMap();
let setupId = 0;

// One static server and one browser for the tests of a file, started before the first and closed after the
// last; `open(opts)` is openPage on them. `files` is a fresh folder whose files the page may load through the
// bridge's file URLs (as from the allowed texture folder), removed after the last test. `root` is the folder the
// page is served from (ui/ unless given), or a function that answers it once the file's earlier set-up has run.
export function usePage({ root = UI_DIR } = {}) {
    const env = { server: null, browser: null, files: null, open: (opts) => openPage(env.browser, env.server, opts) };
    before(async () => {
        env.files = mkdtempSync(path.join(os.tmpdir(), 'qv-ui-files-'));
        env.server = await startServer(typeof root === 'function' ? root() : root, { files: env.files });
        env.browser = await launchBrowser();
    });
    after(async () => {
        await env.browser?.close();
        await env.server?.close();
        if (env.files) rmSync(env.files, { recursive: true, force: true });
    });
    return env;
}

// The instant a page on the fake clock stands at after loading, in seconds since the epoch.
export const CLOCK_PAUSE = Date.parse('2026-01-05T12:01:00Z') / 1000;

// A page ready for a test. Pages are reused between the tests of one file (one with the fake clock, one
// without): each open starts a fresh set-up and a fresh navigation, with local storage reseeded. Options:
//   bridge: fake handler config, or false for the plain-browser preview;
//   save: a record (or raw text) placed under "qv.save" before the page starts;
//   clock: true for the page with the fake clock installed;
//   query: text appended to the address;
//   scene: true to keep the background scene running (it is stopped once the page has loaded);
//   look: true to keep the sheet's motion, caret and backdrop blur (otherwise quietened, see QUIET_STYLE);
//   fresh: true for a new page instead of the reused one. The fake clock of a reused page carries the time
//   its earlier documents ran into timers that a new document sets at its very start (the bridge's question
//   to the secret store), so a test that times those takes a fresh page.
export async function openPage(browser, server, opts = {}) {
    if (!pools.has(browser)) pools.set(browser, {});
    const pool = pools.get(browser);
    const key = opts.clock ? 'clock' : 'real';
    if (opts.fresh && pool[key]) {
        await pool[key].context.close();
        delete pool[key];
    }
    if (!pool[key]) {
        const context = await browser.newContext({ viewport: { width: 1456, height: 910 } });
        const page = await context.newPage();
        const entry = { context, page, errors: [] };
        page.on('console', (m) => {
            if (m.type() === 'error') entry.errors.push(`${m.text()} (${m.location().url || 'page'})`);
        });
        page.on('pageerror', (e) => entry.errors.push(String(e && e.stack ? e.stack : e)));
        if (opts.clock) {
            // Time stands still between steps; a test moves it with settle(ms). The pause lies far enough ahead
            // that a busy machine cannot pass it between the two calls.
            await page.clock.install({ time: new Date('2026-01-05T12:00:00Z') });
            await page.clock.pauseAt(new Date(CLOCK_PAUSE * 1000));
        }
        await page.addInitScript(bootTest);
        await page.addInitScript(noticeRecorder);
        await page.addInitScript(seededRandom);
        await page.addInitScript(
            `if (!window.__qvNoBridge) (${fakeHandler})(JSON.parse(sessionStorage.getItem('qv.test')).bridge);`,
        );
        await page.addInitScript({ content: `if (!window.__qvNoBridge) {\n${await BRIDGE_SOURCE}\n}` });
        await page.goto(server.url + '__blank');
        pool[key] = entry;
    }
    const entry = pool[key];
    const { page } = entry;
    const cfg = {
        id: String(++setupId),
        save: opts.save === undefined ? null : typeof opts.save === 'string' ? opts.save : JSON.stringify(opts.save),
        bridge: opts.bridge === false ? false : opts.bridge || { replies: liveReplies() },
    };
    await page.evaluate((c) => sessionStorage.setItem('qv.test', c), JSON.stringify(cfg));
    entry.errors.length = 0;
    await page.goto(server.url + 'index.html' + (opts.query || ''));
    await page.waitForFunction(() => document.readyState === 'complete');
    // The views under the gate join from the page's second frame on; on the fake clock, the test's first settle
    // runs those frames.
    if (!opts.clock) await page.waitForFunction(() => !document.querySelector('.app.first-frame'));
    // Headless chromium composites in software: the endless animations of the frame, the background scene and a
    // backdrop blur under a blinking caret each keep a core busy. Tests that do not look at them switch them off
    // (animations paused, not removed), so the files running side by side do not starve one another.
    // Neither waits for the page's modules: on the fake clock their start-up may wait for the test's first settle.
    await page.evaluate(
        ({ scene, quiet }) => {
            if (quiet) {
                const style = document.createElement('style');
                style.textContent = quiet;
                document.head.append(style);
            }
            // After the page's start-up has run, so the loop it starts is the one stopped: with a saved session
            // that start-up waits for the secret store, and this waits behind it.
            if (!scene) {
                Promise.all([import('/main.js'), import('/js/fx.js'), import('/js/state.js')]).then(([, fx, state]) =>
                    state.onSaveLoaded(() => fx.stopParticles()),
                );
                // The scene also starts again after every launch: its frames are taken and never run, so on the
                // fake clock a minute of a test's time is not thousands of drawn frames. The module still holds a
                // running loop's frame, as a test of when the scene runs reads it.
                const frame = window.requestAnimationFrame;
                let untaken = 0x40000000;
                window.requestAnimationFrame = (fn) =>
                    typeof fn === 'function' && fn.name === 'particleLoop' ? ++untaken : frame.call(window, fn);
            }
        },
        { scene: !!opts.scene, quiet: opts.look ? '' : QUIET_STYLE },
    );
    const errors = entry.errors;
    return {
        page,
        errors,
        // Lets every answered promise run (and, with the fake clock, the given time pass).
        async settle(ms = 0) {
            if (opts.clock) {
                await page.clock.runFor(ms || 1);
                await page.evaluate(() => Promise.resolve());
            } else {
                if (ms) await page.waitForTimeout(ms);
                await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
            }
        },
        commands: () => page.evaluate(() => window.__fake.commands()),
        invokes: (cmd) => page.evaluate((c) => window.__fake.invokes(c), cmd),
        saved: () => page.evaluate(() => localStorage.getItem('qv.save')),
        record: () => page.evaluate(() => JSON.parse(localStorage.getItem('qv.save'))),
        toasts: () => page.evaluate(() => window.__toasts),
        fake: (fn, arg) => page.evaluate(fn, arg),
        text: (sel) => page.locator(sel).textContent(),
        // The page stays for the next test; a later open navigates it afresh.
        async close() {},
    };
}

// Emits the bridge event `event` in the page: `payload` as it is, or `{ json }` parsed there, or `{ make }`, an
// expression built there (for a value too large or too odd to send).
export const emitEvent = (p, event, payload) =>
    p.fake(
        ([ev, pl, json, make]) =>
            window.__fake.emit(ev, json ? JSON.parse(json) : make ? new Function(`return ${make}`)() : pl),
        [event, payload, payload.json || null, payload.make || null],
    );

// Runs `fn(module, arg)` in the page with the page's own instance of the module at `path` (such as '/js/social.js'):
// `fn` travels as text, `arg` and the value as JSON.
export const inModule = (p, path, fn, arg) =>
    p.page.evaluate(
        async ([m, f, a]) => new Function('m', 'a', `return (${f})(m, a)`)(await import(m), a),
        [path, String(fn), arg],
    );

// What a hostile gateway sends, made in the page and parsed as the bridge parses a reply: `{"toString":0}` where
// text or a number belongs (`BAD`), a name of 15 MB (`LONG`), and lists of thousands. `hostile` runs fn(arg) in the
// page with these names at hand.
const HOSTILE = `
    const BAD = { toString: 0 };
    const LONG = (c) => c.repeat(15e6);
    const reply = (v) => JSON.parse(JSON.stringify(v));
`;
export const hostile = (p, fn, arg) =>
    p.page.evaluate(([src, a]) => new Function('a', src)(a), [`${HOSTILE}\nreturn (${fn})(a);`, arg]);
// A cut line: the first 255 characters and an ellipsis.
export const cut = (c) => c.repeat(255) + '\u2026';

export async function screenshot(page, name) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const file = path.join(ARTIFACTS, name);
    await page.screenshot({ path: file });
    return file;
}

// Fails when the page logged an error or threw.
export function assertNoErrors(assert, p) {
    assert.deepEqual(p.errors, [], 'page logged errors');
}

// From the next navigation of `page` on, the page's clock time of every command it sends is noted (on the fake
// clock, the millisecond a timer fired), so a test judges a period at its exact edge: `commandTimes(page, cmd)`.
// Answers whether this call set it up (a page is set up once; a test then opens its page again).
const timedPages = new WeakSet();
export async function timeCommands(page) {
    if (timedPages.has(page)) return false;
    timedPages.add(page);
    await page.addInitScript(() => {
        const qv = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
        if (!qv) return;
        window.__commandTimes = [];
        const post = qv.postMessage;
        // The bridge posts each message as JSON text, as the host takes it.
        qv.postMessage = function (raw) {
            const msg = typeof raw === 'string' ? JSON.parse(raw) : raw;
            if (msg && msg.kind === 'invoke') window.__commandTimes.push([msg.cmd, Date.now()]);
            return post.call(this, raw);
        };
    });
    return true;
}

export const commandTimes = (page, cmd) =>
    page.evaluate((c) => (window.__commandTimes || []).filter((x) => x[0] === c).map((x) => x[1]), cmd);

// --- frozen frames and reference images ---------------------------------------------------------------

// Makes the page's look reproducible: the background scene re-seeded from a fixed random source and drawn for
// a fixed run of frames at fixed times, then left stopped; the PLAY border's effects stopped; every CSS
// animation paused at the same moment and every transition finished; fonts loaded.
export async function freezeFrame(page, { seed = 7, frames = 45, at = 1200 } = {}) {
    await page.evaluate(
        async ({ seed, frames, at }) => {
            await document.fonts.ready;
            const fx = await import('/js/fx.js');
            const rand = window.__seededRandom(seed);
            fx.stopParticles();
            // The PLAY border's living effects draw from their own loop on the real clock: stopped and cleared.
            (await import('/js/playfx.js')).playFxStop();
            fx._fxSource(rand, () => 10);
            fx.setParticleElement(fx.currentElement);
            for (let i = 0; i < frames; i++) fx.drawParticles(10 + i / 60);
            for (const a of document.getAnimations()) {
                if (a instanceof CSSTransition) a.finish();
                else {
                    a.pause();
                    a.currentTime = at;
                }
            }
        },
        { seed, frames, at },
    );
}

// Forces :hover, :active or :focus on every element whose data-force names it (for swatches of states).
export async function forceStates(page) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
    const { nodeIds } = await cdp.send('DOM.querySelectorAll', { nodeId: root.nodeId, selector: '[data-force]' });
    for (const nodeId of nodeIds) {
        const { attributes } = await cdp.send('DOM.getAttributes', { nodeId });
        const i = attributes.indexOf('data-force');
        const states = attributes[i + 1].split(/\s+/).filter(Boolean);
        await cdp.send('CSS.forcePseudoState', { nodeId, forcedPseudoClasses: states });
    }
    return cdp;
}

let comparer = null;

// Compares a screenshot with its reference image in tests/ui/reference (JPEG, decoded by the browser). A missing
// reference, or QV_UPDATE_REFERENCES=1, writes it from this shot. The shot is kept in test-results either way.
// Answers { created, differing, meanDelta }: the share of pixels whose channels differ by more than `channel`,
// and the mean channel difference.
export async function matchReference(page, name, { clip, fullPage, channel = 48 } = {}) {
    const shot = await page.screenshot({ type: 'jpeg', quality: 80, clip, fullPage, animations: 'allow' });
    mkdirSync(ARTIFACTS, { recursive: true });
    writeFileSync(path.join(ARTIFACTS, name + '.jpg'), shot);
    const ref = path.join(REFERENCES, name + '.jpg');
    if (process.env.QV_UPDATE_REFERENCES === '1' || !existsSync(ref)) {
        mkdirSync(REFERENCES, { recursive: true });
        writeFileSync(ref, shot);
        return { created: true, differing: 0, meanDelta: 0 };
    }
    if (!comparer || comparer.isClosed()) {
        comparer = await page.context().browser().newPage();
        await comparer.goto('about:blank');
    }
    const result = await comparer.evaluate(
        async ({ a, b, channel }) => {
            const decode = async (b64) => {
                const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
                const img = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
                const c = new OffscreenCanvas(img.width, img.height);
                const g = c.getContext('2d');
                g.drawImage(img, 0, 0);
                return { w: img.width, h: img.height, px: g.getImageData(0, 0, img.width, img.height).data };
            };
            const [x, y] = [await decode(a), await decode(b)];
            if (x.w !== y.w || x.h !== y.h) return { size: `${x.w}x${x.h} vs ${y.w}x${y.h}` };
            let differing = 0;
            let sum = 0;
            for (let i = 0; i < x.px.length; i += 4) {
                let worst = 0;
                for (let k = 0; k < 3; k++) {
                    const d = Math.abs(x.px[i + k] - y.px[i + k]);
                    sum += d;
                    if (d > worst) worst = d;
                }
                if (worst > channel) differing++;
            }
            const n = x.px.length / 4;
            return { differing: differing / n, meanDelta: sum / (3 * n) };
        },
        { a: shot.toString('base64'), b: readFileSync(ref).toString('base64'), channel },
    );
    return { created: false, ...result };
}

// Waits for the running CSS transitions (in the subtree of the element `scope` selects, or the whole document) to
// end or be replaced: they run on the real clock, also when the test moves a fake one.
export function transitionsDone(page, scope = null) {
    return page.evaluate(
        (sel) =>
            Promise.all(
                (sel ? document.querySelector(sel).getAnimations({ subtree: true }) : document.getAnimations())
                    .filter((a) => a instanceof CSSTransition)
                    .map((a) => a.finished.catch(() => null)),
            ),
        scope,
    );
}

// Watches the page idle for 2 s: the names of the CSS animations that ran meanwhile (in the subtree of the
// element `scope` selects, or the whole document) and how many layouts Chromium did (its performance metrics).
export async function idleTwoSeconds(page, scope = null) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Performance.enable');
    const layouts = async () =>
        (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'LayoutCount').value;
    const before = await layouts();
    const ran = await page.evaluate(
        (sel) =>
            new Promise((resolve) => {
                const names = new Set();
                const start = performance.now();
                const frame = () => {
                    const list = sel
                        ? document.querySelector(sel).getAnimations({ subtree: true })
                        : document.getAnimations();
                    for (const a of list) if (a.playState === 'running') names.add(a.animationName);
                    if (performance.now() - start >= 2000) resolve([...names].filter(Boolean).sort());
                    else requestAnimationFrame(frame);
                };
                requestAnimationFrame(frame);
            }),
        scope,
    );
    const added = (await layouts()) - before;
    await cdp.detach();
    return { ran, layouts: added };
}

// Where the outside names and the page's words of an element are laid out. `words`: the page's own text that
// must read left to right, and where it lies against the element's isolated names. Answers, for the element
// `sel` selects (the last of them): the isolated names' texts; whether `words` is page text (not inside an
// isolate) with each of its letters right of the one before; and whether every isolate lies wholly left of the
// words (`before`) or right of them.
export const layoutOf = (p, sel, words) =>
    p.page.evaluate(
        ([s, w]) => {
            const root = [...document.querySelectorAll(s)].at(-1);
            if (!root) return null;
            const isolates = [...root.querySelectorAll('bdi')];
            const box = (node, from, to) => {
                const r = document.createRange();
                if (to === undefined) r.selectNodeContents(node);
                else {
                    r.setStart(node, from);
                    r.setEnd(node, to);
                }
                return r.getBoundingClientRect();
            };
            const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
            let order = null;
            let before = null;
            for (let n = walker.nextNode(); n && order === null; n = walker.nextNode()) {
                if (n.parentElement.closest('bdi') || !n.data.includes(w)) continue;
                const at = n.data.indexOf(w);
                const xs = [];
                for (let i = 0; i < w.length; i++) if (w[i] !== ' ') xs.push(box(n, at + i, at + i + 1).left);
                order = xs.every((x, i) => i === 0 || x > xs[i - 1]);
                const span = [Math.min(...xs), Math.max(...xs)];
                const sides = isolates.map((b) => {
                    const r = box(b);
                    return r.right <= span[0] + 0.5 ? 'left' : r.left >= span[1] - 0.5 ? 'right' : 'across';
                });
                before = sides.join(',');
            }
            return { isolated: isolates.map((b) => b.textContent), order, sides: before };
        },
        [sel, words],
    );
