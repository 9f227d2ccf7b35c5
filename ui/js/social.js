// Social rail: friends, requests, blocked players, presence heartbeat, notifications and match invitations.
import {
    $,
    app,
    HAS_BRIDGE,
    LIMITS,
    invoke,
    isObj,
    el,
    button,
    text,
    fullText,
    hasText,
    num,
    okReply,
    errText,
    fireAndForget,
    moreLine,
    avatar,
    initials,
    nameHue,
    outside,
    phrase,
    plainLine,
    firstChars,
} from './api.js';
import { SAVE, VIEW_SHOWN, persist, _srv, _tok, sx } from './state.js';
import { play, presenceStatus } from './play.js';
import { toast } from './ui.js';
import { sessionPass } from './session.js';
import { renderMatchSide } from './match.js';
import { _lastPartyInv, partyInvite } from './party.js';
import { _fillCareer } from './stats.js';

export const STATE_WORD = Object.freeze({
    'in-game': 'In a match',
    online: 'Online',
    away: 'Away',
    offline: 'Offline',
});

export const GROUPS = Object.freeze([
    { key: 'fav', heading: 'Favorites', has: (f) => isFav(f) },
    { key: 'in-game', heading: 'In a match', has: (f) => !isFav(f) && f.state === 'in-game' },
    { key: 'online', heading: 'Online', has: (f) => !isFav(f) && f.state === 'online' },
    { key: 'away', heading: 'Away', has: (f) => !isFav(f) && f.state === 'away' },
    { key: 'offline', heading: 'Offline', has: (f) => !isFav(f) && f.state === 'offline' },
]);

const TABS = ['friends', 'requests', 'blocked'];
const HEARTBEAT_MS = 30000;
const PING_GAP_MS = 2000;
const POLL_MS = 20000;
const SEARCH_FROM = 6;
const MENU_MARGIN = 8;
const MENU_GAP = 6;
const INVITE_WAIT_MS = 60000;
const INVITE_CHECK_MS = 3000;
// How long past its deadline an invitation waits for the answer of a check that asked about it in time: a gateway
// request's own time limit, so a check that never answers ends the wait all the same.
const INVITE_LATE_ANSWER_MS = 10000;
const DEAD_TOKEN = 'signed in';

const T = Object.freeze({
    signInLine: 'Sign in to add friends and see who\u2019s online.',
    unreachable: 'Couldn\u2019t reach the social server. ',
    retry: 'Retry',
    reconnectAgain: 'Sign out and back in to reconnect.',
    reconnected: 'Reconnected.',
    stillUnreachable: 'Still can\u2019t reach the social server.',
    noMatch: 'No friends match your search.',
    noFriendsLead: 'No friends yet \u2014 hit ',
    noFriendsAdd: '+ Add',
    noFriendsTail: ' to find someone by name.',
    noRequests: 'No pending requests.',
    noBlocked: 'You haven\u2019t blocked anyone.',
    recentLabel: 'Recently played with',
});

// --- small helpers --------------------------------------------------------------------------------

const isFav = (f) => f.favorite === true;
const stateWord = (s) => (typeof s === 'string' && Object.hasOwn(STATE_WORD, s) ? s : 'offline');
const sizeOf = (v, fallback) => (Number.isInteger(v) && v > 0 ? v : fallback);
const signedIn = () => isObj(SAVE.session) && typeof SAVE.session.name === 'string' && SAVE.session.name !== '';

// --- presentation used by other views -------------------------------------------------------------

export const dispName = (f) => (isObj(f) ? text(f.nickname) || text(f.name) : '');

export function relTime(sec) {
    const s = num(sec);
    if (!s) return '';
    const d = Math.max(0, Math.floor(Date.now() / 1000 - s));
    if (d < 60) return 'just now';
    if (d < 3600) return `${Math.floor(d / 60)}m ago`;
    if (d < 86400) return `${Math.floor(d / 3600)}h ago`;
    return `${Math.floor(d / 86400)}d ago`;
}

export function statusText(f) {
    const state = isObj(f) ? f.state : undefined;
    if (state === 'offline') {
        const ago = relTime(f.last_seen);
        return ago ? 'Last seen ' + ago : 'Offline';
    }
    return typeof state === 'string' && Object.hasOwn(STATE_WORD, state) ? STATE_WORD[state] : 'Offline';
}

export function osNotify(title, body) {
    if (!HAS_BRIDGE || !document.hidden) return;
    try {
        fireAndForget(invoke('os_notify', { title: plainLine(title), body: plainLine(body) }));
    } catch {
        // notifications are best effort
    }
}

// --- module state ---------------------------------------------------------------------------------

const emptyData = () => ({ me: '', friends: [], incoming: [], outgoing: [], invites: [], blocked: [], counts: {} });

export let frData = emptyData();
export let frTab = 'friends';
export let frSearch = '';
export let frRecent = [];
export let presenceTimer = null;
export let _lastPing = 0;
export let _frPrimed = false;
export let _seenInc = new Set();
export let _seenInv = new Set();

// The names the latest notice of each kind named: drawn wherever they stand in their list, so the entry a notice
// tells of has its controls at hand.
let pinnedInc = [];
let pinnedInv = [];

