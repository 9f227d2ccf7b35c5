// The visual system as the page gets it: theme tokens, the display face, the frame's boxes and layers, the
// watermark, `hidden`, dialogs, busy buttons, reduced motion, the overlays' drop-downs and the title bar above
// the gate, and a frame that animates without laying the page out again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, loadResult, assertNoErrors, idleTwoSeconds } from './harness.mjs';

const env = usePage();

const SIGNED_IN = {
    session: { name: 'Deyro', server: 'play.example', token: null },
    settings: { server: 'play.example', socialOpen: true },
};

const signedInPage = () => env.open({ save: SIGNED_IN, bridge: { token: 'tok-live', replies: liveReplies() } });
const ready = (p) =>
    p.page.waitForFunction(() => document.getElementById('version').textContent.includes('0.2.7'), null, {
        timeout: 20000,
    });

// The theme table: accent tokens and sky stops per element, as resolved colours.
const THEMES = {
    fire: {
        ember: [255, 90, 10],
        ember2: [255, 42, 0],
        gold: [255, 138, 48],
        rgb: [255, 90, 10],
        g: ['#2a1a3a', '#5e2f33', '#b5683a', '#160c12'],
    },
    water: {
        ember: [74, 168, 255],
        ember2: [22, 112, 216],
        gold: [143, 208, 255],
        rgb: [74, 168, 255],
        g: ['#0e2138', '#163a58', '#3a86b2', '#091420'],
    },
    earth: {
        ember: [163, 193, 74],
        ember2: [111, 140, 42],
        gold: [200, 222, 126],
        rgb: [163, 193, 74],
        g: ['#222a14', '#3a431c', '#7e7a30', '#14110a'],
    },
    air: {
        ember: [182, 227, 220],
        ember2: [125, 191, 180],
        gold: [224, 245, 241],
        rgb: [182, 227, 220],
        g: ['#1a2630', '#2c4450', '#6fa6b4', '#0e171f'],
    },
};
const rgb = ([r, g, b]) => `rgb(${r}, ${g}, ${b})`;
const hex = (h) => rgb([1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16)));

test('themes: each element word gives the accent tokens and sky stops of its row, read as colours', async (t) => {
    const p = await env.open({ bridge: false });
    for (const [el, want] of Object.entries(THEMES)) {
        await t.test(el, async () => {
            const got = await p.page.evaluate((e) => {
                const app = document.querySelector('.app');
                app.dataset.el = e;
                const probe = document.createElement('i');
                app.append(probe);
                const colour = (value) => {
                    probe.style.color = value;
                    return getComputedStyle(probe).color;
                };
                const out = {
                    ember: colour('var(--ember)'),
                    ember2: colour('var(--ember2)'),
                    gold: colour('var(--gold)'),
                    rgb: colour('rgb(var(--ember-rgb))'),
                    g: ['--g1', '--g2', '--g3', '--g4'].map((g) => colour(`var(${g})`)),
                };
                probe.remove();
                return out;
            }, el);
            assert.deepEqual(got, {
                ember: rgb(want.ember),
                ember2: rgb(want.ember2),
                gold: rgb(want.gold),
                rgb: rgb(want.rgb),
                g: want.g.map(hex),
            });
        });
    }
    // The fixed colours stay whatever the theme.
    const fixed = await p.page.evaluate(() => {
        const s = getComputedStyle(document.querySelector('.app'));
        return ['--bd', '--au', '--fire', '--water', '--earth', '--air', '--bone'].map((k) =>
            s.getPropertyValue(k).trim(),
        );
    });
    assert.deepEqual(fixed, [
        'rgba(255, 170, 90, 0.14)',
        '#ffc24a',
        '#ff5a0a',
        '#4aa8ff',
        '#a3c14a',
        '#b6e3dc',
        '#f4ece0',
    ]);
    assertNoErrors(assert, p);
});

// The cards laid over the whole window sit beside the page root, in the body: their accent follows the theme all
// the same. The repair card is the verification's own; PLAY's question is drawn as its module draws it.
test('the repair card and PLAY\u2019s question over the window take the theme\u2019s accent', async (t) => {
    const p = await env.open({ bridge: false });
    await p.page.evaluate(async () => {
        (await import('/js/install.js')).showRepairCard(['VxMath.dll']);
        const ask = document.createElement('div');
        ask.className = 'play-ask';
        ask.id = 'askProbe';
        ask.innerHTML =
            '<div class="vfy-title">GAME FILES NOT FETCHED</div><div class="vfy-row">' +
            '<button class="btn vfy-fix" type="button">Play anyway</button></div>';
        document.body.append(ask);
    });
    for (const [el, want] of Object.entries(THEMES)) {
        await t.test(el, async () => {
            const got = await p.page.evaluate(async (e) => {
                (await import('/js/ui.js')).setElement(e, false);
                const look = (card) => ({
                    title: getComputedStyle(card.querySelector('.vfy-title')).color,
                    button: getComputedStyle(card.querySelector('.vfy-fix')).backgroundImage,
                });
                return {
                    repair: look(document.querySelector('.vfy-card')),
                    ask: look(document.getElementById('askProbe')),
                };
            }, el);
            const button = `linear-gradient(${rgb(want.ember)}, ${rgb(want.ember2)})`;
            for (const card of ['repair', 'ask']) {
                assert.equal(got[card].title, rgb(want.gold), `${card} title`);
                assert.equal(got[card].button, button, `${card} button`);
            }
        });
    }
    await p.page.evaluate(() => {
        document.getElementById('askProbe')?.remove();
        document.querySelector('.vfy-card')?.remove();
    });
    assertNoErrors(assert, p);
});

