// Character view, its roster mirror and the navigation underline; the view builds on these names.
import { isObj } from './api.js';
import { SAVE, VIEW_SHOWN } from './state.js';
import { sx } from './social.js';

export const CHARS = { list: [], active: null, loaded: false };
export const activeChar = () =>
    CHARS.loaded ? CHARS.list.find((c) => c && c.nation === CHARS.active) || null : null;

export async function loadCharacters() {
    const r = await sx('characters_list', {});
    if (!isObj(r) || !r.ok || !Array.isArray(r.characters)) return;
    CHARS.list = r.characters.filter(isObj).sort((a, b) => Number(a.nation) - Number(b.nation));
    const flagged = CHARS.list.find((c) => c.active === true);
    CHARS.active = r.active_nation ? r.active_nation : flagged ? flagged.nation : null;
    CHARS.loaded = true;
    renderCharacter();
    syncCharTab();
}

export async function maybeOnboard() {
    if (!SAVE.session) return;
    await loadCharacters();
}

export function renderCharacter() {}
export function syncCharTab() {}
export function toggleFlyFromCircle() {
    document.getElementById('navEl')?.classList.toggle('open');
}
export function layoutNavLine() {}
export function positionNavDot() {}

VIEW_SHOWN.character = loadCharacters;
