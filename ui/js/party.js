// Party: the poll that keeps the last known party; the party rail's views build on these names.
import { FALLBACK, HAS_BRIDGE, invoke, isObj } from './api.js';
import { SAVE } from './state.js';
import { sx } from './social.js';

export let partyData = null;
export let _lastPartyInv = null;

const POLL_MS = 5000;

if (!HAS_BRIDGE) {
    Object.assign(FALLBACK, {
        party_get: { ok: true, party: null, invite: null },
        career: { ok: true, name: 'Deyro', wins: 42, losses: 31, matches: [] },
        match_replay: { ok: false, error: 'No replay in preview.' },
    });
}

let started = false;
let polling = false;

export function renderParty() {}

export async function pollParty() {
    const token = (SAVE.session && SAVE.session.token) || null;
    if (token === null || polling) return;
    polling = true;
    try {
        const r = await invoke('party_get', { host: SAVE.settings.server, token });
        if (isObj(r) && r.ok) {
            partyData = r.party ?? null;
            _lastPartyInv = r.invite ?? null;
            renderParty(partyData, _lastPartyInv);
        }
    } catch {
        // keep what was shown
    } finally {
        polling = false;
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

export const partyInvite = (to) => sx('party_invite', { to });
export const partyJoin = (party) => sx('party_join', { party });
export const partyLeave = () => sx('party_leave', {});
export const partyReady = (ready) => sx('party_ready', { ready: !!ready });
export const partyKick = (who) => sx('party_kick', { who });
export const partyStart = () => sx('party_start', {});