test('the body stack keeps only the families the system draws with, and no glyph changes face', async (t) => {
    const p = await env.open({ bridge: false });
    try {
        await t.test('families kept, from the widths measured', async () => {
            const cases = [
                { name: 'none installed', present: [], want: ['sans-serif'] },
                { name: 'Inter installed', present: ['Inter'], want: ['Inter', 'sans-serif'] },
                { name: 'a system face only', present: ['system-ui'], want: ['system-ui', 'sans-serif'] },
                {
                    name: 'all installed',
                    present: ['Inter', 'system-ui', 'Segoe UI'],
                    want: ['Inter', 'system-ui', 'Segoe UI', 'sans-serif'],
                },
            ];
            const got = await p.page.evaluate(async (cs) => {
                const { drawableStack } = await import('/js/ui.js');
                const out = {};
                for (const c of cs) {
                    // A present family draws the probe 1 px wider than the monospace face; a missing one falls back.
                    const measure = (font) =>
                        c.present.some((f) => font.includes(f === 'system-ui' ? f : `"${f}"`)) ? 101 : 100;
                    out[c.name] = drawableStack(undefined, measure);
                }
                out['no canvas'] = drawableStack(undefined, null);
                return out;
            }, cases);
            for (const c of cases) assert.deepEqual(got[c.name], c.want, c.name);
            assert.deepEqual(got['no canvas'], ['Inter', 'system-ui', 'Segoe UI', 'sans-serif']);
        });
        await t.test('the platform faces of body text are those of the full stack', async () => {
            const cdp = await p.page.context().newCDPSession(p.page);
            await cdp.send('DOM.enable');
            await cdp.send('CSS.enable');
            const faces = async () => {
                const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
                const out = [];
                for (const sel of ['.gate-card', '#version', '.bar', '.nav', '.news']) {
                    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: sel });
                    if (!nodeId) continue;
                    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
                    out.push([
                        sel,
                        fonts
                            .map((f) => f.familyName)
                            .sort()
                            .join('+'),
                    ]);
                }
                return out;
            };
            const pruned = await p.page.evaluate(() => document.documentElement.style.getPropertyValue('--body'));
            const before = await faces();
            await p.page.evaluate(() => document.documentElement.style.removeProperty('--body'));
            const full = await faces();
            await cdp.detach();
            assert.ok(full.length >= 3, JSON.stringify(full));
            assert.deepEqual(before, full, `with --body ${pruned || "(the sheet's own)"}`);
        });
        assertNoErrors(assert, p);
    } finally {
        await p.close();
    }
});

