// Play flow: the game ticket, the loading image, the launch and its self-heal, the PLAY label and the presence word.
import {
    $,
    app,
    button,
    el,
    invoke,
    isObj,
    text,
    fullText,
    hasText,
    capped,
    fireAndForget,
    LINE_MAX,
    isolatedText,
    okReply,
} from './api.js';
import { SAVE, cancelSave, gather, persist, _srv, sx } from './state.js';
import { found, refresh } from './boot.js';
import { sessionPass } from './session.js';
import { curView, toast } from './ui.js';
import { pingPresence } from './social.js';
import { renderLoadingImage } from './playfx.js';
import { currentElement, startParticles, stopParticles } from './fx.js';
import { partyData } from './party.js';
import { maybePostMatch } from './stats.js';
import { loadCharacters } from './character.js';
import { renderPlayTree, updateCTA } from './match.js';
import { latestReport, verificationsDone, verifying } from './install.js';

// True from the moment `play` has been sent until PLAY is re-armed; other modules only read it.
export let _inGame = false;
// One automatic relaunch per expired ticket: true while that relaunch runs.
export let _authRetried = false;
// The transient status text; other modules write it through `setStatus`.
export let _status = '';

export const BUSY_TEXT = 'the game is already launching or running';

const IDLE_MS = 300000;
const ROSTER_AGAIN_MS = 7000;
// The loading image is handed over before the launch, but a hand-over that never answers must not hold it up.
const IMAGE_WAIT_MS = 5000;
const DEAD_TOKEN = 'signed in';
const NATION_WORD = Object.freeze({ earth: 'Earth', fire: 'Fire', water: 'Water', air: 'Air', neutral: 'Neutral' });

// PLAY's label while a launch waits for a running verification.
export const CHECKING_LABEL = 'CHECKING FILES\u2026';
// The longest PLAY waits on a running verification; past it the question below is asked while the verification
// goes on (the back-end bounds its own waits on the server a little below this).
export const FILES_WAIT_MS = 25000;
// The question asked before a launch when the clone lacks served files that could not be fetched: without the
// hook libraries among them the game gets no server, room, ticket or automatic sign-in from the launcher.
const ASK_ID = 'playAsk';
export const NOT_FETCHED_TITLE = 'GAME FILES NOT FETCHED';
export const NOT_FETCHED_TEXT =
    'The content server couldn\u2019t send the game files the launcher adds, so the game may start without its ' +
    'server, room and automatic sign-in. Try again later, or run Verify game files in Settings.';

// The back-end's answer when the game's runner ended before the game appeared; its own last line follows.
export const NOT_STARTED_TEXT = 'The game could not start';
export const NOT_STARTED_TITLE = 'GAME DID NOT START';
const NOT_STARTED_ID = 'playFail';

// From the folder check of a play request until its flow (self-heal relaunch included) has ended.
let launching = false;
// The request that flow serves while it waits on the files or asks about them (null once its launch has begun),
// and the flow's promise: a request arriving meanwhile takes the place of this one.
let request = null;
let flow = null;
// The report (as `latestReport` names it) whose unfetched files the player chose to play without: asked once.
let playedWithout = null;
let lastInput = Date.now();

export function setStatus(text) {
    _status = typeof text === 'string' ? text : '';
}

export function setPlayLabel(text) {
    const label = app.querySelector('#play .play-label');
    if (label) label.textContent = String(text);
}

// Whether a play request is being served; a second one then sends nothing.
export const launchBusy = () => launching;

// A match size as the back-end takes it: a whole number from 2 to 4, else the fallback.
export function matchSize(v, fallback) {
    const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
    return Number.isInteger(n) && n >= 2 && n <= 4 ? n : fallback;
}

// What a failed command threw, as the notice tells it.
const thrownText = (e) => (typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : String(e));
const nonEmpty = (v) => (typeof v === 'string' && v ? v : '');

// --- presence -------------------------------------------------------------------------------------

