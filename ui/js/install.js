// Game files actions: the quick verification after start-up, the floating repair card and the Game install card.
import { $, HAS_BRIDGE, invoke, isObj, el } from './api.js';
import { SAVE } from './state.js';
import { toast } from './ui.js';
import { found, refresh } from './boot.js';

const CARD_ID = 'vfyCard';

// Each verification takes a number when it starts; only the newest one may show, replace or remove the repair card,
// so an older verification that answers late never brings back a card a newer one settled.
let verification = 0;

// The newest verification, quick or full, and a promise of its report (null when it gave none). A verification
// fetches the served files that are missing or bad, so a launch waits for a running one, and a content check
// that ran beside one judges its offer by what that verification did.
let latest = { n: 0, running: false, report: Promise.resolve(null) };

const setText = (el, t) => {
    if (el) el.textContent = t === null || t === undefined ? '' : String(t);
};
const line = (t) => setText($('inMsg'), t);

function verifyHost() {
    const host = SAVE.session ? SAVE.session.server : undefined;
    const h = host !== undefined && host !== null ? host : SAVE.settings.server;
    return h === undefined || h === null ? '' : String(h);
}

const list = (r, key) => (isObj(r) && Array.isArray(r[key]) ? r[key].map((p) => String(p)) : []);

// The answer's failure text; any non-empty text counts.
function errorOf(r) {
    if (!isObj(r) || r.error === null || r.error === undefined) return '';
    return String(r.error);
}

// The empty record a failed background job answers (nothing checked, nothing listed, not ok) is no verdict.
function noVerdict(r) {
    if (!isObj(r)) return true;
    const lists = ['provided_bad', 'required_missing', 'required_corrupt', 'dirs_missing', 'repaired'];
    return r.ok !== true && !Number(r.checked) && lists.every((k) => list(r, k).length === 0);
}

// Starts a verification under the next number and keeps it as the newest; answers its number and its call.
function startVerification(full) {
    const n = ++verification;
    let call;
    try {
        call = Promise.resolve(invoke('verify_install', { host: verifyHost(), full }));
    } catch (e) {
        call = Promise.reject(e);
    }
    const rec = { n, running: true, report: null };
    rec.report = call
        .then(
            (r) => (errorOf(r) || noVerdict(r) ? null : r),
            () => null,
        )
        .finally(() => {
            rec.running = false;
        });
    latest = rec;
    return { mine: n, call };
}

// What a content check notes as it starts, for `verificationSince`.
export function verificationMark() {
    return { n: latest.n, running: latest.running ? latest : null };
}

// The report promise of the newest verification that ran at some time since `mark`, or null when none did.
export function verificationSince(mark) {
    if (latest.n > mark.n) return latest.report;
    return mark.running ? mark.running.report : null;
}

export const verifying = () => latest.running;

// Settles once no verification runs any more.
export async function verificationsDone() {
    while (latest.running) await latest.report;
}

function gapsOf(r) {
    return [
        ...list(r, 'required_missing'),
        ...list(r, 'required_corrupt'),
        ...list(r, 'dirs_missing').map((d) => d + '/'),
    ];
}

// --- quick verification ---------------------------------------------------------------------------

export async function verifyOwnedInstall() {
    if (!HAS_BRIDGE || !found) return;
    const { mine, call } = startVerification(false);
    let r;
    try {
        r = await call;
    } catch {
        return;
    }
    if (errorOf(r) || noVerdict(r)) return;
    const repaired = list(r, 'repaired').length;
    if (repaired) toast(`Updated ${repaired} game file(s).`, 'ok');
    if (mine !== verification) return;
    const gaps = gapsOf(r);
    if (gaps.length) showRepairCard(gaps);
    else hideRepairCard();
}

// --- repair card ----------------------------------------------------------------------------------

// The last path component; a folder keeps its trailing slash.
const shortName = (g) => String(g).replace(/^[\s\S]*[\\/](?=[\s\S])/, '');

export function hideRepairCard() {
    document.getElementById(CARD_ID)?.remove();
}

