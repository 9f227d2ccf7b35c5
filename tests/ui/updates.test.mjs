// Updates: size texts, the content offer and its progress, the launcher offer and self-update, the manual check.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, loadResult, assertNoErrors, screenshot, verifyReport, emitEvent } from './harness.mjs';

const env = usePage();

const SIGNED_IN = {
    session: { name: 'Deyro', server: 'play.example', token: null },
    settings: { server: ' play.example ' },
};
const check = (files, bytes) => ({
    value: { ok: true, launcher_version: null, content_files: files, content_bytes: bytes, error: null },
});
const NOTHING = check(0, 0);
const selfCheck = (version, via = 'pacman') => ({ value: { available: true, version, via } });

const modalOpen = (p) => p.page.getAttribute('#updateModal', 'aria-hidden').then((v) => v === 'false');
const body = (p) => p.text('#updateBody');
const label = (p) => p.text('#updateBarLabel');
const fill = (p) => p.page.locator('#updateBarFill').evaluate((el) => el.style.width);
const buttons = (p) =>
    p.page.evaluate(() => ({
        later: document.getElementById('updateLater').textContent,
        laterOn: !document.getElementById('updateLater').disabled,
        nowOn: !document.getElementById('updateNow').disabled,
    }));
const run = (p, fn, arg) => p.page.evaluate(async ([f, a]) => (await import('/js/updates.js'))[f](a), [fn, arg]);

test('size texts', async () => {
    const p = await env.open({ bridge: false });
    const cases = [
        [0, ''],
        [undefined, ''],
        [null, ''],
        [100, '~1 KB'],
        [600, '~1 KB'],
        [1536, '~2 KB'],
        [1023 * 1024, '~1023 KB'],
        // Each switch at its edge: a byte below a megabyte is still counted in kilobytes, one decimal up to just
        // below ten megabytes, whole megabytes from ten.
        [1048575, '~1024 KB'],
        [1048576, '~1.0 MB'],
        [10 * 1048576 - 1, '~10.0 MB'],
        [10 * 1048576, '~10 MB'],
        [2.5 * 1048576, '~2.5 MB'],
        [5242880, '~5.0 MB'],
        [20 * 1048576, '~20 MB'],
        [37 * 1048576 + 300000, '~37 MB'],
        // A size is read only from a number.
        [{ toString: 0 }, ''],
        ['600', ''],
    ];
    const got = await p.page.evaluate(
        async (ns) => {
            const { fmtBytes } = await import('/js/updates.js');
            return ns.map((n) => fmtBytes(n === null ? undefined : n));
        },
        cases.map(([n]) => (n === undefined ? null : n)),
    );
    assert.deepEqual(
        cases.map(([n], i) => [n, got[i]]),
        cases,
    );
    assertNoErrors(assert, p);
});

