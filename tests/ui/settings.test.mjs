// Settings view: resolution fallbacks, capability rows, the debounced server field, the HD switch, the account
// panel and the gear's way back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, loadResult, assertNoErrors, screenshot } from './harness.mjs';

const env = usePage();

// The social rail lies over the page's right side; closed, it leaves every switch of the view to the pointer.
const SIGNED_IN = {
    session: { name: 'Deyro', server: 'play.example', token: null },
    settings: { server: 'play.example', socialOpen: false },
};
const NO_SIZE = { width: 0, height: 0 };
const HD_MISSING = 'HD texture pack isn\'t installed \u2014 run "Check for updates" to download it.';

// Runs `load` and the reconcile again, with the saved resolution set first.
const reload = (p, res) =>
    p.page.evaluate(async (r) => {
        if (r !== undefined) (await import('/js/state.js')).SAVE.settings.res = r;
        await (await import('/js/boot.js')).refresh();
    }, res);

const options = (p) => p.page.locator('#stRes option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
const classOn = (p, id) => p.page.locator('#' + id).evaluate((el) => el.classList.contains('on'));
// A click that reaches the element whether or not it is shown.
const rawClick = (p, id) => p.page.locator('#' + id).evaluate((el) => el.click());

// Settings shown with the HD set on offer and switched off, every set_textures call held until released.
async function openHdSwitch() {
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: liveReplies({
                load: { value: loadResult({ hd_textures: false }, { hd_available: true }) },
                set_textures: { hold: true },
            }),
        },
    });
    await p.settle(5);
    await p.page.click('#navSettings');
    return p;
}

test('resolution list: the load list, the preview fallback and the replaced saved size', async (t) => {
    const PREVIEW = [
        ['1024x768', '1024 \u00D7 768'],
        ['1280x960', '1280 \u00D7 960'],
        ['1440x1080', '1440 \u00D7 1080'],
        ['1600x1200', '1600 \u00D7 1200'],
        ['1920x1440', '1920 \u00D7 1440'],
    ];
    const cases = [
        {
            name: 'listed size kept',
            list: [
                [1280, 960],
                [1600, 1200],
            ],
            saved: '1600x1200',
            want: '1600x1200',
        },
        {
            name: 'missing size becomes 1440x1080 when listed',
            list: [
                [1280, 960],
                [1440, 1080],
                [2048, 1536],
            ],
            saved: '1920x1440',
            want: '1440x1080',
        },
        {
            name: 'missing size becomes the first listed size',
            list: [
                [1600, 1200],
                [2048, 1536],
            ],
            saved: '1440x1080',
            want: '1600x1200',
        },
        {
            name: 'only two positive whole numbers make a size: 1 \u00D7 1 does, a zero side does not',
            list: [
                [0, 1080],
                [1, 1],
                [1280, 0],
                [1440, -1],
                [1.5, 2],
                [1600, 1200],
            ],
            offered: [
                [1, 1],
                [1600, 1200],
            ],
            saved: '1600x1200',
            want: '1600x1200',
        },
        { name: 'empty list offers the preview sizes', list: [], saved: '1024x768', want: '1024x768', preview: true },
        { name: 'empty list and a size of neither', list: [], saved: '800x600', want: '1440x1080', preview: true },
    ];
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: liveReplies({
                // The first answer is the start-up's; each case then loads once.
                load: [loadResult(NO_SIZE), ...cases.map((c) => loadResult(NO_SIZE, { resolutions: c.list }))].map(
                    (value) => ({ value }),
                ),
            }),
        },
    });
    await p.settle(5);
    for (const c of cases) {
        await t.test(c.name, async () => {
            await reload(p, c.saved);
            const want = c.preview ? PREVIEW : (c.offered || c.list).map(([w, h]) => [`${w}x${h}`, `${w} \u00D7 ${h}`]);
            assert.deepEqual(await options(p), want);
            assert.equal(await p.page.inputValue('#stRes'), c.want);
            assert.equal((await p.record()).settings.res, c.want, 'persisted');
            await p.settle(400);
            assert.deepEqual(await p.invokes('save'), [], 'the fallback is persisted without `save`');
        });
    }
    // Picking a size saves it through the debounced save.
    await p.page.click('#navSettings');
    await p.page.selectOption('#stRes', '1920x1440');
    await p.settle(301);
    const saves = await p.invokes('save');
    assert.equal(saves.length, 1);
    assert.deepEqual([saves[0].settings.width, saves[0].settings.height], [1920, 1440]);
    assertNoErrors(assert, p);
});

