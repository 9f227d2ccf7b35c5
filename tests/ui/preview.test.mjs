// The page in a plain browser (preview answers), the view router, the notice line and the text helpers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, assertNoErrors, screenshot, inModule } from './harness.mjs';

const env = usePage();

const ui = (p, fn, arg) => inModule(p, '/js/ui.js', fn, arg);

test('preview mode renders fully on the preview answers and sends no save', async () => {
    const p = await env.open({ bridge: false });
    await p.settle(100);
    assert.equal(await p.page.evaluate(() => window.__QV_BRIDGE__), undefined);
    assert.equal(await p.text('#version'), 'Quellmoor Vantor \u00B7 v1.12');
    assert.equal(await p.text('#players'), '27');
    assert.match(await p.page.locator('#statusInd').getAttribute('class'), /\bgood\b/);
    assert.equal(await p.page.locator('#news').isVisible(), true);
    assert.equal(await p.page.locator('#newsList .news-item').count(), 2);
    assert.equal(await p.page.locator('#login').isVisible(), true);
    const answers = await p.page.evaluate(async () => {
        const api = await import('/js/api.js');
        const state = await import('/js/state.js');
        state.saveSettings();
        return {
            load: await api.invoke('load', {}),
            unknown: await api.invoke('no_such_command', {}),
            proto: await api.invoke('toString', {}),
            timer: state._saveT,
            hasBridge: api.HAS_BRIDGE,
        };
    });
    assert.equal(answers.load.version, '1.12');
    assert.equal(answers.load.resolutions.length, 5);
    assert.equal(answers.unknown, null);
    assert.equal(answers.proto, null, 'only own rows of the table answer');
    assert.equal(answers.timer, null, 'no save is scheduled without the bridge');
    assert.equal(answers.hasBridge, false);
    await screenshot(p.page, 'preview-gate.png');
    // What the picture shows: the gate's card in the middle of the window, its veil over the rest of the page, and
    // the title bar with its window buttons above the veil.
    const seen = await p.page.evaluate(() =>
        [
            [728, 455],
            [8, 80],
            [1448, 902],
            [8, 8],
        ].map(([x, y]) => {
            const node = document.elementFromPoint(x, y);
            if (node?.closest('.gate-card')) return 'card';
            if (node?.closest('#login')) return 'veil';
            return node?.closest('header.chrome') ? 'title bar' : node?.className || null;
        }),
    );
    assert.deepEqual(seen, ['card', 'veil', 'veil', 'title bar']);
    assertNoErrors(assert, p);
});

test('preview answers are copies: a caller changing one, however deep, never changes the next', async () => {
    const p = await env.open({ bridge: false });
    await p.settle(50);
    const got = await p.page.evaluate(async () => {
        const api = await import('/js/api.js');
        // Changes every object and list of an answer, at every depth.
        const spoil = (v) => {
            if (v === null || typeof v !== 'object') return;
            for (const k of Object.keys(v)) spoil(v[k]);
            if (Array.isArray(v)) v.push('spoiled');
            else v.spoiled = true;
        };
        const rows = [];
        for (const cmd of Object.keys(api.FALLBACK).sort()) {
            const row = JSON.stringify(api.FALLBACK[cmd]);
            spoil(await api.invoke(cmd, {}));
            const next = JSON.stringify(await api.invoke(cmd, {}));
            rows.push([cmd, next === row && JSON.stringify(api.FALLBACK[cmd]) === row]);
        }
        return rows;
    });
    // Every row of the table, the rows the modules add included.
    const names = got.map(([cmd]) => cmd);
    for (const cmd of ['load', 'characters_list', 'friends_list', 'news', 'party_get', 'career', 'match_replay']) {
        assert.ok(names.includes(cmd), cmd);
    }
    for (const [cmd, same] of got) assert.equal(same, true, `${cmd}: the next answer and the table are as they were`);
    assertNoErrors(assert, p);
});

test('demo harness signs the preview player in and shows the view', async () => {
    const p = await env.open({ bridge: false, query: '?demo=leaderboard' });
    await p.settle(150);
    assert.equal(await p.text('#ubName'), 'Deyro');
    assert.equal(await p.page.locator('#login').isVisible(), false);
    assert.equal(await p.page.locator('#view-ranks').isVisible(), true);
    assert.equal(
        await p.page.evaluate(() => localStorage.getItem('qv.save')?.includes('preview-session-token') ?? false),
        false,
    );
    await screenshot(p.page, 'preview-demo.png');
    assertNoErrors(assert, p);
});

