// Party rail: the 5-second party poll, the party block of the social rail, its invite panel, the party actions
// and the launch into the party's room once the leader has started.
import {
    $,
    FALLBACK,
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
    outside,
    phrase,
} from './api.js';
import { SAVE, _srv, _tok, sx } from './state.js';
import { _frPrimed, frData, osNotify, statusText, dispName, updateSocialBadge, closeMenus } from './social.js';
import { toast } from './ui.js';
import { play } from './play.js';
import { renderMatchSide } from './match.js';

export let partyData = null;
export let _lastPartyInv = null;
export let _lastGo = 0;

const POLL_MS = 5000;
const SEARCH_ABOVE = 6;
const PRESENCE_RANK = Object.freeze({ 'in-game': 0, online: 1, away: 2, offline: 3 });
const STATES = ['in-game', 'online', 'away', 'offline'];

const T = Object.freeze({
    invited: ' invited you to their party',
    inviteLine: 'invites you to their party \u00B7 ',
    starting: 'Party starting \u2014 queuing you in\u2026',
    startingOwn: 'Starting party match\u2026',
    noStart: 'Could not start.',
    noFriends: 'No friends to invite \u2014 add some on the Home tab.',
});

// --- preview answers ------------------------------------------------------------------------------

const HOUR = 3600;

function previewReplay(now) {
    const who = [
        { n: 'Deyro', f: 4, r: 6, w: 0.9, p: 0 },
        { n: 'Zenith', f: 2, r: 7, w: -0.7, p: 2 },
        { n: 'VessaMain', f: 3, r: 4.5, w: 1.3, p: 4 },
    ];
    const frames = [];
    for (let i = 0; i < 64; i++) {
        const t = i * 0.25;
        frames.push({
            t,
            players: who.map((w, s) => {
                const dead = s === 2 && i >= 45;
                const h = dead ? 0 : Math.max(1, Math.round(400 - t * (12 + s * 9)));
                return {
                    s,
                    n: w.n,
                    f: w.f,
                    x: Math.cos(w.p + t * w.w) * w.r,
                    z: Math.sin(w.p + t * w.w) * w.r,
                    h,
                    hm: 400,
                    d: dead ? 1 : 0,
                    a: dead ? 'idle' : 'move',
                };
            }),
        });
    }
    return {
        ok: true,
        meta: { uid: 'demo', players: 3, end_reason: 'last-man', winners: ['Deyro'], duration: 16, when: now - HOUR },
        frames,
        events: [
            { t: 11, kind: 'kill', actor: 'Deyro', target: 'VessaMain' },
            { t: 6, kind: 'hit', actor: 'Deyro', target: 'Zenith', value: 30 },
            { t: 14, kind: 'hit', actor: 'Zenith', target: 'Deyro', value: 45 },
        ],
    };
}

if (!HAS_BRIDGE) {
    const now = Math.floor(Date.now() / 1000);
    const me = (isObj(SAVE.session) && typeof SAVE.session.name === 'string' && SAVE.session.name) || 'Deyro';
    const match = (ago, result, players, end) => ({
        uid: 'demo',
        when: now - ago * HOUR,
        result,
        players,
        end_reason: end,
    });
    Object.assign(FALLBACK, {
        party_get: {
            ok: true,
            party: {
                id: 'demo',
                members: [
                    { name: me, ready: true, leader: true, state: 'online' },
                    { name: 'BoulderKing', ready: false, leader: false, state: 'in-game' },
                ],
                pending: ['VessaMain'],
                size: 4,
                is_leader: true,
                status: 'idle',
                go_at: 0,
                room_code: 'party-7f3a2c',
            },
            invite: null,
        },
        career: {
            ok: true,
            matches: 48,
            wins: 31,
            losses: 17,
            winrate: 65,
            kills: 112,
            deaths: 63,
            kd: 1.78,
            damage: 18450,
            streak: 4,
            rating: 2351,
            nation: 'air',
            recent: [
                match(1, 'win', 4, 'last-man'),
                match(2, 'win', 2, 'timer'),
                match(25, 'loss', 4, 'last-man'),
                match(50, 'win', 3, 'last-man'),
            ],
        },
        match_replay: previewReplay(now),
    });
}

// --- small helpers --------------------------------------------------------------------------------

const stateWord = (s) => (STATES.includes(s) ? s : 'offline');
// Own entries only: a state such as "constructor" ranks with the unknown ones.
const rankOf = (s) => (typeof s === 'string' && Object.hasOwn(PRESENCE_RANK, s) ? PRESENCE_RANK[s] : 3);
const myName = () => (isObj(SAVE.session) ? fullText(SAVE.session.name) : '');
const collator = new Intl.Collator();

