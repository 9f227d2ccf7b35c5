// The background scene: its backing store, a loop that runs while the page is visible and stops while hidden,
// colours that follow the element, and the seeding and motion rules, on the module with a seeded random source.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, assertNoErrors, inModule } from './harness.mjs';

const env = usePage();

// The preview with a player signed in: the gate (and its blur over the moving canvas) is out of the way.
const open = () =>
    env.open({ bridge: false, scene: true, save: { session: { name: 'Deyro', server: 'x', token: null } } });

// Runs `fn(fx, arg)` in the page with the scene module (the page's own instance).
const fx = (p, fn, arg) => inModule(p, '/js/fx.js', fn, arg);

// Lets the page draw `n` of its own animation frames.
const frames = (p, n) =>
    p.page.evaluate(
        (count) =>
            new Promise((resolve) => {
                let left = count;
                const step = () => (--left <= 0 ? resolve() : requestAnimationFrame(step));
                requestAnimationFrame(step);
            }),
        n,
    );

// A digest of the canvas pixels, and the mean colour of its bright pixels (the glows; their saturated white
// cores left out, since additive stamps burn out to white whatever their tint).
const canvasState = (p) =>
    p.page.evaluate(() => {
        const c = document.getElementById('particles-canvas');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let hash = 0;
        let lit = 0;
        const sum = [0, 0, 0];
        for (let i = 0; i < d.length; i += 4) {
            hash = (Math.imul(hash, 31) + d[i] + 3 * d[i + 1] + 7 * d[i + 2] + 11 * d[i + 3]) >>> 0;
            const l = d[i] + d[i + 1] + d[i + 2];
            if (l > 120 && Math.min(d[i], d[i + 1], d[i + 2]) < 235) {
                lit++;
                for (let k = 0; k < 3; k++) sum[k] += d[i + k];
            }
        }
        return { hash, lit, mean: sum.map((v) => Math.round(v / Math.max(1, lit))) };
    });

// Puts the harness's seeded uniform source into the scene module, and optionally a fixed clock.
const seed = (p, n, clock) =>
    p.page.evaluate(
        async ([start, at]) => {
            (await import('/js/fx.js'))._fxSource(window.__seededRandom(start), at === null ? undefined : () => at);
        },
        [n, clock === undefined ? null : clock],
    );

// Hides or shows the page as the browser would tell it; answers the loop state and the first particle at once
// (before another frame can run).
const setHidden = (p, hidden) =>
    p.page.evaluate(async (h) => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
        Object.defineProperty(document, 'visibilityState', {
            configurable: true,
            get: () => (h ? 'hidden' : 'visible'),
        });
        const m = await import('/js/fx.js');
        document.dispatchEvent(new Event('visibilitychange'));
        return { raf: m.rafId, first: { ...m.particles[0] }, n: m.particles.length };
    }, hidden);

test('backing store: at most 1120 wide with the window aspect, resized with the window', async () => {
    const p = await open();
    const size = () =>
        fx(p, () => [
            document.getElementById('particles-canvas').width,
            document.getElementById('particles-canvas').height,
        ]);
    assert.deepEqual(await size(), [1120, 700]);
    const stretched = await p.page.locator('#particles-canvas').boundingBox();
    assert.deepEqual([stretched.width, stretched.height], [1456, 910], 'the sheet stretches it over the window');
    for (const [w, h, want] of [
        [1000, 700, [1000, 700]],
        [1180, 740, [1120, 702]],
        [1456, 910, [1120, 700]],
    ]) {
        await p.page.setViewportSize({ width: w, height: h });
        await p.page.waitForFunction(
            ([a, b]) => {
                const c = document.getElementById('particles-canvas');
                return c.width === a && c.height === b;
            },
            want,
            { timeout: 20000 },
        );
    }
    assertNoErrors(assert, p);
});