test('view router: sections, nav links, gear, data-view', async () => {
    const p = await env.open({ bridge: false, query: '?demo' });
    await p.settle(50);
    const state = () =>
        p.page.evaluate(() => ({
            view: document.querySelector('.app').dataset.view,
            shown: [...document.querySelectorAll('main > section')].filter((s) => !s.hidden).map((s) => s.id),
            on: [...document.querySelectorAll('.nav-link.on')].map((a) => a.id),
            gear: document.getElementById('navSettings').classList.contains('on'),
        }));
    const cases = [
        ['#navSettings', { view: 'settings', shown: ['view-settings'], on: [], gear: true }],
        ['#navSettings', { view: 'home', shown: ['view-home'], on: ['navHome'], gear: false }],
        ['#navNews', { view: 'ranks', shown: ['view-ranks'], on: ['navNews'], gear: false }],
        ['#navMatch', { view: 'match', shown: ['view-match'], on: ['navMatch'], gear: false }],
        ['#navCharacter', { view: 'character', shown: ['view-character'], on: ['navCharacter'], gear: false }],
        ['#navTourney', { view: 'character', shown: ['view-character'], on: ['navCharacter'], gear: false }],
        ['#navHome', { view: 'home', shown: ['view-home'], on: ['navHome'], gear: false }],
    ];
    for (const [sel, want] of cases) {
        // The locked tab is marked disabled for assistive tools; it still answers a click.
        await p.page.click(sel, { force: sel === '#navTourney' });
        assert.deepEqual(await state(), want, sel);
    }
    assert.ok((await p.toasts()).includes('Tournaments are coming soon'));
    // A name that is no view changes nothing, an inherited one included.
    for (const name of ['news', 'toString', '', null]) {
        await ui(p, (m, v) => m.setView(v), name);
        assert.deepEqual(await state(), cases.at(-1)[1], String(name));
    }
    assert.equal(await p.page.evaluate(() => location.hash), '', 'the address never changes');
    assert.equal(await p.page.evaluate(() => document.querySelector('.app').classList.contains('show-play')), false);
    assertNoErrors(assert, p);
});

test('notice line: replaced at once, 4.2 s from the last notice, prefixes by kind', async () => {
    const p = await env.open({ bridge: false, clock: true });
    await p.settle(5);
    const cls = () => p.page.locator('#toast').getAttribute('class');
    // The prefix of a kind is drawn by the style sheet in front of the text.
    const prefix = () => p.page.locator('#toast').evaluate((el) => getComputedStyle(el, '::before').content);
    await ui(p, (m) => m.toast('first', 'ok'));
    assert.equal(await p.text('#toast'), 'first');
    assert.equal(await prefix(), '"\u2713 "');
    assert.equal(await cls(), 'toast show ok');
    await p.settle(3000);
    await ui(p, (m) => m.toast('<b>second</b>', 'err'));
    assert.equal(await p.text('#toast'), '<b>second</b>');
    assert.equal(await prefix(), '"\u26A0 "');
    assert.equal(await cls(), 'toast show err');
    await p.settle(4199);
    assert.equal(await cls(), 'toast show err');
    await p.settle(1);
    assert.equal(await cls(), 'toast');
    await ui(p, (m) => m.toast('plain', 'info'));
    assert.equal(await p.text('#toast'), 'plain');
    assert.equal(await prefix(), 'none');
    assert.deepEqual(await p.toasts(), ['\u2713 first', '\u26A0 <b>second</b>', 'plain']);
    assert.equal(await p.page.locator('#toast b').count(), 0);
});

test('text helpers', async () => {
    const p = await env.open({ bridge: false });
    const got = {
        ...(await inModule(p, '/js/api.js', (m) => ({
            hueQ: m.nameHue('?'),
            hueSame: m.nameHue('Deyro') === m.nameHue('Deyro'),
            hueRange: ['a', 'Zz', 'x'.repeat(500), '\u00e9l\u00e8ve'].every(
                (n) => m.nameHue(n) >= 0 && m.nameHue(n) < 360,
            ),
            hueNull: m.nameHue(null),
            initials: ['  bob', '', null, undefined, ' ', '\u00e9mile', 7].map(m.initials),
        }))),
        ...(await ui(p, (m) => ({
            esc: [m.esc('<a href="x">\'&\'</a>'), m.esc(null), m.esc(undefined), m.esc(0)],
        }))),
    };
    assert.equal(got.hueQ, 63);
    assert.ok(got.hueSame);
    assert.ok(got.hueRange);
    assert.equal(got.hueNull, 0);
    assert.deepEqual(got.initials, ['B', '?', '?', '?', '?', '\u00c9', '7']);
    assert.deepEqual(got.esc, ['&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;', '', '', '0']);
});

