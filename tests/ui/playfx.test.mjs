// Loading image and PLAY effects: the decoded PNG handed to `save_loading_image`, the emblem flight and arming,
// and the living border canvas. The page with the fake clock throughout; flights are paused Web Animations the
// test finishes itself, so nothing hangs on real time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { usePage, liveReplies, loadResult, assertNoErrors, ARTIFACTS, REPO, inModule } from './harness.mjs';

const env = usePage();

const js = inModule;

const ACCENT = {
    fire: [255, 90, 10],
    water: [74, 168, 255],
    earth: [163, 193, 74],
    air: [182, 227, 220],
    neutral: [255, 178, 74],
};

const SIGNED = {
    session: { name: 'Deyro', server: 'play.example', token: null },
    settings: { server: 'play.example' },
};
const TICKET = { value: { ok: true, ticket: 'T-1', name: 'Deyro' } };

async function open(opts = {}) {
    const replies = {
        gw_ticket_session: TICKET,
        career: { value: { ok: true, recent: [] } },
        save_loading_image: { value: null },
        play: { value: { waited: false } },
        ...opts.replies,
    };
    const p = await env.open({
        clock: true,
        save: SIGNED,
        bridge: opts.bridge === false ? false : { token: 'tok-live', replies: liveReplies(replies) },
    });
    await p.settle(50);
    // Flights stay paused until the test finishes or cancels them.
    await p.page.evaluate(() => {
        window.__anims = [];
        const animate = Element.prototype.animate;
        Element.prototype.animate = function (...args) {
            const a = animate.apply(this, args);
            a.pause();
            window.__anims.push(a);
            return a;
        };
    });
    return p;
}

const cls = (p) =>
    p.page.evaluate(() => {
        const btn = document.getElementById('play');
        const app = document.querySelector('.app');
        return {
            armed: btn.classList.contains('armed'),
            ignite: btn.classList.contains('ignite'),
            away: app.classList.contains('emblem-away'),
            shown: app.classList.contains('show-play'),
            ghosts: document.querySelectorAll('.app > .el-fly').length,
            fx: !document.getElementById('playFx').hidden,
        };
    });

async function toLeaf(p) {
    // Back at the tree's root first, so the way to the leaf shows PLAY once.
    await js(p, '/js/match.js', (m) => m.playGoto([]));
    await p.page.click('#navMatch');
    await p.page.click('#playStage [data-mode=quick]');
    await p.page.click('#playStage [data-size="4"]');
    await p.settle(20); // the flight starts on the next frame
}

const leave = (p) => js(p, '/js/ui.js', (m) => m.setView('home'));

// --- loading image -----------------------------------------------------------------------------------