test('content offer: the text, progress labels, and the event subscription around every outcome', async (t) => {
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: liveReplies({
                check_updates: [check(1, 600), check(3, 5242880), check(2, 0)],
                sync: { hold: true },
            }),
        },
    });
    await p.settle(5);
    assert.equal(await modalOpen(p), true);
    assert.equal(await body(p), '1 game file (~1 KB) can be updated (textures / plugins). Download them now?');
    assert.deepEqual(await p.page.locator('#updateBody b').allTextContents(), ['1']);
    assert.deepEqual((await p.invokes('check_updates'))[0], { host: 'play.example' });

    // The subscription must exist before `sync` leaves: the fake host sends an event the moment it sees the call.
    await p.page.evaluate(() => {
        const qv = window.webkit.messageHandlers.qv;
        const post = qv.postMessage.bind(qv);
        qv.postMessage = (text) => {
            const answer = post(text);
            const msg = JSON.parse(text);
            if (msg.kind === 'invoke' && msg.cmd === 'sync') {
                window.__QV_BRIDGE__.__emit('sync-progress', { done: 0, total: 7, file: '' });
            }
            return answer;
        };
    });
    const emit = (payload) => emitEvent(p, 'sync-progress', payload);
    const start = async () => {
        await p.page.click('#updateNow');
        await p.settle(1);
        assert.deepEqual(await buttons(p), { later: 'Later', laterOn: false, nowOn: false });
        assert.equal(await p.page.locator('#updateProgress').isVisible(), true);
        assert.equal(await label(p), 'Updating 0/7', 'the event sent with the call reached the dialog');
    };
    const outcome = async (answer) => {
        await p.fake((a) => window.__fake.release('sync', a), answer);
        await p.settle(1);
        const after = await label(p);
        await emit({ done: 9, total: 9, file: 'late.dds' });
        assert.equal(await label(p), after, 'unsubscribed after the outcome');
        return after;
    };
    const reoffer = async (want) => {
        await run(p, 'checkForUpdates', false);
        await p.settle(1);
        assert.equal(await modalOpen(p), true);
        assert.equal(await body(p), want);
        assert.deepEqual(await buttons(p), { later: 'Later', laterOn: true, nowOn: true });
        assert.equal(await fill(p), '0%');
    };

    await t.test('progress and success', async () => {
        await start();
        // A payload is an object, JSON text parsed in the page as the bridge hands it over, or made there (megabytes).
        for (const [payload, want, width] of [
            [{ done: 3, total: 12, file: 'game/Textures/a.dds' }, 'Updating 3/12 \u00B7 a.dds', '25%'],
            [{ done: 4, total: 12, file: 'BuildingBlocks\\x.dll' }, 'Updating 4/12 \u00B7 x.dll', '33%'],
            [{ done: 5, total: 0, file: 'b.dds' }, 'Updating\u2026', '0%'],
            [{ done: 6, total: 12, file: '' }, 'Updating 6/12', '50%'],
            // A count past its total fills the bar, no further.
            [{ done: 16, total: 12, file: '' }, 'Updating 16/12', '100%'],
            [{ json: '{"done":{"toString":0},"total":12,"file":{"toString":0}}' }, 'Updating 0/12', '0%'],
            [{ json: '{"done":3,"total":{"valueOf":12},"file":"a.dds"}' }, 'Updating\u2026', '0%'],
            [
                { make: "({ done: 3, total: 12, file: 'game/' + 'a'.repeat(15e6) })" },
                'Updating 3/12 \u00B7 ' + 'a'.repeat(239) + '\u2026',
                '25%',
            ],
        ]) {
            await emit(payload);
            assert.equal(await label(p), want);
            assert.equal(await fill(p), width);
        }
        await screenshot(p.page, 'updates-progress.png');
        assert.equal(
            await outcome({ value: { ok: true, checked: 12, updated: ['a', 'b'], failed: [], error: null } }),
            'Updated 2 files.',
        );
        assert.equal(await fill(p), '100%');
        assert.equal((await p.toasts()).at(-1), '\u2713 Updated 2 game files.');
        await p.settle(1298);
        assert.equal(await modalOpen(p), true);
        await p.settle(2);
        assert.equal(await modalOpen(p), false, 'closed 1300 ms after success');
    });
    await t.test('a failed list counts as failure', async () => {
        await reoffer('3 game files (~5.0 MB) can be updated (textures / plugins). Download them now?');
        await start();
        const want = 'Some files could not be updated.';
        assert.equal(
            await outcome({ value: { ok: true, checked: 3, updated: ['a'], failed: ['b'], error: null } }),
            want,
        );
        assert.equal((await p.toasts()).at(-1), '\u26A0 ' + want);
        assert.deepEqual(await buttons(p), { later: 'Close', laterOn: true, nowOn: false });
        await p.settle(2000);
        assert.equal(await modalOpen(p), true, 'a failure stays for the player');
    });
    await t.test('an error answer and a rejection', async () => {
        await reoffer('2 game files can be updated (textures / plugins). Download them now?');
        await start();
        assert.equal(
            await outcome({
                value: { ok: false, checked: 0, updated: [], failed: [], error: 'update server unreachable' },
            }),
            'update server unreachable',
        );
        assert.deepEqual(await buttons(p), { later: 'Close', laterOn: true, nowOn: false });
        await reoffer('2 game files can be updated (textures / plugins). Download them now?');
        await start();
        assert.equal(await outcome({ error: 'Command sync not found' }), 'Update failed \u2014 is the game closed?');
        assert.equal((await p.toasts()).at(-1), '\u26A0 Could not update game files.');
        assert.deepEqual(await buttons(p), { later: 'Close', laterOn: true, nowOn: false });
        await p.page.click('#updateLater');
        assert.equal(await modalOpen(p), false);
    });
    await t.test('one update at a time', async () => {
        await reoffer('2 game files can be updated (textures / plugins). Download them now?');
        await start();
        await run(p, 'applyContent');
        await run(p, 'checkForUpdates', false);
        await p.settle(1);
        assert.equal((await p.invokes('sync')).length, 5, 'no second sync while one runs');
        assert.deepEqual(await buttons(p), { later: 'Later', laterOn: false, nowOn: false }, 'a new offer waits');
        await outcome({ value: { ok: true, checked: 1, updated: [], failed: [], error: null } });
        assert.equal(await label(p), 'Already up to date.');
        assert.equal((await p.toasts()).at(-1), '\u2713 Game files already up to date.');
    });
    await t.test('one file updated is one file', async () => {
        await reoffer('2 game files can be updated (textures / plugins). Download them now?');
        await start();
        const one = { value: { ok: true, checked: 2, updated: ['a.dds'], failed: [], error: null } };
        assert.equal(await outcome(one), 'Updated 1 file.');
        assert.equal((await p.toasts()).at(-1), '\u2713 Updated 1 game file.');
    });
    for (const args of await p.invokes('sync')) assert.deepEqual(args, { host: 'play.example' });
    assertNoErrors(assert, p);
});

