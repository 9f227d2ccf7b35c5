// Loading image and play effects: the game's loading picture, the emblem flight into PLAY, arming, and the
// living border drawn round the armed button.
import { $, app, invoke, HAS_BRIDGE, ELEMENTS, LIMITS, capped, text, shownText } from './api.js';
import { SAVE } from './state.js';
import { EL_COLOR, layoutNavLine } from './character.js';

// --- colours ----------------------------------------------------------------------------------------

// Each element's accent is its own colour (`EL_COLOR`); a picture of no element takes the neutral one.
export const LD_NEUTRAL = '#ffb24a';
export const LD_GOLD = '#ffb24a';
export const LD_EMBER = '#ff7a2e';
export const LD_MUT = '#a99c89';

const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

// rgba() of a "#rrggbb" colour at an opacity.
export function rgba(hex, a) {
    const n = parseInt(hex.slice(1), 16);
    return `rgba(${(n >> 16) & 255},${(n >> 8) & 255},${n & 255},${a})`;
}

// --- loading image -----------------------------------------------------------------------------------

const FONT_WAIT_MS = 2000;
const CREST_WAIT_MS = 2000;
const SVG_NS = 'http://www.w3.org/2000/svg';

const MIN_W = 640;
const MIN_H = 480;

// A whole number of pixels: the fallback when absent, zero or not a number, and never below the minimum.
function imageSide(v, fallback, min) {
    const n = typeof v === 'number' || typeof v === 'string' ? Math.round(Number(v)) : NaN;
    if (!Number.isFinite(n) || n === 0) return Math.max(min, fallback);
    return Math.max(min, n);
}

// The picture's size for a game resolution: the minimums first, then scaled down to what the back-end takes
// (`LIMITS.loadingPixels`, `LIMITS.loadingSide`), keeping the resolution's own aspect. Only a resolution far off any
// screen's aspect lets a minimum hold one side up, and then the longer gives way.
export function loadingSize(width, height) {
    const { loadingPixels: maxPixels, loadingSide: maxSide } = LIMITS;
    let w = imageSide(width, 1920, MIN_W);
    let h = imageSide(height, 1080, MIN_H);
    const s = Math.min(1, Math.sqrt(maxPixels / (w * h)), maxSide / w, maxSide / h);
    if (s < 1) {
        w = Math.max(MIN_W, Math.floor(w * s));
        h = Math.max(MIN_H, Math.floor(h * s));
    }
    w = Math.min(w, maxSide);
    h = Math.min(h, maxSide);
    if (w * h > maxPixels) {
        if (h > w) h = Math.floor(maxPixels / w);
        else w = Math.floor(maxPixels / h);
    }
    return [w, h];
}

// The element's symbol as a stand-alone vector image in the accent colour, or null.
function crestSource(el, accent) {
    if (!ELEMENTS.includes(el)) return null;
    const sym = document.getElementById('el-' + el);
    if (!sym || sym.namespaceURI !== SVG_NS) return null;
    const vb = sym.getAttribute('viewBox') || '';
    const viewBox = /^\s*-?[\d.]+([\s,]+-?[\d.]+){3}\s*$/.test(vb) ? vb.trim() : '0 0 100 100';
    const ser = new XMLSerializer();
    const body = [...sym.childNodes].map((n) => ser.serializeToString(n)).join('');
    const svg =
        `<svg xmlns="${SVG_NS}" viewBox="${viewBox}" width="256" height="256" color="${accent}" ` +
        `fill="currentColor" style="color:${accent}">${body}</svg>`;
    return 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(svg);
}

function loadCrest(src) {
    if (!src) return Promise.resolve(null);
    return new Promise((resolve) => {
        const img = new Image();
        const t = setTimeout(() => resolve(null), CREST_WAIT_MS);
        img.onload = () => {
            clearTimeout(t);
            resolve(img);
        };
        img.onerror = () => {
            clearTimeout(t);
            resolve(null);
        };
        img.src = src;
    });
}

function roundRect(ctx, x, y, w, h, r) {
    const k = Math.min(r, w / 2, h / 2);
    ctx.beginPath();
    ctx.moveTo(x + k, y);
    ctx.lineTo(x + w - k, y);
    ctx.arcTo(x + w, y, x + w, y + k, k);
    ctx.lineTo(x + w, y + h - k);
    ctx.arcTo(x + w, y + h, x + w - k, y + h, k);
    ctx.lineTo(x + k, y + h);
    ctx.arcTo(x, y + h, x, y + h - k, k);
    ctx.lineTo(x, y + k);
    ctx.arcTo(x, y, x + k, y, k);
    ctx.closePath();
}