test('the loop: frames change while visible, freeze while hidden, resume without re-seeding', async () => {
    const p = await open();
    await p.page.evaluate(async () => (await import('/js/ui.js')).setElement('water', false));
    await frames(p, 2);
    const a = await canvasState(p);
    await frames(p, 2);
    assert.notEqual((await canvasState(p)).hash, a.hash, 'the scene moves');

    const paused = await setHidden(p, true);
    assert.equal(paused.raf, null, 'hidden stops the loop');
    const c = await canvasState(p);
    await frames(p, 3);
    assert.equal((await canvasState(p)).hash, c.hash, 'nothing is drawn while hidden');

    const resumed = await setHidden(p, false);
    assert.notEqual(resumed.raf, null, 'showing starts it again');
    assert.deepEqual(resumed.first, paused.first, 'the scene is as it was');
    await frames(p, 2);
    assert.notEqual((await canvasState(p)).hash, c.hash, 'and moves again');

    // A stop on purpose (the game is starting) is not undone by the page showing again; starting is idempotent.
    await fx(p, (m) => m.stopParticles());
    await setHidden(p, true);
    await setHidden(p, false);
    assert.equal(await fx(p, (m) => m.rafId), null);
    const ids = await fx(p, (m) => {
        m.startParticles();
        const first = m.rafId;
        m.startParticles();
        return [first, m.rafId];
    });
    assert.ok(ids[0] !== null && ids[0] === ids[1], String(ids));

    // The first frame of a start only asks for the next one; a stop in between leaves nothing running.
    const quiet = await fx(
        p,
        (m) =>
            new Promise((resolve) => {
                const c = document.getElementById('particles-canvas');
                const digest = () => Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data).join();
                m.stopParticles();
                const before = digest();
                m.startParticles();
                // Runs in the start's first frame, after it.
                requestAnimationFrame(() => {
                    m.stopParticles();
                    let left = 3;
                    const later = () =>
                        --left > 0
                            ? requestAnimationFrame(later)
                            : resolve({ same: digest() === before, raf: m.rafId });
                    requestAnimationFrame(later);
                });
            }),
    );
    assert.deepEqual(quiet, { same: true, raf: null }, 'a stop after the first frame of a start draws nothing more');
    assertNoErrors(assert, p);
});