export function presenceStatus() {
    if (_inGame) return 'in game';
    if (_status === 'launching') return 'launching';
    if (document.hidden || Date.now() - lastInput >= IDLE_MS) return 'idle';
    return 'menu:' + (curView || 'home');
}

function noteInput() {
    const prev = lastInput;
    lastInput = Date.now();
    if (lastInput - prev > IDLE_MS && !_inGame) pingPresence();
}

// --- ticket ---------------------------------------------------------------------------------------

export async function armTicket(host) {
    const s = SAVE.session;
    if (!isObj(s)) return null;
    // Every answer belongs to the session that asked and the token it asked with: once the player has signed out,
    // signed in again or the token has been renewed meanwhile, an answer writes nothing and arms nothing.
    const same = () => SAVE.session === s;
    const token = s.token;
    if (token) {
        try {
            const r = await invoke('gw_ticket_session', { host, token });
            if (!same()) return null;
            if (okReply(r) && nonEmpty(r.ticket)) {
                return { username: nonEmpty(r.name) || fullText(s.name), ticket: r.ticket };
            }
            if (isObj(r) && typeof r.error === 'string' && r.error.includes(DEAD_TOKEN) && s.token === token) {
                s.token = null;
                persist();
            }
        } catch {
            // no ticket from the session; the password of this sign-in may still serve
        }
    }
    const password = sessionPass;
    if (!same() || !password) return null;
    const username = fullText(s.name);
    try {
        const r = await invoke('gw_ticket', { host, username, password });
        if (!same() || !okReply(r) || !nonEmpty(r.ticket)) return null;
        try {
            const l = await invoke('session_login', { host, username, password });
            if (same() && okReply(l) && nonEmpty(l.token)) {
                s.token = l.token;
                persist();
            }
        } catch {
            // the ticket serves this launch; the next one asks again
        }
        return same() ? { username, ticket: r.ticket } : null;
    } catch {
        return null;
    }
}

// --- folder pick ----------------------------------------------------------------------------------

export async function locate() {
    let dir;
    try {
        dir = await invoke('locate', {});
    } catch (e) {
        toast(thrownText(e), 'err');
        return;
    }
    if (dir === null || dir === undefined || dir === '') {
        toast('That folder has no Config.ini.', 'err');
        return;
    }
    await refresh();
}

// --- launch ---------------------------------------------------------------------------------------

export function resetPlay() {
    _inGame = false;
    setStatus('');
    const btn = $('play');
    if (btn) {
        btn.hidden = false;
        btn.disabled = false;
    }
    updateCTA();
    pingPresence();
}

function launchElement() {
    const el = nonEmpty(SAVE.element) || nonEmpty(currentElement) || 'air';
    return el.toLowerCase();
}

// The party's names on one line, each written by `form`: a member whose name is no text is left out, and the
// list is cut to what a line holds. The back-end gets the names as they are; the loading screen draws each set
// apart from the others with its invisible characters shown (`isolatedText`).
function partyNames(form) {
    const members = isObj(partyData) && Array.isArray(partyData.members) ? partyData.members : [];
    if (members.length < 2) return '';
    const names = [];
    let length = 0;
    for (const m of members) {
        if (length > LINE_MAX) break;
        if (!isObj(m) || !hasText(m.name)) continue;
        const name = form(m.name);
        names.push(name);
        length += name.length + 2;
    }
    return text(names.join(', '));
}

function reloadRoster() {
    fireAndForget(() => loadCharacters());
}

function preMatch() {
    const s = SAVE.session;
    if (!isObj(s)) return Promise.resolve([null, null]);
    const career = invoke('career', { host: _srv(), name: fullText(s.name) }).catch(() => null);
    const roster = sx('characters_list', {});
    return Promise.all([career, roster]);
}

