// Game files: the quick verification and its repair card, the repair flow, and the Game install card's actions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, loadResult, assertNoErrors, screenshot, verifyReport } from './harness.mjs';

const env = usePage();

const SIGNED_IN = {
    session: { name: 'Deyro', server: 'play.example', token: null },
    settings: { server: 'other.example' },
};

const report = (fields = {}) => verifyReport({ checked: 12, ...fields });
const HEALTHY = { value: report() };
const verify = (p) => p.page.evaluate(async () => (await import('/js/install.js')).verifyOwnedInstall());
const card = (p) =>
    p.page.evaluate(() => {
        const c = document.getElementById('vfyCard');
        return c
            ? { list: c.querySelector('b').textContent, cards: document.querySelectorAll('#vfyCard').length }
            : null;
    });

test('quick verification: the card lists the gaps, follows the newest report and ignores failures', async (t) => {
    const cases = [
        {
            name: 'three gaps without a suffix',
            report: {
                required_missing: ['NMO/menu.nmo', 'BuildingBlocks\\arena_link.dll'],
                required_corrupt: ['OrvaneMP.exe'],
            },
            card: 'menu.nmo, arena_link.dll, OrvaneMP.exe',
        },
        {
            name: 'four gaps with " +1 more", a missing folder keeps its slash',
            report: {
                required_missing: ['a/b.dll'],
                required_corrupt: ['c.exe'],
                dirs_missing: ['game/Textures', 'Data/Maps'],
            },
            card: 'b.dll, c.exe, Textures/ +1 more',
        },
        {
            name: 'a folder alone shows its last name and slash',
            report: { dirs_missing: ['game/Textures'], repaired: ['x.dds', 'y.dds'] },
            card: 'Textures/',
            toast: '\u2713 Updated 2 game file(s).',
        },
        {
            name: 'a report with an error leaves the card',
            report: { error: 'game folder not found', required_missing: ['z'] },
            card: 'Textures/',
        },
        { name: 'no answer leaves the card', answer: { value: null }, card: 'Textures/' },
        { name: 'a rejection leaves the card', answer: { error: 'invalid args' }, card: 'Textures/' },
        {
            name: 'the empty record of a failed job leaves the card',
            report: { ok: false, checked: 0 },
            card: 'Textures/',
        },
        {
            name: 'healthy with repairs removes the card',
            report: { repaired: ['a.dds'] },
            card: null,
            toast: '\u2713 Updated 1 game file(s).',
        },
        {
            name: 'entries that are no text are skipped, the rest listed',
            report: {
                required_missing: [{ toString: 0 }, 'a/b.dll', ['x']],
                required_corrupt: [7],
                dirs_missing: [null, 'game/Textures'],
            },
            card: 'b.dll, 7, Textures/',
        },
        {
            name: 'an error that is no text is none',
            report: { error: { toString: 0 }, required_missing: ['q.dll'] },
            card: 'q.dll',
        },
        {
            name: 'a count that is no number: the empty record still',
            report: { ok: false, checked: { valueOf: 3 } },
            card: 'q.dll',
        },
        // Made in the page: a million paths, then one path of 15 MB.
        {
            name: 'a million gaps: three named and the rest counted',
            make: () => ({
                ok: false,
                checked: 5,
                required_missing: Array.from({ length: 1e6 }, (_, i) => 'dir/f' + i + '.dll'),
                error: null,
            }),
            card: 'f0.dll, f1.dll, f2.dll +999997 more',
        },
        {
            name: 'a path of 15 MB: its last part cut to a line',
            make: () => ({
                ok: false,
                checked: 5,
                required_missing: ['d/' + 'p'.repeat(15e6)],
                dirs_missing: ['x/' + 'q'.repeat(15e6)],
                error: null,
            }),
            card: 'p'.repeat(255) + '\u2026, ' + 'q'.repeat(255) + '\u2026',
        },
    ];
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: liveReplies({
                verify_install: [
                    HEALTHY,
                    ...cases.filter((c) => !c.make).map((c) => c.answer || { value: report(c.report) }),
                ],
            }),
        },
    });
    await p.settle(5);
    assert.equal(await card(p), null, 'a healthy start shows no card');
    for (const c of cases) {
        await t.test(c.name, async () => {
            if (c.make) {
                await p.fake(
                    (make) => window.__fake.answer('verify_install', { value: new Function(`return (${make})()`)() }),
                    String(c.make),
                );
            }
            const toasts = (await p.toasts()).length;
            await verify(p);
            const shown = await card(p);
            assert.deepEqual(shown && shown.list, c.card);
            if (shown) assert.equal(shown.cards, 1);
            const fresh = (await p.toasts()).slice(toasts);
            assert.deepEqual(fresh, c.toast ? [c.toast] : []);
        });
    }
    const sent = await p.invokes('verify_install');
    assert.equal(sent.length, cases.length + 1);
    for (const args of sent)
        assert.deepEqual(args, { host: 'play.example', full: false }, 'the session server, untouched');
    assertNoErrors(assert, p);
});