test('the start-up offer is judged after the verification that fetches the same files, in either order', async (t) => {
    const HOOKS = ['BuildingBlocks/arena_link.dll', 'BuildingBlocks/zz_quickmatch.dll', 'a.dds', 'b.dds'];
    const report = (fields) => ({ value: verifyReport({ checked: 40, ...fields }) });
    const FOUR = check(4, 1782579);
    const cases = [
        {
            name: 'check first, the verification replaced them all',
            first: 'check_updates',
            verify: report({ repaired: HOOKS }),
            again: NOTHING,
            offer: null,
        },
        {
            name: 'verification first, it replaced them all',
            first: 'verify_install',
            verify: report({ repaired: HOOKS }),
            again: NOTHING,
            offer: null,
        },
        {
            name: 'check first, the verification replaced three: the count asked again',
            first: 'check_updates',
            verify: report({ repaired: HOOKS.slice(0, 3), provided_bad: ['b.dds'], ok: false }),
            again: check(1, 600),
            offer: '1 game file (~1 KB) can be updated (textures / plugins). Download them now?',
        },
        {
            name: 'verification first, it replaced nothing: the count stands',
            first: 'verify_install',
            verify: report({ provided_bad: HOOKS, ok: false }),
            offer: '4 game files (~1.7 MB) can be updated (textures / plugins). Download them now?',
        },
        {
            name: 'check first, the verification failed: the count asked again',
            first: 'check_updates',
            verify: { error: 'Command verify_install not found' },
            again: FOUR,
            offer: '4 game files (~1.7 MB) can be updated (textures / plugins). Download them now?',
        },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await env.open({
                clock: true,
                save: SIGNED_IN,
                bridge: {
                    replies: liveReplies({
                        check_updates: [{ hold: true }, ...(c.again ? [c.again] : [])],
                        verify_install: { hold: true },
                    }),
                },
            });
            await p.settle(5);
            assert.deepEqual((await p.fake(() => window.__fake.held())).sort(), ['check_updates', 'verify_install']);
            const answers = { check_updates: FOUR, verify_install: c.verify };
            const second = c.first === 'check_updates' ? 'verify_install' : 'check_updates';
            for (const cmd of [c.first, second]) {
                await p.fake(([n, a]) => window.__fake.release(n, a), [cmd, answers[cmd]]);
                await p.settle(1);
                if (cmd === c.first) assert.equal(await modalOpen(p), false, 'no offer before both have answered');
            }
            await p.settle(5);
            assert.equal(await modalOpen(p), c.offer !== null);
            if (c.offer) assert.equal(await body(p), c.offer);
            assert.equal((await p.invokes('check_updates')).length, c.again ? 2 : 1);
            for (const args of await p.invokes('check_updates')) assert.deepEqual(args, { host: 'play.example' });
            assertNoErrors(assert, p);
        });
    }
});