// Renders and decodes the image sent last; returns the measures the cases check.
function analyse(p, args) {
    return js(
        p,
        '/js/playfx.js',
        async (m, a) => {
            await m.renderLoadingImage(...a.args);
            const calls = window.__fake.invokes('save_loading_image');
            const data = calls.at(-1).data;
            const img = new Image();
            img.src = 'data:image/png;base64,' + data;
            await img.decode();
            const W = img.naturalWidth;
            const H = img.naturalHeight;
            const c = document.createElement('canvas');
            c.width = W;
            c.height = H;
            const ctx = c.getContext('2d');
            ctx.drawImage(img, 0, 0);
            const px = ctx.getImageData(0, 0, W, H).data;
            const at = (x, y) => {
                const i = (Math.round(y) * W + Math.round(x)) * 4;
                return [px[i], px[i + 1], px[i + 2]];
            };
            // The highest f(r, g, b) over a box, every second pixel each way.
            const max = (x0, y0, x1, y1, f) => {
                let best = -Infinity;
                for (let y = Math.round(y0); y < Math.round(y1); y += 2) {
                    for (let x = Math.round(x0), i = (y * W + x) * 4; x < Math.round(x1); x += 2, i += 8) {
                        const v = f(px[i], px[i + 1], px[i + 2]);
                        if (v > best) best = v;
                    }
                }
                return best;
            };
            // The crest box: bright pixels only when a crest is drawn.
            const es = Math.round(0.3 * H);
            const crest = max((W - es) / 2, 0.085 * H, (W + es) / 2, 0.085 * H + es, (r, g, b) => Math.max(r, g, b));
            // The title band: how close its pixels come to the given accent.
            const [ar, ag, ab] = a.accent;
            const title = -max(0.2 * W, 0.43 * H, 0.8 * W, 0.5 * H, (r, g, b) => -Math.hypot(r - ar, g - ag, b - ab));
            // Card outline rows in a column left of the text.
            const cw = Math.min(0.46 * W, 720);
            const col = (W - cw) / 2 + 0.2 * cw;
            const rows = [];
            for (let y = Math.round(0.58 * H); y < Math.round(0.95 * H); y++) if (at(col, y)[0] > 35) rows.push(y);
            const cardTop = rows.length ? rows[0] : null;
            const cardBottom = rows.length ? rows.at(-1) : null;
            // Everything below the drawn content up to the bottom hairline.
            const lowTop = cardBottom !== null ? cardBottom + 3 : Math.round(0.59 * H);
            const low = max(0, lowTop, W, H - 3, (r, g, b) => Math.max(r, g, b));
            return { W, H, calls: calls.length, crest, title, cardTop, cardBottom, low, data: a.keep ? data : null };
        },
        args,
    );
}

test('loading image: size rule, card heights, accent title, crest, empty lower part', async () => {
    const p = await open();
    const cases = [
        {
            name: '800×400 becomes 800×480',
            args: ['fire', 'Deyro', 'Fire', 'duel-42', 'Deyro, Vessa', 800, 400],
            size: [800, 480],
            el: 'fire',
            crest: true,
            card: 0.155,
            keep: true,
        },
        {
            name: 'absent width and junk height give 1920×1080',
            args: ['water', '', 'Water', '', '', undefined, 'tall'],
            size: [1920, 1080],
            el: 'water',
            crest: true,
            card: null,
            keep: true,
        },
        {
            name: 'zero width falls back, a small height is raised',
            args: ['earth', 'Deyro', '', '', '', 0, 200],
            size: [1920, 480],
            el: 'earth',
            crest: true,
            card: 0.115,
        },
        {
            name: 'name only: a 0.115 H card',
            args: ['air', 'Deyro', 'Air', '', '', 320.4, 200],
            size: [640, 480],
            el: 'air',
            crest: true,
            card: 0.115,
        },
        {
            name: 'room without party keeps the short card',
            args: ['Fire', 'Deyro', 'Fire', 'room-7', '', 640, 480],
            size: [640, 480],
            el: 'fire',
            crest: true,
            card: 0.115,
        },
        {
            name: 'a word outside the four: neutral accent, no crest',
            args: ['light', 'Deyro', '', '', '', 640, 480],
            size: [640, 480],
            el: 'neutral',
            crest: false,
            card: 0.115,
        },
        {
            name: 'markup and a table key as element word draw plain text only',
            args: ['constructor', '<img src=x onerror=alert(1)>', '"</svg>', '<b>r</b>', '', 640, 480],
            size: [640, 480],
            el: 'neutral',
            crest: false,
            card: 0.115,
        },
        {
            name: 'empty element word is air',
            args: ['', 'Deyro', '', '', 'A, B', 640, 480],
            size: [640, 480],
            el: 'air',
            crest: true,
            card: 0.155,
        },
    ];
    let done = 0;
    for (const c of cases) {
        const r = await analyse(p, { args: c.args, accent: ACCENT[c.el], keep: c.keep });
        assert.equal(r.calls, ++done, c.name);
        assert.deepEqual([r.W, r.H], c.size, c.name);
        assert.ok(r.title < 14, `${c.name}: title in the accent (distance ${r.title})`);
        if (c.crest) assert.ok(r.crest > 150, `${c.name}: crest drawn (${r.crest})`);
        else assert.ok(r.crest < 110, `${c.name}: no crest (${r.crest})`);
        if (c.card === null) {
            assert.equal(r.cardTop, null, `${c.name}: no card`);
        } else {
            assert.ok(Math.abs(r.cardTop - 0.61 * r.H) <= 2, `${c.name}: card top ${r.cardTop}`);
            assert.ok(
                Math.abs(r.cardBottom - r.cardTop - c.card * r.H) <= 3,
                `${c.name}: card height ${r.cardBottom - r.cardTop}`,
            );
        }
        assert.ok(r.low < 60, `${c.name}: lower part empty (brightest ${r.low})`);
        if (r.data) {
            mkdirSync(ARTIFACTS, { recursive: true });
            writeFileSync(
                path.join(ARTIFACTS, `loading-image-${c.el}-${r.W}x${r.H}.png`),
                Buffer.from(r.data, 'base64'),
            );
        }
    }
    // The neutral accent really differs from fire's: the title test is not blind.
    const r = await analyse(p, { args: ['light', '', '', '', '', 640, 480], accent: ACCENT.fire });
    assert.ok(r.title > 40);
    assertNoErrors(assert, p);
});

