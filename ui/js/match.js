// Match view: the mode tree, the PLAY call-to-action and its dispatch, the party rail of the view, the ranked leaf.
import {
    $,
    app,
    ELEMENTS,
    LIMITS,
    invoke,
    isObj,
    text,
    fullText,
    hasText,
    okReply,
    errText,
    fireAndForget,
    moreText,
    initials,
    nameHue,
    outside,
    capital,
    firstChars,
} from './api.js';
import { SAVE, VIEW_SHOWN, persist, _tok, sx } from './state.js';
import { found } from './boot.js';
import { curView, toast } from './ui.js';
import { STATE_WORD, frData, openProfile, statusText } from './social.js';
import { BUSY_TEXT, launchBusy, matchSize, play, setPlayLabel } from './play.js';
import { partyData, partyInvite, partyLeave, partyReady, partyStart } from './party.js';
import { flyEmblemToPlay, playFxStop, setEmblemAway } from './playfx.js';
import { boardData, openMyCareer } from './stats.js';
import { NATIONS } from './character.js';

export const MODE_ORDER = Object.freeze(['quick', 'bots', 'custom', 'ranked']);
export const MODE_META = Object.freeze({
    quick: { label: 'Quick Match', tag: 'Open queue', locked: false },
    bots: { label: 'Bot Game', tag: 'Practice \u00B7 vs AI', locked: false },
    custom: { label: 'Custom Room', tag: 'Private \u00B7 by code', locked: false },
    ranked: { label: 'Ranked 1v1', tag: 'Coming soon', locked: true },
});

// The ids are what the game server resolves.
export const BOTS = Object.freeze(['dummy', 'target', 'vessa', 'neural:sableth-v1']);
export const BOT_META = Object.freeze({
    dummy: { label: 'Practice Dummy', tag: 'Invincible' },
    target: { label: 'Moving Target', tag: 'Never attacks' },
    vessa: { label: 'Vessa', tag: 'Scripted fighter' },
    'neural:sableth-v1': { label: 'Sableth v1', tag: 'Neural AI fighter', experimental: true },
});
const DEFAULT_BOT = 'vessa';

export const DIFFS = Object.freeze(['easy', 'medium', 'hard']);
export const DIFF_META = Object.freeze({
    easy: { label: 'Easy', range: 'Level 10-15' },
    medium: { label: 'Medium', range: 'Level 20-30' },
    hard: { label: 'Hard', range: 'Level 40+' },
});

export const SIZE_META = Object.freeze({
    2: { name: 'Duel', note: '1v1' },
    3: { name: 'Trio', note: '1v1v1' },
    4: { name: 'Arena', note: '1v1v1v1' },
});
const SIZES = [2, 3, 4];

export const XP_RATE_DEFAULTS = Object.freeze({
    bot: { easy: 20, medium: 30, hard: 40 },
    sableth: { easy: 60, medium: 80, hard: 100 },
    pvp: 100,
});

export const TIER_COLORS = Object.freeze({
    bronze: ['#a9743f', '#6e451f'],
    silver: ['#b9c2cc', '#717c89'],
    gold: ['#e7c24a', '#9c7a1e'],
    platinum: ['#5fd3c0', '#2a8f82'],
    diamond: ['#7db4ff', '#3a6fd8'],
    master: ['#c47dff', '#7b32c9'],
    grandmaster: ['#ff6a6a', '#c12626'],
    orvane: ['#ffd76a', '#ff8a30'],
    unranked: ['#6b7280', '#3b4250'],
});

const PRESENCE_RANK = { 'in-game': 0, online: 1, away: 2, offline: 3 };
const RANK_MODE = '1v1';

// The path taken through the tree, one entry per level.
export let _tree = [];
export let _playShown = false;
export let _matchInviteOpen = false;
export let _rankedSearching = false;

// Older fighter ids no longer resolve on the server: a bot game with one would wait for a human opponent.
if (typeof SAVE.match.bot !== 'string' || !BOTS.includes(SAVE.match.bot)) {
    SAVE.match.bot = DEFAULT_BOT;
    persist();
}

// --- small helpers --------------------------------------------------------------------------------

const cap = (t) => capital(text(t));
const botLabel = (id) => (BOT_META[id] ? BOT_META[id].label : cap(id));
const sizeName = (v) => (SIZE_META[v] ? SIZE_META[v].name : '');
const numberOf = (v) => {
    const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
    return Number.isFinite(n) ? n : 0;
};
const sessionName = () => (isObj(SAVE.session) ? fullText(SAVE.session.name) : '');
const stateWord = (s) => (typeof s === 'string' && Object.hasOwn(PRESENCE_RANK, s) ? s : 'offline');