test('capability rows: missing ones stay hidden and ignore clicks; the gamescope arguments follow the switch', async () => {
    const p = await env.open({
        clock: true,
        save: { ...SIGNED_IN, settings: { ...SIGNED_IN.settings, gamescope_args: ' -W 1920 ' } },
        bridge: {
            replies: liveReplies({
                load: [
                    { value: loadResult({ gamescope_args: ' -W 1920 ' }) },
                    {
                        value: loadResult(
                            { gamescope_args: ' -W 1920 ' },
                            { hd_available: true, gamescope_available: true, proton_available: true },
                        ),
                    },
                ],
                set_textures: { value: null },
            }),
        },
    });
    await p.settle(5);
    await p.page.click('#navSettings');
    const shown = () =>
        p.page.evaluate(() =>
            ['hdRow', 'gsRow', 'ptRow', 'stGsArgs'].filter((id) => !document.getElementById(id).hidden),
        );
    assert.deepEqual(await shown(), []);
    const before = await p.record();
    for (const id of ['stHd', 'stGs', 'stProton']) await rawClick(p, id);
    await p.settle(400);
    assert.deepEqual((await p.record()).settings, before.settings, 'nothing changed');
    assert.deepEqual(await p.invokes('save'), []);
    assert.deepEqual(await p.invokes('set_textures'), []);

    await reload(p);
    assert.deepEqual(await shown(), ['hdRow', 'gsRow', 'ptRow'], 'gamescope available but off: no arguments field');
    await p.page.click('#stGs');
    assert.deepEqual(await shown(), ['hdRow', 'gsRow', 'ptRow', 'stGsArgs']);
    assert.equal(await p.page.inputValue('#stGsArgs'), ' -W 1920 ');
    assert.equal(await classOn(p, 'stGs'), true);
    await p.page.click('#stProton');
    await p.settle(301);
    const saves = await p.invokes('save');
    assert.equal(saves.length, 1, 'two quick changes, one save');
    assert.equal(saves[0].settings.gamescope, true);
    assert.equal(saves[0].settings.proton, true);
    assert.equal(saves[0].settings.gamescope_args, '-W 1920');
    await p.page.click('#stGs');
    assert.deepEqual(await shown(), ['hdRow', 'gsRow', 'ptRow']);
    assertNoErrors(assert, p);
});

test('typing in the server field sends one save 300 ms after the last key, with the trimmed host', async () => {
    const p = await env.open({ clock: true, save: SIGNED_IN });
    await p.settle(5);
    await p.page.click('#navSettings');
    assert.equal(await p.page.inputValue('#stServer'), 'play.example');
    assert.equal(await p.page.getAttribute('#stServer', 'placeholder'), 'gateway.orvanhold.invalid');
    await p.page.fill('#stServer', '');
    await p.page.type('#stServer', '  my.host:9000 ');
    await p.settle(299);
    assert.deepEqual(await p.invokes('save'), []);
    assert.equal((await p.record()).settings.server, '  my.host:9000 ', 'kept as typed at once');
    await p.settle(1);
    const saves = await p.invokes('save');
    assert.equal(saves.length, 1);
    assert.equal(saves[0].settings.host, 'my.host:9000');
    assertNoErrors(assert, p);
});

