// First-run clone wizard: shown by `load`, labels from "clone-progress" events, success, failure and retry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, loadResult, assertNoErrors, verifyReport, emitEvent } from './harness.mjs';

const env = usePage();

// Signed in by name, so that the gate lies open and the wizard is in front.
const SIGNED_IN = { session: { name: 'Deyro', server: 'gateway.orvanhold.invalid', token: null } };
const ORIGINAL = '/games/Orvane';

const CLONE_NEEDED = {
    value: loadResult({}, { found: false, game_dir: null, cloned: false, needs_clone: true, original_dir: ORIGINAL }),
};

const needsClone = (extra = {}) =>
    liveReplies({
        load: CLONE_NEEDED,
        prepare_clone: { hold: true },
        ...extra,
    });

// A clone-progress event: a payload as it is, or `{ json }` or `{ make }` built in the page.
const emit = (p, payload) => emitEvent(p, 'clone-progress', payload);
const label = (p) => p.text('#czLabel');
const fill = (p) => p.page.locator('#czFill').evaluate((el) => el.style.width);

test('labels follow the progress events; success hides the wizard and loads again', async () => {
    const p = await env.open({ clock: true, save: SIGNED_IN, bridge: { replies: needsClone() } });
    await p.settle(5);
    assert.equal(await p.page.locator('#cloneWizard').isHidden(), false);
    assert.equal(await p.text('#czFrom'), 'Your game: /games/Orvane');
    await p.page.click('#czGo');
    await p.settle(1);
    assert.equal(await p.text('#czGo'), 'Setting up\u2026');
    assert.equal(await p.page.locator('#czGo').isDisabled(), true);
    assert.equal(await label(p), 'Starting\u2026');
    assert.equal(await p.page.locator('#czProg').isVisible(), true);

    // A payload is an object, JSON text parsed in the page as the bridge hands it over, or made there (megabytes).
    const steps = [
        [{ done: 0, total: 0, file: '' }, 'Copying\u2026', '0%'],
        [{ done: 3, total: 12, file: 'Data\\Maps\\arena.map' }, 'Copying 3/12 \u00B7 arena.map', '25%'],
        [{ json: '{"done":{"toString":0},"total":12,"file":{"toString":0}}' }, 'Copying 0/12', '0%'],
        [{ json: '{"done":3,"total":["12"],"file":"a.map"}' }, 'Copying\u2026', '0%'],
        [
            { make: "({ done: 6, total: 12, file: 'Data/' + 'm'.repeat(15e6) })" },
            'Copying 6/12 \u00B7 ' + 'm'.repeat(240) + '\u2026',
            '50%',
        ],
        [{ done: 8, total: 12, file: '' }, 'Copying 8/12', '67%'],
        [{ done: 12, total: 12, file: 'bin/OrvaneMP.exe' }, 'Copying 12/12 \u00B7 OrvaneMP.exe', '100%'],
    ];
    for (const [payload, want, width] of steps) {
        await emit(p, payload);
        assert.equal(await label(p), want);
        assert.equal(await fill(p), width);
    }
    // A second press while the copy runs is ignored.
    await p.page.locator('#czGo').evaluate((el) => {
        el.disabled = false;
        el.click();
    });
    await p.settle(1);
    assert.equal((await p.invokes('prepare_clone')).length, 1);

    await p.fake(() => window.__fake.release('prepare_clone', { value: { ok: true, dir: '/d/game', error: null } }));
    await p.settle(1);
    assert.equal(await label(p), 'Done!');
    assert.ok((await p.toasts()).includes('\u2713 Setup complete \u2014 your patched copy is ready.'));
    const loadsBefore = (await p.invokes('load')).length;
    await p.settle(698);
    assert.equal(await p.page.locator('#cloneWizard').isHidden(), false, 'still shown before 700 ms');
    assert.equal((await p.invokes('load')).length, loadsBefore, 'no load a millisecond before 700 ms');
    await p.settle(1);
    assert.equal((await p.invokes('load')).length, loadsBefore + 1, 'the load at 700 ms');
    await p.settle(1);
    assert.equal(await p.page.locator('#cloneWizard').isHidden(), false, 'the second load still says needs_clone');
    // Shown again, the wizard is at rest; events after the copy no longer reach its label.
    assert.equal(await label(p), 'Starting\u2026');
    await emit(p, { done: 1, total: 2, file: 'late' });
    assert.equal(await label(p), 'Starting\u2026');
    assertNoErrors(assert, p);
});

test('failure texts and the retry button', async (t) => {
    const cases = [
        ['error text', { value: { ok: false, dir: null, error: 'game folder not found' } }, 'game folder not found'],
        ['no error text', { value: { ok: false, dir: null, error: null } }, 'Setup failed.'],
        ['an error that is no text', { value: { ok: false, dir: null, error: { toString: 0 } } }, 'Setup failed.'],
        ['rejected', { error: 'Command prepare_clone not found' }, 'Command prepare_clone not found'],
    ];
    for (const [name, answer, want] of cases) {
        await t.test(name, async () => {
            const p = await env.open({ clock: true, save: SIGNED_IN, bridge: { replies: needsClone() } });
            await p.settle(5);
            await p.page.click('#czGo');
            await p.settle(1);
            await p.fake((a) => window.__fake.release('prepare_clone', a), answer);
            await p.settle(1);
            assert.equal(await p.text('#czErr'), want);
            assert.equal(await p.text('#czGo'), 'Retry \u25B6');
            assert.equal(await p.page.locator('#czGo').isDisabled(), false);
            await p.settle(1000);
            assert.equal(await p.page.locator('#cloneWizard').isHidden(), false);
            // Retry runs the copy again with a cleared error line.
            await p.page.click('#czGo');
            await p.settle(1);
            assert.equal(await p.text('#czErr'), '');
            assert.equal((await p.invokes('prepare_clone')).length, 2);
            assertNoErrors(assert, p);
        });
    }
});

