// Statistics: the leaderboard, the career block of profile cards, the post-match card and the replay viewer.
import {
    $,
    app,
    ELEMENTS,
    LIMITS,
    invoke,
    isObj,
    el,
    button,
    text,
    fullText,
    hasText,
    num,
    fireAndForget,
    moreText,
    outside,
    shownText,
    LINE_MAX,
    okReply,
    capital,
} from './api.js';
import { SAVE, VIEW_SHOWN, persist, _srv, _tok } from './state.js';
import { closeMenus, openProfile, relTime } from './social.js';
import { _inGame, setStatus } from './play.js';
import { acctMenu } from './ui.js';
import { loadCharacters } from './character.js';

const SVG_NS = 'http://www.w3.org/2000/svg';

function elementIcon(word, cls) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', `el el-${word} ${cls}`);
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '#el-' + word);
    svg.append(use);
    return svg;
}

const signedName = () => (isObj(SAVE.session) && typeof SAVE.session.name === 'string' ? SAVE.session.name : '');

// A figure of a gateway record: a number, or a text that spells one (the gateway has sent ratings as text);
// anything else is the fallback, and its own conversion is never called.
function figureOr(v, fallback) {
    if (typeof v === 'string') return v.trim() === '' ? fallback : num(Number(v), fallback);
    return num(v, fallback);
}
const figure = (v) => figureOr(v, 0);

export const cap = (t) => capital(text(t));