test('every settings control: the saved field and the record `save` sends, each way', async () => {
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            replies: liveReplies({
                load: { value: loadResult({}, { gamescope_available: true, proton_available: true }) },
            }),
        },
    });
    await p.settle(5);
    await p.page.click('#navSettings');
    const click = (id) => () => p.page.click('#' + id);
    const fill = (id, v) => () => p.page.fill('#' + id, v);
    const pick = (v) => () => p.page.selectOption('#stRes', v);
    // [what, the act, the saved key and its value, the record's fields that change, the switch's state or null]
    const steps = [
        ['auto sign-in on', click('stSkip'), ['skip_menu', true], { skip_menu: true }, ['stSkip', true]],
        ['auto sign-in off', click('stSkip'), ['skip_menu', false], { skip_menu: false }, ['stSkip', false]],
        ['full screen off', click('stFs'), ['fullscreen', false], { fullscreen: false }, ['stFs', false]],
        ['full screen on', click('stFs'), ['fullscreen', true], { fullscreen: true }, ['stFs', true]],
        ['controller on', click('stGamepad'), ['gamepad', true], { gamepad: true }, ['stGamepad', true]],
        ['controller off', click('stGamepad'), ['gamepad', false], { gamepad: false }, ['stGamepad', false]],
        ['Proton on', click('stProton'), ['proton', true], { proton: true }, ['stProton', true]],
        ['Proton off', click('stProton'), ['proton', false], { proton: false }, ['stProton', false]],
        ['gamescope on', click('stGs'), ['gamescope', true], { gamescope: true }, ['stGs', true]],
        ['gamescope arguments', fill('stGsArgs', ' -W 1 '), ['gamescope_args', ' -W 1 '], { gamescope_args: '-W 1' }],
        ['gamescope arguments emptied', fill('stGsArgs', ''), ['gamescope_args', ''], { gamescope_args: '' }, null],
        ['gamescope off', click('stGs'), ['gamescope', false], { gamescope: false }, ['stGs', false]],
        ['a resolution', pick('1920x1440'), ['res', '1920x1440'], { width: 1920, height: 1440 }, null],
        ['the resolution back', pick('1440x1080'), ['res', '1440x1080'], { width: 1440, height: 1080 }, null],
        ['a server', fill('stServer', ' my.host:9000 '), ['server', ' my.host:9000 '], { host: 'my.host:9000' }, null],
        ['server back', fill('stServer', 'play.example'), ['server', 'play.example'], { host: 'play.example' }, null],
    ];
    let record = {
        host: 'play.example',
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
    };
    for (const [what, act, [key, value], changes, sw] of steps) {
        const saves = (await p.invokes('save')).length;
        await act();
        assert.equal((await p.record()).settings[key], value, `${what}: saved at once`);
        if (sw) assert.equal(await classOn(p, sw[0]), sw[1], `${what}: the switch`);
        await p.settle(300);
        const sent = await p.invokes('save');
        assert.equal(sent.length, saves + 1, `${what}: one save`);
        record = { ...record, ...changes };
        assert.deepEqual(sent.at(-1).settings, record, `${what}: the record sent`);
    }
    assertNoErrors(assert, p);
});