test('the text helpers and the notice line take outside values through the shared helper', async () => {
    const p = await env.open({ bridge: false, clock: true });
    await p.settle(5);
    // [what, JSON as a reply carries it (null: a 15 MB name made in the page), esc, initials, nameHue, notice text]
    const long = 'x'.repeat(255) + '\u2026';
    const cases = [
        ['a name', '"Deyro"', 'Deyro', 'D', 5, 'Deyro'],
        ['a number', '7', '7', '7', 55, '7'],
        ['an object with its own toString', '{"toString":0}', '', '?', 0, ''],
        ['a list', '["Deyro"]', '', '?', 0, ''],
        ['15 MB of name', null, long, 'X', 126, long],
    ];
    for (const [what, json, esc, initials, hue, notice] of cases) {
        const got = await ui(
            p,
            async (m, j) => {
                const api = await import('/js/api.js');
                const v = j === null ? 'x'.repeat(15e6) : JSON.parse(j);
                m.toast(v, 'err');
                return [m.esc(v), api.initials(v), api.nameHue(v), document.getElementById('toast').textContent];
            },
            json,
        );
        assert.deepEqual(got, [esc, initials, hue, notice], what);
    }
    assertNoErrors(assert, p);
});

test('outside values: text only from strings and numbers, cut to a line, numbers only from numbers', async () => {
    const p = await env.open({ bridge: false });
    // Each case is JSON as a reply would carry it; the page's values are made by JSON.parse, as the bridge hands them.
    const got = await p.page.evaluate(async () => {
        const api = await import('/js/api.js');
        const cases = [
            '"Deyro"',
            '7',
            '-0.5',
            'true',
            'null',
            '{"toString":0}',
            '{"toString":{"x":1},"valueOf":1}',
            '["a","b"]',
            '{"__proto__":null}',
            '""',
        ];
        const calls = [];
        const trap = { toString: () => calls.push('toString'), valueOf: () => calls.push('valueOf') };
        const long = 'x'.repeat(300);
        // The bound counts characters, not UTF-16 units: 256 with an emoji among them stand whole; of 257 the
        // emoji at the cut is kept whole.
        const emoji = 'a'.repeat(254) + '\u{1F525}' + 'b';
        const cutAtEmoji = 'a'.repeat(254) + '\u{1F525}' + 'bc';
        return {
            text: cases.map((c) => api.text(JSON.parse(c))),
            has: cases.map((c) => api.hasText(JSON.parse(c))),
            num: [...cases.map((c) => api.num(JSON.parse(c), -1)), api.num(NaN, -1), api.num(Infinity, -1)],
            trap: [api.text(trap), api.num(trap), api.hasText(trap), calls.length],
            long: [api.text(long).length, api.text(long).endsWith('\u2026'), api.text(long, 10)],
            // At the line's bound and one either side: 256 characters stand whole, 257 are cut to 255 and an ellipsis.
            edge: [255, 256, 257].map((n) => api.text('x'.repeat(n))).map((s) => [s.length, s.at(-1)]),
            // A cut never leaves half of a surrogate pair behind.
            emoji: api.text(emoji) === emoji,
            cutAtEmoji: [[...api.text(cutAtEmoji)].at(-2), api.text(cutAtEmoji).endsWith('\u2026')],
            max: api.LINE_MAX,
        };
    });
    assert.deepEqual(got.text, ['Deyro', '7', '-0.5', '', '', '', '', '', '', '']);
    assert.deepEqual(got.has, [true, true, true, false, false, false, false, false, false, true]);
    assert.deepEqual(got.num, [-1, 7, -0.5, -1, -1, -1, -1, -1, -1, -1, -1, -1]);
    assert.deepEqual(got.trap, ['', 0, false, 0]);
    assert.deepEqual(got.long, [256, true, 'xxxxxxxxx\u2026']);
    assert.deepEqual(got.edge, [
        [255, 'x'],
        [256, 'x'],
        [256, '\u2026'],
    ]);
    assert.equal(got.emoji, true);
    assert.deepEqual(got.cutAtEmoji, ['\u{1F525}', true]);
    assert.equal(got.max, 256);
});

