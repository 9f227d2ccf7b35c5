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