test('loading image in the launch: answered before `play`, a rejection or a tainted crest ignored, nothing without the bridge', async () => {
    let p = await open({ replies: { save_loading_image: { hold: true } } });
    await toLeaf(p);
    await p.page.click('#play');
    await p.settle(5);
    assert.ok((await p.commands()).includes('save_loading_image'));
    assert.ok(!(await p.commands()).includes('play'), 'play waits for the image');
    await p.fake(() => window.__fake.release('save_loading_image', { value: null }));
    await p.settle(5);
    const cmds = await p.commands();
    assert.ok(cmds.indexOf('play') > cmds.indexOf('save_loading_image'));
    assertNoErrors(assert, p);

    p = await open({ replies: { save_loading_image: { error: 'game folder not found' } } });
    await toLeaf(p);
    await p.page.click('#play');
    await p.settle(5);
    assert.equal((await p.invokes('play')).length, 1, 'a rejected image does not stop the launch');
    // An encoder that refuses the first canvas (a crest that taints it) gets the image again without crest.
    const second = await js(p, '/js/playfx.js', async (m) => {
        const enc = HTMLCanvasElement.prototype.toDataURL;
        let n = 0;
        HTMLCanvasElement.prototype.toDataURL = function (...a) {
            if (n++ === 0) throw new DOMException('tainted', 'SecurityError');
            return enc.apply(this, a);
        };
        const before = window.__fake.invokes('save_loading_image').length;
        try {
            await m.renderLoadingImage('fire', 'Deyro', 'Fire', '', '', 640, 480);
        } catch {
            // the back-end's refusal reaches the caller
        }
        HTMLCanvasElement.prototype.toDataURL = enc;
        return { n, sent: window.__fake.invokes('save_loading_image').length - before };
    });
    assert.deepEqual(second, { n: 2, sent: 1 });

    p = await open({ bridge: false });
    const preview = await js(p, '/js/playfx.js', async (m) => {
        let n = 0;
        const enc = HTMLCanvasElement.prototype.toDataURL;
        HTMLCanvasElement.prototype.toDataURL = function (...a) {
            n++;
            return enc.apply(this, a);
        };
        const out = await m.renderLoadingImage('fire', 'Deyro', 'Fire', '', '', 640, 480);
        HTMLCanvasElement.prototype.toDataURL = enc;
        return { n, out: out === undefined };
    });
    assert.deepEqual(preview, { n: 0, out: true });
    assertNoErrors(assert, p);
});