test('two quick verifications: the newer one decides the card, whichever answers first', async () => {
    const GAPS = { value: report({ required_missing: ['gap.dll'] }) };
    // The card before, the older and the newer answer, which lands first, the card after it and after both.
    const cases = [
        {
            what: 'older with gaps first: no card, nor after the newer, healthy',
            before: null,
            older: GAPS,
            newer: HEALTHY,
            first: 'older',
            mid: null,
            end: null,
        },
        {
            what: 'newer, healthy, first: the older with gaps, late, brings no card back',
            before: null,
            older: GAPS,
            newer: HEALTHY,
            first: 'newer',
            mid: null,
            end: null,
        },
        {
            what: 'older, healthy, first: the card stays till the newer shows its own',
            before: 'old.dll',
            older: HEALTHY,
            newer: GAPS,
            first: 'older',
            mid: 'old.dll',
            end: 'gap.dll',
        },
        {
            what: 'newer with gaps first: the older, healthy, late, leaves its card',
            before: 'old.dll',
            older: HEALTHY,
            newer: GAPS,
            first: 'newer',
            mid: 'gap.dll',
            end: 'gap.dll',
        },
    ];
    const replies = liveReplies({ verify_install: [HEALTHY, { hold: true }] });
    const p = await env.open({ clock: true, save: SIGNED_IN, bridge: { replies } });
    await p.settle(5);
    const held = () => p.fake(() => window.__fake.held().filter((c) => c === 'verify_install').length);
    for (const { what, before, older, newer, first, mid, end } of cases) {
        await p.page.evaluate(async (b) => {
            const m = await import('/js/install.js');
            if (b) m.showRepairCard([b]);
            else m.hideRepairCard();
            m.verifyOwnedInstall();
            m.verifyOwnedInstall();
        }, before);
        for (let i = 0; i < 200 && (await held()) < 2; i++) await new Promise((r) => setTimeout(r, 10));
        assert.equal(await held(), 2, what);
        const answers =
            first === 'older'
                ? [
                      [older, false],
                      [newer, false],
                  ]
                : [
                      [newer, true],
                      [older, false],
                  ];
        const shown = [];
        for (const [answer, newest] of answers) {
            await p.fake(([a, n]) => window.__fake.release('verify_install', a, n), [answer, newest]);
            await p.settle(1);
            shown.push((await card(p))?.list ?? null);
        }
        assert.deepEqual(shown, [mid, end], what);
    }
    assertNoErrors(assert, p);
});

test('no quick verification in the preview or without a game folder', async (t) => {
    await t.test('preview', async () => {
        const p = await env.open({ bridge: false });
        await p.settle(50);
        // Were a verification sent, this preview answer would raise a card.
        await p.page.evaluate(async () => {
            (await import('/js/api.js')).FALLBACK.verify_install = {
                ok: false,
                checked: 1,
                required_missing: ['x.dll'],
                error: null,
            };
            await (await import('/js/install.js')).verifyOwnedInstall();
        });
        assert.equal(await card(p), null);
        assertNoErrors(assert, p);
    });
    await t.test('no game folder', async () => {
        const p = await env.open({
            save: SIGNED_IN,
            bridge: { replies: liveReplies({ load: { value: loadResult({}, { found: false, game_dir: null }) } }) },
        });
        await p.settle(50);
        await verify(p);
        assert.deepEqual(await p.invokes('verify_install'), []);
        assertNoErrors(assert, p);
    });
});