// An element holding `content` as text, cut to a line: every outside text of the view passes through here.
function lineEl(tag, cls, content) {
    const node = document.createElement(tag);
    if (cls) node.className = cls;
    if (content !== undefined && content !== null) node.textContent = text(content);
    return node;
}

function lineButton(cls, label) {
    const b = lineEl('button', cls, label);
    b.type = 'button';
    return b;
}

function emblem(el) {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('class', 'el el-' + el);
    svg.setAttribute('aria-hidden', 'true');
    const use = document.createElementNS(ns, 'use');
    use.setAttribute('href', '#el-' + el);
    svg.append(use);
    return svg;
}

// The play mode: the path's first element when it is a mode, else quick.
const playMode = () => (MODE_ORDER.includes(_tree[0]) ? _tree[0] : 'quick');

export function treeAtLeaf(path = _tree) {
    const mode = path[0];
    if (mode === 'quick') return path.length === 2;
    if (mode === 'bots') return path.length === 4;
    if (mode === 'custom' || mode === 'ranked') return path.length === 1;
    return false;
}

// --- XP rates -------------------------------------------------------------------------------------

// Host to the rates its gateway answered (null when it answered none); a host once asked is not asked again.
const xpRates = new Map();
const xpAsking = new Set();

const xpHost = () => String(SAVE.settings.server ?? '').trim();
const atDiffLevel = () => _tree[0] === 'bots' && _tree.length === 2;

function loadXpRates() {
    const host = xpHost();
    if (!host || xpAsking.has(host) || xpRates.has(host)) return;
    xpAsking.add(host);
    Promise.resolve()
        .then(() => invoke('xp_rates', { host }))
        .then(
            (r) => (okReply(r) && isObj(r.rates) ? r.rates : null),
            () => null,
        )
        .then((rates) => {
            xpRates.set(host, rates);
            xpAsking.delete(host);
            if (atDiffLevel()) renderStage();
        });
}

function xpRate(bot, diff) {
    const group = String(bot).startsWith('neural:sableth') ? 'sableth' : 'bot';
    const loaded = xpRates.get(xpHost());
    const pick = (table) => {
        const g = isObj(table) ? table[group] : null;
        const v = isObj(g) ? g[diff] : undefined;
        return typeof v === 'number' && Number.isFinite(v) ? v : null;
    };
    const v = pick(loaded);
    return v !== null ? v : pick(XP_RATE_DEFAULTS);
}

// --- trail ----------------------------------------------------------------------------------------

function crumbText(i) {
    const mode = _tree[0];
    const v = _tree[i];
    if (i === 0) return MODE_META[v] ? MODE_META[v].label : cap(v);
    if (mode === 'bots') {
        if (i === 1) return botLabel(v);
        if (i === 2) return cap(v);
        if (i === 3) return sizeName(v) || cap(v);
    }
    if (mode === 'quick' && i === 1) return sizeName(v) || cap(v);
    return cap(v);
}

function renderTrail() {
    const trail = $('playTrail');
    if (!trail) return;
    trail.replaceChildren();
    if (!_tree.length) return;
    const back = lineButton('pt-back', '\u2039');
    back.title = 'Back';
    back.setAttribute('aria-label', 'Back');
    trail.append(back);
    _tree.forEach((_, i) => {
        if (i > 0) trail.append(lineEl('span', 'pt-dash'));
        const crumb = lineButton('pt-crumb' + (i === _tree.length - 1 ? ' now' : ''), crumbText(i));
        crumb.dataset.lvl = String(i);
        trail.append(crumb);
    });
}

// --- stage ----------------------------------------------------------------------------------------

function row(index, label, opts = {}) {
    const item = lineButton('pt-item');
    for (const c of opts.cls || []) item.classList.add(c);
    if (opts.sel) item.classList.add('sel');
    for (const [k, v] of Object.entries(opts.data || {})) item.dataset[k] = String(v);
    if (opts.locked) {
        const lock = lineEl('span', 'pt-lock');
        lock.setAttribute('aria-hidden', 'true');
        lock.textContent = '\uD83D\uDD12';
        item.append(lock);
    } else {
        item.append(lineEl('span', 'pt-idx', String(index).padStart(2, '0')));
    }
    const labelEl = lineEl('span', 'pt-label');
    if (opts.kicker) {
        const k = lineEl('span', 'pt-kicker');
        k.append(lineEl('span', 'pt-warn', '!'), document.createTextNode(' ' + opts.kicker));
        labelEl.append(k, document.createTextNode(label));
    } else {
        labelEl.textContent = label;
    }
    item.append(labelEl);
    if (opts.rc) item.append(lineEl('span', 'pt-rc', opts.rc));
    else if (opts.note) item.append(lineEl('span', 'pt-note', opts.note));
    if (opts.title) item.title = opts.title;
    if (opts.disabled) item.setAttribute('aria-disabled', 'true');
    return item;
}

