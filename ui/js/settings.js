// Settings view: the gear's toggle, the controls filled from the saved settings, the resolution list, the HD switch
// and the account panel.
import {
    $,
    DEFAULT_SERVER,
    FALLBACK,
    invoke,
    isObj,
    text,
    fullText,
    initials,
    nameHue,
    okReply,
    outside,
} from './api.js';
import { SAVE, VIEW_SHOWN, persist, saveSettings } from './state.js';
import { curView, setView, toast } from './ui.js';
import { resolutions, hdAvailable, gsAvailable, ptAvailable } from './boot.js';
import { signOut, signOutEverywhere, setSessionPass } from './session.js';

// The view the gear returns to when it closes the Settings view.
export let _viewBeforeSettings = 'home';

const HD_REST = 'AI-upscaled arena set \u00B7 next launch';
const FALLBACK_RES = '1440x1080';

// Outside texts shown here (the account name, the gateway's refusals) are cut to what their line holds.
const setText = (id, t) => {
    const el = $(id);
    if (el) el.textContent = text(t);
};
const show = (id, on) => {
    const el = $(id);
    if (el) el.hidden = !on;
};

// --- resolution list ------------------------------------------------------------------------------

// Only pairs of two positive whole numbers make an option.
function pairs(list) {
    if (!Array.isArray(list)) return [];
    return list.filter(
        (p) => Array.isArray(p) && p.length >= 2 && [p[0], p[1]].every((n) => Number.isInteger(n) && n > 0),
    );
}

const resKey = (p) => `${p[0]}x${p[1]}`;

export function buildResolutions() {
    const sel = $('stRes');
    if (!sel) return;
    const listed = pairs(resolutions);
    const offered = listed.length ? listed : pairs(FALLBACK.load && FALLBACK.load.resolutions);
    sel.replaceChildren(
        ...offered.map((p) => {
            const opt = document.createElement('option');
            opt.value = resKey(p);
            opt.textContent = `${p[0]} \u00D7 ${p[1]}`;
            return opt;
        }),
    );
    const s = SAVE.settings;
    if (!offered.some((p) => resKey(p) === s.res)) {
        const keys = listed.map(resKey);
        s.res = keys.includes(FALLBACK_RES) ? FALLBACK_RES : keys.length ? keys[0] : FALLBACK_RES;
        persist();
    }
    sel.value = s.res;
}

// --- filling the controls -------------------------------------------------------------------------

function setToggle(id, on) {
    const el = $(id);
    if (!el) return;
    el.classList.toggle('on', !!on);
    el.setAttribute('aria-checked', on ? 'true' : 'false');
}

// A field the player may be typing in keeps its caret: it is written only when its text differs.
function setField(id, value) {
    const el = $(id);
    const v = value === null || value === undefined ? '' : String(value);
    if (el && el.value !== v) el.value = v;
}

export function syncDrawer() {
    const s = SAVE.settings;
    const name = isObj(SAVE.session) ? text(SAVE.session.name) : '';
    const signedIn = name !== '';

    show('drMe', signedIn);
    const me = $('drMeName');
    if (me) me.replaceChildren(signedIn ? outside(name) : 'Guest');
    setText('drMeState', signedIn ? 'Online' : 'Offline');
    const av = $('drMeAv');
    if (av) {
        av.textContent = signedIn ? initials(name) : '?';
        av.style.setProperty('--ah', String(nameHue(name || '?')));
    }

    show('acctSec', signedIn);
    show('acctBox', signedIn);
    if (!signedIn) {
        show('apDel', false);
        setText('apMsg', '');
        // No password typed for one account waits in the panel for the next one.
        for (const id of ['apCur', 'apNew', 'apDelPw']) setField(id, '');
    }

    setField('stServer', s.server);
    const sel = $('stRes');
    if (sel) sel.value = String(s.res ?? '');
    setToggle('stFs', s.fullscreen);
    setToggle('stHd', s.hd);
    setToggle('stSkip', s.skip_menu);
    setToggle('stGs', s.gamescope);
    setToggle('stProton', s.proton);
    if ($('stGamepad')) setToggle('stGamepad', s.gamepad);
    setField('stGsArgs', s.gamescope_args);

    show('stGsArgs', gsAvailable && !!s.gamescope);
    show('hdRow', hdAvailable);
    show('gsRow', gsAvailable);
    show('ptRow', ptAvailable);
}

// --- view toggle ----------------------------------------------------------------------------------

export function openSettings() {
    if (curView === 'settings') return;
    _viewBeforeSettings = curView;
    setView('settings');
}

export const openDrawer = openSettings;

export function closeDrawer() {
    if (curView === 'settings') setView(_viewBeforeSettings);
}

export function toggleSettings() {
    if (curView === 'settings') closeDrawer();
    else openSettings();
}

// --- HD textures ----------------------------------------------------------------------------------

// Clicks may overlap while `set_textures` runs. The back-end switches in the order the calls were sent, so the set
// that ends up active is the one of the newest call that succeeded (or the one before the clicks when none did).
// The switch shows the newest call that may still succeed, else that set; an answer that comes late never takes
// the switch away from the set that is really active. The answer that decides the switch sets the hint; the
// newest click's refusal puts the hint back at rest.
let hdSeq = 0;
// The newest call that succeeded, or the value before the first of the overlapping clicks.
let hdBase = { seq: 0, on: false };
// The calls still out: sequence number to the value they switch to.
const hdPending = new Map();

