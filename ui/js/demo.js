// Preview harness: in a plain browser (no launcher around the page), index.html?demo=STATE drives the page into
// a named screen state on the preview answers, for screenshots and design review. Inside the launcher's window
// it does nothing.
import { DEFAULT_SERVER, HAS_BRIDGE, app, $ } from './api.js';
import { SAVE } from './state.js';
import { openAcctMenu, setView, showChip, toast } from './ui.js';
import { loginEl } from './session.js';
import {
    _outInvites,
    frData,
    loadFriends,
    loadRecent,
    openProfile,
    renderInvites,
    setSocialOpen,
    setTab,
} from './social.js';
import { openDrawer, openSettings } from './settings.js';
import { renderRankCard, setPlayMode } from './match.js';
import { showRepairCard } from './install.js';
import { openMyCareer, openReplay, showPostMatch } from './stats.js';
import { pollParty } from './party.js';

const DEMO_NAME = 'Deyro';
const DEMO_TOKEN = 'preview-session-token';

// The settings view is shown again at these times, so it stays in front of the asynchronous session restore.
const SETTINGS_AGAIN_MS = [400, 900, 1600];
const PARTY_SLOT_MS = 120;
const RANK_CARD_MS = 60;
const WAIT_MS = 60000;

const DEMO_RANK = Object.freeze({
    ok: true,
    ranked: true,
    tier_name: 'Gold',
    division_name: 'II',
    lp: 64,
    rating: 1340,
    wins: 23,
    losses: 17,
    streak: 3,
});

const REPAIR_GAPS = Object.freeze(['VxMath.dll', 'CK2.dll', 'NMO/menu.nmo', 'game/Textures/', 'VSL.dll']);

function postMatch() {
    showPostMatch(
        { uid: 'demo', when: Math.floor(Date.now() / 1000), result: 'win', players: 4, end_reason: 'last-man' },
        { kills: 10, deaths: 5, damage: 4320, rating: 1201, streak: 0 },
        { kills: 13, deaths: 6, damage: 5480, rating: 1234, streak: 3 },
        {
            xpGain: 262,
            goldGain: 12,
            duration: 103,
            dmgRows: [
                ['Sableth 1', 612],
                ['Zephyra', 430],
                ['VessaMain', 118],
            ],
        },
    );
}

function matchMode(mode) {
    setView('match');
    setPlayMode(mode);
}

// The profile shown by "profile": the first friend who is neither a favourite nor offline, else the first one.
function profileFriend() {
    const list = frData.friends;
    return list.find((f) => f.favorite !== true && f.state !== 'offline') || list[0];
}

// What each state does once the friends list has loaded. Looked up as an own key only: the state named in the
// address is compared with these names and never used otherwise.
const ACTIONS = {
    friends: () => {},
    requests: () => setTab('requests'),
    blocked: () => setTab('blocked'),
    add: () => {
        const panel = $('frAdd');
        if (panel) panel.hidden = false;
        return loadRecent();
    },
    menu: () => document.querySelector('#frList .fr-row .fr-more')?.click(),
    profile: () => openProfile(profileFriend()),
    invite: () => toast('BoulderKing invited you to a match', 'ok'),
    career: () => openMyCareer(),
    replay: () => openReplay('demo'),
    party: () => pollParty(true),
    partyinvite: async () => {
        await pollParty(true);
        setTimeout(() => document.querySelector('.party-slot')?.click(), PARTY_SLOT_MS);
    },
    waiting: () => {
        // Shown only: no watch is started for it, so it never asks the server and never times out by itself.
        _outInvites.push({ to: 'VessaMain', disp: 'VessaMain', room: 'x', size: 2, deadline: Date.now() + WAIT_MS });
        renderInvites();
    },
    leaderboard: () => setView('ranks'),
    settings: () => openSettings(),
    match: () => setView('match'),
    character: () => setView('character'),
    training: () => matchMode('bots'),
    bots: () => matchMode('bots'),
    ranked: () => {
        matchMode('ranked');
        setTimeout(() => renderRankCard({ ...DEMO_RANK }), RANK_CARD_MS);
    },
    custom: () => matchMode('custom'),
    help: () => $('cbHow')?.click(),
    account: () => openDrawer(),
    acctmenu: () => {
        setSocialOpen(true);
        openAcctMenu();
    },
    repair: () => showRepairCard([...REPAIR_GAPS]),
    postmatch: () => postMatch(),
};

// The state the address asks for, or null when demo mode is not asked for: the word demo right after the "?"
// or after an "&", as a bare word or as the parameter `demo` (whose empty value means "friends").
function demoQuery(search) {
    const q = String(search || '').replace(/^\?/, '');
    if (!/(^|&)demo(=|&|$)/.test(q)) return null;
    const params = new URLSearchParams(q);
    return { state: params.get('demo') || 'friends', closed: params.has('closed') };
}

// Closes the rail at once: its slide is a transition, which is skipped for this one change.
function closeRailNow() {
    const rail = document.querySelector('.social');
    if (rail) rail.style.transition = 'none';
    app.classList.add('social-closed');
    if (rail) {
        void rail.offsetWidth;
        rail.style.transition = '';
    }
}

export async function runDemoHarness() {
    if (HAS_BRIDGE) return;
    const q = demoQuery(location.search);
    if (q === null) return;
    if (q.closed) closeRailNow();
    const wizard = $('cloneWizard');
    if (wizard) wizard.hidden = true;
    if (q.state === 'forgot') {
        const user = $('liUser');
        if (user) user.value = DEMO_NAME;
        $('liForgot')?.click();
        return;
    }
    // Set in memory, not written to storage here (and a later save drops the token, as for every session).
    SAVE.session = { name: DEMO_NAME, server: DEFAULT_SERVER, token: DEMO_TOKEN };
    showChip(DEMO_NAME);
    if (loginEl) {
        loginEl.classList.add('hide');
        loginEl.style.display = 'none';
    }
    setView('home');
    if (q.state === 'settings') {
        openSettings();
        for (const ms of SETTINGS_AGAIN_MS) setTimeout(() => setView('settings'), ms);
    }
    await loadFriends();
    const act = Object.prototype.hasOwnProperty.call(ACTIONS, q.state) ? ACTIONS[q.state] : ACTIONS.friends;
    await act();
}
