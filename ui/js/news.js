// News on the Home view, the community links and the how-to-play dialog.
import {
    $,
    DEFAULT_LINKS,
    FALLBACK,
    HAS_BRIDGE,
    LIMITS,
    fireAndForget,
    invoke,
    isObj,
    text,
    okReply,
    takeFirstRequest,
} from './api.js';
import { SAVE, onSaveLoaded } from './state.js';

// Only web addresses lead anywhere: any other value (javascript:, file:, data:, a bare word) counts as empty.
function webLink(v) {
    const t = typeof v === 'string' ? v.trim() : '';
    if (!t) return '';
    try {
        const u = new URL(t);
        return u.protocol === 'http:' || u.protocol === 'https:' ? t : '';
    } catch {
        return '';
    }
}

// The community links; further keys of a news reply are carried along and never read.
function linksFrom(overlay) {
    const links = { ...DEFAULT_LINKS, ...(isObj(overlay) ? overlay : {}) };
    links.discord = webLink(links.discord);
    links.site = webLink(links.site);
    return links;
}

export let _links = linksFrom(null);
let newsAsked = false;

if (!HAS_BRIDGE) {
    Object.assign(FALLBACK, {
        account_forgot: { ok: true },
        account_change_password: { ok: true },
        account_delete: { ok: true },
        session_logout_all: { ok: true, revoked: 2 },
        os_notify: null,
        news: {
            ok: true,
            links: { discord: DEFAULT_LINKS.discord, site: DEFAULT_LINKS.site, support: DEFAULT_LINKS.site },
            items: [
                {
                    title: 'Welcome to Quellmoor Vantor',
                    body: 'The 2008 Orvane arena brawler is back online \u2014 sign in, pick your kelder, and queue up.',
                    date: '',
                },
                {
                    title: 'Friends, parties & replays',
                    body: 'Group up with friends, invite them to a match, and watch your games back in 2D.',
                    date: '',
                },
            ],
        },
    });
}

// The schemes the launcher hands to the desktop; nothing else is sent.
const OPENABLE = ['http:', 'https:', 'mailto:', 'tel:'];

export function openUrl(u) {
    if (!u) return;
    let scheme = '';
    try {
        scheme = new URL(String(u)).protocol;
    } catch {
        return;
    }
    if (!OPENABLE.includes(scheme)) return;
    fireAndForget(invoke('open_url', { url: String(u) }));
}

function showHelp(open) {
    $('helpModal')?.setAttribute('aria-hidden', open ? 'false' : 'true');
}

export async function loadNews() {
    if (newsAsked) return;
    newsAsked = true;
    let r = null;
    try {
        const host = SAVE.settings.server;
        r = await (takeFirstRequest('news', host) ?? invoke('news', { host }));
    } catch {
        r = null;
    }
    if (!okReply(r)) return;
    _links = linksFrom(r.links);
    const items = Array.isArray(r.items) ? r.items : [];
    const list = $('newsList');
    if (items.length && list) {
        list.replaceChildren();
        // A title or body that is no text shows empty, as a missing one does.
        for (const it of items.slice(0, LIMITS.newsShown)) {
            const row = document.createElement('div');
            row.className = 'news-item';
            const title = document.createElement('b');
            title.textContent = isObj(it) ? text(it.title) : '';
            const body = document.createElement('p');
            body.textContent = isObj(it) ? text(it.body, LIMITS.newsBodyChars) : '';
            row.append(title, body);
            list.append(row);
        }
        const block = $('news');
        if (block) block.hidden = false;
    }
    const discord = $('cbDiscord');
    if (discord) discord.hidden = !_links.discord;
    const site = $('cbSite');
    if (site) site.hidden = !_links.site;
}

$('cbDiscord')?.addEventListener('click', () => openUrl(_links.discord));
$('cbSite')?.addEventListener('click', () => openUrl(_links.site));
$('cbHow')?.addEventListener('click', () => showHelp(true));
$('helpClose')?.addEventListener('click', () => showHelp(false));
$('helpModal')?.addEventListener('click', (e) => {
    if (e.target === e.currentTarget) showHelp(false);
});
$('helpDiscord')?.addEventListener('click', (e) => {
    e.preventDefault();
    openUrl(_links.discord);
});

// The page's first command, once the saved record is loaded with its token: at once on a first start.
onSaveLoaded(loadNews);
