// The page's floor, in this order: the command bridge and the window handle, the built-in defaults, the DOM helpers,
// the text rules for outside texts, the page's small shared rules, the limits, and last the preview answers that
// stand in for the back-end in a plain browser.

// --- the command bridge and the window handle ----------------------------------------------------
export const BRIDGE = (typeof window !== 'undefined' && window.__QV_BRIDGE__) || {};
export const HAS_BRIDGE = typeof BRIDGE.invoke === 'function';

// A command of the back-end; in a plain browser, the preview answer (at the end of this file).
export const invoke = HAS_BRIDGE ? BRIDGE.invoke.bind(BRIDGE) : previewInvoke;

// A request the head's script (head.js) sent before the modules ran, taken over once by the module that would send it: its
// answer when that module would send it to the same host, else null (and the module sends its own).
export function takeFirstRequest(cmd, host) {
    const sent = typeof window !== 'undefined' ? window.__qvFirstRequests : null;
    const first = sent && sent[cmd];
    if (!first) return null;
    delete sent[cmd];
    return first.host === host ? first.answer : null;
}

// The window's handle, or null without one.
export function getWin() {
    if (typeof BRIDGE.currentWindow !== 'function') return null;
    try {
        return BRIDGE.currentWindow() || null;
    } catch {
        return null;
    }
}

// --- built-in defaults ---------------------------------------------------------------------------
// The back-end's built-in default host (the QV_DEFAULT_HOST build setting), placed once in the page's head, where
// the in-window menu reads it too.
export const DEFAULT_SERVER = document.querySelector('meta[name="qv-default-host"]')?.getAttribute('content') || '';
export const DEFAULT_LINKS = Object.freeze({
    discord: 'https://discord.gg/orvanhold',
    site: 'https://orvanhold.invalid/',
});

// --- DOM helpers ---------------------------------------------------------------------------------
export const $ = (id) => document.getElementById(id);
export const app = document.querySelector('.app');

// An element of the given tag and class holding `content` as text (never markup).
export function el(tag, cls, content) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (content !== undefined) node.textContent = content;
    return node;
}

// Runs `fn` at the page's second animation frame, once its first has been drawn.
export function afterFirstFrame(fn) {
    requestAnimationFrame(() => requestAnimationFrame(fn));
}

// A button that runs `onClick` without letting the click reach the rows and panels around it.
export function button(cls, label, title, onClick) {
    const b = el('button', cls, label);
    b.type = 'button';
    if (title) b.title = title;
    b.addEventListener('click', (e) => {
        e.stopPropagation();
        onClick(e);
    });
    return b;
}

// --- text rules ----------------------------------------------------------------------------------
// What one line of the page can hold: outside texts are cut to this before they reach the layout, so a name of
// megabytes costs no more to draw than a long one.
export const LINE_MAX = 256;

// The text of an outside value, for showing or comparing. Only strings and finite numbers have one; anything else
// (an object, a list, null) gives '' without its own conversion ever being called, so a reply that puts
// `{"toString": 0}` where a name belongs can't throw. Longer texts are cut to `max` characters (code points, so a
// letter outside the basic plane counts once and is never cut through) and end with an ellipsis.
export function text(v, max = LINE_MAX) {
    let s;
    if (typeof v === 'string') s = v;
    else if (typeof v === 'number' && Number.isFinite(v)) s = String(v);
    else return '';
    if (s.length <= max) return s;
    const keep = Math.max(0, max - 1);
    const end = unitsOf(s, keep);
    // At most one character after what is kept: the text has no more than `max` and stands whole.
    if (unitsOf(s.slice(end), 1) === s.length - end) return s;
    return s.slice(0, end) + '\u2026';
}

// The UTF-16 length of the first `n` characters (code points) of `s`, or of all of it when it has fewer.
function unitsOf(s, n) {
    let end = 0;
    for (let i = 0; i < n && end < s.length; i++) end += s.codePointAt(end) > 0xffff ? 2 : 1;
    return end;
}

// The first `n` characters (code points) of a text, never half of one.
export const firstChars = (s, n) => s.slice(0, unitsOf(s, n));

// A text with its first character in capitals.
export function capital(s) {
    const first = firstChars(s, 1);
    return first.toUpperCase() + s.slice(first.length);
}

// --- outside texts as shown -----------------------------------------------------------------------
// A text from outside (the gateway, the back-end, the player) must neither turn the page's own words around it
// (a right-to-left override inside a name reverses what follows it) nor pass for another (names that differ only
// by characters that draw nothing, or by a blank at an end, would read alike). So every character that draws
// nothing (the invisible formatting characters, the variation selectors, the fillers and every other code point
// Unicode leaves ignorable, the unassigned ones too) and every blank at the text's ends is shown as a mark of its
// code point, and the text is set apart from the words around it: in an element of its own that the engine lays out
// as an isolate (`bdi`), or between U+2068 and U+2069 where the page has only plain text (a title, a desktop
// notification). In an element the mark is an element of its own (class `cp-mark`), drawn as a box that no typed
// text can look like; its text, "\u27E8200B\u27E9", is what a plain-text place shows and what a screen reader reads.

