// The page's only road to the back-end: command bridge, element helper, window handle, preview answers, defaults.

export const BRIDGE = (typeof window !== 'undefined' && window.__QV_BRIDGE__) || {};
export const HAS_BRIDGE = typeof BRIDGE.invoke === 'function';

// The back-end's built-in default host (the QV_DEFAULT_HOST build setting), placed once in the page's head, where
// the in-window menu reads it too.
export const DEFAULT_SERVER = document.querySelector('meta[name="qv-default-host"]')?.getAttribute('content') || '';
export const DEFAULT_LINKS = Object.freeze({
    discord: 'https://discord.gg/orvanhold',
    site: 'https://orvanhold.invalid/',
});

export const $ = (id) => document.getElementById(id);
export const app = document.querySelector('.app');

// The shape test of every answer and record the page reads: a plain object, neither null nor a list.
export const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// What one line of the page can hold: outside texts are cut to this before they reach the layout, so a name of
// megabytes costs no more to draw than a long one.
export const LINE_MAX = 256;

// The text of an outside value, for showing or comparing. Only strings and finite numbers have one; anything else
// (an object, a list, null) gives '' without its own conversion ever being called, so a reply that puts
// `{"toString": 0}` where a name belongs can't throw. Longer texts are cut to `max` characters, never through the
// middle of a character, and end with an ellipsis.
export function text(v, max = LINE_MAX) {
    let s;
    if (typeof v === 'string') s = v;
    else if (typeof v === 'number' && Number.isFinite(v)) s = String(v);
    else return '';
    if (s.length <= max) return s;
    let end = Math.max(0, max - 1);
    const last = s.charCodeAt(end - 1);
    if (last >= 0xd800 && last <= 0xdbff) end -= 1;
    return s.slice(0, end) + '\u2026';
}

// --- outside texts as shown -----------------------------------------------------------------------
// A text from outside (the gateway, the back-end, the player) must neither turn the page's own words around it
// (a right-to-left override inside a name reverses what follows it) nor pass for another (names that differ only
// by zero-width or other invisible formatting characters would read alike). So every invisible formatting
// character (Unicode category Cf: the bidi controls, zero-width spaces and joiners, the word joiner, the byte
// order mark, the soft hyphen and the rest) is written as a visible token of its code point, "\u27E8200B\u27E9",
// and the text is set apart from the words around it: in an element of its own that the engine lays out as an
// isolate (`bdi`), or between U+2068 and U+2069 where the page has only plain text (a title, a desktop
// notification).

// Every invisible formatting character (the whole category, so a new one can't slip through a list).
export const FORMAT_CHARS = /\p{Cf}/gu;
const formatToken = (c) => `\u27E8${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}\u27E9`;

// The text of an outside value as `text` cuts it, with its invisible formatting characters made visible.
export function shownText(v, max = LINE_MAX) {
    return text(v, max).replace(FORMAT_CHARS, formatToken);
}

// An outside text for a plain-text place, isolated from the words around it.
export const isolatedText = (v, max = LINE_MAX) => `\u2068${shownText(v, max)}\u2069`;

// An outside text as an element of its own, isolated from the words around it: the one way names reach the page.
export function outside(v, cls, max = LINE_MAX) {
    return el('bdi', cls, shownText(v, max));
}

// A line of the page's own words with outside texts in it, as parts: the words as they stand, each interpolated
// value as its own isolated element. `toast` draws such a line; `plainLine` writes it out for a plain-text place.
//   phrase`${name} wants to be your friend`
// A line of parts carries this mark, so a list that arrives from outside is never taken for one.
const PHRASE = Symbol('phrase');
export const isPhrase = (v) => Array.isArray(v) && v[PHRASE] === true;

export function phrase(words, ...values) {
    const parts = [];
    parts[PHRASE] = true;
    words.forEach((w, i) => {
        if (w) parts.push(w);
        if (i < values.length) parts.push(outside(values[i]));
    });
    return parts;
}

// A line (a text, or parts as `phrase` makes them) as one plain text, each outside part isolated.
export function plainLine(line) {
    if (!isPhrase(line)) return text(line);
    return line.map((p) => (typeof p === 'string' ? p : `\u2068${p.textContent}\u2069`)).join('');
}

// Whether an outside value has a text of its own (see `text`): entries whose required text fields fail this are
// skipped alone, and the rest of their list is drawn.
export const hasText = (v) => typeof v === 'string' || (typeof v === 'number' && Number.isFinite(v));

// A number read only from a number: anything else, and NaN or an infinity, is `fallback`.
export const num = (v, fallback = 0) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);

// An element of the given tag and class holding `text` as text (never markup).
export function el(tag, cls, text) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined) node.textContent = text;
    return node;
}

// Runs `fn` at the page's second animation frame, once its first has been drawn.
export function afterFirstFrame(fn) {
    requestAnimationFrame(() => requestAnimationFrame(fn));
}

// A button that runs `onClick` without letting the click reach the rows and panels around it.
export function button(cls, text, title, onClick) {
    const b = el('button', cls, text);
    b.type = 'button';
    if (title) b.title = title;
    b.addEventListener('click', (e) => {
        e.stopPropagation();
        onClick(e);
    });
    return b;
}

