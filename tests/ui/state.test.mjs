// The saved record: reading old or broken records, the settings record for the back-end, the debounced save.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { usePage, liveReplies, loadResult, assertNoErrors, REPO } from './harness.mjs';

const env = usePage();

const gather = (p) => p.page.evaluate(async () => (await import('/js/state.js')).gather());
const setSaved = (p, patch) =>
    p.page.evaluate(async (s) => Object.assign((await import('/js/state.js')).SAVE.settings, s), patch);

test('five changes within 300 ms send one save with the final settings', async () => {
    const p = await env.open({
        clock: true,
        save: { settings: { server: 'a', instant_queue: true, res: '1920x1440', gamescope_args: ' -W 1 ' } },
    });
    await p.settle(5);
    await p.page.fill('#liServer', '');
    await p.settle(400);
    const before = (await p.invokes('save')).length;
    for (const ch of ' gw.ex') {
        await p.page.locator('#liServer').pressSequentially(ch);
        await p.settle(50);
    }
    assert.equal((await p.invokes('save')).length, before, 'nothing sent while typing');
    await p.settle(249);
    assert.equal((await p.invokes('save')).length, before, 'nothing sent before 300 ms of quiet');
    await p.settle(1);
    const saves = await p.invokes('save');
    assert.equal(saves.length, before + 1);
    assert.deepEqual(saves.at(-1).settings, {
        host: 'gw.ex',
        room: '',
        queue: 4,
        fullscreen: true,
        width: 1440,
        height: 1080,
        hd_textures: false,
        gamescope: false,
        gamescope_args: '',
        skip_menu: false,
        instant_queue: false,
        proton: false,
        gamepad: false,
    });
    // The record is persisted at once, before the save leaves.
    assert.equal((await p.record()).settings.server, 'gw.ex');
    assertNoErrors(assert, p);
});

test('the stored token joins only the session it was asked for, and only when it has none of its own yet', async (t) => {
    // [what happens while the store is still answering, the session's token afterwards, what the store holds then]
    const cases = [
        ['nothing', 'tok-stored', 'tok-stored'],
        ['the same session\u2019s token renewed in place', 'tok-renewed', 'tok-renewed'],
        ['another session signed in', 'tok-other', 'tok-other'],
    ];
    for (const [what, token, stored] of cases) {
        await t.test(what, async () => {
            const p = await env.open({
                clock: true,
                fresh: true,
                save: {
                    session: { name: 'Deyro', server: 's.example', token: null },
                    settings: { server: 's.example' },
                },
                bridge: { token: 'tok-stored', tokenDelay: 500, replies: liveReplies() },
            });
            await p.page.evaluate(
                async (i) => {
                    const s = await import('/js/state.js');
                    if (i === 1) s.SAVE.session.token = 'tok-renewed';
                    if (i === 2) s.SAVE.session = { name: 'Other', server: 's.example', token: 'tok-other' };
                },
                cases.indexOf(cases.find((c) => c[0] === what)),
            );
            await p.settle(600);
            assert.equal(await p.page.evaluate(async () => (await import('/js/state.js')).SAVE.session.token), token);
            assert.equal(await p.fake(() => window.__fake.token()), stored);
            assertNoErrors(assert, p);
        });
    }
});

test('a refusal of the secret store is told only for the session token it refused', async (t) => {
    const NOT_KEPT =
        '\u26A0 Signed in for now \u2014 this sign-in won\u2019t be remembered: the desktop\u2019s secret store refused it.';
    // [what happens while the refusal of "tok-1" is on its way, the notices told]
    const cases = [
        ['nothing', 1],
        ['signed out', 0],
        ['another token replaces it (refused too)', 1],
    ];
    for (const [i, [what, told]] of cases.entries()) {
        await t.test(what, async () => {
            const p = await env.open({
                clock: true,
                bridge: { tokenRefuse: 'The secret store is locked.', tokenDelay: 300, replies: liveReplies() },
            });
            await p.settle(5);
            await p.page.evaluate(async (n) => {
                const s = await import('/js/state.js');
                s.SAVE.session = { name: 'Deyro', server: 's.example', token: 'tok-1' };
                s.persist();
                if (n === 1) s.SAVE.session = null;
                if (n === 2) s.SAVE.session.token = 'tok-2';
                s.persist();
            }, i);
            await p.settle(400);
            assert.equal((await p.toasts()).filter((x) => x === NOT_KEPT).length, told, what);
            assertNoErrors(assert, p);
        });
    }
});

