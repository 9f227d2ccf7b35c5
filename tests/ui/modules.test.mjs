// Module order: every page module may be evaluated first, so no module's top level relies on another one having run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { usePage, liveReplies, assertNoErrors, UI_DIR } from './harness.mjs';

const env = usePage();

// Every module of js/, read from the folder so that a new module is covered the day it lands.
const MODULES = readdirSync(path.join(UI_DIR, 'js'))
    .filter((f) => f.endsWith('.js'))
    .sort()
    .map((f) => 'js/' + f);

// Signed in with a live token, so that the gate lies open and every start-up road runs.
const SIGNED_IN = {
    session: { name: 'Deyro', server: 'play.example', token: null },
    settings: { server: 'play.example' },
};

// Navigation clicks and the view each one shows; `loads` is the command the shown view asks for.
const ROUTES = [
    { nav: '#navMatch', view: 'match' },
    { nav: '#navCharacter', view: 'character', loads: 'characters_list' },
    { nav: '#navNews', view: 'ranks' },
    { nav: '#navSettings', view: 'settings' },
    { nav: '#navHome', view: 'home', loads: 'friends_list' },
];

test('with any module evaluated first the page starts without an error and the router works', async (t) => {
    assert.ok(MODULES.length > 2 && MODULES.includes('js/ui.js'), MODULES.join());
    for (const first of MODULES) {
        await t.test(first, async () => {
            const p = await env.open({
                save: SIGNED_IN,
                bridge: { token: 'tok-live', replies: liveReplies() },
                query: '?first=' + first,
            });
            await p.settle(60);
            const entry = await p.page.evaluate(() =>
                document.querySelector('script[type=module]').getAttribute('src'),
            );
            assert.equal(entry, '__first.js?first=' + first, 'the page ran the swapped entry');
            assertNoErrors(assert, p);
            assert.equal(
                await p.page.locator('#login').evaluate((el) => el.classList.contains('hide')),
                true,
                'gate open',
            );
            assert.equal(await p.text('#ubName'), 'Deyro');
            const rows = await p.page.evaluate(async () => ({
                views: [...(await import('/js/ui.js')).VIEWS].sort(),
                filled: Object.keys((await import('/js/state.js')).VIEW_SHOWN).sort(),
            }));
            assert.deepEqual(rows.filled, rows.views, 'every view has its row in the router table');
            for (const r of ROUTES) {
                const asked = r.loads ? (await p.invokes(r.loads)).length : 0;
                await p.page.click(r.nav);
                await p.settle();
                const shown = await p.page.evaluate(() => ({
                    view: document.querySelector('.app').dataset.view,
                    sections: [...document.querySelectorAll('main > section')]
                        .filter((s) => !s.hidden)
                        .map((s) => s.id),
                }));
                assert.deepEqual(shown, { view: r.view, sections: ['view-' + r.view] }, r.nav);
                if (r.loads) assert.equal((await p.invokes(r.loads)).length, asked + 1, `${r.nav} asks for ${r.loads}`);
            }
            assertNoErrors(assert, p);
        });
    }
});

// Start-up speed: the head asks for every script and the typeface while it is read, and for the modules before
// the style sheets, so the page's loads come from those requests, each file once. A module added without its
// preload link, a stale link, or a link whose request does not match the page's own (a second request of the
// same file) fails here.
test('the head preloads exactly the scripts and the typeface the page loads, each fetched once', async () => {
    const p = await env.open({ save: SIGNED_IN, bridge: { token: 'tok-live', replies: liveReplies() } });
    await p.settle(60);
    const got = await p.page.evaluate(() => {
        const rel = (u) => new URL(u, location.href).pathname.slice(1);
        return {
            links: [...document.querySelectorAll('link[rel=modulepreload], link[rel=preload]')].map((l) => rel(l.href)),
            // The head's requests in the order the host answers them: modules, then the style sheets.
            order: [...document.head.querySelectorAll('link[rel=modulepreload], link[rel=stylesheet]')].map(
                (l) => l.rel,
            ),
            loads: performance
                .getEntriesByType('resource')
                .map((e) => rel(e.name))
                .filter((f) => /\.(js|ttf)$/.test(f)),
        };
    });
    const files = got.loads;
    assert.deepEqual([...got.links].sort(), [...new Set(files)].sort(), 'preloaded = loaded');
    assert.deepEqual(
        files.filter((f, i) => files.indexOf(f) !== i),
        [],
        'fetched twice',
    );
    for (const f of ['main.js', 'menu/menu.js', 'assets/cinzel.ttf'])
        assert.ok(got.links.includes(f), `${f} is preloaded`);
    for (const m of MODULES) assert.ok(got.links.includes(m), `${m} is preloaded`);
    const firstSheet = got.order.indexOf('stylesheet');
    assert.ok(
        firstSheet > 0 && got.order.lastIndexOf('modulepreload') < firstSheet,
        `modules asked for before the sheets: ${got.order}`,
    );
    assertNoErrors(assert, p);
});

