// Background scene: depth-layered glowing particles of the current element on the background canvas.
// The web view composites this canvas in software every frame, so the backing store stays small (the sheet
// stretches it), every glow is a sprite made once and stamped additively, and nothing runs while the page is
// hidden or the game is starting.
import { $, afterFirstFrame, app } from './api.js';
import { _fxSprite } from './playfx.js';

// Particles per element; any other element word gets OTHER_COUNT fire particles.
export const BG_COUNT = Object.freeze({ fire: 155, water: 135, earth: 112, air: 58 });
const OTHER_COUNT = 70;
const MAX_WIDTH = 1120;
const TURN = 6.283;
const TRAIL_POINTS = 34;
const CURL_CHANCE = 0.0025;

export const canvas = $('particles-canvas');
const ctx = canvas && typeof canvas.getContext === 'function' ? canvas.getContext('2d') : null;

export let currentElement = 'fire';
export const particles = [];
export let bgSprites = null;
export const bgBeams = [];
export let rafId = null;
// True while the loop is stopped only because the page is hidden.
let hiddenStop = false;

// The random source (uniform in [0, 1)) and the page clock (seconds); tests put reproducible ones in.
let random = Math.random;
let clock = () => performance.now() / 1000;

export function _fxSource(rand, now) {
    random = typeof rand === 'function' ? rand : Math.random;
    clock = typeof now === 'function' ? now : () => performance.now() / 1000;
}

// --- backing store --------------------------------------------------------------------------------

let W = 1;
let H = 1;

export function resizeCanvas() {
    fitCanvas((app && app.clientWidth) || window.innerWidth, (app && app.clientHeight) || window.innerHeight);
}

function fitCanvas(width, height) {
    if (!canvas) return;
    const cw = Math.max(1, width || 1);
    const ch = Math.max(1, height || 1);
    const scale = Math.min(1, MAX_WIDTH / cw);
    const w = Math.max(1, Math.round(cw * scale));
    const h = Math.max(1, Math.round(ch * scale));
    // Setting a size clears the canvas even when it is the same: only real changes are written.
    if (canvas.width !== w) canvas.width = w;
    if (canvas.height !== h) canvas.height = h;
    W = w;
    H = h;
}

// --- sprites --------------------------------------------------------------------------------------

const SPRITES = {
    warm: [
        48,
        [
            [0, 'rgba(255,214,140,.9)'],
            [0.35, 'rgba(255,140,50,.45)'],
            [1, 'rgba(255,80,10,0)'],
        ],
    ],
    hot: [
        32,
        [
            [0, 'rgba(255,246,214,1)'],
            [0.4, 'rgba(255,190,90,.7)'],
            [1, 'rgba(255,120,20,0)'],
        ],
    ],
    soft: [
        64,
        [
            [0, 'rgba(255,150,60,.32)'],
            [1, 'rgba(255,90,20,0)'],
        ],
    ],
    blue: [
        44,
        [
            [0, 'rgba(190,230,255,.85)'],
            [0.4, 'rgba(110,180,255,.4)'],
            [1, 'rgba(70,140,255,0)'],
        ],
    ],
    bsoft: [
        64,
        [
            [0, 'rgba(120,190,255,.3)'],
            [1, 'rgba(80,150,255,0)'],
        ],
    ],
    beam: [
        64,
        [
            [0, 'rgba(170,215,255,.55)'],
            [0.5, 'rgba(120,185,255,.28)'],
            [1, 'rgba(80,150,255,0)'],
        ],
    ],
    gold: [
        36,
        [
            [0, 'rgba(255,232,170,.9)'],
            [0.4, 'rgba(230,180,90,.4)'],
            [1, 'rgba(180,130,50,0)'],
        ],
    ],
};