test('a check started while a verification runs waits for that one\u2019s report, not a fresh one or none', async (t) => {
    const report = (fields) => ({ value: verifyReport({ checked: 40, ...fields }) });
    const FOUR = check(4, 1782579);
    const FILES = ['a.dds', 'b.dds', 'c.dds', 'd.dds'];
    const cases = [
        { name: 'it replaced them all: the count asked again', verify: report({ repaired: FILES }), again: NOTHING },
        { name: 'it replaced nothing: the count stands', verify: report({ provided_bad: FILES, ok: false }) },
        { name: 'it failed: the count asked again', verify: { error: 'Verification failed.' }, again: FOUR },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await env.open({
                clock: true,
                save: SIGNED_IN,
                bridge: {
                    replies: liveReplies({
                        // The start-up verification and check answer at once; the full verification waits.
                        verify_install: [report({}), { hold: true }],
                        check_updates: [NOTHING, FOUR, ...(c.again ? [c.again] : [])],
                    }),
                },
            });
            await p.settle(5);
            assert.equal((await p.invokes('check_updates')).length, 1);
            await p.page.click('#navSettings');
            await p.page.click('#inVerify');
            await p.settle(1);
            assert.deepEqual(await p.fake(() => window.__fake.held()), ['verify_install']);
            const manual = run(p, 'checkForUpdates', true);
            await p.settle(5);
            assert.equal((await p.invokes('check_updates')).length, 2);
            assert.equal(await modalOpen(p), false, 'no offer while the verification that fetches the files runs');
            await p.fake((a) => window.__fake.release('verify_install', a), c.verify);
            await manual;
            await p.settle(5);
            assert.equal((await p.invokes('check_updates')).length, c.again ? 3 : 2);
            const offered = c.again === NOTHING ? null : FOUR;
            assert.equal(await modalOpen(p), offered !== null);
            if (offered) {
                assert.equal(
                    await body(p),
                    '4 game files (~1.7 MB) can be updated (textures / plugins). Download them now?',
                );
            }
            assertNoErrors(assert, p);
        });
    }
});