// The page's small shared rules have one home, js/api.js (the session's gateway call has its own in js/state.js):
// a module that writes its own copy of one again fails here, naming the module and the rule.
test('the shared rules are written once, in js/api.js', () => {
    // [the rule, a form of its copy, the module that is its home]
    const COPIES = [
        ['the uncut text (fullText)', /\btext\([^()]*,\s*Infinity\)/, 'js/api.js'],
        ['the element list (ELEMENTS)', /\[\s*'fire',\s*'water',\s*'earth',\s*'air'\s*\]/, 'js/api.js'],
        ['a dropped rejection (fireAndForget)', /\.catch\(\(\)\s*=>\s*\{\s*\}\)/, 'js/api.js'],
        ['the "+N more" words (moreText, moreLine)', /\+\$\{[^}]*\} more/, 'js/api.js'],
        ['the success test (okReply)', /\bisObj\((\w+)\)\s*&&\s*\1\.ok\s*===\s*true/, 'js/api.js'],
        ['the refusal reason (errText)', /typeof (\w+)\.error === 'string' && \1\.error \?/, 'js/api.js'],
        ['the capped wait (capped)', /\.finally\(\(\)\s*=>\s*\{\s*clearTimeout/, 'js/api.js'],
        ['the avatar picture (avatar)', /'fr-av big'/, 'js/api.js'],
        ['the session token (_tok)', /SAVE\.session\.token\)\s*\|\|\s*null/, 'js/state.js'],
    ];
    const found = [];
    for (const m of MODULES) {
        const src = readFileSync(path.join(UI_DIR, m), 'utf8');
        for (const [rule, form, home] of COPIES) if (m !== home && form.test(src)) found.push(`${m}: ${rule}`);
    }
    assert.deepEqual(found, []);
});

// The entry calls the other modules' functions by name once they are loaded: a renamed or removed function would
// fail only at start. Every `m.MODULE.NAME` of the start-up names a module of its list and something it exports: a
// function wherever it is called or handed on as one (followed by `(` or passed as an argument), else a value.
test('every name the start-up uses is exported by its module, as a function where it is called', async () => {
    const entry = readFileSync(path.join(UI_DIR, 'main.js'), 'utf8');
    const listed = [...entry.matchAll(/'\.\/js\/([\w-]+)\.js',/g)].map((x) => x[1]);
    const uses = new Map();
    for (const x of entry.matchAll(/(\(\s*)?\bm\.(\w+)\.(\w+)\b(\s*[(,])?/g)) {
        const name = `${x[2]}.${x[3]}`;
        const asFunction = (x[4] || '').trim() === '(' || (!!x[1] && (x[4] || '').trim() === ',');
        uses.set(name, uses.get(name) || asFunction);
    }
    const names = [...uses.keys()];
    assert.ok(names.length > 5 && uses.get('session.restoreSession') && uses.get('boot.pollStatus'), names.join());
    const p = await env.open({ save: SIGNED_IN, bridge: { token: 'tok-live', replies: liveReplies() } });
    await p.settle(60);
    const kinds = await p.page.evaluate(async (all) => {
        const out = {};
        for (const n of all) {
            const [mod, fn] = n.split('.');
            out[n] = typeof (await import(`/js/${mod}.js`))[fn];
        }
        return out;
    }, names);
    const wrong = names.filter((n) => {
        if (!listed.includes(n.split('.')[0])) return true;
        return uses.get(n) ? kinds[n] !== 'function' : kinds[n] === 'undefined';
    });
    assert.deepEqual(
        wrong.map((n) => `${n}: ${listed.includes(n.split('.')[0]) ? kinds[n] : 'module not in the list'}`),
        [],
    );
});

// A module of the page that does not load leaves the gate without its handlers: the player is told the page could
// not start, and the host is given the reason for the log.
test('a module that fails to load is told on the page and to the host', async () => {
    const p = await env.open({ save: undefined, bridge: { replies: liveReplies() }, fresh: true });
    const broken = '**/js/stats.js';
    await p.page.route(broken, (route) => route.abort());
    try {
        await p.page.goto(new URL('index.html', p.page.url()).href);
        await p.page.waitForSelector('.page-failed', { timeout: 10000 });
        const shown = await p.page.evaluate(() => {
            const box = document.querySelector('.page-failed');
            const r = box.getBoundingClientRect();
            return {
                text: [...box.children].map((c) => c.textContent),
                role: box.getAttribute('role'),
                onScreen: r.width > 0 && r.height > 0 && getComputedStyle(box).visibility === 'visible',
                boxes: document.querySelectorAll('.page-failed').length,
            };
        });
        assert.deepEqual(shown, {
            text: ['The launcher could not start its page.', 'Restart the launcher; its log, launcher.log, says why.'],
            role: 'alert',
            onScreen: true,
            boxes: 1,
        });
        const reasons = await p.fake(() => window.__fake.pageFailures());
        assert.equal(reasons.length, 1, reasons.join());
        assert.ok(reasons[0].length > 0 && reasons[0] !== 'unknown error', reasons[0]);
    } finally {
        await p.page.unroute(broken);
    }
});