function spacing(ctx, px) {
    if ('letterSpacing' in ctx) ctx.letterSpacing = px + 'px';
}

function paintLoading(ctx, o, crest) {
    const { W, H, accent } = o;
    let g = ctx.createLinearGradient(0, 0, 0, H);
    g.addColorStop(0, '#0b0910');
    g.addColorStop(0.55, '#090710');
    g.addColorStop(1, '#070509');
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, W, H);

    g = ctx.createRadialGradient(0.5 * W, 0.3 * H, 0, 0.5 * W, 0.3 * H, 0.62 * H);
    g.addColorStop(0, rgba(accent, 0.16));
    g.addColorStop(0.45, rgba(accent, 0.05));
    g.addColorStop(1, rgba(accent, 0));
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, W, H);

    g = ctx.createRadialGradient(0.5 * W, -0.06 * H, 0, 0.5 * W, -0.06 * H, 0.7 * H);
    g.addColorStop(0, rgba(LD_EMBER, 0.1));
    g.addColorStop(1, rgba(LD_EMBER, 0));
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, W, H);

    g = ctx.createRadialGradient(0.5 * W, 1.1 * H, 0, 0.5 * W, 1.1 * H, 0.8 * H);
    g.addColorStop(0, 'rgba(0,0,0,.55)');
    g.addColorStop(1, 'rgba(0,0,0,0)');
    ctx.fillStyle = g;
    ctx.fillRect(0, 0, W, H);

    ctx.fillStyle = rgba(LD_GOLD, 0.1);
    ctx.fillRect(0, 0, W, 2);
    ctx.fillRect(0, H - 2, W, 2);

    if (crest) {
        const es = Math.round(0.3 * H);
        ctx.save();
        ctx.globalAlpha = 0.92;
        ctx.shadowColor = rgba(accent, 0.55);
        ctx.shadowBlur = 0.05 * H;
        ctx.drawImage(crest, Math.round((W - es) / 2), 0.085 * H, es, es);
        ctx.restore();
    }

    ctx.textAlign = 'center';
    ctx.textBaseline = 'alphabetic';
    const ts = Math.round(0.066 * H);
    ctx.save();
    ctx.font = `900 ${ts}px Cinzel, serif`;
    spacing(ctx, Math.round(0.14 * ts));
    ctx.fillStyle = accent;
    ctx.shadowColor = rgba(accent, 0.45);
    ctx.shadowBlur = 0.05 * H;
    ctx.fillText('QUELLMOOR VANTOR', W / 2, 0.5 * H);
    ctx.restore();

    const rw = 0.16 * W;
    g = ctx.createLinearGradient(W / 2 - rw / 2, 0, W / 2 + rw / 2, 0);
    g.addColorStop(0, rgba(LD_GOLD, 0));
    g.addColorStop(0.5, rgba(LD_GOLD, 0.85));
    g.addColorStop(1, rgba(LD_GOLD, 0));
    ctx.fillStyle = g;
    ctx.fillRect(W / 2 - rw / 2, 0.535 * H, rw, 2);
    ctx.save();
    ctx.translate(W / 2, 0.536 * H);
    ctx.rotate(Math.PI / 4);
    ctx.fillStyle = LD_GOLD;
    ctx.fillRect(-4, -4, 8, 8);
    ctx.restore();

    const ss = Math.round(0.021 * H);
    ctx.save();
    ctx.font = `500 ${ss}px Inter, system-ui, sans-serif`;
    spacing(ctx, Math.round(0.32 * ss));
    ctx.fillStyle = LD_MUT;
    ctx.fillText('ENTERING THE ARENA', W / 2, 0.575 * H);
    ctx.restore();

    if (!o.name) return;
    const cw = Math.min(0.46 * W, 720);
    const ch = (o.party ? 0.155 : 0.115) * H;
    const cx = (W - cw) / 2;
    const cy = 0.61 * H;
    roundRect(ctx, cx, cy, cw, ch, 16);
    ctx.fillStyle = 'rgba(22,17,27,.62)';
    ctx.fill();
    ctx.lineWidth = 1.5;
    ctx.strokeStyle = rgba(LD_GOLD, 0.18);
    ctx.stroke();
    roundRect(ctx, cx + 0.3 * cw, cy - 1, 0.4 * cw, 2, 1);
    ctx.fillStyle = rgba(accent, 0.55);
    ctx.fill();

    let y = cy + (o.party ? 0.3 : 0.4) * ch;
    const ns = Math.round(0.038 * H);
    ctx.save();
    ctx.font = `700 ${ns}px Cinzel, serif`;
    spacing(ctx, Math.round(0.04 * ns));
    ctx.fillStyle = LD_GOLD;
    ctx.fillText(o.nation ? `\u2068${o.name}\u2069   \u00b7   ${o.nation}` : o.name, W / 2, y);
    ctx.restore();
    y += 0.05 * H;
    ctx.save();
    ctx.font = `400 ${Math.round(0.02 * H)}px Inter, system-ui, sans-serif`;
    spacing(ctx, 0);
    ctx.fillStyle = LD_MUT;
    if (o.room) {
        ctx.fillText(`Room  \u2068${o.room}\u2069`, W / 2, y);
        y += 0.034 * H;
    }
    if (o.party) ctx.fillText('Party  ' + o.party, W / 2, y);
    ctx.restore();
}