function list(rows) {
    const ul = lineEl('div', 'pt-list');
    ul.append(...rows);
    return ul;
}

function sizeRows(selected, attr) {
    return SIZES.map((n, i) =>
        row(i + 1, SIZE_META[n].name, { note: SIZE_META[n].note, sel: n === selected, data: { [attr]: n } }),
    );
}

// The ranked card and its search line live in the hidden panes and are lent to the stage at the ranked leaf.
function returnRankNodes() {
    const pane = $('pane-ranked');
    if (!pane) return;
    for (const id of ['rankCard', 'rankSearch']) {
        const node = $(id);
        if (node && node.parentElement !== pane) pane.append(node);
    }
}

function stageRows() {
    const [mode, a, b, c] = _tree;
    const m = SAVE.match;
    if (!_tree.length) {
        return [
            list(
                MODE_ORDER.map((id, i) => {
                    const meta = MODE_META[id];
                    return row(i + 1, meta.label, {
                        note: meta.tag,
                        locked: meta.locked,
                        cls: meta.locked ? ['locked'] : [],
                        data: meta.locked ? { mode: id, locked: 1 } : { mode: id },
                        title: meta.locked ? meta.label + ' is coming soon' : '',
                        disabled: meta.locked,
                    });
                }),
            ),
        ];
    }
    if (mode === 'bots') {
        if (_tree.length === 1) {
            return [
                list(
                    BOTS.map((id, i) => {
                        const meta = BOT_META[id];
                        return row(i + 1, meta.label, {
                            note: meta.tag,
                            sel: id === m.bot,
                            cls: meta.experimental ? ['experimental'] : [],
                            kicker: meta.experimental ? 'Experimental' : '',
                            data: { bot: id },
                        });
                    }),
                ),
            ];
        }
        if (_tree.length === 2) {
            loadXpRates();
            return [
                list(
                    DIFFS.map((d, i) => {
                        const rate = xpRate(a, d);
                        const range = DIFF_META[d].range;
                        const note = rate === null ? range : `${range} - ${rate}% XP gain`;
                        return row(i + 1, DIFF_META[d].label, { note, sel: d === m.diff, data: { diff: d } });
                    }),
                ),
            ];
        }
        if (_tree.length === 3) return [list(sizeRows(matchSize(m.tsize, 2), 'size'))];
        return [
            list([
                row(1, botLabel(a), { rc: 'Selected opponent', sel: true, cls: ['recap'], data: { back: 1 } }),
                row(2, cap(b), { rc: 'Selected difficulty', sel: true, cls: ['recap'], data: { back: 2 } }),
                row(3, sizeName(c) || '?', { rc: 'Selected match size', sel: true, cls: ['recap'], data: { back: 3 } }),
            ]),
        ];
    }
    if (mode === 'quick') {
        if (_tree.length === 1) return [list(sizeRows(matchSize(SAVE.settings.queue, 4), 'size'))];
        return [
            list([
                row(1, sizeName(a) || 'Open', {
                    rc: 'Selected match size',
                    sel: true,
                    cls: ['recap'],
                    data: { back: 1 },
                }),
            ]),
        ];
    }
    if (mode === 'custom') {
        const room = lineEl('div', 'pt-room');
        const label = lineEl('label', 'pt-room-l', 'Room code');
        label.htmlFor = 'ptRoom';
        const input = lineEl('input');
        input.id = 'ptRoom';
        input.type = 'text';
        input.placeholder = 'enter a code\u2026';
        input.spellcheck = false;
        input.autocomplete = 'off';
        input.setAttribute('autocorrect', 'off');
        input.setAttribute('autocapitalize', 'off');
        input.value = typeof SAVE.settings.room === 'string' ? SAVE.settings.room : '';
        room.append(
            label,
            input,
            lineEl('div', 'pt-room-h', 'Share this code \u2014 anyone who enters it lands in your private arena.'),
        );
        return [room, list(sizeRows(matchSize(SAVE.settings.queue, 4), 'q'))];
    }
    if (mode === 'ranked') {
        const leaf = lineEl('div', 'pt-leaf');
        const card = $('rankCard');
        const search = $('rankSearch');
        if (card) leaf.append(card);
        if (search) {
            search.hidden = !_rankedSearching;
            leaf.append(search);
        }
        return [leaf];
    }
    return [];
}