// The lists drawn a page at a time: the page's size, the name an entry is pinned by, the names pinned, the redraw
// that shows another page; and where each stands, the index of its open page's first entry.
const byName = (e) => fullText(e.name);
const PAGED = Object.freeze({
    incoming: { max: LIMITS.requestRows, nameOf: byName, pinned: () => pinnedInc, redraw: () => renderTab() },
    outgoing: { max: LIMITS.requestRows, nameOf: byName, pinned: () => [], redraw: () => renderTab() },
    blocked: { max: LIMITS.blockedRows, nameOf: byName, pinned: () => [], redraw: () => renderTab() },
    invites: {
        max: LIMITS.inviteCards,
        nameOf: (e) => fullText(e.from),
        pinned: () => pinnedInv,
        redraw: () => renderInvites(),
    },
});
const pageAt = { incoming: 0, outgoing: 0, blocked: 0, invites: 0 };
// The words of a paged list's line on its last page, which leads back to the first.
const FIRST_PAGE = 'Back to the first page';
const FIRST_PAGE_TITLE = 'Show the first page again';
// The account the remembered pages, pins and announced names belong to: another one starts them afresh.
let memoryOf = null;

// A page left at or past the end of a list that shrank (or emptied, and so was not drawn) starts over.
function keepPagesInside() {
    for (const key of Object.keys(pageAt)) if (pageAt[key] >= frData[key].length) pageAt[key] = 0;
}

// Each friends request gets a number; only the newest one's reply is drawn.
let frSeq = 0;
let recentSeq = 0;
let reconnecting = false;

function resetMemory() {
    _frPrimed = false;
    _seenInc = new Set();
    _seenInv = new Set();
    pinnedInc = [];
    pinnedInv = [];
    for (const key of Object.keys(pageAt)) pageAt[key] = 0;
}

// The entries of a reply's list whose name field has a text: one that can't be read is left out alone.
function listOf(r, key, field) {
    return Array.isArray(r[key]) ? r[key].filter((e) => isObj(e) && hasText(e[field])) : [];
}

function takeReply(r) {
    return {
        me: fullText(r.me),
        friends: listOf(r, 'friends', 'name'),
        incoming: listOf(r, 'incoming', 'name'),
        outgoing: listOf(r, 'outgoing', 'name'),
        invites: listOf(r, 'invites', 'from'),
        blocked: listOf(r, 'blocked', 'name'),
        counts: isObj(r.counts) ? r.counts : {},
    };
}

// --- presence -------------------------------------------------------------------------------------

function _pingNow() {
    const token = _tok();
    if (token === null) return;
    _lastPing = Date.now();
    try {
        fireAndForget(invoke('session_ping', { host: _srv(), token, status: presenceStatus() }));
    } catch {
        // presence is fire-and-forget
    }
}

export function pingPresence() {
    if (Date.now() - _lastPing < PING_GAP_MS) return;
    _pingNow();
}

export function startPresence() {
    if (presenceTimer !== null) return;
    _pingNow();
    presenceTimer = setInterval(_pingNow, HEARTBEAT_MS);
}

// --- own header, open state and badge -------------------------------------------------------------

export function renderMe() {
    const name = signedIn() ? text(SAVE.session.name) : '';
    const av = $('frMeAv');
    if (av) {
        av.textContent = name ? initials(name) : '?';
        av.style.setProperty('--ah', String(nameHue(name || '?')));
    }
    const n = $('frMeName');
    if (n) n.replaceChildren(name ? outside(name) : 'Sign in');
    const st = $('frMeState');
    if (st) st.textContent = name ? 'Online' : 'Offline';
    $('frMe')?.classList.toggle('online', !!name);
}

export function isSocialOpen() {
    return !app.classList.contains('social-closed');
}

// Closed, the rail is out of sight but still in the page: made inert, its controls leave the tab order and take
// no keys, and a control that held the focus lets go of it.
function railInert(closed) {
    const body = $('friends');
    if (!body) return;
    body.toggleAttribute('inert', closed);
    if (closed && body.contains(document.activeElement)) document.activeElement.blur();
}

export function setSocialOpen(open) {
    app.classList.toggle('social-closed', !open);
    railInert(!open);
    SAVE.settings.socialOpen = !!open;
    persist();
    updateSocialBadge();
}

export function toggleSocial() {
    setSocialOpen(!isSocialOpen());
}

export function updateSocialBadge() {
    const badge = $('socialBadge');
    if (!badge) return;
    const n =
        frData.incoming.length +
        frData.invites.length +
        (_lastPartyInv !== null && _lastPartyInv !== undefined ? 1 : 0);
    badge.textContent = n > 9 ? '9+' : String(n);
    badge.hidden = n <= 0 || isSocialOpen();
}

// --- loading, empty state and reconnect -----------------------------------------------------------

function show(id, on) {
    const node = $(id);
    if (node) node.hidden = !on;
}

function frShowEmpty() {
    closeMenus();
    frData = emptyData();
    show('frTabs', false);
    show('frSearch', false);
    show('frInvites', false);
    $('frList')?.replaceChildren();
    $('frInvites')?.replaceChildren();
    const count = $('frCount');
    if (count) count.textContent = '';
    show('frAdd', false);
    show('frAddToggle', false);
    const line = $('frEmpty');
    if (line) {
        if (signedIn()) {
            const link = el('a', 'fr-retry', T.retry);
            link.href = '#';
            link.addEventListener('click', (e) => {
                e.preventDefault();
                retrySocial();
            });
            line.replaceChildren(T.unreachable, link);
        } else {
            line.textContent = T.signInLine;
        }
        line.hidden = false;
    }
    renderMe();
    updateSocialBadge();
    renderMatchSide();
}