// Paints the loading picture the game shows while it starts and hands it to the back-end. Every text is
// canvas text; the element word only picks from the tables. A crest that taints the canvas is left out.
export async function renderLoadingImage(element, name, nation, room, party, W, H) {
    if (!HAS_BRIDGE) return;
    const el = text(element).toLowerCase() || 'air';
    const accent = own(EL_COLOR, el) ? EL_COLOR[el] : LD_NEUTRAL;
    const [w, h] = loadingSize(W, H);
    // Outside texts with their invisible characters shown, set apart from the words around them where they are
    // drawn; the party line comes with each name already so.
    const o = {
        W: w,
        H: h,
        accent,
        name: shownText(name),
        nation: text(nation),
        room: shownText(room),
        party: text(party),
    };
    const canvas = document.createElement('canvas');
    canvas.width = o.W;
    canvas.height = o.H;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;

    const crest = await loadCrest(crestSource(el, accent));
    if (document.fonts && document.fonts.ready) await capped(document.fonts.ready, FONT_WAIT_MS);

    let url;
    paintLoading(ctx, o, crest);
    try {
        url = canvas.toDataURL('image/png');
    } catch (e) {
        if (!crest) throw e;
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.clearRect(0, 0, o.W, o.H);
        paintLoading(ctx, o, null);
        url = canvas.toDataURL('image/png');
    }
    const comma = url.indexOf(',');
    await invoke('save_loading_image', { data: comma >= 0 ? url.slice(comma + 1) : '' });
}

// --- emblem seat -------------------------------------------------------------------------------------

const SLIDE_MS = 520;
let _navRaf = 0;

export function setEmblemAway(on) {
    if (!app) return;
    const want = !!on;
    if (app.classList.contains('emblem-away') === want) return;
    app.classList.toggle('emblem-away', want);
    cancelAnimationFrame(_navRaf);
    const start = performance.now();
    const step = () => {
        layoutNavLine();
        _navRaf = performance.now() - start < SLIDE_MS ? requestAnimationFrame(step) : 0;
    };
    _navRaf = requestAnimationFrame(step);
}

// --- flight and arming -------------------------------------------------------------------------------

const FLIGHT_MS = 820;
const FLIGHT_FALLBACK_MS = 1200;
const REENTRY_MS = 1100;
const IGNITE_MS = 750;
const FLIGHT_EASE = 'cubic-bezier(.45,.05,.35,1)';

let _lastFlight = -Infinity;
let _flightGen = 0;
let _igniteT = 0;

const playShown = () => !!app && app.classList.contains('show-play');
const savedElement = () => (ELEMENTS.includes(SAVE.element) ? SAVE.element : 'fire');

function arm(btn) {
    // A button hidden meanwhile stays plain, and the emblem keeps its seat.
    if (!btn || !btn.isConnected || !playShown()) return;
    setEmblemAway(true);
    btn.classList.add('armed');
    btn.classList.remove('ignite');
    void btn.offsetWidth; // restart the one-shot animation
    btn.classList.add('ignite');
    clearTimeout(_igniteT);
    _igniteT = setTimeout(() => btn.classList.remove('ignite'), IGNITE_MS);
    playFxStart();
}

const width = (node) => node.getBoundingClientRect().width;

