// Character view: the roster mirror, the character rules and tables, the dialogs, and the navigation underline.
import {
    $,
    app,
    ELEMENTS,
    invoke,
    isObj,
    text,
    fullText,
    okReply,
    errText,
    isPhrase,
    outside,
    phrase,
    shownText,
    isolatedText,
} from './api.js';
import { SAVE, VIEW_SHOWN, persist, _srv, _tok, sx } from './state.js';
import { curView, setElement, setView, toast } from './ui.js';
import { _inGame } from './play.js';

// --- tables ---------------------------------------------------------------------------------------

export const NATION_ID = Object.freeze({ fire: 2, water: 3, earth: 1, air: 4 });
export const EL_BY_NATION = Object.freeze({ 1: 'earth', 2: 'fire', 3: 'water', 4: 'air' });
export const NATIONS = Object.freeze({
    fire: 'Firekelder',
    water: 'Waterkelder',
    earth: 'Earthkelder',
    air: 'Airkelder',
});
export const NATION_SHORT = Object.freeze(
    Object.fromEntries(Object.entries(NATIONS).map(([el, title]) => [el, title.replace('kelder', '')])),
);
// Fixed per element: these never follow the page's current theme.
export const EL_COLOR = Object.freeze({ fire: '#ff5a0a', water: '#4aa8ff', earth: '#a3c14a', air: '#b6e3dc' });

export const FAMILY_IDS = Object.freeze([1, 2, 3, 4, 5, 6, 7, 8]);
export const SKILL_FAMILY = Object.freeze({
    1: 'Line',
    2: 'Missile',
    3: 'Cone',
    4: 'Grenade',
    5: 'Ground AoE',
    6: 'Full AoE',
    7: 'Heal',
    8: 'Teleport',
});

// The same family reads differently for each nation; the game server knows only the family ids.
export const SKILL_NAMES = Object.freeze({
    fire: Object.freeze({
        1: 'Searing Beam',
        2: 'Ember Bolt',
        3: 'Flame Fan',
        4: 'Cinder Bomb',
        5: 'Magma Pool',
        6: 'Inferno',
        7: 'Kindled Heart',
        8: 'Blink Flare',
    }),
    water: Object.freeze({
        1: 'Tidal Ray',
        2: 'Frost Dart',
        3: 'Surge Spray',
        4: 'Tide Orb',
        5: 'Whirlpool',
        6: 'Maelstrom',
        7: 'Mending Tide',
        8: 'Mist Step',
    }),
    earth: Object.freeze({
        1: 'Fault Line',
        2: 'Stone Shard',
        3: 'Gravel Burst',
        4: 'Boulder Toss',
        5: 'Quake',
        6: 'Tremor Field',
        7: 'Verdant Mend',
        8: 'Burrow',
    }),
    air: Object.freeze({
        1: 'Gale Stream',
        2: 'Wind Dart',
        3: 'Shear Gust',
        4: 'Storm Pod',
        5: 'Downdraft',
        6: 'Tempest',
        7: 'Second Wind',
        8: 'Zephyr Dash',
    }),
});

// Per family, ranks 1 to 6. Family 7's damage is its heal per second.
export const FAMILY_DMG = Object.freeze({
    1: [7, 12, 17, 22, 30, 40],
    2: [10, 10, 14, 18, 24, 32],
    3: [10, 16, 22, 28, 40, 50],
    4: [12, 20, 30, 40, 55, 70],
    5: [24, 48, 72, 100, 150, 200],
    6: [10, 22, 40, 65, 110, 175],
    7: [3, 5, 9, 12, 15, 19],
    8: [0, 0, 0, 0, 0, 0],
});
export const FAMILY_CHI = Object.freeze({
    1: [16, 20, 24, 28, 32, 36],
    2: [6, 8, 10, 12, 16, 18],
    3: [20, 32, 44, 56, 80, 100],
    4: [24, 40, 55, 70, 95, 115],
    5: [48, 96, 144, 200, 300, 450],
    6: [75, 150, 250, 350, 550, 750],
    7: [48, 96, 144, 200, 300, 450],
    8: [8, 10, 12, 14, 16, 18],
});
export const FAMILY_CD = Object.freeze({
    1: [3, 3, 3, 3, 3, 3],
    2: [1, 1, 0.75, 0.75, 0.5, 0.5],
    3: [3, 3, 3, 3, 3, 3],
    4: [6, 6, 6, 6, 6, 6],
    5: [6, 6, 7, 7, 8, 8],
    6: [6, 6, 7, 7, 8, 8],
    7: [50, 50, 50, 50, 50, 50],
    8: [4, 3, 2.5, 1.5, 1, 0.75],
});
export const MULTI_HIT = Object.freeze({ 1: 3, 6: 3 });
export const HEAL_FAMILY = 7;
export const HEAL_TICKS = 8;
export const MAX_RANK = 6;

export const CHAR_ATTRS = Object.freeze([
    Object.freeze({ key: 'power', label: 'Power' }),
    Object.freeze({ key: 'toughness', label: 'Toughness' }),
    Object.freeze({ key: 'spirit', label: 'Spirit' }),
    Object.freeze({ key: 'control', label: 'Control' }),
]);
export const ATTR_SUB = Object.freeze({
    power: 'Damage +2% / pt',
    toughness: 'Max HP +6 / pt',
    spirit: 'Damage +1% \u00B7 Chi +6 / pt',
    control: 'Max HP +6 \u00B7 Chi +3 / pt',
});
export const ATTR_DMG = Object.freeze({ power: 0.02, toughness: 0, spirit: 0.01, control: 0 });
export const HP_PER = Object.freeze({ power: 0, toughness: 6, spirit: 0, control: 6 });
export const CHI_PER = Object.freeze({ power: 0, toughness: 0, spirit: 6, control: 3 });
export const ATTR_FLOOR = 4;
export const ATTR_BAR_MAX = 20;

// The level at which each rank above the first unlocks: rank r + 1 at RANK_UNLOCK[r - 1].
export const RANK_UNLOCK = Object.freeze([7, 14, 21, 33, 44]);

export const MAX_LEVEL = 50;

function levelStart(level) {
    if (level <= 1) return 0;
    if (level <= 4) return 600 * (level - 1);
    if (level <= 9) return 3600 * 2 ** (level - 5);
    if (level <= 20) return 80000 + 25000 * (level - 10);
    if (level <= 30) return 330000 + 50000 * (level - 20);
    if (level <= 40) return 830000 + 100000 * (level - 30);
    return 1830000 + 200000 * (level - 40);
}
// Total XP at which each level 0..50 begins.
export const LEVEL_XP = Object.freeze(Array.from({ length: MAX_LEVEL + 1 }, (_, level) => levelStart(level)));

// --- rules ----------------------------------------------------------------------------------------

const own = (obj, key) => isObj(obj) && Object.prototype.hasOwnProperty.call(obj, key);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

// A record's number as a whole number: missing or not numeric is 0, a fraction is cut toward zero.
export function wholeNumber(v) {
    const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
    return Number.isFinite(n) ? Math.trunc(n) : 0;
}

// The leading whole number of a value ("3", 3, "3x", 3.9 -> 3), or null when it has none.
function leadingWhole(v) {
    if (typeof v === 'number') return Number.isFinite(v) ? Math.trunc(v) : null;
    if (typeof v !== 'string') return null;
    const m = /^\s*(\d+)/.exec(v);
    return m ? Number(m[1]) : null;
}

