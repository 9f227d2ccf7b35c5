// The views' looks as computed facts that break silently: the Character wheel's fluid side and node positions,
// the upgrade comets' relay, its hover and the reduced-motion set, the idle view's layout count, the
// leaderboard's lit rows and a locked Match option's hover.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, assertNoErrors, screenshot, idleTwoSeconds, transitionsDone } from './harness.mjs';
import { hero, roster, signedIn } from './roster-fixture.mjs';

const env = usePage();

// An active fire character at level 14 with skill points to spend (all four cards upgradeable) and attribute
// points left, beside a water character with points of its own (its wheel node carries the orbiting marker).
const ACTIVE = hero(2, 'Tidewalker', {
    active: true,
    level: 14,
    skill_points: { available: 6, used: 3, unspent: 3 },
    points: { available: 28, used: 26, unspent: 2 },
});
const WAITING = hero(3, 'Wavecaller', { points: { available: 28, used: 26, unspent: 2 } });
const LONG_NAME = 'Thalassocrat of the Seventh Tide, Warden of Every Harbour Beyond the Grey Reach of Orvanhold';
const BOARD = {
    value: {
        ok: true,
        board: [
            { name: LONG_NAME, nation: 'water', rating: 1800, wins: 9 },
            { name: 'Stonewarden', nation: 'earth', rating: 1650, wins: 7 },
            { name: 'Deyro', nation: 'fire', rating: 1500, wins: 3 },
            { name: 'Galeborn', nation: 'air', rating: 1200, wins: 1 },
        ],
    },
};

// A signed-in page on the real clock (the layout count and the running animations need real frames).
async function open({ look = false, element = 'fire', board = BOARD } = {}) {
    const cfg = signedIn(roster([ACTIVE, WAITING], 2), { element, replies: { leaderboard: board } });
    const p = await env.open({
        ...cfg,
        clock: false,
        look,
        save: { ...cfg.save, settings: { ...cfg.save.settings, socialOpen: false } },
    });
    await p.page.waitForFunction(() => document.querySelectorAll('#loadout .skill-wrap.canup').length === 4, null, {
        timeout: 10000,
    });
    return p;
}

const show = (p, view) => p.page.evaluate(async (v) => (await import('/js/ui.js')).setView(v), view);
const rest = (p) => p.page.mouse.move(2, 300);

test('the wheel: its side clamped to the window, the fire node at its tabled place', async (t) => {
    const p = await open();
    await show(p, 'character');
    // [window width, height, expected side]: 27 % of the width or 46 % of the height, held in 290..560 px.
    const CASES = [
        [900, 640, 290],
        [1456, 910, 1456 * 0.27],
        [1456, 640, 640 * 0.46],
        [2400, 1500, 560],
    ];
    for (const [w, h, side] of CASES) {
        await t.test(`${w} x ${h}`, async () => {
            await p.page.setViewportSize({ width: w, height: h });
            const m = await p.page.evaluate(() => {
                const wheel = document.getElementById('charRadial');
                const fire = wheel.querySelector('.cr-node[data-el="fire"]');
                const hub = wheel.querySelector('.cr-hub');
                // The used sizes, before the nodes' scale.
                const px = (el, prop) => parseFloat(getComputedStyle(el)[prop]);
                return {
                    w: wheel.getBoundingClientRect().width,
                    h: wheel.getBoundingClientRect().height,
                    left: px(fire, 'left'),
                    top: px(fire, 'top'),
                    node: px(fire, 'width'),
                    hub: px(hub, 'width'),
                    hubLeft: px(hub, 'left'),
                };
            });
            assert.ok(Math.abs(m.w - side) < 0.6, `side ${m.w}, expected ${side}`);
            assert.ok(Math.abs(m.h - m.w) < 0.01, 'the wheel is square');
            const share = (v) => Math.round((v / m.w) * 1000) / 10;
            assert.deepEqual([share(m.left), share(m.top), share(m.node)], [41.1, 3.6, 17.8]);
            assert.deepEqual([share(m.hubLeft + m.hub / 2), share(m.hub)], [50, 41.7], 'the hub sits at the centre');
        });
    }
    await p.page.setViewportSize({ width: 1456, height: 910 });
    assertNoErrors(assert, p);
});

