// Back-end load and reconcile, the first-run clone wizard and the service-status indicator.
import { $, BRIDGE, DEFAULT_SERVER, fireAndForget, invoke, isObj, num, text, fullText } from './api.js';
import { SAVE, persist } from './state.js';
import { toast } from './ui.js';
import { buildResolutions, syncDrawer } from './settings.js';
import { setPlayLabel } from './play.js';
import { fillGateServer } from './session.js';
import { checkForUpdates } from './updates.js';
import { verifyOwnedInstall } from './install.js';

// Back-end capabilities, from the last `load` answer.
export let found = false;
export let native = [0, 0];
export let resolutions = [];
export let hdAvailable = false;
export let gsAvailable = false;
export let ptAvailable = false;
export let needsClone = false;
export let appVersion = '';
export let cloning = false;

export const SERVICES = ['gateway', 'database', 'game_server'];
const svcState = { gateway: null, database: null, game_server: null };
let reachable = true;
let probing = false;

const has = (o, k) => isObj(o) && Object.prototype.hasOwnProperty.call(o, k) && o[k] !== undefined && o[k] !== null;
const setText = (id, t) => {
    const el = $(id);
    if (el) el.textContent = t;
};

// --- load and reconcile ---------------------------------------------------------------------------

function reconcile(s) {
    const cur = SAVE.settings;
    const savedServer = typeof cur.server === 'string' ? cur.server.trim() : '';
    const host = has(s, 'host') ? fullText(s.host).trim() : '';
    cur.server = savedServer ? cur.server : host || DEFAULT_SERVER;
    if (!isObj(s)) return;
    if (has(s, 'room')) cur.room = fullText(s.room);
    if ([2, 3, 4].includes(s.queue)) cur.queue = s.queue;
    if (num(s.width) > 0 && num(s.height) > 0) cur.res = `${s.width}x${s.height}`;
    if (has(s, 'hd_textures')) cur.hd = !!s.hd_textures;
    for (const k of ['fullscreen', 'skip_menu', 'gamescope', 'proton', 'gamepad']) {
        if (has(s, k)) cur[k] = !!s[k];
    }
    if (has(s, 'gamescope_args')) cur.gamescope_args = fullText(s.gamescope_args);
}

export async function refresh() {
    let r;
    try {
        r = await invoke('load', {});
    } catch {
        toast('Launcher backend unavailable.', 'err');
        return;
    }
    if (!isObj(r)) return;
    found = !!r.found;
    native = Array.isArray(r.native) ? r.native : [0, 0];
    resolutions = Array.isArray(r.resolutions) ? r.resolutions : [];
    hdAvailable = !!r.hd_available;
    gsAvailable = !!r.gamescope_available;
    ptAvailable = !!r.proton_available;
    // The version line holds one line: a version that is no text is none, a long one is cut.
    const version = text(r.version);
    if (version) {
        appVersion = version;
        setText('version', 'Quellmoor Vantor \u00B7 v' + appVersion);
        setText('drawerVer', 'Launcher v' + appVersion);
    }
    reconcile(r.settings);
    persist();
    buildResolutions();
    syncDrawer();
    fillGateServer();
    const playBtn = $('play');
    if (playBtn) playBtn.disabled = false;
    if (found) {
        setPlayLabel('PLAY');
    } else {
        setPlayLabel('LOCATE GAME');
        toast('Game folder not found \u2014 click LOCATE GAME to pick it.', 'err');
    }
    needsClone = !!r.needs_clone;
    const from = text(r.original_dir);
    setText('czFrom', from ? 'Your game: ' + from : '');
    const wizard = $('cloneWizard');
    if (wizard) {
        if (needsClone && wizard.hidden && !cloning) restWizard();
        wizard.hidden = !needsClone;
    }
}

// --- service status -------------------------------------------------------------------------------

export function setSvc(svc, state) {
    if (!SERVICES.includes(svc)) return;
    svcState[svc] = state === true ? true : state === false ? false : null;
    const row = document.querySelector(`#statusDrop [data-svc="${svc}"]`);
    if (row) {
        row.classList.toggle('off', svcState[svc] === false);
        row.classList.toggle('unknown', svcState[svc] === null);
    }
    const states = SERVICES.map((k) => svcState[k]);
    const agg = states.includes(false) ? 'down' : states.includes(null) ? 'unknown' : 'good';
    const ind = $('statusInd');
    if (ind) for (const c of ['down', 'unknown', 'good']) ind.classList.toggle(c, c === agg);
    const btn = $('statusBtn');
    if (btn) {
        btn.title = { down: 'A service is down', unknown: 'Checking server\u2026', good: 'All systems live' }[agg];
    }
}

function setAll(state) {
    for (const k of SERVICES) setSvc(k, state);
}

export async function pollStatus() {
    if (document.hidden || probing) return;
    const host = String(SAVE.settings.server ?? '').trim();
    if (!host) {
        setAll(null);
        setText('players', '\u2014');
        return;
    }
    return takeProbe(host, invoke('status', { host }));
}

// The first probe leaves from the entry, beside the news request, while the rest of the page is still being read;
// its answer is taken here as this module's own, and while it is out neither the timer nor the probe after the
// reconcile sends another.
let firstHost = null;

