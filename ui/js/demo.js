// Preview harness: drives the page into a named state in a plain browser (?demo=STATE).
import { DEFAULT_SERVER, HAS_BRIDGE, app, $ } from './api.js';
import { SAVE } from './state.js';
import { showChip, setView, toast } from './ui.js';
import { loginEl } from './session.js';
import { loadFriends } from './social.js';
import { openSettings } from './settings.js';

function demoState() {
    const q = location.search.replace(/^\?/, '');
    if (!/(^|&)demo(=|&|$)/.test(q)) return null;
    return new URLSearchParams(q).get('demo') || 'friends';
}

export async function runDemoHarness() {
    if (HAS_BRIDGE) return;
    const state = demoState();
    if (state === null) return;
    if (new URLSearchParams(location.search).has('closed')) app.classList.add('social-closed');
    const wizard = $('cloneWizard');
    if (wizard) wizard.hidden = true;
    if (state === 'forgot') {
        const user = $('liUser');
        if (user) user.value = 'Deyro';
        $('liForgot')?.click();
        return;
    }
    SAVE.session = { name: 'Deyro', server: DEFAULT_SERVER, token: 'preview-session-token' };
    showChip('Deyro');
    if (loginEl) {
        loginEl.classList.add('hide');
        loginEl.style.display = 'none';
    }
    setView('home');
    if (state === 'settings') {
        openSettings();
        for (const ms of [400, 900, 1600]) setTimeout(() => setView('settings'), ms);
    }
    await loadFriends();
    if (state === 'invite') toast('BoulderKing invited you to a match', 'ok');
    else if (state === 'leaderboard') setView('ranks');
    else if (state === 'match' || state === 'training' || state === 'bots') setView('match');
    else if (state === 'character') setView('character');
}