const isFamily = (f) => Number.isInteger(f) && f >= 1 && f <= 8;

export function rankForLevel(level) {
    const lv = wholeNumber(level);
    let rank = 1;
    for (const at of RANK_UNLOCK) if (lv >= at) rank++;
    return rank;
}

export function charRanks(c) {
    const gate = rankForLevel(isObj(c) ? c.level : 1);
    const stored = isObj(c) && isObj(c.skill_ranks) ? c.skill_ranks : null;
    const ranks = {};
    for (const f of FAMILY_IDS) {
        let r = gate;
        if (stored) {
            const n = own(stored, String(f)) ? leadingWhole(stored[String(f)]) : null;
            r = n ? n : 1;
        }
        ranks[f] = clamp(r, 1, gate);
    }
    return ranks;
}

// Whole-number arithmetic, so that an exact half rounds up: base × (1 + 2 % per power + 1 % per spirit).
export function skillDmg(family, rank, power, spirit) {
    const f = Number(family);
    if (!isFamily(f) || f === 8) return null;
    const base = FAMILY_DMG[f][clamp(wholeNumber(rank), 1, MAX_RANK) - 1];
    if (f === HEAL_FAMILY) return base;
    const pct = 100 + 2 * wholeNumber(power) + wholeNumber(spirit);
    return Math.floor((base * pct + 50) / 100);
}

export function dmgLabel(family, value) {
    if (value === null || value === undefined) return null;
    const f = Number(family);
    if (f === HEAL_FAMILY) return `heals ${value}/s \u00B7 ${HEAL_TICKS}s`;
    if (MULTI_HIT[f]) return `${value} dmg \u00B7 ${MULTI_HIT[f]} hits`;
    return `${value} dmg`;
}

export function fmtCd(seconds) {
    const n = Number(seconds);
    return `${Number.isFinite(n) ? n : 0}s`;
}

const atRank = (table, f, r) => table[f][clamp(wholeNumber(r), 1, MAX_RANK) - 1];

export function xpProgress(xp, level) {
    const total = Math.max(0, wholeNumber(xp));
    const lv = clamp(wholeNumber(level), 1, MAX_LEVEL);
    if (lv >= MAX_LEVEL) return { into: 0, need: 0, pct: 1, max: true };
    const base = LEVEL_XP[lv];
    const need = LEVEL_XP[lv + 1] - base;
    const into = Math.max(0, total - base);
    return { into, need, pct: need > 0 ? clamp(into / need, 0, 1) : 0, max: false };
}

// The equipped ids as text, read no further than a line: four ids fit many times over, and a reply of megabytes of
// ids would otherwise be split and scanned on every redraw.
const loadoutText = (c) => (isObj(c) && text(c.kelding_ids)) || '1,2,3,4';

export function parseLoadout(c) {
    const out = [];
    for (const piece of loadoutText(c).split(',')) {
        const f = leadingWhole(piece);
        if (isFamily(f) && !out.includes(f)) out.push(f);
        if (out.length === 4) break;
    }
    for (const f of FAMILY_IDS) {
        if (out.length === 4) break;
        if (!out.includes(f)) out.push(f);
    }
    return out;
}

