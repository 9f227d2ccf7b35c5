// Play flow: the PLAY button's label, the in-game flag and the presence word; the launch builds on these names.
import { app } from './api.js';

export let _inGame = false;
export let _status = '';

export function setStatus(text) {
    _status = typeof text === 'string' ? text : '';
}

export function setPlayLabel(text) {
    const label = app.querySelector('#play .play-label');
    if (label) label.textContent = String(text);
}

export function presenceStatus() {
    if (_inGame) return 'in game';
    if (_status === 'launching') return 'launching';
    return _status;
}

export async function play() {}
export async function armTicket() {
    return null;
}
export async function locate() {}
export function resetPlay() {
    _inGame = false;
    _status = '';
}