// One notice and one desktop notification per new name, or, for more than a few at once, one for them all.
function tell(names, title, one, many) {
    const lines =
        names.length > LIMITS.announceNames
            ? [many(names.length)]
            : names.map((n) => one(text(n, LIMITS.announceNameChars)));
    for (const line of lines) {
        toast(line, 'ok');
        osNotify(title, line);
    }
}

function announce() {
    // A name the reply lists twice is one request or one inviter: announced once.
    const inc = [...new Set(frData.incoming.map((e) => fullText(e.name)))];
    const inv = [...new Set(frData.invites.map((e) => fullText(e.from)))];
    if (_frPrimed) {
        const newInc = inc.filter((n) => !_seenInc.has(n));
        const newInv = inv.filter((n) => !_seenInv.has(n));
        // A notice that counts names instead names none.
        if (newInc.length) pinnedInc = newInc.length > LIMITS.announceNames ? [] : newInc;
        if (newInv.length) pinnedInv = newInv.length > LIMITS.announceNames ? [] : newInv;
        tell(
            newInc,
            'Friend request',
            (n) => phrase`${n} wants to be your friend`,
            (k) => `${k} players want to be your friend`,
        );
        tell(
            newInv,
            'Match invite',
            (n) => phrase`${n} invited you to a match`,
            (k) => `${k} players invited you to a match`,
        );
    }
    _seenInc = new Set(inc);
    _seenInv = new Set(inv);
    _frPrimed = true;
}

export async function loadFriends() {
    renderMe();
    const token = _tok();
    if (token === null) {
        frSeq++;
        if (!signedIn()) forgetSentInvites();
        frShowEmpty();
        resetMemory();
        return;
    }
    show('frEmpty', false);
    show('frAddToggle', true);
    show('frTabs', true);
    show('frInvites', true);
    const seq = ++frSeq;
    let r;
    try {
        r = await invoke('friends_list', { host: _srv(), token });
    } catch {
        return;
    }
    // A reply for a session that has ended or changed meanwhile, or overtaken by a newer request, is stale.
    if (seq !== frSeq || _tok() !== token) return;
    if (!okReply(r)) {
        if (isObj(r) && typeof r.error === 'string' && r.error.includes(DEAD_TOKEN)) {
            if (isObj(SAVE.session)) SAVE.session.token = null;
            persist();
            frShowEmpty();
            resetMemory();
        }
        return;
    }
    const account = fullText(SAVE.session?.name);
    if (account !== memoryOf) {
        resetMemory();
        memoryOf = account;
    }
    frData = takeReply(r);
    applyTabRule();
    announce();
    renderSocial();
    renderMatchSide();
}

async function retrySocial() {
    if (!signedIn() || reconnecting) return;
    if (!sessionPass) {
        toast(T.reconnectAgain, 'err');
        return;
    }
    const session = SAVE.session;
    reconnecting = true;
    let r = null;
    try {
        r = await invoke('session_login', { host: _srv(), username: session.name, password: sessionPass });
    } catch {
        r = null;
    } finally {
        reconnecting = false;
    }
    if (SAVE.session !== session) return;
    if (okReply(r) && typeof r.token === 'string' && r.token) {
        session.token = r.token;
        persist();
        startPresence();
        loadFriends();
        toast(T.reconnected, 'ok');
    } else {
        toast(T.stillUnreachable, 'err');
    }
}

// --- redraw ---------------------------------------------------------------------------------------

function searchShown() {
    return frTab === 'friends' && frData.friends.length >= SEARCH_FROM;
}

function applyTabRule() {
    show('frSearch', searchShown());
}

function renderSocial() {
    const count = $('frCount');
    if (count) {
        const total = frData.friends.length;
        count.textContent = total ? `${num(frData.counts.online)}/${total} online` : '';
    }
    const req = $('frReqBadge');
    if (req) {
        const n = frData.incoming.length;
        req.textContent = String(n);
        req.hidden = n === 0;
    }
    renderInvites();
    renderTab();
    updateSocialBadge();
}

function renderTab() {
    const list = $('frList');
    if (!list) return;
    keepPagesInside();
    list.replaceChildren();
    if (frTab === 'requests') renderRequests(list);
    else if (frTab === 'blocked') renderBlocked(list);
    else renderFriends(list);
}

function groupRow(heading, n) {
    const row = el('div', 'fr-grp');
    row.append(el('span', 'fr-grp-h', heading), el('span', 'fr-grp-n', String(n)));
    return row;
}

function nameLine(f) {
    const line = el('div', 'fr-name');
    line.append(outside(dispName(f)));
    if (text(f.nickname)) {
        const acct = el('small', 'fr-acct');
        acct.append('(', outside(f.name), ')');
        line.append(' ', acct);
    }
    return line;
}