test('repair: a failure shows the retry and the still-broken files, a success verifies once more', async () => {
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: liveReplies({
                verify_install: [
                    { value: report({ required_missing: ['NMO/menu.nmo', 'a.dll'], dirs_missing: ['game/Textures'] }) },
                    HEALTHY,
                ],
                repair_required: [
                    { hold: true },
                    {
                        value: {
                            ok: false,
                            copied: [],
                            still_broken: ['NMO/menu.nmo', 'a.dll', 'b.dll', 'c.dll'],
                            error: null,
                        },
                    },
                    {
                        value: {
                            ok: false,
                            copied: [],
                            still_broken: [{ toString: 0 }, 'a.dll', 7, 'c.dll'],
                            error: { toString: 0 },
                        },
                    },
                    {
                        value: {
                            ok: false,
                            copied: [],
                            still_broken: [],
                            error: 'original game copy not found \u2014 use LOCATE GAME',
                        },
                    },
                    { error: 'Command repair_required not found' },
                    { value: { ok: true, copied: ['a.dll'], still_broken: [], error: null } },
                ],
            }),
        },
    });
    await p.settle(5);
    assert.equal((await card(p)).list, 'menu.nmo, a.dll, Textures/');
    await screenshot(p.page, 'install-repair-card.png');
    await p.page.click('#vfyFix');
    assert.equal(await p.text('#vfyFix'), 'Repairing\u2026');
    assert.equal(await p.page.locator('#vfyFix').isDisabled(), true);
    await p.fake(() =>
        window.__fake.release('repair_required', { value: { ok: false, copied: [], still_broken: [], error: null } }),
    );
    await p.settle(1);
    const outcomes = [
        'Still missing: NMO/menu.nmo, a.dll, b.dll \u2014 your original game copy lacks them too. Grab a complete copy from our Discord, then repair again.',
        'Still missing: a.dll, 7, c.dll \u2014 your original game copy lacks them too. ' +
            'Grab a complete copy from our Discord, then repair again.',
        'original game copy not found \u2014 use LOCATE GAME',
        'Command repair_required not found',
    ];
    assert.equal(
        await p.text('#vfyMsg'),
        'Still missing:  \u2014 your original game copy lacks them too. Grab a complete copy from our Discord, then repair again.',
    );
    for (const want of outcomes) {
        assert.equal(await p.text('#vfyFix'), 'Retry repair');
        assert.equal(await p.page.locator('#vfyFix').isDisabled(), false);
        await p.page.click('#vfyFix');
        await p.settle(1);
        assert.equal(await p.text('#vfyMsg'), want);
    }
    assert.equal((await p.invokes('verify_install')).length, 1, 'failed repairs verify nothing');
    await p.page.click('#vfyFix');
    await p.settle(5);
    assert.equal(await card(p), null);
    assert.ok((await p.toasts()).includes('\u2713 Install repaired \u2014 all files verified.'));
    assert.deepEqual((await p.invokes('verify_install')).slice(1), [{ host: 'play.example', full: false }]);
    assertNoErrors(assert, p);
});

