// The in-window game menu: set-up and routing, texture scale and placement, the sign-in texts, the window's
// operations on entering and leaving, the hub, and the page without the host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, symlinkSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { usePage, liveReplies, assertNoErrors, screenshot, REPO } from './harness.mjs';

const env = usePage();

const FIXTURES = path.join(REPO, 'tests', 'fixtures', 'menu');
const BG = 'tex_mnu_title_bg.jpg';
const WAIT = { timeout: 10000 };
const XSS = '<img src=x onerror="window.__pwned=1">';

let folders = 0;
// A texture folder below the served files: the HD-sized test set, or the original set's background, or a
// background that is a link out of the allowed folder.
function textureFolder({ original = false, bgLinkedOut = false, name = `set${++folders}` } = {}) {
    const dir = path.join(env.files, name, 'game', 'Textures');
    mkdirSync(dir, { recursive: true });
    for (const f of readdirSync(path.join(FIXTURES, 'Textures'))) {
        if (!(bgLinkedOut && f === BG)) copyFileSync(path.join(FIXTURES, 'Textures', f), path.join(dir, f));
    }
    if (original) copyFileSync(path.join(FIXTURES, 'original', BG), path.join(dir, BG));
    if (bgLinkedOut) {
        const outside = mkdtempSync(path.join(os.tmpdir(), 'qv-ui-outside-'));
        copyFileSync(path.join(FIXTURES, 'Textures', BG), path.join(outside, BG));
        symlinkSync(path.join(outside, BG), path.join(dir, BG));
    }
    return dir;
}

const menuInit = (dir, host = '') => ({
    value: { found: dir !== null, game_dir: dir && path.dirname(path.dirname(dir)), textures_dir: dir, host },
});

let opens = 0;
// The page loaded on a menu address; a fresh query each time makes it a full load, not a fragment change.
async function openMenu(hash, { menu, replies = {}, window: win, clock = false, bridge = true } = {}) {
    const p = await env.open({
        clock,
        bridge: bridge && { replies: liveReplies({ menu_init: menu, ...replies }), window: win },
        query: `?menu=${++opens}${hash}`,
    });
    if (hash.startsWith('#/menu'))
        await p.page.waitForFunction(() => document.body.classList.contains('in-menu'), null, WAIT);
    return p;
}

// Every picture of the stage has loaded or failed.
const texturesSettled = (p) =>
    p.page.waitForFunction(
        () => [...document.querySelectorAll('#mnuStage img')].every((i) => !i.src || i.complete),
        null,
        WAIT,
    );

// An element's box in stage pixels, rounded to tenths.
function stageBox(p, sel) {
    return p.page.evaluate((s) => {
        const st = document.getElementById('mnuStage').getBoundingClientRect();
        const k = st.width / 800;
        const r = document.querySelector(s).getBoundingClientRect();
        const t = (v) => Math.round((v / k) * 10) / 10;
        return { x: t(r.left - st.left), y: t(r.top - st.top), w: t(r.width), h: t(r.height) };
    }, sel);
}

// The page's console held nothing but the refusals of texture files (a status of 403 or 404 from the scheme).
function assertOnlyTextureRefusals(p, status) {
    const others = p.errors.filter((e) => !(e.includes(`status of ${status}`) && e.includes('/__file')));
    assert.deepEqual(others, [], 'page logged errors');
    assert.ok(p.errors.length > 0, 'a texture was refused');
}

const windowOps = (p) => p.fake(() => window.__fake.windowOps());
const hash = (p) => p.page.evaluate(() => location.hash);
const setHash = (p, h) => p.page.evaluate((x) => (location.hash = x), h);
// Goes to a menu address and waits until its screen, not the one before, is on the stage.
async function showScreen(p, h) {
    await p.page.evaluate((x) => {
        document.querySelector('#mnuStage > *')?.setAttribute('data-old', '');
        location.hash = x;
    }, h);
    await p.page.waitForFunction(
        () => {
            const first = document.querySelector('#mnuStage > *');
            return first && !first.hasAttribute('data-old');
        },
        null,
        WAIT,
    );
}
const panelPlaced = (p) =>
    p.page.waitForFunction(() => document.querySelector('.mnu-panel')?.hidden === false, null, WAIT);
