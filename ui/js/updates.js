// Content update and launcher self-update: the checks, the update dialog with its progress, the manual check button.
import { $, BRIDGE, fireAndForget, invoke, isObj, num, text, fullText, okReply } from './api.js';
import { SAVE } from './state.js';
import { toast } from './ui.js';
import { appVersion } from './boot.js';
import { verificationMark, verificationSince } from './install.js';

// "content" or "launcher" once a check has shown its offer; decides what "Update" runs.
export let updateMode = null;

const UP_TO_DATE_MS = 5000;
const CLOSE_AFTER_MS = 1300;
const RESTART_AFTER_MS = 900;
const IDLE_LABEL = 'Check for updates';

// One update at a time: while it runs no offer replaces the dialog and "Update" starts nothing.
let running = false;
let manualBusy = false;
let idleT = null;
let closeT = null;

const host = () => String(SAVE.settings.server ?? '').trim();

// Every text of the dialog and the button is one line; outside texts in it (versions, errors, file names) are cut
// to what the line holds.
function setText(id, t) {
    const el = $(id);
    if (el) el.textContent = text(t);
}

// An answer's error text, else the fallback.
const errorOr = (r, fallback) => (isObj(r) && text(r.error)) || fallback;

// The last component of a relative path: the text after its last slash or backslash.
function lastPart(v) {
    const path = fullText(v);
    return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

function enable(id, on) {
    const el = $(id);
    if (el) el.disabled = !on;
}

function setBar(pct) {
    const fill = $('updateBarFill');
    if (fill) fill.style.width = Math.max(0, Math.min(100, pct)) + '%';
}

function showProgress() {
    const block = $('updateProgress');
    if (block) block.hidden = false;
}

// --- size text and button -------------------------------------------------------------------------

export function fmtBytes(n) {
    const v = num(n);
    if (v <= 0) return '';
    const m = v / 1048576;
    if (m >= 1) return '~' + (m < 10 ? m.toFixed(1) : Math.round(m).toString()) + ' MB';
    return '~' + Math.max(1, Math.round(v / 1024)) + ' KB';
}

export function setUpdateBtn(text, busy) {
    setText('updateText', text);
    $('checkUpdates')?.classList.toggle('busy', !!busy);
}

// --- dialog ---------------------------------------------------------------------------------------

export function resetModal() {
    const block = $('updateProgress');
    if (block) block.hidden = true;
    setBar(0);
    setText('updateBarLabel', '');
    enable('updateLater', true);
    enable('updateNow', true);
    setText('updateLater', 'Later');
}

export function closeUpdateModal() {
    if (closeT !== null) clearTimeout(closeT);
    closeT = null;
    $('updateModal')?.setAttribute('aria-hidden', 'true');
}

// Shows an offer: `parts` are texts and {b: text} for the bold parts, all placed as text.
function offer(mode, parts) {
    if (running) return false;
    if (closeT !== null) clearTimeout(closeT);
    closeT = null;
    updateMode = mode;
    const body = $('updateBody');
    if (body) {
        body.replaceChildren(
            ...parts.map((p) => {
                if (typeof p === 'string') return document.createTextNode(p);
                const b = document.createElement('b');
                b.textContent = p.b;
                return b;
            }),
        );
    }
    resetModal();
    setText('updateNow', 'Update');
    $('updateModal')?.setAttribute('aria-hidden', 'false');
    return true;
}

// --- checks ---------------------------------------------------------------------------------------

const contentFiles = (r) => (isObj(r) ? num(r.content_files) : 0);
const listed = (r, key) => (isObj(r) && Array.isArray(r[key]) ? r[key].length : 0);

// A verification running beside the check fetches the same served files, so a count taken meanwhile may name
// files it is writing. After it has answered: when it replaced files, or gave no report to tell, the check is
// asked once more; when it replaced nothing, the first answer stands.
async function afterVerification(r, mark, h) {
    const running = verificationSince(mark);
    if (!running) return r;
    const report = await running;
    if (report && listed(report, 'repaired') === 0) return r;
    return invoke('check_updates', { host: h });
}

export async function checkForUpdates(manual) {
    const h = host();
    if (!h) {
        if (manual) toast('Set a server first.', 'err');
        return;
    }
    if (manual) {
        if (manualBusy) return;
        manualBusy = true;
        if (idleT !== null) clearTimeout(idleT);
        idleT = null;
        setUpdateBtn('Checking\u2026', true);
    }
    const idle = () => {
        manualBusy = false;
        setUpdateBtn(IDLE_LABEL, false);
    };
    let r;
    try {
        const mark = verificationMark();
        r = await invoke('check_updates', { host: h });
        if (contentFiles(r) > 0) r = await afterVerification(r, mark, h);
    } catch {
        if (manual) {
            toast('Update check failed.', 'err');
            idle();
        }
        return;
    }
    const files = contentFiles(r);
    if (files > 0) {
        const size = fmtBytes(r.content_bytes) ? ` (${fmtBytes(r.content_bytes)})` : '';
        offer('content', [
            { b: text(files) },
            ` game file${files > 1 ? 's' : ''}${size} can be updated (textures / plugins). Download them now?`,
        ]);
        if (manual) idle();
        return;
    }
    if (!manual) return;
    manualBusy = false;
    if (okReply(r)) {
        toast("You're up to date.", 'ok');
        setUpdateBtn('Up to date', false);
    } else {
        toast(errorOr(r, 'Update check failed.'), 'err');
        setUpdateBtn(IDLE_LABEL, false);
    }
    idleT = setTimeout(() => {
        idleT = null;
        setUpdateBtn(IDLE_LABEL, false);
    }, UP_TO_DATE_MS);
}

export async function checkLauncherUpdate() {
    let r;
    try {
        r = await invoke('check_self_update', {});
    } catch {
        return;
    }
    if (!isObj(r) || r.available !== true) return;
    const version = text(r.version);
    const yours = appVersion ? ` (you have v${appVersion})` : '';
    const tail =
        r.via === 'pacman'
            ? "Install it now? You'll get a password prompt to authorize the package install, then the launcher restarts."
            : 'Install it now? The launcher will restart.';
    offer('launcher', ['A newer launcher is available \u2014 ', { b: 'v' + version }, `${yours}. ${tail}`]);
}

// --- running an offer -----------------------------------------------------------------------------

function failed(label, message, retry) {
    setText('updateBarLabel', label);
    toast(message, 'err');
    setText('updateLater', 'Close');
    enable('updateLater', true);
    enable('updateNow', retry);
    running = false;
}

export async function installLauncherUpdate() {
    if (running) return;
    running = true;
    enable('updateLater', false);
    enable('updateNow', false);
    showProgress();
    setBar(40);
    setText('updateBarLabel', 'Downloading & installing\u2026');
    let r;
    try {
        r = await invoke('self_update', {});
    } catch (e) {
        failed(String(e), 'Update failed.', true);
        return;
    }
    if (isObj(r) && r.updated === true) {
        setBar(100);
        setText('updateBarLabel', 'Installed \u2014 restarting\u2026');
        toast(`Updated to v${text(r.version)} \u2014 restarting\u2026`, 'ok');
        // The update stays running: the restart ends this page.
        setTimeout(() => fireAndForget(invoke('restart', {})), RESTART_AFTER_MS);
        return;
    }
    const message = errorOr(r, 'Update failed.');
    failed(message, message, true);
}

function progressLabel(p) {
    const done = isObj(p) ? num(p.done) : 0;
    const total = isObj(p) ? num(p.total) : 0;
    if (!total) return { pct: 0, label: 'Updating\u2026' };
    const name = text(lastPart(isObj(p) ? p.file : ''));
    return {
        pct: Math.round((done / total) * 100),
        label: `Updating ${done}/${total}` + (name ? ' \u00B7 ' + name : ''),
    };
}

export async function applyContent() {
    if (running) return;
    running = true;
    const h = host();
    enable('updateLater', false);
    enable('updateNow', false);
    showProgress();
    setText('updateBarLabel', 'Starting\u2026');
    let unlisten = null;
    if (typeof BRIDGE.listen === 'function') {
        try {
            unlisten = await BRIDGE.listen('sync-progress', (ev) => {
                const { pct, label } = progressLabel(ev && ev.payload);
                setBar(pct);
                setText('updateBarLabel', label);
            });
        } catch {
            unlisten = null;
        }
    }
    try {
        let r;
        try {
            r = await invoke('sync', { host: h });
        } catch {
            failed('Update failed \u2014 is the game closed?', 'Could not update game files.', false);
            return;
        }
        const n = isObj(r) && Array.isArray(r.updated) ? r.updated.length : 0;
        const bad = isObj(r) && Array.isArray(r.failed) ? r.failed.length : 0;
        if (okReply(r) && bad === 0) {
            const s = n > 1 ? 's' : '';
            setBar(100);
            setText('updateBarLabel', n ? `Updated ${n} file${s}.` : 'Already up to date.');
            toast(n ? `Updated ${n} game file${s}.` : 'Game files already up to date.', 'ok');
            running = false;
            closeT = setTimeout(() => {
                closeT = null;
                closeUpdateModal();
            }, CLOSE_AFTER_MS);
            return;
        }
        const message = errorOr(r, 'Some files could not be updated.');
        failed(message, message, false);
    } finally {
        if (typeof unlisten === 'function') {
            try {
                unlisten();
            } catch {
                // already gone
            }
        }
    }
}

// --- wiring made at evaluation --------------------------------------------------------------------

$('checkUpdates')?.addEventListener('click', () => {
    if (!manualBusy) checkForUpdates(true);
});
$('updateNow')?.addEventListener('click', () => {
    if (running) return;
    if (updateMode === 'launcher') installLauncherUpdate();
    else if (updateMode === 'content') applyContent();
});
$('updateLater')?.addEventListener('click', () => closeUpdateModal());