test('HD switch: success, rejection, and overlapping clicks settle on the later click', async (t) => {
    const p = await openHdSwitch();
    const release = (answer) => p.fake((a) => window.__fake.release('set_textures', a), answer);
    const state = async () => ({
        on: await classOn(p, 'stHd'),
        saved: (await p.record()).settings.hd,
        hint: await p.text('#hdHint'),
    });
    const lastToast = async () => (await p.toasts()).at(-1);

    await t.test('success', async () => {
        await p.page.click('#stHd');
        assert.deepEqual(await state(), { on: true, saved: true, hint: 'switching\u2026' });
        await release({ value: null });
        await p.settle(1);
        assert.deepEqual(await state(), { on: true, saved: true, hint: 'HD \u00B7 applies next launch' });
        assert.equal(await lastToast(), '\u2713 HD textures on \u2014 applies on next launch.');
        assert.deepEqual(await p.invokes('set_textures'), [{ hd: true }]);
    });
    await t.test('rejection undoes the switch', async () => {
        await p.page.click('#stHd');
        assert.equal((await state()).on, false);
        await release({ error: HD_MISSING });
        await p.settle(1);
        assert.deepEqual(await state(), { on: true, saved: true, hint: 'AI-upscaled arena set \u00B7 next launch' });
        assert.equal(await lastToast(), '\u26A0 ' + HD_MISSING);
    });
    await t.test('an older rejection answering first does not undo the newer click', async () => {
        await p.page.click('#stHd'); // off
        await p.page.click('#stHd'); // on again
        await release({ error: 'copy Textures: No space left on device' });
        await p.settle(1);
        assert.deepEqual(
            await state(),
            { on: true, saved: true, hint: 'switching\u2026' },
            'the older answer decides nothing',
        );
        await release({ value: null });
        await p.settle(1);
        assert.deepEqual(await state(), { on: true, saved: true, hint: 'HD \u00B7 applies next launch' });
        assert.ok(!(await p.toasts()).includes('\u26A0 copy Textures: No space left on device'));
    });
    await t.test('a newer rejection falls back to what the older click switched to', async () => {
        await p.page.click('#stHd'); // off
        await p.page.click('#stHd'); // on again
        await release({ value: null });
        await p.settle(1);
        assert.equal((await state()).hint, 'switching\u2026');
        await release({ error: HD_MISSING });
        await p.settle(1);
        assert.deepEqual(await state(), { on: false, saved: false, hint: 'AI-upscaled arena set \u00B7 next launch' });
    });
    await p.settle(400);
    assert.deepEqual(await p.invokes('save'), [], 'the switch never goes through `save`');
    assertNoErrors(assert, p);
});

test('HD switch: two quick clicks end on the active set, whatever order the answers come in', async (t) => {
    // The back-end runs the calls in the order sent: the active set is the newer call's when it succeeded, else
    // the older call's when that one did, else the set from before the clicks (original).
    const OK = { value: null };
    const NO = { error: 'copy Textures: No space left on device' };
    const ON = { on: true, saved: true, hint: 'HD \u00B7 applies next launch' };
    const OFF = { on: false, saved: false, hint: 'original \u00B7 applies next launch' };
    const HD_ON = '\u2713 HD textures on \u2014 applies on next launch.';
    const BACK = '\u2713 Original textures restored \u2014 applies on next launch.';
    const cases = [
        {
            name: 'older success after newer refusal',
            answers: [
                ['newer', NO],
                ['older', OK],
            ],
            want: ON,
            toast: HD_ON,
        },
        {
            name: 'newer success after older refusal',
            answers: [
                ['older', NO],
                ['newer', OK],
            ],
            want: OFF,
            toast: BACK,
        },
        {
            name: 'older refusal after newer success',
            answers: [
                ['newer', OK],
                ['older', NO],
            ],
            want: OFF,
            toast: BACK,
        },
        {
            name: 'older success after newer success',
            answers: [
                ['newer', OK],
                ['older', OK],
            ],
            want: OFF,
            toast: BACK,
        },
        {
            name: 'both refused',
            answers: [
                ['newer', NO],
                ['older', NO],
            ],
            want: { on: false, saved: false, hint: 'AI-upscaled arena set \u00B7 next launch' },
            toast: '\u26A0 ' + NO.error,
        },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await openHdSwitch();
            await p.page.click('#stHd'); // on
            await p.page.click('#stHd'); // off again
            assert.deepEqual(await p.invokes('set_textures'), [{ hd: true }, { hd: false }]);
            for (const [which, answer] of c.answers) {
                const newest = which === 'newer';
                await p.fake((a) => window.__fake.release('set_textures', a.answer, a.newest), { answer, newest });
                await p.settle(1);
            }
            const state = {
                on: await classOn(p, 'stHd'),
                saved: (await p.record()).settings.hd,
                hint: await p.text('#hdHint'),
            };
            assert.deepEqual(state, c.want);
            assert.equal((await p.toasts()).at(-1), c.toast);
            assertNoErrors(assert, p);
        });
    }
});

