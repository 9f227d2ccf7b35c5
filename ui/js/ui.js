// Presentation: theme element, notice line, profile bar, account menu, view router and text helpers.
import {
    $,
    ELEMENTS,
    afterFirstFrame,
    app,
    fireAndForget,
    getWin,
    isObj,
    isPhrase,
    text,
    initials,
    nameHue,
    outside,
} from './api.js';
import { SAVE, VIEW_SHOWN, persist } from './state.js';
import { pingPresence, renderMe, toggleSocial } from './social.js';
import { openMyCareer } from './stats.js';
import { updateCTA } from './match.js';
import { openSettings, toggleSettings } from './settings.js';
import { layoutNavLine, renderCharacter, syncCharTab, toggleFlyFromCircle, positionNavDot } from './character.js';
import { _inGame, setStatus } from './play.js';
import { setParticleElement } from './fx.js';
import { signOut } from './session.js';

export const VIEWS = ['home', 'character', 'match', 'ranks', 'settings'];
export const NAV = Object.freeze({ home: 'navHome', character: 'navCharacter', match: 'navMatch', ranks: 'navNews' });

export const acctMenu = $('acctMenu');
export const userbar = $('userbar');
export const emblemUse = document.querySelector('.emblem use');

export let curView = 'home';

const NOTICE_MS = 4200;

// --- text helpers ---------------------------------------------------------------------------------