// The size of a base64 PNG, from its header.
const pngSize = (data) => {
    const head = Buffer.from(data.slice(0, 40), 'base64');
    return [head.readUInt32BE(16), head.readUInt32BE(20)];
};
// A constant of the back-end's loading-image code as its source defines it (a product of whole numbers, such as
// `64ULL * 1024 * 1024`), so the page's bounds are checked against the back-end's own, not against a copy.
function backEndConstant(file, name) {
    const src = readFileSync(path.join(REPO, 'src', 'game_config', file), 'utf8');
    const m = new RegExp(`\\b${name}\\s*=\\s*([0-9][0-9UL* ]*);`).exec(src);
    assert.ok(m, `${name} is defined in src/game_config/${file}`);
    return m[1].split('*').reduce((n, f) => n * Number(f.trim().replace(/[UL]+$/i, '')), 1);
}
// What the back-end decodes at most: bytes of decoded pixels (four a pixel, as the page's picture has them) and
// pixels a side.
const MAX_BYTES = backEndConstant('loading_image.hpp', 'kMaxDecodedBytes');
const MAX_SIDE = backEndConstant('loading_image.cpp', 'kMaxSide');
const MAX_PIXELS = MAX_BYTES / 4;

test('the loading image limits of the page are the back-end\u2019s', async () => {
    assert.ok(
        [MAX_BYTES, MAX_SIDE].every((n) => Number.isSafeInteger(n) && n > 0),
        `read: ${MAX_BYTES}, ${MAX_SIDE}`,
    );
    const p = await open();
    const got = await js(p, '/js/api.js', (m) => [m.LIMITS.loadingPixels, m.LIMITS.loadingSide]);
    assert.deepEqual(got, [MAX_PIXELS, MAX_SIDE]);
});

test('loading image for a game at 16384\u00D712288: the largest size the back-end takes, in its aspect', async () => {
    const p = await open({ replies: { load: { value: loadResult({ width: 16384, height: 12288 }) } } });
    assert.equal((await p.record()).settings.res, '16384x12288');
    await toLeaf(p);
    await p.page.click('#play');
    const sent = () => window.__fake.invokes('save_loading_image').length === 1;
    await p.page.waitForFunction(sent, null, { timeout: 60000 });
    const [{ data }] = await p.invokes('save_loading_image');
    const [w, h] = pngSize(data);
    assert.deepEqual([w, h], [4729, 3547]);
    assert.ok(w * h <= MAX_PIXELS && w * (h + 1) > MAX_PIXELS, `${w}\u00D7${h} is the largest 4:3 size taken`);
    await p.settle(5);
    const [{ settings }] = await p.invokes('play');
    assert.deepEqual([settings.width, settings.height], [16384, 12288], 'the game keeps its resolution');
    assertNoErrors(assert, p);
});

test('loading image sizes: each resolution scaled into what the back-end takes, minimums where they fit', async () => {
    const p = await open();
    const cases = [
        ['a 4:3 screen stays', [1440, 1080], [1440, 1080]],
        ['an 8K screen keeps 16:9', [7680, 4320], [5461, 3072]],
        ['a square past the bound', [1e9, 1e9], [4096, 4096]],
        ['one pixel too many', [4097, 4096], [4096, 4095]],
        ['a strip wider than a side may be', [100000, 200], [32768, 480]],
        ['a tower: the minimum width holds, the height gives way', [200, 100000], [640, 26214]],
    ];
    for (const [name, res, want] of cases) {
        const got = await js(p, '/js/playfx.js', (m, r) => m.loadingSize(...r), res);
        assert.deepEqual(got, want, name);
        assert.ok(got[0] * got[1] <= MAX_PIXELS && Math.max(...got) <= MAX_SIDE, name);
    }
    assertNoErrors(assert, p);
});

// --- flight and arming -------------------------------------------------------------------------------