function renderStage() {
    const stage = $('playStage');
    if (!stage) return;
    returnRankNodes();
    stage.replaceChildren(...stageRows());
    // However the tree got here (a pick, a view change, the preview harness), the card shows this player's rank.
    if (_tree[0] === 'ranked' && treeAtLeaf()) loadMyRank();
}

function onStageClick(e) {
    const target = e.target instanceof Element ? e.target : null;
    if (!target || target.closest('#rankCancel')) return;
    const item = target.closest('.pt-item');
    if (!item || !$('playStage')?.contains(item)) return;
    const d = item.dataset;
    if (item.classList.contains('recap')) {
        playGoto(_tree.slice(0, Number(d.back) || 0));
    } else if (d.locked) {
        toast('Ranked is coming soon', 'info');
    } else if (d.mode) {
        playGoto([d.mode]);
    } else if (d.bot) {
        SAVE.match.bot = d.bot;
        persist();
        playGoto(['bots', d.bot]);
    } else if (d.diff) {
        SAVE.match.diff = d.diff;
        persist();
        playGoto([..._tree, d.diff]);
    } else if (d.size) {
        const n = Number(d.size);
        if (_tree[0] === 'bots') SAVE.match.tsize = n;
        else SAVE.settings.queue = n;
        persist();
        playGoto([..._tree, String(n)]);
    } else if (d.q) {
        SAVE.settings.queue = Number(d.q);
        persist();
        for (const other of item.parentElement.querySelectorAll('.pt-item'))
            other.classList.toggle('sel', other === item);
        renderMatchSide();
    }
}

function onTrailClick(e) {
    const target = e.target instanceof Element ? e.target : null;
    if (!target) return;
    if (target.closest('.pt-back')) {
        playGoto(_tree.slice(0, -1));
        return;
    }
    const crumb = target.closest('.pt-crumb');
    if (crumb) playGoto(_tree.slice(0, Number(crumb.dataset.lvl) || 0));
}

// --- tree -----------------------------------------------------------------------------------------

export function renderPlayTree() {
    if (_tree.length) {
        SAVE.settings.playMode = playMode();
        persist();
    }
    renderTrail();
    renderStage();
    renderMatchSide();
    updateCTA();
}
export const syncMatch = renderPlayTree;

export function playGoto(path) {
    _tree = Array.isArray(path) ? path.map(String) : [];
    renderPlayTree();
}

export function setPlayMode(mode) {
    const m = MODE_ORDER.includes(mode) ? mode : 'quick';
    _tree = [m];
    SAVE.settings.playMode = m;
    persist();
    renderPlayTree();
}

// --- PLAY -----------------------------------------------------------------------------------------

export function updateCTA() {
    const btn = $('play');
    const shown = curView === 'match' && treeAtLeaf();
    app.classList.toggle('show-play', shown);
    if (!shown) {
        _playShown = false;
        btn?.classList.remove('armed', 'ignite');
        setEmblemAway(false);
        playFxStop();
        return;
    }
    const wasShown = _playShown;
    _playShown = true;
    if (!btn || btn.disabled) return;
    // Until a game folder is known PLAY picks one, and says so.
    if (!found) setPlayLabel('LOCATE GAME');
    else if (playMode() === 'ranked') setPlayLabel(_rankedSearching ? 'SEARCHING\u2026' : 'PLAY RANKED');
    else setPlayLabel('PLAY');
    if (!wasShown) requestAnimationFrame(() => flyEmblemToPlay());
}

const inBigParty = () => isObj(partyData) && Array.isArray(partyData.members) && partyData.members.length > 1;

export function onCTA() {
    if (!treeAtLeaf()) return;
    if (!found) {
        play();
        return;
    }
    const mode = playMode();
    if (mode === 'ranked') {
        if (!_rankedSearching) rankedQueue();
        return;
    }
    if (launchBusy()) {
        toast(BUSY_TEXT, 'info');
        return;
    }
    if (mode === 'bots') {
        const size = matchSize(SAVE.match.tsize, 2);
        const n = Math.max(1, size - 1);
        const room = `${SAVE.match.bot}:${SAVE.match.diff}` + (n > 1 ? ':' + n : '');
        play(room, size);
        return;
    }
    if (inBigParty()) {
        if (partyData.is_leader === true) partyStart();
        else {
            toast('Your leader starts the match \u2014 you\u2019re readied up.', 'ok');
            partyReady(true);
        }
        return;
    }
    const size = matchSize(SAVE.settings.queue, 4);
    if (mode === 'custom') play(String(SAVE.settings.room ?? '').trim(), size);
    else play('', size);
}

