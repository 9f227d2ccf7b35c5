// Settings view; its cards and controls build on these names.
import { VIEW_SHOWN } from './state.js';
import { curView, setView } from './ui.js';

let returnTo = 'home';

export function buildResolutions() {}
export function syncDrawer() {}

export function openSettings() {
    if (curView === 'settings') return;
    returnTo = curView;
    setView('settings');
}

export const openDrawer = openSettings;

export function closeDrawer() {
    if (curView === 'settings') setView(returnTo);
}

export function toggleSettings() {
    if (curView === 'settings') closeDrawer();
    else openSettings();
}

VIEW_SHOWN.settings = syncDrawer;