// Unicode's default-ignorable code points (its Default_Ignorable_Code_Point: the other default ignorables, the format
// characters and the variation selectors, less the interlinear annotation controls, the Egyptian format controls and
// the prepended concatenation marks), as ranges that hold the unassigned ones as well; a text is marked by these and
// by the whole format category, so a format character assigned later can't slip through either.
const IGNORABLE = [
    [0x00ad, 0x00ad], // soft hyphen
    [0x034f, 0x034f], // combining grapheme joiner
    [0x061c, 0x061c], // Arabic letter mark
    [0x115f, 0x1160], // Hangul choseong and jungseong fillers
    [0x17b4, 0x17b5], // Khmer inherent vowels
    [0x180b, 0x180f], // Mongolian free variation selectors and vowel separator
    [0x200b, 0x200f], // zero-width space, joiners, directional marks
    [0x202a, 0x202e], // directional embeddings and overrides
    [0x2060, 0x206f], // word joiner, invisible operators, isolates, deprecated formats, unassigned U+2065
    [0x3164, 0x3164], // Hangul filler
    [0xfe00, 0xfe0f], // variation selectors
    [0xfeff, 0xfeff], // zero-width no-break space, byte order mark
    [0xffa0, 0xffa0], // halfwidth Hangul filler
    [0xfff0, 0xfff8], // unassigned
    [0x1bca0, 0x1bca3], // shorthand format controls
    [0x1d173, 0x1d17a], // musical symbol formatting
    [0xe0000, 0xe0fff], // tags, variation selectors supplement, unassigned
];
const hexOf = (cp) => cp.toString(16).toUpperCase().padStart(4, '0');
const rangeSource = ([from, to]) => (from === to ? `\\u{${hexOf(from)}}` : `\\u{${hexOf(from)}}-\\u{${hexOf(to)}}`);
export const INVISIBLE = new RegExp(`[\\p{Cf}${IGNORABLE.map(rangeSource).join('')}]`, 'gu');
// What a shown text marks: the invisible characters anywhere, the blanks at its ends.
const MARKED = new RegExp(`^\\s+|\\s+$|${INVISIBLE.source}`, 'gu');
const markText = (cp) => `\u27E8${hexOf(cp)}\u27E9`;

// The text `s` as it is drawn: `plain(run)` for each run of visible text, `mark(code point)` for each marked one.
function markRuns(s, plain, mark) {
    let at = 0;
    for (const m of s.matchAll(MARKED)) {
        if (m.index > at) plain(s.slice(at, m.index));
        for (const c of m[0]) mark(c.codePointAt(0));
        at = m.index + m[0].length;
    }
    if (at < s.length) plain(s.slice(at));
}

// The text of an outside value as `text` cuts it, with its marked characters written as their marks' texts.
export function shownText(v, max = LINE_MAX) {
    let out = '';
    markRuns(
        text(v, max),
        (run) => (out += run),
        (cp) => (out += markText(cp)),
    );
    return out;
}

// An outside text for a plain-text place, isolated from the words around it.
export const isolatedText = (v, max = LINE_MAX) => `\u2068${shownText(v, max)}\u2069`;