test('upgradeable cards: no layout while idle, the comet relay and its hover, and the reduced-motion set', async (t) => {
    const p = await open({ look: true });
    await show(p, 'character');
    await rest(p);
    const comet = (i) =>
        p.page.evaluate((n) => {
            const s = getComputedStyle(document.querySelectorAll('#loadout .skill-wrap')[n], '::after');
            return {
                name: s.animationName,
                delay: s.animationDelay,
                state: s.animationPlayState,
                filter: s.filter,
                beam: s.getPropertyValue('--beam').trim(),
                opacity: s.opacity,
            };
        }, i);

    await t.test('2 s of the idle view lay nothing out', async () => {
        // The one-off transitions of the view switch end before counting, and so does the navigation marker's
        // travel to the new tab (380 ms on animation frames, each moving the marker).
        await transitionsDone(p.page);
        await p.page.waitForFunction(
            () =>
                new Promise((resolve) => {
                    const dot = document.getElementById('navDot');
                    const at = dot.style.cssText;
                    setTimeout(() => resolve(dot.style.cssText === at), 150);
                }),
            null,
            { timeout: 5000 },
        );
        const { ran, layouts } = await idleTwoSeconds(p.page);
        const views = [
            'comet-relay',
            'upgrade-pulse',
            'fire-embers',
            'fire-flicker',
            'points-pulse',
            'points-ring',
            'nation-orbit',
        ];
        assert.deepEqual(
            views.filter((n) => !ran.includes(n)),
            [],
            `running: ${ran.join(', ')}`,
        );
        assert.equal(layouts, 0, `layouts during the idle view: ${layouts}`);
    });

    await t.test('the four comets take turns, a quarter of the cycle apart', async () => {
        const all = await Promise.all([0, 1, 2, 3].map(comet));
        assert.deepEqual(
            all.map((c) => [c.name, c.delay]),
            [
                ['comet-relay', '0s'],
                ['comet-relay', '1.2s'],
                ['comet-relay', '2.4s'],
                ['comet-relay', '3.6s'],
            ],
        );
        assert.ok(all.every((c) => c.state === 'running'));
    });

    await t.test('hovering a card detaches its comet; the others pause and dim', async () => {
        await p.page.hover('#loadout .skill-wrap:nth-child(2)');
        const all = await Promise.all([0, 1, 2, 3].map(comet));
        assert.equal(all[1].name, 'comet-spin');
        assert.equal(all[1].state, 'running');
        for (const i of [0, 2, 3]) {
            assert.equal(all[i].name, 'comet-relay');
            assert.equal(all[i].state, 'paused');
            assert.match(all[i].filter, /opacity\(0\.2\)/);
        }
        await rest(p);
    });

    await t.test('a turned card keeps its caret in reach; the last two pickers open to the left', async () => {
        // Each face shows only its front side: an engine that paints back sides still draws no turned-away face.
        const faces = () =>
            p.page.evaluate(() => {
                const wrap = document.querySelector('#loadout .skill-wrap');
                const style = (sel) => getComputedStyle(wrap.querySelector(sel));
                return { front: style('.skill.front').visibility, back: style('.skill.back').opacity };
            });
        await rest(p);
        await transitionsDone(p.page);
        assert.deepEqual(await faces(), { front: 'visible', back: '0' }, 'at rest');
        await p.page.hover('#loadout .skill-wrap:nth-child(1)');
        await transitionsDone(p.page);
        const turned = await p.page.evaluate(() => {
            const wrap = document.querySelector('#loadout .skill-wrap');
            const r = wrap.querySelector('.sk-caret').getBoundingClientRect();
            const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
            return {
                front: getComputedStyle(wrap.querySelector('.skill.front')).visibility,
                back: getComputedStyle(wrap.querySelector('.skill.back')).transform,
                caret: !!hit?.closest('.sk-caret'),
            };
        });
        assert.deepEqual(turned, { front: 'hidden', back: 'matrix(1, 0, 0, 1, 0, 0)', caret: true });
        assert.deepEqual(await faces(), { front: 'hidden', back: '1' }, 'turned');
        await rest(p);
        const sides = await p.page.evaluate(() =>
            [...document.querySelectorAll('#loadout .sk-menu')].map((m) => [
                getComputedStyle(m).left,
                getComputedStyle(m).right,
            ]),
        );
        assert.deepEqual(sides, [
            ['0px', 'auto'],
            ['0px', 'auto'],
            ['auto', '0px'],
            ['auto', '0px'],
        ]);
    });

    await t.test(
        'reduced motion: comet parked at 352 degrees, hub and orbits still, the Match aura moving',
        async () => {
            await p.page.emulateMedia({ reducedMotion: 'reduce' });
            try {
                await p.page.hover('#loadout .skill-wrap:nth-child(3)');
                const parked = await Promise.all([0, 1, 2, 3].map(comet));
                assert.deepEqual(
                    parked.map((c) => [c.name, c.beam, c.opacity]),
                    Array(4).fill(['none', '352deg', '1']),
                );
                await rest(p);
                const still = await p.page.evaluate(() => {
                    const anim = (el, pseudo) => getComputedStyle(el, pseudo).animationName;
                    return {
                        particles: [...document.querySelectorAll('#charRadial .cr-hub .hp')].map((n) => anim(n)),
                        emblem: anim(document.getElementById('crEmblem')),
                        orbits: [...document.querySelectorAll('#charRadial .np-orbit')].map((n) => anim(n)),
                        tail: [...document.querySelectorAll('#charRadial .np-orbit')].map(
                            (n) => getComputedStyle(n, '::before').display,
                        ),
                        ring: anim(document.querySelector('#charRadial .cr-hub'), '::before'),
                        level: anim(document.getElementById('ciLevel')),
                        outline: anim(document.querySelector('#loadout .skill-wrap'), '::before'),
                        flip: ['.skill.front', '.skill.back'].map(
                            (f) => getComputedStyle(document.querySelector('#loadout ' + f)).transitionDuration,
                        ),
                    };
                });
                assert.deepEqual(still, {
                    particles: Array(6).fill('none'),
                    emblem: 'none',
                    orbits: ['none'],
                    tail: ['none'],
                    ring: 'none',
                    level: 'none',
                    outline: 'none',
                    flip: ['0s', '0s'],
                });
                await show(p, 'match');
                const aura = await p.page.evaluate(() => {
                    const a = document.querySelector('#view-match .mv-aura');
                    return a.getAnimations().map((x) => [x.animationName, x.playState]);
                });
                assert.deepEqual(aura, [['aura-float', 'running']]);
            } finally {
                await p.page.emulateMedia({ reducedMotion: null });
            }
        },
    );
    assertNoErrors(assert, p);
});