// --- rail -----------------------------------------------------------------------------------------

function sideContext() {
    const [mode, a, b, c] = _tree;
    if (mode === 'bots') {
        return {
            kind: 'bots',
            size: c ? matchSize(c, 2) : matchSize(SAVE.match.tsize, 2),
            bot: a || '',
            diff: b || '',
        };
    }
    if (mode === 'ranked') return { kind: 'ranked', size: 2 };
    if (mode === 'quick') return { kind: 'party', size: a ? matchSize(a, 4) : matchSize(SAVE.settings.queue, 4) };
    if (mode === 'custom') return { kind: 'party', size: matchSize(SAVE.settings.queue, 4) };
    return { kind: 'party', size: 4 };
}

const sameName = (x, y) => fullText(x).toLowerCase() === fullText(y).toLowerCase();

// The leaderboard's nations by lower-cased name (the first entry of a name wins), made once per board.
let boardIndex = { board: null, nations: new Map() };
function boardElement(name) {
    if (boardIndex.board !== boardData) {
        const nations = new Map();
        for (const r of Array.isArray(boardData) ? boardData : []) {
            if (!isObj(r) || !hasText(r.name)) continue;
            const key = fullText(r.name).toLowerCase();
            if (!nations.has(key)) nations.set(key, r.nation);
        }
        boardIndex = { board: boardData, nations };
    }
    const nation = boardIndex.nations.get(fullText(name).toLowerCase());
    return ELEMENTS.includes(nation) ? nation : '';
}

// A party's entries whose name reads as text; one without is left out alone.
const named = (list) => (Array.isArray(list) ? list.filter((m) => isObj(m) && hasText(m.name)) : []);
const pendingNames = (party) =>
    (party && Array.isArray(party.pending) ? party.pending : [])
        .map((p) => (isObj(p) ? p.name : p))
        .filter(hasText)
        .map(fullText);

function sideRows(ctx, party) {
    const me = sessionName();
    const members = party ? named(party.members) : [];
    const own = members.find((m) => sameName(m.name, me)) || null;
    const rows = [
        {
            kind: 'you',
            name: me || 'You',
            el: ELEMENTS.includes(SAVE.element) ? SAVE.element : '',
            ready: !!own && own.ready === true,
            leader: ctx.kind === 'party' && !party ? true : !!own && own.leader === true,
            more: me,
        },
    ];
    if (ctx.kind === 'bots') {
        for (let i = 0; i < ctx.size - 1; i++) {
            if (!ctx.bot) {
                rows.push({ kind: 'myst', name: 'AI fighter', tag: 'Pick a bot' });
                continue;
            }
            const meta = BOT_META[ctx.bot];
            const tag = (meta ? meta.tag : 'AI') + (ctx.diff ? ' \u00B7 ' + cap(ctx.diff) : '');
            rows.push({ kind: 'bot', name: botLabel(ctx.bot) + (ctx.size > 2 ? ' ' + (i + 1) : ''), tag });
        }
    } else if (ctx.kind === 'ranked') {
        rows.push({ kind: 'myst', name: 'Opponent', tag: 'Matched by rank' });
    } else {
        for (const m of members) {
            if (m === own) continue;
            const name = fullText(m.name);
            rows.push({
                kind: 'member',
                name,
                leader: m.leader === true,
                ready: m.ready === true,
                state: stateWord(m.state),
                more: name,
            });
        }
        for (const name of pendingNames(party)) rows.push({ kind: 'pend', name });
    }
    return rows;
}

// The full name behind a drawn row's control (its data attribute holds the name as shown).
const railNames = new WeakMap();