test('answers: only ok exactly true is a success; a refusal\u2019s reason only when it is a text of its own', async () => {
    const p = await env.open({ bridge: false });
    // [the answer as JSON, whether it is a success, the reason drawn (the fallback "Could not." otherwise)]
    const cases = [
        ['{"ok":true}', true, 'Could not.'],
        ['{"ok":false}', false, 'Could not.'],
        ['{"ok":false,"error":"Nation busy."}', false, '\u2068Nation busy.\u2069'],
        ['{"ok":false,"error":""}', false, 'Could not.'],
        ['{"ok":false,"error":7}', false, 'Could not.'],
        ['{"ok":false,"error":{"toString":0}}', false, 'Could not.'],
        ['{"ok":"true"}', false, 'Could not.'],
        ['{"ok":1}', false, 'Could not.'],
        ['{"error":"no ok at all"}', false, '\u2068no ok at all\u2069'],
        ['{}', false, 'Could not.'],
        ['null', false, 'Could not.'],
        ['[{"ok":true}]', false, 'Could not.'],
        ['"ok"', false, 'Could not.'],
    ];
    const got = await inModule(
        p,
        '/js/api.js',
        (m, list) =>
            list.map((json) => {
                const r = JSON.parse(json);
                return [json, m.okReply(r), m.plainLine(m.errText(r, 'Could not.'))];
            }),
        cases.map(([json]) => json),
    );
    assert.deepEqual(got, cases);
});

test('a capped wait settles when its work does or at its time, whichever is first, and never rejects', async () => {
    const p = await env.open({ bridge: false, clock: true });
    await p.settle(5);
    await p.page.evaluate(async () => {
        const api = await import('/js/api.js');
        window.__capped = {};
        const note = (name, promise) => promise.then(() => (window.__capped[name] = Date.now()));
        window.__cappedFrom = Date.now();
        note('never', api.capped(new Promise(() => {}), 500));
        note('early', api.capped(new Promise((r) => setTimeout(r, 100)), 500));
        note('rejected', api.capped(new Promise((_, no) => setTimeout(() => no(new Error('x')), 200)), 500));
        note('value', api.capped(7, 500));
    });
    const settled = () =>
        p.page.evaluate(() =>
            Object.fromEntries(Object.entries(window.__capped).map(([k, v]) => [k, v - window.__cappedFrom])),
        );
    await p.settle(1);
    assert.deepEqual(await settled(), { value: 0 });
    await p.settle(498);
    assert.deepEqual(await settled(), { value: 0, early: 100, rejected: 200 }, 'the time is not up at 499 ms');
    await p.settle(1);
    assert.deepEqual(await settled(), { value: 0, early: 100, rejected: 200, never: 500 });
    assertNoErrors(assert, p);
});

test('theme switch: root attribute, emblems, saved element, circle animation only on a change', async () => {
    const p = await env.open({ bridge: false });
    await p.settle(20);
    const got = await ui(p, (m) => {
        const spins = [];
        const circle = document.getElementById('neCircle');
        const seen = () => spins.push(circle.classList.contains('swap'));
        circle.classList.remove('swap');
        m.setElement('fire', true);
        seen();
        circle.classList.remove('swap');
        m.setElement('water', true);
        seen();
        return {
            spins,
            el: document.querySelector('.app').dataset.el,
            emblem: document.querySelector('.emblem use').getAttribute('href'),
            nav: document.getElementById('neEmblem').getAttribute('class'),
            navHref: document.querySelector('#neEmblem use').getAttribute('href'),
            saved: JSON.parse(localStorage.getItem('qv.save')).element,
        };
    });
    assert.deepEqual(got, {
        spins: [false, true],
        el: 'water',
        emblem: '#el-water',
        nav: 'el el-water cr-emblem',
        navHref: '#el-water',
        saved: 'water',
    });
    assertNoErrors(assert, p);
});

test('window buttons and drag regions', async () => {
    const p = await env.open();
    await p.settle(20);
    const ops = () => p.fake(() => window.__fake.calls.filter((c) => c.kind === 'window').map((c) => c.op));
    // The gate lies over the title bar; the checks target the bar itself.
    await p.page.evaluate(() => document.getElementById('login').classList.add('hide'));
    await p.page.click('#min');
    await p.page.click('#close');
    assert.deepEqual(await ops(), ['minimize', 'close']);
    const brand = await p.page.locator('header .brand').boundingBox();
    await p.page.mouse.move(brand.x + brand.width - 20, brand.y + brand.height / 2);
    await p.page.mouse.down();
    await p.page.mouse.up();
    await p.page.locator('#statusBtn').dispatchEvent('mousedown', { button: 0 });
    await p.page.locator('header .spacer').dispatchEvent('mousedown', { button: 0 });
    await p.page.locator('header .spacer').dispatchEvent('mousedown', { button: 2 });
    assert.deepEqual(await ops(), ['minimize', 'close', 'start_dragging', 'start_dragging']);
    assertNoErrors(assert, p);
});