test('Game install card: full verification, reset, export and uninstall', async (t) => {
    const three = ['a/1.dll', 'a/2.dll', 'b/3.exe'];
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: liveReplies({
                verify_install: [HEALTHY, { hold: true }],
                reset_local_state: [
                    { value: ['BuildingBlocks/zz_quickmatch.creds', 'BuildingBlocks/zz_loading.bmp'] },
                    { error: 'game folder not found' },
                ],
                export_diagnostics: [
                    { hold: true },
                    { value: { ok: false, path: null, files: 0, error: 'zip: disk full' } },
                    { value: { ok: false, path: null, files: 0, error: null } },
                    { value: { ok: false, path: null, files: 0, error: { toString: 0 } } },
                    { value: { ok: true, path: { toString: 0 }, files: { toString: 0 }, error: null } },
                    { hold: true },
                ],
                uninstall_game_data: [
                    { value: { ok: false, path: null, error: 'close the game first' } },
                    { value: { ok: false, path: null, error: null } },
                    { error: 'Command uninstall_game_data not found' },
                    { value: { ok: true, path: '/home/p/.local/share/QuellmoorVantor', error: null } },
                ],
                load: [{ value: loadResult() }, { value: loadResult({}, { found: false, game_dir: null }) }],
            }),
        },
    });
    await p.settle(5);
    await p.page.click('#navSettings');
    const msg = () => p.text('#inMsg');
    const fullVerify = async (answer) => {
        await p.page.click('#inVerify');
        assert.equal(await p.text('#inVerify'), 'Verifying\u2026');
        assert.equal(await p.page.locator('#inVerify').isDisabled(), true);
        await p.fake((a) => window.__fake.release('verify_install', a), answer);
        await p.settle(1);
        assert.equal(await p.text('#inVerify'), 'Verify game files');
        assert.equal(await p.page.locator('#inVerify').isDisabled(), false);
        return msg();
    };

    await t.test('full verification messages', async () => {
        const cases = [
            [
                report({ required_missing: three, dirs_missing: ['game/Textures'] }),
                'Problems found: a/1.dll, a/2.dll, b/3.exe, game/Textures/',
                '1.dll, 2.dll, 3.exe +1 more',
            ],
            [
                report({ required_missing: three, required_corrupt: ['c.dll'], dirs_missing: ['d'], repaired: ['x'] }),
                'Problems found: a/1.dll, a/2.dll, b/3.exe, c.dll +1 more',
                '1.dll, 2.dll, 3.exe +2 more',
            ],
            [report({ error: 'game folder not found' }), 'game folder not found', '1.dll, 2.dll, 3.exe +2 more'],
            [
                report({ checked: 41 }),
                'All 41 files verified \u2014 install is healthy.',
                '1.dll, 2.dll, 3.exe +2 more',
            ],
            [report({ ok: false, checked: 0 }), 'Verification failed.', '1.dll, 2.dll, 3.exe +2 more'],
            // Each one of the signs of a verdict is enough on its own: `ok`, files checked, or a list.
            [
                report({ ok: true, checked: 0 }),
                'All 0 files verified \u2014 install is healthy.',
                '1.dll, 2.dll, 3.exe +2 more',
            ],
            [
                report({ ok: false, checked: 5 }),
                'All 5 files verified \u2014 install is healthy.',
                '1.dll, 2.dll, 3.exe +2 more',
            ],
            [
                report({ checked: { toString: 0 } }),
                'All 0 files verified \u2014 install is healthy.',
                '1.dll, 2.dll, 3.exe +2 more',
            ],
            [report({ ok: false, checked: 0, dirs_missing: ['game/Maps'] }), 'Problems found: game/Maps/', 'Maps/'],
        ];
        for (const [answer, want, cardList] of cases) {
            assert.equal(await fullVerify({ value: answer }), want);
            assert.equal((await card(p)).list, cardList, 'a full verification never removes the card');
        }
        assert.ok((await p.toasts()).includes('\u2713 Updated 1 of our game file(s).'));
        assert.equal((await p.toasts()).at(-1), '\u2713 Install verified \u2014 no problems.');
        assert.equal(await fullVerify({ error: 'invalid args `full`' }), 'invalid args `full`');
        // Made in the page: a million paths after one of 15 MB; four are named, each cut to a line, the rest counted.
        await p.page.click('#inVerify');
        await p.fake(() =>
            window.__fake.release('verify_install', {
                value: {
                    ok: false,
                    checked: 9,
                    required_missing: ['d/' + 'p'.repeat(15e6), ...Array.from({ length: 1e6 }, (_, i) => 'f' + i)],
                    error: null,
                },
            }),
        );
        await p.settle(1);
        assert.equal(await msg(), `Problems found: d/${'p'.repeat(253)}\u2026, f0, f1, f2 +999997 more`);
        assert.equal((await card(p)).list, 'p'.repeat(255) + '\u2026, f0, f1 +999998 more');
        assert.deepEqual((await p.invokes('verify_install')).at(-1), { host: 'play.example', full: true });
    });

    await t.test('an older verification answering late leaves the newer one\u2019s card', async () => {
        await p.page.locator('#vfyLater').click();
        await p.page.click('#inVerify');
        const quick = p.page.evaluate(async () => (await import('/js/install.js')).verifyOwnedInstall());
        await p.settle(1);
        // Both requests are out (the quick one after the module import) before the older one answers.
        const bothHeld = () => p.fake(() => window.__fake.held().filter((c) => c === 'verify_install').length);
        for (let i = 0; i < 200 && (await bothHeld()) < 2; i++) await new Promise((r) => setTimeout(r, 10));
        assert.equal(await bothHeld(), 2);
        // The full verification started first and answers first, with gaps.
        await p.fake(() =>
            window.__fake.release('verify_install', {
                value: { ok: false, checked: 3, required_missing: ['old.dll'], error: null },
            }),
        );
        await p.settle(1);
        assert.equal(await msg(), 'Problems found: old.dll', 'its message line is still written');
        assert.equal(await p.text('#inVerify'), 'Verify game files');
        assert.equal(await card(p), null, 'but it shows no card');
        await p.fake(() =>
            window.__fake.release('verify_install', {
                value: { ok: true, checked: 3, required_missing: [], error: null },
            }),
        );
        await quick;
        assert.equal(await card(p), null);
        // The other order: the newer, quick one answers first, healthy; the older full one's gaps, late, bring no card.
        await p.page.click('#inVerify');
        const quickAgain = p.page.evaluate(async () => (await import('/js/install.js')).verifyOwnedInstall());
        await p.settle(1);
        for (let i = 0; i < 200 && (await bothHeld()) < 2; i++) await new Promise((r) => setTimeout(r, 10));
        assert.equal(await bothHeld(), 2);
        const answer = (missing) => ({
            value: { ok: missing.length === 0, checked: 3, required_missing: missing, error: null },
        });
        await p.fake(([a, n]) => window.__fake.release('verify_install', a, n), [answer([]), true]);
        await quickAgain;
        await p.fake(([a, n]) => window.__fake.release('verify_install', a, n), [answer(['late.dll']), false]);
        await p.settle(1);
        assert.equal(await msg(), 'Problems found: late.dll', 'its message line is still written');
        assert.equal(await card(p), null, 'but it brings no card back');
    });

    await t.test('reset of local data', async () => {
        await p.page.click('#inReset');
        await p.settle(1);
        assert.equal((await p.toasts()).at(-1), '\u2713 Local data reset (2 file(s) cleared).');
        assert.equal(await msg(), 'Sign-in cache and per-launch files cleared. Game files and settings kept.');
        const toasts = (await p.toasts()).length;
        await p.page.click('#inReset');
        await p.settle(1);
        assert.equal(await msg(), 'game folder not found');
        assert.equal((await p.toasts()).length, toasts, 'failures never toast');
    });

    await t.test('export: the path literally, failures on the message line', async () => {
        await p.page.click('#inExport');
        assert.equal(await p.text('#inExport'), 'Exporting\u2026');
        await p.fake(() =>
            window.__fake.release('export_diagnostics', {
                value: { ok: true, path: '/home/p/<b>Desk</b>/qv-diag 2026.zip', files: 7, error: null },
            }),
        );
        await p.settle(1);
        assert.equal(await msg(), 'Saved 7 file(s) \u2192 /home/p/<b>Desk</b>/qv-diag 2026.zip');
        assert.equal(await p.page.locator('#inMsg b').count(), 0);
        assert.equal((await p.toasts()).at(-1), '\u2713 Diagnostics exported to your desktop.');
        for (const want of ['zip: disk full', 'Export failed.', 'Export failed.', 'Saved 0 file(s) \u2192 ']) {
            await p.page.click('#inExport');
            await p.settle(1);
            assert.equal(await msg(), want);
            assert.equal(await p.text('#inExport'), 'Export diagnostics');
        }
        // A path of 15 MB, made in the page: the message line holds 1200 characters, its last an ellipsis.
        await p.page.click('#inExport');
        await p.fake(() =>
            window.__fake.release('export_diagnostics', {
                value: { ok: true, path: '/' + 'p'.repeat(15e6), files: 7, error: null },
            }),
        );
        await p.settle(1);
        assert.equal(await msg(), 'Saved 7 file(s) \u2192 /' + 'p'.repeat(1180) + '\u2026');
    });

    await t.test('uninstall: failures keep the box open, success refreshes into the not-found state', async () => {
        const toasts = (await p.toasts()).length;
        await p.page.click('#inUninstall');
        assert.equal(await p.page.locator('#inUnBox').isVisible(), true);
        for (const want of [
            'close the game first',
            'Couldn\u2019t remove the game data.',
            'Command uninstall_game_data not found',
        ]) {
            await p.page.click('#inUnGo');
            await p.settle(1);
            assert.equal(await msg(), want);
            assert.equal(await p.page.locator('#inUnBox').isVisible(), true);
        }
        assert.equal((await p.toasts()).length, toasts, 'failures never toast');
        await p.page.click('#inUnGo');
        await p.settle(5);
        assert.equal(await p.page.locator('#inUnBox').isVisible(), false);
        assert.ok((await p.toasts()).includes('\u2713 Game data removed from this PC.'));
        assert.equal((await p.invokes('load')).length, 2);
        assert.equal(await p.text('#play .play-label'), 'LOCATE GAME');
        await p.page.click('#inUninstall');
        assert.equal(await p.page.locator('#inUnBox').isVisible(), true);
        await p.page.click('#inUninstall');
        assert.equal(await p.page.locator('#inUnBox').isVisible(), false);
    });
    assertNoErrors(assert, p);
});