test('account panel: password change, sign out everywhere and account deletion', async (t) => {
    const p = await env.open({
        clock: true,
        save: SIGNED_IN,
        bridge: {
            token: 'tok-7',
            replies: liveReplies({
                account_change_password: [
                    { value: { ok: false, error: '<b>Wrong</b> password.' } },
                    { value: { ok: false } },
                    { error: 'Command account_change_password not found' },
                    { value: { ok: false, error: { toString: 0 } } },
                    { value: { ok: true } },
                ],
                account_delete: [{ value: { ok: false, error: { toString: 0 } } }, { value: { ok: true } }],
                session_logout_all: { error: 'Couldn\u2019t reach the server.' },
            }),
        },
    });
    await p.settle(50);
    await p.page.click('#navMatch');
    await p.page.click('#navSettings');
    assert.equal(await p.page.locator('#drMe').isVisible(), true);
    assert.equal(await p.text('#drMeName'), 'Deyro');
    assert.equal(await p.text('#drMeState'), 'Online');
    assert.equal(await p.text('#drMeAv'), 'D');
    assert.equal(await p.page.locator('#acctBox').isVisible(), true);
    await screenshot(p.page, 'settings-signed-in.png');

    const change = async (cur, nw) => {
        await p.page.fill('#apCur', cur);
        await p.page.fill('#apNew', nw);
        await p.page.click('#apGo');
        await p.settle(1);
        return p.text('#apMsg');
    };
    await t.test('an empty field sends nothing', async () => {
        for (const [cur, nw] of [
            ['', ''],
            ['old', ''],
            ['', 'new'],
        ]) {
            assert.equal(await change(cur, nw), 'Fill in both fields.');
        }
        assert.deepEqual(await p.invokes('account_change_password'), []);
    });
    await t.test('refusals: the gateway text as text, else the fallback', async () => {
        assert.equal(await change('old', 'new'), '<b>Wrong</b> password.');
        assert.equal(await p.page.locator('#apMsg b').count(), 0);
        assert.equal(await change('old', 'new'), 'Could not update password.');
        assert.equal(await change('old', 'new'), 'Could not update password.');
        assert.equal(await change('old', 'new'), 'Could not update password.', 'an error that is no text');
    });
    await t.test('success replaces the password kept for tickets', async () => {
        assert.equal(await change(' old ', ' new pw '), 'Password updated.');
        assert.deepEqual((await p.invokes('account_change_password')).at(-1), {
            host: 'play.example',
            name: 'Deyro',
            current: ' old ',
            new: ' new pw ',
        });
        assert.equal(await p.page.inputValue('#apCur'), '');
        assert.equal(await p.page.inputValue('#apNew'), '');
        assert.equal(await p.page.evaluate(async () => (await import('/js/session.js')).sessionPass), ' new pw ');
        assert.equal((await p.toasts()).at(-1), '\u2713 Password updated.');
    });
    await t.test('deletion: empty password does nothing, a refusal toasts the fallback', async () => {
        await p.page.click('#apDelete');
        assert.equal(await p.page.locator('#apDel').isVisible(), true);
        assert.equal(await p.page.evaluate(() => document.activeElement.id), 'apDelPw');
        await p.page.click('#apDelGo');
        await p.settle(1);
        assert.deepEqual(await p.invokes('account_delete'), []);
        await p.page.fill('#apDelPw', 'pw');
        await p.page.click('#apDelGo');
        await p.settle(1);
        assert.equal((await p.toasts()).at(-1), '\u26A0 Could not delete account \u2014 check your password.');
        assert.equal(
            await p.page.locator('#login').evaluate((el) => el.classList.contains('hide')),
            true,
            'still signed in',
        );
    });
    await t.test('sign out everywhere signs out when the call fails, and returns to the view before', async () => {
        await p.page.click('#apLogoutAll');
        await p.settle(5);
        assert.deepEqual(await p.invokes('session_logout_all'), [{ host: 'play.example', token: 'tok-7' }]);
        assert.ok((await p.toasts()).includes('\u2713 Signed out.'));
        assert.equal(await p.page.evaluate(() => document.querySelector('.app').dataset.view), 'match');
        assert.equal((await p.record()).session, null);
        assert.equal(await p.page.locator('#login').evaluate((el) => el.classList.contains('hide')), false);
        // The next fill shows the signed-out panel: no header, no account card, delete box closed, fields empty.
        await p.page.evaluate(async () => (await import('/js/settings.js')).syncDrawer());
        const panel = await p.page.evaluate(() => ({
            header: !document.getElementById('drMe').hidden,
            account: !document.getElementById('acctSec').hidden,
            del: !document.getElementById('apDel').hidden,
            pw: document.getElementById('apDelPw').value,
        }));
        assert.deepEqual(panel, { header: false, account: false, del: false, pw: '' });
    });
    await t.test('a confirmed deletion toasts and signs out', async () => {
        await p.page.evaluate(async () => {
            (await import('/js/state.js')).SAVE.session = { name: 'Deyro', server: 'play.example', token: null };
            (await import('/js/ui.js')).setView('settings');
        });
        await p.page.locator('#login').evaluate((el) => el.classList.add('hide'));
        await p.page.click('#apDelete');
        await p.page.fill('#apDelPw', 'pw');
        await p.page.click('#apDelGo');
        await p.settle(5);
        assert.deepEqual((await p.invokes('account_delete')).at(-1), {
            host: 'play.example',
            name: 'Deyro',
            password: 'pw',
        });
        assert.ok((await p.toasts()).includes('\u2713 Your account has been deleted.'));
        assert.equal((await p.record()).session, null);
        assert.notEqual(await p.page.evaluate(() => document.querySelector('.app').dataset.view), 'settings');
    });
    assertNoErrors(assert, p);
});

