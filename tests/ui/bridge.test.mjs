// The host's bridge script. Over the harness's fake handler: answers reach the page by JSON's own rules. As the host
// ships it, unchanged, over a message handler that each test answers by hand, in any order and at any time: the
// envelopes it takes and refuses, its time limits, the secret store's first answer, its events and its file URLs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { usePage, liveReplies, assertNoErrors, REPO } from './harness.mjs';

const env = usePage();

// A gateway reply whose members are named "__proto__": JSON.parse makes them members like any other.
const PROTO_REPLY = '{"__proto__":null,"friends":[{"__proto__":{"favorite":true,"name":"INHERITED"}}],"ok":true}';

// What the page holds: every object's prototype and own members, recursively (the same description the window
// test takes of the real window's answer).
function describe(text) {
    const shape = (v) => {
        if (v === null || typeof v !== 'object') return v;
        const p = Object.getPrototypeOf(v);
        const named = [
            [Object.prototype, 'Object'],
            [Array.prototype, 'Array'],
            [null, 'null'],
        ].find(([q]) => q === p);
        const proto = named ? named[1] : 'other';
        const keys = Reflect.ownKeys(v).filter((k) => !(proto === 'Array' && k === 'length'));
        return { proto, own: keys.map((k) => [String(k), shape(Object.getOwnPropertyDescriptor(v, k).value)]) };
    };
    return window.__QV_BRIDGE__.invoke('friends_list', { host: 'gw.example', token: 't' }).then((got) => {
        let str;
        try {
            str = String(got);
        } catch (e) {
            str = 'throws ' + e;
        }
        return {
            got: shape(got),
            parsed: shape(JSON.parse(text)),
            str,
            friendName: got.friends[0].name === undefined ? null : got.friends[0].name,
        };
    });
}

test('a reply with "__proto__" members reaches the page as JSON.parse of its text gives it', async (t) => {
    const p = await env.open({ bridge: { replies: liveReplies({ friends_list: { json: PROTO_REPLY } }) } });
    const seen = await p.page.evaluate(describe, PROTO_REPLY);
    t.diagnostic(`the page holds ${JSON.stringify(seen.got)}`);
    assert.deepEqual(seen.got, seen.parsed);
    const member = {
        proto: 'Object',
        own: [
            ['favorite', true],
            ['name', 'INHERITED'],
        ],
    };
    const friend = { proto: 'Object', own: [['__proto__', member]] };
    assert.deepEqual(seen.got, {
        proto: 'Object',
        own: [
            ['__proto__', null],
            ['friends', { proto: 'Array', own: [['0', friend]] }],
            ['ok', true],
        ],
    });
    assert.equal(seen.str, '[object Object]');
    assert.equal(seen.friendName, null, 'nothing inherited from a member');
    assertNoErrors(assert, p);
});

// ---- the bridge as the host ships it ----------------------------------------------------------------------------

// The script exactly as the host injects it: file URLs of the texture scheme itself, no stand-in.
const SHIPPED = readFileSync(path.join(REPO, 'src', 'host', 'bridge.js'), 'utf8');
const START = new Date('2026-01-05T12:00:00Z');

