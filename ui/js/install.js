// Game files actions; the game install card builds on these names.
import { HAS_BRIDGE, invoke } from './api.js';
import { SAVE } from './state.js';
import { found } from './boot.js';

export async function verifyOwnedInstall() {
    if (!HAS_BRIDGE || !found) return;
    const host = SAVE.session ? SAVE.session.server : SAVE.settings.server;
    try {
        await invoke('verify_install', { host: String(host ?? ''), full: false });
    } catch {
        // never fails
    }
}

export function showRepairCard() {}
export function hideRepairCard() {}