function friendRow(f) {
    const state = stateWord(f.state);
    const row = el('div', 'fr-row');
    row.classList.add(state);
    const dot = el('i', 'dot');
    dot.title = STATE_WORD[state];
    const body = el('div', 'fr-text');
    body.append(nameLine(f), el('div', 'fr-state', statusText(f)));
    const acts = el('span', 'fr-acts');
    acts.append(
        button('fr-inv', '\u2694', 'Invite to a match', () => inviteFriend(f)),
        button('fr-more', '\u22EF', 'More', (e) => openMenu(f, e.currentTarget)),
    );
    row.append(avatar(f.name), dot, body, acts);
    if (isFav(f)) {
        const star = el('span', 'fr-star', '\u2605');
        star.title = 'Favorite';
        row.append(star);
    }
    row.addEventListener('click', () => openProfile(f));
    row.addEventListener('contextmenu', (e) => {
        e.preventDefault();
        openMenu(f, row);
    });
    return row;
}

function noneLine(list, ...parts) {
    const line = el('div', 'fr-none');
    line.append(...parts);
    list.append(line);
}

function renderFriends(list) {
    const q = searchShown() ? frSearch.toLowerCase() : '';
    const friends = frData.friends.filter(
        (f) => !q || text(f.name).toLowerCase().includes(q) || text(f.nickname).toLowerCase().includes(q),
    );
    if (!friends.length) {
        if (frData.friends.length) noneLine(list, T.noMatch);
        else noneLine(list, T.noFriendsLead, el('b', '', T.noFriendsAdd), T.noFriendsTail);
        return;
    }
    // Groups in order until the rows run out; a heading counts its whole group, the line at the end the rest.
    let room = LIMITS.friendRows;
    let rest = 0;
    for (const g of GROUPS) {
        const members = friends.filter(g.has);
        if (!members.length) continue;
        if (room === 0) {
            rest += members.length;
            continue;
        }
        const head = groupRow(g.heading, members.length);
        head.dataset.group = g.key;
        const drawn = members.slice(0, room);
        list.append(head, ...drawn.map(friendRow));
        room -= drawn.length;
        rest += members.length - drawn.length;
    }
    if (rest) list.append(moreLine(rest));
}

function simpleRow(name, ...controls) {
    const row = el('div', 'fr-row fr-simple');
    const shown = el('div', 'fr-name');
    shown.append(outside(name));
    row.append(avatar(name), shown, ...controls);
    return row;
}

// A bounded page of the list `key` (one of PAGED), each entry drawn by `row`: the page from where the list stands,
// and before it the pinned entries that stand outside it. The "+N more" line counts what is left undrawn and opens
// the next page, and after the last page the first again, so every entry is reached in turn.
function appendPaged(list, entries, key, row) {
    const { max, nameOf, pinned, redraw } = PAGED[key];
    if (pageAt[key] >= entries.length) pageAt[key] = 0;
    const at = pageAt[key];
    const page = entries.slice(at, at + max);
    const pins = new Set(pinned());
    for (const e of page) pins.delete(nameOf(e));
    // Each pinned name once, at its first place outside the page.
    const first = pins.size ? entries.filter((e, i) => (i < at || i >= at + max) && pins.delete(nameOf(e))) : [];
    for (const e of first) list.append(row(e));
    page.forEach((e, i) => {
        const node = row(e);
        if (i === 0) node.dataset.page = key;
        list.append(node);
    });
    const left = entries.length - first.length - page.length;
    if (left <= 0) return;
    const last = at + max >= entries.length;
    const open = () => {
        // The line is drawn anew with the page: a key press that opened it leaves the focus on the new one.
        const focused = document.activeElement === line;
        pageAt[key] = last ? 0 : at + max;
        redraw();
        const again = list.querySelector(`.fr-rest[data-list="${key}"]`);
        if (focused) again?.focus({ preventScroll: true });
        // The new page is read from its top, not from where the old one's end had scrolled the list.
        showFromTop(list, list.querySelector(`[data-page="${key}"]`));
    };
    // On the last page the line leads back to entries already seen, and says so.
    const line = last ? button('fr-rest', FIRST_PAGE, FIRST_PAGE_TITLE, open) : moreLine(left, { onOpen: open });
    line.dataset.list = key;
    list.append(line);
}

// Scrolls the list that holds `list` (itself or the rail around it) so that `top` stands at its top edge.
function showFromTop(list, top) {
    if (!top) return;
    let box = list;
    while (
        box &&
        box !== document.body &&
        !(box.scrollHeight > box.clientHeight && /auto|scroll/.test(getComputedStyle(box).overflowY))
    )
        box = box.parentElement;
    if (!box || box === document.body) return;
    box.scrollTop += top.getBoundingClientRect().top - box.getBoundingClientRect().top;
}

function renderRequests(list) {
    const { incoming, outgoing } = frData;
    if (!incoming.length && !outgoing.length) {
        noneLine(list, T.noRequests);
        return;
    }
    if (incoming.length) {
        list.append(groupRow('Wants to be friends', incoming.length));
        appendPaged(list, incoming, 'incoming', (e) => {
            const name = fullText(e.name);
            const row = simpleRow(
                name,
                button('ok', '\u2713', 'Accept', () => respondRequest(name, true)),
                button('no', '\u2715', 'Decline', () => respondRequest(name, false)),
            );
            row.classList.add('fr-req', 'in');
            return row;
        });
    }
    if (outgoing.length) {
        list.append(groupRow('Sent', outgoing.length));
        appendPaged(list, outgoing, 'outgoing', (e) => {
            const name = fullText(e.name);
            const row = simpleRow(
                name,
                el('span', 'fr-tag', 'pending'),
                button('no', '\u2715', 'Cancel', () => cancelRequest(name)),
            );
            row.classList.add('fr-req', 'out');
            return row;
        });
    }
}