export function flyEmblemToPlay() {
    const btn = $('play');
    if (!btn) return;
    const gen = ++_flightGen;
    const circle = $('neCircle');
    const now = performance.now();
    if (
        !circle ||
        document.hidden ||
        !width(circle) ||
        !width(btn) ||
        now - _lastFlight < REENTRY_MS ||
        typeof Element.prototype.animate !== 'function'
    ) {
        arm(btn);
        return;
    }
    _lastFlight = now;

    const a = circle.getBoundingClientRect();
    const b = btn.getBoundingClientRect();
    const x0 = a.left + a.width / 2;
    const y0 = a.top + a.height / 2;
    const x1 = b.left + 34;
    const y1 = b.top + b.height / 2;
    const cx = x0 + (x1 - x0) * 0.12;
    const cy = y1 - (y1 - y0) * 0.06;

    const seat = $('neEmblem');
    const size = Math.round((seat && width(seat)) || 22);
    const ghost = document.createElement('div');
    ghost.className = 'el-fly';
    Object.assign(ghost.style, {
        position: 'fixed',
        left: '0px',
        top: '0px',
        width: size + 'px',
        height: size + 'px',
        pointerEvents: 'none',
        zIndex: '60',
    });
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', 'el theme-el');
    svg.setAttribute('aria-hidden', 'true');
    svg.style.width = '100%';
    svg.style.height = '100%';
    const use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '#el-' + savedElement());
    svg.appendChild(use);
    ghost.appendChild(svg);
    app.appendChild(ghost);
    setEmblemAway(true);

    const frames = [];
    for (let i = 0; i <= 26; i++) {
        const t = i / 26;
        const u = 1 - t;
        const x = u * u * x0 + 2 * u * t * cx + t * t * x1;
        const y = u * u * y0 + 2 * u * t * cy + t * t * y1;
        const rot = Math.round(300 * t);
        const sc = (1 + 0.5 * Math.sin(Math.PI * t) - 0.42 * t).toFixed(3);
        const op = t > 0.88 ? Math.max(0, 1 - (t - 0.88) * 8.3) : 1;
        frames.push({
            offset: t,
            transform: `translate(${(x - size / 2).toFixed(1)}px, ${(y - size / 2).toFixed(1)}px) rotate(${rot}deg) scale(${sc})`,
            opacity: op,
        });
    }
    // Only the latest flight may arm, only a PLAY still shown, and only once: the fallback timer and the
    // animation's own finish can both come, in either order.
    let landed = false;
    const land = () => {
        if (landed) return;
        landed = true;
        ghost.remove();
        if (gen === _flightGen) arm(btn);
    };
    const anim = ghost.animate(frames, { duration: FLIGHT_MS, easing: FLIGHT_EASE, fill: 'forwards' });
    anim.onfinish = land;
    anim.oncancel = () => ghost.remove();
    setTimeout(() => {
        if (ghost.isConnected) land();
    }, FLIGHT_FALLBACK_MS);
}

// --- sprites -----------------------------------------------------------------------------------------

let SPR = null;
function sprites() {
    if (SPR) return SPR;
    SPR = {
        core: _fxSprite(48, [
            [0, 'rgba(255,250,220,1)'],
            [0.25, 'rgba(255,214,120,.95)'],
            [0.6, 'rgba(255,122,28,.5)'],
            [1, 'rgba(255,60,0,0)'],
        ]),
        deep: _fxSprite(48, [
            [0, 'rgba(255,150,60,.85)'],
            [0.5, 'rgba(232,72,14,.4)'],
            [1, 'rgba(160,30,0,0)'],
        ]),
        blue: _fxSprite(40, [
            [0, 'rgba(235,250,255,.95)'],
            [0.4, 'rgba(150,212,255,.6)'],
            [1, 'rgba(90,170,255,0)'],
        ]),
        dust: _fxSprite(40, [
            [0, 'rgba(160,130,80,.5)'],
            [1, 'rgba(120,95,55,0)'],
        ]),
        wisp: _fxSprite(40, [
            [0, 'rgba(255,255,255,.85)'],
            [0.5, 'rgba(222,242,255,.35)'],
            [1, 'rgba(200,235,255,0)'],
        ]),
    };
    return SPR;
}

// --- border effect -----------------------------------------------------------------------------------