test('the source line: an install folder that is no text leaves it empty, a long one is cut to the line', async (t) => {
    const long = '/games/' + 'o'.repeat(400);
    for (const [name, dir, want] of [
        ['no text', { toString: 0 }, ''],
        ['400 characters', long, 'Your game: ' + long.slice(0, 255) + '\u2026'],
    ]) {
        await t.test(name, async () => {
            const load = { value: { ...CLONE_NEEDED.value, original_dir: dir } };
            const p = await env.open({ clock: true, save: SIGNED_IN, bridge: { replies: needsClone({ load }) } });
            await p.settle(5);
            assert.equal(await p.page.locator('#cloneWizard').isHidden(), false);
            assert.equal(await p.text('#czFrom'), want);
            assertNoErrors(assert, p);
        });
    }
});

test('no clone needed: the wizard stays hidden', async () => {
    const p = await env.open({ clock: true });
    await p.settle(5);
    assert.equal(await p.page.locator('#cloneWizard').isHidden(), true);
    assert.equal(await p.text('#czFrom'), '');
});

// What the player sees of the wizard; the bar's width as a number, so an unset width and 0 % read alike.
const wizardState = (p) =>
    p.page.evaluate(() => ({
        shown: !document.getElementById('cloneWizard').hidden,
        progress: !document.getElementById('czProg').hidden,
        bar: parseFloat(document.getElementById('czFill').style.width || '0'),
        label: document.getElementById('czLabel').textContent,
        error: document.getElementById('czErr').textContent,
        button: document.getElementById('czGo').textContent,
        enabled: !document.getElementById('czGo').disabled,
    }));

const CLONED = { value: loadResult({}, { original_dir: ORIGINAL }) };
const CLONE_OK = { value: { ok: true, dir: '/d/game', error: null } };

test('after a successful setup the new copy is checked and verified, and PLAY waits for the verification', async () => {
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: needsClone({
                load: [CLONE_NEEDED, CLONED],
                prepare_clone: CLONE_OK,
                verify_install: { hold: true },
                play: { hold: true },
            }),
        },
    });
    await p.settle(5);
    // No game folder at start: nothing to verify, so the served files can only come with the new copy.
    assert.deepEqual(await p.invokes('verify_install'), []);
    await p.page.click('#czGo');
    await p.settle(701);
    assert.equal(await p.page.locator('#cloneWizard').isHidden(), true);
    const cmds = await p.commands();
    const after = cmds.slice(cmds.indexOf('prepare_clone') + 1);
    assert.deepEqual(
        after.filter((c) => ['load', 'check_updates', 'verify_install', 'play'].includes(c)),
        ['load', 'check_updates', 'verify_install'],
    );
    assert.deepEqual((await p.invokes('verify_install'))[0], { host: 'gateway.orvanhold.invalid', full: false });

    // PLAY while that verification still runs: nothing is launched until it has answered.
    await p.page.evaluate(async () => {
        (await import('/js/ui.js')).setView('match');
        (await import('/js/match.js')).playGoto(['quick', '4']);
    });
    await p.page.click('#play');
    await p.settle(6000);
    assert.deepEqual(await p.invokes('play'), []);
    assert.equal(await p.text('#play .play-label'), 'CHECKING FILES\u2026');
    assert.equal(await p.page.locator('#play').isDisabled(), true);
    await p.fake((r) => window.__fake.release('verify_install', r), {
        value: verifyReport({
            checked: 40,
            repaired: ['BuildingBlocks/arena_link.dll', 'BuildingBlocks/zz_quickmatch.dll'],
        }),
    });
    // The loading image is drawn for real, outside the fake clock: its end is awaited in real time, bounded.
    for (let i = 0; i < 300 && (await p.invokes('play')).length === 0; i++) {
        await new Promise((r) => setTimeout(r, 10));
        await p.settle(5);
    }
    assert.equal((await p.invokes('play')).length, 1);
    assert.ok((await p.toasts()).includes('\u2713 Updated 2 game file(s).'));
    assertNoErrors(assert, p);
});

test('the wizard offered again after the game data was removed is at rest, as on a first start', async () => {
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: needsClone({
                load: [CLONE_NEEDED, CLONED, CLONE_NEEDED],
                prepare_clone: CLONE_OK,
                uninstall_game_data: { value: { ok: true, path: '/home/p/.local/share/QuellmoorVantor', error: null } },
            }),
        },
    });
    await p.settle(5);
    const rest = await wizardState(p);
    assert.deepEqual(rest, {
        shown: true,
        progress: false,
        bar: 0,
        label: 'Starting\u2026',
        error: '',
        button: 'Set up & play \u25BA',
        enabled: true,
    });
    await p.page.click('#czGo');
    await p.settle(1);
    assert.equal(await label(p), 'Done!');
    await p.settle(700);
    assert.equal((await wizardState(p)).shown, false);

    await p.page.click('#navSettings');
    await p.page.click('#inUninstall');
    await p.page.click('#inUnGo');
    await p.settle(5);
    assert.equal((await p.invokes('load')).length, 3);
    assert.deepEqual(await wizardState(p), rest);
    assertNoErrors(assert, p);
});