function renderBlocked(list) {
    if (!frData.blocked.length) {
        noneLine(list, T.noBlocked);
        return;
    }
    appendPaged(list, frData.blocked, 'blocked', (e) => {
        const name = fullText(e.name);
        const row = simpleRow(
            name,
            button('btn fr-unblock', 'Unblock', '', () => unblockPlayer(name)),
        );
        row.classList.add('fr-blocked');
        return row;
    });
}

export function setTab(t) {
    if (!TABS.includes(t)) return;
    closeMenus();
    frTab = t;
    pageAt.incoming = pageAt.outgoing = pageAt.blocked = 0;
    for (const b of document.querySelectorAll('#frTabs [data-tab]')) b.classList.toggle('on', b.dataset.tab === t);
    applyTabRule();
    if (_tok() !== null) renderSocial();
}

// --- context menu and nickname editor (one element) -----------------------------------------------

let menu = null;

function menuEl() {
    if (menu) return menu;
    menu = el('div', 'fr-menu');
    menu.hidden = true;
    app.append(menu);
    return menu;
}

function hideMenu() {
    if (menu) menu.hidden = true;
}

// Measured while laid out but invisible, so the size is real (a menu that is not displayed measures 0 × 0).
function placeMenu(x, y, anchor) {
    const m = menuEl();
    m.style.visibility = 'hidden';
    m.style.left = '0px';
    m.style.top = '0px';
    m.hidden = false;
    const w = m.offsetWidth;
    const h = m.offsetHeight;
    let left = x;
    let top = y;
    if (anchor) {
        left = anchor.left;
        top = anchor.bottom + MENU_GAP;
        if (top + h > window.innerHeight - MENU_MARGIN) top = anchor.top - h - MENU_GAP;
    }
    left = Math.max(MENU_MARGIN, Math.min(left, window.innerWidth - w - MENU_MARGIN));
    top = Math.max(MENU_MARGIN, top);
    m.style.left = `${left}px`;
    m.style.top = `${top}px`;
    m.style.visibility = '';
}

function menuItem(icon, label, cls, action) {
    const b = el('button', 'fr-mi' + (cls ? ' ' + cls : ''));
    b.type = 'button';
    b.append(el('span', 'fr-mi-ic', icon), el('span', 'fr-mi-label', label));
    b.addEventListener('click', (e) => {
        e.stopPropagation();
        hideMenu();
        action();
    });
    return b;
}

function openMenu(f, anchorEl) {
    const m = menuEl();
    m.className = 'fr-menu';
    const fav = isFav(f);
    m.replaceChildren(
        menuItem('\u2694', 'Invite to a match', '', () => inviteFriend(f)),
        menuItem('\uD83C\uDF89', 'Invite to party', '', () => partyInvite(fullText(f.name))),
        menuItem(fav ? '\u2605' : '\u2606', fav ? 'Remove favorite' : 'Add favorite', '', () => toggleFavorite(f)),
        menuItem('\u270E', 'Set nickname', '', () => openNickEditor(f)),
        menuItem('\uD83D\uDC64', 'View profile', '', () => openProfile(f)),
        el('div', 'fr-sep'),
        menuItem('\u2715', 'Remove friend', 'danger', () => removeFriend(fullText(f.name))),
        menuItem('\u2298', 'Block', 'danger', () => blockPlayer(fullText(f.name))),
    );
    placeMenu(0, 0, anchorEl.getBoundingClientRect());
}

function openNickEditor(f) {
    const m = menuEl();
    m.className = 'fr-menu fr-nick';
    const field = el('input', 'fr-nick-field');
    field.type = 'text';
    field.maxLength = LIMITS.nicknameChars;
    field.placeholder = 'nickname';
    field.spellcheck = false;
    field.autocomplete = 'off';
    field.value = firstChars(fullText(f.nickname), LIMITS.nicknameChars);
    const save = () => {
        hideMenu();
        setNickname(fullText(f.name), field.value);
    };
    field.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') save();
        else if (e.key === 'Escape') hideMenu();
    });
    m.replaceChildren(field, button('btn fr-nick-save', 'Save', '', save));
    const rail = $('social')?.getBoundingClientRect() || { left: 0, top: 0 };
    placeMenu(rail.left + 20, rail.top + 80, null);
    field.focus();
}

// --- profile card ---------------------------------------------------------------------------------

let modal = null;
let card = null;
// The account name of the friend the open card shows, whole.
let cardName = null;

function modalEl() {
    if (modal) return modal;
    modal = el('div', 'fr-modal');
    modal.hidden = true;
    const back = el('div', 'fr-modal-back');
    back.addEventListener('click', () => closeProfile());
    modal.append(back);
    app.append(modal);
    return modal;
}

function closeProfile() {
    if (!modal) return;
    modal.hidden = true;
    // The content goes with the card, so a late career answer for it has nowhere to land.
    card?.remove();
    card = null;
    cardName = null;
}