// One signed-in Home serves the checks of the frame; each leaves it as it found it.
test('signed-in Home at 1456\u00d7910', async (t) => {
    const p = await signedInPage();
    await ready(p);
    const { page } = p;
    await t.test(
        'frame at 1456\u00d7910: Cinzel brand, boxes, toast beside the rail, layers, watermark, hidden',
        async () => {
            // The display face is loaded and the brand is set in it at weight 900.
            const font = await page.evaluate(async () => {
                await document.fonts.ready;
                const brand = getComputedStyle(document.querySelector('.brand'));
                return {
                    check: document.fonts.check('900 16px Cinzel'),
                    family: brand.fontFamily,
                    weight: brand.fontWeight,
                };
            });
            assert.deepEqual(font, { check: true, family: 'Cinzel, serif', weight: '900' });
            const cdp = await page.context().newCDPSession(page);
            await cdp.send('DOM.enable');
            await cdp.send('CSS.enable');
            const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
            const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '.brand' });
            const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
            assert.equal(fonts[0].familyName, 'Cinzel', JSON.stringify(fonts));
            await cdp.detach();

            const box = (sel) =>
                page
                    .locator(sel)
                    .first()
                    .evaluate((el) => {
                        const r = el.getBoundingClientRect();
                        return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)];
                    });
            assert.deepEqual(await box('.chrome'), [0, 0, 1456, 40], 'title bar');
            assert.deepEqual(await box('.nav'), [0, 40, 1456, 42], 'navigation row');
            assert.deepEqual(await box('.main'), [0, 82, 1456, 790], 'main area');
            assert.deepEqual(await box('.app > .bar'), [0, 870, 1456, 40], 'bottom bar');
            assert.deepEqual(await box('#social'), [1122, 98, 316, 760], 'social rail');
            const version = await box('#version');
            assert.equal(version[0] + version[2] / 2, 728, 'version centred on the window');

            // The notice line clears the open rail and goes back to the edge when the rail closes.
            await page.evaluate(async () => (await import('/js/ui.js')).toast('x'.repeat(800), 'ok'));
            const toastRight = () => page.locator('#toast').evaluate((el) => 1456 - el.getBoundingClientRect().right);
            assert.equal(await toastRight(), 352);
            assert.ok((await box('#toast'))[2] <= 460, 'long notices wrap at 460 px');
            await page.evaluate(() => document.querySelector('.app').classList.add('social-closed'));
            assert.equal(await toastRight(), 22);
            // Closed, the rail slides out by its own width plus 28 px and fades, without taking the pointer.
            await page.waitForFunction(
                () => {
                    const s = getComputedStyle(document.getElementById('social'));
                    return (
                        s.transform === 'matrix(1, 0, 0, 1, 344, 0)' && s.opacity === '0' && s.pointerEvents === 'none'
                    );
                },
                null,
                { timeout: 20000 },
            );
            await page.evaluate(() => document.querySelector('.app').classList.remove('social-closed'));

            // The layer values of the frame.
            const layers = await page.evaluate(() =>
                Object.fromEntries(
                    [
                        '.bg',
                        '#particles-canvas',
                        '.main',
                        '.app > .bar',
                        '#social',
                        '.play-wrap',
                        '.nav',
                        '.chrome',
                        '#statusDrop',
                        '#acctMenu',
                        '#cloneWizard',
                        '#login',
                        '#toast',
                        '#updateModal',
                    ].map((s) => [s, getComputedStyle(document.querySelector(s)).zIndex]),
                ),
            );
            assert.deepEqual(layers, {
                '.bg': '0',
                '#particles-canvas': '1',
                '.main': '10',
                '.app > .bar': '10',
                '#social': '20',
                '.play-wrap': '22',
                '.nav': '30',
                '.chrome': '32',
                '#statusDrop': '60',
                '#acctMenu': '35',
                '#cloneWizard': '38',
                '#login': '40',
                '#toast': '45',
                '#updateModal': '50',
            });
            const canvas = await page.locator('#particles-canvas').evaluate((el) => getComputedStyle(el).pointerEvents);
            assert.equal(canvas, 'none');

            // The watermark is gone on the match and ranks views and back elsewhere.
            for (const [nav, opacity] of [
                ['#navMatch', '0'],
                ['#navNews', '0'],
                ['#navHome', '0.085'],
                ['#navSettings', '0.085'],
            ]) {
                await page.click(nav);
                await page.waitForFunction(
                    (o) => getComputedStyle(document.querySelector('.emblem')).opacity === o,
                    opacity,
                    {
                        timeout: 20000,
                    },
                );
            }

            // `hidden` wins over every display rule, in every state the sheet shows elements in.
            const shown = await page.evaluate(() => {
                const app = document.querySelector('.app');
                app.classList.add('show-play');
                document.getElementById('acctMenu').classList.add('open');
                document.getElementById('statusInd').classList.add('open');
                document.getElementById('navEl').classList.add('fly-open');
                const wrong = [];
                for (const el of document.querySelectorAll('body *')) {
                    const was = el.hasAttribute('hidden');
                    el.setAttribute('hidden', '');
                    if (getComputedStyle(el).display !== 'none')
                        wrong.push(el.id || String(el.className) || el.tagName);
                    if (!was) el.removeAttribute('hidden');
                }
                const stillHidden = [...document.querySelectorAll('[hidden]')].filter(
                    (el) => getComputedStyle(el).display !== 'none',
                );
                return { wrong, stillHidden: stillHidden.length };
            });
            assert.deepEqual(shown, { wrong: [], stillHidden: 0 });
            await page.evaluate(() => {
                document.querySelector('.app').classList.remove('show-play');
                document.getElementById('acctMenu').classList.remove('open');
                document.getElementById('statusInd').classList.remove('open');
                document.getElementById('navEl').classList.remove('fly-open');
                document.getElementById('toast').className = 'toast';
            });
            await page.click('#navSettings');
            assert.equal(await page.evaluate(() => document.querySelector('.app').dataset.view), 'home');
        },
    );
    await t.test(
        'a closed dialog lets clicks through, an open one takes them; a busy ghost button ignores clicks',
        async () => {
            const hit = (x, y) =>
                page.evaluate(
                    ([a, b]) => {
                        const el = document.elementFromPoint(a, b);
                        return el.closest('.modal')
                            ? el.closest('.modal').id
                            : el.closest('section')
                              ? el.closest('section').id
                              : el.tagName;
                    },
                    [x, y],
                );
            const how = await page.locator('#cbHow').boundingBox();
            assert.equal(
                await hit(how.x + 5, how.y + 5),
                'view-home',
                'the closed dialogs are transparent to the pointer',
            );
            assert.equal(await page.locator('#helpModal').evaluate((el) => getComputedStyle(el).opacity), '0');

            // Busy: the click never reaches the button, so the dialog stays closed.
            await page.evaluate(() => document.getElementById('cbHow').classList.add('busy'));
            await page.waitForFunction(
                () => getComputedStyle(document.getElementById('cbHow')).opacity === '0.6',
                null,
                {
                    timeout: 20000,
                },
            );
            await page.mouse.click(how.x + how.width / 2, how.y + how.height / 2);
            assert.equal(await page.getAttribute('#helpModal', 'aria-hidden'), 'true');

            await page.evaluate(() => document.getElementById('cbHow').classList.remove('busy'));
            await page.mouse.click(how.x + how.width / 2, how.y + how.height / 2);
            assert.equal(await page.getAttribute('#helpModal', 'aria-hidden'), 'false');
            await page.waitForFunction(
                () => getComputedStyle(document.getElementById('helpModal')).opacity === '1',
                null,
                {
                    timeout: 20000,
                },
            );
            assert.equal(await hit(how.x + 5, how.y + 5), 'helpModal', 'the open dialog covers the page');
            await page.click('#helpClose');
            assert.equal(await page.getAttribute('#helpModal', 'aria-hidden'), 'true');
        },
    );
    await t.test('one drop-down at a time: the account menu and the service status close each other', async () => {
        const open = () =>
            page.evaluate(() => ({
                acct: document.getElementById('acctMenu').classList.contains('open'),
                status: document.getElementById('statusInd').classList.contains('open'),
            }));
        await page.click('#statusBtn');
        assert.deepEqual(await open(), { acct: false, status: true });
        // The rail's own row opens the account menu (its left end lies clear of the drop-down).
        await page.click('#frMe', { position: { x: 20, y: 18 } });
        assert.deepEqual(await open(), { acct: true, status: false });
        await page.click('#statusBtn');
        assert.deepEqual(await open(), { acct: false, status: true });
        await page.mouse.click(700, 500);
        assert.deepEqual(await open(), { acct: false, status: false });
    });
    await t.test('every symbol the page writes as text has a face (none drawn as the missing-glyph box)', async () => {
        const boxes = await page.evaluate(() => {
            const face = getComputedStyle(document.body).fontFamily;
            const draw = (ch) => {
                const c = document.createElement('canvas');
                c.width = 40;
                c.height = 40;
                const g = c.getContext('2d');
                g.font = '28px ' + face;
                g.fillStyle = '#fff';
                g.fillText(ch, 4, 30);
                return Array.from(g.getImageData(0, 0, 40, 40).data).join();
            };
            const none = draw('\u{10FFFD}');
            const symbols = [
                '\u2713',
                '\u26A0',
                '\u2605',
                '\u2694',
                '\u{1F525}',
                '\u{1F389}',
                '\u{1F464}',
                '\u{1F310}',
                '\u{1F4AC}',
            ];
            return { boxes: symbols.filter((ch) => draw(ch) === none), control: draw('A') === none };
        });
        assert.deepEqual(boxes, { boxes: [], control: false });
    });
    await t.test('reduced motion stops only the points glow of the Character tab', async () => {
        await page.evaluate(() => {
            document.getElementById('navCharacter').classList.add('haspts');
            document.getElementById('statusInd').className = 'status good';
        });
        const names = () =>
            page.evaluate(() => {
                const a = (el, pseudo) => getComputedStyle(el, pseudo).animationName;
                return {
                    points: a(document.getElementById('navCharacter'), '::before'),
                    breathe: a(document.getElementById('neEmblem')),
                    live: a(document.querySelector('#statusBtn .dot'), '::after'),
                    players: a(document.querySelector('.players'), '::before'),
                    chip: a(document.getElementById('userbar')),
                    orbit: a(document.getElementById('ubAv'), '::after'),
                };
            });
        const running = {
            breathe: 'breathe',
            live: 'live-pulse',
            players: 'players-pulse',
            chip: 'chip-breathe',
            orbit: 'chip-orbit',
        };
        for (const [motion, points] of [
            ['no-preference', 'points-tab'],
            ['reduce', 'none'],
        ]) {
            await page.emulateMedia({ reducedMotion: motion });
            assert.deepEqual(await names(), { points, ...running }, motion);
        }
        await page.emulateMedia({ reducedMotion: null });
        await page.evaluate(() => document.getElementById('navCharacter').classList.remove('haspts'));
    });
    assertNoErrors(assert, p);
});

