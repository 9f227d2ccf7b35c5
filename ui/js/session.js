// The sign-in gate, session restore, sign-out and the forgotten-password box.
import { $, DEFAULT_SERVER, LINE_MAX, fireAndForget, invoke, isObj, text, phrase, okReply } from './api.js';
import { SAVE, onTokenRefused, persist, saveSettings, _srv, _tok } from './state.js';
import { showChip, toast, acctMenu } from './ui.js';
import { startPresence, loadFriends } from './social.js';
import { maybeOnboard } from './character.js';
import { _status } from './play.js';
import { closeDrawer } from './settings.js';
import { resetParty } from './party.js';
import { loadBoard } from './stats.js';

export const loginEl = $('login');
export let sessionPass = '';

const SIGN_IN_TEXT = 'SIGN IN \u25BA';
const DEAD_TOKEN = 'signed in';
// The secret store refused the session's token: signed in now, signed out at the next start.
const TOKEN_NOT_KEPT =
    'Signed in for now \u2014 this sign-in won\u2019t be remembered: the desktop\u2019s secret store refused it.';
onTokenRefused(() => toast(TOKEN_NOT_KEPT, 'err'));
const RESET_SENT = 'If an account with an email on file exists, a reset link is on its way \u2014 check your inbox.';

const field = (id) => $(id) || { value: '', focus() {} };
const setText = (id, t) => {
    const el = $(id);
    if (el) el.textContent = t;
};

export function setSessionPass(text) {
    sessionPass = typeof text === 'string' ? text : '';
}

// The gate's state from here on is its own class: the head's mark of a saved session (head.js), which kept it
// closed until now, ends.
const endResumeMark = () => document.documentElement.classList.remove('resumed');

function showGate() {
    loginEl?.classList.remove('hide');
    endResumeMark();
}

function hideGate() {
    loginEl?.classList.add('hide');
    endResumeMark();
}

function afterSession() {
    startPresence();
    loadFriends();
    maybeOnboard();
}

// A saved session without a usable name counts as none: the gate would hide while the bar reads "Sign in".
function dropNamelessSession() {
    const s = SAVE.session;
    if (s === null || (isObj(s) && typeof s.name === 'string' && s.name !== '')) return;
    SAVE.session = null;
    persist();
    fillGateServer();
}

export async function restoreSession() {
    dropNamelessSession();
    const s = SAVE.session;
    if (!s) {
        showChip(null);
        setTimeout(() => field('liUser').focus(), 60);
        loadFriends();
        return;
    }
    showChip(s.name);
    hideGate();
    if (s.token) {
        const token = s.token;
        let r = null;
        try {
            r = await invoke('session_ping', { host: SAVE.settings.server, token, status: _status });
        } catch {
            r = null;
        }
        // The answer judges the token it was asked with: once the player has signed out, signed in again or the
        // token has been renewed meanwhile, it drops nothing and opens no gate.
        const asked = SAVE.session === s && s.token === token;
        if (asked && isObj(r) && r.ok === false && typeof r.error === 'string' && r.error.includes(DEAD_TOKEN)) {
            s.token = null;
            persist();
            field('liUser').value = text(s.name);
            showGate();
            toast('Your session expired \u2014 sign in once to keep playing.', 'err');
        }
    }
    afterSession();
}

// The gateway's spelling of the account name, when it is a name: a text that fits a line. The name is the account's
// identity in every later command and in the saved record, so one that is no text or longer than a line could hold
// is not cut (that would name another account) but not taken: the typed name stands.
const spelledName = (v) => (typeof v === 'string' && v.length <= LINE_MAX ? v : '');

// A sign-in in flight takes no second one (Enter in the password field while the first is pending).
let signingIn = false;