test('launcher offer and self-update: texts, restart after success only, retry after failure', async (t) => {
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: liveReplies({
                load: { hold: true },
                check_self_update: [selfCheck('0.3.0', null), selfCheck('<img src=x onerror=1>'), selfCheck('0.3.0')],
                self_update: [
                    {
                        value: {
                            updated: false,
                            version: null,
                            error: 'Update cancelled \u2014 authorization was dismissed.',
                        },
                    },
                    { error: 'Command self_update not found' },
                    { value: { updated: false, version: null, error: null } },
                    { value: { updated: true, version: '0.3.0', error: null } },
                ],
                restart: { hold: true },
            }),
        },
    });
    await p.settle(5);
    await t.test('before load has answered, without the running version', async () => {
        await run(p, 'checkLauncherUpdate');
        assert.equal(
            await body(p),
            'A newer launcher is available \u2014 v0.3.0. Install it now? The launcher will restart.',
        );
    });
    // Once `load` answers, the start-up's own launcher check shows the next offer.
    await p.fake((v) => window.__fake.release('load', { value: v }), loadResult());
    await t.test('a version with markup is text in a bold part', async () => {
        await p.settle(1);
        assert.deepEqual(await p.page.locator('#updateBody b').allTextContents(), ['v<img src=x onerror=1>']);
        assert.equal(await p.page.locator('#updateBody img').count(), 0);
    });
    await t.test('failures leave Update enabled, and never restart', async () => {
        await run(p, 'checkLauncherUpdate');
        assert.equal(
            await body(p),
            'A newer launcher is available \u2014 v0.3.0 (you have v0.2.7). Install it now? ' +
                "You'll get a password prompt to authorize the package install, then the launcher restarts.",
        );
        const cases = [
            [
                'Update cancelled \u2014 authorization was dismissed.',
                '\u26A0 Update cancelled \u2014 authorization was dismissed.',
            ],
            ['Command self_update not found', '\u26A0 Update failed.'],
            ['Update failed.', '\u26A0 Update failed.'],
        ];
        for (const [want, toastText] of cases) {
            await p.page.click('#updateNow');
            await p.settle(1);
            assert.equal(await label(p), want);
            assert.equal((await p.toasts()).at(-1), toastText);
            assert.deepEqual(await buttons(p), { later: 'Close', laterOn: true, nowOn: true });
        }
        await p.settle(2000);
        assert.deepEqual(await p.invokes('restart'), []);
    });
    await t.test('success restarts 900 ms later', async () => {
        await p.page.click('#updateNow');
        await p.settle(1);
        assert.equal(await label(p), 'Installed \u2014 restarting\u2026');
        assert.equal(await fill(p), '100%');
        assert.equal((await p.toasts()).at(-1), '\u2713 Updated to v0.3.0 \u2014 restarting\u2026');
        assert.deepEqual(await buttons(p), { later: 'Close', laterOn: false, nowOn: false }, 'a retry keeps "Close"');
        await p.settle(898);
        assert.deepEqual(await p.invokes('restart'), [], 'a millisecond before 900 ms');
        await p.settle(1);
        assert.deepEqual(await p.invokes('restart'), [{}], 'at 900 ms');
        await run(p, 'installLauncherUpdate');
        assert.equal((await p.invokes('self_update')).length, 4, 'no second update after success');
    });
    assertNoErrors(assert, p);
});