export function adoptStatus(first) {
    if (!first || probing) return;
    firstHost = first.host;
    fireAndForget(takeProbe(first.host, first.answer));
}

// After the reconcile: a probe, unless the entry's first one already asked the server the reconcile kept.
export function pollStatusAfterLoad() {
    const asked = firstHost;
    firstHost = null;
    if (asked !== null && String(SAVE.settings.server ?? '').trim() === asked) return Promise.resolve();
    return pollStatus();
}

async function takeProbe(host, asked) {
    probing = true;
    let r = null;
    try {
        r = await asked;
    } catch {
        r = null;
    } finally {
        probing = false;
    }
    // The server was changed while it was asked: its answer tells nothing of the new one, which is asked now.
    if (String(SAVE.settings.server ?? '').trim() !== host) return pollStatus();
    if (!isObj(r) || !r.reachable) {
        setAll(false);
        setText('players', '\u2014');
        if (reachable) {
            toast('Can\u2019t reach the server \u2014 retrying\u2026', 'err');
            reachable = false;
        }
        return;
    }
    if (!reachable) {
        toast('Back online.', 'ok');
        reachable = true;
    }
    setSvc('gateway', r.gateway === true);
    setSvc('database', r.database === true);
    setSvc('game_server', r.game_server === true);
    setText('players', r.game_server === true ? text(num(r.players)) : '\u2014');
}

$('statusBtn')?.addEventListener('click', (e) => {
    e.stopPropagation();
    // One drop-down at a time: the service status and the account menu would overlap.
    if ($('statusInd')?.classList.toggle('open')) $('acctMenu')?.classList.remove('open');
});
$('statusDrop')?.addEventListener('click', (e) => e.stopPropagation());
document.addEventListener('click', () => $('statusInd')?.classList.remove('open'));

// --- first-run clone wizard -----------------------------------------------------------------------

const GO_TEXT = 'Set up & play \u25BA';

// The label of one "clone-progress" event: a count that is no number counts as 0, and the label, which names the
// file's last component, is cut to its line.
function cloneLabel(p) {
    const done = isObj(p) ? num(p.done) : 0;
    const total = isObj(p) ? num(p.total) : 0;
    if (!total) return { pct: 0, label: 'Copying\u2026' };
    const path = isObj(p) ? fullText(p.file) : '';
    const name = text(path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1));
    return {
        pct: Math.round((done / total) * 100),
        label: text(`Copying ${done}/${total}` + (name ? ' \u00B7 ' + name : '')),
    };
}

function setBar(pct, label) {
    const fill = $('czFill');
    if (fill) fill.style.width = pct + '%';
    setText('czLabel', label);
}

// The wizard as a first start shows it. One shown again (the game data removed, or a load that still asks for a
// copy) would otherwise carry the last run's full bar and "Done!" above a button that offers to start.
function restWizard() {
    const prog = $('czProg');
    if (prog) prog.hidden = true;
    setBar(0, 'Starting\u2026');
    setText('czErr', '');
    const btn = $('czGo');
    if (btn) {
        btn.disabled = false;
        btn.textContent = GO_TEXT;
    }
}

// The new copy gets the checks start-up gave the install it did not have yet: the quick verification brings in
// the served files (the game's hook libraries among them) before the first launch.
function checkNewCopy() {
    checkForUpdates(false);
    verifyOwnedInstall();
}

export async function startClone() {
    if (cloning) return;
    cloning = true;
    const btn = $('czGo');
    setText('czErr', '');
    if (btn) {
        btn.disabled = true;
        btn.textContent = 'Setting up\u2026';
    }
    const prog = $('czProg');
    if (prog) prog.hidden = false;
    setBar(0, 'Starting\u2026');
    let unlisten = null;
    const retry = () => {
        if (!btn) return;
        btn.disabled = false;
        btn.textContent = 'Retry \u25B6';
    };
    try {
        if (typeof BRIDGE.listen === 'function') {
            try {
                unlisten = await BRIDGE.listen('clone-progress', (ev) => {
                    const { pct, label } = cloneLabel(ev && ev.payload);
                    setBar(pct, label);
                });
            } catch {
                unlisten = null;
            }
        }
        const r = await invoke('prepare_clone', {});
        if (isObj(r) && r.ok) {
            setBar(100, 'Done!');
            toast('Setup complete \u2014 your patched copy is ready.', 'ok');
            setTimeout(() => {
                const wizard = $('cloneWizard');
                if (wizard) wizard.hidden = true;
                if (btn) {
                    btn.disabled = false;
                    btn.textContent = GO_TEXT;
                }
                refresh().finally(checkNewCopy);
            }, 700);
        } else {
            setText('czErr', (isObj(r) && text(r.error)) || 'Setup failed.');
            retry();
        }
    } catch (e) {
        setText('czErr', String(e));
        retry();
    } finally {
        if (typeof unlisten === 'function') {
            try {
                unlisten();
            } catch {
                // already gone
            }
        }
        cloning = false;
    }
}

$('czGo')?.addEventListener('click', () => startClone());