const inMenu = (p) => p.page.evaluate(() => document.body.classList.contains('in-menu'));
const waitHash = (p, h) => p.page.waitForFunction((x) => location.hash === x, h, WAIT);

test('opened on "#/menu/login": one menu_init, the window made resizable and maximised, the sign-in panel laid out, the stage fitted', async () => {
    const p = await openMenu('#/menu/login', { menu: menuInit(textureFolder(), 'play.example') });
    await panelPlaced(p);
    await texturesSettled(p);
    assert.equal((await p.commands()).filter((c) => c === 'menu_init').length, 1);
    assert.deepEqual(await p.invokes('menu_init'), [{}]);
    assert.deepEqual(await windowOps(p), [['set_resizable', { value: true }], 'maximize']);
    assert.equal(await p.page.locator('.app').isVisible(), false);
    assert.equal(await p.page.locator('#menu-view').isVisible(), true);
    // A card the launcher's modules put on the body (the repair card, say) stays out of the menu's sight.
    await p.page.evaluate(() => {
        const card = document.createElement('div');
        card.id = 'vfyCard';
        card.className = 'vfy-card';
        card.textContent = 'GAME FILES NEED REPAIR';
        document.body.append(card);
    });
    assert.equal(await p.page.locator('#vfyCard').isVisible(), false);
    await p.page.evaluate(() => document.getElementById('vfyCard').remove());
    assert.equal(await p.text('#mnuFs'), '\u26F6');
    assert.equal(await p.page.getAttribute('#mnuFs', 'title'), 'Fullscreen');
    assert.equal(await p.text('#mnuBack'), '\u2715');
    assert.equal(await p.page.getAttribute('#mnuBack', 'title'), 'Back to launcher');

    // The HD panel (760 by 620) drawn at half size in the middle of the stage; the inputs over its dark boxes.
    assert.deepEqual(await stageBox(p, '.mnu-panel'), { x: 210, y: 145, w: 380, h: 310 });
    const inputs = await p.page.$$eval('.mnu-in', (all) =>
        all.map((i) => ({
            left: parseFloat(i.style.left),
            top: parseFloat(i.style.top),
            width: parseFloat(i.style.width),
            height: parseFloat(i.style.height),
            font: getComputedStyle(i).fontSize,
            placeholder: i.placeholder,
            type: i.type,
            spellcheck: i.spellcheck,
            autocomplete: i.autocomplete,
        })),
    );
    const near = (a, b) => Math.abs(a - b) < 0.01;
    assert.ok(near(inputs[0].left, 0.275 * 380) && near(inputs[0].width, 0.43 * 380), JSON.stringify(inputs[0]));
    assert.ok(near(inputs[0].top, 0.235 * 310) && near(inputs[1].top, 0.375 * 310), JSON.stringify(inputs));
    assert.ok(near(inputs[1].height, 0.085 * 310), JSON.stringify(inputs[1]));
    assert.deepEqual(
        inputs.map((i) => [i.font, i.placeholder, i.type]),
        [
            ['16px', 'name', 'text'],
            ['16px', '\u2022\u2022\u2022\u2022', 'password'],
        ],
    );
    assert.equal(inputs[0].spellcheck, false);
    assert.equal(inputs[0].autocomplete, 'off');
    assert.deepEqual(await stageBox(p, '.mnu-err'), { x: 210, y: 145 + 0.86 * 310, w: 380, h: 16 });
    // The action row hangs 24 px above the panel's foot, the skip box 40 px below it.
    const actions = await stageBox(p, '.mnu-actions');
    assert.deepEqual([actions.y, actions.w, actions.x + actions.w / 2], [145 + 310 - 24, 150 + 14 + 150, 400]);
    const skip = await stageBox(p, '.mnu-skip');
    assert.deepEqual([skip.y, Math.round(skip.x + skip.w / 2)], [145 + 310 + 40, 400]);
    assert.equal(await p.text('.mnu-skip'), 'Skip login (testing)');
    await p.page.waitForFunction(
        () => document.activeElement && document.activeElement.placeholder === 'name',
        null,
        WAIT,
    );

    // The same screen at the size of the real window's test screen, for comparing the two pictures.
    await p.page.setViewportSize({ width: 1920, height: 1080 });
    try {
        await p.page.evaluate(() => document.fonts.ready);
        await p.page.focus('.mnu-in');
        await screenshot(p.page, 'menu-sign-in.png');
    } finally {
        await p.page.setViewportSize({ width: 1456, height: 910 });
    }

    // Pointer states of a texture button: hovered, pressed, released, left.
    const face = () =>
        p.page.$eval('.mnu-actions .mnu-btn img', (i) => i.getAttribute('src').replace(/.*_(\d)\.png$/, '$1'));
    // The stage is fitted again after the resize: the button's box is read once it holds still.
    const button = p.page.locator('.mnu-actions .mnu-btn').first();
    let box = await button.boundingBox();
    for (let i = 0; i < 50; i++) {
        await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        const now = await button.boundingBox();
        if (now.x === box.x && now.y === box.y && now.width === box.width) break;
        box = now;
    }
    const faces = [await face()];
    await p.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    faces.push(await face());
    await p.page.mouse.down();
    faces.push(await face());
    await p.page.mouse.up();
    faces.push(await face());
    await p.page.mouse.move(5, 5);
    faces.push(await face());
    assert.deepEqual(faces, ['1', '2', '3', '2', '1']);
    // The submit press with an empty name.
    assert.equal(await p.text('.mnu-err'), 'Enter a name.');

    // The stage keeps 4:3 and is centred at any window size.
    const sizes = [
        { size: { width: 1456, height: 910 }, s: Math.min(1456 / 800, 910 / 600) },
        { size: { width: 1600, height: 900 }, s: 1.5 },
        { size: { width: 1000, height: 1000 }, s: 1.25 },
    ];
    try {
        for (const c of sizes) {
            await p.page.setViewportSize(c.size);
            const r = await p.page.waitForFunction(
                (want) => {
                    const b = document.getElementById('mnuStage').getBoundingClientRect();
                    return Math.abs(b.width - 800 * want) < 0.5 ? b.toJSON() : null;
                },
                c.s,
                WAIT,
            );
            const b = await r.jsonValue();
            const round = (v) => Math.round(v * 10) / 10;
            assert.deepEqual(
                [b.width, b.height, b.left, b.top].map(round),
                [800 * c.s, 600 * c.s, (c.size.width - 800 * c.s) / 2, (c.size.height - 600 * c.s) / 2].map(round),
                JSON.stringify(c.size),
            );
        }
    } finally {
        await p.page.setViewportSize({ width: 1456, height: 910 });
    }

    assertNoErrors(assert, p);
});