test('above the sign-in gate and the wizard the title bar still moves, minimises and closes the window', async (t) => {
    const cases = [
        {
            name: 'sign-in gate',
            save: { settings: { server: 'play.example' } },
            replies: liveReplies(),
            cover: '#login',
        },
        {
            name: 'first-run wizard',
            save: SIGNED_IN,
            replies: liveReplies({
                load: {
                    value: loadResult(
                        {},
                        { found: false, cloned: false, needs_clone: true, original_dir: '/games/Orvane' },
                    ),
                },
            }),
            cover: '#cloneWizard',
        },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await env.open({ save: c.save, bridge: { token: 'tok-live', replies: c.replies } });
            await ready(p);
            const { page } = p;
            await page.waitForFunction(
                (sel) => getComputedStyle(document.querySelector(sel)).opacity === '1',
                c.cover,
                {
                    timeout: 20000,
                },
            );
            const ops = () => p.fake(() => window.__fake.calls.filter((x) => x.kind === 'window').map((x) => x.op));
            const at = async (sel) => {
                const b = await page.locator(sel).boundingBox();
                return page.evaluate(
                    ([x, y]) => {
                        const el = document.elementFromPoint(x, y);
                        return el.id || el.className;
                    },
                    [b.x + b.width / 2, b.y + b.height / 2],
                );
            };
            // Only the window buttons and the drag region lie above the cover; the rest of the bar stays under it.
            assert.equal(await at('#min'), 'min');
            assert.equal(await at('#close'), 'close');
            assert.equal(await at('header .spacer'), 'spacer');
            assert.notEqual(await at('#statusBtn'), 'statusBtn');
            assert.notEqual(await at('#navSettings'), 'navSettings');
            await page.click('#min');
            await page.click('#close');
            const spacer = await page.locator('header .spacer').boundingBox();
            await page.mouse.move(spacer.x + 10, spacer.y + 20);
            await page.mouse.down();
            await page.mouse.up();
            assert.deepEqual(await ops(), ['minimize', 'close', 'start_dragging']);
            assertNoErrors(assert, p);
        });
    }
});