const PAD_L = 95;
const PAD_R = 95;
const PAD_T = 105;
const PAD_B = 80;
const MAX_PARTICLES = 420;
const SEGMENTS = 72;
const CHIP_COLOURS = ['#8a6f35', '#6b5a2e', '#a3873f', '#57431f'];

const FX = {
    raf: 0,
    running: false,
    canvas: null,
    ctx: null,
    parts: [],
    agents: [],
    W: 0,
    H: 0,
    dpr: 1,
    ox: PAD_L,
    oy: PAD_T,
    bw: 0,
    bh: 0,
    last: 0,
    acc: 0,
    quake: 1.1,
    el: 'fire',
    topEnd: 0,
    botStart: 0,
    r: 0,
    str: 0,
    arc: 0,
    tot: 1,
    ring: null,
    rctx: null,
    watching: false,
};

const R = Math.random;

// Flicker noise in [0, 1].
const noise = (x, t) =>
    (0.5 * Math.sin(0.09 * x + 5.3 * t) +
        0.3 * Math.sin(0.17 * x - 8.1 * t + 1.7) +
        0.2 * Math.sin(0.31 * x + 3.3 * t + 4.2)) *
        0.5 +
    0.5;

// The point of the pill outline at perimeter fraction s and its outward normal.
function perim(s) {
    const { r, str, arc, tot, ox, oy, bh } = FX;
    const d = (((s % 1) + 1) % 1) * tot;
    if (d < str) return { x: ox + r + d, y: oy, nx: 0, ny: -1 };
    if (d < str + arc) {
        const a = -Math.PI / 2 + (d - str) / r;
        const c = Math.cos(a);
        const sn = Math.sin(a);
        return { x: ox + r + str + r * c, y: oy + r + r * sn, nx: c, ny: sn };
    }
    if (d < 2 * str + arc) return { x: ox + r + str - (d - str - arc), y: oy + bh, nx: 0, ny: 1 };
    const a = Math.PI / 2 + (d - 2 * str - arc) / r;
    const c = Math.cos(a);
    const sn = Math.sin(a);
    return { x: ox + r + r * c, y: oy + r + r * sn, nx: c, ny: sn };
}

const RING = {
    fire: {
        layers: (t) => {
            const f = 0.8 + 0.2 * Math.sin(11.3 * t);
            return [
                [14, 'rgb(255,64,6)', 0.34 * f],
                [8, 'rgb(255,150,30)', 0.5 * f],
                [3.6, 'rgb(255,244,198)', 0.85 * f],
            ];
        },
        intensity: (s, t) => 0.3 + 0.7 * noise(310 * s + 7, 1.15 * t),
    },
    water: {
        layers: () => [
            [14, 'rgb(56,138,255)', 0.3],
            [8, 'rgb(120,196,255)', 0.46],
            [3.6, 'rgb(238,250,255)', 0.8],
        ],
        intensity: (s, t) => {
            const w1 = Math.max(0, Math.sin(6.283 * 3 * s - 2.7 * t));
            const w2 = Math.max(0, Math.sin(6.283 * 2 * s + 1.9 * t + 2));
            return 0.18 + 0.82 * Math.max(w1 * w1, 0.6 * w2 * w2);
        },
    },
    earth: {
        layers: () => [
            [13, 'rgb(105,75,28)', 0.4],
            [7, 'rgb(185,145,58)', 0.42],
            [3, 'rgb(255,226,150)', 0.5],
        ],
        intensity: (s, t) => 0.35 + 0.25 * Math.sin(6.283 * 2 * s + 1.3 * t) + (FX.quake > 2.9 ? 0.55 : 0),
    },
    air: {
        layers: () => [
            [10, 'rgb(150,215,235)', 0.1],
            [5, 'rgb(225,248,255)', 0.16],
            [2.6, 'rgb(255,255,255)', 0.26],
        ],
        intensity: (s, t) => 0.25 + 0.75 * noise(220 * s + 3, 0.9 * t),
    },
};

function watch(btn) {
    if (FX.watching) return;
    FX.watching = true;
    window.addEventListener('resize', () => {
        if (FX.running) playFxStart();
    });
    if (typeof ResizeObserver === 'function') {
        new ResizeObserver(() => {
            if (!FX.running) return;
            if (btn.offsetWidth !== FX.bw || btn.offsetHeight !== FX.bh) playFxStart();
        }).observe(btn);
    }
}