test('flight: the ghost, its key frames, arming and ignite, skips and the hidden PLAY', async () => {
    const p = await open();
    await toLeaf(p);
    let s = await cls(p);
    assert.deepEqual(s, { armed: false, ignite: false, away: true, shown: true, ghosts: 1, fx: false }, 'in flight');
    const anim = await p.page.evaluate(() => {
        const a = window.__anims.at(-1);
        const t = a.effect.getTiming();
        const k = a.effect.getKeyframes();
        const ghost = document.querySelector('.app > .el-fly');
        return {
            duration: t.duration,
            easing: t.easing,
            frames: k.length,
            mid: k[13].transform,
            end: k[26].opacity,
            late: k[24].opacity,
            svg: ghost.querySelector('svg').getAttribute('class'),
            href: ghost.querySelector('use').getAttribute('href'),
            pos: getComputedStyle(ghost).position,
        };
    });
    assert.equal(anim.duration, 820);
    assert.equal(anim.easing.replace(/\s/g, ''), 'cubic-bezier(0.45,0.05,0.35,1)');
    assert.equal(anim.frames, 27);
    assert.match(anim.mid, /rotate\(150deg\) scale\(1\.29\)/);
    assert.ok(Number(anim.end) < 0.01);
    assert.ok(anim.late > 0 && anim.late < 1);
    assert.equal(anim.svg, 'el theme-el');
    assert.equal(anim.href, '#el-fire');
    assert.equal(anim.pos, 'fixed');

    // The animation finishing lands the emblem: ghost gone, PLAY armed with its one-shot ignite.
    await p.page.evaluate(() => window.__anims.at(-1).finish());
    await p.page.waitForFunction(() => document.getElementById('play').classList.contains('armed'), null, {
        polling: 20,
        timeout: 5000,
    });
    s = await cls(p);
    assert.deepEqual(s, { armed: true, ignite: true, away: true, shown: true, ghosts: 0, fx: true });
    await p.settle(760);
    assert.equal((await cls(p)).ignite, false, 'ignite removed after its time');

    // Leaving hides PLAY: plain again, seat restored, effect hidden.
    await leave(p);
    assert.deepEqual(await cls(p), { armed: false, ignite: false, away: false, shown: false, ghosts: 0, fx: false });

    // Re-entry long after: a new flight; leaving mid-flight and the fallback timer: ghost gone, nothing armed.
    await p.settle(1200);
    await toLeaf(p);
    assert.equal((await cls(p)).ghosts, 1);
    await leave(p);
    await p.settle(1300);
    assert.deepEqual(
        await cls(p),
        { armed: false, ignite: false, away: false, shown: false, ghosts: 0, fx: false },
        'left mid-flight (fallback)',
    );

    // Same, but the animation itself finishes after PLAY was hidden.
    await toLeaf(p);
    assert.equal((await cls(p)).ghosts, 1);
    await leave(p);
    await p.page.evaluate(() => window.__anims.at(-1).finish());
    await p.page.waitForFunction(() => !document.querySelector('.app > .el-fly'), null, { polling: 20, timeout: 5000 });
    assert.deepEqual(
        await cls(p),
        { armed: false, ignite: false, away: false, shown: false, ghosts: 0, fx: false },
        'left mid-flight (finish)',
    );

    // Re-entry within 1100 ms of that flight's start: armed at once, no second ghost.
    await toLeaf(p);
    assert.deepEqual(
        await cls(p),
        { armed: true, ignite: true, away: true, shown: true, ghosts: 0, fx: true },
        're-entry',
    );

    // A fallback landing arms a flight whose animation never reports.
    await leave(p);
    await p.settle(1200);
    await toLeaf(p);
    await p.settle(1200);
    const { ignite, ...landed } = await cls(p);
    assert.deepEqual(landed, { armed: true, away: true, shown: true, ghosts: 0, fx: true }, 'fallback landing');
    assert.equal(typeof ignite, 'boolean');
    // The animation reporting after the fallback landed arms nothing again: no second ignite.
    await p.settle(760);
    assert.equal((await cls(p)).ignite, false);
    await p.page.evaluate(() => {
        const a = window.__anims.at(-1);
        if (a.playState === 'finished') return null;
        const reported = new Promise((r) => a.addEventListener('finish', r, { once: true }));
        a.finish();
        return reported.then(() => null);
    });
    assert.equal((await cls(p)).ignite, false, 'landed once');

    // A cancelled flight only removes its ghost.
    await leave(p);
    await p.settle(1200);
    await toLeaf(p);
    await p.page.evaluate(() => window.__anims.at(-1).cancel());
    await p.page.waitForFunction(() => !document.querySelector('.app > .el-fly'), null, { polling: 20, timeout: 5000 });
    assert.equal((await cls(p)).armed, false, 'cancelled flight does not arm');
    await p.settle(1300);
    assert.equal((await cls(p)).armed, false, 'nor does its fallback');

    // A hidden page skips the flight.
    await leave(p);
    await p.settle(1200);
    await p.page.evaluate(() => Object.defineProperty(document, 'hidden', { configurable: true, get: () => true }));
    await toLeaf(p);
    assert.deepEqual(
        await cls(p),
        { armed: true, ignite: true, away: true, shown: true, ghosts: 0, fx: true },
        'hidden page',
    );
    await p.page.evaluate(() => delete document.hidden);
    assertNoErrors(assert, p);
});