function bubbleSprite() {
    const c = document.createElement('canvas');
    c.width = 36;
    c.height = 36;
    const g = c.getContext('2d');
    if (!g) return c;
    const fill = g.createRadialGradient(18, 18, 6, 18, 18, 14);
    fill.addColorStop(0, 'rgba(140,200,255,0)');
    fill.addColorStop(1, 'rgba(150,205,255,.28)');
    g.fillStyle = fill;
    g.beginPath();
    g.arc(18, 18, 13, 0, Math.PI * 2);
    g.fill();
    g.strokeStyle = 'rgba(170,215,255,.8)';
    g.lineWidth = 1.6;
    g.stroke();
    g.fillStyle = 'rgba(240,250,255,.9)';
    g.beginPath();
    g.arc(13, 12, 2.6, 0, Math.PI * 2);
    g.fill();
    return c;
}

function buildSprites() {
    const set = {};
    for (const [name, [side, stops]] of Object.entries(SPRITES)) set[name] = _fxSprite(side, stops);
    set.bubble = bubbleSprite();
    return set;
}

// --- particles ------------------------------------------------------------------------------------

// A jagged rock outline of unit size: 5 to 7 points at even angles and random radii.
export function _shardVerts() {
    const n = 5 + Math.floor(random() * 3);
    const verts = [];
    for (let i = 0; i < n; i++) {
        const a = (i / n) * TURN;
        const r = 0.55 + random() * 0.5;
        verts.push([Math.cos(a) * r, Math.sin(a) * r]);
    }
    return verts;
}

const spread = (span) => (random() - 0.5) * span;

function spawnFire(p) {
    const { z } = p;
    const r = random();
    if (r < 0.72) {
        p.k = 'ember';
        p.x = random() * W;
        p.y = H + 12;
        p.vy = -(0.18 + 0.75 * z);
        p.vx = spread(0.25);
        p.size = 1.4 + 4.2 * z;
        p.decay = 0.0012 + random() * 0.002;
    } else if (r < 0.88) {
        p.k = 'spark';
        p.x = random() * W;
        p.y = H + 8;
        p.vy = -(1.4 + 1.5 * z);
        p.vx = spread(0.7);
        p.size = 0.9 + 1.4 * z;
        p.decay = 0.004 + random() * 0.004;
    } else {
        p.k = 'bloom';
        p.x = random() * W;
        p.y = H * (0.35 + random() * 0.65);
        p.vy = -(0.04 + 0.08 * z);
        p.vx = spread(0.08);
        p.size = 26 + 46 * z;
        p.decay = 0.0006 + random() * 0.0008;
    }
}

function spawnWater(p) {
    const { z } = p;
    const r = random();
    if (r < 0.55) {
        p.k = 'bubble';
        p.x = random() * W;
        p.y = H + 14;
        p.vy = -(0.22 + 0.6 * z);
        p.vx = 0;
        p.size = 2.2 + 7 * z;
        p.decay = 0.0012 + random() * 0.0018;
        p.sway = random() * TURN;
        p.swaySpeed = 0.015 + random() * 0.025;
        p.swayAmp = 0.25 + 0.7 * z;
    } else if (r < 0.86) {
        p.k = 'plank';
        p.x = random() * W;
        p.y = random() * H;
        p.vy = -(0.05 + 0.12 * z);
        p.vx = spread(0.1);
        p.size = 0.9 + 2.4 * z;
        p.decay = 0.001 + random() * 0.0015;
    } else {
        p.k = 'drift';
        p.x = random() * W;
        p.y = random() * H;
        p.vy = -(0.03 + 0.05 * z);
        p.vx = 0.05 + 0.1 * z;
        p.size = 22 + 40 * z;
        p.decay = 0.0006 + random() * 0.0008;
    }
}

function spawnEarth(p) {
    const { z } = p;
    const r = random();
    if (r < 0.5) {
        p.k = 'shard';
        p.x = random() * W;
        p.y = random() * H;
        const d = random() < 0.5 ? 1 : -1;
        p.vx = d * (0.05 + 0.16 * z);
        p.vy = 0;
        p.size = 3.5 + 14 * z;
        p.decay = 0.0006 + random() * 0.0009;
        p.verts = _shardVerts();
        p.rot = random() * TURN;
        p.vr = spread(0.008);
        p.bob = random() * TURN;
    } else if (r < 0.85) {
        p.k = 'fly';
        p.x = random() * W;
        p.y = random() * H;
        p.vy = -(0.05 + 0.14 * z);
        p.vx = spread(0.2);
        p.size = 1 + 2.4 * z;
        p.decay = 0.001 + random() * 0.0015;
    } else {
        p.k = 'pebble';
        p.x = random() * W;
        p.y = -12;
        p.vy = 0.3 + 0.5 * z;
        p.vx = spread(0.15);
        p.size = 1.2 + 2 * z;
        p.decay = 0.0015 + random() * 0.002;
        p.verts = _shardVerts();
        p.rot = random() * TURN;
        p.vr = spread(0.05);
    }
}

