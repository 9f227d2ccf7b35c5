// Game files actions: the quick verification after start-up, the floating repair card and the Game install card.
import { $, HAS_BRIDGE, LIMITS, hasText, invoke, isObj, el, num, text, fullText, moreText, okReply } from './api.js';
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

const setText = (node, t) => {
    if (node) node.textContent = text(t, LIMITS.messageChars);
};
const line = (t) => setText($('inMsg'), t);

function verifyHost() {
    const host = SAVE.session ? SAVE.session.server : undefined;
    const h = host !== undefined && host !== null ? host : SAVE.settings.server;
    return h === undefined || h === null ? '' : String(h);
}

const listOf = (r, key) => (isObj(r) && Array.isArray(r[key]) ? r[key] : []);

// The first `n` entries of a report's path list that are texts, whole; entries that are no text are skipped.
function firstPaths(r, key, n) {
    const out = [];
    for (const p of listOf(r, key)) {
        if (out.length === n) break;
        if (hasText(p)) out.push(fullText(p));
    }
    return out;
}

// The answer's failure text; any non-empty text counts.
const errorOf = (r) => (isObj(r) ? text(r.error, LIMITS.messageChars) : '');

// The empty record a failed background job answers (nothing checked, nothing listed, not ok) is no verdict.
function noVerdict(r) {
    if (!isObj(r)) return true;
    const lists = ['provided_bad', 'required_missing', 'required_corrupt', 'dirs_missing', 'repaired'];
    return r.ok !== true && !num(r.checked) && lists.every((k) => listOf(r, k).length === 0);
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

// The newest verification's report promise (null when it gave none); the same promise until another one starts,
// so it also names that verification.
export const latestReport = () => latest.report;

// Settles once no verification runs any more.
export async function verificationsDone() {
    while (latest.running) await latest.report;
}

// A report's gaps as the lines use them: how many there are, and the first few of them whole (a missing folder with
// "/" appended). A report may list millions of paths: they are counted, and only those a line names become texts.
// Entries that are no text are skipped.
function gapsOf(r) {
    const gaps = { count: 0, named: [] };
    for (const [key, tail] of [
        ['required_missing', ''],
        ['required_corrupt', ''],
        ['dirs_missing', '/'],
    ]) {
        for (const p of listOf(r, key)) {
            if (!hasText(p)) continue;
            gaps.count++;
            if (gaps.named.length < LIMITS.messageNamed) gaps.named.push(fullText(p) + tail);
        }
    }
    return gaps;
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
    const repaired = listOf(r, 'repaired').length;
    if (repaired) toast(`Updated ${repaired} game file(s).`, 'ok');
    if (mine !== verification) return;
    const gaps = gapsOf(r);
    if (gaps.count) drawRepairCard(gaps);
    else hideRepairCard();
}

// --- repair card ----------------------------------------------------------------------------------

// The last path component, cut to a line; a folder keeps its trailing slash (the separator cut off is the last one
// that has a character after it).
function shortName(g) {
    const i = Math.max(g.lastIndexOf('/', g.length - 2), g.lastIndexOf('\\', g.length - 2));
    return text(g.length > 1 && i >= 0 ? g.slice(i + 1) : g);
}

export function hideRepairCard() {
    document.getElementById(CARD_ID)?.remove();
}

// The repair card for a list of gap texts.
export function showRepairCard(gaps) {
    const gap = { count: 0, named: [] };
    for (const g of Array.isArray(gaps) ? gaps : []) {
        if (!hasText(g)) continue;
        gap.count++;
        if (gap.named.length < LIMITS.cardNamed) gap.named.push(fullText(g));
    }
    drawRepairCard(gap);
}

function drawRepairCard(gaps) {
    hideRepairCard();
    const shown = gaps.named.slice(0, LIMITS.cardNamed).map(shortName).join(', ');
    const short = shown + (gaps.count > LIMITS.cardNamed ? ' ' + moreText(gaps.count - LIMITS.cardNamed) : '');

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
    if (okReply(r)) {
        toast('Install repaired \u2014 all files verified.', 'ok');
        card.remove();
        verifyOwnedInstall();
        return;
    }
    fix.disabled = false;
    fix.textContent = 'Retry repair';
    const broken = firstPaths(r, 'still_broken', 3)
        .map((p) => text(p))
        .join(', ');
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
        const repaired = listOf(r, 'repaired').length;
        if (repaired) toast(`Updated ${repaired} of our game file(s).`, 'ok');
        if (gaps.count) {
            const named = gaps.named.map((g) => text(g)).join(', ');
            const more = gaps.count > LIMITS.messageNamed ? ' ' + moreText(gaps.count - LIMITS.messageNamed) : '';
            line('Problems found: ' + named + more);
            if (mine === verification) drawRepairCard(gaps);
        } else {
            line(`All ${num(r.checked)} files verified \u2014 install is healthy.`);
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
        if (okReply(r)) {
            toast('Diagnostics exported to your desktop.', 'ok');
            line(`Saved ${num(r.files)} file(s) \u2192 ${text(r.path, LIMITS.messageChars)}`);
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
        if (okReply(r)) {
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
