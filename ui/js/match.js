// Match view: the play tree and the bottom call-to-action; the view's own rendering builds on these names.
import { $, app } from './api.js';
import { SAVE, VIEW_SHOWN } from './state.js';

if (typeof SAVE.match.bot !== 'string' || !SAVE.match.bot) SAVE.match.bot = 'vessa';

export function updateCTA() {
    // PLAY shows on the Match view; the view's own leaf logic refines this.
    app.classList.toggle('show-play', app.dataset.view === 'match');
}

export function renderPlayTree() {
    updateCTA();
}
export const syncMatch = renderPlayTree;
export function playGoto() {
    renderPlayTree();
}
export const treeAtLeaf = () => false;
export function onCTA() {}
export function renderMatchSide() {}
export async function loadMyRank() {}
export function renderRankCard() {}
export async function rankedQueue() {}
export async function rankedCancel() {}
export function setPlayMode(mode) {
    SAVE.settings.playMode = ['quick', 'ranked', 'custom', 'bots'].includes(mode) ? mode : 'quick';
    updateCTA();
}

VIEW_SHOWN.match = renderPlayTree;

$('play')?.addEventListener('click', () => onCTA());