function spawnAir(p) {
    const { z } = p;
    p.k = 'wind';
    p.x = random() < 0.3 ? random() * W : -40 - random() * 80;
    p.y = random() < 0.3 ? H * (0.66 + random() * 0.34) : random() * H;
    p.vx = 0;
    p.vy = 0;
    p.spd = 0.9 + 1.6 * z;
    p.th = spread(0.06);
    p.size = 0.6 + 1.6 * z;
    p.decay = 0.0005 + random() * 0.0008;
    p.tw = 0;
    p.twirl = 0;
    p.trail = [];
    p.op = 0.26 + 0.38 * z;
}

const SPAWNERS = { fire: spawnFire, water: spawnWater, earth: spawnEarth, air: spawnAir };

// A new particle of the scene's element (the fire spawner for any other word).
export function createParticle() {
    const p = { k: '', z: random(), x: 0, y: 0, vx: 0, vy: 0, size: 1, life: 1, decay: 0.001, seed: 0 };
    p.seed = random() * 9;
    const spawn = Object.prototype.hasOwnProperty.call(SPAWNERS, currentElement) ? SPAWNERS[currentElement] : spawnFire;
    spawn(p);
    return p;
}

const countFor = (el) => (Object.prototype.hasOwnProperty.call(BG_COUNT, el) ? BG_COUNT[el] : OTHER_COUNT);

export function initParticles() {
    if (!bgSprites) bgSprites = buildSprites();
    particles.length = 0;
    const n = countFor(currentElement);
    for (let i = 0; i < n; i++) {
        const p = createParticle();
        p.x = random() * W;
        p.y = random() * H;
        p.life = random();
        particles.push(p);
    }
    bgBeams.length = 0;
    if (currentElement === 'water') {
        for (let i = 0; i < 3; i++) {
            bgBeams.push({
                fx: 0.15 + 0.3 * i + random() * 0.1,
                ang: 0.3 + random() * 0.16,
                w: 190 + random() * 170,
                ph: random() * TURN,
            });
        }
    }
}

// --- one frame ------------------------------------------------------------------------------------

// A sprite centred on (x, y) with the given half-side.
function stamp(img, x, y, half) {
    ctx.drawImage(img, x - half, y - half, half * 2, half * 2);
}

function drawAmbient(t) {
    const s = bgSprites;
    if (currentElement === 'water' && bgBeams.length) {
        ctx.globalCompositeOperation = 'lighter';
        for (const b of bgBeams) {
            ctx.save();
            ctx.translate(b.fx * W, -0.12 * H);
            ctx.rotate(b.ang + Math.sin(0.1 * t + b.ph) * 0.035);
            const a = 0.2 + 0.09 * Math.sin(0.21 * t + b.ph);
            ctx.globalAlpha = a;
            ctx.drawImage(s.beam, -b.w / 2, 0, b.w, 1.45 * H);
            ctx.globalAlpha = Math.min(1, 1.25 * a);
            ctx.drawImage(s.beam, -0.22 * b.w, 0, 0.44 * b.w, 1.45 * H);
            ctx.restore();
        }
    } else if (currentElement === 'fire') {
        ctx.globalCompositeOperation = 'lighter';
        ctx.globalAlpha = 0.08 + 0.03 * Math.sin(0.6 * t);
        ctx.drawImage(s.soft, -0.15 * W, H - 130, 1.3 * W, 240);
        ctx.globalAlpha = 0.06 + 0.03 * Math.sin(0.47 * t + 2);
        ctx.drawImage(s.soft, 0.3 * W, H - 90, 0.75 * W, 180);
    }
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'source-over';
}