test('gather: resolution text and trimming', async (t) => {
    const p = await env.open({ clock: true });
    await p.settle(5);
    const cases = [
        [{ res: '1920x1440' }, 1920, 1440],
        [{ res: undefined }, 1440, 1080],
        [{ res: 'x' }, 1440, 1080],
        [{ res: '0x900' }, 1440, 900],
        [{ res: 'widex1200' }, 1440, 1200],
        [{ res: '1600x' }, 1600, 1080],
    ];
    for (const [patch, w, h] of cases) {
        await t.test(String(patch.res), async () => {
            await setSaved(p, patch);
            const g = await gather(p);
            assert.equal(g.width, w);
            assert.equal(g.height, h);
        });
    }
    await setSaved(p, { server: '  h.example ', room: ' r1 ', gamescope_args: ' -f ', instant_queue: false });
    const g = await gather(p);
    assert.equal(g.host, 'h.example');
    assert.equal(g.room, 'r1');
    assert.equal(g.gamescope_args, '-f');
    assert.equal(Object.keys(g).length, 13);
});

test('reading the saved record', async (t) => {
    const cases = [
        {
            name: 'text that is not JSON starts from the defaults',
            save: '{',
            check: (rec) => {
                assert.equal(rec.element, 'fire');
                assert.equal(rec.session, null);
                assert.deepEqual(rec.board, { mode: 'overall', nation: 'fire' });
                assert.deepEqual(rec.match, { bot: 'vessa', diff: 'medium', tsize: 2 });
            },
        },
        {
            name: 'an older record gets the newer fields and keeps its own',
            save: { element: 'water', custom: 7, settings: { server: 'old.example', extra: 'kept' } },
            check: (rec) => {
                assert.equal(rec.element, 'water');
                assert.equal(rec.custom, 7);
                assert.deepEqual(rec.board, { mode: 'overall', nation: 'fire' });
                assert.equal(rec.match.tsize, 2);
                assert.equal(rec.settings.server, 'old.example');
                assert.equal(rec.settings.extra, 'kept');
                assert.equal(rec.settings.res, '1920x1440', 'reconciled from load');
            },
        },
        {
            name: 'instant queue is always off after loading',
            save: { settings: { instant_queue: true } },
            check: (rec) => assert.equal(rec.settings.instant_queue, false),
        },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await env.open({
                clock: true,
                save: c.save,
                bridge: { replies: liveReplies({ load: { value: loadResult({ width: 1920, height: 1440 }) } }) },
            });
            await p.settle(5);
            c.check(await p.record());
            assert.equal(
                await p.page.evaluate(() => document.querySelector('.app').dataset.el),
                (await p.record()).element,
            );
            assertNoErrors(assert, p);
        });
    }
});

// The build writes its own host into that tag (deployment.test.mjs builds the page with another one).
test('the page default server is written once, in the page head', () => {
    const page = readFileSync(path.join(REPO, 'ui', 'index.html'), 'utf8');
    const host = /<meta name="qv-default-host" content="([^"]+)">/.exec(page)[1];
    // Every script reads it from there: no second copy of the host in any script of the page.
    const scripts = readdirSync(path.join(REPO, 'ui'), { recursive: true }).filter((f) => f.endsWith('.js'));
    assert.ok(scripts.includes(path.join('menu', 'menu.js')), scripts.join());
    for (const file of scripts) assert.ok(!readFileSync(path.join(REPO, 'ui', file), 'utf8').includes(host), file);
});