// The party's match size: a whole number from 2 to 4, else 4.
export function partySize(v) {
    const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
    return Number.isInteger(n) && n >= 2 && n <= 4 ? n : 4;
}

// Entries whose name can't be read are left out alone; the rest of the list stays.
const readable = (m) => isObj(m) && hasText(m.name);
const members = (p) => (isObj(p) && Array.isArray(p.members) ? p.members.filter(readable) : []);
const pendingNames = (p) => (isObj(p) && Array.isArray(p.pending) ? p.pending.map(fullText).filter(Boolean) : []);

// The party as the page keeps it: the answer's own, but for the members and invitees whose names can't be read,
// so neither the block nor the views that read the last known party meet them.
function takeParty(p) {
    if (!isObj(p)) return null;
    return { ...p, members: members(p), pending: Array.isArray(p.pending) ? p.pending.filter(hasText) : [] };
}

// An invitation counts only with an inviter's name to show.
const readInvite = (v) => (isObj(v) && fullText(v.from) !== '' ? v : null);

// --- answer order ---------------------------------------------------------------------------------

// Every poll and action gets a number when it is sent; an answer older than the last one applied, or one that
// comes back after the token changed or the player signed out, is dropped.
let sendSeq = 0;
let appliedSeq = 0;
let generation = 0;

function ticket() {
    return { seq: ++sendSeq, token: _tok(), gen: generation };
}

function current(tk) {
    return tk.gen === generation && tk.token !== null && tk.token === _tok() && tk.seq > appliedSeq;
}

// --- block ----------------------------------------------------------------------------------------

let panelOpen = false;
let panelSearch = '';

function inviteCard(invite) {
    const from = text(invite.from);
    const card = el('div', 'fr-invite party');
    const meta = el('div', 'meta');
    const who = el('b');
    who.append(outside(from));
    meta.append(who, el('span', '', T.inviteLine + partySize(invite.size) + '-player'));
    card.append(
        avatar(from),
        meta,
        button('ok', 'Join', '', () => partyJoin(invite.party_id)),
        // The invitation lapses on the gateway; the card goes when the poll stops reporting it.
        button('no', '\u2715', '', () => {}),
    );
    return card;
}

// A name as the block draws it: isolated from the words around it, its invisible characters shown.
function nameSpan(name) {
    const span = el('span', 'nm');
    span.append(outside(name));
    return span;
}

function memberRow(m, leading) {
    const name = fullText(m.name);
    const row = el('div', 'party-m ' + stateWord(m.state));
    if (m.leader === true) row.classList.add('leader');
    if (m.ready === true) row.classList.add('rdy');
    row.append(avatar(name), el('span', 'dot'), nameSpan(name));
    if (m.leader === true) {
        const crown = el('span', 'crown', '\uD83D\uDC51');
        crown.title = 'Leader';
        row.append(crown);
    }
    const rd = el('span', 'rd', m.ready === true ? 'Ready' : '\u2026');
    if (m.ready === true) rd.classList.add('on');
    row.append(rd);
    if (leading && m.leader !== true) row.append(button('kick', '\u2715', 'Remove', () => partyKick(name)));
    return row;
}

function pendingRow(name) {
    const row = el('div', 'party-m pending');
    row.append(avatar(name), el('span', 'dot'), nameSpan(name), el('span', 'rd', 'invited\u2026'));
    return row;
}

// Each with its sort keys worked out once, and its account name lower-cased for the search; in the friends' order.
function candidates(p) {
    const taken = new Set([...members(p).map((m) => fullText(m.name)), ...pendingNames(p)]);
    const friends = Array.isArray(frData.friends) ? frData.friends.filter(isObj) : [];
    return friends
        .filter((f) => fullText(f.name) && !taken.has(fullText(f.name)))
        .map((f) => ({ f, rank: rankOf(f.state), disp: dispName(f), key: text(f.name).toLowerCase() }));
}

const before = (a, b) => a.rank - b.rank || collator.compare(a.disp, b.disp);

// The first `k` rows in the panel's order, as a stable sort would put them, found in one pass that keeps only
// those: a poll over a list of any length never sorts it whole.
function firstRows(rows, k) {
    const top = [];
    for (const c of rows) {
        if (top.length === k && before(c, top[k - 1]) >= 0) continue;
        let lo = 0;
        let hi = top.length;
        while (lo < hi) {
            const mid = (lo + hi) >> 1;
            if (before(c, top[mid]) < 0) hi = mid;
            else lo = mid + 1;
        }
        top.splice(lo, 0, c);
        if (top.length > k) top.pop();
    }
    return top;
}

