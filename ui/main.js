// Entry: fixes the order in which the page's modules are evaluated, then starts the page.
//
// Start-up speed: the page's first command (the news request) needs only the floor modules and the news module, so
// only those are imported here; the engine reads and evaluates them alone, and the request leaves while the rest of
// the page's modules are still being read. The others follow as one dynamic import, in the order below, and the
// start-up runs once every one of them has been evaluated. Every file is preloaded by the head either way.
import './js/api.js';
import './js/state.js';
import './js/news.js';
import { BRIDGE, HAS_BRIDGE, el, fireAndForget, invoke, takeFirstRequest } from './js/api.js';
import { SAVE, onSaveLoaded } from './js/state.js';

const STATUS_MS = 12000;
const START_FAILED = 'The launcher could not start its page.';
const START_FAILED_HINT = 'Restart the launcher; its log, launcher.log, says why.';

// The rest of the page, in its order. Each import starts at once; a module reached through another one's imports
// is evaluated with it, so this order holds only where a module is not already under way.
const REST = [
    './js/ui.js',
    './js/fx.js',
    './js/session.js',
    './js/social.js',
    './js/settings.js',
    './js/character.js',
    './js/playfx.js',
    './js/match.js',
    './js/play.js',
    './js/updates.js',
    './js/boot.js',
    './js/install.js',
    './js/stats.js',
    './js/party.js',
    './js/demo.js',
];

// The first service-status probe is the page's first gateway request: it needs only the saved server, so it leaves
// right after the news request, once the record is loaded, instead of waiting for the rest of the page and the
// back-end's `load`. The reconcile never changes a saved server, so the probe after it is then not sent again.
let firstStatus = null;
onSaveLoaded(() => {
    const host = String(SAVE.settings.server ?? '').trim();
    if (!host || document.hidden) return;
    try {
        firstStatus = { host, answer: takeFirstRequest('status', host) ?? Promise.resolve(invoke('status', { host })) };
    } catch (err) {
        firstStatus = { host, answer: Promise.reject(err) };
    }
    // Taken by the service-status indicator once it is read; a page that failed to start leaves it unread.
    firstStatus.answer.catch(() => {});
});

// The start-up runs once the saved record is loaded, token included: at once on a first start, else when the secret
// store has answered. The news module handed its request over first, so it still leaves first.
function start(m) {
    m.boot.adoptStatus(firstStatus);
    m.session.restoreSession();
    m.fx.startParticles();
    m.match.updateCTA();
    m.boot.refresh().finally(() => {
        m.boot.pollStatusAfterLoad();
        m.updates.checkForUpdates(false);
        m.updates.checkLauncherUpdate();
        m.stats.loadBoard();
        if (HAS_BRIDGE && m.boot.found) m.install.verifyOwnedInstall();
    });
    setInterval(m.boot.pollStatus, STATUS_MS);
    m.party.startPartyPoll();
    m.ui.wireWindow();
    m.ui.setElement(SAVE.element || 'fire', false);
    m.stats.renderBoard();
    m.demo.runDemoHarness();
}

// A module that did not load, or a start-up step that threw, leaves the page without its gate's handlers: the player
// is told at once, and the reason goes to the launcher's log.
function startFailed(err) {
    const reason = String((err && err.message) || err || 'unknown error');
    console.error('page start failed:', reason);
    if (HAS_BRIDGE && typeof BRIDGE.pageFailed === 'function') fireAndForget(() => BRIDGE.pageFailed(reason));
    if (document.querySelector('.page-failed')) return;
    const box = el('div', 'page-failed');
    box.setAttribute('role', 'alert');
    box.append(el('strong', '', START_FAILED), el('span', '', START_FAILED_HINT));
    document.body.append(box);
}

function loadRest() {
    Promise.all(REST.map((path) => import(path)))
        .then((loaded) => {
            const m = {};
            REST.forEach((path, i) => {
                m[path.slice('./js/'.length, -'.js'.length)] = loaded[i];
            });
            onSaveLoaded(() => {
                try {
                    start(m);
                } catch (err) {
                    startFailed(err);
                }
            });
        })
        .catch(startFailed);
}

// Without a saved session the sign-in gate stays up, and the page's first frame is the gate alone (the sheet's
// `first-frame`): it needs none of the other modules, so the engine is given a turn to lay it out and draw it before
// they are evaluated. The turn is a message to the page itself, which no timer or frame of the page holds up.
if (SAVE.session) {
    loadRest();
} else {
    const turn = new MessageChannel();
    turn.port1.onmessage = () => {
        turn.port1.close();
        loadRest();
    };
    turn.port2.postMessage(null);
}
