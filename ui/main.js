// Entry: fixes the order in which the page's modules are evaluated, then starts the page.
import './js/api.js';
import './js/state.js';
import { setElement, wireWindow } from './js/ui.js';
import { startParticles } from './js/fx.js';
import { restoreSession } from './js/session.js';
import './js/social.js';
import './js/settings.js';
import './js/character.js';
import './js/playfx.js';
import { updateCTA } from './js/match.js';
import './js/play.js';
import { checkForUpdates, checkLauncherUpdate } from './js/updates.js';
import { found, pollStatus, refresh } from './js/boot.js';
import { verifyOwnedInstall } from './js/install.js';
import { loadBoard, renderBoard } from './js/stats.js';
import { startPartyPoll } from './js/party.js';
import './js/news.js';
import { runDemoHarness } from './js/demo.js';
import { HAS_BRIDGE } from './js/api.js';
import { SAVE, onSaveLoaded } from './js/state.js';

const STATUS_MS = 12000;

// The start-up runs once the saved record is loaded, token included: at once on a first start, else when the secret
// store has answered. The news module handed its request over first, so it still leaves first.
function start() {
    restoreSession();
    startParticles();
    updateCTA();
    refresh().finally(() => {
        pollStatus();
        checkForUpdates(false);
        checkLauncherUpdate();
        loadBoard();
        if (HAS_BRIDGE && found) verifyOwnedInstall();
    });
    setInterval(pollStatus, STATUS_MS);
    startPartyPoll();
    wireWindow();
    setElement(SAVE.element || 'fire', false);
    renderBoard();
    runDemoHarness();
}

onSaveLoaded(start);