test('the fullscreen control is drawn as its glyph, not as the box of a glyph no face has', async () => {
    const p = await openMenu('#/menu/login', { menu: menuInit(null) });
    await p.page.mouse.move(5, 900);
    await p.page.evaluate(() => document.fonts.ready);
    const control = p.page.locator('#mnuFs');
    const drawn = await control.screenshot();
    // The same control holding only the given text: a code point no face carries draws the missing-glyph box.
    const holding = async (content) => {
        await p.page.evaluate((c) => {
            const b = document.getElementById('mnuFs');
            b.__kept = [...b.childNodes];
            b.replaceChildren(c);
        }, content);
        try {
            return await control.screenshot();
        } finally {
            await p.page.evaluate(() => {
                const b = document.getElementById('mnuFs');
                b.replaceChildren(...b.__kept);
            });
        }
    };
    assert.ok(!drawn.equals(await holding('\u{10FFFD}')), 'drawn as the missing-glyph box');
    assert.ok(!drawn.equals(await holding('')), 'nothing drawn');
    // Drawn in the control's gold at the glyph's size, and the control's text is still the glyph.
    const glyph = await p.page.evaluate(() => {
        const svg = document.querySelector('#mnuFs svg');
        const r = svg.getBoundingClientRect();
        const box = svg.getBBox();
        const painted = box.width > 0 && box.height > 0;
        return { w: r.width, h: r.height, painted, stroke: getComputedStyle(svg).stroke };
    });
    assert.deepEqual(glyph, { w: 15, h: 15, painted: true, stroke: 'rgb(255, 211, 107)' });
    assert.equal(await p.text('#mnuFs'), '\u26F6');
    assertNoErrors(assert, p);
});