test('leaderboard rows and the Match options on hover', async (t) => {
    const p = await open();
    await t.test('the first and the own row show their accent bar without hover; a long name is cut', async () => {
        await show(p, 'ranks');
        await p.page.waitForFunction(() => document.querySelectorAll('#lbList .rk-row').length === 4, null, {
            timeout: 5000,
        });
        await rest(p);
        const rows = await p.page.evaluate(() =>
            [...document.querySelectorAll('#lbList .rk-row')].map((r) => {
                const name = r.querySelector('.rk-name');
                return [
                    r.className,
                    getComputedStyle(r, '::before').opacity,
                    name.scrollWidth > name.clientWidth,
                    getComputedStyle(name).textOverflow,
                ];
            }),
        );
        assert.deepEqual(rows, [
            ['rk-row top', '1', true, 'ellipsis'],
            ['rk-row', '0', false, 'ellipsis'],
            ['rk-row me', '1', false, 'ellipsis'],
            ['rk-row', '0', false, 'ellipsis'],
        ]);
        // The long name never widens its column: every row's value column starts at the same place.
        const vals = await p.page.evaluate(() =>
            [...document.querySelectorAll('#lbList .rk-val')].map((v) => Math.round(v.getBoundingClientRect().right)),
        );
        assert.equal(new Set(vals).size, 1, `value columns end at ${vals.join(', ')}`);
        await p.page.hover('#lbList .rk-row:nth-child(2)');
        assert.equal(
            await p.page.evaluate(
                () => getComputedStyle(document.querySelector('#lbList .rk-row:nth-child(2)'), '::before').opacity,
            ),
            '0.7',
        );
        await screenshot(p.page, 'views-ranks.png');
    });

    await t.test('a locked option shows no wash, bar or sweep on hover; only its padlock grows', async () => {
        await show(p, 'match');
        await p.page.waitForSelector('#playStage .pt-item.locked');
        const look = (sel) =>
            p.page.evaluate((s) => {
                const item = document.querySelector(s);
                const lock = item.querySelector('.pt-lock');
                return {
                    wash: getComputedStyle(item).backgroundImage !== 'none',
                    bar: getComputedStyle(item, '::before').opacity,
                    sweep: getComputedStyle(item, '::after').transform,
                    lock: lock ? getComputedStyle(lock).transform : null,
                };
            }, sel);
        const OPEN = '#playStage .pt-item:not(.locked)';
        const LOCKED = '#playStage .pt-item.locked';
        await p.page.hover(OPEN);
        assert.deepEqual(await look(OPEN), { wash: true, bar: '1', sweep: 'matrix(1, 0, 0, 1, 0, 0)', lock: null });
        await p.page.hover(LOCKED);
        assert.deepEqual(await look(LOCKED), {
            wash: false,
            bar: '0',
            sweep: 'matrix(0, 0, 0, 1, 0, 0)',
            lock: 'matrix(1.12, 0, 0, 1.12, 0, 0)',
        });
        await screenshot(p.page, 'views-match.png');
    });
    assertNoErrors(assert, p);
});