// Moves a wind streak one frame; false when it must be replaced.
function stepWind(p, t) {
    if (p.twirl > 0) {
        p.th += p.tw;
        p.twirl -= 1;
        p.x += Math.cos(p.th) * p.spd * 0.55 + 0.75 * p.spd;
        p.y += Math.sin(p.th) * p.spd * 0.5;
    } else {
        p.th *= 0.9;
        p.th += 0.005 * Math.sin(0.7 * t + p.seed);
        p.th = Math.max(-0.3, Math.min(0.3, p.th));
        if (random() < CURL_CHANCE && p.x > 50 && p.x < W - 70) {
            p.twirl = 24 + Math.floor(random() * 22);
            p.tw = (TURN / p.twirl) * (random() < 0.5 ? -1 : 1);
        }
        p.x += Math.cos(p.th) * p.spd;
        p.y += Math.sin(p.th) * p.spd;
    }
    if (p.y < -20) {
        p.y = H + 10;
        p.trail.length = 0;
    } else if (p.y > H + 20) {
        p.y = -10;
        p.trail.length = 0;
    }
    p.trail.push({ x: p.x, y: p.y });
    if (p.trail.length > TRAIL_POINTS) p.trail.shift();
    return p.life > 0 && p.x <= W + 90;
}

const STRETCHES = [
    [0, 0.34, 0.28],
    [0.3, 0.67, 0.55],
    [0.63, 1, 1],
];

function drawWind(p) {
    const tr = p.trail;
    const n = tr.length;
    if (n <= 3) return;
    ctx.globalCompositeOperation = 'source-over';
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    ctx.strokeStyle = 'hsl(168, 32%, 88%)';
    for (const [from, to, k] of STRETCHES) {
        const i0 = Math.floor(n * from);
        const i1 = Math.min(n - 1, Math.ceil(n * to));
        if (i1 - i0 < 1) continue;
        ctx.globalAlpha = Math.max(0, Math.min(1, p.life * p.op * k));
        ctx.lineWidth = p.size * (0.45 + 0.55 * k);
        ctx.beginPath();
        ctx.moveTo(tr[i0].x, tr[i0].y);
        for (let i = i0 + 1; i <= i1; i++) ctx.lineTo(tr[i].x, tr[i].y);
        ctx.stroke();
    }
}

function moveParticle(p, breeze) {
    switch (p.k) {
        case 'ember':
            p.x += p.vx + breeze * (0.4 + p.z);
            p.y += p.vy;
            break;
        case 'spark':
            p.x += p.vx + breeze;
            p.y += p.vy;
            break;
        case 'bubble':
            p.sway += p.swaySpeed;
            p.x += Math.sin(p.sway) * p.swayAmp;
            p.y += p.vy;
            break;
        case 'shard':
            p.rot += p.vr;
            p.bob += 0.006;
            p.x += p.vx;
            p.y += 0.12 * Math.sin(p.bob);
            break;
        case 'pebble':
            p.rot += p.vr;
            p.x += p.vx;
            p.y += p.vy;
            break;
        default:
            p.x += p.vx;
            p.y += p.vy;
    }
    if (p.k === 'shard' || p.k === 'drift') {
        if (p.x < -60) p.x = W + 50;
        else if (p.x > W + 60) p.x = -50;
    }
}

function drawRock(p, lf) {
    const { verts } = p;
    const c = Math.cos(p.rot) * p.size;
    const s = Math.sin(p.rot) * p.size;
    ctx.globalCompositeOperation = 'source-over';
    ctx.globalAlpha = lf * (0.35 + 0.45 * p.z);
    ctx.setTransform(c, s, -s, c, p.x, p.y);
    ctx.beginPath();
    ctx.moveTo(verts[0][0], verts[0][1]);
    for (let i = 1; i < verts.length; i++) ctx.lineTo(verts[i][0], verts[i][1]);
    ctx.closePath();
    ctx.fillStyle = p.z > 0.5 ? '#46341f' : '#2c2214';
    ctx.fill();
    ctx.lineWidth = 0.24;
    ctx.strokeStyle = `rgba(238,192,108,${0.5 + 0.4 * p.z})`;
    ctx.stroke();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
}