// A page of its own, measured early: the 12 s status poll rewrites the players count, which is a layout (data,
// not motion), so the count is taken between two polls.
test('an idle signed-in Home with every frame animation running lays nothing out for 2 s', async () => {
    const p = await env.open({ save: SIGNED_IN, look: true, bridge: { token: 'tok-live', replies: liveReplies() } });
    await ready(p);
    const { page } = p;
    await page.waitForFunction(() => document.getElementById('players').textContent === '12', null, { timeout: 20000 });
    await page.evaluate(async () => {
        await document.fonts.ready;
        const tab = document.getElementById('navCharacter');
        tab.classList.add('haspts', 'nudge');
        document.getElementById('statusInd').className = 'status good';
        // A second indicator, down, so the blink runs beside the live pulse.
        const down = document.getElementById('statusInd').cloneNode(true);
        down.removeAttribute('id');
        for (const el of down.querySelectorAll('[id]')) el.removeAttribute('id');
        down.className = 'status down';
        document.querySelector('.chrome').insertBefore(down, document.getElementById('navSettings'));
        (await import('/js/fx.js')).startParticles();
        const ui = await import('/js/ui.js');
        window.__spin = setInterval(() => ui.spinElementCircle(), 600);
        ui.spinElementCircle();
        // The one-off transitions of these state changes (colour, glow) end before the idle frame is counted.
        await new Promise((r) => setTimeout(r, 300));
        await Promise.all(
            document
                .getAnimations()
                .filter((a) => a instanceof CSSTransition)
                .map((a) => a.finished),
        );
    });
    const { ran, layouts } = await idleTwoSeconds(page);
    await page.evaluate(() => clearInterval(window.__spin));
    // The frame's eleven ran (the views may add their own).
    const frame = [
        'breathe',
        'chip-breathe',
        'chip-orbit',
        'down-blink',
        'live-pulse',
        'nudge-pulse',
        'players-pulse',
        'points-tab',
        'swap-glow',
        'swap-pop',
        'swap-turn',
    ];
    assert.deepEqual(
        frame.filter((n) => !ran.includes(n)),
        [],
        `running: ${ran.join(', ')}`,
    );
    assert.equal(layouts, 0, `layouts during the idle frame: ${layouts}`);
    const fx = await page.evaluate(async () => (await import('/js/fx.js')).rafId !== null);
    assert.ok(fx, 'the background scene ran too');
    assertNoErrors(assert, p);
});