// Seconds as m:ss; absent or negative counts as 0.
export function fmtDur(sec) {
    const n = figure(sec);
    const s = n > 0 ? Math.round(n) : 0;
    return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// --- leaderboard ----------------------------------------------------------------------------------

export const DEMO_BOARD = Object.freeze(
    [
        ['Zenith', 'fire', 2480, 31],
        ['VessaMain', 'water', 2415, 28],
        ['BoulderKing', 'earth', 2388, 25],
        ['Deyro', 'air', 2351, 23],
        ['AshRider', 'fire', 2290, 21],
        ['TidebornNn', 'water', 2244, 19],
        ['GraniteFist', 'earth', 2201, 17],
        ['GaleStorm', 'air', 2177, 16],
        ['Inferna', 'fire', 2120, 14],
        ['FrostByte', 'water', 2088, 12],
        ['TerraNova', 'earth', 2050, 11],
        ['SkyDancer', 'air', 2012, 9],
    ].map(([name, nation, rating, wins]) => Object.freeze({ name, nation, rating, wins })),
);

export const NATION_NAMES = Object.freeze({ fire: 'Tessarine', water: 'Ombrelan', earth: 'Gravennor', air: 'Veyanor' });

export let boardData = DEMO_BOARD;

const MODES = ['overall', 'nation', 'dominance'];

function boardMode() {
    if (!isObj(SAVE.board)) SAVE.board = { mode: 'overall', nation: 'fire' };
    if (!MODES.includes(SAVE.board.mode)) SAVE.board.mode = 'overall';
    return SAVE.board.mode;
}

// The `n` entries with the highest key, highest first, ties in the list's order: one pass over the list, so a
// board of any length costs no more than reading it once.
function topBy(list, key, n) {
    const top = [];
    for (const e of list) {
        const k = key(e);
        if (top.length === n && k <= top[n - 1].k) continue;
        let i = top.length;
        while (i > 0 && top[i - 1].k < k) i--;
        top.splice(i, 0, { e, k });
        if (top.length > n) top.pop();
    }
    return top.map((x) => x.e);
}

export function boardRows() {
    const mode = boardMode();
    // An entry without a name that reads as text is left out alone; the rest of the board still ranks.
    const entries = Array.isArray(boardData) ? boardData.filter((e) => isObj(e) && hasText(e.name)) : [];
    if (mode === 'dominance') {
        const totals = new Map(Object.keys(NATION_NAMES).map((word) => [word, 0]));
        for (const e of entries) {
            if (totals.has(e.nation)) totals.set(e.nation, totals.get(e.nation) + figure(e.rating));
        }
        return Object.keys(NATION_NAMES)
            .sort((a, b) => totals.get(b) - totals.get(a))
            .map((word, i) => {
                const value = String(totals.get(word));
                return { name: NATION_NAMES[word], el: word, value, wins: '', me: false, rank: i + 1 };
            });
    }
    const me = signedName();
    const pool = mode === 'nation' ? entries.filter((e) => e.nation === SAVE.board.nation) : entries;
    return topBy(pool, (e) => figure(e.rating), LIMITS.boardRows).map((e, i) => ({
        name: text(e.name),
        el: e.nation,
        value: text(e.rating),
        wins: text(e.wins),
        me: !!me && fullText(e.name) === me,
        rank: i + 1,
    }));
}

function boardCaption(mode) {
    if (mode === 'dominance') return 'Combined nation score';
    if (mode === 'nation') return cap(SAVE.board.nation) + ' \u00B7 rating';
    return 'Overall rating';
}

export function renderBoard() {
    const mode = boardMode();
    for (const tab of document.querySelectorAll('#lbTabs [data-mode]'))
        tab.classList.toggle('on', tab.dataset.mode === mode);
    const picker = $('lbNations');
    if (picker) {
        picker.hidden = mode !== 'nation';
        for (const icon of picker.querySelectorAll('[data-el]'))
            icon.classList.toggle('on', icon.dataset.el === SAVE.board.nation);
    }
    const capEl = $('lbCap');
    if (capEl) capEl.textContent = boardCaption(mode);
    const list = $('lbList');
    if (!list) return;
    list.replaceChildren();
    const rows = boardRows();
    if (rows.length === 0) {
        list.append(el('div', 'rk-empty', 'No ranked players yet.'));
        return;
    }
    for (const r of rows) {
        const row = el('div', 'rk-row');
        if (r.rank === 1) row.classList.add('top');
        if (r.me) row.classList.add('me');
        row.append(el('span', 'rk-rank', String(r.rank).padStart(2, '0')));
        row.append(ELEMENTS.includes(r.el) ? elementIcon(r.el, 'rk-el') : el('span', 'rk-el'));
        const name = el('span', 'rk-name');
        name.append(outside(r.name));
        row.append(name);
        if (mode !== 'dominance' && r.wins !== '') {
            const note = el('span', 'rk-note');
            note.append(outside(r.wins), ' wins');
            row.append(note);
        }
        row.append(el('span', 'rk-val', r.value));
        list.append(row);
    }
}

// The board is fetched once per page life, counted from the first answer that carries a board. A failed fetch
// (on a first start it goes to the built-in host before the player has named a server) leaves the next one to
// the session's server; only the newest fetch may draw, so a slow answer from the old server does not.
let boardLoaded = false;
let boardFetch = null;

export async function loadBoard() {
    if (boardLoaded) {
        renderBoard();
        return;
    }
    const host = String(SAVE.settings.server ?? '').trim();
    if (boardFetch && boardFetch.host === host) return;
    const mine = { host };
    boardFetch = mine;
    let r = null;
    try {
        r = await invoke('leaderboard', { host });
    } catch {
        r = null;
    }
    if (boardFetch !== mine) return;
    boardFetch = null;
    const rows = Array.isArray(r) ? r : isObj(r) && Array.isArray(r.board) ? r.board : null;
    if (rows) boardLoaded = true;
    if (rows && rows.length > 0) boardData = rows;
    renderBoard();
}

$('lbTabs')?.addEventListener('click', (e) => {
    const tab = e.target.closest('[data-mode]');
    if (!tab || !MODES.includes(tab.dataset.mode)) return;
    boardMode();
    SAVE.board.mode = tab.dataset.mode;
    if (tab.dataset.mode === 'nation' && !SAVE.board.nation) SAVE.board.nation = SAVE.element;
    persist();
    renderBoard();
});

$('lbNations')?.addEventListener('click', (e) => {
    const icon = e.target.closest('[data-el]');
    if (!icon || !ELEMENTS.includes(icon.dataset.el)) return;
    boardMode();
    SAVE.board.nation = icon.dataset.el;
    persist();
    renderBoard();
});

// A server set in the settings view is where the board comes from, when it has not come yet.
$('stServer')?.addEventListener('change', () => loadBoard());

// --- career block ---------------------------------------------------------------------------------

function careerRow(label, value) {
    const row = el('div', 'prow');
    row.append(el('span', '', label), el('b', '', text(value)));
    return row;
}

export async function _fillCareer(card, name) {
    if (!card) return;
    let r = null;
    try {
        r = await invoke('career', { host: _srv(), name: fullText(name) });
    } catch {
        r = null;
    }
    // A card closed or replaced meanwhile belongs to an earlier opening: its answer is dropped.
    if (!okReply(r) || !card.isConnected) return;
    let rows = card.querySelector('.prows');
    if (!rows) {
        rows = el('div', 'prows');
        card.append(rows);
    }
    // A figure the gateway left out, or sent as something that is no text, reads 0.
    const n = (v) => text(v) || '0';
    if (figure(r.matches)) {
        rows.append(careerRow('Record', `${n(r.wins)}W \u00B7 ${n(r.losses)}L  (${n(r.winrate)}%)`));
        rows.append(careerRow('K / D', `${n(r.kills)} / ${n(r.deaths)}  (${n(r.kd)})`));
        rows.append(careerRow('Damage dealt', figure(r.damage).toLocaleString()));
        if (figure(r.streak) > 1) rows.append(careerRow('Win streak', `\uD83D\uDD25 ${text(r.streak)}`));
        rows.append(careerRow('Rating', n(r.rating)));
    } else {
        rows.append(careerRow('Matches', 'No ranked matches yet'));
    }
    // The first five matches that have an id to open; a list of any length is read only that far.
    const recent = [];
    for (const m of Array.isArray(r.recent) ? r.recent : []) {
        if (recent.length === LIMITS.recentMatches) break;
        if (isObj(m) && hasText(m.uid)) recent.push(m);
    }
    if (recent.length === 0) return;
    const list = el('div', 'pmatches');
    for (const m of recent) {
        const win = m.result === 'win';
        const uid = fullText(m.uid);
        const b = button('pmatch ' + (win ? 'win' : 'loss'), undefined, '', () => openReplay(uid));
        const players = text(m.players) || '2';
        const reason = text(m.end_reason) || 'match';
        // Cut as one line: the reason gets what the count and the words leave of it.
        const words = '-player \u00B7 ';
        const what = el('span');
        what.append(
            outside(players),
            words,
            outside(reason, '', Math.max(1, LINE_MAX - players.length - words.length)),
        );
        b.append(el('i', '', win ? 'W' : 'L'), what, el('small', '', relTime(figure(m.when))));
        list.append(b);
    }
    card.append(el('div', 'pmatch-h', 'Recent matches \u2014 click to watch'), list);
}

export function openMyCareer() {
    const name = signedName();
    if (!name) return;
    acctMenu?.classList.remove('open');
    openProfile({ name, state: 'online', self: true });
}

// --- replay viewer --------------------------------------------------------------------------------

export const NAT_COL = Object.freeze({ 1: '#a3c14a', 2: '#ff5a0a', 3: '#4aa8ff', 4: '#b6e3dc' });
const natCol = (f) => (Object.hasOwn(NAT_COL, f) ? NAT_COL[f] : '#bbb');

const W = 660;
const H = 380;
const PAD = 46;
const EVENT_S = 0.45;
// What one picture draws at most (`LIMITS.framePlayers`, `LIMITS.frameEvents`): matches are duels to four-player
// arenas, so a frame of thousands of players is no match; its first players are drawn and the rest left out, and
// so are events past the bound at one moment.

let rv = null; // the overlay's elements, built on first use
let playback = null; // the current set-up
let openSeq = 0;

function buildViewer() {
    if (rv) return rv;
    const layer = el('div', 'replay');
    layer.hidden = true;
    const card = el('div', 'rv-card');
    const close = button('rv-x', '\u2715', 'Close', () => closeReplay());
    const meta = el('div', 'rv-meta');
    meta.id = 'rvMeta';
    const canvas = el('canvas', 'rv-canvas');
    canvas.width = W;
    canvas.height = H;
    const bar = el('div', 'rv-bar');
    const playBtn = button('rv-play', '\u275A\u275A', 'Play/Pause', () => togglePlay());
    const seek = el('input', 'rv-seek');
    seek.type = 'range';
    seek.min = '0';
    seek.max = '1000';
    seek.value = '0';
    const time = el('span', 'rv-time', '0:00');
    bar.append(playBtn, seek, time);
    card.append(close, el('div', 'rv-title', 'Match Replay'), meta, canvas, bar);
    layer.append(card);
    layer.addEventListener('click', (e) => {
        if (e.target === layer) closeReplay();
    });
    card.addEventListener('click', (e) => e.stopPropagation());
    seek.addEventListener('input', () => {
        const st = playback;
        if (!st) return;
        st.t = (Number(seek.value) / 1000) * st.dur;
        st.playing = false;
        playBtn.textContent = '\u25B6';
    });
    // Inside the page root, so the viewer takes the element theme.
    (app || document.body).append(layer);
    rv = { layer, meta, canvas, ctx: canvas.getContext('2d'), playBtn, seek, time };
    return rv;
}

function togglePlay() {
    const st = playback;
    if (!st) return;
    st.playing = !st.playing;
    st.last = null;
    rv.playBtn.textContent = st.playing ? '\u275A\u275A' : '\u25B6';
}

function stopPlayback() {
    if (playback && playback.raf !== null) cancelAnimationFrame(playback.raf);
    playback = null;
}

// The frames as the viewer draws them: players whose name reads as text (one without is left out alone), at most
// LIMITS.framePlayers of them, each frame with its players by name; in time order, as the viewer assumes them.
function cleanFrames(list) {
    const frames = [];
    for (const f of Array.isArray(list) ? list : []) {
        if (!isObj(f)) continue;
        const players = [];
        const byName = new Map();
        for (const p of Array.isArray(f.players) ? f.players : []) {
            if (players.length === LIMITS.framePlayers) break;
            if (!isObj(p) || !hasText(p.n)) continue;
            const key = fullText(p.n);
            const entry = {
                key,
                n: text(p.n),
                f: text(p.f),
                x: figure(p.x),
                z: figure(p.z),
                h: figure(p.h),
                hm: figure(p.hm),
                d: figure(p.d),
            };
            players.push(entry);
            if (!byName.has(key)) byName.set(key, entry);
        }
        frames.push({ t: figure(f.t), players, byName });
    }
    for (let i = 1; i < frames.length; i++) {
        if (frames[i].t < frames[i - 1].t) return frames.sort((x, y) => x.t - y.t);
    }
    return frames;
}

function cleanEvents(list) {
    const events = [];
    for (const e of Array.isArray(list) ? list : []) {
        if (!isObj(e) || (e.kind !== 'hit' && e.kind !== 'kill')) continue;
        events.push({ t: figure(e.t), kind: e.kind, actor: fullText(e.actor), target: fullText(e.target) });
    }
    return events.sort((x, y) => x.t - y.t);
}

function projection(frames) {
    let minX = Infinity;
    let maxX = -Infinity;
    let minZ = Infinity;
    let maxZ = -Infinity;
    for (const f of frames) {
        for (const p of f.players) {
            minX = Math.min(minX, p.x);
            maxX = Math.max(maxX, p.x);
            minZ = Math.min(minZ, p.z);
            maxZ = Math.max(maxZ, p.z);
        }
    }
    if (minX === Infinity) {
        minX = minZ = -10;
        maxX = maxZ = 10;
    }
    const cx = (minX + maxX) / 2;
    const cz = (minZ + maxZ) / 2;
    const span = 1.15 * Math.max(1, maxX - minX, maxZ - minZ);
    const scale = (Math.min(W, H) - 2 * PAD) / span;
    return { px: (x) => W / 2 + (x - cx) * scale, pz: (z) => H / 2 + (z - cz) * scale };
}

// The first index whose time is above t (the list's length when none is), by halving: the lists are in time order.
function firstAfter(list, t) {
    let lo = 0;
    let hi = list.length;
    while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (list[mid].t > t) hi = mid;
        else lo = mid + 1;
    }
    return lo;
}