test('sign out everywhere: the notice says every device only when the gateway said ok', async (t) => {
    const cases = [
        ['ok', { value: { ok: true } }, '\u2713 Signed out on every device.'],
        ['refused', { value: { ok: false, error: 'Not signed in.' } }, '\u2713 Signed out.'],
        ['an answer without ok', { value: { error: null } }, '\u2713 Signed out.'],
        ['rejected', { error: 'Couldn\u2019t reach the server.' }, '\u2713 Signed out.'],
    ];
    for (const [name, answer, told] of cases) {
        await t.test(name, async () => {
            const p = await env.open({
                save: SIGNED_IN,
                bridge: { token: 'tok-7', replies: liveReplies({ session_logout_all: answer }) },
            });
            await p.settle(50);
            await p.page.click('#navSettings');
            await p.page.click('#apLogoutAll');
            await p.settle(20);
            assert.deepEqual(await p.invokes('session_logout_all'), [{ host: 'play.example', token: 'tok-7' }]);
            const toasts = await p.toasts();
            assert.equal(toasts.filter((x) => x.startsWith('\u2713 Signed out')).join('|'), told);
            assert.equal((await p.record()).session, null, 'signed out in every case');
            assertNoErrors(assert, p);
        });
    }
});

test('account answers after another sign-in: the newer account keeps its password and stays signed in', async (t) => {
    const cases = [
        [
            'a password change',
            'account_change_password',
            async (p) => {
                await p.page.fill('#apCur', 'old');
                await p.page.fill('#apNew', 'new-deyro');
                await p.page.click('#apGo');
            },
            '\u2713 Password updated.',
        ],
        [
            'an account deletion',
            'account_delete',
            async (p) => {
                await p.page.click('#apDelete');
                await p.page.fill('#apDelPw', 'pw-deyro');
                await p.page.click('#apDelGo');
            },
            '\u2713 Your account has been deleted.',
        ],
    ];
    for (const [name, cmd, ask, told] of cases) {
        await t.test(name, async () => {
            const p = await env.open({
                clock: true,
                save: SIGNED_IN,
                bridge: {
                    replies: liveReplies({
                        [cmd]: { hold: true },
                        gw_login: { value: { ok: true, screen_name: 'Other', error: null } },
                        session_login: { value: { ok: true, token: 'tok-other' } },
                    }),
                },
            });
            await p.settle(50);
            await p.page.evaluate(async () => (await import('/js/session.js')).setSessionPass('pw-deyro'));
            await p.page.click('#navSettings');
            await ask(p);
            await p.settle(1);
            assert.deepEqual(await p.fake(() => window.__fake.held()), [cmd]);
            await p.page.evaluate(async () => (await import('/js/session.js')).signOut());
            await p.page.fill('#liUser', 'other');
            await p.page.fill('#liPass', 'pw-other');
            await p.page.click('#liGo');
            await p.settle(30);
            await p.fake((c) => window.__fake.release(c, { value: { ok: true } }), cmd);
            await p.settle(5);
            assert.ok((await p.toasts()).includes(told), 'what the gateway did is still told');
            const rec = await p.record();
            assert.equal(rec.session && rec.session.name, 'Other', 'the newer account stays signed in');
            assert.equal(await p.fake(() => window.__fake.token()), 'tok-other');
            assert.equal(await p.page.evaluate(async () => (await import('/js/session.js')).sessionPass), 'pw-other');
            const gateHidden = await p.page.locator('#login').evaluate((el) => el.classList.contains('hide'));
            assert.equal(gateHidden, true);
            assertNoErrors(assert, p);
        });
    }
});