export function playFxStart() {
    const canvas = $('playFx');
    const btn = $('play');
    const wrap = btn && btn.closest('.play-wrap');
    if (!canvas || !btn || !wrap) return;
    // One frame loop at a time: a re-fit replaces the pending frame, it never adds one.
    cancelAnimationFrame(FX.raf);
    FX.raf = 0;
    watch(btn);
    const bw = btn.offsetWidth;
    const bh = btn.offsetHeight;
    if (!bw) {
        playFxStop();
        return;
    }
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    let bx = btn.offsetLeft;
    let by = btn.offsetTop;
    if (btn.offsetParent !== wrap) {
        const a = btn.getBoundingClientRect();
        const w = wrap.getBoundingClientRect();
        bx = a.left - w.left;
        by = a.top - w.top;
    }
    const W = Math.round(bw + PAD_L + PAD_R);
    const H = Math.round(bh + PAD_T + PAD_B);
    const dpr = Math.min(2, window.devicePixelRatio || 1);
    Object.assign(canvas.style, {
        left: bx - PAD_L + 'px',
        top: by - PAD_T + 'px',
        width: W + 'px',
        height: H + 'px',
    });
    canvas.width = Math.round(W * dpr);
    canvas.height = Math.round(H * dpr);

    const r = bh / 2;
    const str = Math.max(1, bw - 2 * r);
    const arc = Math.PI * r;
    const tot = 2 * str + 2 * arc;
    Object.assign(FX, {
        canvas,
        ctx,
        W,
        H,
        dpr,
        bw,
        bh,
        ox: PAD_L,
        oy: PAD_T,
        r,
        str,
        arc,
        tot,
        topEnd: str / tot,
        botStart: (str + arc) / tot,
        el: ELEMENTS.includes(SAVE.element) ? SAVE.element : 'fire',
        last: performance.now(),
        acc: 0,
        quake: 1.1,
        parts: [],
        agents: [],
    });
    sprites();
    if (!FX.ring) FX.ring = document.createElement('canvas');
    FX.ring.width = Math.ceil(W / 3);
    FX.ring.height = Math.ceil(H / 3);
    FX.rctx = FX.ring.getContext('2d');
    if (FX.el === 'air') {
        for (let i = 0; i < 10; i++) {
            FX.agents.push({ s: R(), spd: 0.16 + R() * 0.22, off: 3 + R() * 8, seed: R() * 9, trail: [] });
        }
    }
    canvas.hidden = false;
    FX.running = true;
    FX.raf = requestAnimationFrame(_playFxTick);
}

export function playFxStop() {
    cancelAnimationFrame(FX.raf);
    FX.raf = 0;
    FX.running = false;
    FX.parts = [];
    FX.agents = [];
    const canvas = FX.canvas || $('playFx');
    if (!canvas) return;
    const ctx = FX.ctx || canvas.getContext('2d');
    if (ctx) {
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.clearRect(0, 0, canvas.width, canvas.height);
    }
    canvas.hidden = true;
}

function spawn(kind, q, out, vx, vy, sz, life) {
    const p = { kind, x: q.x + q.nx * out, y: q.y + q.ny * out, vx, vy, sz, life, age: 0, seed: R() * 9 };
    FX.parts.push(p);
    return p;
}