// Positions at time t: a is the last frame with a.t <= t (the first one before that), b the one after it.
function sample(frames, t) {
    const i = Math.max(0, firstAfter(frames, t) - 1);
    const a = frames[i];
    const b = frames[i + 1] || a;
    const u = Math.min(1, Math.max(0, (t - a.t) / Math.max(0.001, b.t - a.t)));
    return a.players.map((p) => {
        const q = b.byName.get(p.key);
        return { ...p, x: q ? p.x + (q.x - p.x) * u : p.x, z: q ? p.z + (q.z - p.z) * u : p.z };
    });
}

function draw(st) {
    const { ctx } = rv;
    if (!ctx) return;
    ctx.clearRect(0, 0, W, H);
    ctx.globalAlpha = 1;
    ctx.beginPath();
    ctx.arc(W / 2, H / 2, Math.min(W, H) / 2 - 23, 0, Math.PI * 2);
    ctx.fillStyle = 'rgba(255,255,255,.025)';
    ctx.fill();
    ctx.lineWidth = 1;
    ctx.strokeStyle = 'rgba(255,170,90,.12)';
    ctx.stroke();
    const shown = sample(st.frames, st.t);
    const byName = new Map();
    for (const p of shown) if (!byName.has(p.key)) byName.set(p.key, p);
    // Only the events of the last EVENT_S seconds can draw: the search starts a little before them.
    let drawn = 0;
    for (
        let i = firstAfter(st.events, st.t - EVENT_S - 1e-6);
        i < st.events.length && drawn < LIMITS.frameEvents;
        i++
    ) {
        const ev = st.events[i];
        const age = st.t - ev.t;
        if (age < 0) break;
        if (!(age < EVENT_S)) continue;
        const who = byName.get(ev.target) || byName.get(ev.actor);
        if (!who) continue;
        drawn++;
        const a = 1 - age / EVENT_S;
        const x = st.proj.px(who.x);
        const y = st.proj.pz(who.z);
        ctx.beginPath();
        if (ev.kind === 'kill') {
            ctx.globalAlpha = a;
            ctx.arc(x, y, 18 * (1.3 - a), 0, Math.PI * 2);
            ctx.lineWidth = 2.5;
            ctx.strokeStyle = '#ff5a0a';
            ctx.stroke();
        } else {
            ctx.globalAlpha = 0.6 * a;
            ctx.arc(x, y, 5, 0, Math.PI * 2);
            ctx.fillStyle = '#fff';
            ctx.fill();
        }
    }
    ctx.font = '10px Inter,system-ui,sans-serif';
    ctx.textAlign = 'center';
    for (const p of shown) {
        const x = st.proj.px(p.x);
        const y = st.proj.pz(p.z);
        ctx.globalAlpha = p.d ? 0.35 : 1;
        ctx.beginPath();
        ctx.arc(x, y, 8, 0, Math.PI * 2);
        ctx.fillStyle = natCol(p.f);
        ctx.fill();
        ctx.lineWidth = 2;
        ctx.strokeStyle = 'rgba(0,0,0,.55)';
        ctx.stroke();
        const frac = p.hm > 0 ? Math.min(1, Math.max(0, p.h / p.hm)) : 1;
        ctx.fillStyle = 'rgba(0,0,0,.55)';
        ctx.fillRect(x - 13, y - 17, 26, 3.5);
        ctx.fillStyle = frac > 0.5 ? '#52e08a' : frac > 0.25 ? '#e0a93a' : '#f85149';
        ctx.fillRect(x - 13, y - 17, 26 * frac, 3.5);
        ctx.globalAlpha = 1;
        ctx.fillStyle = 'rgba(244,236,224,.92)';
        // A canvas line holds only the name, so there is nothing to isolate it from; its invisible characters
        // are still shown, so that two names alike but for them draw apart.
        ctx.fillText(shownText(p.n), x, y + 22);
    }
    ctx.globalAlpha = 1;
}