// The rail's rows and the profile card, measured in the page: the party invitation against a game invitation, the
// recent chips, and the card's name and buttons at both window sizes the window takes (its largest and its least).
test('rail rows and the profile card keep their texts whole, at 1456\u00d7910 and at 1180\u00d7740', async (t) => {
    const LONG = 'Q'.repeat(60);
    const WORDS = 'word '.repeat(12).trim();
    // With "Friends since", a career and five recent matches, the card is taller than the least window allows.
    const friend = (name, extra) => ({ name, nickname: '', state: 'online', last_seen: 0, since: 1.7e9, ...extra });
    const match = (i) => ({ uid: `u${i}`, when: 0, result: i % 2 ? 'win' : 'loss', players: 4, end_reason: 'x' });
    const career = {
        ok: true,
        matches: 48,
        wins: 31,
        losses: 17,
        winrate: 65,
        kills: 112,
        deaths: 63,
        kd: 1.78,
        damage: 18450,
        streak: 4,
        rating: 2351,
        recent: [1, 2, 3, 4, 5].map(match),
    };
    const p = await env.open({
        save: SIGNED_IN,
        bridge: {
            token: 'tok-live',
            replies: liveReplies({
                friends_list: {
                    value: {
                        ok: true,
                        me: 'Deyro',
                        counts: { online: 2 },
                        incoming: [],
                        outgoing: [],
                        blocked: [],
                        friends: [friend('Tidecaller'), friend('BoulderKing', { favorite: true })],
                        invites: [{ from: 'Mossback', size: 3 }],
                    },
                },
                party_get: { value: { ok: true, party: null, invite: { party_id: 'p9', from: 'Vessa', size: 3 } } },
                friends_recent: { value: { ok: true, recent: [{ name: LONG }, { name: WORDS }, { name: 'Ash' }] } },
                career: { value: career },
            }),
        },
    });
    await ready(p);
    const { page } = p;
    const both = () => ['#frParty .fr-invite', '#frInvites .fr-invite'].every((sel) => document.querySelector(sel));
    await page.waitForFunction(both, null, { timeout: 20000 });
    try {
        await t.test('a party invitation is one row laid out like a game invitation', async () => {
            const rows = await page.evaluate(() =>
                ['#frParty .fr-invite.party', '#frInvites .fr-invite'].map((sel) => {
                    const card = document.querySelector(sel);
                    const c = card.getBoundingClientRect();
                    return {
                        height: c.height,
                        kids: [...card.children].map((k) => {
                            const r = k.getBoundingClientRect();
                            const [x, top, bottom] = [r.x - c.x, r.top - c.top, r.bottom - c.top];
                            return { x, top, bottom, w: r.width, h: r.height };
                        }),
                    };
                }),
            );
            const [party, game] = rows;
            for (const [name, row] of [
                ['party', party],
                ['game', game],
            ]) {
                const kids = row.kids;
                assert.equal(kids.length, 4, name);
                const oneLine = Math.max(...kids.map((k) => k.top)) < Math.min(...kids.map((k) => k.bottom));
                assert.ok(oneLine, `${name}: one line ${JSON.stringify(kids)}`);
                const rightwards = kids.every((k, i) => i === 0 || k.x >= kids[i - 1].x + kids[i - 1].w);
                assert.ok(rightwards, `${name}: left to right`);
            }
            assert.ok(Math.abs(party.height - game.height) <= 0.5, `heights ${party.height} and ${game.height}`);
            party.kids.forEach((k, i) => {
                for (const key of ['x', 'top', 'w', 'h']) {
                    const like = Math.abs(k[key] - game.kids[i][key]) <= 1;
                    assert.ok(like, `child ${i} ${key}: ${JSON.stringify([k, game.kids[i]])}`);
                }
            });
        });

        await t.test('a long name in a recent chip ends with an ellipsis inside the chip', async () => {
            await page.click('#frAddToggle');
            const drawn = () => document.querySelectorAll('#frRecent .fr-chip').length === 3;
            await page.waitForFunction(drawn, null, { timeout: 20000 });
            const chips = await page.evaluate(() => {
                const area = document.getElementById('frRecent').getBoundingClientRect();
                return [...document.querySelectorAll('#frRecent .fr-chip')].map((chip) => {
                    const c = chip.getBoundingClientRect();
                    const name = chip.querySelector('.fr-chip-name');
                    const n = name.getBoundingClientRect();
                    const s = getComputedStyle(name);
                    return {
                        inArea: c.left >= area.left - 0.5 && c.right <= area.right + 0.5,
                        nameInChip: n.left >= c.left && n.right <= c.right,
                        height: c.height,
                        cut: name.scrollWidth > name.clientWidth,
                        drawn: s.textOverflow + ' ' + s.whiteSpace,
                    };
                });
            });
            const line = chips[2].height;
            assert.deepEqual(
                chips.map((c) => ({ ...c, height: Math.abs(c.height - line) <= 0.5 })),
                [
                    { inArea: true, nameInChip: true, height: true, cut: true, drawn: 'ellipsis nowrap' },
                    { inArea: true, nameInChip: true, height: true, cut: true, drawn: 'ellipsis nowrap' },
                    { inArea: true, nameInChip: true, height: true, cut: false, drawn: 'ellipsis nowrap' },
                ],
            );
            await page.click('#frAddToggle');
        });

        for (const [w, h] of [
            [1456, 910],
            [1180, 740],
        ]) {
            await t.test(`the profile card at ${w}\u00d7${h}: the name visible, every button whole`, async () => {
                await page.setViewportSize({ width: w, height: h });
                // Tidecaller's first row reads "☆ Favorite", BoulderKing's the longer "★ Favorited".
                for (const name of ['Tidecaller', 'BoulderKing']) {
                    await page.click(`#frList .fr-row:has-text("${name}")`);
                    await page.waitForSelector('.fr-modal .pmatch', { timeout: 20000 });
                    const got = await page.evaluate(() => {
                        const card = document.querySelector('.fr-modal .fr-pcard');
                        const c = card.getBoundingClientRect();
                        const inner = { left: c.left + 20, right: c.right - 20 };
                        const title = card.querySelector('.fr-ptitle');
                        const t = title.getBoundingClientRect();
                        const hit = document.elementFromPoint(t.left + t.width / 2, t.top + t.height / 2);
                        return {
                            scrolls: card.scrollHeight > card.clientHeight,
                            inWindow: c.top >= 0 && c.bottom <= window.innerHeight,
                            title: {
                                text: title.textContent,
                                drawn:
                                    t.height > 0 &&
                                    title.scrollHeight <= title.clientHeight &&
                                    title.scrollWidth <= title.clientWidth,
                                inCard: t.top >= c.top && t.bottom <= c.bottom,
                                onTop: title.contains(hit),
                            },
                            buttons: [...card.querySelectorAll('.fr-pacts .btn')].map((b) => {
                                const r = b.getBoundingClientRect();
                                const fits = b.scrollWidth <= b.clientWidth && b.scrollHeight <= b.clientHeight;
                                const cut = `cut ${b.scrollWidth}/${b.clientWidth}`;
                                const whole = fits && r.height === 32 ? 'whole' : cut;
                                const inside = r.left >= inner.left - 0.5 && r.right <= inner.right + 0.5;
                                return `${b.textContent}: ${whole}${inside ? '' : ' outside'}`;
                            }),
                        };
                    });
                    const fav = name === 'BoulderKing' ? '\u2605 Favorited' : '\u2606 Favorite';
                    const { scrolls, ...seen } = got;
                    assert.deepEqual(
                        seen,
                        {
                            inWindow: true,
                            title: { text: name, drawn: true, inCard: true, onTop: true },
                            buttons: [
                                '\u2694 Invite to match: whole',
                                `${fav}: whole`,
                                '\u270E Nickname: whole',
                                'Remove friend: whole',
                                'Block: whole',
                            ],
                        },
                        `${name} (card scrolls: ${scrolls})`,
                    );
                    await page.keyboard.press('Escape');
                }
            });
        }
    } finally {
        await page.setViewportSize({ width: 1456, height: 910 });
    }
    assertNoErrors(assert, p);
});