// How far the glyphs at the right end of a text have come along the gold text fill: over the bright pixels of the
// text's last fifth (the scene behind hidden), the mean share of the way from the fill's first stop, #fff4e2, to
// the gold the element names as its colour; 0 is the first stop, 1 is gold. A fill as wide as its text gives
// about 0.96 there; one spread over a wider box stops short of gold.
async function goldReach(page, sel) {
    const probe = await page.evaluate((s) => {
        document.querySelector('.bg').style.visibility = 'hidden';
        const el = document.querySelector(s);
        const range = document.createRange();
        range.selectNodeContents(el);
        const r = range.getBoundingClientRect();
        return {
            clip: { x: r.x + r.width * 0.8, y: r.y, width: r.width * 0.2, height: r.height },
            gold: getComputedStyle(el).color,
        };
    }, sel);
    const png = await page.screenshot({ clip: probe.clip });
    return page.evaluate(
        async ({ b64, gold }) => {
            document.querySelector('.bg').style.visibility = '';
            const img = await createImageBitmap(
                new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: 'image/png' }),
            );
            const g = new OffscreenCanvas(img.width, img.height).getContext('2d');
            g.drawImage(img, 0, 0);
            const px = g.getImageData(0, 0, img.width, img.height).data;
            const from = [255, 244, 226];
            const way = gold
                .match(/\d+/g)
                .slice(0, 3)
                .map((v, k) => Number(v) - from[k]);
            const len = way.reduce((a, v) => a + v * v, 0);
            let sum = 0;
            let n = 0;
            for (let i = 0; i < px.length; i += 4) {
                if (Math.max(px[i], px[i + 1], px[i + 2]) < 200) continue;
                sum += way.reduce((a, v, k) => a + v * (px[i + k] - from[k]), 0) / len;
                n++;
            }
            return n ? sum / n : null;
        },
        { b64: png.toString('base64'), gold: probe.gold },
    );
}

test('the gold text fill reaches gold at the end of short texts, not only of long ones (pixel probe)', async (t) => {
    const board = {
        value: { ok: true, board: [{ name: 'Zenith', nation: 'fire', rating: 2480, wins: 31 }, ...BOARD.value.board] },
    };
    const p = await open({ board });
    const CASES = [
        [
            'the first name of the leaderboard',
            async () => {
                await show(p, 'ranks');
                await p.page.waitForSelector('#lbList .rk-row.top');
            },
            '#lbList .rk-row.top .rk-name',
        ],
        [
            'the selected Match label',
            async () => {
                await show(p, 'match');
                await p.page.evaluate(async () => {
                    await (await import('/js/match.js')).playGoto(['quick', '4']);
                    // The rebuilt list's slide-in, held at its start on this quiet page.
                    for (const a of document.getElementById('playStage').getAnimations({ subtree: true })) {
                        if (a.effect.getComputedTiming().iterations !== Infinity) a.finish();
                    }
                });
                await p.page.waitForSelector('#playStage .pt-item.sel');
            },
            '#playStage .pt-item.sel .pt-label',
        ],
        [
            'the current skill option',
            async () => {
                await show(p, 'character');
                await p.page.click('#loadout .skill-wrap[data-slot="0"] .sk-caret');
                await p.page.waitForSelector('#loadout .skill-wrap[data-slot="0"] .sk-opt.cur');
            },
            '#loadout .skill-wrap[data-slot="0"] .sk-opt.cur > b',
        ],
    ];
    for (const [name, setup, sel] of CASES) {
        await t.test(name, async () => {
            await setup();
            await rest(p);
            await transitionsDone(p.page);
            const reach = await goldReach(p.page, sel);
            assert.ok(reach !== null && reach > 0.9, `${sel}: ${reach}`);
        });
    }
    assertNoErrors(assert, p);
});