function sideRow(row, partyCtx) {
    // Only drawn rows look up their element, so a party of any size asks the board no more than the rail shows.
    const r = row.kind === 'member' || row.kind === 'pend' ? { ...row, el: boardElement(row.name) } : row;
    const cls = { you: ' you', bot: ' bot', pend: ' pend', myst: ' myst' }[r.kind] || '';
    const node = lineEl('div', 'ps-prow' + cls);
    const shown = text(r.name);
    if (r.kind === 'myst') {
        node.append(lineEl('span', 'ps-pav q', '?'));
    } else if (r.el) {
        const ring = lineEl('span', 'ps-pel el-' + r.el);
        ring.append(emblem(r.el));
        node.append(ring);
    } else {
        const av = lineEl('span', 'ps-pav', initials(shown));
        av.style.setProperty('--ah', String(nameHue(shown)));
        node.append(av);
    }
    const words = lineEl('span', 'ps-ptx');
    const who = lineEl('b');
    who.append(outside(shown));
    words.append(who);
    if (r.kind === 'myst') {
        words.append(lineEl('small', '', r.tag));
    } else if (r.kind === 'bot') {
        words.append(lineEl('small', 'bd-ai', r.tag));
    } else if (r.el) {
        words.append(lineEl('small', 'bd-' + r.el, NATIONS[r.el] || r.el));
    } else if (r.kind !== 'pend') {
        words.append(lineEl('small', '', STATE_WORD[r.state] || (r.kind === 'you' ? '' : 'Offline')));
    }
    node.append(words);
    if (partyCtx) {
        if (r.kind === 'pend') node.append(lineEl('span', 'ps-pst', 'Invited\u2026'));
        else if (r.leader) {
            const crown = lineEl('span', 'ps-pcrown', '\u2605');
            crown.title = 'Leader';
            node.append(crown);
        } else if (r.ready) node.append(lineEl('span', 'ps-pst on', '\u2713 Ready'));
    }
    if (r.more !== undefined) {
        const more = lineButton('ps-more', '\u22EF');
        more.dataset.more = text(r.more);
        railNames.set(more, r.more);
        more.title = r.kind === 'you' ? 'My career' : 'Profile';
        node.append(more);
    }
    return node;
}

// A friend's name as the picker shows it: the nickname, else the name.
const pickName = (f) => text(f.nickname) || text(f.name);

// The first LIMITS.pickerRows friends to invite, in presence order and then by shown name in the locale's collation:
// one pass that keeps only those, so a list of thousands is never sorted whole.
function pickerCandidates(party) {
    const friends = isObj(frData) && Array.isArray(frData.friends) ? frData.friends : [];
    const names = [...(party ? named(party.members).map((m) => m.name) : []), ...pendingNames(party), sessionName()];
    const taken = new Set(names.map((n) => fullText(n).toLowerCase()));
    const collator = new Intl.Collator();
    const before = (x, y) => x.rank - y.rank || collator.compare(x.shown, y.shown);
    const top = [];
    for (const f of friends) {
        if (!isObj(f) || typeof f.name !== 'string' || !f.name || taken.has(f.name.toLowerCase())) continue;
        const c = { f, rank: PRESENCE_RANK[stateWord(f.state)], shown: pickName(f) };
        if (top.length === LIMITS.pickerRows && before(c, top[LIMITS.pickerRows - 1]) >= 0) continue;
        let i = top.length;
        while (i > 0 && before(c, top[i - 1]) < 0) i--;
        top.splice(i, 0, c);
        if (top.length > LIMITS.pickerRows) top.pop();
    }
    return top;
}

function picker(party) {
    const box = lineEl('div', 'ps-picker');
    const head = lineEl('div', 'ps-pick-h');
    const close = lineButton('ps-pick-x', '\u00D7');
    close.title = 'Close';
    close.dataset.act = 'invite-close';
    head.append(lineEl('span', '', 'Invite a friend'), close);
    box.append(head);
    const friends = pickerCandidates(party);
    if (!friends.length) {
        box.append(lineEl('div', 'ps-pick-empty', 'No friends to invite \u2014 add some on the Home tab.'));
        return box;
    }
    const rows = lineEl('div', 'ps-pick-list');
    for (const { f, shown } of friends) {
        const r = lineButton('ps-pick-row ' + stateWord(f.state));
        r.dataset.inv = text(f.name);
        railNames.set(r, f.name);
        const av = lineEl('span', 'ps-av', initials(shown));
        av.style.setProperty('--ah', String(nameHue(text(f.name))));
        // The presence text reads only the state and a last-seen time that is a number or a text.
        const seen = typeof f.last_seen === 'number' || typeof f.last_seen === 'string' ? f.last_seen : undefined;
        const status = statusText({ state: f.state, last_seen: seen });
        const nm = lineEl('span', 'ps-pick-nm');
        nm.append(outside(shown));
        r.append(av, nm, lineEl('span', 'ps-pick-st', status));
        rows.append(r);
    }
    box.append(rows);
    return box;
}