// An outside text as an element of its own, isolated from the words around it: the one way names reach the page.
export function outside(v, cls, max = LINE_MAX) {
    const node = el('bdi', cls);
    markRuns(
        text(v, max),
        (run) => node.append(run),
        (cp) => node.append(el('span', 'cp-mark', markText(cp))),
    );
    return node;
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

// --- the page's small shared rules ---------------------------------------------------------------

// The shape test of every answer and record the page reads: a plain object, neither null nor a list.
export const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The text of an outside value uncut: for commands, comparisons and keys, never drawn (what is drawn goes through
// `text`, which cuts it to a line).
export const fullText = (v) => text(v, Infinity);

// The four elements, which are also the page's four themes, in the order the page lists them.
export const ELEMENTS = Object.freeze(['fire', 'water', 'earth', 'air']);

// Whether an answer reports success: only `ok` exactly true does, so a refusal with any other `ok` (false, absent,
// a text) never reads as one.
export const okReply = (r) => isObj(r) && r.ok === true;

// The reason an answer gives for its refusal, as a line of parts with the outside text isolated (`phrase`), or
// `fallback` when it gives no reason as a text of its own.
export const errText = (r, fallback) =>
    isObj(r) && typeof r.error === 'string' && r.error ? phrase`${r.error}` : fallback;

// Settles when `promise` does or after `ms`, whichever comes first, and never rejects: for a hand-over the page
// waits for, but not for ever.
export function capped(promise, ms) {
    return new Promise((resolve) => {
        const t = setTimeout(resolve, ms);
        Promise.resolve(promise)
            .catch(() => {})
            .finally(() => {
                clearTimeout(t);
                resolve();
            });
    });
}

// Work whose end nobody waits for: a promise (or a value) whose rejection is dropped on purpose, or a function run
// once the current code has finished, its throw dropped too. Either way no failure of it reaches the page's
// unhandled-rejection report.
export function fireAndForget(work) {
    const p = typeof work === 'function' ? Promise.resolve().then(work) : Promise.resolve(work);
    p.catch(() => {});
}

// The words that stand for `n` entries of a list left undrawn.
export const moreText = (n) => `+${n} more`;

// The line that stands for them, as an element of its own: plain (a `tag` of class `cls`), or, with `onOpen`, a
// "Show more" button that shows the next entries.
export function moreLine(n, { cls = 'fr-rest', tag = 'div', onOpen } = {}) {
    return onOpen ? button(cls, moreText(n), 'Show more', onOpen) : el(tag, cls, moreText(n));
}

// The initial of a name, in capitals ('?' for none): its first character that draws something, passing over the
// invisible ones and blanks before it, which would draw an empty picture; a letter outside the basic plane or an
// emoji is taken whole.
export function initials(name) {
    const t = text(name).replace(INVISIBLE, '').trim();
    return t ? firstChars(t, 1).toUpperCase() : '?';
}

// A name's own hue, 0 to 359, the same on every run: an avatar's colour.
export function nameHue(name) {
    const s = text(name);
    let h = 0;
    // Over UTF-16 code units, the rule the hue has always had, so a player keeps the colour they are known by.
    for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) >>> 0;
    return h % 360;
}

// The initials picture of a name: the initial as text, the name's hue as the custom property `--ah`.
export function avatar(name, big) {
    const shown = text(name);
    const node = el('span', big ? 'fr-av big' : 'fr-av', initials(shown));
    node.style.setProperty('--ah', String(nameHue(shown)));
    return node;
}

// --- limits ---------------------------------------------------------------------------------------
// Every bound the page sets on what it draws or makes, each with what it guards (a line's own bound, LINE_MAX,
// stands beside `text`). The list bounds keep a hostile or faulty answer of any length as cheap to draw as a
// long one: past a list's bound one "+N more" line (`moreLine`) stands for the rest, and where each entry carries
// controls of its own the line opens the next page, so every entry can still be reached.
export const LIMITS = Object.freeze({
    // Social rail: friends drawn at once (the search field finds any friend, drawn or not).
    friendRows: 100,
    // Social rail: friend requests (received, and sent) drawn per page.
    requestRows: 50,
    // Social rail: blocked players drawn per page.
    blockedRows: 100,
    // Social rail: received match invitations drawn per page.
    inviteCards: 5,
    // Social rail: the names of "Recently played with".
    recentNames: 8,
    // Social rail: new names of one kind announced one by one; past this many, one notice counts them all.
    announceNames: 3,
    // A name in a notice, cut shorter than a line so the words around it still show on the notice's one line.
    announceNameChars: 64,
    // A nickname the player gives a friend.
    nicknameChars: 24,
    // Party rail: members and pending invitees drawn (a party holds four, so these only cut a faulty answer).
    memberRows: 8,
    pendingRows: 8,
    // Party rail: the invite panel's friends drawn (its search finds any friend).
    candidateRows: 50,
    // Match view: the rail's rows, the player's own among them; a larger party is counted in full.
    matchRailRows: 8,
    // Match view: the entries a picker lists.
    pickerRows: 12,
    // Verification: the gaps the repair card names, and the gaps the full verification's message names.
    cardNamed: 3,
    messageNamed: 4,
    // Verification: an error or a list of paths in a message, which wraps over a few lines.
    messageChars: 1200,
    // News: the items shown, and a body's characters (a short paragraph, so more than a line).
    newsShown: 3,
    newsBodyChars: 1200,
    // Ranks: the leaderboard's rows, and the career card's recent matches.
    boardRows: 10,
    recentMatches: 5,
    // Replay: the players and the events one picture draws (matches hold at most four players).
    framePlayers: 64,
    frameEvents: 64,
    // Replay: the winners the meta line names; the rest are counted.
    metaWinners: 5,
    // The loading image, as the back-end takes it: at most 64 MiB of pixels at four bytes each, at most 32768 a
    // side. A larger game resolution is drawn at the largest size within both.
    loadingPixels: (64 * 1024 * 1024) / 4,
    loadingSide: 32768,
});

// --- preview answers -----------------------------------------------------------------------------
// What a plain browser gets in place of the back-end, so the page can be opened from ui/ itself.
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