test('title screens: textures at their pixel size over the set scale, the folder reaching the file URLs whole', async (t) => {
    const cases = [
        {
            name: 'HD set (1600 px background): drawn at half size',
            folder: () => textureFolder(),
            button: 200,
            logo: 450,
            bg: 1600,
        },
        {
            name: 'original set (800 px background) in a folder with quotes, blanks, "#", "%" and non-ASCII letters',
            folder: () => textureFolder({ original: true, name: `it's "odd" #1 100% \u00dcml\u00e4ut` }),
            button: 400,
            logo: 900,
            bg: 800,
        },
        // Refused by the scheme: its layer stays empty and the scale keeps its default.
        {
            name: 'background refused (a link out of the folder)',
            folder: () => textureFolder({ bgLinkedOut: true }),
            button: 200,
            logo: 450,
            bg: 0,
            refused: 403,
        },
        // Joined with a backslash; such a path names no file here, so nothing loads and nothing gets a width.
        {
            name: 'a folder with backslashes',
            folder: () => 'C:\\Games\\Orvanhold\\game\\Textures',
            sep: '\\',
            bg: 0,
            refused: 404,
        },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const dir = c.folder();
            const p = await openMenu('#/menu', { menu: menuInit(dir) });
            await texturesSettled(p);
            const seen = await p.page.evaluate(
                ([d, sep]) => ({
                    want: window.__QV_BRIDGE__.fileUrl(d + sep + 'tex_mnu_title_bg.jpg'),
                    src: document.querySelector('.mnu-bg').getAttribute('src'),
                    bg: document.querySelector('.mnu-bg').naturalWidth,
                    images: document.querySelectorAll('#mnuStage img').length,
                    labels: [...document.querySelectorAll('.mnu-col .mnu-btn')].map((b) =>
                        b.getAttribute('aria-label'),
                    ),
                }),
                [dir, c.sep || '/'],
            );
            assert.equal(seen.src, seen.want);
            assert.equal(seen.bg, c.bg);
            // The background, the logo and two buttons: nothing else came out of the folder's name.
            assert.equal(seen.images, 4);
            assert.deepEqual(seen.labels, ['Sign in', 'Play']);
            if (c.button) {
                await p.page.waitForFunction(
                    () => [...document.querySelectorAll('.mnu-col img')].every((i) => i.style.width),
                    null,
                    WAIT,
                );
                // The logo centred on x = 520, 46 px down; the column of two buttons from 360 px down, 12 px apart.
                const logo = await stageBox(p, '.mnu-logo');
                assert.deepEqual([logo.w, logo.x + logo.w / 2, logo.y], [c.logo, 520, 46]);
                const first = await stageBox(p, '.mnu-col .mnu-btn:nth-child(1)');
                const second = await stageBox(p, '.mnu-col .mnu-btn:nth-child(2)');
                assert.deepEqual([first.w, first.x + first.w / 2, first.y], [c.button, 520, 360]);
                assert.equal(second.y, first.y + first.h + 12);
            } else {
                assert.deepEqual(await p.page.$$eval('#mnuStage img', (all) => all.map((i) => i.style.width)), [
                    '',
                    '',
                    '',
                    '',
                ]);
            }
            if (c.refused) assertOnlyTextureRefusals(p, c.refused);
            else assertNoErrors(assert, p);
        });
    }
});