// A word is a run of letters, marks, digits and underscores in any script, an apostrophe inside it included
// ("dragon's"): `\b` knows only ASCII, so it would take the letter after an "é" or an apostrophe for a word's start.
const AOE_WORD = /(?<![\p{L}\p{M}\p{N}_]['\u2019]?)aoe(?![\p{L}\p{M}\p{N}_])/giu;
const WORD_START = /(?<![\p{L}\p{M}\p{N}_]['\u2019]?)\p{Ll}/gu;

export function titleCase(name) {
    return text(name)
        .replace(AOE_WORD, 'AoE')
        .replace(WORD_START, (ch) => ch.toUpperCase());
}

// Family id -> display name, from the gateway's catalogue; null until it has been fetched once.
export let KELDING_CATALOG = null;

export function skillName(el, family) {
    const names = own(SKILL_NAMES, el) ? SKILL_NAMES[el] : null;
    return names && own(names, String(family)) ? names[family] : `Family ${family}`;
}

export function famName(family) {
    if (KELDING_CATALOG && KELDING_CATALOG.has(Number(family))) return KELDING_CATALOG.get(Number(family));
    return own(SKILL_FAMILY, String(family)) ? SKILL_FAMILY[family] : `Family ${family}`;
}

const ATTR_KEYS = CHAR_ATTRS.map((a) => a.key);

// Bounds of the attribute sheet for a record and an optional staged spread (four values being edited).
export function attrBounds(c, staged) {
    const attrs = isObj(c) && isObj(c.attributes) ? c.attributes : {};
    const stored = {};
    for (const k of ATTR_KEYS) stored[k] = wholeNumber(attrs[k]);
    const held = ATTR_KEYS.reduce((s, k) => s + stored[k], 0);
    const pool = Math.max(wholeNumber(isObj(c) && isObj(c.points) ? c.points.available : 0), held);
    const current = {};
    for (const k of ATTR_KEYS) current[k] = isObj(staged) ? wholeNumber(staged[k]) : stored[k];
    const used = ATTR_KEYS.reduce((s, k) => s + current[k], 0);
    const unspent = pool - used;
    const base = isObj(c) && wholeNumber(c.attr_floor) > 0 ? wholeNumber(c.attr_floor) : ATTR_FLOOR;
    const caps = isObj(c) && isObj(c.caps) ? c.caps : null;
    const floor = {};
    const cap = {};
    for (const k of ATTR_KEYS) {
        floor[k] = Math.min(base, stored[k]);
        cap[k] = caps ? Math.max(wholeNumber(caps[k]), stored[k]) : Infinity;
    }
    return {
        stored,
        current,
        pool,
        used,
        unspent,
        floor,
        cap,
        hasCaps: !!caps,
        dirty: ATTR_KEYS.some((k) => current[k] !== stored[k]),
        canLower: (k) => current[k] > floor[k],
        canRaise: (k) => unspent > 0 && current[k] < cap[k],
    };
}

// Change of health and chi that a staged spread would bring.
export function vitalsDelta(c, staged) {
    const out = { hp: 0, chi: 0 };
    if (!isObj(staged)) return out;
    const { stored } = attrBounds(c, null);
    for (const k of ATTR_KEYS) {
        const d = wholeNumber(staged[k]) - stored[k];
        out.hp += d * HP_PER[k];
        out.chi += d * CHI_PER[k];
    }
    return out;
}

// --- roster mirror --------------------------------------------------------------------------------

export const CHARS = { list: [], active: null, loaded: false };

// The account the mirror was loaded for. A mirror of another account (or of none, after sign-out) counts as not
// loaded; the same account's renewed token (a ticket minted with the password, the social rail's reconnect) keeps it.
let rosterAccount = null;
let loadSeq = 0;
let appliedSeq = 0;
let selectSeq = 0;
// The nation whose creation is under way.
let pendingCreate = null;
// The attribute edits of the active character: { nation, values } or null.
let staged = null;
const busy = { attrs: false, loadout: false, rank: false, dialog: false };

function dropRoster() {
    CHARS.list = [];
    CHARS.active = null;
    CHARS.loaded = false;
    staged = null;
}

// The signed-in account's name as a whole text (never cut: it tells accounts apart), '' when signed out.
const accountName = () => (isObj(SAVE.session) ? fullText(SAVE.session.name) : '');
const accountKey = () => (accountName() ? `${fullText(SAVE.session.server)}\n${accountName()}` : null);

function rosterCurrent() {
    if (CHARS.loaded && rosterAccount !== accountKey()) dropRoster();
}

export function activeChar() {
    rosterCurrent();
    return CHARS.loaded ? CHARS.list.find((c) => c.nation === CHARS.active) || null : null;
}

const charOf = (nation) => (CHARS.loaded ? CHARS.list.find((c) => c.nation === nation) || null : null);
const stagedFor = (c) => (staged && c && staged.nation === c.nation ? staged.values : null);

export const LOCK_TEXT = 'Finish your match first \u2014 the game is using your character right now.';

export function charEditLocked() {
    if (!_inGame) return false;
    toast(LOCK_TEXT, 'err');
    return true;
}

let catalogLoad = null;

function fetchCatalog() {
    if (KELDING_CATALOG) return Promise.resolve(KELDING_CATALOG);
    if (catalogLoad) return catalogLoad;
    catalogLoad = (async () => {
        let r = null;
        try {
            r = await invoke('kelding_families', { host: _srv() });
        } catch {
            r = null;
        }
        if (okReply(r) && Array.isArray(r.families)) {
            // The first name given for a family wins; once all eight are named the rest of a long list is not read.
            const map = new Map();
            for (const fam of r.families) {
                if (map.size === FAMILY_IDS.length) break;
                if (!isObj(fam)) continue;
                const id = wholeNumber(fam.id);
                const name = text(fam.name).trim();
                if (isFamily(id) && !map.has(id) && name) map.set(id, titleCase(name));
            }
            KELDING_CATALOG = map;
        }
        catalogLoad = null;
        return KELDING_CATALOG;
    })();
    return catalogLoad;
}

// At most one character per nation: the first record of a nation wins and a repeat is ignored, so a list of any
// length is read only until each of the four nations has its character.
function readRoster(r) {
    const list = [];
    for (const rec of r.characters) {
        if (list.length === ELEMENTS.length) break;
        if (!isObj(rec)) continue;
        const nation = wholeNumber(rec.nation);
        if (!EL_BY_NATION[nation] || list.some((c) => c.nation === nation)) continue;
        list.push({ ...rec, nation });
    }
    return list.sort((a, b) => a.nation - b.nation);
}

export async function loadCharacters() {
    staged = null;
    const seq = ++loadSeq;
    const account = accountKey();
    const r = await sx('characters_list', {});
    // The newest load wins: an older reply, or one meant for another account, changes nothing.
    if (accountKey() !== account) {
        if (CHARS.loaded && rosterAccount !== accountKey()) {
            dropRoster();
            syncFly();
            renderCharacter();
        }
        return;
    }
    if (seq < appliedSeq) return;
    appliedSeq = seq;
    if (okReply(r) && Array.isArray(r.characters)) {
        CHARS.list = readRoster(r);
        const named = wholeNumber(r.active_nation);
        const flagged = CHARS.list.find((c) => c.active === true);
        CHARS.active = named ? named : flagged ? flagged.nation : null;
        CHARS.loaded = true;
        rosterAccount = account;
        const el = EL_BY_NATION[CHARS.active];
        const waiting = pendingCreate !== null && !CHARS.list.some((c) => c.nation === pendingCreate);
        if (el && el !== SAVE.element && !waiting) setElement(el, false);
    } else {
        dropRoster();
    }
    syncFly();
    renderCharacter();
    fetchCatalog().then(() => {
        if (curView === 'character') renderLoadout(activeChar());
    });
}

// --- small DOM helpers ----------------------------------------------------------------------------

const SVG_NS = 'http://www.w3.org/2000/svg';

function elWith(tag, props, ...kids) {
    const node = document.createElement(tag);
    if (props) {
        for (const [k, v] of Object.entries(props)) {
            if (v === null || v === undefined || v === false) continue;
            if (k === 'class') node.className = v;
            else if (k === 'text') node.textContent = v;
            else node.setAttribute(k, v === true ? '' : String(v));
        }
    }
    for (const kid of kids) if (kid !== null && kid !== undefined && kid !== false) node.append(kid);
    return node;
}

function elIcon(el, extra) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', `el el-${el}` + (extra ? ' ' + extra : ''));
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS(SVG_NS, 'use');
    use.setAttribute('href', '#el-' + el);
    svg.append(use);
    return svg;
}

const ICON_PATHS = {
    bolt: 'M13 2 4 14h7l-1 8 9-12h-7z',
    clock: 'M12 3a9 9 0 1 0 0 18 9 9 0 0 0 0-18zm0 4v5l3 3',
};

function lineIcon(name) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('class', 'ic ic-' + name);
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    const path = document.createElementNS(SVG_NS, 'path');
    path.setAttribute('d', ICON_PATHS[name]);
    svg.append(path);
    return svg;
}

function pointIcon(svg, el) {
    if (!svg) return;
    svg.setAttribute('class', `el el-${el} cr-emblem`);
    const use = svg.querySelector('use');
    if (use) use.setAttribute('href', '#el-' + el);
}

// A figure in en-US grouping, cut to a line: a record may carry a number with hundreds of digits.
const fmtN = (n) => text(Number(n).toLocaleString('en-US'));
const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
const signed = (n) => (n > 0 ? `+${fmtN(n)}` : `\u2212${fmtN(-n)}`);
const themeEl = () => (ELEMENTS.includes(SAVE.element) ? SAVE.element : null);
const sessionName = () => text(accountName());
// A name that is no text reads as a missing one; a long one is cut to a line.
const charName = (c) => (isObj(c) ? text(c.name) : '');

function orbit(el) {
    const ring = elWith('span', { class: 'np-orbit' }, elWith('i', { class: 'np-ball' }));
    ring.style.setProperty('--oc', EL_COLOR[el]);
    return ring;
}

// --- drawing --------------------------------------------------------------------------------------

let tabLayoutFrame = 0;

export function syncCharTab() {
    rosterCurrent();
    const tab = $('navCharacter');
    if (!tab) return;
    const label = charName(activeChar()) || sessionName() || 'Character';
    if (tab.textContent !== shownText(label)) {
        tab.replaceChildren(outside(label));
        if (!tabLayoutFrame) {
            tabLayoutFrame = requestAnimationFrame(() => {
                tabLayoutFrame = 0;
                layoutNavLine();
            });
        }
    }
    tab.title = label === 'Character' ? 'Character' : 'Character: ' + isolatedText(label);
    tab.classList.toggle('nudge', CHARS.loaded && CHARS.list.length === 0);
}

function renderVitals(c) {
    const d = vitalsDelta(c, stagedFor(c));
    for (const [id, field, delta] of [
        ['ciHp', 'health', d.hp],
        ['ciChi', 'chi', d.chi],
    ]) {
        const node = $(id);
        if (!node) continue;
        if (!c || c[field] === null || c[field] === undefined) {
            node.textContent = '\u2014';
            continue;
        }
        node.replaceChildren(fmtN(wholeNumber(c[field]) + delta));
        if (delta !== 0)
            node.append(' ', elWith('i', { class: 'ci-diff' + (delta < 0 ? ' neg' : ''), text: signed(delta) }));
    }
}

function renderIdentity(c, el) {
    const nameNode = $('charName');
    if (nameNode) nameNode.replaceChildren(outside(charName(c) || sessionName() || 'Character'));
    const elNode = $('charElement');
    const theme = themeEl();
    if (elNode) elNode.textContent = c ? NATIONS[el] : theme ? NATIONS[theme] : 'Choose your kelding';
    pointIcon($('crEmblem'), el);
    const meta = $('ciMeta');
    if (meta) meta.hidden = !c;
    renderVitals(c);
    if (!c) return;
    const set = (id, t) => {
        const node = $(id);
        if (node) node.textContent = t;
    };
    set('ciLevel', fmtN(wholeNumber(c.level)));
    const p = xpProgress(c.xp, c.level);
    const fill = $('ciXpFill');
    if (fill) fill.style.width = (p.pct * 100).toFixed(1) + '%';
    set('ciXpNum', p.max ? 'MAX LEVEL' : `${fmtN(p.into)} / ${fmtN(p.need)} XP`);
    set('ciGold', fmtN(wholeNumber(c.gold)));
}

function renderRadial(el) {
    const radial = $('charRadial');
    if (!radial) return;
    for (const node of radial.querySelectorAll('.cr-node')) {
        const nodeEl = node.dataset.el;
        const on = nodeEl === el;
        const c = charOf(NATION_ID[nodeEl]);
        node.classList.toggle('on', on);
        node.classList.toggle('have', !!c && !on);
        node.classList.toggle('none', CHARS.loaded && !c);
        const title = NATIONS[nodeEl] || '';
        if (c) {
            node.title =
                `${isolatedText(charName(c))} \u00B7 ${title} \u00B7 Lv ${wholeNumber(c.level)}` +
                (on ? ' \u2014 click to rename / delete' : '');
        } else {
            node.title = title + (CHARS.loaded ? ' \u2014 create a character' : '');
        }
        node.querySelector('.cr-lv')?.remove();
        if (c) node.append(elWith('span', { class: 'cr-lv', text: `Lv ${wholeNumber(c.level)}` }));
    }
}

export function renderCharacter() {
    rosterCurrent();
    const c = activeChar();
    const el = c ? EL_BY_NATION[c.nation] : themeEl() || 'fire';
    syncCharTab();
    renderIdentity(c, el);
    renderRadial(el);
    renderLoadout(c);
    renderAttrs(c);
}

// --- loadout --------------------------------------------------------------------------------------

// Whether the pointer rests on a card that can rank up; the note then says how.
let hoverUp = false;

function loadoutState(c) {
    const editable = !!c && CHARS.loaded;
    const spread = stagedFor(c) || (isObj(c) && isObj(c.attributes) ? c.attributes : {});
    const sp = isObj(c) && isObj(c.skill_points) ? c.skill_points : null;
    return {
        c,
        el: c ? EL_BY_NATION[c.nation] : themeEl() || 'fire',
        families: parseLoadout(c),
        editable,
        power: wholeNumber(spread.power),
        spirit: wholeNumber(spread.spirit),
        ranks: charRanks(c),
        gate: rankForLevel(c ? c.level : 1),
        sp,
        unspent: sp ? wholeNumber(sp.unspent) : 0,
    };
}

function canRankUp(s, r) {
    return s.editable && !!s.sp && s.unspent > 0 && r < MAX_RANK && r < s.gate;
}

function backFace(s, f, r) {
    const lines = [elWith('div', { class: 'sk-up' }, `Rank ${r} \u2192 `, elWith('b', { text: String(r + 1) }))];
    const now = skillDmg(f, r, s.power, s.spirit);
    if (now !== null) {
        const next = skillDmg(f, r + 1, s.power, s.spirit);
        const caption =
            f === HEAL_FAMILY
                ? `heal/s \u00B7 ${HEAL_TICKS}s`
                : MULTI_HIT[f]
                  ? `dmg \u00B7 ${MULTI_HIT[f]} hits`
                  : 'damage';
        lines.push(
            elWith(
                'div',
                { class: 'sk-dmg' },
                elWith('b', { text: `${now} \u2192 ${next}` }),
                elWith('small', { text: caption }),
            ),
        );
    }
    const chi = atRank(FAMILY_CHI, f, r);
    const chi2 = atRank(FAMILY_CHI, f, r + 1);
    if (chi !== chi2) lines.push(elWith('div', { class: 'sk-chi', text: `${chi} \u2192 ${chi2} chi` }));
    const cd = atRank(FAMILY_CD, f, r);
    const cd2 = atRank(FAMILY_CD, f, r + 1);
    if (cd !== cd2) lines.push(elWith('div', { class: 'sk-cd', text: `${fmtCd(cd)} \u2192 ${fmtCd(cd2)} cooldown` }));
    lines.push(elWith('div', { class: 'sk-cta', text: 'Click to rank up' }));
    return elWith(
        'button',
        { class: 'skill back', type: 'button', title: 'Spend 1 skill point', 'data-family': f },
        ...lines,
    );
}

function picker(s, slot) {
    const menu = elWith('div', { class: 'sk-menu', role: 'menu', hidden: true });
    for (const f of FAMILY_IDS) {
        const cur = s.families[slot] === f;
        const elsewhere = !cur && s.families.includes(f);
        menu.append(
            elWith(
                'button',
                {
                    class: 'sk-opt' + (cur ? ' cur' : ''),
                    type: 'button',
                    role: 'menuitem',
                    'data-family': f,
                    disabled: elsewhere,
                    title: elsewhere ? 'Already in another slot' : null,
                },
                elIcon(s.el),
                elWith('b', { text: skillName(s.el, f) }),
                elWith('small', { text: famName(f) }),
                cur ? elWith('i', { class: 'sk-dot' }) : null,
            ),
        );
    }
    return menu;
}

function skillCard(s, slot) {
    const f = s.families[slot];
    const r = s.ranks[f];
    const dmg = skillDmg(f, r, s.power, s.spirit);
    const canup = canRankUp(s, r);
    const front = elWith(
        'button',
        {
            class: 'skill front',
            type: 'button',
            disabled: !s.editable,
            title: s.editable ? null : 'Sign in to edit your loadout',
        },
        elWith('span', { class: 'sk-key', text: String(slot + 1) }),
        elWith(
            'span',
            { class: 'sk-cost' },
            elWith('span', { class: 'sk-chi', title: 'Chi cost' }, lineIcon('bolt'), String(atRank(FAMILY_CHI, f, r))),
            elWith('span', { class: 'sk-cd', title: 'Cooldown' }, lineIcon('clock'), fmtCd(atRank(FAMILY_CD, f, r))),
        ),
        elIcon(s.el, 'sk-el'),
        elWith(
            'span',
            { class: 'sk-text' },
            elWith('b', { class: 'sk-name', text: skillName(s.el, f) }),
            elWith('small', { class: 'sk-fam', text: famName(f) }),
        ),
        dmg !== null
            ? elWith('span', {
                  class: 'sk-tag',
                  title: `Skill rank ${r} of ${MAX_RANK}`,
                  text: `R${r} \u00B7 ${dmgLabel(f, dmg)}`,
              })
            : null,
        s.editable ? elWith('span', { class: 'sk-caret', text: '\u25BE' }) : null,
    );
    const wrap = elWith(
        'div',
        {
            class: 'skill-wrap' + (s.editable ? ' editable' : '') + (canup ? ' canup' : ''),
            'data-slot': slot,
            'data-family': f,
        },
        front,
        canup ? backFace(s, f, r) : null,
        s.editable ? picker(s, slot) : null,
    );
    return wrap;
}

function renderNote(s) {
    const note = $('loadoutNote');
    if (!note) return;
    const unspent = CHARS.loaded && s.sp ? Math.max(0, s.unspent) : 0;
    const upgradable = unspent > 0 && !!$('loadout')?.querySelector('.skill-wrap.canup');
    if (upgradable && hoverUp) {
        note.replaceChildren(elWith('b', { text: 'Click to rank up' }));
    } else if (upgradable) {
        note.replaceChildren(
            elWith('b', { text: plural(unspent, 'skill point') }),
            ' \u2014 hover to see the upgrades',
        );
    } else if (unspent > 0) {
        const rankCap = wholeNumber(s.sp.rank_cap);
        const cap = clamp(Math.min(MAX_RANK, rankCap ? rankCap : s.gate), 1, MAX_RANK);
        note.replaceChildren(elWith('b', { text: plural(unspent, 'skill point') + ' banked' }));
        if (cap < MAX_RANK) note.append(` \u2014 higher ranks unlock at level ${RANK_UNLOCK[cap - 1]}`);
    } else {
        note.replaceChildren('Your 4 active skills in the arena');
    }
}

function renderLoadout(c) {
    const box = $('loadout');
    if (!box) return;
    const s = loadoutState(c);
    hoverUp = false;
    box.replaceChildren(...[0, 1, 2, 3].map((slot) => skillCard(s, slot)));
    renderNote(s);
    renderGlow();
}

function closePickers() {
    for (const menu of document.querySelectorAll('#loadout .sk-menu')) menu.hidden = true;
    for (const wrap of document.querySelectorAll('#loadout .skill-wrap.open')) wrap.classList.remove('open');
}

async function rankUp(family) {
    if (busy.rank) return;
    if (charEditLocked()) return;
    const c = activeChar();
    if (!c) return;
    busy.rank = true;
    let r;
    try {
        r = await sx('characters_skill_rank', { nation: c.nation, family });
    } finally {
        busy.rank = false;
    }
    if (okReply(r)) {
        if (isObj(r.skill_ranks)) {
            c.skill_ranks = r.skill_ranks;
        } else {
            const ranks = isObj(c.skill_ranks) ? { ...c.skill_ranks } : { ...charRanks(c) };
            ranks[family] = Math.min(MAX_RANK, charRanks(c)[family] + 1);
            c.skill_ranks = ranks;
        }
        if (isObj(r.skill_points)) {
            c.skill_points = r.skill_points;
        } else if (isObj(c.skill_points)) {
            const sp = c.skill_points;
            c.skill_points = {
                ...sp,
                used: wholeNumber(sp.used) + 1,
                unspent: Math.max(0, wholeNumber(sp.unspent) - 1),
            };
        }
        renderLoadout(activeChar());
        toast('Skill ranked up', 'ok');
    } else {
        toast(errText(r, 'Could not rank up'), 'err');
        loadCharacters();
    }
}

async function swapFamily(slot, family) {
    if (busy.loadout) return;
    if (charEditLocked()) return;
    closePickers();
    const c = activeChar();
    if (!c) return;
    const families = parseLoadout(c);
    if (families[slot] === family || families.includes(family)) return;
    families[slot] = family;
    const ids = families.join(',');
    const before = c.kelding_ids;
    busy.loadout = true;
    c.kelding_ids = ids;
    renderLoadout(activeChar());
    let r;
    try {
        r = await sx('characters_skills', { nation: c.nation, keldingIds: ids });
    } finally {
        busy.loadout = false;
    }
    if (okReply(r)) {
        c.kelding_ids = ids;
        renderLoadout(activeChar());
    } else {
        c.kelding_ids = before;
        toast(errText(r, 'Could not update loadout'), 'err');
        loadCharacters();
    }
}

function onLoadoutClick(e) {
    const back = e.target.closest('.skill.back');
    if (back) {
        rankUp(Number(back.dataset.family));
        return;
    }
    const opt = e.target.closest('.sk-opt');
    if (opt) {
        if (opt.disabled) return;
        const wrap = opt.closest('.skill-wrap');
        swapFamily(Number(wrap.dataset.slot), Number(opt.dataset.family));
        return;
    }
    const front = e.target.closest('.skill.front');
    if (!front || front.disabled) return;
    const wrap = front.closest('.skill-wrap');
    const menu = wrap.querySelector('.sk-menu');
    const wasOpen = !!menu && !menu.hidden;
    closePickers();
    if (menu && !wasOpen) {
        menu.hidden = false;
        wrap.classList.add('open');
    }
}

function onLoadoutHover(e) {
    const wrap = e.target.closest('#loadout .skill-wrap.canup');
    const now = !!wrap;
    if (now === hoverUp) return;
    hoverUp = now;
    renderNote(loadoutState(activeChar()));
}

// --- attributes -----------------------------------------------------------------------------------

function renderAttrs(c) {
    const box = $('attrs');
    const pts = $('attrPoints');
    const foot = $('attrFoot');
    if (!box || !pts || !foot) return;
    if (!c || !CHARS.loaded) {
        box.replaceChildren();
        pts.textContent = '\u2014';
        pts.classList.add('spent');
        foot.replaceChildren('Sign in to edit your attributes.');
        renderGlow();
        return;
    }
    const b = attrBounds(c, stagedFor(c));
    pts.textContent = plural(b.unspent, 'point');
    pts.classList.toggle('spent', b.unspent <= 0);
    if (b.dirty) {
        foot.replaceChildren(
            elWith('button', { id: 'attrApply', class: 'btn attr-commit', type: 'button', text: 'Apply' }),
            elWith('button', { id: 'attrRevert', class: 'btn attr-commit ghost', type: 'button', text: 'Revert' }),
        );
    } else {
        foot.replaceChildren(`${b.used} / ${b.pool} points spent \u00B7 grows with your level.`);
    }
    const capTitle = (k) => (b.hasCaps ? `max ${b.cap[k]} for this nation at Lv ${wholeNumber(c.level)}` : null);
    box.replaceChildren(
        ...CHAR_ATTRS.map(({ key, label }) => {
            const v = b.current[key];
            const fill = elWith('i', { class: 'attr-fill' });
            fill.style.width = Math.round(Math.min(1, Math.max(0, v) / ATTR_BAR_MAX) * 100) + '%';
            return elWith(
                'div',
                { class: 'attr-row', 'data-attr': key },
                elWith(
                    'div',
                    { class: 'attr-name' },
                    elWith('b', { text: label }),
                    elWith('small', { text: ATTR_SUB[key] }),
                ),
                elWith('div', { class: 'attr-bar' }, fill),
                elWith('button', {
                    class: 'attr-btn attr-dn',
                    type: 'button',
                    'data-attr': key,
                    'data-step': -1,
                    disabled: !b.canLower(key),
                    text: '\u2212',
                }),
                elWith('span', { class: 'attr-val', title: capTitle(key), text: String(v) }),
                elWith('button', {
                    class: 'attr-btn attr-up',
                    type: 'button',
                    'data-attr': key,
                    'data-step': 1,
                    disabled: !b.canRaise(key),
                    title: capTitle(key),
                    text: '+',
                }),
            );
        }),
    );
    renderGlow();
}

function redrawSheet() {
    const c = activeChar();
    renderVitals(c);
    renderAttrs(c);
    renderLoadout(c);
}

function stageStep(key, step) {
    if (busy.attrs) return;
    if (charEditLocked()) return;
    const c = activeChar();
    if (!c) return;
    const b = attrBounds(c, stagedFor(c));
    if (step > 0 ? !b.canRaise(key) : !b.canLower(key)) return;
    const values = { ...b.current };
    values[key] += step;
    staged = { nation: c.nation, values };
    redrawSheet();
}

async function applyAttrs() {
    if (busy.attrs) return;
    if (charEditLocked()) return;
    const c = activeChar();
    const values = stagedFor(c);
    if (!c || !values) return;
    const spread = {};
    for (const k of ATTR_KEYS) spread[k] = wholeNumber(values[k]);
    busy.attrs = true;
    let r;
    try {
        r = await sx('characters_attributes', { nation: c.nation, attributes: spread });
    } finally {
        busy.attrs = false;
    }
    staged = null;
    if (okReply(r)) {
        c.attributes = spread;
        if (isObj(r.points)) c.points = r.points;
        redrawSheet();
        toast('Attributes saved', 'ok');
    } else {
        redrawSheet();
        toast(errText(r, 'Could not update attributes'), 'err');
    }
    loadCharacters();
}

function onAttrClick(e) {
    const btn = e.target.closest('.attr-btn');
    if (!btn || btn.disabled) return;
    stageStep(btn.dataset.attr, Number(btn.dataset.step));
}

function onFootClick(e) {
    const btn = e.target.closest('button');
    if (!btn) return;
    if (btn.id === 'attrApply') applyAttrs();
    if (btn.id === 'attrRevert') {
        if (busy.attrs) return;
        staged = null;
        redrawSheet();
    }
}

// --- points glow and orbits -----------------------------------------------------------------------

export function _attrUnspent(c) {
    if (!isObj(c)) return 0;
    const isActive = CHARS.loaded && c.nation === CHARS.active;
    return Math.max(0, attrBounds(c, isActive ? stagedFor(c) : null).unspent);
}

export function _skillSpendable(c) {
    if (!isObj(c) || !isObj(c.skill_points) || wholeNumber(c.skill_points.unspent) < 1) return false;
    const rankCap = wholeNumber(c.skill_points.rank_cap);
    const cap = Math.min(MAX_RANK, rankCap ? rankCap : rankForLevel(c.level));
    const ranks = charRanks(c);
    const equipped = loadoutText(c)
        .split(',')
        .map((piece) => Number(piece))
        .filter(isFamily);
    return equipped.some((f) => ranks[f] < cap);
}

export function _ptsOf(c) {
    if (!isObj(c)) return 0;
    const attr = Math.max(0, wholeNumber(isObj(c.points) ? c.points.unspent : 0));
    return attr + (_skillSpendable(c) ? wholeNumber(c.skill_points.unspent) : 0);
}

function waitingNations() {
    if (!CHARS.loaded) return [];
    return CHARS.list.filter((c) => c.nation !== CHARS.active && _ptsOf(c) > 0).map((c) => c.nation);
}

function renderGlow() {
    const c = activeChar();
    const pts = c ? _attrUnspent(c) + (_skillSpendable(c) ? wholeNumber(c.skill_points.unspent) : 0) : 0;
    for (const node of [
        document.querySelector('#charRadial .cr-hub'),
        document.querySelector('.char-id'),
        $('navCharacter'),
    ]) {
        node?.classList.toggle('haspts', pts > 0);
    }
    const waiting = waitingNations();
    for (const node of document.querySelectorAll('#charRadial .cr-node')) {
        node.querySelector('.np-orbit')?.remove();
        if (waiting.includes(NATION_ID[node.dataset.el])) node.append(orbit(node.dataset.el));
    }
    const circle = $('neCircle');
    if (circle) {
        for (const ring of circle.querySelectorAll('.np-orbit')) ring.remove();
        waiting.forEach((nation, i) => {
            const ring = orbit(EL_BY_NATION[nation]);
            ring.style.animationDelay = `${-0.55 * i}s`;
            ring.querySelector('.np-ball').style.animationDelay = `${-0.55 * i}s`;
            circle.append(ring);
        });
    }
    syncFly();
}

// --- selection ------------------------------------------------------------------------------------

function applyActive(nation, animate) {
    staged = null;
    CHARS.active = nation;
    for (const c of CHARS.list) c.active = c.nation === nation;
    const el = EL_BY_NATION[nation];
    if (el) setElement(el, animate);
    syncFly();
    renderCharacter();
}

export async function doSelect(nation) {
    if (charEditLocked()) return;
    const prev = CHARS.active;
    const seq = ++selectSeq;
    if (nation !== CHARS.active) applyActive(nation, true);
    const r = await sx('character_select', { nation });
    if (okReply(r)) return;
    if (seq !== selectSeq) return;
    if (prev !== null && prev !== CHARS.active) applyActive(prev, false);
    loadCharacters();
    toast(errText(r, 'Could not switch character.'), 'err');
}

// A nation's own action with the roster as it is: create, select, or (for the active one) `own`.
function nationAction(nation, ownAction) {
    const c = charOf(nation);
    if (!c) openCreateForNation(nation, true);
    else if (nation !== CHARS.active) doSelect(nation);
    else ownAction();
}

function onRadialClick(e) {
    const node = e.target.closest('.cr-node');
    if (!node) return;
    const el = node.dataset.el;
    const nation = NATION_ID[el];
    if (!nation) return;
    rosterCurrent();
    if (CHARS.loaded) {
        nationAction(nation, () => openCharModal(nation, 'edit'));
    } else {
        setElement(el, true);
        renderCharacter();
    }
}

// --- quick-swap flyout ----------------------------------------------------------------------------

const FLY_CLOSE_MS = 160;
let flyCloseT = null;

function cancelFlyClose() {
    if (flyCloseT !== null) clearTimeout(flyCloseT);
    flyCloseT = null;
}

export function syncFly() {
    const fly = $('charFly');
    if (!fly) return;
    const theme = themeEl();
    const others = ELEMENTS.filter((el) => el !== theme);
    const waiting = waitingNations();
    for (const btn of fly.querySelectorAll('.cf-el')) {
        const el = others[Number(btn.dataset.slot)];
        if (!el) continue;
        btn.dataset.el = el;
        btn.title = el.charAt(0).toUpperCase() + el.slice(1);
        btn.replaceChildren(elIcon(el));
        if (waiting.includes(NATION_ID[el])) btn.append(orbit(el));
    }
}

export function toggleFlyFromCircle() {
    cancelFlyClose();
    syncFly();
    $('navEl')?.classList.toggle('fly-open');
}

function closeFly() {
    cancelFlyClose();
    $('navEl')?.classList.remove('fly-open');
}

function onFlyClick(e) {
    const btn = e.target.closest('.cf-el');
    if (!btn) return;
    e.stopPropagation();
    const el = btn.dataset.el;
    const nation = NATION_ID[el];
    if (nation) {
        rosterCurrent();
        const retheme = () => {
            if (el !== SAVE.element) setElement(el, true);
        };
        if (CHARS.loaded) nationAction(nation, retheme);
        else retheme();
    }
    syncFly();
    closeFly();
}

// --- creation and the character dialog ------------------------------------------------------------

const CREATE_DELAY_MS = 60;
const FOCUS_DELAY_MS = 40;
const NAME_RULE = /^[A-Za-z0-9 ._-]{3,20}$/;
const NAME_RULE_TEXT = '3\u201320 characters: letters, numbers, space . _ -';

export function openCreateForNation(nation, animate = true) {
    if (charEditLocked()) return;
    const el = EL_BY_NATION[nation];
    if (!el) return;
    setElement(el, animate !== false);
    rosterCurrent();
    if (!CHARS.loaded) return;
    if (charOf(nation)) {
        doSelect(nation);
        return;
    }
    pendingCreate = nation;
    setView('character');
    renderCharacter();
    setTimeout(() => openCharModal(nation, 'create'), CREATE_DELAY_MS);
}

const dialog = { mode: 'create', nation: null, armed: false };

function nationButtons(box, { enabled, chosen }) {
    if (!box) return;
    box.replaceChildren(
        ...[1, 2, 3, 4].map((nation) => {
            const el = EL_BY_NATION[nation];
            const made = !!charOf(nation);
            return elWith(
                'button',
                {
                    class: `cm-el el-${el}` + (made ? ' made' : '') + (chosen === nation ? ' sel' : ''),
                    type: 'button',
                    'data-nation': nation,
                    title: NATIONS[el] + (made ? ' \u2014 already created' : ''),
                    disabled: !enabled(nation, made),
                },
                elIcon(el),
                elWith('b', { text: NATION_SHORT[el] }),
            );
        }),
    );
}

// The dialog's error line: a text of the page's own, or a line's parts as `errText` gives them.
function setDialogError(message) {
    const err = $('cmErr');
    if (!err) return;
    const parts = isPhrase(message) ? message : message ? [message] : [];
    err.replaceChildren(...parts);
    err.hidden = parts.length === 0;
}

function disarmDelete() {
    dialog.armed = false;
    const del = $('cmDelete');
    if (del) del.textContent = 'Delete';
}

function drawDialogNations() {
    nationButtons($('cmNations'), {
        chosen: dialog.nation,
        enabled: (nation, made) => dialog.mode === 'create' && !made,
    });
}

export function openCharModal(nation, mode) {
    rosterCurrent();
    if (!CHARS.loaded) {
        toast('Sign in to manage characters.', 'err');
        return;
    }
    if (charEditLocked()) return;
    const modal = $('charModal');
    if (!modal) return;
    dialog.mode = mode === 'edit' ? 'edit' : 'create';
    dialog.nation = EL_BY_NATION[nation] ? nation : null;
    if (dialog.mode === 'create') pendingCreate = dialog.nation;
    drawDialogNations();
    const title = $('cmTitle');
    if (title) title.textContent = dialog.mode === 'edit' ? 'Edit character' : 'New character';
    const name = $('cmName');
    if (name) name.value = dialog.mode === 'edit' ? charName(charOf(dialog.nation)) : '';
    const save = $('cmSave');
    if (save) save.textContent = dialog.mode === 'edit' ? 'Save' : 'Create';
    const del = $('cmDelete');
    if (del) del.hidden = dialog.mode !== 'edit';
    disarmDelete();
    setDialogError('');
    modal.setAttribute('aria-hidden', 'false');
    setTimeout(() => $('cmName')?.focus(), FOCUS_DELAY_MS);
}

export function closeCharModal() {
    $('charModal')?.setAttribute('aria-hidden', 'true');
    pendingCreate = null;
    disarmDelete();
}

const dialogOpen = () => $('charModal')?.getAttribute('aria-hidden') === 'false';

async function dialogWrite(cmd, args) {
    busy.dialog = true;
    try {
        return await sx(cmd, args);
    } finally {
        busy.dialog = false;
    }
}

async function saveCharModal() {
    if (busy.dialog || !dialogOpen()) return;
    const name = ($('cmName')?.value || '').trim();
    if (!name) {
        setDialogError('Enter a name.');
        return;
    }
    if (!NAME_RULE.test(name)) {
        setDialogError(NAME_RULE_TEXT);
        return;
    }
    const nation = dialog.nation;
    if (dialog.mode === 'create' && nation === null) {
        setDialogError('Pick a nation.');
        return;
    }
    if (charEditLocked()) return;
    setDialogError('');
    if (dialog.mode === 'create') {
        const r = await dialogWrite('character_create', { nation, name });
        if (!okReply(r)) {
            setDialogError(errText(r, 'Could not create character.'));
            loadCharacters();
            return;
        }
        closeCharModal();
        await loadCharacters();
        // The gateway made it: select it even when the reload came back without it (not listed yet, or failed).
        if (CHARS.active !== nation) doSelect(nation);
        toast(phrase`Created ${name}`, 'ok');
    } else {
        const r = await dialogWrite('character_rename', { nation, name });
        if (!okReply(r)) {
            setDialogError(errText(r, 'Could not rename.'));
            loadCharacters();
            return;
        }
        closeCharModal();
        loadCharacters();
        toast(phrase`Renamed to ${name}`, 'ok');
    }
}

async function deleteFromModal() {
    if (busy.dialog || !dialogOpen() || dialog.mode !== 'edit') return;
    if (!dialog.armed) {
        dialog.armed = true;
        const del = $('cmDelete');
        if (del) del.textContent = 'Confirm delete';
        return;
    }
    if (charEditLocked()) return;
    const r = await dialogWrite('character_delete', { nation: dialog.nation });
    if (!okReply(r)) {
        disarmDelete();
        setDialogError(errText(r, 'Could not delete.'));
        loadCharacters();
        return;
    }
    closeCharModal();
    loadCharacters();
    toast('Character deleted', 'ok');
}

function onDialogNation(e) {
    const btn = e.target.closest('.cm-el');
    if (!btn || btn.disabled) return;
    dialog.nation = Number(btn.dataset.nation);
    if (dialog.mode === 'create') pendingCreate = dialog.nation;
    drawDialogNations();
}

// --- first-character prompt -----------------------------------------------------------------------

function onboardedBy(name) {
    return isObj(SAVE.onboarded) && Object.prototype.hasOwnProperty.call(SAVE.onboarded, name);
}

function dismissOnboard(name) {
    $('firstCharModal')?.setAttribute('aria-hidden', 'true');
    if (!isObj(SAVE.onboarded)) SAVE.onboarded = {};
    Object.defineProperty(SAVE.onboarded, name, { value: 1, enumerable: true, writable: true, configurable: true });
    persist();
}

let onboardName = '';

export async function maybeOnboard() {
    if (!isObj(SAVE.session) || !_tok()) return;
    const name = accountName();
    await loadCharacters();
    if (accountName() !== name || !CHARS.loaded || CHARS.list.length !== 0 || onboardedBy(name)) return;
    const modal = $('firstCharModal');
    if (!modal) return;
    onboardName = name;
    nationButtons($('fcNations'), { chosen: null, enabled: () => true });
    modal.setAttribute('aria-hidden', 'false');
}

function onOnboardNation(e) {
    const btn = e.target.closest('.cm-el');
    if (!btn) return;
    dismissOnboard(onboardName);
    openCreateForNation(Number(btn.dataset.nation), true);
}

// --- navigation underline -------------------------------------------------------------------------

const LINE_H = 44;
const BASE_Y = LINE_H - 2;
const CANOPY_Y = -13;
const RAMP_W = 30;
const CANOPY_MARGIN = 4;
const HANDLE = 17;
const NO_MATCH_HALF = 34;
const DOT_TRAVEL_MS = 380;
const DOT_HALVINGS = 26;
const SLIDE_MS = 520;

// The marker's distance along the path (null before its first placement) and its running travel.
let dotAt = null;
let dotFrame = 0;

export function layoutNavLine() {
    const row = $('navTabs');
    const circle = $('navEl');
    const svg = $('navLine');
    const path = $('navLinePath');
    if (!row || !circle || !svg || !path) return;
    const rb = row.getBoundingClientRect();
    const W = Math.max(1, Math.round(rb.width));
    const eb = circle.getBoundingClientRect();
    const cx = Math.round(eb.left + eb.width / 2 - rb.left);
    const gL = Math.round(eb.left - rb.left);
    const match = $('navMatch');
    const gR = match ? Math.round(match.getBoundingClientRect().right - rb.left) : cx + NO_MATCH_HALF;
    const gc = (gL + gR) / 2;
    const hw = (gR - gL) / 2 + CANOPY_MARGIN;
    const cL = Math.round(gc - hw);
    const cR = Math.round(gc + hw);
    const bL = cL - RAMP_W;
    const bR = cR + RAMP_W;
    svg.setAttribute('viewBox', `0 0 ${W} ${LINE_H}`);
    svg.setAttribute('width', String(W));
    svg.setAttribute('height', String(LINE_H));
    path.setAttribute(
        'd',
        `M0 ${BASE_Y} L${bL} ${BASE_Y} ` +
            `C${bL + HANDLE} ${BASE_Y} ${cL - HANDLE} ${CANOPY_Y} ${cL} ${CANOPY_Y} ` +
            `L${cR} ${CANOPY_Y} ` +
            `C${cR + HANDLE} ${CANOPY_Y} ${bR - HANDLE} ${BASE_Y} ${bR} ${BASE_Y} ` +
            `L${W} ${BASE_Y}`,
    );
    positionNavDot(false);
}

function pathLength(path) {
    try {
        const n = path.getTotalLength();
        return Number.isFinite(n) ? n : 0;
    } catch {
        return 0;
    }
}

function placeDot(dot, path, svg, row, at) {
    const pt = path.getPointAtLength(at);
    const sb = svg.getBoundingClientRect();
    const rb = row.getBoundingClientRect();
    dot.style.left = `${sb.left + pt.x - rb.left}px`;
    dot.style.top = `${sb.top + pt.y - rb.top}px`;
}

export function positionNavDot(animate) {
    const row = $('navTabs');
    const dot = $('navDot');
    const path = $('navLinePath');
    const svg = $('navLine');
    if (!row || !dot || !path || !svg) return;
    const tab = row.querySelector('a.on') || document.querySelector('nav a.on');
    const total = tab ? pathLength(path) : 0;
    if (!tab || !(total > 0) || !path.getAttribute('d')) {
        if (dotFrame) cancelAnimationFrame(dotFrame);
        dotFrame = 0;
        dot.classList.remove('show');
        return;
    }
    const tb = tab.getBoundingClientRect();
    const targetX = tb.left + tb.width / 2 - svg.getBoundingClientRect().left;
    let lo = 0;
    let hi = total;
    let mid = 0;
    for (let i = 0; i < DOT_HALVINGS; i++) {
        mid = (lo + hi) / 2;
        if (path.getPointAtLength(mid).x < targetX) lo = mid;
        else hi = mid;
    }
    const target = mid;
    dot.classList.add('show');
    if (dotFrame) cancelAnimationFrame(dotFrame);
    dotFrame = 0;
    if (!animate || dotAt === null) {
        dotAt = target;
        placeDot(dot, path, svg, row, target);
        return;
    }
    const start = dotAt;
    const t0 = performance.now();
    const step = () => {
        const k = Math.min(1, (performance.now() - t0) / DOT_TRAVEL_MS);
        dotAt = start + (target - start) * (1 - (1 - k) ** 3);
        placeDot(dot, path, svg, row, dotAt);
        dotFrame = k < 1 ? requestAnimationFrame(step) : 0;
    };
    step();
}

// While the Match label slides (the emblem leaving its seat or coming back), the line follows every frame.
let slideUntil = 0;
let slideFrame = 0;

function followSlide() {
    slideUntil = performance.now() + SLIDE_MS;
    if (slideFrame) return;
    const step = () => {
        layoutNavLine();
        slideFrame = performance.now() < slideUntil ? requestAnimationFrame(step) : 0;
    };
    slideFrame = requestAnimationFrame(step);
}

// --- wiring made at evaluation --------------------------------------------------------------------

VIEW_SHOWN.character = loadCharacters;

$('charRadial')?.addEventListener('click', onRadialClick);
const loadoutBox = $('loadout');
loadoutBox?.addEventListener('click', onLoadoutClick);
loadoutBox?.addEventListener('mouseover', onLoadoutHover);
loadoutBox?.addEventListener('mouseleave', onLoadoutHover);
document.addEventListener('click', (e) => {
    if (!(e.target instanceof Element) || !e.target.closest('#loadout')) closePickers();
});
$('attrs')?.addEventListener('click', onAttrClick);
$('attrFoot')?.addEventListener('click', onFootClick);

$('cmNations')?.addEventListener('click', onDialogNation);
$('cmSave')?.addEventListener('click', () => saveCharModal());
$('cmCancel')?.addEventListener('click', () => closeCharModal());
$('cmDelete')?.addEventListener('click', () => deleteFromModal());
$('cmName')?.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
        e.preventDefault();
        saveCharModal();
    } else if (e.key === 'Escape') {
        e.preventDefault();
        closeCharModal();
    }
});
$('charModal')?.addEventListener('click', (e) => {
    if (e.target === e.currentTarget) closeCharModal();
});