function drawParticle(p, lf, t) {
    const s = bgSprites;
    switch (p.k) {
        case 'ember': {
            const fl = 0.7 + 0.3 * Math.sin(7 * t + 3 * p.seed);
            ctx.globalCompositeOperation = 'lighter';
            ctx.globalAlpha = lf * fl * (0.45 + 0.55 * p.z);
            stamp(s.warm, p.x, p.y, p.size * (2 + 1.5 * p.z));
            if (p.z > 0.45) {
                ctx.globalAlpha = 0.6 * lf * fl;
                stamp(s.hot, p.x, p.y, 0.9 * p.size);
            }
            break;
        }
        case 'spark':
            ctx.globalCompositeOperation = 'lighter';
            ctx.globalAlpha = 0.8 * lf;
            ctx.strokeStyle = 'rgb(255,216,150)';
            ctx.lineWidth = p.size;
            ctx.lineCap = 'round';
            ctx.beginPath();
            ctx.moveTo(p.x, p.y);
            ctx.lineTo(p.x - 9 * p.vx, p.y - 9 * p.vy);
            ctx.stroke();
            ctx.globalAlpha = 0.85 * lf;
            stamp(s.hot, p.x, p.y, 2.2 * p.size);
            break;
        case 'bloom':
        case 'drift':
            ctx.globalCompositeOperation = 'lighter';
            ctx.globalAlpha = lf * (p.k === 'bloom' ? 0.22 : 0.2) * (0.5 + 0.5 * Math.sin(0.5 * t + p.seed));
            stamp(p.k === 'bloom' ? s.soft : s.bsoft, p.x, p.y, p.size);
            break;
        case 'bubble': {
            const popping = p.life < 0.1;
            const scale = popping ? 1 + (0.1 - p.life) * 14 : 1;
            const alpha = (popping ? 8 * lf * p.life : lf) * (0.5 + 0.5 * p.z);
            ctx.globalCompositeOperation = 'source-over';
            ctx.globalAlpha = Math.max(0, Math.min(1, alpha));
            stamp(s.bubble, p.x, p.y, p.size * scale);
            break;
        }
        case 'plank':
            ctx.globalCompositeOperation = 'lighter';
            ctx.globalAlpha = lf * (0.6 + 0.4 * p.z) * (0.65 + 0.35 * Math.sin(1.6 * t + 2 * p.seed));
            stamp(s.blue, p.x, p.y, 2.5 * p.size);
            break;
        case 'fly': {
            const q = 0.5 + 0.5 * Math.sin(1.9 * t + 3 * p.seed);
            ctx.globalCompositeOperation = 'lighter';
            ctx.globalAlpha = lf * (0.65 + 0.35 * p.z) * (0.4 + 0.6 * q * q);
            stamp(s.gold, p.x, p.y, 3.8 * p.size);
            break;
        }
        case 'shard':
        case 'pebble':
            drawRock(p, lf);
            break;
        default:
    }
}

// One step of the scene's motion: every particle ages and moves, and one that is spent or gone is replaced.
export function stepParticles(t) {
    const breeze = 0.12 * Math.sin(0.4 * t);
    for (let i = particles.length - 1; i >= 0; i--) {
        const p = particles[i];
        p.life -= p.decay;
        if (p.k === 'wind') {
            if (!stepWind(p, t)) particles[i] = createParticle();
            continue;
        }
        moveParticle(p, breeze);
        if (p.life <= 0 || p.y < -40 || p.y > H + 40 || p.x < -90 || p.x > W + 90) particles[i] = createParticle();
    }
}