test('sign-in: every text, the skip box and its stored value, the host and the trimmed name', async (t) => {
    const logins = [
        { value: { ok: true, screen_name: 'Hero', error: null } },
        { value: { ok: true, screen_name: XSS, error: null } },
        { value: { ok: false, screen_name: '', error: XSS } },
        { value: { ok: false, screen_name: '', error: null } },
        { value: { ok: false, screen_name: '', error: '' } },
        { error: 'Couldn\u2019t reach the server.' },
    ];
    const p = await openMenu('#/menu/login', {
        menu: menuInit(textureFolder(), 'play.example'),
        replies: { gw_login: logins },
    });
    const cases = [
        { name: 'no name', user: '   ', pass: 'pw', err: 'Enter a name.', focus: 'name', logins: 0 },
        {
            name: 'skip without a password',
            skip: true,
            user: 'hero',
            pass: '',
            err: 'Skip needs a password too.',
            focus: '\u2022\u2022\u2022\u2022',
            logins: 0,
            stored: '1',
        },
        {
            name: 'skip with a password',
            skip: true,
            user: ' hero ',
            pass: 'x',
            toast: 'Skipped login \u2014 hero (testing)',
            hub: true,
            logins: 0,
            stored: '1',
        },
        {
            name: 'signed in with the gateway spelling',
            skip: false,
            user: '  hero  ',
            pass: ' pw ',
            toast: 'Welcome, Hero',
            hub: true,
            logins: 1,
            stored: '0',
            sent: { host: 'play.example', username: 'hero', password: ' pw ' },
        },
        {
            name: 'signed in with markup in the name',
            user: 'hero',
            pass: 'pw',
            toast: `Welcome, ${XSS}`,
            hub: true,
            logins: 2,
        },
        { name: 'refused with markup in the text', user: 'hero', pass: 'pw', err: XSS, logins: 3, stored: '0' },
        { name: 'refused without a text', user: 'hero', pass: 'pw', err: 'Login failed.', logins: 4 },
        { name: 'refused with an empty text', user: 'hero', pass: 'pw', err: 'Login failed.', logins: 5 },
        { name: 'the call rejected', user: 'hero', pass: 'pw', err: 'Couldn\u2019t reach the server.', logins: 6 },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            await showScreen(p, '#/menu');
            await showScreen(p, '#/menu/login');
            await panelPlaced(p);
            const box = p.page.locator('.mnu-skip input');
            if (c.skip !== undefined && (await box.isChecked()) !== c.skip) await box.click();
            await p.page.fill('.mnu-in[type=text]', c.user);
            await p.page.fill('.mnu-in[type=password]', c.pass);
            // Enter in the name moves to the password; Enter there submits.
            await p.page.press('.mnu-in[type=text]', 'Enter');
            assert.equal(await p.page.evaluate(() => document.activeElement.type), 'password');
            const toastsBefore = await p.text('#mnuToast');
            await p.page.keyboard.press('Enter');
            if (c.hub) {
                await waitHash(p, '#/menu/main');
                assert.equal(await p.text('#mnuToast'), c.toast);
                assert.equal(await p.page.locator('#mnuToast.show').count(), 1);
            } else {
                await p.page.waitForFunction((e) => document.querySelector('.mnu-err').textContent === e, c.err, WAIT);
                assert.equal(await hash(p), '#/menu/login');
                assert.equal(await p.text('#mnuToast'), toastsBefore);
            }
            if (c.focus) {
                assert.equal(await p.page.evaluate(() => document.activeElement.placeholder), c.focus);
            }
            const sent = await p.invokes('gw_login');
            assert.equal(sent.length, c.logins);
            if (c.sent) assert.deepEqual(sent.at(-1), c.sent);
            if (c.stored) assert.equal(await p.page.evaluate(() => localStorage.getItem('mnu_skip_login')), c.stored);
            assert.equal(await p.page.locator('img[src="x"]').count(), 0);
            assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
        });
    }
    assertNoErrors(assert, p);
});