$('fcNations')?.addEventListener('click', onOnboardNation);
$('fcLater')?.addEventListener('click', () => dismissOnboard(onboardName));
$('firstCharModal')?.addEventListener('click', (e) => {
    if (e.target === e.currentTarget) dismissOnboard(onboardName);
});

const navEl = $('navEl');
navEl?.addEventListener('mouseenter', () => {
    cancelFlyClose();
    syncFly();
    navEl.classList.add('fly-open');
});
navEl?.addEventListener('mouseleave', () => {
    cancelFlyClose();
    flyCloseT = setTimeout(() => {
        flyCloseT = null;
        navEl.classList.remove('fly-open');
    }, FLY_CLOSE_MS);
});
$('charFly')?.addEventListener('click', onFlyClick);

window.addEventListener('resize', () => layoutNavLine());
if (document.readyState === 'complete') setTimeout(layoutNavLine, 60);
else window.addEventListener('load', () => setTimeout(layoutNavLine, 60), { once: true });
document.fonts?.ready.then(() => setTimeout(layoutNavLine, 20));
setTimeout(layoutNavLine, 400);
if (app) {
    let away = app.classList.contains('emblem-away');
    new MutationObserver(() => {
        const now = app.classList.contains('emblem-away');
        if (now !== away) {
            away = now;
            followSlide();
        }
    }).observe(app, { attributes: true, attributeFilter: ['class'] });
}