// The grain layer: its tile drawn once from the sheet's turbulence filter, the same pixels, and the filter's own
// tile when that drawing fails. Compared premultiplied, as both pictures are stored.
test("the grain: the filter's tile as a picture, or the filter itself when the picture cannot be made", async (t) => {
    const p = await open();
    const grain = () =>
        p.page.evaluate(async () => {
            const g = document.querySelector('.bg .grain');
            const cs = getComputedStyle(g);
            const rule = [...document.styleSheets]
                .flatMap((s) => [...s.cssRules])
                .find((r) => r.selectorText === '.grain');
            const pixels = async (css) => {
                const img = new Image();
                img.src = /^url\("(.*)"\)$/.exec(css)[1];
                await img.decode();
                const c = new OffscreenCanvas(160, 160);
                const x = c.getContext('2d');
                x.drawImage(img, 0, 0, 160, 160);
                return x.getImageData(0, 0, 160, 160).data;
            };
            const [a, b] = [await pixels(cs.backgroundImage), await pixels(rule.style.backgroundImage)];
            let worst = 0;
            for (let i = 0; i < a.length; i += 4) {
                for (let k = 0; k < 3; k++)
                    worst = Math.max(worst, Math.abs((a[i + k] * a[i + 3] - b[i + k] * b[i + 3]) / 255));
                worst = Math.max(worst, Math.abs(a[i + 3] - b[i + 3]));
            }
            return {
                pending: g.classList.contains('pending'),
                picture: /^url\("blob:/.test(g.style.backgroundImage),
                filter: rule.style.backgroundImage.includes('feTurbulence'),
                look: [cs.opacity, cs.mixBlendMode, cs.backgroundSize],
                worst: Math.round(worst),
            };
        });
    await t.test('drawn once', async () => {
        await p.page.waitForFunction(() => !document.querySelector('.bg .grain.pending'), null, { timeout: 10000 });
        const got = await grain();
        assert.ok(got.worst <= 2, `the picture differs from the filter's tile by ${got.worst}`);
        assert.deepEqual(
            { ...got, worst: 0 },
            { pending: false, picture: true, filter: true, look: ['0.04', 'overlay', '160px 160px'], worst: 0 },
        );
    });
    await t.test('no picture: the filter', async () => {
        const r = await p.page.evaluate(async () => {
            const g = document.querySelector('.bg .grain');
            g.classList.add('pending');
            g.style.backgroundImage = '';
            const toBlob = HTMLCanvasElement.prototype.toBlob;
            HTMLCanvasElement.prototype.toBlob = (done) => done(null);
            try {
                await (await import('/js/fx.js')).settleGrain();
            } finally {
                HTMLCanvasElement.prototype.toBlob = toBlob;
            }
            return { pending: g.classList.contains('pending'), inline: g.style.backgroundImage };
        });
        assert.deepEqual(r, { pending: false, inline: '' });
    });
    assertNoErrors(assert, p);
});

// The layers under the scene as one picture: it replaces them once they have settled and shows their own pixels; a
// change of element or of the window's size shows the layers at once, and a picture of the new look follows.
test('the backdrop: the layers under the scene as one picture once settled, and anew after a change', async (t) => {
    const p = await open();
    const flat = () => p.page.waitForFunction(() => document.querySelector('.bg.flat'), null, { timeout: 10000 });
    const state = () =>
        p.page.evaluate(() => {
            const b = document.querySelector('.bg > .backdrop');
            const shown = (sel) => getComputedStyle(document.querySelector(sel)).visibility === 'visible';
            return {
                flat: document.querySelector('.bg').classList.contains('flat'),
                backdrop: shown('.bg > .backdrop'),
                layers: ['.sky', '.emblem', '.grain', '.haze'].filter((s) => shown('.bg > ' + s)),
                size: [b.width, b.height],
            };
        });
    // The screen with only the background showing, as the picture draws it and as the layers draw themselves: the
    // share of pixels whose channels differ by more than 2.
    const pictureMatchesLayers = async () => {
        const only = await p.page.evaluate(() => {
            const s = document.createElement('style');
            s.id = 'only-bg';
            s.textContent =
                'body * { visibility: hidden !important; } .bg > .backdrop, .bg.flat > .backdrop { visibility: visible !important; }';
            document.head.append(s);
            return true;
        });
        assert.ok(only);
        const withPicture = await p.page.screenshot({ type: 'png' });
        await p.page.evaluate(() => {
            document.getElementById('only-bg').textContent =
                'body * { visibility: hidden !important; } .bg > :is(.sky, .emblem, .grain, .haze), .bg > .emblem * { visibility: visible !important; }';
        });
        const withLayers = await p.page.screenshot({ type: 'png' });
        await p.page.evaluate(() => document.getElementById('only-bg').remove());
        return p.page.evaluate(
            async ([a, b]) => {
                const decode = async (b64) => {
                    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
                    const img = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
                    const c = new OffscreenCanvas(img.width, img.height);
                    c.getContext('2d').drawImage(img, 0, 0);
                    return c.getContext('2d').getImageData(0, 0, img.width, img.height).data;
                };
                const [x, y] = [await decode(a), await decode(b)];
                let differing = 0;
                for (let i = 0; i < x.length; i += 4) {
                    const worst = Math.max(...[0, 1, 2].map((k) => Math.abs(x[i + k] - y[i + k])));
                    if (worst > 2) differing++;
                }
                return differing / (x.length / 4);
            },
            [withPicture.toString('base64'), withLayers.toString('base64')],
        );
    };
    await p.page.evaluate(() => document.querySelector('.bg').classList.remove('flat'));
    await p.page.evaluate(async () => (await import('/js/fx.js')).redrawBackdrop(0));

    await t.test('settled: the picture in place of the layers, with their pixels', async () => {
        await flat();
        assert.deepEqual(await state(), { flat: true, backdrop: true, layers: [], size: [1456, 910] });
        const off = await pictureMatchesLayers();
        assert.ok(off < 0.001, `${(off * 100).toFixed(2)} % of the pixels differ`);
    });

    await t.test('another element: the layers at once, then the picture of the new one', async () => {
        const at = await p.page.evaluate(async () => {
            (await import('/js/ui.js')).setElement('water');
            await Promise.resolve();
            return document.querySelector('.bg').classList.contains('flat');
        });
        assert.equal(at, false, 'the picture of the old element still showed');
        await flat();
        assert.equal(await p.page.evaluate(() => document.querySelector('.app').dataset.el), 'water');
        const off = await pictureMatchesLayers();
        assert.ok(off < 0.001, `${(off * 100).toFixed(2)} % of the pixels differ`);
    });

    await t.test('another size: a picture of the new size', async () => {
        await p.page.setViewportSize({ width: 1200, height: 760 });
        try {
            await p.page.waitForFunction(() => document.querySelector('.bg.flat > .backdrop')?.width === 1200, null, {
                timeout: 10000,
            });
            assert.deepEqual((await state()).size, [1200, 760]);
            const off = await pictureMatchesLayers();
            assert.ok(off < 0.001, `${(off * 100).toFixed(2)} % of the pixels differ`);
        } finally {
            await p.page.setViewportSize({ width: 1456, height: 910 });
        }
    });

    await t.test('no picture: the layers go on showing', async () => {
        const got = await p.page.evaluate(async () => {
            const decode = HTMLImageElement.prototype.decode;
            HTMLImageElement.prototype.decode = () => Promise.reject(new Error('no picture'));
            try {
                (await import('/js/fx.js')).redrawBackdrop(0);
                await new Promise((r) => setTimeout(r, 300));
            } finally {
                HTMLImageElement.prototype.decode = decode;
            }
            return document.querySelector('.bg').classList.contains('flat');
        });
        assert.equal(got, false);
        assert.deepEqual((await state()).layers, ['.sky', '.emblem', '.grain', '.haze']);
    });

    await p.page.evaluate(async () => (await import('/js/ui.js')).setElement('fire'));
    assertNoErrors(assert, p);
});

test('the colours follow the element: water glows blue, fire orange', async (t) => {
    const p = await open();
    await fx(p, (m) => m.stopParticles());
    for (const [el, tint] of [
        ['water', (m) => m[2] > m[0] + 30],
        ['fire', (m) => m[0] > m[2] + 60 && m[0] >= m[1]],
    ]) {
        await t.test(el, async () => {
            await seed(p, 11, 4);
            // The page's own theme switch re-seeds the scene; forty frames are then drawn at once.
            await p.page.evaluate(async (e) => (await import('/js/ui.js')).setElement(e, false), el);
            await fx(p, (m) => {
                for (let i = 0; i < 40; i++) m.drawParticles(4 + i / 60);
            });
            const s = await canvasState(p);
            assert.ok(s.lit > 200, `lit pixels: ${s.lit}`);
            assert.ok(tint(s.mean), `${el}: ${s.mean}`);
        });
    }
    await fx(p, (m) => {
        m._fxSource();
        m.startParticles();
    });
    assertNoErrors(assert, p);
});

test('seeding and motion rules on the module with a seeded random source', async (t) => {
    const p = await open();
    await fx(p, (m) => m.stopParticles());
    await seed(p, 5, 3);

    const KINDS = {
        fire: ['bloom', 'ember', 'spark'],
        water: ['bubble', 'drift', 'plank'],
        earth: ['fly', 'pebble', 'shard'],
        air: ['wind'],
        lava: ['bloom', 'ember', 'spark'],
    };
    for (const [el, want] of [
        ['fire', 155],
        ['water', 135],
        ['earth', 112],
        ['air', 58],
        ['lava', 70],
    ]) {
        await t.test(`${el}: ${want} particles of its kinds, none lost or added over 120 frames`, async () => {
            const got = await fx(
                p,
                (m, e) => {
                    m.setParticleElement(e);
                    const seeded = { n: m.particles.length, kinds: [...new Set(m.particles.map((q) => q.k))].sort() };
                    const same = m.particles;
                    let bad = 0;
                    for (let i = 0; i < 120; i++) {
                        m.drawParticles(3 + i / 60);
                        for (const q of m.particles) if (!Number.isFinite(q.x + q.y + q.life)) bad++;
                    }
                    return {
                        ...seeded,
                        after: m.particles.length,
                        sameArray: same === m.particles,
                        bad,
                        beams: m.bgBeams.length,
                    };
                },
                el,
            );
            assert.deepEqual(got, {
                n: want,
                kinds: KINDS[el],
                after: want,
                sameArray: true,
                bad: 0,
                beams: el === 'water' ? 3 : 0,
            });
        });
    }

    await t.test(
        'fire to air swaps the whole scene at once; water brings exactly three shafts, leaving it none',
        async () => {
            const got = await fx(p, (m) => {
                m.setParticleElement('fire');
                const fire = m.particles.length;
                m.setParticleElement('air');
                const air = { n: m.particles.length, winds: m.particles.filter((q) => q.k === 'wind').length };
                m.setParticleElement('water');
                const beams = m.bgBeams.map((b) => [b.fx, b.ang, b.w, b.ph]);
                m.setParticleElement('earth');
                return { fire, air, beams, after: m.bgBeams.length, earth: m.particles.length };
            });
            assert.equal(got.fire, 155);
            assert.deepEqual(got.air, { n: 58, winds: 58 });
            assert.equal(got.beams.length, 3);
            got.beams.forEach(([fxv, ang, w, ph], i) => {
                assert.ok(fxv >= 0.15 + 0.3 * i && fxv < 0.25 + 0.3 * i, `fx ${fxv}`);
                assert.ok(ang >= 0.3 && ang < 0.46 && w >= 190 && w < 360 && ph >= 0 && ph < 6.283);
            });
            assert.equal(got.after, 0);
            assert.equal(got.earth, 112);
        },
    );

    await t.test('a wind streak leaving the top comes back at the bottom with an empty trail', async () => {
        const got = await fx(p, (m) => {
            m.setParticleElement('air');
            const c = document.getElementById('particles-canvas');
            const q = m.particles[m.particles.length - 1];
            Object.assign(q, { x: 500, y: -19.5, th: -0.3, spd: 3, twirl: 0, life: 1, decay: 0 });
            q.trail = Array.from({ length: 30 }, (_, i) => ({ x: 440 + 2 * i, y: 10 - i }));
            m.drawParticles(3);
            const r = m.particles[m.particles.length - 1];
            return { same: r === q, y: r.y, trail: r.trail.map((pt) => pt.y), h: c.height };
        });
        assert.ok(got.same, 'the streak itself, not a new one');
        assert.equal(got.y, got.h + 10);
        assert.deepEqual(got.trail, [got.h + 10], 'the trail starts afresh at the bottom');
    });

    await t.test('a wind streak keeps the last 34 points of its trail', async () => {
        const got = await fx(p, (m) => {
            m.setParticleElement('air');
            const q = m.particles[m.particles.length - 1];
            const lengths = [];
            for (const start of [32, 33, 34]) {
                Object.assign(q, { x: 100, y: 200, th: 0, spd: 0.5, twirl: 0, life: 1, decay: 0 });
                q.trail = Array.from({ length: start }, (_, i) => ({ x: i, y: 200 }));
                m.drawParticles(3);
                lengths.push([q.trail.length, q.trail[0].x]);
            }
            return lengths;
        });
        // 32 points grow to 33 and 33 to 34; at 34 the oldest point gives way to the new one.
        assert.deepEqual(got, [
            [33, 0],
            [34, 0],
            [34, 1],
        ]);
    });

    await t.test('rock outlines: 5 to 7 points at even angles, radii 0.55 to 1.05', async () => {
        const outlines = await fx(p, (m) => Array.from({ length: 200 }, () => m._shardVerts()));
        const counts = new Set(outlines.map((v) => v.length));
        assert.deepEqual([...counts].sort(), [5, 6, 7]);
        for (const v of outlines) {
            v.forEach(([x, y], i) => {
                const r = Math.hypot(x, y);
                assert.ok(r >= 0.55 - 1e-9 && r < 1.05, `radius ${r}`);
                const a = (Math.atan2(y, x) + 2 * Math.PI) % (2 * Math.PI);
                assert.ok(Math.abs(a - (((i / v.length) * 6.283) % (2 * Math.PI))) < 0.01 || r === 0, `angle ${a}`);
            });
        }
    });

    await fx(p, (m) => {
        m._fxSource();
        m.startParticles();
    });
    assertNoErrors(assert, p);
});