function sideFoot(ctx, party, rows) {
    const foot = [];
    if (ctx.kind === 'bots') {
        const line = inBigParty()
            ? 'Bot matches launch solo \u2014 your party stays together.'
            : 'A private drill \u2014 the AI fills the other side.';
        foot.push(lineEl('div', 'ps-note', line));
    } else if (ctx.kind === 'ranked') {
        foot.push(lineEl('div', 'ps-note', 'Ranked is a solo 1v1 \u2014 the ladder finds your opponent.'));
    } else if (party) {
        const me = rows[0];
        const acts = lineEl('div', 'ps-acts');
        const ready = lineButton('ps-btn' + (me.ready ? ' on' : ''), me.ready ? '\u2713 Ready' : 'Ready up');
        ready.dataset.act = 'ready';
        acts.append(ready);
        if (party.is_leader === true || me.leader) {
            const start = lineButton('ps-btn go', 'Start \u25B6');
            start.dataset.act = 'start';
            acts.append(start);
        } else {
            acts.append(lineEl('span', 'ps-wait', 'Leader starts the match'));
        }
        foot.push(acts);
    } else {
        const note = lineEl('div', 'ps-note', 'Invite friends to squad up \u2014 or just hit ');
        note.append(lineEl('b', '', 'Play'), document.createTextNode(' to queue solo.'));
        foot.push(note);
    }
    return foot;
}

export function renderMatchSide() {
    const side = $('playSide');
    if (!side) return;
    if (!isObj(SAVE.session) || _tok() === null) {
        side.replaceChildren(lineEl('div', 'ps-empty', 'Sign in to party up with friends before you queue.'));
        return;
    }
    const ctx = sideContext();
    const party = isObj(partyData) ? partyData : null;
    const partyCtx = ctx.kind === 'party';
    const rows = sideRows(ctx, party);
    const total = Math.max(ctx.size, rows.length);
    const head = lineEl('div', 'ps-head');
    head.append(lineEl('span', 'ps-ttl', 'Your Party'), lineEl('span', 'ps-count', `${rows.length} / ${total}`));
    if (partyCtx && party) {
        const leave = lineButton('ps-mini', 'Leave');
        leave.dataset.act = 'leave';
        head.append(leave);
    }
    const list = lineEl('div', 'ps-rows');
    for (const r of rows.slice(0, LIMITS.matchRailRows)) list.append(sideRow(r, partyCtx));
    if (rows.length > LIMITS.matchRailRows) {
        const rest = lineEl('div', 'ps-prow rest');
        rest.append(lineEl('span', 'ps-ptx', moreText(rows.length - LIMITS.matchRailRows)));
        list.append(rest);
    }
    if (partyCtx && rows.length < total) {
        const inv = lineEl('div', 'ps-prow inv');
        inv.dataset.act = 'invite';
        inv.append(lineEl('span', 'ps-plus2', '+'), lineEl('span', 'ps-ptx', 'Invite Player'));
        list.append(inv);
    }
    const parts = [head, list];
    if (partyCtx && _matchInviteOpen) parts.push(picker(party));
    parts.push(...sideFoot(ctx, party, rows));
    side.replaceChildren(...parts);
}

function onSideClick(e) {
    const target = e.target instanceof Element ? e.target : null;
    if (!target) return;
    const pick = target.closest('[data-inv]');
    if (pick) {
        _matchInviteOpen = false;
        fireAndForget(partyInvite(railNames.get(pick) ?? pick.dataset.inv));
        renderMatchSide();
        return;
    }
    const more = target.closest('[data-more]');
    if (more) {
        if (more.closest('.ps-prow.you')) openMyCareer();
        else {
            const friends = isObj(frData) && Array.isArray(frData.friends) ? frData.friends : [];
            const name = railNames.get(more) ?? more.dataset.more;
            const f = friends.find((x) => isObj(x) && x.name === name);
            if (f) openProfile(f);
        }
        return;
    }
    const act = target.closest('[data-act]');
    if (!act) return;
    const party = isObj(partyData) ? partyData : null;
    switch (act.dataset.act) {
        case 'invite':
            _matchInviteOpen = true;
            renderMatchSide();
            break;
        case 'invite-close':
            _matchInviteOpen = false;
            renderMatchSide();
            break;
        case 'leave':
            _matchInviteOpen = false;
            fireAndForget(partyLeave());
            renderMatchSide();
            break;
        case 'ready': {
            const own = (party ? named(party.members) : []).find((m) => sameName(m.name, sessionName()));
            fireAndForget(partyReady(!(own && own.ready === true)));
            break;
        }
        case 'start':
            if (launchBusy()) toast(BUSY_TEXT, 'info');
            else fireAndForget(partyStart());
            break;
        default:
            break;
    }
}

// --- ranked leaf ----------------------------------------------------------------------------------

function cardText(line) {
    const card = $('rankCard');
    if (card) card.replaceChildren(lineEl('div', 'rc-empty', line));
}

function tierColors(tier) {
    const word = String(tier).trim().split(/\s+/)[0].toLowerCase();
    return Object.prototype.hasOwnProperty.call(TIER_COLORS, word) ? TIER_COLORS[word] : TIER_COLORS.unranked;
}