// One pass of the launch; answers whether the expired ticket asks for the automatic relaunch.
async function launchPass(roomOverride, queueOverride) {
    const settings = gather();
    settings.queue = matchSize(settings.queue, 4);
    const oneOff = roomOverride !== undefined && roomOverride !== null;
    if (oneOff) settings.room = String(roomOverride);
    if (queueOverride !== undefined && queueOverride !== null)
        settings.queue = matchSize(queueOverride, settings.queue);
    cancelSave();

    let ticket = null;
    if (SAVE.session) {
        ticket = await armTicket(settings.host);
        if (!ticket)
            toast('Couldn\u2019t arm your account \u2014 sign in again. Playing UNauthenticated (guest).', 'err');
    } else {
        toast('Not signed in \u2014 playing UNauthenticated (guest).', 'err');
    }

    const btn = $('play');
    if (btn) btn.disabled = true;
    setPlayLabel(ticket ? 'LOGGING IN\u2026' : 'LAUNCHING\u2026');

    const element = launchElement();
    const party = partyNames(text);
    const name = (isObj(SAVE.session) && nonEmpty(SAVE.session.name)) || (ticket && ticket.username) || '';
    try {
        const nation = NATION_WORD[element] || '';
        const image = renderLoadingImage(
            element,
            name,
            nation,
            settings.room.trim(),
            partyNames(isolatedText),
            settings.width,
            settings.height,
        );
        await capped(image, IMAGE_WAIT_MS);
    } catch {
        // the game's hook falls back to its own loading screen
    }

    const t0 = Date.now();
    const pre = preMatch();
    setStatus('launching');
    pingPresence();

    const run = invoke('play', {
        settings,
        windowed: !settings.fullscreen,
        username: ticket ? ticket.username : null,
        ticket: ticket ? ticket.ticket : null,
        element,
        party,
    });
    toast(ticket ? 'Logging you in\u2026' : 'Launching\u2026', 'ok');
    _inGame = true;
    setStatus('');
    setPlayLabel('IN GAME');
    pingPresence();
    stopParticles();

    let waited = false;
    let expired = false;
    try {
        const out = await run;
        waited = isObj(out) && out.waited === true;
        expired = isObj(out) && out.authfail === true && ticket !== null;
    } catch (e) {
        const message = thrownText(e);
        if (message.startsWith(NOT_STARTED_TEXT)) tellNotStarted(message);
        else toast(message, 'err');
    }
    startParticles();

    if (oneOff && waited) {
        fireAndForget(invoke('save', { settings: gather() }));
        try {
            renderPlayTree();
        } catch {
            // the view redraws itself when next shown
        }
    }
    resetPlay();

    if (waited && !expired) {
        fireAndForget(() => maybePostMatch(pre, t0));
        reloadRoster();
        setTimeout(reloadRoster, ROSTER_AGAIN_MS);
    }

    if (!expired) {
        _authRetried = false;
        return false;
    }
    if (!_authRetried) {
        _authRetried = true;
        toast('Game session expired \u2014 signing you back in\u2026', 'err');
        return true;
    }
    _authRetried = false;
    toast('Couldn\u2019t authenticate the game session \u2014 please sign out and back in.', 'err');
    return false;
}

// Why the game did not start (the runner's own words) stays on the screen until the player closes it or plays
// again: a notice line would be gone before it could be read.
function tellNotStarted(message) {
    document.getElementById(NOT_STARTED_ID)?.remove();
    const card = el('div', 'play-ask play-fail');
    card.id = NOT_STARTED_ID;
    card.setAttribute('role', 'alert');
    const ok = button('vfy-later', 'OK', '', () => card.remove());
    ok.id = 'playFailOk';
    const row = el('div', 'vfy-row');
    row.append(ok);
    card.append(el('div', 'vfy-title', NOT_STARTED_TITLE), el('div', 'vfy-text', text(message)), row);
    document.body.append(card);
}

// --- the served files -----------------------------------------------------------------------------