// Names are read through the shared text helper: a value that is no text reads as none, and a long one is cut to
// what a line holds, so a name of megabytes costs no more to escape, hue or draw than a long one.
export function esc(v) {
    return text(v).replace(
        /[&<>"']/g,
        (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c],
    );
}

// --- notice line ----------------------------------------------------------------------------------

let toastT = null;

export function toast(message, kind) {
    const el = $('toast');
    if (!el) return;
    if (toastT !== null) clearTimeout(toastT);
    // The kind's prefix ("\u2713 ", "\u26A0 ") is drawn by the style sheet, in its own colour. A notice is one
    // line: a text is cut to what the line holds; a line of parts (`phrase`) carries its outside texts as isolated
    // elements, each already cut.
    if (isPhrase(message)) el.replaceChildren(...message);
    else el.textContent = text(message);
    el.className = 'toast show' + (kind ? ' ' + kind : '');
    // Kept after the classes drop back to "toast", so the kind's frame and prefix fade out with the text.
    if (kind) el.dataset.kind = kind;
    else delete el.dataset.kind;
    toastT = setTimeout(() => {
        toastT = null;
        el.className = 'toast';
    }, NOTICE_MS);
}

// --- theme element --------------------------------------------------------------------------------

function pointAt(node, symbol) {
    if (!node) return;
    const uses = node.tagName && node.tagName.toLowerCase() === 'use' ? [node] : node.querySelectorAll('use');
    for (const u of uses) u.setAttribute('href', '#' + symbol);
}

export function spinElementCircle() {
    const circle = $('neCircle');
    if (!circle) return;
    circle.classList.remove('swap');
    void circle.offsetWidth; // restart the animation even when it is running
    circle.classList.add('swap');
    circle.addEventListener('animationend', () => circle.classList.remove('swap'), { once: true });
}

export function setElement(el, animate) {
    const word = ELEMENTS.includes(el) ? el : 'fire';
    const changed = word !== SAVE.element;
    app.dataset.el = word;
    pointAt(emblemUse, 'el-' + word);
    for (const node of document.querySelectorAll('.theme-el')) pointAt(node, 'el-' + word);
    const ne = $('neEmblem');
    if (ne) {
        pointAt(ne, 'el-' + word);
        ne.setAttribute('class', 'el el-' + word + ' cr-emblem');
    }
    if (animate && changed) spinElementCircle();
    setParticleElement(word);
    SAVE.element = word;
    persist();
    if (curView === 'character') renderCharacter();
}

// --- profile bar and account menu -----------------------------------------------------------------

function paintAvatar(node, name) {
    if (!node) return;
    node.textContent = name ? initials(name) : '?';
    node.style.setProperty('--ah', String(nameHue(name || '?')));
}

export function showChip(name) {
    const n = text(name);
    const ubName = $('ubName');
    if (ubName) ubName.replaceChildren(n ? outside(n) : 'Sign in');
    paintAvatar($('ubAv'), n);
    const ubState = $('ubState');
    if (ubState) ubState.textContent = n ? 'Online' : 'Offline';
    if (userbar) userbar.classList.toggle('online', !!n);
    renderMe();
    syncCharTab();
    if (curView === 'character') renderCharacter();
}

export function openAcctMenu() {
    if (!acctMenu) return;
    const name = isObj(SAVE.session) ? text(SAVE.session.name) : '';
    const amName = $('amName');
    if (amName) amName.replaceChildren(name ? outside(name) : 'Guest');
    const amServer = $('amServer');
    if (amServer) amServer.textContent = SAVE.session ? 'Online' : 'Signed out';
    paintAvatar($('amAv'), name);
    acctMenu.classList.toggle('signedout', !SAVE.session);
    // One drop-down at a time: the account menu and the service status would overlap.
    if (acctMenu.classList.toggle('open')) $('statusInd')?.classList.remove('open');
}

function closeAcctMenu() {
    if (acctMenu) acctMenu.classList.remove('open');
}

// --- view router ----------------------------------------------------------------------------------

export function setView(v) {
    if (!VIEWS.includes(v)) return;
    curView = v;
    try {
        pingPresence();
    } catch {
        // presence is best effort
    }
    app.dataset.view = v;
    for (const name of VIEWS) {
        const section = $('view-' + name);
        if (section) section.hidden = name !== v;
    }
    for (const id of Object.values(NAV)) $(id)?.classList.remove('on');
    if (NAV[v]) $(NAV[v])?.classList.add('on');
    $('navSettings')?.classList.toggle('on', v === 'settings');
    const shown = VIEW_SHOWN[v];
    if (shown) shown();
    if (!_inGame) setStatus(v === 'settings' ? 'in settings' : 'in lobby');
    updateCTA();
    positionNavDot(true);
}

// --- window buttons and drag regions (wired at start-up) ------------------------------------------

export function wireWindow() {
    $('min')?.addEventListener('click', () => {
        const w = getWin();
        if (w && typeof w.minimize === 'function') fireAndForget(w.minimize());
    });
    $('close')?.addEventListener('click', () => {
        const w = getWin();
        if (w && typeof w.close === 'function') fireAndForget(w.close());
    });
    const chrome = document.querySelector('header.chrome');
    if (!chrome) return;
    const regions = [chrome, chrome.querySelector('.brand'), chrome.querySelector('.spacer')].filter(Boolean);
    chrome.addEventListener('mousedown', (e) => {
        if (e.button !== 0 || !regions.includes(e.target)) return;
        const w = getWin();
        if (w && typeof w.startDragging === 'function') fireAndForget(w.startDragging());
    });
}

// --- the body's typeface --------------------------------------------------------------------------

// The body's stack, as the sheet writes it in --body (read here, not from the sheet: asking for the computed value
// would work out the page's style first).
export const BODY_STACK = ['Inter', 'system-ui', 'Segoe UI', 'sans-serif'];
const GENERIC = ['system-ui', 'sans-serif'];

// A family as CSS and the canvas take it: generic names bare, face names quoted.
const cssFamily = (f) => (GENERIC.includes(f) ? f : `"${f}"`);

// The stack without the families this system cannot draw with. WebKit asks fontconfig about a family it lacks
// again for every size and weight of text it lays out, a few milliseconds each, which made the page's first layout
// about 150 ms slower. A family that is missing never draws a character, so leaving it out changes no glyph on the
// page. A family counts as present when text set in it, with a monospace fallback, is measured wider or narrower
// than the monospace face alone (the proportional faces asked for never match a monospace face's widths).
export function drawableStack(stack = BODY_STACK, measure = canvasMeasure()) {
    if (!measure) return stack.slice();
    const probe = 'mmmmmmmmmmlli';
    const base = measure('72px monospace', probe);
    return stack.filter((family, i) => {
        if (i === stack.length - 1) return true; // the generic family at the end always draws
        return measure(`72px ${cssFamily(family)}, monospace`, probe) !== base;
    });
}

// An offscreen canvas: a canvas of the document would have the document's style worked out first, the very work
// this is here to spare.
function canvasMeasure() {
    if (typeof OffscreenCanvas !== 'function') return null;
    const ctx = new OffscreenCanvas(1, 1).getContext('2d');
    if (!ctx) return null;
    return (font, text) => {
        ctx.font = font;
        return ctx.measureText(text).width;
    };
}

// Done at evaluation, before the page is first laid out.
{
    const stack = drawableStack();
    if (stack.length !== BODY_STACK.length) {
        document.documentElement.style.setProperty('--body', stack.map(cssFamily).join(', '));
    }
}

// --- wiring made at evaluation --------------------------------------------------------------------

function navClick(id, fn) {
    $(id)?.addEventListener('click', (e) => {
        e.preventDefault();
        fn();
    });
}

navClick('navHome', () => setView('home'));
navClick('navCharacter', () => setView('character'));
navClick('navMatch', () => setView('match'));
navClick('navNews', () => setView('ranks'));
navClick('navTourney', () => toast('Tournaments are coming soon', 'info'));
navClick('navSettings', () => toggleSettings());

$('neCircle')?.addEventListener('click', (e) => {
    e.stopPropagation();
    toggleFlyFromCircle();
});

userbar?.addEventListener('click', (e) => {
    e.stopPropagation();
    toggleSocial();
});

$('frMe')?.addEventListener('click', (e) => {
    if (e.target.closest('#frCollapse')) return;
    e.stopPropagation();
    openAcctMenu();
});

acctMenu?.addEventListener('click', (e) => e.stopPropagation());
$('amCareer')?.addEventListener('click', () => {
    closeAcctMenu();
    openMyCareer();
});
$('amSettings')?.addEventListener('click', () => {
    closeAcctMenu();
    openSettings();
});
$('amSignout')?.addEventListener('click', () => {
    closeAcctMenu();
    signOut();
});

document.addEventListener('click', () => closeAcctMenu());

// While the gate is up, the page's first frame draws it without what lies under it (the sheet's `first-frame`); the
// rest joins in the second, and the navigation line, measured meanwhile on a row that had no size, is laid out again.
afterFirstFrame(() => {
    if (!app) return;
    const held = !$('login')?.classList.contains('hide');
    app.classList.remove('first-frame');
    if (held) layoutNavLine();
});