function profileRow(label, value) {
    const row = el('div', 'prow');
    row.append(el('span', '', label), el('b', '', value));
    return row;
}

function favLabel(on) {
    return on ? '\u2605 Favorited' : '\u2606 Favorite';
}

export function openProfile(f) {
    if (!isObj(f)) return;
    hideMenu();
    const m = modalEl();
    card?.remove();
    const state = stateWord(f.state);
    const c = el('div', 'fr-pcard');
    c.dataset.name = text(f.name);
    const title = el('div', 'fr-ptitle');
    title.append(outside(dispName(f)));
    if (text(f.nickname)) title.append(' (', outside(f.name), ')');
    const status = el('div', 'fr-pstate', statusText(f));
    status.classList.add(state);
    const rows = el('div', 'prows');
    rows.append(profileRow('Status', STATE_WORD[state]));
    const seen = relTime(f.last_seen);
    if (seen) rows.append(profileRow('Last seen', seen));
    // A time outside the range of a date has no day to show.
    const since = num(f.since) ? new Date(num(f.since) * 1000) : null;
    if (since && !Number.isNaN(since.getTime())) rows.append(profileRow('Friends since', since.toLocaleDateString()));
    c.append(
        button('fr-x', '\u2715', 'Close', () => closeProfile()),
        avatar(f.name, true),
        title,
        status,
        rows,
    );
    if (f.self !== true) {
        const first = el('div', 'fr-pacts');
        const fav = button('btn fr-pfav', favLabel(isFav(f)), '', () => toggleFavorite(f));
        first.append(
            button('btn fr-pinv', '\u2694 Invite to match', '', () => {
                closeProfile();
                inviteFriend(f);
            }),
            fav,
            button('btn fr-pnick', '\u270E Nickname', '', () => {
                closeProfile();
                openNickEditor(f);
            }),
        );
        const second = el('div', 'fr-pacts');
        second.append(
            button('btn fr-prem', 'Remove friend', '', () => {
                closeProfile();
                removeFriend(fullText(f.name));
            }),
            button('btn danger fr-pblock', 'Block', '', () => {
                closeProfile();
                blockPlayer(fullText(f.name));
            }),
        );
        c.append(first, second);
    }
    card = c;
    cardName = fullText(f.name);
    m.append(c);
    m.hidden = false;
    try {
        fireAndForget(_fillCareer(c, cardName));
    } catch {
        // the card keeps its own rows
    }
}

export function closeMenus() {
    hideMenu();
    closeProfile();
}

// --- actions --------------------------------------------------------------------------------------

async function addByName() {
    const field = $('frAddName');
    const name = field ? field.value.trim() : '';
    if (!name) return;
    const r = await sx('friend_request', { to: name });
    if (okReply(r)) {
        if (field) field.value = '';
        toast(r.accepted === true ? phrase`${name} is now your friend` : phrase`Friend request sent to ${name}`, 'ok');
        loadFriends();
        loadRecent();
    } else {
        toast(errText(r, 'Could not send request.'), 'err');
    }
}

async function addRecent(name) {
    const r = await sx('friend_request', { to: name });
    if (!okReply(r)) return;
    toast(phrase`Friend request sent to ${name}`, 'ok');
    loadFriends();
    loadRecent();
}

async function respondRequest(from, accept) {
    const r = await sx('friend_respond', { from, accept });
    if (okReply(r)) {
        toast(accept ? phrase`${from} is now your friend` : 'Request declined', 'ok');
        loadFriends();
    } else {
        toast(errText(r, 'Failed.'), 'err');
    }
}

async function cancelRequest(to) {
    const r = await sx('friend_cancel', { to });
    if (okReply(r)) loadFriends();
    else toast(errText(r, 'Failed.'), 'err');
}

async function removeFriend(who) {
    const r = await sx('friend_remove', { who });
    if (!okReply(r)) return;
    closeMenus();
    toast(phrase`Removed ${who}`, 'ok');
    loadFriends();
}

async function blockPlayer(who) {
    const r = await sx('friend_block', { who });
    if (okReply(r)) {
        closeMenus();
        toast(phrase`Blocked ${who}`, 'ok');
        loadFriends();
    } else {
        toast(errText(r, 'Failed.'), 'err');
    }
}

async function unblockPlayer(who) {
    const r = await sx('friend_unblock', { who });
    if (!okReply(r)) return;
    toast(phrase`Unblocked ${who}`, 'ok');
    loadFriends();
}

async function toggleFavorite(f) {
    const on = !isFav(f);
    const who = fullText(f.name);
    const r = await sx('friend_favorite', { who, on });
    if (!okReply(r)) {
        toast(errText(r, 'Sign in to manage favorites.'), 'err');
        return;
    }
    f.favorite = on;
    toast(on ? phrase`Added ${dispName(f)} to favorites` : 'Removed favorite', 'ok');
    if (card && cardName === who) {
        const b = card.querySelector('.fr-pfav');
        if (b) b.textContent = favLabel(on);
    }
    loadFriends();
}

async function setNickname(who, typed) {
    const nickname = fullText(typed).trim();
    const r = await sx('friend_nickname', { who, nickname });
    if (!okReply(r)) return;
    toast(nickname ? 'Nickname set' : 'Nickname cleared', 'ok');
    loadFriends();
}