function badge(colors, top, bottom) {
    const b = lineEl('div', 'rc-badge');
    b.style.setProperty('--tier1', colors[0]);
    b.style.setProperty('--tier2', colors[1]);
    b.append(lineEl('b', '', top));
    if (bottom) b.append(lineEl('small', '', bottom));
    return b;
}

export function renderRankCard(me) {
    const card = $('rankCard');
    if (!card) return;
    if (_tok() === null) return cardText('Sign in to play ranked.');
    if (!okReply(me)) return cardText('Rank unavailable \u2014 try again in a moment.');
    const main = lineEl('div', 'rc-main');
    if (me.ranked !== true) {
        main.append(
            lineEl('div', 'rc-tier', 'Unranked'),
            lineEl('div', 'rc-lp', 'Play a ranked match to place'),
            lineEl('div', 'rc-stats', 'No ranked games yet'),
        );
        card.replaceChildren(badge(TIER_COLORS.unranked, 'UN', 'RANKED'), main);
        return;
    }
    const tier = (typeof me.tier_name === 'string' && text(me.tier_name).trim()) || 'Unranked';
    const division = typeof me.division_name === 'string' ? text(me.division_name).trim() : '';
    const apex = !division || tier.toLowerCase().includes('orvane');
    const rating = numberOf(me.rating);
    const first = tier.split(/\s+/)[0];
    const b = apex
        ? badge(tierColors(tier), firstChars(tier, 6).toUpperCase(), '')
        : badge(tierColors(tier), firstChars(first, 4).toUpperCase(), division);
    const stats = lineEl('div', 'rc-stats');
    stats.append(
        lineEl('span', 'w', `${numberOf(me.wins)}W`),
        document.createTextNode(' '),
        lineEl('span', 'l', `${numberOf(me.losses)}L`),
    );
    const streak = numberOf(me.streak);
    if (streak !== 0) stats.append(lineEl('span', 'streak', ` \u00B7 ${streak > 0 ? '+' : ''}${streak}`));
    main.append(
        lineEl('div', 'rc-tier', apex ? tier : `${tier} ${division}`),
        lineEl('div', 'rc-lp', apex ? `${rating} RR` : `${numberOf(me.lp)} LP \u00B7 ${rating} rating`),
        stats,
    );
    card.replaceChildren(b, main);
}

// Each load is numbered: the card shows the answer of the latest, whichever order the answers come back in.
let rankSeq = 0;

export async function loadMyRank() {
    const mine = ++rankSeq;
    if (_tok() === null) {
        renderRankCard(null);
        return;
    }
    const me = await sx('ranked_me', { mode: RANK_MODE });
    if (mine === rankSeq) renderRankCard(me);
}

function showSearch(on) {
    const line = $('rankSearch');
    if (line) line.hidden = !on;
}

export async function rankedQueue() {
    if (_rankedSearching) return;
    if (launchBusy()) {
        toast(BUSY_TEXT, 'info');
        return;
    }
    const r = await sx('ranked_queue', { mode: RANK_MODE });
    if (!okReply(r)) {
        toast(errText(r, 'Sign in to play ranked.'), 'err');
        return;
    }
    // Without a room code from the ladder there is nothing to join; the saved room is never a ranked match.
    if (typeof r.match_code !== 'string' || !r.match_code) {
        const why = errText(r, null);
        if (why) toast(why, 'err');
        return;
    }
    toast('Searching for a ranked match\u2026', 'ok');
    _rankedSearching = true;
    showSearch(true);
    updateCTA();
    try {
        await play(r.match_code, matchSize(r.size, 2));
    } finally {
        _rankedSearching = false;
        showSearch(false);
        updateCTA();
        loadMyRank();
    }
}

export async function rankedCancel() {
    _rankedSearching = false;
    showSearch(false);
    updateCTA();
    sx('ranked_cancel', {});
    toast('Left the ranked queue', 'ok');
}

// --- wiring made at evaluation --------------------------------------------------------------------

VIEW_SHOWN.match = renderPlayTree;

$('play')?.addEventListener('click', () => onCTA());
$('playTrail')?.addEventListener('click', onTrailClick);
$('playStage')?.addEventListener('click', onStageClick);
$('playStage')?.addEventListener('input', (e) => {
    if (e.target instanceof HTMLInputElement && e.target.id === 'ptRoom') {
        SAVE.settings.room = e.target.value;
        persist();
    }
});
$('playSide')?.addEventListener('click', onSideClick);
$('rankCancel')?.addEventListener('click', () => rankedCancel());