export function getWin() {
    if (typeof BRIDGE.currentWindow !== 'function') return null;
    try {
        return BRIDGE.currentWindow() || null;
    } catch {
        return null;
    }
}

const PREVIEW_TOKEN = 'preview-session-token';
const nowSec = Math.floor(Date.now() / 1000);
const ok = (extra) => ({ ok: true, ...extra });

function previewCharacter(nation, name, level, active) {
    return {
        nation,
        name,
        level,
        xp: level * level * 120,
        gold: 350 + level * 40,
        health: 300 + level * 12,
        chi: 120 + level * 6,
        kelding_ids: '1,2,3,7',
        attributes: { power: 8, toughness: 6, spirit: 7, control: 5 },
        points: { available: 26, used: 26, unspent: 0 },
        attr_floor: 4,
        skill_ranks: { 1: 2, 2: 1, 3: 1, 7: 1 },
        skill_points: { available: Math.max(0, level - 6), used: 1, unspent: Math.max(0, level - 7), rank_cap: 3 },
        active,
    };
}

function previewFriend(name, state, ago, extra) {
    return {
        name,
        nickname: '',
        favorite: false,
        state,
        last_seen: nowSec - ago,
        since: nowSec - 86400 * 40,
        ...extra,
    };
}

// The preview table: what each command answers when the page runs in a plain browser.
export const FALLBACK = {
    load: {
        found: true,
        game_dir: '(preview)',
        settings: {
            host: '',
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
        },
        native: [1920, 1080],
        resolutions: [
            [1024, 768],
            [1280, 960],
            [1440, 1080],
            [1600, 1200],
            [1920, 1440],
        ],
        hd_available: true,
        gamescope_available: false,
        proton_available: true,
        version: '1.12',
        cloned: true,
        needs_clone: false,
        original_dir: '(preview)',
    },
    status: { reachable: true, gateway: true, database: true, game_server: true, players: 27 },
    gw_login: { ok: true, screen_name: null },
    gw_ticket: { ok: false },
    gw_ticket_session: { ok: false },
    check_updates: ok(),
    sync: ok({ updated: [], failed: [] }),
    session_login: ok({ token: PREVIEW_TOKEN }),
    session_ping: ok(),
    session_logout: ok(),
    characters_list: ok({
        active_nation: 4,
        characters: [previewCharacter(2, 'Deyro', 9, false), previewCharacter(4, 'Deyra', 14, true)],
    }),
    kelding_families: ok({
        families: ['line', 'missile', 'cone', 'grenade', 'aoe ground', 'aoe full', 'heal', 'teleport'].map(
            (name, i) => ({ id: i + 1, name }),
        ),
    }),
    characters_skills: ok(),
    characters_attributes: ok(),
    characters_skill_rank: ok(),
    character_create: ok(),
    character_rename: ok(),
    character_delete: ok(),
    character_select: ok({ active_nation: 4 }),
    xp_rates: ok({
        rates: { bot: { easy: 20, medium: 30, hard: 40 }, sableth: { easy: 60, medium: 80, hard: 100 }, pvp: 100 },
    }),
    friends_list: ok({
        me: 'Deyro',
        friends: [
            previewFriend('BoulderKing', 'in-game', 30, { favorite: true }),
            previewFriend('VessaMain', 'online', 60, { favorite: true, nickname: 'Vess' }),
            previewFriend('Tidecaller', 'online', 120),
            previewFriend('EmberFox', 'online', 240, { nickname: 'Foxy' }),
            previewFriend('Skywright', 'away', 900),
            previewFriend('Mossback', 'in-game', 45),
            previewFriend('Cindra', 'offline', 3600 * 3),
            previewFriend('Galewind', 'offline', 86400 * 2),
            previewFriend('Quarrystone', 'offline', 86400 * 9),
        ],
        incoming: [
            { name: 'Ashfall', since: nowSec - 600 },
            { name: 'Riverlight', since: nowSec - 7200 },
        ],
        outgoing: [{ name: 'Stormhold', since: nowSec - 3600 }],
        invites: [{ from: 'BoulderKing', room_code: 'p-7k2q', size: 4, expires: nowSec + 120 }],
        blocked: [{ name: 'Griefbringer', since: nowSec - 86400 * 5 }],
        counts: { online: 6, total: 9, requests: 2, invites: 1 },
    }),
    friends_recent: ok({ recent: ['Ashfall', 'Tidecaller', 'Stormhold', 'Riverlight'] }),
    friend_request: ok(),
    friend_respond: ok(),
    friend_remove: ok(),
    friend_cancel: ok(),
    friend_block: ok(),
    friend_unblock: ok(),
    friend_favorite: ok(),
    friend_nickname: ok(),
    invite_send: ok({ room_code: 'p-demo', size: 2 }),
    invite_respond: ok({ room_code: 'p-demo', size: 2 }),
};

function previewInvoke(cmd) {
    const row = Object.prototype.hasOwnProperty.call(FALLBACK, cmd) ? FALLBACK[cmd] : null;
    // A copy, so that a caller changing its answer never changes the table.
    return Promise.resolve(row === null || row === undefined ? null : structuredClone(row));
}

export const invoke = HAS_BRIDGE ? BRIDGE.invoke.bind(BRIDGE) : previewInvoke;