function spawnAll(dt, t) {
    const { el } = FX;
    if (el === 'fire') {
        FX.acc += 70 * dt;
        while (FX.acc >= 1) {
            FX.acc -= 1;
            const s = R();
            if (noise(310 * s + 7, 1.15 * t) < 0.35) continue;
            const q = perim(s);
            spawn(
                'flame',
                q,
                3,
                26 * q.nx + (R() - 0.5) * 18,
                20 * q.ny - (46 + 72 * R()),
                2.6 + 5 * R(),
                0.4 + 0.45 * R(),
            );
        }
        if (R() < 18 * dt) {
            const q = perim(R() * FX.topEnd);
            spawn('spark', q, 0, (R() - 0.5) * 80, -(130 + 150 * R()), 1.1 + 1.4 * R(), 0.8 + 0.5 * R());
        }
    } else if (el === 'water') {
        for (let j = 0; j < 3; j++) {
            if (R() >= 14 * dt) continue;
            const s = (((0.25 + j) / 3 + (0.43 * t) / 3) % 1) + (R() - 0.5) * 0.03;
            const q = perim(s);
            const sp = 46 + 55 * R();
            spawn('drop', q, 3, q.nx * sp + (R() - 0.5) * 30, q.ny * sp - 30, 1.8 + 2.6 * R(), 1);
        }
        if (R() < 3 * dt) {
            const q = { x: FX.ox + R() * FX.bw, y: FX.oy + 0.4 * FX.bh, nx: 0, ny: 0 };
            spawn('mist', q, 0, (R() - 0.5) * 10, -(8 + 14 * R()), 14 + 16 * R(), 1.6);
        }
    } else if (el === 'earth') {
        FX.quake -= dt;
        if (FX.quake <= 0) {
            FX.quake = 3.4;
            for (let i = 0; i < 14; i++) {
                const q = perim(R());
                const sp = 80 + 150 * R();
                const p = spawn('chip', q, 0, q.nx * sp + (R() - 0.5) * 40, q.ny * sp - 45, 2.2 + 3.4 * R(), 1.25);
                p.rot = 6.3 * R();
                p.rs = (R() - 0.5) * 13;
                p.col = CHIP_COLOURS[i % CHIP_COLOURS.length];
            }
            for (let i = 0; i < 10; i++) {
                const q = perim(R());
                const sp = 25 + 40 * R();
                spawn('dust', q, 4, q.nx * sp, q.ny * sp - 10, 7 + 13 * R(), 0.9 + 0.4 * R());
            }
        }
        if (R() < 7 * dt) {
            const q = perim(FX.botStart + R() * (FX.str / FX.tot));
            spawn('dust', { ...q, y: q.y + 2 }, 0, (R() - 0.5) * 14, 14 + 26 * R(), 4 + 7 * R(), 1.1);
        }
    } else if (el === 'air') {
        if (R() < 4 * dt) {
            const q = perim(R());
            spawn('mote', q, 6, -60 * q.ny + 20 * q.nx, 12 * q.nx - 8, 1.6 + 2 * R(), 1.2);
        }
    }
}

function drawRing(t) {
    const { ring, rctx, ctx, W, H } = FX;
    if (!ring || !rctx) return;
    const k = ring.width / W;
    rctx.setTransform(1, 0, 0, 1, 0, 0);
    rctx.globalCompositeOperation = 'source-over';
    rctx.globalAlpha = 1;
    rctx.clearRect(0, 0, ring.width, ring.height);
    rctx.globalCompositeOperation = 'lighter';
    rctx.lineCap = 'round';
    const look = RING[FX.el];
    const pts = [];
    const lvl = [];
    for (let i = 0; i <= SEGMENTS; i++) pts.push(perim(i / SEGMENTS));
    for (let i = 0; i < SEGMENTS; i++) lvl.push(Math.min(1.4, look.intensity((i + 0.5) / SEGMENTS, t)));
    for (const [lw, colour, op] of look.layers(t)) {
        rctx.lineWidth = Math.max(1, lw * k);
        rctx.strokeStyle = colour;
        for (let i = 0; i < SEGMENTS; i++) {
            const I = lvl[i];
            if (I <= 0.03) continue;
            rctx.globalAlpha = Math.max(0, Math.min(1, op * I));
            rctx.beginPath();
            rctx.moveTo(pts[i].x * k, pts[i].y * k);
            rctx.lineTo(pts[i + 1].x * k, pts[i + 1].y * k);
            rctx.stroke();
        }
    }
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'lighter';
    ctx.drawImage(ring, 0, 0, W, H);
}

function sprite(img, x, y, w, h, a) {
    if (a <= 0) return;
    FX.ctx.globalAlpha = Math.min(1, a);
    FX.ctx.drawImage(img, x, y, w, h);
}
const centred = (img, x, y, side, a) => sprite(img, x - side / 2, y - side / 2, side, side, a);