export function showRepairCard(gaps) {
    hideRepairCard();
    const all = Array.isArray(gaps) ? gaps.map((g) => String(g)) : [];
    const short = all.slice(0, 3).map(shortName).join(', ') + (all.length > 3 ? ` +${all.length - 3} more` : '');

    const card = el('div', 'vfy-card');
    card.id = CARD_ID;
    card.setAttribute('role', 'alert');
    const body = el('div', 'vfy-text', 'Your install is missing or has damaged files: ');
    body.append(el('b', 'vfy-list', short));
    const fix = el('button', 'btn vfy-fix', 'Repair now');
    fix.id = 'vfyFix';
    fix.type = 'button';
    const later = el('button', 'vfy-later', 'Later');
    later.id = 'vfyLater';
    later.type = 'button';
    const row = el('div', 'vfy-row');
    row.append(fix, later);
    const msg = el('div', 'vfy-msg');
    msg.id = 'vfyMsg';
    card.append(el('div', 'vfy-title', 'GAME FILES NEED REPAIR'), body, row, msg);

    later.addEventListener('click', () => card.remove());
    fix.addEventListener('click', () => repair(card, fix, msg));
    document.body.append(card);
}

async function repair(card, fix, msg) {
    fix.disabled = true;
    fix.textContent = 'Repairing\u2026';
    let r;
    try {
        r = await invoke('repair_required', {});
    } catch (e) {
        fix.disabled = false;
        fix.textContent = 'Retry repair';
        setText(msg, String(e));
        return;
    }
    if (isObj(r) && r.ok === true) {
        toast('Install repaired \u2014 all files verified.', 'ok');
        card.remove();
        verifyOwnedInstall();
        return;
    }
    fix.disabled = false;
    fix.textContent = 'Retry repair';
    const broken = list(r, 'still_broken').slice(0, 3).join(', ');
    setText(
        msg,
        errorOf(r) ||
            `Still missing: ${broken} \u2014 your original game copy lacks them too. ` +
                'Grab a complete copy from our Discord, then repair again.',
    );
}

// --- Game install card ----------------------------------------------------------------------------

// Disables a card button under its busy label; the returned function restores it under its idle label.
function busy(btn, label, idle) {
    if (!btn) return () => {};
    btn.disabled = true;
    btn.textContent = label;
    return () => {
        btn.disabled = false;
        btn.textContent = idle;
    };
}

async function fullVerify() {
    const done = busy($('inVerify'), 'Verifying\u2026', 'Verify game files');
    line('');
    const { mine, call } = startVerification(true);
    try {
        const r = await call;
        const err = errorOf(r);
        if (err) {
            line(err);
            return;
        }
        if (noVerdict(r)) {
            line('Verification failed.');
            return;
        }
        const gaps = gapsOf(r);
        const repaired = list(r, 'repaired').length;
        if (repaired) toast(`Updated ${repaired} of our game file(s).`, 'ok');
        if (gaps.length) {
            line('Problems found: ' + gaps.slice(0, 4).join(', ') + (gaps.length > 4 ? ` +${gaps.length - 4} more` : ''));
            if (mine === verification) showRepairCard(gaps);
        } else {
            line(`All ${Number(r.checked) || 0} files verified \u2014 install is healthy.`);
            toast('Install verified \u2014 no problems.', 'ok');
        }
    } catch (e) {
        line(String(e));
    } finally {
        done();
    }
}

async function resetLocal() {
    try {
        const r = await invoke('reset_local_state', {});
        const n = Array.isArray(r) ? r.length : 0;
        toast(`Local data reset (${n} file(s) cleared).`, 'ok');
        line('Sign-in cache and per-launch files cleared. Game files and settings kept.');
    } catch (e) {
        line(String(e));
    }
}

async function exportDiagnostics() {
    const done = busy($('inExport'), 'Exporting\u2026', 'Export diagnostics');
    try {
        const r = await invoke('export_diagnostics', {});
        if (isObj(r) && r.ok === true) {
            toast('Diagnostics exported to your desktop.', 'ok');
            line(`Saved ${Number(r.files) || 0} file(s) \u2192 ${r.path ?? ''}`);
        } else {
            line(errorOf(r) || 'Export failed.');
        }
    } catch (e) {
        line(String(e));
    } finally {
        done();
    }
}

async function uninstall() {
    const box = $('inUnBox');
    try {
        const r = await invoke('uninstall_game_data', {});
        if (isObj(r) && r.ok === true) {
            toast('Game data removed from this PC.', 'ok');
            if (box) box.hidden = true;
            await refresh();
        } else {
            line(errorOf(r) || 'Couldn\u2019t remove the game data.');
        }
    } catch (e) {
        line(String(e));
    }
}

$('inVerify')?.addEventListener('click', () => fullVerify());
$('inReset')?.addEventListener('click', () => resetLocal());
$('inExport')?.addEventListener('click', () => exportDiagnostics());
$('inUninstall')?.addEventListener('click', () => {
    const box = $('inUnBox');
    if (box) box.hidden = !box.hidden;
});
$('inUnGo')?.addEventListener('click', () => uninstall());