// --- add panel and recent co-players --------------------------------------------------------------

function toggleAdd() {
    const panel = $('frAdd');
    if (!panel) return;
    panel.hidden = !panel.hidden;
    if (!panel.hidden) {
        $('frAddName')?.focus();
        loadRecent();
    }
}

export async function loadRecent() {
    const seq = ++recentSeq;
    const r = await sx('friends_recent', {});
    if (seq !== recentSeq) return;
    const area = $('frRecent');
    // A failed answer empties the area: the chips drawn before may belong to an account signed out since. Only
    // the entries that get a chip are kept, and an entry without a readable name gets none.
    const all = okReply(r) && Array.isArray(r.recent) ? r.recent : [];
    frRecent = [];
    for (const entry of all) {
        if (frRecent.length === LIMITS.recentNames) break;
        if (hasText(isObj(entry) ? entry.name : entry)) frRecent.push(entry);
    }
    if (!area) return;
    area.replaceChildren();
    if (!frRecent.length) return;
    area.append(el('div', 'fr-recent-h', T.recentLabel));
    for (const entry of frRecent) {
        const name = fullText(isObj(entry) ? entry.name : entry);
        const chip = button('fr-chip', '', '', () => addRecent(name));
        const shown = el('span', 'fr-chip-name');
        shown.append(outside(name));
        chip.append(avatar(name), shown);
        area.append(chip);
    }
}

// --- match invitations ----------------------------------------------------------------------------

// Sent and not yet settled, in the order sent, at most one per friend. Changed in place: other views hold it.
export const _outInvites = [];
export let _outInviteTimer = null;
// The invitations the check in flight asks about, or null when none runs. An acceptance that check reports counts
// although its answer comes after the deadline: the friend accepted in time.
let asking = null;
// Each waiting invitation's own timer, which ends it at its deadline whether or not a check is running then, or,
// when the check in flight asked about it, once that check has answered or its late answer can no longer come.
const deadlineTimers = new Map();
const lateInvites = new WeakSet();

function dropInvite(entry) {
    const i = _outInvites.indexOf(entry);
    if (i >= 0) _outInvites.splice(i, 1);
    clearTimeout(deadlineTimers.get(entry));
    deadlineTimers.delete(entry);
}

// A sign-out leaves no invitation waiting: the next account would see its cards, and the watch would ask about
// them with that account's token.
function forgetSentInvites() {
    for (const e of [..._outInvites]) dropInvite(e);
    stopInviteWatch();
}

function timeOut(e) {
    sx('invite_cancel', { to: e.to });
    dropInvite(e);
    toast(phrase`Invite to ${e.disp} timed out`, 'err');
}

// Ends every invitation whose deadline has come (and `ending`, whose own timer has run, whatever the clock reads):
// withdrawn on the gateway, announced, its card gone. One the check in flight asked about waits for that answer,
// at most the late answer's time.
function expireInvites(ending) {
    const now = Date.now();
    const due = _outInvites.filter((x) => x === ending || (now >= x.deadline && !lateInvites.has(x)));
    let ended = 0;
    for (const e of due) {
        if (asking !== null && asking.has(e) && !lateInvites.has(e)) {
            lateInvites.add(e);
            clearTimeout(deadlineTimers.get(e));
            deadlineTimers.set(
                e,
                setTimeout(() => expireInvites(e), INVITE_LATE_ANSWER_MS),
            );
            continue;
        }
        timeOut(e);
        ended++;
    }
    if (!_outInvites.length) stopInviteWatch();
    if (ended) renderInvites();
}

function launch(room, size) {
    try {
        fireAndForget(play(room, size));
    } catch {
        // the play flow reports its own failures
    }
}

export async function inviteFriend(f) {
    closeMenus();
    if (!isObj(f)) return;
    const to = fullText(f.name);
    const room = typeof SAVE.settings.room === 'string' ? SAVE.settings.room.trim() : '';
    const size = sizeOf(SAVE.settings.queue, 2);
    const r = await sx('invite_send', { to, room, size });
    if (!okReply(r)) {
        toast(errText(r, 'Could not invite.'), 'err');
        return;
    }
    const disp = dispName(f);
    for (const old of _outInvites.filter((e) => e.to === to)) dropInvite(old);
    const entry = {
        to,
        disp,
        room: typeof r.room_code === 'string' && r.room_code ? r.room_code : room,
        size: sizeOf(r.size, size),
        deadline: Date.now() + INVITE_WAIT_MS,
    };
    _outInvites.push(entry);
    deadlineTimers.set(
        entry,
        setTimeout(() => expireInvites(entry), INVITE_WAIT_MS),
    );
    toast(phrase`Invite sent to ${disp} \u2014 waiting for them to accept\u2026`, 'ok');
    renderInvites();
    startInviteWatch();
}

export function startInviteWatch() {
    if (_outInviteTimer !== null || !_outInvites.length) return;
    _outInviteTimer = setInterval(pollOutgoingInvites, INVITE_CHECK_MS);
    pollOutgoingInvites();
}

export function stopInviteWatch() {
    if (_outInviteTimer !== null) clearInterval(_outInviteTimer);
    _outInviteTimer = null;
}