test('PLAY timings on the clock: fallback landing, ignite, the re-entry window, the seat re-laid', async (t) => {
    const p = await open();
    // When each flight starts, when PLAY is armed, and when the seat's re-layout asks for its next frame.
    await p.page.evaluate(() => {
        window.__started = [];
        window.__armed = [];
        window.__steps = [];
        const animate = Element.prototype.animate;
        Element.prototype.animate = function (...a) {
            window.__started.push(performance.now());
            return animate.apply(this, a);
        };
        const btn = document.getElementById('play');
        let was = btn.classList.contains('armed');
        new MutationObserver(() => {
            if (btn.classList.contains('armed') && !was) window.__armed.push(performance.now());
            was = btn.classList.contains('armed');
        }).observe(btn, { attributes: true, attributeFilter: ['class'] });
        const raf = window.requestAnimationFrame;
        window.requestAnimationFrame = (cb) => {
            if (cb.name === 'step') window.__steps.push(performance.now());
            return raf(cb);
        };
    });
    const now = () => p.page.evaluate(() => performance.now());
    const until = async (at) => p.settle(at - (await now()));
    const last = (name) => p.page.evaluate((n) => window[n].at(-1), name);

    await t.test('a flight whose animation never reports lands at exactly 1.2 s', async () => {
        await toLeaf(p);
        const start = await last('__started');
        await until(start + 1199);
        assert.equal((await cls(p)).armed, false);
        await p.settle(1);
        assert.equal((await cls(p)).armed, true);
        assert.equal(await last('__armed'), start + 1200);
    });

    await t.test('the one-shot ignite runs 0.75 s from arming', async () => {
        const armed = await last('__armed');
        await until(armed + 749);
        assert.equal((await cls(p)).ignite, true);
        await p.settle(1);
        assert.equal((await cls(p)).ignite, false);
    });

    await t.test('a second flight only from 1.1 s after the last one began', async () => {
        await leave(p);
        await p.settle(1200);
        await toLeaf(p);
        const start = await last('__started');
        const flights = () => p.page.evaluate(() => window.__started.length);
        const n = await flights();
        // The emblem back in its seat each time, so only the time since the last flight decides.
        const again = () =>
            js(p, '/js/playfx.js', (m) => {
                m.setEmblemAway(false);
                m.flyEmblemToPlay();
            });
        await until(start + 1099);
        await again();
        assert.equal(await flights(), n, 'within 1.1 s: no flight');
        assert.equal((await cls(p)).armed, true, 'armed at once');
        await p.settle(1);
        await again();
        assert.equal(await flights(), n + 1, 'at 1.1 s a new flight');
        await p.settle(1300);
    });

    await t.test('a second arming within the ignite\u2019s 0.75 s runs it 0.75 s from the second', async () => {
        // A hidden page arms PLAY at once, with no flight: each call below is one arming at a known instant.
        const armNow = () =>
            js(p, '/js/playfx.js', (m) => {
                Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
                m.flyEmblemToPlay();
                delete document.hidden;
            });
        await armNow();
        const first = await now();
        assert.equal((await cls(p)).ignite, true);
        await until(first + 500);
        await armNow();
        await until(first + 751);
        assert.equal((await cls(p)).ignite, true, 'the first arming\u2019s end does not cut the second short');
        await until(first + 500 + 749);
        assert.equal((await cls(p)).ignite, true);
        await p.settle(1);
        assert.equal((await cls(p)).ignite, false);
    });

    await t.test('a flight overtaken by a newer arming lands without arming PLAY again', async () => {
        const again = () =>
            js(p, '/js/playfx.js', (m) => {
                m.setEmblemAway(false);
                m.flyEmblemToPlay();
            });
        const flights = () => p.page.evaluate(() => window.__started.length);
        const n = await flights();
        await again();
        assert.equal(await flights(), n + 1, 'a flight is under way');
        const start = await last('__started');
        await until(start + 100);
        await again();
        assert.equal(await flights(), n + 1, 'the newer call arms at once, with no flight');
        await until(start + 1199);
        assert.equal((await cls(p)).ignite, false, 'the newer arming\u2019s ignite has run its 0.75 s');
        await p.settle(2);
        assert.equal((await cls(p)).ignite, false, 'the old flight\u2019s landing ignites nothing');
        assert.equal((await cls(p)).armed, true);
    });

    await t.test('the seat is re-laid on every frame for 0.52 s after it moves', async () => {
        await leave(p);
        await p.settle(1000);
        await p.page.evaluate(() => (window.__steps.length = 0));
        const start = await now();
        await js(p, '/js/playfx.js', (m) => m.setEmblemAway(true));
        await p.settle(1000);
        const steps = await p.page.evaluate(() => window.__steps.map((x) => x - window.__steps[0]));
        assert.equal(steps[0], 0);
        assert.equal(await p.page.evaluate(() => window.__steps[0]), start);
        // Each frame asks for the next while less than 0.52 s have passed: the last ask within one frame of it.
        assert.ok(steps.at(-1) < 520 && steps.at(-1) >= 520 - 17, `last frame asked for at ${steps.at(-1)} ms`);
        await js(p, '/js/playfx.js', (m) => m.setEmblemAway(false));
        await p.settle(600);
    });
    assertNoErrors(assert, p);
});

