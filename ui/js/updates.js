// Content update and launcher self-update prompts; the update dialog builds on these names.
import { $, invoke } from './api.js';
import { SAVE } from './state.js';

export let lastCheck = null;
export let lastSelfCheck = null;

export async function checkForUpdates(manual) {
    try {
        lastCheck = await invoke('check_updates', { host: String(SAVE.settings.server ?? '').trim() });
    } catch {
        lastCheck = null;
    }
    return lastCheck;
}

export async function checkLauncherUpdate() {
    try {
        lastSelfCheck = await invoke('check_self_update', {});
    } catch {
        lastSelfCheck = null;
    }
    return lastSelfCheck;
}

export async function installLauncherUpdate() {}
export async function applyContent() {}

export function setUpdateBtn(text, busy) {
    const t = $('updateText');
    if (t) t.textContent = String(text);
    $('checkUpdates')?.classList.toggle('busy', !!busy);
}

export function resetModal() {}

export function closeUpdateModal() {
    $('updateModal')?.setAttribute('aria-hidden', 'true');
}

export function fmtBytes(n) {
    const v = Number(n) || 0;
    if (v < 1024) return `${v} B`;
    if (v < 1024 * 1024) return `${(v / 1024).toFixed(1)} KB`;
    if (v < 1024 * 1024 * 1024) return `${(v / 1024 / 1024).toFixed(1)} MB`;
    return `${(v / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

$('updateLater')?.addEventListener('click', () => closeUpdateModal());