test('sign-in: the built-in host when the game has none, no second call while one runs, the stored skip box', async () => {
    const p = await openMenu('#/menu/login', {
        menu: menuInit(textureFolder()),
        replies: { gw_login: { hold: true } },
    });
    await panelPlaced(p);
    assert.equal(await p.page.locator('.mnu-skip input').isChecked(), false);
    await p.page.fill('.mnu-in[type=text]', 'hero');
    await p.page.fill('.mnu-in[type=password]', 'pw');
    const submit = p.page.locator('.mnu-actions .mnu-btn').first();
    await submit.click();
    await p.page.waitForFunction(() => window.__fake.held().includes('gw_login'), null, WAIT);
    // While it runs: neither a click nor Enter sends anything.
    await submit.click({ force: true });
    await p.page.press('.mnu-in[type=password]', 'Enter');
    await p.settle();
    const host = await p.page.getAttribute('meta[name="qv-default-host"]', 'content');
    assert.deepEqual(await p.invokes('gw_login'), [{ host, username: 'hero', password: 'pw' }]);
    await p.fake(() => window.__fake.release('gw_login', { value: { ok: true, screen_name: null, error: null } }));
    await waitHash(p, '#/menu/main');
    assert.equal(await p.text('#mnuToast'), 'Welcome, hero');

    // A stored "1" ticks the box of the next sign-in screen; anything else leaves it clear.
    for (const [stored, ticked] of [
        ['1', true],
        ['yes', false],
        ['0', false],
    ]) {
        await p.page.evaluate((v) => localStorage.setItem('mnu_skip_login', v), stored);
        await showScreen(p, '#/menu/login');
        assert.equal(await p.page.locator('.mnu-skip input').isChecked(), ticked, stored);
        await showScreen(p, '#/menu');
    }
    assertNoErrors(assert, p);
});

test('the hub: its toasts replace one another for 3.5 s; quitting keeps the menu session', async () => {
    const p = await openMenu('#/menu/main', { menu: menuInit(textureFolder()), clock: true });
    await p.page.waitForFunction(() => document.querySelectorAll('.mnu-col .mnu-btn').length === 6, null, WAIT);
    const labels = await p.page.$$eval('.mnu-col .mnu-btn', (all) => all.map((b) => b.getAttribute('aria-label')));
    assert.deepEqual(labels, ['Single player', 'Multiplayer', 'High scores', 'Options', 'How to play', 'Quit']);
    const hub = p.page.locator('.mnu-col .mnu-btn');
    for (const [i, label] of labels.slice(0, 5).entries()) {
        // The last one comes 2 s after the others, within their 3.5 s.
        if (i === 4) await p.page.clock.fastForward(2000);
        await hub.nth(i).click();
        assert.equal(await p.text('#mnuToast'), `${label} \u2014 coming in a later version`);
    }
    // The last toast restarted the time: shown until 3.5 s after it, then gone. (Jumps of the fake clock: the
    // launcher page's own frames and polls need not run through the wait.)
    await p.page.clock.fastForward(3400);
    assert.equal(await p.page.locator('#mnuToast.show').count(), 1);
    await p.page.clock.fastForward(200);
    assert.equal(await p.page.locator('#mnuToast.show').count(), 0);

    // Skipped sign-in opens the hub; quit leads to the title, whose play button opens the hub again.
    await showScreen(p, '#/menu/login');
    await panelPlaced(p);
    await p.page.locator('.mnu-skip input').check();
    await p.page.fill('.mnu-in[type=text]', 'hero');
    await p.page.fill('.mnu-in[type=password]', 'pw');
    await p.page.press('.mnu-in[type=password]', 'Enter');
    await waitHash(p, '#/menu/main');
    await p.page.locator('.mnu-btn[aria-label="Quit"]').click();
    await waitHash(p, '#/menu');
    await setHash(p, '#/');
    await setHash(p, '#/menu');
    await p.page.locator('.mnu-btn[aria-label="Play"]').click();
    await waitHash(p, '#/menu/main');
    assert.equal((await p.invokes('menu_init')).length, 1);
    assertNoErrors(assert, p);
});