test('loading image on the clock: a crest that never loads and fonts never settling are waited for 2 s', async (t) => {
    const p = await open();
    const cases = [
        [
            'a crest that never loads',
            'fire',
            () => {
                window.__Image = window.Image;
                window.Image = class {
                    set src(v) {}
                };
            },
            () => (window.Image = window.__Image),
        ],
        [
            'fonts that never settle',
            'light',
            () => {
                const never = new Promise(() => {});
                Object.defineProperty(document.fonts, 'ready', { configurable: true, get: () => never });
            },
            () => delete document.fonts.ready,
        ],
    ];
    for (const [name, element, stall, undo] of cases) {
        await t.test(name, async () => {
            await p.page.evaluate(`(${stall})()`);
            const sent = (await p.invokes('save_loading_image')).length;
            const render = (m, e) => void m.renderLoadingImage(e, 'Deyro', '', '', '', 640, 480);
            await js(p, '/js/playfx.js', render, element);
            await p.settle(1999);
            assert.equal((await p.invokes('save_loading_image')).length, sent);
            await p.settle(1);
            assert.equal((await p.invokes('save_loading_image')).length, sent + 1, 'handed over at 2 s');
            await p.page.evaluate(`(${undo})()`);
        });
    }
    assertNoErrors(assert, p);
});

// --- border effect -----------------------------------------------------------------------------------