function tick(st, now) {
    if (playback !== st) return;
    if (st.playing) {
        if (st.last !== null) st.t += Math.max(0, now - st.last) / 1000;
        if (st.t >= st.dur) {
            st.t = st.dur;
            st.playing = false;
            rv.playBtn.textContent = '\u25B6';
        }
    }
    st.last = now;
    rv.seek.value = String(Math.round((st.t / st.dur) * 1000));
    rv.time.textContent = fmtDur(st.t);
    draw(st);
    st.raf = requestAnimationFrame((ts) => tick(st, ts));
}

function metaLine(meta, dur) {
    const m = isObj(meta) ? meta : {};
    const players = text(m.players) || '?';
    const line = [
        `${players} players \u00B7 ${fmtDur(m.duration === undefined || m.duration === null ? dur : m.duration)}`,
    ];
    const winners = [];
    let more = 0;
    for (const w of Array.isArray(m.winners) ? m.winners : []) {
        const name = text(w);
        if (!name) continue;
        if (winners.length < LIMITS.metaWinners) winners.push(name);
        else more++;
    }
    if (winners.length) {
        line.push('  \u00B7  \uD83C\uDFC6 ');
        winners.forEach((w, i) => line.push(...(i ? [', '] : []), outside(w)));
        if (more) line.push(' ' + moreText(more));
    }
    return line;
}

