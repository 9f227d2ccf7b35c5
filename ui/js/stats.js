// Leaderboard, career card, post-match card and replay viewer; the views build on these names.
import { invoke, isObj } from './api.js';
import { SAVE, VIEW_SHOWN } from './state.js';

export const NATION_NAMES = Object.freeze({ 1: 'Earth', 2: 'Fire', 3: 'Water', 4: 'Air' });
export let boardData = [];

export const cap = (t) => {
    const s = t === null || t === undefined ? '' : String(t);
    return s ? s.charAt(0).toUpperCase() + s.slice(1) : s;
};

export async function loadBoard() {
    let r = null;
    try {
        r = await invoke('leaderboard', { host: String(SAVE.settings.server ?? '').trim() });
    } catch {
        r = null;
    }
    const rows = Array.isArray(r) ? r : isObj(r) && Array.isArray(r.board) ? r.board : null;
    if (rows) boardData = rows;
    renderBoard();
}

export const boardRows = () => boardData;
export function renderBoard() {}
export function _fillCareer() {}
export function openMyCareer() {}
export async function openReplay() {}
export function closeReplay() {}
export async function maybePostMatch() {}
export function showPostMatch() {}
export function hidePostMatch() {}

VIEW_SHOWN.ranks = renderBoard;