// The rows that match the search, as many as the panel draws, then a "+N more" line for the others.
function fillCandidates(list, rows) {
    const q = panelSearch.toLowerCase();
    const found = q === '' ? rows : rows.filter((c) => c.key.includes(q));
    list.replaceChildren();
    for (const { f, disp } of firstRows(found, LIMITS.candidateRows)) {
        const name = fullText(f.name);
        const row = el('div', 'pi-row ' + stateWord(f.state));
        const meta = el('div', 'meta');
        meta.append(nameSpan(disp), el('span', 'st', statusText(f)));
        row.append(
            avatar(name),
            el('span', 'dot'),
            meta,
            button('pi-add', 'Invite', '', () => partyInvite(name)),
        );
        row.addEventListener('click', (e) => {
            e.stopPropagation();
            partyInvite(name);
        });
        list.append(row);
    }
    if (found.length > LIMITS.candidateRows) list.append(moreLine(found.length - LIMITS.candidateRows));
}

function invitePanel(p) {
    const panel = el('div', 'party-invite');
    const head = el('div', 'pi-head');
    head.append(
        el('span', 'pi-t', 'Invite to party'),
        button('pi-x', '\u2715', 'Done', () => {
            panelOpen = false;
            panelSearch = '';
            renderParty(partyData, null);
        }),
    );
    panel.append(head);
    const list = el('div', 'pi-list');
    const rows = candidates(p);
    const friendCount = Array.isArray(frData.friends) ? frData.friends.length : 0;
    if (friendCount > SEARCH_ABOVE) {
        const search = el('input', 'pi-search');
        search.type = 'search';
        search.placeholder = 'Search friends\u2026';
        search.spellcheck = false;
        search.autocomplete = 'off';
        search.value = panelSearch;
        search.addEventListener('click', (e) => e.stopPropagation());
        search.addEventListener('input', () => {
            panelSearch = search.value;
            if (rows.length) fillCandidates(list, rows);
        });
        panel.append(search);
    }
    if (rows.length === 0) list.append(el('div', 'pi-empty', T.noFriends));
    else fillCandidates(list, rows);
    panel.append(list);
    return panel;
}

export function renderParty(party, invite) {
    const block = $('frParty');
    if (!block) return;
    // The search field is rebuilt with the block: its focus and caret move to the new one.
    const active = document.activeElement;
    const hadFocus = active && active.classList && active.classList.contains('pi-search') && block.contains(active);
    const caret = hadFocus ? [active.selectionStart, active.selectionEnd] : null;
    block.replaceChildren();
    if (readInvite(invite)) block.append(inviteCard(invite));
    if (!isObj(party)) return;
    const leading = party.is_leader === true;
    const size = partySize(party.size);
    const ms = members(party);
    const pend = pendingNames(party);
    const box = el('div', 'party');
    const head = el('div', 'party-head');
    head.append(
        el('span', 'pt', 'PARTY'),
        el('span', 'pc', `${ms.length}/${size}`),
        button('party-leave', 'Leave', 'Leave party', () => partyLeave()),
    );
    box.append(head);
    for (const m of ms.slice(0, LIMITS.memberRows)) box.append(memberRow(m, leading));
    if (ms.length > LIMITS.memberRows) box.append(moreLine(ms.length - LIMITS.memberRows));
    for (const name of pend.slice(0, LIMITS.pendingRows)) box.append(pendingRow(name));
    if (pend.length > LIMITS.pendingRows) box.append(moreLine(pend.length - LIMITS.pendingRows));
    if (leading) {
        if (panelOpen) {
            box.append(invitePanel(party));
        } else {
            for (let i = ms.length + pend.length; i < size; i++) {
                const slot = button('party-slot', '', '', () => {
                    panelOpen = true;
                    renderParty(partyData, invite);
                });
                slot.append(el('span', 'ps-plus', '+'), el('span', 'ps-l', 'Invite a friend'));
                box.append(slot);
            }
        }
    }
    const me = myName();
    const mine = ms.find((m) => fullText(m.name) === me);
    const ready = isObj(mine) && mine.ready === true;
    const acts = el('div', 'party-acts');
    const rdy = button('pa rdy', ready ? '\u2713 Ready' : 'Ready up', '', () => partyReady(!ready));
    if (ready) rdy.classList.add('on');
    acts.append(rdy);
    if (leading) acts.append(button('pa go', 'Start \u25B6', '', () => partyStart()));
    box.append(acts);
    block.append(box);
    if (caret) {
        const search = block.querySelector('.pi-search');
        if (search) {
            search.focus();
            try {
                search.setSelectionRange(caret[0], caret[1]);
            } catch {
                // a field type without a caret
            }
        }
    }
}