function setUp(r, frames) {
    stopPlayback();
    const events = cleanEvents(r.events);
    const lastT = frames[frames.length - 1].t;
    const metaDur = isObj(r.meta) ? figure(r.meta.duration) : 0;
    const dur = lastT > 0 ? lastT : metaDur > 0 ? metaDur : 1;
    rv.meta.replaceChildren(...metaLine(r.meta, dur));
    rv.playBtn.textContent = '\u275A\u275A';
    rv.seek.value = '0';
    rv.time.textContent = '0:00';
    const st = { frames, events, proj: projection(frames), dur, t: 0, playing: true, raf: null, last: null };
    playback = st;
    draw(st);
    st.raf = requestAnimationFrame((ts) => tick(st, ts));
}

export async function openReplay(uid) {
    const v = buildViewer();
    stopPlayback();
    const mine = ++openSeq;
    v.layer.hidden = false;
    v.layer.classList.add('open');
    try {
        closeMenus();
    } catch {
        // nothing open
    }
    if (!_inGame) setStatus('watching a replay');
    v.meta.textContent = 'Loading replay\u2026';
    v.ctx?.clearRect(0, 0, W, H);
    let r = null;
    try {
        r = await invoke('match_replay', { host: _srv(), uid: fullText(uid) });
    } catch {
        r = null;
    }
    // A later opening (or a close) owns the viewer now.
    if (mine !== openSeq) return;
    const frames = okReply(r) ? cleanFrames(r.frames) : [];
    if (frames.length === 0) {
        v.meta.textContent = 'No replay data for this match.';
        return;
    }
    setUp(r, frames);
}