// Asks whether to launch without the served files; answers true for "Play anyway", false for "Cancel". When
// `moot` settles true first (the files came in after all), the card goes and the answer is true.
function askWithoutFiles(moot) {
    document.getElementById(ASK_ID)?.remove();
    return new Promise((resolve) => {
        const card = el('div', 'play-ask');
        card.id = ASK_ID;
        card.setAttribute('role', 'alertdialog');
        let open = true;
        const answer = (yes) => {
            if (!open) return;
            open = false;
            card.remove();
            resolve(yes);
        };
        const go = button('btn vfy-fix', 'Play anyway', '', () => answer(true));
        go.id = 'playAskGo';
        const no = button('vfy-later', 'Cancel', '', () => answer(false));
        no.id = 'playAskNo';
        const row = el('div', 'vfy-row');
        row.append(go, no);
        card.append(el('div', 'vfy-title', NOT_FETCHED_TITLE), el('div', 'vfy-text', NOT_FETCHED_TEXT), row);
        document.body.append(card);
        if (moot)
            moot.then(
                (yes) => yes && answer(true),
                () => {},
            );
    });
}

// Whether a report says the clone lacks served files it could not fetch. A report of an older back-end names
// only the failed fetch.
function lacksServed(r) {
    if (!isObj(r)) return false;
    return typeof r.served_missing === 'boolean' ? r.served_missing : r.fetch_failed === true;
}

// The check is over, or no longer waited for: PLAY takes its own label back, held while the question is open.
function holdPlay() {
    const btn = $('play');
    if (btn) {
        btn.disabled = false;
        updateCTA();
        btn.disabled = true;
    }
}

// Settles true once no verification runs, false when `ms` pass first.
function verificationsDoneWithin(ms) {
    return new Promise((resolve) => {
        const t = setTimeout(() => resolve(false), ms);
        verificationsDone().then(
            () => {
                clearTimeout(t);
                resolve(true);
            },
            () => {},
        );
    });
}

// Whether the launch goes on: at once when the clone lacks none of the served files (or no verification gave a
// report), else once the player has chosen to play without them. A running verification is waited for, but not
// beyond FILES_WAIT_MS: then the question is asked while it goes on, and its verdict that nothing lacks answers it.
async function servedFilesOrConsent() {
    if (verifying()) {
        const btn = $('play');
        if (btn) btn.disabled = true;
        setPlayLabel(CHECKING_LABEL);
        if (!(await verificationsDoneWithin(FILES_WAIT_MS))) {
            holdPlay();
            const moot = verificationsDone()
                .then(() => latestReport())
                .then((r) => isObj(r) && !lacksServed(r));
            return askWithoutFiles(moot);
        }
    }
    const pending = latestReport();
    const r = await pending;
    if (!lacksServed(r) || playedWithout === pending) return true;
    holdPlay();
    const yes = await askWithoutFiles(null);
    if (yes) playedWithout = pending;
    return yes;
}

async function playFlow() {
    try {
        const go = await servedFilesOrConsent();
        const { roomOverride, queueOverride } = request;
        request = null;
        if (!go) {
            resetPlay();
            return;
        }
        // The self-heal relaunch is a second pass of the same flow, under the same guard.
        while (await launchPass(roomOverride, queueOverride));
    } finally {
        request = null;
        launching = false;
    }
}

export async function play(roomOverride, queueOverride) {
    if (!found) {
        await locate();
        return;
    }
    if (request) {
        // An invitation accepted, or a party started, while PLAY waits on the files or asks about them: nothing
        // has gone to the game yet, so the newer request takes over the same check and question, and the match
        // the player queued for is not started behind it.
        request = { roomOverride, queueOverride };
        return flow;
    }
    if (launching) {
        toast(BUSY_TEXT, 'info');
        return;
    }
    launching = true;
    document.getElementById(NOT_STARTED_ID)?.remove();
    request = { roomOverride, queueOverride };
    flow = playFlow();
    return flow;
}

// --- wiring made at evaluation --------------------------------------------------------------------

for (const type of ['pointerdown', 'keydown', 'wheel', 'pointermove']) {
    window.addEventListener(type, noteInput, { passive: true, capture: true });
}