test('a long account name: cut to a line in the header, whole in the account commands', async () => {
    const name = 'N' + 'n'.repeat(399);
    const p = await env.open({
        clock: true,
        save: { ...SIGNED_IN, session: { ...SIGNED_IN.session, name } },
        bridge: { replies: liveReplies({ account_change_password: { value: { ok: true } } }) },
    });
    await p.settle(20);
    await p.page.click('#navSettings');
    assert.equal(await p.text('#drMeName'), name.slice(0, 255) + '\u2026');
    assert.equal(await p.text('#drMeAv'), 'N');
    await p.page.fill('#apCur', 'old');
    await p.page.fill('#apNew', 'new');
    await p.page.click('#apGo');
    await p.settle(1);
    assert.equal((await p.invokes('account_change_password'))[0].name, name);
    assertNoErrors(assert, p);
});

test('the gear returns to the view it was opened from, also after two openings through the account menu', async () => {
    // The account menu is opened from the rail's own row.
    const p = await env.open({ save: { ...SIGNED_IN, settings: { ...SIGNED_IN.settings, socialOpen: true } } });
    await p.settle(30);
    const view = () => p.page.evaluate(() => document.querySelector('.app').dataset.view);
    await p.page.click('#navMatch');
    await p.page.click('#navSettings');
    assert.equal(await view(), 'settings');
    assert.equal(await p.page.locator('#navSettings').evaluate((el) => el.classList.contains('on')), true);
    await p.page.click('#navSettings');
    assert.equal(await view(), 'match');

    await p.page.click('#navNews');
    for (let i = 0; i < 2; i++) {
        await p.page.click('#frMe');
        await p.page.click('#amSettings');
        assert.equal(await view(), 'settings');
        assert.equal(await p.page.locator('#acctMenu').evaluate((el) => el.classList.contains('open')), false);
    }
    await p.page.click('#navSettings');
    assert.equal(await view(), 'ranks');
    assertNoErrors(assert, p);
});