export function closeReplay() {
    openSeq++;
    stopPlayback();
    if (rv) {
        rv.layer.hidden = true;
        rv.layer.classList.remove('open');
    }
    if (!_inGame) setStatus('in lobby');
}

// --- post-match card ------------------------------------------------------------------------------

export const PM_REASON = Object.freeze({
    'last-man': 'Last one standing',
    'last man standing': 'Last one standing',
    timer: 'Time up',
    forfeit: 'Forfeit',
});

const REWARD_READS = 8;
const REWARD_GAP_MS = 1500;
const RECORD_SLACK_MS = 60000;

// "account:display" names of the match log.
const accountPart = (name) => {
    const s = fullText(name);
    const i = s.indexOf(':');
    return i < 0 ? s : s.slice(0, i);
};
const displayPart = (name) => {
    const s = fullText(name);
    const i = s.indexOf(':');
    if (i < 1) return s;
    return s.slice(i + 1) || s.slice(0, i);
};

function reasonText(r) {
    if (r === undefined || r === null) return 'match over';
    const s = text(r);
    return Object.hasOwn(PM_REASON, s) ? PM_REASON[s] : s;
}

function sums(roster) {
    if (!isObj(roster) || !Array.isArray(roster.characters)) return null;
    const val = figure;
    let xp = 0;
    let gold = 0;
    for (const c of roster.characters.filter(isObj)) {
        xp += val(c.xp);
        gold += val(c.gold);
    }
    return { xp, gold };
}