test('hostile answers of the checks and the self-update: no text or number, 15 MB of version', async (t) => {
    const parsed = (json) => ({ value: JSON.parse(json) });
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: liveReplies({
                check_updates: [
                    NOTHING, // start-up
                    parsed('{"ok":true,"content_files":{"toString":0},"content_bytes":600,"error":null}'),
                    parsed('{"ok":true,"content_files":2,"content_bytes":{"toString":0},"error":null}'),
                    parsed('{"ok":false,"content_files":0,"content_bytes":0,"error":{"toString":0}}'),
                ],
                check_self_update: { value: { available: false, version: null, via: null } },
                self_update: [
                    parsed('{"updated":false,"version":null,"error":{"toString":0}}'),
                    parsed('{"updated":true,"version":{"toString":0},"error":null}'),
                ],
                restart: { hold: true },
            }),
        },
    });
    await p.settle(5);
    await t.test('a count that is no number offers nothing; a size that is none is left out', async () => {
        await run(p, 'checkForUpdates', false);
        await p.settle(1);
        assert.equal(await modalOpen(p), false);
        await run(p, 'checkForUpdates', false);
        await p.settle(1);
        assert.equal(await body(p), '2 game files can be updated (textures / plugins). Download them now?');
        await p.page.click('#updateLater');
        await p.page.click('#navSettings');
        await p.page.click('#checkUpdates');
        await p.settle(1);
        assert.equal((await p.toasts()).at(-1), '\u26A0 Update check failed.', 'an error that is no text');
    });
    await t.test('15 MB of version is cut to a line in the offer', async () => {
        await p.fake(() => {
            const version = '9'.repeat(15e6);
            window.__fake.answer('check_self_update', { value: { available: true, version, via: 'pacman' } });
        });
        await run(p, 'checkLauncherUpdate');
        assert.deepEqual(await p.page.locator('#updateBody b').allTextContents(), ['v' + '9'.repeat(255) + '\u2026']);
    });
    await t.test('a version that is no text: the offer without it; the install answers draw fixed texts', async () => {
        const json = '{"available":true,"version":{"toString":0},"via":"pacman"}';
        await p.fake((j) => window.__fake.answer('check_self_update', { value: JSON.parse(j) }), json);
        await run(p, 'checkLauncherUpdate');
        assert.equal(
            await body(p),
            'A newer launcher is available \u2014 v (you have v0.2.7). Install it now? ' +
                "You'll get a password prompt to authorize the package install, then the launcher restarts.",
        );
        await p.page.click('#updateNow');
        await p.settle(1);
        assert.equal(await label(p), 'Update failed.');
        assert.equal((await p.toasts()).at(-1), '\u26A0 Update failed.');
        await p.page.click('#updateNow');
        await p.settle(1);
        assert.equal((await p.toasts()).at(-1), '\u2713 Updated to v \u2014 restarting\u2026');
    });
    assertNoErrors(assert, p);
});

test('manual check: busy, up to date for 5 s, failures, no server, and a new check cancelling the timer', async (t) => {
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: liveReplies({
                check_updates: [
                    NOTHING, // start-up
                    { hold: true },
                    {
                        value: {
                            ok: false,
                            launcher_version: null,
                            content_files: 0,
                            content_bytes: 0,
                            error: 'update server unreachable',
                        },
                    },
                    { error: 'Command check_updates not found' },
                    { hold: true },
                ],
                check_self_update: { value: { available: false, version: null, via: null } },
            }),
        },
    });
    await p.settle(5);
    await p.page.click('#navSettings');
    const btn = () =>
        p.page.evaluate(() => ({
            text: document.getElementById('updateText').textContent,
            busy: document.getElementById('checkUpdates').classList.contains('busy'),
        }));
    assert.deepEqual(await btn(), { text: 'Check for updates', busy: false });

    await t.test('empty check: "Up to date" for five seconds', async () => {
        await p.page.click('#checkUpdates');
        assert.deepEqual(await btn(), { text: 'Checking\u2026', busy: true });
        await p.page.locator('#checkUpdates').evaluate((el) => el.click());
        assert.equal((await p.invokes('check_updates')).length, 2, 'no second check while busy');
        await p.fake(() =>
            window.__fake.release('check_updates', {
                value: { ok: true, content_files: 0, content_bytes: 0, error: null },
            }),
        );
        await p.settle(1);
        assert.deepEqual(await btn(), { text: 'Up to date', busy: false });
        assert.equal((await p.toasts()).at(-1), "\u2713 You're up to date.");
        await p.settle(4998);
        assert.equal((await btn()).text, 'Up to date');
        await p.settle(2);
        assert.deepEqual(await btn(), { text: 'Check for updates', busy: false });
        assert.equal(await modalOpen(p), false);
    });
    await t.test('failures toast and restore the button', async () => {
        for (const want of ['\u26A0 update server unreachable', '\u26A0 Update check failed.']) {
            await p.page.click('#checkUpdates');
            await p.settle(1);
            assert.equal((await p.toasts()).at(-1), want);
            assert.deepEqual(await btn(), { text: 'Check for updates', busy: false });
        }
    });
    await t.test('a new check within the five seconds keeps "Checking…"', async () => {
        // An empty answer starts the five seconds; a second check 3 s later is held past their end.
        const before = (await p.invokes('check_updates')).length;
        await p.page.click('#checkUpdates');
        await p.fake(() =>
            window.__fake.release('check_updates', {
                value: { ok: true, content_files: 0, content_bytes: 0, error: null },
            }),
        );
        await p.settle(1);
        assert.equal((await btn()).text, 'Up to date');
        await p.settle(3000);
        await p.page.click('#checkUpdates');
        await p.settle(2500);
        assert.deepEqual(await btn(), { text: 'Checking\u2026', busy: true }, 'the old timer did not overwrite it');
        assert.equal((await p.invokes('check_updates')).length, before + 2);
        await p.fake(() =>
            window.__fake.release('check_updates', {
                value: { ok: true, content_files: 4, content_bytes: 0, error: null },
            }),
        );
        await p.settle(1);
        assert.deepEqual(await btn(), { text: 'Check for updates', busy: false }, 'an offer restores the button');
        assert.equal(await modalOpen(p), true);
        await p.page.click('#updateLater');
    });
    await t.test('no server: a manual check toasts, an automatic one stays silent, neither sends', async () => {
        const before = (await p.invokes('check_updates')).length;
        await p.page.evaluate(async () => ((await import('/js/state.js')).SAVE.settings.server = '   '));
        const toasts = (await p.toasts()).length;
        await run(p, 'checkForUpdates', false);
        assert.equal((await p.toasts()).length, toasts);
        await p.page.click('#checkUpdates');
        assert.equal((await p.toasts()).at(-1), '\u26A0 Set a server first.');
        assert.equal((await p.invokes('check_updates')).length, before);
    });
    assertNoErrors(assert, p);
});

