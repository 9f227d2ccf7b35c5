// Characters and a signed-in page set-up shared by the character view's browser tests.
import { liveReplies, inModule } from './harness.mjs';

export const XSS = '<img src=x onerror="window.__pwned=1">';

// A character record as the gateway sends it; level 12 (rank gate 2), every equipped family at rank 2.
export function hero(nation, name, extra = {}) {
    return {
        nation,
        name,
        level: 12,
        xp: 150833,
        gold: 1234,
        health: 348,
        chi: 150,
        kelding_ids: '1,2,3,7',
        attributes: { power: 8, toughness: 6, spirit: 7, control: 5 },
        points: { available: 26, used: 26, unspent: 0 },
        skill_ranks: { 1: 2, 2: 2, 3: 2, 7: 2 },
        skill_points: { available: 6, used: 3, unspent: 0, rank_cap: 0 },
        active: false,
        ...extra,
    };
}

export const roster = (characters, activeNation = 0) => ({
    value: { ok: true, active_nation: activeNation, characters },
});

export const CATALOG = {
    value: {
        ok: true,
        families: ['line', 'missile', 'cone', 'grenade', 'aoe ground', 'aoe full', 'heal', 'teleport'].map(
            (name, i) => ({
                id: i + 1,
                name,
            }),
        ),
    },
};

// A page signed in as `name` with a live token, the theme `element` saved, on the fake clock.
export function signedIn(list, { element = 'water', name = 'Deyro', onboarded = { Deyro: 1 }, replies = {} } = {}) {
    const save = { element, settings: { server: 's.example' } };
    if (name !== null) save.session = { name, server: 's.example', token: null };
    if (onboarded) save.onboarded = onboarded;
    return {
        clock: true,
        save,
        bridge: {
            token: name === null ? null : 'tok',
            replies: liveReplies({ characters_list: list, kelding_families: CATALOG, ...replies }),
        },
    };
}

// Calls a function of the character module inside the page: fn(module, arg).
export const charMod = (p, fn, arg) => inModule(p, '/js/character.js', fn, arg);

export async function showCharacterView(p) {
    await p.page.evaluate(async () => (await import('/js/ui.js')).setView('character'));
    await p.settle(10);
}

// What the Character view shows, read from the page.
export function viewState(p) {
    return p.page.evaluate(() => {
        const q = (s) => document.querySelector(s);
        const nodes = {};
        for (const n of document.querySelectorAll('#charRadial .cr-node')) {
            nodes[n.dataset.el] = {
                cls: ['on', 'have', 'none'].filter((c) => n.classList.contains(c)).join(' '),
                lv: n.querySelector('.cr-lv')?.textContent ?? null,
                title: n.title,
            };
        }
        const tab = q('#navCharacter');
        return {
            el: q('.app').dataset.el,
            tab: tab.textContent,
            tabTitle: tab.title,
            nudge: tab.classList.contains('nudge'),
            name: q('#charName').textContent,
            element: q('#charElement').textContent,
            meta: !q('#ciMeta').hidden,
            nodes,
            cards: [...document.querySelectorAll('#loadout .skill-wrap')].map((w) => ({
                family: Number(w.dataset.family),
                tag: w.querySelector('.sk-tag')?.textContent ?? null,
                disabled: w.querySelector('.skill.front').disabled,
                canup: w.classList.contains('canup'),
            })),
            frontTitle: q('#loadout .skill.front').title,
            note: q('#loadoutNote').textContent,
            points: q('#attrPoints').textContent,
            foot: q('#attrFoot').textContent,
            rows: document.querySelectorAll('#attrs .attr-row').length,
        };
    });
}