function fillRewards(strip, xp, gold) {
    if (!strip) return;
    const parts = [];
    if (typeof xp === 'number' && Number.isFinite(xp)) {
        const p = el('span', 'pm-rw');
        p.append('+', el('b', '', String(Math.max(0, xp))), ' XP');
        parts.push(p);
    }
    if (typeof gold === 'number' && Number.isFinite(gold) && gold > 0) {
        const p = el('span', 'pm-rw pm-rw-gold');
        p.append('+', el('b', '', String(gold)), ' GOLD');
        parts.push(p);
    }
    if (parts.length === 0) {
        strip.remove();
        return;
    }
    strip.replaceChildren(...parts);
    strip.classList.remove('pending');
}

export function hidePostMatch() {
    $('pmCard')?.remove();
}

export function showPostMatch(m, pre, post, extra) {
    hidePostMatch();
    const match = isObj(m) ? m : {};
    const x = isObj(extra) ? extra : {};
    const win = match.result === 'win';
    const overlay = el('div', 'pm-overlay');
    overlay.id = 'pmCard';
    const card = el('div', 'pm-card ' + (win ? 'pm-win' : 'pm-loss'));
    card.append(el('div', 'pm-banner', win ? 'VICTORY' : 'DEFEAT'));
    const players = text(match.players) || '?';
    const dur = figure(x.duration);
    const reason = reasonText(match.end_reason);
    const sub = el('div', 'pm-sub');
    sub.append(outside(players), '-player arena');
    if (reason) sub.append(' \u00B7 ', outside(reason));
    if (dur !== 0) sub.append(' \u00B7 ', fmtDur(dur));
    card.append(sub);
    const strip = el('div', 'pm-rewards pending');
    strip.id = 'pmRewards';
    strip.append(el('span', 'pm-rw-wait', 'syncing rewards\u2026'));
    card.append(strip);
    const figures = [];
    for (const [key, label] of [
        ['kills', 'kills'],
        ['deaths', 'deaths'],
        ['damage', 'damage'],
        ['rating', 'rating'],
    ]) {
        if (!isObj(pre) || !isObj(post)) break;
        const a = figureOr(pre[key], null);
        const b = figureOr(post[key], null);
        if (a === null || b === null) continue;
        const d = b - a;
        if (!Number.isFinite(d) || d === 0) continue;
        const stat = el('div', 'pm-stat');
        stat.append(el('b', '', (d > 0 ? '+' : '') + d), el('span', '', label));
        figures.push(stat);
    }
    if (figures.length) {
        const box = el('div', 'pm-stats');
        figures.forEach((f, i) => {
            if (i) box.append(el('div', 'pm-div'));
            box.append(f);
        });
        card.append(box);
    }
    const rows = Array.isArray(x.dmgRows) ? x.dmgRows.filter(Array.isArray) : [];
    if (rows.length) {
        const top = Math.max(1, ...rows.map((r) => figure(r[1])));
        const box = el('div', 'pm-dmg');
        box.append(el('div', 'pm-dmg-h', 'Damage dealt'));
        for (const [name, dmg] of rows) {
            const row = el('div', 'pm-dmg-row');
            const bar = el('div', 'pm-dmg-bar');
            const fill = el('i');
            fill.style.width = Math.round((100 * figure(dmg)) / top) + '%';
            bar.append(fill);
            const who = el('span', 'pm-dmg-n');
            who.append(outside(name));
            row.append(who, bar, el('b', 'pm-dmg-v', text(figure(dmg))));
            box.append(row);
        }
        card.append(box);
    }
    if (isObj(post) && figure(post.streak) > 1) card.append(el('div', 'pm-streak', text(post.streak) + ' win streak'));
    const acts = el('div', 'pm-acts');
    const replay = button('btn ghost secondary', 'Watch replay', '', () => {
        hidePostMatch();
        openReplay(fullText(match.uid));
    });
    replay.id = 'pmReplay';
    const close = button('btn primary', 'Continue', '', () => hidePostMatch());
    close.id = 'pmClose';
    acts.append(replay, close);
    card.append(acts);
    overlay.append(card);
    overlay.addEventListener('click', (e) => {
        if (e.target === overlay) hidePostMatch();
    });
    (app || document.body).append(overlay);
    if (x.xpGain !== undefined) {
        fillRewards(strip, figure(x.xpGain), x.goldGain === undefined ? undefined : figure(x.goldGain));
    }
    return overlay;
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function damageRows(uid, me) {
    try {
        const r = await invoke('match_replay', { host: _srv(), uid: fullText(uid) });
        if (!isObj(r)) return { rows: [], duration: 0 };
        const duration = isObj(r.meta) ? figure(r.meta.duration) : 0;
        const per = new Map();
        for (const e of Array.isArray(r.events) ? r.events : []) {
            if (!isObj(e) || e.kind !== 'hit' || accountPart(e.actor) !== me || !fullText(e.target)) continue;
            const who = displayPart(e.target);
            per.set(who, (per.get(who) || 0) + figure(e.value));
        }
        const rows = [...per.entries()].sort((a, b) => b[1] - a[1]).slice(0, 4);
        return { rows, duration };
    } catch {
        return { rows: [], duration: 0 };
    }
}

export async function maybePostMatch(prePromise, t0) {
    const me = signedName();
    if (!me) return;
    // The card is this account's: answers that land after it signed out (or another signed in) show nothing.
    const session = SAVE.session;
    const ended = () => SAVE.session !== session;
    let post;
    try {
        post = await invoke('career', { host: _srv(), name: me });
    } catch {
        return;
    }
    let snap = [null, null];
    try {
        const v = await prePromise;
        snap = Array.isArray(v) ? [v[0] ?? null, v[1] ?? null] : [v ?? null, null];
    } catch {
        snap = [null, null];
    }
    if (!isObj(post) || !Array.isArray(post.recent)) return;
    const m = post.recent[0];
    if (!isObj(m)) return;
    const when = figure(m.when);
    if (!when || when * 1000 < Number(t0) - RECORD_SLACK_MS) return;
    const { rows, duration } = await damageRows(m.uid, me);
    if (ended()) return;
    const pre = isObj(snap[0]) && snap[0].ok !== false ? snap[0] : null;
    const card = showPostMatch(m, pre, post, { dmgRows: rows, duration });
    const strip = card.querySelector('#pmRewards');
    const before = sums(snap[1]);
    if (!before) {
        strip?.remove();
        return;
    }
    // This card's reads: they stop as soon as the card has left the page, so a newer card is never touched.
    for (let read = 1; read <= REWARD_READS; read++) {
        if (!card.isConnected) return;
        let roster = null;
        try {
            roster = await invoke('characters_list', { host: _srv(), token: _tok() });
        } catch {
            roster = null;
        }
        if (!card.isConnected || ended()) return;
        const now = sums(roster);
        if (now && (now.xp !== before.xp || read === REWARD_READS)) {
            fillRewards(strip, now.xp - before.xp, now.gold - before.gold);
            if (now.xp !== before.xp) {
                try {
                    fireAndForget(loadCharacters());
                } catch {
                    // the character view reloads on its next opening
                }
            }
            return;
        }
        if (read === REWARD_READS) {
            strip?.remove();
            return;
        }
        await wait(REWARD_GAP_MS);
    }
}

VIEW_SHOWN.ranks = renderBoard;