test('an offer shown within 1.3 s of a finished content update stays open: the old close timer is dropped', async () => {
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: liveReplies({
                check_updates: check(2, 0),
                check_self_update: { value: { available: false } },
                sync: { value: { ok: true, checked: 2, updated: ['a', 'b'], failed: [], error: null } },
            }),
        },
    });
    await p.settle(5);
    assert.equal(await modalOpen(p), true);
    await p.page.click('#updateNow');
    await p.settle(1);
    assert.equal(await label(p), 'Updated 2 files.');
    await p.settle(1000);
    await p.fake(() => window.__fake.answer('check_self_update', { value: { available: true, version: '0.3.0' } }));
    await run(p, 'checkLauncherUpdate');
    await p.settle(1);
    assert.equal(
        await body(p),
        'A newer launcher is available \u2014 v0.3.0 (you have v0.2.7). Install it now? The launcher will restart.',
    );
    await p.settle(2000);
    assert.equal(await modalOpen(p), true, 'the new offer waits for the player');
    assertNoErrors(assert, p);
});

test('manual checks: a second one while the first is out sends nothing; a verification finished before it leaves its count', async () => {
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: liveReplies({
                verify_install: { value: verifyReport({ checked: 40, repaired: ['a.dds', 'b.dds'] }) },
                check_updates: [NOTHING, { hold: true }, check(1, 600)],
            }),
        },
    });
    await p.settle(5);
    assert.equal((await p.invokes('verify_install')).length, 1, 'the start-up verification has answered');
    assert.equal((await p.invokes('check_updates')).length, 1);
    const first = run(p, 'checkForUpdates', true);
    await p.settle(1);
    await run(p, 'checkForUpdates', true);
    await p.settle(1);
    assert.equal((await p.invokes('check_updates')).length, 2, 'one manual check out at a time');
    await p.fake((a) => window.__fake.release('check_updates', a), check(4, 1782579));
    await first;
    await p.settle(5);
    assert.equal((await p.invokes('check_updates')).length, 2, 'the count is not asked again');
    assert.equal(await body(p), '4 game files (~1.7 MB) can be updated (textures / plugins). Download them now?');
    assertNoErrors(assert, p);
});