export async function signIn() {
    if (signingIn) return;
    const name = field('liUser').value.trim();
    const server = field('liServer').value.trim() || DEFAULT_SERVER;
    const password = field('liPass').value;
    const btn = $('liGo');
    if (!name) {
        setText('liErr', 'Enter a username.');
        field('liUser').focus();
        return;
    }
    signingIn = true;
    if (btn) {
        btn.disabled = true;
        btn.textContent = '\u2026';
    }
    try {
        const r = await invoke('gw_login', { host: server, username: name, password });
        if (isObj(r) && r.ok) {
            const account = spelledName(r.screen_name) || name;
            SAVE.session = { name: account, server, token: null };
            SAVE.settings.server = server;
            persist();
            sessionPass = password;
            setText('liErr', '');
            showChip(account);
            hideGate();
            field('liPass').value = '';
            toast(phrase`Signed in as ${account}`, 'ok');
            await openSession(server, account, password);
            // The server the player signed in at also serves the leaderboard, if it has not come yet.
            loadBoard();
            afterSession();
        } else {
            setText('liErr', (isObj(r) && text(r.error)) || 'Login failed.');
        }
    } catch (e) {
        setText('liErr', String(e));
    } finally {
        signingIn = false;
        if (btn) {
            btn.disabled = false;
            btn.textContent = SIGN_IN_TEXT;
        }
    }
}

async function openSession(host, username, password) {
    try {
        const r = await invoke('session_login', { host, username, password });
        if (isObj(r) && r.ok && typeof r.token === 'string' && r.token && SAVE.session) {
            SAVE.session.token = r.token;
            persist();
        }
    } catch {
        // Signed in without a token: tickets then come from the password of this run.
    }
}

export function signOut() {
    const s = SAVE.session;
    if (s && s.token) {
        fireAndForget(invoke('session_logout', { host: SAVE.settings.server, token: s.token }));
    }
    SAVE.session = null;
    sessionPass = '';
    persist();
    resetParty();
    field('liPass').value = '';
    setText('liErr', '');
    showChip(null);
    acctMenu?.classList.remove('open');
    showGate();
    field('liUser').focus();
    loadFriends();
}

export async function signOutEverywhere() {
    const token = _tok();
    let r = null;
    try {
        r = await invoke('session_logout_all', { host: _srv(), token });
    } catch {
        r = null;
    }
    toast(okReply(r) ? 'Signed out on every device.' : 'Signed out.', 'ok');
    closeDrawer();
    signOut();
}

// --- forgotten password ---------------------------------------------------------------------------

function toggleForgot() {
    const box = $('fpw');
    if (!box) return;
    box.hidden = !box.hidden;
    if (!box.hidden) {
        field('fpwId').value = field('liUser').value.trim();
        field('fpwId').focus();
        setText('fpwMsg', '');
    }
}

async function sendReset() {
    const ident = field('fpwId').value.trim();
    if (!ident) {
        setText('fpwMsg', 'Enter your email or username.');
        return;
    }
    const btn = $('fpwGo');
    if (btn) btn.disabled = true;
    const host = field('liServer').value.trim() || SAVE.settings.server;
    try {
        await invoke('account_forgot', { host, ident });
    } catch {
        // the same message follows every request
    }
    setText('fpwMsg', RESET_SENT);
    if (btn) btn.disabled = false;
}

// The gate's server field: the signed-in session's server, else the saved one. Filled at evaluation too, so a
// sign-in after a failed `load` keeps the player's server instead of falling back to the default host.
export function fillGateServer() {
    const server = $('liServer');
    if (!server) return;
    const s = SAVE.session;
    const own = isObj(s) && typeof s.server === 'string' ? s.server : '';
    server.value = own || String(SAVE.settings.server ?? '');
}

$('liServer')?.setAttribute('placeholder', DEFAULT_SERVER);
fillGateServer();
$('liGo')?.addEventListener('click', () => signIn());
$('liUser')?.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') $('liPass')?.focus();
});
$('liPass')?.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') signIn();
});
$('liServer')?.addEventListener('input', (e) => {
    SAVE.settings.server = e.target.value.trim();
    saveSettings();
});
$('liForgot')?.addEventListener('click', (e) => {
    e.preventDefault();
    toggleForgot();
});
$('fpwGo')?.addEventListener('click', () => sendReset());
$('fpwId')?.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') sendReset();
});