// The scene as it stands, in the order the particles are stepped. A particle born in the step before is not seen:
// it fades in from nothing (and a new streak has no trail yet).
export function paintParticles(t) {
    if (!ctx) return;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'source-over';
    ctx.clearRect(0, 0, W, H);
    if (!bgSprites) return;
    drawAmbient(t);
    for (let i = particles.length - 1; i >= 0; i--) {
        const p = particles[i];
        if (p.k === 'wind') {
            drawWind(p);
            continue;
        }
        const f = Math.min(1, (1 - p.life) * 12);
        drawParticle(p, p.life * f, t);
    }
    ctx.globalAlpha = 1;
    ctx.globalCompositeOperation = 'source-over';
}

// One frame: a step, then the picture.
export function drawParticles(t) {
    if (!ctx) return;
    if (bgSprites) stepParticles(t);
    paintParticles(t);
}

// --- the loop -------------------------------------------------------------------------------------

// Every displayed frame moves the scene a step, so its pace stays the display's; the picture is drawn on every
// other frame, and on every fourth while a veil (the sign-in gate, the first-run wizard) dims it to a shadow. Each
// drawing repaints the whole window in software, above and beneath the canvas, and most of the scene moves about a
// window pixel a frame or less, so the fewer drawings keep its look at a fraction of the cost.
export const FRAMES_PER_DRAWING = 2;
export const FRAMES_PER_DRAWING_VEILED = 4;
const veils = document.querySelectorAll('.app > .login');
let framesToDrawing = 0;

function veiled() {
    for (const v of veils) {
        if (v.hidden || v.classList.contains('hide')) continue;
        if (v.id === 'login' && document.documentElement.classList.contains('resumed')) continue;
        return true;
    }
    return false;
}

export function particleLoop() {
    const t = clock();
    if (bgSprites) stepParticles(t);
    framesToDrawing -= 1;
    if (framesToDrawing <= 0) {
        paintParticles(t);
        framesToDrawing = veiled() ? FRAMES_PER_DRAWING_VEILED : FRAMES_PER_DRAWING;
    }
    rafId = requestAnimationFrame(particleLoop);
}

// The scene's first frame waits one frame, so the frame that first shows the page is not also the scene's.
export function startParticles() {
    if (rafId !== null) return;
    framesToDrawing = 0;
    rafId = requestAnimationFrame(() => {
        rafId = requestAnimationFrame(particleLoop);
    });
}

export function stopParticles() {
    hiddenStop = false;
    if (rafId === null) return;
    cancelAnimationFrame(rafId);
    rafId = null;
}

export function setParticleElement(el) {
    currentElement = String(el);
    initParticles();
}

// A loop that hiding the page stopped comes back when the page shows again, with the scene as it was; a loop
// stopped on purpose (the game is starting) stays stopped until it is started again.
document.addEventListener('visibilitychange', () => {
    if (document.hidden) {
        if (rafId === null) return;
        stopParticles();
        hiddenStop = true;
    } else if (hiddenStop) {
        hiddenStop = false;
        startParticles();
    }
});

// --- grain ------------------------------------------------------------------------------------------

// The grain's tile is the picture of an SVG turbulence filter, and the engine runs that filter again on every
// repaint of the window: about 50 ms a frame where the web view paints without compositing. So the layer waits
// unseen through the page's first frame; then the tile is drawn once on a canvas and the layer shows that
// picture, the same pixels. Should the drawing fail, the layer shows the filter's own tile.
const grain = document.querySelector('.bg .grain');
// The drawn tile as a data address, which the backdrop's picture can hold (it loads nothing from elsewhere).
let grainTile = '';

export async function settleGrain() {
    if (!grain || !grain.classList.contains('pending')) return;
    try {
        const cs = getComputedStyle(grain);
        const m = /^url\("([^"\\]+)"\)$/.exec(cs.backgroundImage);
        const tile = parseFloat(cs.backgroundSize);
        if (m && tile > 0) {
            const img = new Image();
            img.src = m[1];
            await img.decode();
            const side = Math.round(tile * Math.max(1, window.devicePixelRatio || 1));
            const c = document.createElement('canvas');
            c.width = side;
            c.height = side;
            c.getContext('2d').drawImage(img, 0, 0, side, side);
            const blob = await new Promise((resolve) => c.toBlob(resolve, 'image/png'));
            if (blob) {
                grain.style.backgroundImage = `url("${URL.createObjectURL(blob)}")`;
                grainTile = c.toDataURL('image/png');
            }
        }
    } catch {
        // The filter's tile stays.
    }
    grain.classList.remove('pending');
    redrawBackdrop();
}

