// Social rail: presence heartbeat and friends list.
// The rail's full views (requests, blocked, profile cards, invitations) build on these names.
import { $, app, HAS_BRIDGE, invoke, isObj } from './api.js';
import { SAVE, VIEW_SHOWN, persist } from './state.js';
import { presenceStatus } from './play.js';
import { initials, nameHue } from './ui.js';

export const STATE_WORD = Object.freeze({ 'in-game': 'In game', online: 'Online', away: 'Away', offline: 'Offline' });
export let frData = null;
export let _frPrimed = false;

const HEARTBEAT_MS = 30000;
const PING_GAP_MS = 2000;

export const _tok = () => (SAVE.session && SAVE.session.token) || null;
export const _srv = () => SAVE.settings.server;

export async function sx(cmd, extra) {
    const token = _tok();
    if (token === null) return null;
    try {
        return await invoke(cmd, { host: _srv(), token, ...(extra || {}) });
    } catch {
        return null;
    }
}

// --- presence -------------------------------------------------------------------------------------

let lastPing = 0;
let heartbeat = null;

function sendPing() {
    const token = _tok();
    if (token === null) return;
    lastPing = Date.now();
    invoke('session_ping', { host: _srv(), token, status: presenceStatus() }).catch(() => {});
}

export function pingPresence() {
    if (Date.now() - lastPing < PING_GAP_MS) return;
    sendPing();
}

export function startPresence() {
    if (heartbeat !== null) return;
    sendPing();
    heartbeat = setInterval(sendPing, HEARTBEAT_MS);
}

// --- rail -----------------------------------------------------------------------------------------

export const dispName = (f) => (isObj(f) && f.nickname ? String(f.nickname) : isObj(f) ? String(f.name ?? '') : '');

export function relTime(sec) {
    if (!sec) return '';
    const d = Math.max(0, Math.floor(Date.now() / 1000 - Number(sec)));
    if (d < 60) return 'just now';
    if (d < 3600) return `${Math.floor(d / 60)}m ago`;
    if (d < 86400) return `${Math.floor(d / 3600)}h ago`;
    return `${Math.floor(d / 86400)}d ago`;
}

export function statusText(f) {
    const state = isObj(f) ? f.state : 'offline';
    if (state === 'offline' || !STATE_WORD[state]) {
        return isObj(f) && f.last_seen ? 'Last seen ' + relTime(f.last_seen) : 'Offline';
    }
    return STATE_WORD[state];
}

export function renderMe() {
    const name = SAVE.session ? String(SAVE.session.name ?? '') : '';
    const n = $('frMeName');
    if (n) n.textContent = name || 'Sign in';
    const st = $('frMeState');
    if (st) st.textContent = name ? 'Online' : 'Offline';
    const av = $('frMeAv');
    if (av) {
        av.textContent = name ? initials(name) : '?';
        av.style.setProperty('--ah', String(nameHue(name || '?')));
    }
}

function renderList() {
    const list = $('frList');
    const empty = $('frEmpty');
    if (!list) return;
    list.replaceChildren();
    const friends = isObj(frData) && Array.isArray(frData.friends) ? frData.friends : [];
    for (const f of friends) {
        if (!isObj(f)) continue;
        const row = document.createElement('div');
        row.className = 'fr-row ' + (STATE_WORD[f.state] ? f.state : 'offline');
        const av = document.createElement('span');
        av.className = 'fr-av';
        av.textContent = initials(dispName(f));
        av.style.setProperty('--ah', String(nameHue(f.name)));
        const name = document.createElement('span');
        name.className = 'fr-name';
        name.textContent = dispName(f);
        const state = document.createElement('span');
        state.className = 'fr-state';
        state.textContent = statusText(f);
        row.append(av, name, state);
        list.append(row);
    }
    const count = $('frCount');
    if (count) count.textContent = friends.length ? String(friends.length) : '';
    if (empty) empty.hidden = _tok() !== null;
}

let loading = false;

export async function loadFriends() {
    renderMe();
    const token = _tok();
    if (token === null) {
        frData = null;
        renderList();
        return;
    }
    if (loading) return;
    loading = true;
    let r = null;
    try {
        r = await invoke('friends_list', { host: _srv(), token });
    } catch {
        r = null;
    } finally {
        loading = false;
    }
    if (!isObj(r)) return;
    if (r.ok !== true) {
        if (typeof r.error === 'string' && r.error.includes('signed in') && SAVE.session) {
            SAVE.session.token = null;
            persist();
            frData = null;
            renderList();
        }
        return;
    }
    frData = r;
    _frPrimed = true;
    renderList();
}

export function isSocialOpen() {
    return !app.classList.contains('social-closed');
}

export function setSocialOpen(open) {
    app.classList.toggle('social-closed', !open);
    SAVE.settings.socialOpen = !!open;
    persist();
}

export function toggleSocial() {
    setSocialOpen(!isSocialOpen());
}

export function updateSocialBadge() {}
export function setTab() {}
export function loadRecent() {}
export function openProfile() {}
export function closeMenus() {}

export function osNotify(title, body) {
    if (!HAS_BRIDGE || !document.hidden) return;
    invoke('os_notify', { title: String(title), body: String(body) }).catch(() => {});
}

// --- wiring made at evaluation --------------------------------------------------------------------

VIEW_SHOWN.home = loadFriends;

if (SAVE.settings.socialOpen !== true) app.classList.add('social-closed');

$('frCollapse')?.addEventListener('click', (e) => {
    e.stopPropagation();
    setSocialOpen(false);
});