// The overlays at the frame's edges, each in the preview state that shows it, at the default window and at the
// smallest one: what each keeps, and what it must leave in reach. `check(p, size)` throws what is wrong.
const SIZES = [
    [1456, 910],
    [1180, 740],
];
// Whether the point at the middle of an element's box reaches the element (or something inside it).
const reaches = (page, sel) =>
    page.evaluate((s) => {
        const el = document.querySelector(s);
        if (!el) return `${s}: missing`;
        const r = el.getBoundingClientRect();
        const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        return !!hit && el.contains(hit)
            ? true
            : `${s} at ${Math.round(r.x)},${Math.round(r.y)} is under ${hit ? hit.id || hit.className : 'nothing'}`;
    }, sel);
const rect = (page, sel) =>
    page
        .locator(sel)
        .first()
        .evaluate((el) => {
            const r = el.getBoundingClientRect();
            return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
        });
const apart = (a, b) => a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
const LONG_NOTICE =
    'Party starting \u2014 queuing you in\u2026 ' + 'and a notice long enough to wrap at its widest '.repeat(3);

const EDGES = [
    {
        name: 'a notice keeps its prefix and frame while it fades',
        sizes: [SIZES[0]],
        open: { clock: true },
        async check(p) {
            for (const [kind, prefix, border] of [
                ['ok', '"\u2713 "', 'rgba(82, 224, 138, 0.5)'],
                ['err', '"\u26A0 "', 'rgba(248, 81, 73, 0.55)'],
            ]) {
                await p.page.evaluate(async (k) => (await import('/js/ui.js')).toast('Saved', k), kind);
                await p.settle(4200);
                const fading = await p.page.locator('#toast').evaluate((el) => ({
                    cls: el.className,
                    prefix: getComputedStyle(el, '::before').content,
                    border: getComputedStyle(el).borderTopColor,
                }));
                assert.deepEqual(fading, { cls: 'toast', prefix, border }, kind);
            }
        },
    },
    {
        name: 'no notice covers PLAY, with the rail open or closed',
        sizes: SIZES,
        open: { query: '?demo=match' },
        async check(p) {
            await p.page.evaluate(async () => (await import('/js/match.js')).playGoto(['quick', '4']));
            await p.page.waitForSelector('.app.show-play');
            for (const closed of [false, true]) {
                await p.page.evaluate(
                    (c) => document.querySelector('.app').classList.toggle('social-closed', c),
                    closed,
                );
                await p.page.evaluate(async (m) => (await import('/js/ui.js')).toast(m, 'ok'), LONG_NOTICE);
                const notice = await rect(p.page, '#toast');
                for (const sel of ['#play', '.play-orn.l', '.play-orn.r']) {
                    const part = await rect(p.page, sel);
                    assert.ok(
                        apart(notice, part),
                        `rail ${closed ? 'closed' : 'open'}: the notice ${JSON.stringify(notice)} covers ${sel} ${JSON.stringify(part)}`,
                    );
                }
            }
        },
    },
    {
        name: 'the update dialog\u2019s buttons are 40 px high and right-aligned',
        sizes: [SIZES[0]],
        open: { query: '?demo' },
        async check(p) {
            await p.page.evaluate(() => document.getElementById('updateModal').setAttribute('aria-hidden', 'false'));
            const [later, now, row] = await Promise.all(
                ['#updateLater', '#updateNow', '#updateModal .modal-actions'].map((s) => rect(p.page, s)),
            );
            assert.deepEqual([later.height, now.height], [40, 40]);
            assert.equal(Math.round(now.right), Math.round(row.right), 'Update ends the row');
            assert.equal(Math.round(now.left - later.right), 10, 'Later 10 px before it');
            assert.ok(later.width + 10 + now.width < row.width, 'sized to their labels, not stretched over the row');
        },
    },
    {
        name: 'the post-match card\u2019s buttons are equal halves',
        sizes: [SIZES[0]],
        open: { query: '?demo=postmatch' },
        async check(p) {
            await p.page.waitForSelector('#pmCard .pm-acts');
            // Layout boxes: the card pops in from a smaller scale.
            const boxes = await p.page.evaluate(() =>
                ['#pmReplay', '#pmClose', '#pmCard .pm-acts'].map((s) => {
                    const el = document.querySelector(s);
                    return [el.offsetLeft, el.offsetWidth, el.offsetHeight];
                }),
            );
            const [replay, close, row] = boxes;
            assert.deepEqual(replay.slice(1), close.slice(1), 'the same size');
            assert.equal(replay[0], row[0], 'Watch replay starts the row');
            assert.equal(close[0] + close[1], row[0] + row[1], 'Continue ends it');
        },
    },
    {
        name: 'with the party\u2019s invite panel open, Ready and Start are on screen and the rail\u2019s lower blocks in reach',
        sizes: SIZES,
        open: { query: '?demo=partyinvite' },
        async check(p) {
            await p.page.waitForSelector('#frParty .party-invite .pi-row');
            for (const sel of ['#frParty .party-acts .pa.rdy', '#frParty .party-acts .pa.go'])
                assert.equal(await reaches(p.page, sel), true);
            // The blocks under the party come into view as a player scrolls the rail with the wheel (a bounded try).
            const panel = await rect(p.page, '#social .friends');
            await p.page.mouse.move(panel.left + panel.width / 2, panel.bottom - 30);
            for (const sel of ['#frSearch', '#frInvites .fr-invite', '#frList .fr-row']) {
                for (let i = 0; i < 20; i++) {
                    const r = await rect(p.page, sel);
                    if (r.top >= panel.top && r.bottom <= panel.bottom) break;
                    await p.page.mouse.wheel(0, 120);
                    await p.page.waitForTimeout(50);
                }
                assert.equal(await reaches(p.page, sel), true);
            }
        },
    },
    {
        name: 'the repair card leaves Home\u2019s community buttons clickable',
        sizes: SIZES,
        open: { query: '?demo=repair' },
        async check(p) {
            await p.page.waitForSelector('#vfyCard');
            for (const sel of ['#cbSite', '#cbDiscord', '#cbHow']) assert.equal(await reaches(p.page, sel), true);
        },
    },
    {
        name: 'the sign-in card fits the window, also with the reset box open',
        sizes: SIZES,
        open: { query: '?demo=forgot' },
        async check(p, [, h]) {
            for (const reset of [true, false]) {
                await p.page.evaluate((r) => {
                    document.getElementById('fpw').hidden = !r;
                }, reset);
                const card = await rect(p.page, '#login .gate-card');
                const scrolled = await p.page
                    .locator('#login .gate-card')
                    .evaluate((el) => el.scrollHeight - el.clientHeight);
                assert.ok(
                    card.top >= 0 && card.bottom <= h && scrolled <= 0,
                    `reset box ${reset ? 'open' : 'closed'}: ${JSON.stringify(card)}, ${scrolled} px scrolled away`,
                );
            }
        },
    },
];

test('notices, dialogs and cards at the frame\u2019s edges, at 1456\u00d7910 and 1180\u00d7740', async (t) => {
    for (const c of EDGES) {
        for (const [w, h] of c.sizes) {
            await t.test(`${c.name} (${w}\u00d7${h})`, async () => {
                const p = await env.open({
                    bridge: false,
                    save: { element: 'fire', settings: { socialOpen: true } },
                    ...c.open,
                });
                try {
                    await p.page.setViewportSize({ width: w, height: h });
                    await p.settle();
                    await p.settle(c.open.clock ? 1700 : 300);
                    await c.check(p, [w, h]);
                    assertNoErrors(assert, p);
                } finally {
                    await p.page.setViewportSize({ width: 1456, height: 910 });
                }
            });
        }
    }
});