test('leaving: Escape in full screen only leaves full screen; a second Escape and the back control leave in order', async (t) => {
    const LEAVE = [
        'unmaximize',
        ['set_resizable', { value: false }],
        ['set_size', { width: 1456, height: 910 }],
        'center',
    ];
    const ENTER = [['set_resizable', { value: true }], 'maximize'];
    await t.test('Escape twice from full screen; back in, the full-screen and the back controls', async () => {
        const p = await openMenu('#/menu/main', { menu: menuInit(textureFolder()), window: { fullscreen: true } });
        await p.page.keyboard.press('Escape');
        await p.page.waitForFunction(() => window.__fake.win().fullscreen === false, null, WAIT);
        await p.settle(100);
        assert.equal(await inMenu(p), true);
        assert.equal(await hash(p), '#/menu/main');
        assert.deepEqual(await windowOps(p), [...ENTER, 'is_fullscreen', ['set_fullscreen', { value: false }]]);
        await p.page.keyboard.press('Escape');
        await waitHash(p, '#/');
        await p.page.waitForFunction(() => window.__fake.calls.at(-1).op === 'center', null, WAIT);
        assert.equal(await inMenu(p), false);
        assert.equal(await p.page.locator('.app').isVisible(), true);
        assert.deepEqual((await windowOps(p)).slice(4), ['is_fullscreen', 'is_fullscreen', ...LEAVE]);
        assert.deepEqual(await p.fake(() => window.__fake.win()), {
            fullscreen: false,
            maximized: false,
            resizable: false,
            width: 1456,
            height: 910,
            refuse: [],
        });
        // Leaving again does nothing; Escape outside the menu does nothing.
        await setHash(p, '#/elsewhere');
        await p.page.keyboard.press('Escape');
        await p.settle(100);
        assert.equal((await windowOps(p)).length, 4 + 2 + LEAVE.length);

        // Back in: the full-screen control, then the back control.
        await p.fake(() => window.__fake.calls.splice(0));
        await showScreen(p, '#/menu');
        await p.page.click('#mnuFs');
        await p.page.waitForFunction(() => window.__fake.win().fullscreen === true, null, WAIT);
        await p.page.click('#mnuBack');
        await waitHash(p, '#/');
        await p.page.waitForFunction(() => window.__fake.calls.at(-1).op === 'center', null, WAIT);
        assert.deepEqual(await windowOps(p), [
            ...ENTER,
            'is_fullscreen',
            ['set_fullscreen', { value: true }],
            'is_fullscreen',
            ['set_fullscreen', { value: false }],
            ...LEAVE,
        ]);
        assertNoErrors(assert, p);
    });
    await t.test('the first failing step ends the sequence', async () => {
        const p = await openMenu('#/menu', { menu: menuInit(textureFolder()), window: { refuse: ['unmaximize'] } });
        await p.page.click('#mnuBack');
        await p.page.waitForFunction(() => window.__fake.calls.at(-1).op === 'unmaximize', null, WAIT);
        await p.settle(100);
        assert.deepEqual(await windowOps(p), [...ENTER, 'is_fullscreen', 'unmaximize']);
        assert.equal(await inMenu(p), false);
        assertNoErrors(assert, p);
    });
});

test('set-up runs once per page, also when the address changes before menu_init answers, and never again', async () => {
    const p = await openMenu('#/', { menu: [{ hold: true }, { value: null }] });
    await setHash(p, '#/menu');
    await setHash(p, '#/menu/main');
    await setHash(p, '#/');
    await setHash(p, '#/menu/login');
    await p.page.waitForFunction(() => window.__fake.held().includes('menu_init'), null, WAIT);
    assert.equal(await inMenu(p), false);
    // Failed: the menu opens without textures at the default scale, on the address shown last.
    await p.fake(() => window.__fake.release('menu_init', { error: 'internal error' }));
    await p.page.waitForFunction(() => document.body.classList.contains('in-menu'), null, WAIT);
    assert.equal(await p.page.locator('.mnu-panel').count(), 1);
    assert.equal(await p.page.locator('.mnu-panel').isVisible(), false);
    assert.equal(await p.page.locator('#mnuStage img[src]').count(), 0);
    assert.deepEqual(await windowOps(p), [['set_resizable', { value: true }], 'maximize']);
    await setHash(p, '#/');
    await setHash(p, '#/menu');
    await p.page.waitForFunction(() => document.querySelector('.mnu-col'), null, WAIT);
    assert.equal((await p.invokes('menu_init')).length, 1);
    assertNoErrors(assert, p);
});