function stepParticles(dt, t) {
    const { ctx, parts } = FX;
    const S = SPR;
    ctx.globalCompositeOperation = FX.el === 'earth' ? 'source-over' : 'lighter';
    for (let i = parts.length - 1; i >= 0; i--) {
        const p = parts[i];
        p.age += dt;
        if (p.age >= p.life) {
            parts.splice(i, 1);
            continue;
        }
        const a = p.age / p.life;
        switch (p.kind) {
            case 'flame':
                p.vx += (46 * Math.sin(9 * p.age + 7 * p.seed) + 15 * Math.sin(1.9 * t)) * dt;
                p.vy -= 60 * dt;
                break;
            case 'spark':
                p.vy += 30 * dt;
                break;
            case 'drop':
                p.vy += 340 * dt;
                break;
            case 'chip':
                p.vy += 540 * dt;
                p.rot += p.rs * dt;
                break;
            case 'dust':
                p.vx *= 1 - 0.8 * dt;
                break;
        }
        p.x += p.vx * dt;
        p.y += p.vy * dt;
        switch (p.kind) {
            case 'flame': {
                const s1 = p.sz * (1.1 + 0.5 * a);
                const sx = s1 * (1 - 0.45 * a);
                const sy = s1 * (1.7 + 0.9 * a);
                const op = Math.pow(1 - a, 1.2);
                sprite(S.core, p.x - sx, p.y - 1.35 * sy, 2 * sx, 2 * sy, op);
                sprite(S.deep, p.x - 1.6 * sx, p.y - 1.5 * sy, 3.2 * sx, 2.6 * sy, 0.7 * op);
                break;
            }
            case 'spark':
                centred(S.core, p.x, p.y, 2 * p.sz, 1 - a);
                break;
            case 'drop':
                centred(S.blue, p.x, p.y, 2 * p.sz * (1 - 0.3 * a), 0.85 * (1 - a));
                break;
            case 'mote':
                centred(S.wisp, p.x, p.y, 2 * p.sz, 0.85 * (1 - a));
                break;
            case 'mist':
                centred(S.blue, p.x, p.y, 2 * p.sz * (1 + a), 0.16 * Math.sin(Math.PI * a));
                break;
            case 'dust':
                centred(S.dust, p.x, p.y, 2 * p.sz * (1 + 0.8 * a), 0.42 * (1 - a));
                break;
            case 'chip':
                ctx.save();
                ctx.globalAlpha = 1 - a;
                ctx.translate(p.x, p.y);
                ctx.rotate(p.rot);
                ctx.fillStyle = p.col;
                ctx.fillRect(-p.sz, -0.7 * p.sz, 2 * p.sz, 1.4 * p.sz);
                ctx.restore();
                break;
        }
    }
}

function stepAgents(dt, t) {
    const { ctx, agents } = FX;
    if (!agents.length) return;
    ctx.globalCompositeOperation = 'lighter';
    ctx.strokeStyle = 'rgba(228,247,255,1)';
    ctx.lineCap = 'round';
    for (const g of agents) {
        g.s = (g.s + g.spd * dt) % 1;
        const q = perim(g.s);
        const push = g.off + 2.5 * Math.sin(2.1 * t + g.seed);
        g.trail.push({ x: q.x + q.nx * push, y: q.y + q.ny * push });
        if (g.trail.length > 15) g.trail.shift();
        const n = g.trail.length;
        for (let k = 1; k < n; k++) {
            ctx.globalAlpha = (0.4 * k) / n;
            ctx.lineWidth = (2.6 * k) / n;
            ctx.beginPath();
            ctx.moveTo(g.trail[k - 1].x, g.trail[k - 1].y);
            ctx.lineTo(g.trail[k].x, g.trail[k].y);
            ctx.stroke();
        }
    }
}

export function _playFxTick() {
    FX.raf = 0;
    if (!FX.running || !FX.ctx) return;
    const now = performance.now();
    const since = (now - FX.last) / 1000;
    const dt = since > 0 ? Math.min(0.05, since) : 0.016;
    FX.last = now;
    const t = now / 1000;
    const { ctx } = FX;
    ctx.setTransform(FX.dpr, 0, 0, FX.dpr, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'source-over';
    ctx.clearRect(0, 0, FX.W, FX.H);
    spawnAll(dt, t);
    drawRing(t);
    stepParticles(dt, t);
    stepAgents(dt, t);
    if (FX.parts.length > MAX_PARTICLES) FX.parts.splice(0, FX.parts.length - MAX_PARTICLES);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'source-over';
    FX.raf = requestAnimationFrame(_playFxTick);
}

// A square sprite: a radial gradient from the centre to half the side through [offset, colour] stops. Made once
// per glow and stamped many times, so no frame draws a gradient of its own.
export function _fxSprite(side, stops) {
    const c = document.createElement('canvas');
    c.width = side;
    c.height = side;
    const g = c.getContext('2d');
    if (!g) return c;
    const r = side / 2;
    const grad = g.createRadialGradient(r, r, 0, r, r, r);
    for (const [offset, colour] of stops) grad.addColorStop(offset, colour);
    g.fillStyle = grad;
    g.fillRect(0, 0, side, side);
    return c;
}