export async function pollOutgoingInvites() {
    if (!_outInvites.length) {
        stopInviteWatch();
        return;
    }
    expireInvites();
    if (!_outInvites.length) return;
    // One check at a time: a tick that finds one in flight only runs the deadlines above.
    if (asking !== null) return;
    const asked = new Set(_outInvites);
    asking = asked;
    let r;
    try {
        r = await sx('invite_outgoing', {});
    } finally {
        asking = null;
    }
    // The live list: an entry withdrawn, timed out or replaced while the check ran is not judged by it. One whose
    // deadline passed while it ran is judged by it once: accepted, it launches; otherwise its wait is over.
    const judged = _outInvites.filter((x) => asked.has(x));
    const rows = okReply(r) && Array.isArray(r.invites) ? r.invites.filter(isObj) : null;
    for (const e of judged) {
        const g = rows === null ? undefined : rows.find((x) => x.to === e.to);
        if (g && g.accepted === true) {
            dropInvite(e);
            toast(phrase`${e.disp} accepted \u2014 launching!`, 'ok');
            launch(typeof g.room_code === 'string' && g.room_code ? g.room_code : e.room, sizeOf(g.size, e.size));
        } else if (rows !== null && !g) {
            dropInvite(e);
            toast(phrase`${e.disp} declined your invite`, 'err');
        } else if (lateInvites.has(e)) {
            timeOut(e);
        }
    }
    if (!_outInvites.length) stopInviteWatch();
    renderInvites();
}

export function cancelInvite(name) {
    const entry = _outInvites.find((e) => e.to === name);
    if (entry) dropInvite(entry);
    sx('invite_cancel', { to: name });
    if (!_outInvites.length) stopInviteWatch();
    toast(phrase`Invite to ${entry ? entry.disp : name} cancelled`, 'ok');
    renderInvites();
}

export async function acceptInvite(iv, btn) {
    if (!isObj(iv)) return;
    if (btn) btn.disabled = true;
    const from = fullText(iv.from);
    const r = await sx('invite_respond', { from, accept: true });
    if (okReply(r) && typeof r.room_code === 'string' && r.room_code) {
        toast(phrase`Joining ${from}\u2019s match\u2026`, 'ok');
        launch(r.room_code, sizeOf(r.size, sizeOf(iv.size, 2)));
    } else {
        toast(errText(r, 'That invite expired.'), 'err');
    }
    if (btn) btn.disabled = false;
    loadFriends();
}

export async function declineInvite(iv) {
    if (!isObj(iv)) return;
    await sx('invite_respond', { from: fullText(iv.from), accept: false });
    loadFriends();
}

function inviteCard(cls, name, shown, line, ...controls) {
    const c = el('div', cls);
    const body = el('div', 'fr-invite-text');
    const who = el('b');
    who.append(outside(shown));
    body.append(who, el('small', '', line));
    c.append(avatar(name), body, ...controls);
    return c;
}

export function renderInvites() {
    const strip = $('frInvites');
    if (!strip) return;
    keepPagesInside();
    strip.replaceChildren();
    for (const e of _outInvites) {
        strip.append(
            inviteCard(
                'fr-invite out',
                e.to,
                e.disp,
                `waiting to accept\u2026 \u00B7 ${sizeOf(e.size, 2)}-player`,
                el('span', 'ld-spin'),
                // A card outlived by its invitation (ended meanwhile) withdraws nothing.
                button('no', '\u2715', 'Cancel invite', () => {
                    if (_outInvites.includes(e)) cancelInvite(e.to);
                }),
            ),
        );
    }
    appendPaged(strip, frData.invites, 'invites', (iv) => {
        const from = text(iv.from);
        const join = button('ok', 'Join', 'Accept', () => acceptInvite(iv, join));
        return inviteCard(
            'fr-invite',
            from,
            from,
            `invites you \u00B7 ${sizeOf(iv.size, 2)}-player`,
            join,
            button('no', '\u2715', 'Decline', () => declineInvite(iv)),
        );
    });
}

// --- wiring made at evaluation --------------------------------------------------------------------

VIEW_SHOWN.home = loadFriends;

if (SAVE.settings.socialOpen !== true) {
    app.classList.add('social-closed');
    railInert(true);
}

setInterval(() => {
    if (!document.hidden && _tok() !== null) loadFriends();
}, POLL_MS);

$('frCollapse')?.addEventListener('click', (e) => {
    e.stopPropagation();
    setSocialOpen(false);
});

for (const b of document.querySelectorAll('#frTabs [data-tab]')) {
    b.addEventListener('click', () => setTab(b.dataset.tab));
}

$('frSearch')?.addEventListener('input', (e) => {
    frSearch = e.target.value;
    if (frTab === 'friends' && _tok() !== null) renderTab();
});

$('frAddToggle')?.addEventListener('click', () => toggleAdd());
$('frAddBtn')?.addEventListener('click', () => addByName());
$('frAddName')?.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') addByName();
    else if (e.key === 'Escape') show('frAdd', false);
});

// Captured, so a click that a control keeps to itself still closes the menu; the click that opens the menu or
// the editor runs after this and so is never taken for an outside click.
document.addEventListener(
    'click',
    (e) => {
        if (menu && !menu.hidden && !menu.contains(e.target)) hideMenu();
    },
    true,
);

document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') closeMenus();
});