test('border effect: geometry and pixel ratio, pixels per element, one frame loop, stop', async () => {
    const p = await open();
    await toLeaf(p);
    await p.settle(1200); // the fallback lands the paused flight
    assert.equal((await cls(p)).armed, true);

    const geometry = (ratio) =>
        js(
            p,
            '/js/playfx.js',
            (m, r) => {
                Object.defineProperty(window, 'devicePixelRatio', { configurable: true, get: () => r });
                m.playFxStart();
                const c = document.getElementById('playFx');
                const b = document.getElementById('play');
                return {
                    css: [c.getBoundingClientRect().width, c.getBoundingClientRect().height],
                    store: [c.width, c.height],
                    want: [Math.round(b.offsetWidth + 190), Math.round(b.offsetHeight + 185)],
                    off: [c.offsetLeft - b.offsetLeft, c.offsetTop - b.offsetTop],
                };
            },
            ratio,
        );
    for (const [ratio, used] of [
        [1, 1],
        [3, 2],
    ]) {
        const g = await geometry(ratio);
        assert.deepEqual(g.css, g.want, `css size at ${ratio}`);
        assert.deepEqual(g.store, [g.want[0] * used, g.want[1] * used], `backing store at ${ratio}`);
        assert.deepEqual(g.off, [-95, -105]);
    }

    // Every element paints something round the button.
    for (const el of ['fire', 'water', 'earth', 'air']) {
        const lit = await js(
            p,
            '/js/playfx.js',
            async (m, e) => {
                (await import('/js/state.js')).SAVE.element = e;
                m.playFxStart();
                return null;
            },
            el,
        );
        assert.equal(lit, null);
        await p.settle(1000);
        const n = await p.page.evaluate(() => {
            const c = document.getElementById('playFx');
            const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
            let k = 0;
            for (let i = 3; i < d.length; i += 4) if (d[i]) k++;
            return k;
        });
        assert.ok(n > 1000, `${el}: ${n} lit pixels`);
    }
    mkdirSync(ARTIFACTS, { recursive: true });
    for (const el of ['fire', 'water']) {
        await js(p, '/js/ui.js', (m, e) => m.setElement(e), el);
        await js(p, '/js/playfx.js', (m) => m.playFxStart());
        await p.settle(600);
        const box = await p.page.locator('.play-wrap').boundingBox();
        await p.page.screenshot({
            path: path.join(ARTIFACTS, `playfx-${el}.png`),
            clip: { x: box.x - 110, y: box.y - 110, width: box.width + 220, height: box.height + 130 },
        });
    }

    // Label changes, resizes and restarts never add a second frame loop.
    const loops = await js(p, '/js/playfx.js', async (m) => {
        const raf = window.requestAnimationFrame;
        window.__ticks = 0;
        window.requestAnimationFrame = (cb) => {
            if (cb === m._playFxTick) window.__ticks++;
            return raf(cb);
        };
        const btn = document.getElementById('play');
        const label = btn.querySelector('.play-label');
        const texts = ['LAUNCHING\u2026', 'PLAY', 'IN GAME', 'PLAY RANKED'];
        for (let i = 0; i < 12; i++) {
            label.textContent = texts[i % texts.length];
            btn.style.width = 240 + i * 7 + 'px';
            window.dispatchEvent(new Event('resize'));
            if (i % 3 === 0) m.playFxStart();
            // A fresh observer reports after the page's own one has seen the new size.
            await new Promise((r) =>
                new ResizeObserver((e, o) => {
                    o.disconnect();
                    r();
                }).observe(btn),
            );
        }
        window.__ticks = 0;
        return { w: document.getElementById('playFx').style.width, b: btn.offsetWidth };
    });
    assert.equal(loops.w, loops.b + 190 + 'px', 'the ring follows the button');
    await p.settle(16 * 10);
    const ticks = await p.page.evaluate(() => window.__ticks);
    assert.ok(ticks >= 8 && ticks <= 11, `one loop: ${ticks} frames requested in 10 frame times`);

    // Stop clears and hides the canvas; no frame follows.
    const stopped = await js(p, '/js/playfx.js', (m) => {
        m.playFxStop();
        window.__ticks = 0;
        const c = document.getElementById('playFx');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        return { hidden: c.hidden, lit: d.some((v) => v !== 0) };
    });
    assert.deepEqual(stopped, { hidden: true, lit: false });
    await p.settle(100);
    assert.equal(await p.page.evaluate(() => window.__ticks), 0);
    await p.page.evaluate(() => {
        document.getElementById('play').style.width = '';
    });
    assertNoErrors(assert, p);
});