// --- backdrop ---------------------------------------------------------------------------------------

// The layers under the scene (the sky, the emblem, the grain and the haze) hold still between changes of element,
// view and size, yet every drawing of the scene repaints them with it: five gradients, a blended tile and the faint
// emblem over the whole window, about a sixth of the web process's time while the window merely shows. So once they have
// settled, the engine paints them once more, as they stand, into a picture on an opaque canvas at the window's
// pixel size, and while that picture shows the layers step out of the rendering. A change shows the layers again at
// once, so their transitions run as ever, and the picture is made anew when they have run.
const bgLayer = document.querySelector('.app > .bg');
export const backdrop = document.querySelector('.bg > .backdrop');
const LAYERS = ['.sky', '.emblem', '.grain', '.haze'];
const XHTML = 'http://www.w3.org/1999/xhtml';
const SVG = 'http://www.w3.org/2000/svg';
// What a copied layer keeps of its computed style: everything its painting depends on.
const COPIED = [
    'background-image',
    'background-size',
    'background-position',
    'background-repeat',
    'background-color',
    'opacity',
    'mix-blend-mode',
    'color',
    'fill',
];
let backdropRun = 0;
let backdropTimer = null;

// The longest transition of the layers, in milliseconds, and a frame for the last step to draw.
function settleTime() {
    let longest = 0;
    for (const sel of LAYERS) {
        const node = bgLayer.querySelector(sel);
        if (!node) continue;
        const cs = getComputedStyle(node);
        const durations = cs.transitionDuration.split(',');
        const delays = cs.transitionDelay.split(',');
        durations.forEach((d, i) => {
            const ms = (v) => (v.trim().endsWith('ms') ? parseFloat(v) : parseFloat(v) * 1000) || 0;
            longest = Math.max(longest, ms(d) + ms(delays[i % delays.length] || '0s'));
        });
    }
    return longest + 50;
}

// A copy of one layer for the picture: a box at the layer's place with what its painting reads of its style; the
// emblem's symbol comes along as its own shapes, for the picture cannot point into the page.
function copyLayer(node, origin) {
    const box = node.getBoundingClientRect();
    const cs = getComputedStyle(node);
    const isSvg = node.namespaceURI === SVG;
    const copy = document.createElementNS(isSvg ? SVG : XHTML, isSvg ? 'svg' : 'div');
    let style = `position:absolute;margin:0;left:${box.left - origin.left}px;top:${box.top - origin.top}px;`;
    style += `width:${box.width}px;height:${box.height}px;`;
    for (const prop of COPIED) {
        let value = cs.getPropertyValue(prop);
        if (prop === 'background-image' && node === grain && grainTile) value = `url("${grainTile}")`;
        if (value) style += `${prop}:${value};`;
    }
    copy.setAttribute('style', style);
    if (isSvg) {
        const use = node.querySelector('use');
        const symbol = use && document.querySelector(use.getAttribute('href') || '');
        if (!symbol) return null;
        copy.setAttribute('viewBox', symbol.getAttribute('viewBox') || '');
        const par = symbol.getAttribute('preserveAspectRatio');
        if (par) copy.setAttribute('preserveAspectRatio', par);
        for (const child of symbol.childNodes) copy.append(child.cloneNode(true));
    }
    return copy;
}

// An SVG picture, `width` × `height` CSS pixels, of the given copies of the page's elements, painted by the
// engine as it paints the page.
function picture(width, height, copies) {
    const root = document.createElementNS(XHTML, 'div');
    root.setAttribute(
        'style',
        `position:relative;overflow:hidden;isolation:isolate;width:${width}px;height:${height}px;`,
    );
    root.append(...copies);
    const body = new XMLSerializer().serializeToString(root);
    return (
        `<svg xmlns="${SVG}" width="${width}" height="${height}">` +
        `<foreignObject x="0" y="0" width="${width}" height="${height}">${body}</foreignObject></svg>`
    );
}