function refreshOthers() {
    try {
        updateSocialBadge();
    } catch {
        // the badge is best effort
    }
    try {
        renderMatchSide();
    } catch {
        // the rail redraws on its next change
    }
}

// --- poll -----------------------------------------------------------------------------------------

let started = false;
let polling = false;
let pollAgain = false;

function launchIfStarted(p) {
    if (!isObj(p) || p.status !== 'go') return;
    const go = p.go_at;
    if (typeof go !== 'number' || !Number.isFinite(go) || go <= _lastGo) return;
    _lastGo = go;
    toast(T.starting, 'ok');
    try {
        fireAndForget(play(fullText(p.room_code), partySize(p.size)));
    } catch {
        // the play flow reports its own failures
    }
}

// One poll at a time: a tick that finds one running is skipped; a start's poll runs right after it.
export async function pollParty(follow) {
    if (_tok() === null) {
        $('frParty')?.replaceChildren();
        return;
    }
    if (polling) {
        if (follow === true) pollAgain = true;
        return;
    }
    polling = true;
    const tk = ticket();
    let r = null;
    try {
        r = await invoke('party_get', { host: _srv(), token: tk.token });
    } catch {
        r = null;
    } finally {
        polling = false;
    }
    if (okReply(r) && current(tk)) {
        appliedSeq = tk.seq;
        const invite = readInvite(r.invite);
        const id = invite ? fullText(invite.party_id) + ':' + fullText(invite.from) : null;
        if (id !== null && id !== _lastPartyInv && _frPrimed) {
            // The tag's own call form: the inviter, then the page's words.
            const line = phrase(['', T.invited], invite.from);
            toast(line, 'ok');
            osNotify('Party invite', line);
        }
        _lastPartyInv = id;
        partyData = takeParty(r.party);
        renderParty(partyData, invite);
        refreshOthers();
        launchIfStarted(partyData);
    }
    if (pollAgain) {
        pollAgain = false;
        pollParty();
    }
}

export function startPartyPoll() {
    if (started) return;
    started = true;
    pollParty();
    setInterval(() => {
        if (!document.hidden) pollParty();
    }, POLL_MS);
}

// Sign-out: the party and the invitation identity are forgotten, so PLAY no longer acts for a party.
export function resetParty() {
    generation++;
    partyData = null;
    _lastPartyInv = null;
    panelOpen = false;
    panelSearch = '';
    $('frParty')?.replaceChildren();
    refreshOthers();
}

// --- actions --------------------------------------------------------------------------------------

async function act(cmd, args) {
    const tk = ticket();
    const r = await sx(cmd, args);
    if (tk.gen !== generation || tk.token !== _tok()) return null;
    if (okReply(r)) {
        if (tk.seq > appliedSeq) {
            appliedSeq = tk.seq;
            partyData = takeParty(r.party);
            renderParty(partyData, readInvite(r.invite));
            refreshOthers();
        }
        return r;
    }
    const why = errText(r, null);
    if (why) toast(why, 'err');
    return null;
}

export async function partyInvite(name) {
    try {
        closeMenus();
    } catch {
        // the rail's menus may not be open
    }
    const to = fullText(name);
    if (await act('party_invite', { to })) toast(phrase`Invited ${to} to your party`, 'ok');
}

export async function partyJoin(pid) {
    if (await act('party_join', { party: fullText(pid) })) toast('Joined the party', 'ok');
}

export const partyLeave = () => act('party_leave', {});
export const partyReady = (on) => act('party_ready', { ready: on === true });
export const partyKick = (name) => act('party_kick', { who: fullText(name) });

export async function partyStart() {
    const gen = generation;
    const r = await sx('party_start', {});
    if (gen !== generation) return;
    if (!okReply(r)) {
        toast(errText(r, T.noStart), 'err');
        return;
    }
    // The guard comes first, so the poll that reports "go" for this start launches nobody a second time.
    const go = num(r.go_at);
    if (go > _lastGo) _lastGo = go;
    toast(T.startingOwn, 'ok');
    const room = fullText(r.room_code);
    if (room) {
        try {
            fireAndForget(play(room, partySize(r.size)));
        } catch {
            // the play flow reports its own failures
        }
    }
    pollParty(true);
}