// A page of its own on a stopped fake clock, holding the shipped bridge over a message handler that keeps every
// message until the test answers it: nothing is answered unless the test says so, in the order it says. `save` is
// the page's saved record ("qv.save") when the bridge starts; `handler: false` leaves the handler out.
async function shipped(t, { save = null, handler = true } = {}) {
    const context = await env.browser.newContext();
    t.after(() => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.clock.install({ time: START });
    await page.clock.pauseAt(new Date(START.getTime() + 60000));
    await page.addInitScript(
        ([saved, withHandler]) => {
            if (saved === null) localStorage.removeItem('qv.save');
            else localStorage.setItem('qv.save', saved);
            // The page's timers still to run, so that a timer left behind by an answered call shows.
            const live = new Set();
            const set = window.setTimeout;
            const clear = window.clearTimeout;
            window.setTimeout = (fn, ms, ...rest) => {
                const id = set(() => {
                    live.delete(id);
                    fn(...rest);
                }, ms);
                live.add(id);
                return id;
            };
            window.clearTimeout = (id) => {
                live.delete(id);
                clear(id);
            };
            window.__liveTimers = () => live.size;
            window.__sent = [];
            window.__outcomes = {};
            window.__watch = (name, promise) => {
                window.__outcomes[name] = ['pending'];
                promise.then(
                    (v) => (window.__outcomes[name] = ['resolved', v === undefined ? 'undefined' : v]),
                    (e) => (window.__outcomes[name] = ['rejected', e, typeof e]),
                );
            };
            if (!withHandler) return;
            window.webkit = {
                messageHandlers: {
                    qv: {
                        postMessage(raw) {
                            return new Promise((resolve, reject) => window.__sent.push({ raw, resolve, reject }));
                        },
                    },
                },
            };
        },
        [save, handler],
    );
    await page.addInitScript({ content: SHIPPED });
    await page.goto(env.server.url + '__blank');
    return {
        errors,
        // Calls `expr` (B is the bridge) and notes how its promise settles, under `name`.
        call: (name, expr) =>
            page.evaluate(
                ([n, e]) => window.__watch(n, new Function('B', `return ${e};`)(window.__QV_BRIDGE__)),
                [name, expr],
            ),
        value: (expr) => page.evaluate((e) => new Function('B', `return ${e};`)(window.__QV_BRIDGE__), expr),
        sent: () => page.evaluate(() => window.__sent.map((m) => m.raw)),
        // Answers the i-th message with `raw` as the handler's value, or rejects it with `reason`.
        answer: (i, raw) => page.evaluate(([k, r]) => window.__sent[k].resolve(r), [i, raw]),
        fail: (i, reason) =>
            page.evaluate(([k, r]) => window.__sent[k].reject(r.error ? new Error(r.error) : r.text), [i, reason]),
        outcomes: () => page.evaluate(() => window.__outcomes),
        timers: () => page.evaluate(() => window.__liveTimers()),
        run: (ms) => page.clock.runFor(ms),
    };
}

const pending = ['pending'];
const rejected = (text) => ['rejected', text, 'string'];

test('the shipped bridge takes an answer only as envelope text with ok exactly true; all else is a string refusal', async (t) => {
    const b = await shipped(t);
    const rows = [
        ['a value', '{"ok":true,"value":{"n":5}}', ['resolved', { n: 5 }]],
        ['no value', '{"ok":true}', ['resolved', null]],
        ['a refusal', '{"ok":false,"error":"Command news not found"}', rejected('Command news not found')],
        ['a refusal with a value beside it', '{"ok":false,"error":"refused","value":1}', rejected('refused')],
        ['a refusal whose text is no string', '{"ok":false,"error":7}', rejected('7')],
        ['ok true as a number', '{"ok":1,"value":"taken for success"}', rejected('undefined')],
        ['ok true as a string', '{"ok":"true","value":"taken for success"}', rejected('undefined')],
        ['no ok at all', '{"value":"taken for success"}', rejected('undefined')],
        ['cut short', '{"ok":true,"value":', rejected('bad answer')],
        ['empty', '', rejected('bad answer')],
        ['JSON null', 'null', rejected('bad answer')],
        ['a number', '5', rejected('bad answer')],
        ['a string', '"ok"', rejected('bad answer')],
        ['an envelope as an object, not as text', { ok: true, value: 'not text' }, rejected('bad answer')],
        ['nothing', null, rejected('bad answer')],
    ];
    for (const [name] of rows) await b.call(name, "B.invoke('news')");
    // Answered last first: each answer settles its own call.
    for (let i = rows.length - 1; i >= 0; i--) await b.answer(i, rows[i][1]);
    // A second answer to a settled call changes nothing.
    await b.answer(0, '{"ok":true,"value":"second"}');
    await b.answer(2, '{"ok":true,"value":"second"}');
    assert.deepEqual(await b.outcomes(), Object.fromEntries(rows.map(([name, , want]) => [name, want])));
    assert.deepEqual(await b.sent(), Array(rows.length).fill('{"kind":"invoke","cmd":"news","args":{}}'));

    // The handler itself failing: its text, whatever form it comes in.
    await b.call('an Error', "B.invoke('news')");
    await b.call('a text', "B.invoke('news')");
    await b.call('an object', "B.invoke('news')");
    await b.fail(rows.length, { error: 'handler gone' });
    await b.fail(rows.length + 1, { text: 'plain refusal' });
    await b.fail(rows.length + 2, { text: { why: 1 } });
    const more = await b.outcomes();
    assert.deepEqual(more['an Error'], rejected('handler gone'));
    assert.deepEqual(more['a text'], rejected('plain refusal'));
    assert.deepEqual(more['an object'], rejected('[object Object]'));
    assert.deepEqual(b.errors, []);
});

test('the shipped bridge sends every call as JSON text, and refuses what it cannot send', async (t) => {
    const b = await shipped(t);
    const rows = [
        ["B.invoke('news')", '{"kind":"invoke","cmd":"news","args":{}}'],
        ["B.invoke('news', null)", '{"kind":"invoke","cmd":"news","args":{}}'],
        ['B.invoke(7, {a: [1, "é"]})', '{"kind":"invoke","cmd":"7","args":{"a":[1,"é"]}}'],
        ['B.currentWindow().minimize()', '{"kind":"window","op":"minimize","args":{}}'],
        ['B.currentWindow().startDragging()', '{"kind":"window","op":"start_dragging","args":{}}'],
        ['B.currentWindow().toggleMaximize()', '{"kind":"window","op":"toggle_maximize","args":{}}'],
        ['B.currentWindow().setFullscreen(1)', '{"kind":"window","op":"set_fullscreen","args":{"value":true}}'],
        ['B.currentWindow().setResizable(0)', '{"kind":"window","op":"set_resizable","args":{"value":false}}'],
        [
            'B.currentWindow().setSize({width: 1300, height: 800})',
            '{"kind":"window","op":"set_size","args":{"width":1300,"height":800}}',
        ],
        ['B.currentWindow().setSize(null)', '{"kind":"window","op":"set_size","args":{"width":null,"height":null}}'],
        [
            "B.currentWindow().call('set_title', {title: 'x'})",
            '{"kind":"window","op":"set_title","args":{"title":"x"}}',
        ],
        ['B.tokenGet()', '{"kind":"token","op":"get"}'],
        ['B.tokenSet(42)', '{"kind":"token","op":"set","token":"42"}'],
        ['B.tokenClear()', '{"kind":"token","op":"clear"}'],
    ];
    for (const [expr] of rows) await b.call(expr, expr);
    assert.deepEqual(
        await b.sent(),
        rows.map(([, text]) => text),
    );
    assert.equal(await b.value('B.currentWindow().label'), 'main');

    // An argument JSON cannot carry never leaves the page.
    await b.call('big', "B.invoke('news', {n: 1n})");
    const big = (await b.outcomes()).big;
    assert.equal(big[0], 'rejected');
    assert.equal(big[2], 'string');
    assert.equal((await b.sent()).length, rows.length);

    // The bridge cannot be replaced or changed by the page.
    assert.deepEqual(
        await b.value(
            '(() => { try { window.__QV_BRIDGE__ = 1; } catch {} try { B.invoke = null; } catch {} return [typeof window.__QV_BRIDGE__, typeof B.invoke]; })()',
        ),
        ['object', 'function'],
    );

    // Without the host's handler: the bridge's own refusal, and no token.
    const none = await shipped(t, { handler: false });
    await none.call('invoke', "B.invoke('news')");
    await none.call('window', 'B.currentWindow().minimize()');
    await none.call('get', 'B.tokenGet()');
    await none.call('set', "B.tokenSet('tok')");
    await none.call('clear', 'B.tokenClear()');
    assert.deepEqual(await none.outcomes(), {
        invoke: rejected('bridge unavailable'),
        window: rejected('bridge unavailable'),
        get: ['resolved', null],
        set: rejected('bridge unavailable'),
        clear: ['resolved', 'undefined'],
    });
});

test("the secret store's time limits: 4 s for a lookup, minutes for a change that may wait on the desktop's prompt, a late good answer ignored, no timer left behind", async (t) => {
    const b = await shipped(t);
    const late = '{"ok":true,"value":"tok-late"}';
    const CHANGE_MS = 6 * 60 * 1000;
    await b.call('get A', 'B.tokenGet()'); // message 0
    await b.run(2000);
    // Started within the first one's time: each keeps its own limit.
    await b.call('get B', 'B.tokenGet()'); // 1
    await b.call('set', "B.tokenSet('tok-new')"); // 2
    await b.call('clear', 'B.tokenClear()'); // 3
    await b.run(1999);
    assert.deepEqual(await b.outcomes(), { 'get A': pending, 'get B': pending, set: pending, clear: pending });
    await b.run(1);
    assert.deepEqual(await b.outcomes(), {
        'get A': ['resolved', null],
        'get B': pending,
        set: pending,
        clear: pending,
    });
    await b.answer(0, late);
    await b.run(1999);
    assert.deepEqual((await b.outcomes())['get A'], ['resolved', null], 'a late token is not taken');
    assert.deepEqual([(await b.outcomes()).set, (await b.outcomes()).clear], [pending, pending]);
    await b.run(1);
    await b.answer(1, late);
    assert.deepEqual((await b.outcomes())['get B'], ['resolved', null]);

    // The player types the keyring's password for four and a half minutes: storing and clearing wait for them.
    await b.run(4.5 * 60 * 1000 - 4000);
    assert.deepEqual([(await b.outcomes()).set, (await b.outcomes()).clear], [pending, pending]);
    await b.answer(2, '{"ok":true}');
    assert.deepEqual((await b.outcomes()).set, ['resolved', 'undefined']);
    // A change that is never answered ends at its own limit: a clear as done, a store as refused.
    await b.run(CHANGE_MS - 4.5 * 60 * 1000 - 1);
    assert.deepEqual((await b.outcomes()).clear, pending);
    await b.run(1);
    assert.deepEqual((await b.outcomes()).clear, ['resolved', 'undefined']);
    await b.call('set C', "B.tokenSet('tok-c')"); // 4
    await b.run(CHANGE_MS - 1);
    assert.deepEqual((await b.outcomes())['set C'], pending);
    await b.run(1);
    await b.answer(3, '{"ok":true}');
    await b.answer(4, '{"ok":true}');
    assert.deepEqual(await b.outcomes(), {
        'get A': ['resolved', null],
        'get B': ['resolved', null],
        set: ['resolved', 'undefined'],
        clear: ['resolved', 'undefined'],
        'set C': rejected('the secret store did not answer'),
    });
    assert.equal(await b.timers(), 0);

    // Answered in time: the store's answer, its refusal as its own text (never the time limit's), and the timer
    // stopped with the answer.
    const rows = [
        ['a token', 'B.tokenGet()', '{"ok":true,"value":"tok-1"}', ['resolved', 'tok-1']],
        ['an empty token', 'B.tokenGet()', '{"ok":true,"value":""}', ['resolved', null]],
        ['a token that is no string', 'B.tokenGet()', '{"ok":true,"value":5}', ['resolved', null]],
        ['no token', 'B.tokenGet()', '{"ok":true,"value":null}', ['resolved', null]],
        ['a lookup refused', 'B.tokenGet()', '{"ok":false,"error":"locked"}', ['resolved', null]],
        ['a bad lookup answer', 'B.tokenGet()', 'no envelope', ['resolved', null]],
        ['stored', "B.tokenSet('tok-2')", '{"ok":true,"value":null}', ['resolved', 'undefined']],
        [
            'storing refused',
            "B.tokenSet('tok-3')",
            '{"ok":false,"error":"the collection is locked"}',
            rejected('the collection is locked'),
        ],
        ['storing answered badly', "B.tokenSet('tok-4')", '{"ok":tru', rejected('bad answer')],
        ['cleared', 'B.tokenClear()', '{"ok":true}', ['resolved', 'undefined']],
        ['clearing refused', 'B.tokenClear()', '{"ok":false,"error":"locked"}', ['resolved', 'undefined']],
    ];
    const first = (await b.sent()).length;
    for (const [name, expr] of rows) await b.call(name, expr);
    await b.run(3999);
    for (const [i, row] of rows.entries()) await b.answer(first + i, row[2]);
    assert.equal(await b.timers(), 0, 'a timer outlived its answer');
    await b.run(5000);
    const seen = await b.outcomes();
    assert.deepEqual(
        rows.map(([name]) => [name, seen[name]]),
        rows.map(([name, , , want]) => [name, want]),
    );
});

test('the first token question, asked at document start, only for a saved session', async (t) => {
    const rows = [
        [null, 0],
        ['{"session":{"user":"deyro"}}', 1],
        ['{"session":{}}', 1],
        ['{"session":null}', 0],
        ['{"session":[]}', 0],
        ['{"session":"tok"}', 0],
        ['{}', 0],
        ['[{"session":{}}]', 0],
        ['"text"', 0],
        ['{"session":', 0],
    ];
    for (const [save, gets] of rows) {
        const b = await shipped(t, { save });
        assert.deepEqual(await b.sent(), Array(gets).fill('{"kind":"token","op":"get"}'), String(save));
    }
});

test('the first answer serves only the first question, and never one asked after the token changed', async (t) => {
    const save = '{"session":{"user":"deyro"}}';
    const early = '{"ok":true,"value":"tok-old"}';

    // Asked at start, answered, taken by the first question; the second asks again.
    let b = await shipped(t, { save });
    await b.answer(0, early);
    await b.call('first', 'B.tokenGet()');
    await b.call('second', 'B.tokenGet()');
    assert.deepEqual(await b.sent(), ['{"kind":"token","op":"get"}', '{"kind":"token","op":"get"}']);
    await b.answer(1, '{"ok":true,"value":"tok-again"}');
    assert.deepEqual(await b.outcomes(), { first: ['resolved', 'tok-old'], second: ['resolved', 'tok-again'] });

    // Unanswered, it keeps its own time limit from document start: a question 3 s in is answered 1 s later.
    b = await shipped(t, { save });
    await b.run(3000);
    await b.call('get', 'B.tokenGet()');
    assert.equal((await b.sent()).length, 1);
    await b.run(999);
    assert.deepEqual((await b.outcomes()).get, pending);
    await b.run(1);
    assert.deepEqual((await b.outcomes()).get, ['resolved', null]);

    // The token stored or cleared while the first answer is on its way: the next question asks again, and the old
    // answer, good and late, before or after the new one, is not what it gets.
    for (const [change, changed] of [
        ["B.tokenSet('tok-new')", '{"ok":true}'],
        ['B.tokenClear()', '{"ok":true}'],
    ]) {
        for (const oldFirst of [true, false]) {
            b = await shipped(t, { save });
            await b.call('change', change);
            await b.answer(1, changed);
            await b.call('get', 'B.tokenGet()');
            const sent = await b.sent();
            assert.equal(sent.length, 3, `${change}: ${sent}`);
            assert.equal(sent[2], '{"kind":"token","op":"get"}');
            if (oldFirst) await b.answer(0, early);
            await b.answer(2, '{"ok":true,"value":"tok-new"}');
            if (!oldFirst) await b.answer(0, early);
            assert.deepEqual(
                (await b.outcomes()).get,
                ['resolved', 'tok-new'],
                `${change}, old answer first: ${oldFirst}`,
            );
        }
    }
});

test("the shipped bridge hands each event to the event's own listeners, in order, one failing listener stopping none", async (t) => {
    const b = await shipped(t);
    const seen = await b.value(`(async () => {
        const got = [];
        const offA = await B.listen('sync-progress', (e) => got.push(['a', e]));
        await B.listen('sync-progress', () => { throw new Error('listener failed'); });
        const same = (e) => got.push(['same', e.payload]);
        const offSame1 = await B.listen('sync-progress', same);
        await B.listen('sync-progress', same);
        await B.listen('other', (e) => got.push(['other', e.payload]));
        B.__emit('sync-progress', {done: 1});
        offA();
        offA();
        offSame1();
        B.__emit('sync-progress', {done: 2});
        B.__emit('nobody-listens', 3);
        B.__emit('other', null);
        return got;
    })()`);
    assert.deepEqual(seen, [
        ['a', { event: 'sync-progress', payload: { done: 1 } }],
        ['same', { done: 1 }],
        ['same', { done: 1 }],
        ['same', { done: 2 }],
        ['other', null],
    ]);
});

// The texture scheme decodes the path of these addresses back to the very name (its own tests take the same
// addresses); "." and ".." parts are left as they are, for the engine's address parser to fold before the scheme
// judges the path.
test('file URLs: every part of the path encoded as a component, on the texture scheme', async (t) => {
    const b = await shipped(t);
    const T = '/home/p/Orvanhold/game/Textures';
    const U = 'qv-file://localhost' + T;
    const rows = [
        [T + '/ui/button.png', U + '/ui/button.png'],
        [T + '/menu bg.png', U + '/menu%20bg.png'],
        [T + '/100%.png', U + '/100%25.png'],
        [T + '/%41.png', U + '/%2541.png'],
        [T + '/x#y.png', U + '/x%23y.png'],
        [T + '/why?.png', U + '/why%3F.png'],
        [T + '/caf\u00e9.png', U + '/caf%C3%A9.png'],
        [T + '/\u{1F642}.png', U + '/%F0%9F%99%82.png'],
        [T + '/a+b&c=d;e,f:g@h$.png', U + '/a%2Bb%26c%3Dd%3Be%2Cf%3Ag%40h%24.png'],
        [T + "/it's (1)~!*-_.png", U + "/it's%20(1)~!*-_.png"],
        [T + '/back\\slash.png', U + '/back%5Cslash.png'],
        [T + '/tab\there.png', U + '/tab%09here.png'],
        [T + '/..dots...png', U + '/..dots...png'],
        [T + '/ends in #', U + '/ends%20in%20%23'],
        [T + '/../secret.png', U + '/../secret.png'],
        [T + '/./ui//button.png', U + '/./ui//button.png'],
    ];
    const got = await b.value(`${JSON.stringify(rows.map(([p]) => p))}.map((p) => B.fileUrl(p))`);
    assert.deepEqual(
        got.map((url, i) => [rows[i][0], url]),
        rows,
    );
});