// Draws the picture `source` over the whole of the opaque `canvas` (`w` × `h` pixels), on the colour `base`. False
// when the picture could not be made, or when `current()` says it has been overtaken meanwhile.
async function paintPicture(canvas, source, w, h, base, current) {
    const url = URL.createObjectURL(new Blob([source], { type: 'image/svg+xml' }));
    try {
        const img = new Image();
        img.src = url;
        await img.decode();
        if (!current()) return false;
        const c = canvas.getContext('2d', { alpha: false });
        c.fillStyle = base;
        c.fillRect(0, 0, w, h);
        c.drawImage(img, 0, 0, w, h);
        return true;
    } catch {
        return false;
    } finally {
        URL.revokeObjectURL(url);
    }
}

// The layers as they stand, in one picture of `width` × `height` CSS pixels.
function backdropPicture(width, height) {
    const origin = bgLayer.getBoundingClientRect();
    const copies = [];
    for (const sel of LAYERS) {
        const node = bgLayer.querySelector(sel);
        if (!node) continue;
        const copy = copyLayer(node, origin);
        if (!copy) return null;
        copies.push(copy);
    }
    return picture(width, height, copies);
}

// The canvas at the window's pixel size. A new size is a layout of the page, so it is set when the size is first
// seen, not later in an idle moment when the picture is drawn.
function fitBackdrop(width, height) {
    const ratio = Math.max(1, window.devicePixelRatio || 1);
    const w = Math.max(1, Math.round(width * ratio));
    const h = Math.max(1, Math.round(height * ratio));
    if (backdrop.width !== w) backdrop.width = w;
    if (backdrop.height !== h) backdrop.height = h;
    return [w, h];
}

function showLayers() {
    if (bgLayer) bgLayer.classList.remove('flat');
}

// Makes the picture of the layers as they stand and shows it in their place; a change meanwhile, or a picture that
// could not be made, leaves the layers showing.
async function drawBackdrop(run) {
    if (!bgLayer || !backdrop || typeof backdrop.getContext !== 'function') return;
    const { width, height } = bgLayer.getBoundingClientRect();
    if (width < 1 || height < 1 || grain?.classList.contains('pending')) return;
    const source = backdropPicture(width, height);
    if (!source) return;
    const [w, h] = fitBackdrop(width, height);
    const base = getComputedStyle(app).backgroundColor || '#000';
    // Otherwise the layers go on showing themselves.
    if (await paintPicture(backdrop, source, w, h, base, () => run === backdropRun)) bgLayer.classList.add('flat');
}

// The layers show again now; their picture is made once `delay` has passed without another change.
export function redrawBackdrop(delay = settleTime()) {
    if (!bgLayer || !backdrop) return;
    backdropRun += 1;
    showLayers();
    clearTimeout(backdropTimer);
    const run = backdropRun;
    backdropTimer = setTimeout(() => {
        backdropTimer = null;
        drawBackdrop(run);
    }, delay);
}

if (bgLayer && backdrop) {
    new MutationObserver(() => redrawBackdrop()).observe(app, {
        attributes: true,
        attributeFilter: ['data-el', 'data-view'],
    });
    const use = bgLayer.querySelector('.emblem use');
    if (use) new MutationObserver(() => redrawBackdrop()).observe(use, { attributes: true });
    let seenSize = '';
    new ResizeObserver(() => {
        const { width, height } = bgLayer.getBoundingClientRect();
        const size = `${width}x${height}x${window.devicePixelRatio}`;
        if (size === seenSize) return;
        seenSize = size;
        redrawBackdrop();
        if (width >= 1 && height >= 1) fitBackdrop(width, height);
    }).observe(bgLayer);
}

// At evaluation the page is not laid out yet, and asking the root for its size would lay it out there and then,
// before the page's first command leaves. The root fills the window, so the window's size serves until it changes.
fitCanvas(window.innerWidth, window.innerHeight);
window.addEventListener('resize', resizeCanvas);
afterFirstFrame(settleGrain);
