// The record the page keeps between runs ("qv.save"), and the road of its game settings to the back-end.
import { BRIDGE, DEFAULT_SERVER, HAS_BRIDGE, fireAndForget, invoke, isObj } from './api.js';

export const SAVE_KEY = 'qv.save';

const DEFAULTS = {
    element: 'fire',
    session: null,
    board: { mode: 'overall', nation: 'fire' },
    match: { bot: 'vessa', diff: 'medium', tsize: 2 },
    settings: {
        server: DEFAULT_SERVER,
        room: '',
        queue: 4,
        res: '1440x1080',
        hd: false,
        fullscreen: true,
        skip_menu: false,
        instant_queue: false,
        gamescope: false,
        gamescope_args: '',
        proton: false,
        gamepad: false,
    },
};

const fresh = () => structuredClone(DEFAULTS);

// The secret store behind the host's token operations; without them the token lives in memory only.
const HAS_STORE =
    typeof BRIDGE.tokenGet === 'function' &&
    typeof BRIDGE.tokenSet === 'function' &&
    typeof BRIDGE.tokenClear === 'function';

// The token the secret store holds as far as this page knows.
let storedToken = null;
// A token found in local storage (written by an older page) moves to the secret store at once.
let legacyToken = null;

function readStored() {
    let text = null;
    try {
        text = localStorage.getItem(SAVE_KEY);
    } catch {
        return fresh();
    }
    if (text === null) return fresh();
    let stored;
    try {
        stored = JSON.parse(text);
    } catch {
        return fresh();
    }
    if (!isObj(stored)) return fresh();
    const rec = { ...fresh(), ...stored };
    for (const key of ['board', 'match', 'settings']) {
        rec[key] = { ...DEFAULTS[key], ...(isObj(stored[key]) ? stored[key] : {}) };
    }
    if (isObj(rec.session)) {
        if (typeof rec.session.token === 'string' && rec.session.token) legacyToken = rec.session.token;
        rec.session = { ...rec.session, token: null };
    } else {
        rec.session = null;
    }
    return rec;
}

async function readToken() {
    if (!HAS_STORE) return null;
    try {
        const t = await BRIDGE.tokenGet();
        return typeof t === 'string' && t ? t : null;
    } catch {
        return null;
    }
}

// The record as it was stored, at once. A saved session's token comes from the secret store later: the modules are
// evaluated meanwhile, with no await anywhere in the module graph, since an await there lets the engine lay out and
// paint the whole page before the remaining modules run and the first command can leave. Nothing at a module's top
// level reads the token; what needs it runs through onSaveLoaded.
export const SAVE = readStored();
SAVE.settings.instant_queue = false;

// What the secret store holds is known once it has answered; until then nothing is written to it. Without a saved
// session it is not asked, and holds nothing as far as this page knows.
let tokenKnown = !SAVE.session;
const whenKnown = [];

// Runs `fn` once the record is loaded, token included: at once when it is (always without a saved session),
// else when the store has answered. Functions waiting run in the order they were handed over.
export function onSaveLoaded(fn) {
    if (tokenKnown) fn();
    else whenKnown.push(fn);
}

if (!tokenKnown) {
    // A session that was replaced or ended in the meantime keeps what it has now; the store is then brought in
    // line with it.
    const restored = SAVE.session;
    readToken().then((t) => {
        storedToken = t;
        tokenKnown = true;
        if (SAVE.session === restored && !restored.token) restored.token = t || legacyToken;
        if (legacyToken) persist();
        else syncToken();
        for (const fn of whenKnown.splice(0)) {
            try {
                fn();
            } catch (e) {
                reportError(e);
            }
        }
    });
}

// --- the session and the signed-in gateway call ---------------------------------------------------

// The session's token, null when signed out; the gateway the page talks to.
export const _tok = () => (isObj(SAVE.session) && SAVE.session.token) || null;
export const _srv = () => SAVE.settings.server;

// A gateway command of the signed-in session: its answer, or null when signed out or when the command failed.
export async function sx(cmd, extra) {
    const token = _tok();
    if (token === null) return null;
    try {
        return await invoke(cmd, { host: _srv(), token, ...(isObj(extra) ? extra : {}) });
    } catch {
        return null;
    }
}

// View name to what that view's module does each time the router shows it. Each view module writes its own row
// at evaluation: a property write here needs no other module to have run, and the router, which reads the table
// only when a view is shown, needs no import of the views.
export const VIEW_SHOWN = {};

// Told when the secret store refuses the session's token: the player stays signed in for this run only.
const whenRefused = [];
export function onTokenRefused(fn) {
    whenRefused.push(fn);
}

// The token the store last refused: it is not offered again at every later write of the record, only a new one is.
let refusedToken = null;

function tokenRefused(token) {
    // What the store holds now is not known: the next token, or the end of the session, is written whatever it is.
    if (storedToken === token) storedToken = undefined;
    refusedToken = token;
    if (!SAVE.session || SAVE.session.token !== token) return;
    for (const fn of whenRefused) {
        try {
            fn();
        } catch (e) {
            reportError(e);
        }
    }
}

function syncToken() {
    const token = _tok();
    if (!HAS_STORE || !tokenKnown || token === storedToken || (token && token === refusedToken)) return;
    storedToken = token;
    if (token) Promise.resolve(BRIDGE.tokenSet(token)).catch(() => tokenRefused(token));
    else fireAndForget(BRIDGE.tokenClear());
}

export function persist() {
    const copy = { ...SAVE };
    if (isObj(SAVE.session)) copy.session = { ...SAVE.session, token: null };
    try {
        localStorage.setItem(SAVE_KEY, JSON.stringify(copy));
    } catch {
        // Storage full or refused: the record in memory stays as it is.
    }
    syncToken();
}

const trimText = (v) => (typeof v === 'string' ? v.trim() : '');

function sizePart(text, fallback) {
    const n = Number(text);
    return text !== undefined && String(text).trim() !== '' && Number.isFinite(n) && n > 0 ? Math.floor(n) : fallback;
}

export function gather() {
    const s = SAVE.settings;
    const [w, h] = String(typeof s.res === 'string' ? s.res : '1440x1080').split('x');
    return {
        host: trimText(s.server),
        room: trimText(s.room),
        queue: s.queue,
        fullscreen: !!s.fullscreen,
        width: sizePart(w, 1440),
        height: sizePart(h, 1080),
        hd_textures: !!s.hd,
        gamescope: !!s.gamescope,
        gamescope_args: trimText(s.gamescope_args),
        skip_menu: !!s.skip_menu,
        instant_queue: !!s.instant_queue,
        proton: !!s.proton,
        gamepad: !!s.gamepad,
    };
}

export let _saveT = null;

export function cancelSave() {
    if (_saveT !== null) clearTimeout(_saveT);
    _saveT = null;
}

export function saveSettings() {
    persist();
    if (!HAS_BRIDGE) return;
    cancelSave();
    _saveT = setTimeout(() => {
        _saveT = null;
        fireAndForget(invoke('save', { settings: gather() }));
    }, 300);
}