function hdShown() {
    let shown = hdBase;
    for (const [seq, on] of hdPending) if (seq > shown.seq) shown = { seq, on };
    return shown;
}

async function switchHd() {
    if (!hdAvailable) return;
    const s = SAVE.settings;
    if (hdPending.size === 0) hdBase = { seq: hdSeq, on: !!s.hd };
    const seq = ++hdSeq;
    const on = !s.hd;
    hdPending.set(seq, on);
    s.hd = on;
    persist();
    syncDrawer();
    setText('hdHint', 'switching\u2026');
    let failure = null;
    try {
        await invoke('set_textures', { hd: on });
    } catch (e) {
        failure = String(e);
    }
    hdPending.delete(seq);
    if (failure === null && seq > hdBase.seq) hdBase = { seq, on };
    const shown = hdShown();
    if (s.hd !== shown.on) {
        s.hd = shown.on;
        persist();
        syncDrawer();
    }
    if (failure === null) {
        if (shown.seq !== seq) return;
        setText('hdHint', on ? 'HD \u00B7 applies next launch' : 'original \u00B7 applies next launch');
        toast(
            on
                ? 'HD textures on \u2014 applies on next launch.'
                : 'Original textures restored \u2014 applies on next launch.',
            'ok',
        );
        return;
    }
    // Only the newest click's refusal is news; an older one was overtaken by a later click.
    if (seq !== hdSeq) return;
    setText('hdHint', HD_REST);
    toast(failure, 'err');
}

// --- account panel --------------------------------------------------------------------------------

// The account's name as the commands name it: whole, never cut.
const accountName = () => (isObj(SAVE.session) ? fullText(SAVE.session.name) : '');

async function ask(cmd, args) {
    try {
        return await invoke(cmd, args);
    } catch {
        return null;
    }
}

async function changePassword() {
    const cur = $('apCur');
    const nw = $('apNew');
    const current = cur ? cur.value : '';
    const next = nw ? nw.value : '';
    if (!current || !next) {
        setText('apMsg', 'Fill in both fields.');
        return;
    }
    const btn = $('apGo');
    if (btn) btn.disabled = true;
    const asking = SAVE.session;
    const r = await ask('account_change_password', {
        host: SAVE.settings.server,
        name: accountName(),
        current,
        new: next,
    });
    if (btn) btn.disabled = false;
    if (okReply(r)) {
        setText('apMsg', 'Password updated.');
        if (cur) cur.value = '';
        if (nw) nw.value = '';
        // The password kept for tickets is the signed-in account's: a change answered after another sign-in is not.
        if (SAVE.session === asking) setSessionPass(next);
        toast('Password updated.', 'ok');
    } else {
        setText('apMsg', (isObj(r) && text(r.error)) || 'Could not update password.');
    }
}

// Signs the page out whatever the answer (the session module's sign-out everywhere).
async function logoutAll() {
    const btn = $('apLogoutAll');
    if (btn) btn.disabled = true;
    try {
        await signOutEverywhere();
    } finally {
        if (btn) btn.disabled = false;
    }
}

function toggleDeleteBox() {
    const box = $('apDel');
    if (!box) return;
    box.hidden = !box.hidden;
    if (!box.hidden) $('apDelPw')?.focus();
}

async function deleteAccount() {
    const pw = $('apDelPw');
    const password = pw ? pw.value : '';
    if (!password) return;
    const btn = $('apDelGo');
    if (btn) btn.disabled = true;
    const asking = SAVE.session;
    const r = await ask('account_delete', { host: SAVE.settings.server, name: accountName(), password });
    if (btn) btn.disabled = false;
    if (okReply(r)) {
        if (pw) pw.value = '';
        toast('Your account has been deleted.', 'ok');
        // The deleted account is signed out; another one signed in meanwhile stays.
        if (SAVE.session !== asking) return;
        closeDrawer();
        signOut();
    } else {
        toast((isObj(r) && text(r.error)) || 'Could not delete account \u2014 check your password.', 'err');
    }
}

// --- wiring made at evaluation --------------------------------------------------------------------

function flip(key, allowed) {
    return () => {
        if (allowed && !allowed()) return;
        SAVE.settings[key] = !SAVE.settings[key];
        saveSettings();
        syncDrawer();
    };
}

function on(id, event, fn) {
    $(id)?.addEventListener(event, fn);
}

$('stServer')?.setAttribute('placeholder', DEFAULT_SERVER);

on('stServer', 'input', (e) => {
    SAVE.settings.server = e.target.value;
    saveSettings();
});
on('stRes', 'change', (e) => {
    SAVE.settings.res = e.target.value;
    saveSettings();
});
on('stGsArgs', 'input', (e) => {
    SAVE.settings.gamescope_args = e.target.value;
    saveSettings();
});
on('stFs', 'click', flip('fullscreen'));
on('stSkip', 'click', flip('skip_menu'));
on(
    'stGs',
    'click',
    flip('gamescope', () => gsAvailable),
);
on(
    'stProton',
    'click',
    flip('proton', () => ptAvailable),
);
on('stGamepad', 'click', flip('gamepad'));
on('stHd', 'click', () => switchHd());

on('apGo', 'click', () => changePassword());
on('apLogoutAll', 'click', () => logoutAll());
on('apDelete', 'click', () => toggleDeleteBox());
on('apDelGo', 'click', () => deleteAccount());

VIEW_SHOWN.settings = syncDrawer;