test('a routing overtaken while set-up runs builds nothing: the address shown last decides, in either order', async () => {
    // [the addresses gone to while menu_init is on its way, in the menu afterwards, the screen's first button]
    const cases = [
        [['#/menu/main', '#/'], false, null],
        [['#/', '#/menu/main'], true, 'Single player'],
        [['#/menu/login', '#/menu'], true, 'Sign in'],
    ];
    for (const [hashes, shown, first] of cases) {
        const p = await openMenu('#/', { menu: { hold: true } });
        for (const h of hashes) await setHash(p, h);
        await p.page.waitForFunction(() => window.__fake.held().includes('menu_init'), null, WAIT);
        await p.fake((r) => window.__fake.release('menu_init', r), menuInit(textureFolder()));
        if (shown) await p.page.waitForFunction(() => document.querySelector('.mnu-col .mnu-btn'), null, WAIT);
        await p.settle(50);
        const what = hashes.join(' then ');
        assert.equal(await inMenu(p), shown, what);
        assert.deepEqual(await windowOps(p), shown ? [['set_resizable', { value: true }], 'maximize'] : [], what);
        assert.equal(
            await p.page.evaluate(
                () => document.querySelector('#mnuStage .mnu-btn')?.getAttribute('aria-label') ?? null,
            ),
            first,
            what,
        );
        assert.equal(await p.page.locator('.mnu-panel').count(), 0, `${what}: no sign-in panel`);
        assertNoErrors(assert, p);
    }
});

test('a good sign-in answer landing after its screen is gone: the session stands, the screen stays', async () => {
    // [where the player went while the answer was on its way, the address afterwards]
    const cases = [
        ['back to the title', '#/menu'],
        ['out of the menu', '#/'],
    ];
    for (const [what, to] of cases) {
        const p = await openMenu('#/menu/login', {
            menu: menuInit(textureFolder()),
            replies: { gw_login: { hold: true } },
        });
        await panelPlaced(p);
        await p.page.fill('.mnu-in[type=text]', 'hero');
        await p.page.fill('.mnu-in[type=password]', 'pw');
        await p.page.locator('.mnu-actions .mnu-btn').first().click();
        await p.page.waitForFunction(() => window.__fake.held().includes('gw_login'), null, WAIT);
        await setHash(p, to);
        await p.settle(50);
        await p.fake(() =>
            window.__fake.release('gw_login', { value: { ok: true, screen_name: 'Hero', error: null } }),
        );
        await p.settle(100);
        assert.equal(await hash(p), to, what);
        assert.notEqual(await p.text('#mnuToast'), 'Welcome, Hero', `${what}: no welcome`);
        assert.equal(await inMenu(p), to !== '#/', what);
        // The session stands: the title's Play leads to the hub, not to the sign-in.
        if (to !== '#/menu') await showScreen(p, '#/menu');
        await p.page.locator('.mnu-btn[aria-label="Play"]').click();
        await waitHash(p, '#/menu/main');
        assertNoErrors(assert, p);
    }
});

test('without the host the menu opens an empty stage and nothing is thrown', async () => {
    const p = await openMenu('#/menu/login', { bridge: false });
    assert.equal(await p.page.locator('#mnuStage img[src]').count(), 0);
    assert.equal(await p.page.locator('.mnu-panel').isVisible(), false);
    assert.equal(await p.page.locator('#mnuFs').isVisible(), true);
    await p.page.click('#mnuFs');
    await p.page.keyboard.press('Escape');
    await waitHash(p, '#/');
    // The menu is left by the address change's own event, a moment after the address itself.
    await p.page.waitForFunction(() => !document.body.classList.contains('in-menu'), null, WAIT);
    await setHash(p, '#/menu/main');
    await p.page.waitForFunction(() => document.body.classList.contains('in-menu'), null, WAIT);
    await p.page.click('#mnuBack');
    await waitHash(p, '#/');
    await p.settle(100);
    assertNoErrors(assert, p);
});
