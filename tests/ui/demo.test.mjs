// The preview harness (index.html?demo=STATE in a plain browser): every named state on the fake clock, the
// forgotten-password gate, the collapsed rail, an unknown state, the launcher's window ignoring the query, and
// a picture of every state in the fire and the water theme, compared with its reference image.
//
// Reference images live in tests/ui/reference (demo-STATE-THEME.jpg); QV_UPDATE_REFERENCES=1 rewrites them:
//   QV_UPDATE_REFERENCES=1 node --test --test-timeout=600000 tests/ui/demo.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import {
    usePage,
    liveReplies,
    loadResult,
    assertNoErrors,
    screenshot,
    freezeFrame,
    matchReference,
    REPO,
} from './harness.mjs';

const env = usePage();

// Long enough for the last of the settings view's repeated showings (1.6 s) and every delayed step.
const SETTLE_MS = 1700;

// A designer's browser with the rail left open; the theme as given.
const saved = (element = 'fire') => ({ element, settings: { socialOpen: true } });

// Everything a state can change, read at once from the page.
async function facts(p) {
    return p.page.evaluate(async () => {
        const q = (s) => document.querySelector(s);
        const text = (s) => q(s)?.textContent.trim() ?? null;
        const shown = (s) => {
            const n = q(s);
            return !!n && !n.hidden && getComputedStyle(n).display !== 'none' && n.getClientRects().length > 0;
        };
        const { SAVE } = await import('/js/state.js');
        const social = await import('/js/social.js');
        const { curView } = await import('/js/ui.js');
        return {
            view: curView,
            gate: shown('#login'),
            session: SAVE.session && { ...SAVE.session },
            chip: text('#ubName'),
            railClosed: q('.app').classList.contains('social-closed'),
            badge: q('#socialBadge').hidden ? null : text('#socialBadge'),
            tab: q('#frTabs [data-tab].on')?.dataset.tab ?? null,
            firstRow: text('#frList .fr-row .fr-name'),
            addOpen: !q('#frAdd').hidden,
            recent: document.querySelectorAll('#frRecent .fr-chip').length,
            menu: shown('.fr-menu'),
            profile: shown('.fr-pcard') ? q('.fr-pcard').dataset.name : null,
            replay: shown('.replay'),
            party: shown('#frParty .party'),
            partyPanel: shown('#frParty .party-invite'),
            waiting: [...document.querySelectorAll('#frInvites .fr-invite.out b')].map((b) => b.textContent),
            watch: social._outInviteTimer !== null,
            playMode: SAVE.settings.playMode ?? null,
            rank: text('#rankCard .rc-tier'),
            help: q('#helpModal')?.getAttribute('aria-hidden') === 'false',
            acctMenu: q('#acctMenu').classList.contains('open'),
            repair: text('#vfyCard .vfy-list'),
            postMatch: q('#pmCard .pm-card')?.className ?? null,
            userField: q('#liUser').value,
            resetBox: !q('#fpw').hidden,
            wizard: !q('#cloneWizard').hidden,
            stored: localStorage.getItem('qv.save'),
        };
    });
}

// Every document of a page gets the same random numbers (the PLAY effects draw on them), so a frozen picture is
// the same on every run.
const seeded = new WeakSet();
function seedRandom() {
    let s = 7;
    Math.random = () => {
        s = (s + 0x6d2b79f5) >>> 0;
        let t = s;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}
async function open(opts) {
    let p = await env.open(opts);
    if (!seeded.has(p.page)) {
        seeded.add(p.page);
        await p.page.addInitScript(seedRandom);
        p = await env.open({ ...opts, fresh: false });
    }
    return p;
}

async function openState(state, { element = 'fire', look = false, fresh = false } = {}) {
    const p = await open({ bridge: false, clock: true, look, fresh, save: saved(element), query: `?demo=${state}` });
    await p.settle();
    await p.settle(SETTLE_MS);
    return p;
}

// The signed-in look every state but "forgot" shares, and what each one adds to it.
const HOME = {
    view: 'home',
    gate: false,
    session: { name: 'Deyro', server: 'gateway.orvanhold.invalid', token: 'preview-session-token' },
    chip: 'Deyro',
    railClosed: false,
    badge: null,
    tab: 'friends',
    menu: false,
    profile: null,
    replay: false,
    partyPanel: false,
    waiting: [],
    watch: false,
    help: false,
    acctMenu: false,
    repair: null,
    postMatch: null,
    wizard: false,
};
const STATES = [
    ['friends', { firstRow: 'BoulderKing' }],
    ['requests', { tab: 'requests', firstRow: 'Ashfall' }],
    ['blocked', { tab: 'blocked', firstRow: 'Griefbringer' }],
    ['add', { addOpen: true, recent: 4 }],
    ['menu', { menu: true }],
    ['profile', { profile: 'Tidecaller' }],
    ['invite', {}],
    ['career', { profile: 'Deyro' }],
    ['replay', { replay: true }],
    ['party', { party: true, partyPanel: false }],
    ['partyinvite', { party: true, partyPanel: true }],
    ['waiting', { waiting: ['VessaMain'], watch: false }],
    ['leaderboard', { view: 'ranks' }],
    ['settings', { view: 'settings' }],
    ['match', { view: 'match' }],
    ['character', { view: 'character' }],
    ['training', { view: 'match', playMode: 'bots' }],
    ['bots', { view: 'match', playMode: 'bots' }],
    ['ranked', { view: 'match', playMode: 'ranked', rank: 'Gold II' }],
    ['custom', { view: 'match', playMode: 'custom' }],
    ['help', { help: true }],
    ['account', { view: 'settings' }],
    ['acctmenu', { acctMenu: true }],
    ['repair', { repair: 'VxMath.dll, CK2.dll, menu.nmo +2 more' }],
    ['postmatch', { postMatch: 'pm-card pm-win' }],
];
const FORGOT = ['forgot', { gate: true, session: null, chip: 'Sign in', userField: 'Deyro', resetBox: true }];
const ALL = [...STATES.map(([s]) => s), FORGOT[0]];

function pick(got, want) {
    return Object.fromEntries(Object.keys(want).map((k) => [k, got[k]]));
}

function expectClose(r, name) {
    if (r.created) return;
    assert.equal(r.size, undefined, `${name}: ${r.size}`);
    assert.ok(r.differing < 0.01 && r.meanDelta < 3, `${name} differs from its reference: ${JSON.stringify(r)}`);
}

// Frozen (background scene re-seeded, animations paused at one instant) and compared with its reference image;
// the shot itself is kept in test-results either way.
async function photograph(p, state, element) {
    await freezeFrame(p.page);
    const name = `demo-${state}-${element}`;
    expectClose(await matchReference(p.page, name), name);
}

test('every demo state in fire: what it shows, and its picture', async (t) => {
    let first = true;
    for (const [state, adds] of [...STATES, FORGOT]) {
        await t.test(state, async () => {
            // A fresh page at the start, so the clock (and every time the page shows) is the same on each run.
            const p = await openState(state, { look: true, fresh: first });
            first = false;
            const got = await facts(p);
            const want = state === 'forgot' ? adds : { ...HOME, ...adds };
            assert.deepEqual(pick(got, want), want);
            assert.ok(
                !got.stored || !got.stored.includes('preview-session-token'),
                'the demo session token is never stored',
            );
            if (state === 'forgot') assert.equal(await p.page.inputValue('#fpwId'), 'Deyro');
            if (state === 'invite') assert.deepEqual(await p.toasts(), ['\u2713 BoulderKing invited you to a match']);
            else assert.deepEqual(await p.toasts(), [], 'the first friends list announces nothing');
            assertNoErrors(assert, p);
            await photograph(p, state, 'fire');
            assertNoErrors(assert, p);
        });
    }
});

test('the rail flag, the settings view shown again, a bare query and state names outside the table', async (t) => {
    await t.test(
        'requests&closed: the rail collapsed at once, the badge counting requests and invitations',
        async () => {
            const p = await open({
                bridge: false,
                clock: true,
                look: true,
                save: saved(),
                query: '?demo=requests&closed',
            });
            // Closed before its first frame, and without the slide.
            const first = await p.page.evaluate(() => ({
                closed: document.querySelector('.app').classList.contains('social-closed'),
                sliding: document.querySelector('.social').getAnimations().length,
                opacity: getComputedStyle(document.querySelector('.social')).opacity,
            }));
            assert.deepEqual(first, { closed: true, sliding: 0, opacity: '0' });
            await p.settle();
            await p.settle(SETTLE_MS);
            const got = await facts(p);
            // Two friend requests and one match invitation in the preview bundle; no party invitation.
            assert.deepEqual(pick(got, { railClosed: 0, badge: 0, tab: 0, chip: 0 }), {
                railClosed: true,
                badge: '3',
                tab: 'requests',
                chip: 'Deyro',
            });
            assert.equal(await p.page.locator('#socialBadge').isVisible(), true);
            await screenshot(p.page, 'demo-requests-closed.png');
            assertNoErrors(assert, p);
        },
    );
    await t.test('settings: shown again 400, 900 and 1600 ms after the start, then left alone', async () => {
        const p = await open({ bridge: false, clock: true, save: saved(), query: '?demo=settings' });
        await p.settle();
        const view = () => p.page.evaluate(async () => (await import('/js/ui.js')).curView);
        const away = () => p.page.evaluate(async () => (await import('/js/ui.js')).setView('home'));
        assert.equal(await view(), 'settings');
        let at = 1;
        for (const [until, want] of [
            [399, 'home'],
            [400, 'settings'],
            [899, 'home'],
            [900, 'settings'],
            [1599, 'home'],
            [1600, 'settings'],
            [3000, 'home'],
        ]) {
            if (want === 'home') await away();
            await p.settle(until - at);
            at = until;
            assert.equal(await view(), want, `at ${until} ms`);
        }
        assertNoErrors(assert, p);
    });
    // Each of these shows the friends state; none of the words reaches the page.
    const odd = [
        ['', '?demo'],
        ['empty value', '?demo='],
        ['unknown', '?demo=nosuchstate'],
        ['inherited name', '?demo=constructor'],
        ['inherited method', '?demo=valueOf'],
        ['markup', `?demo=${encodeURIComponent('<img src=x onerror="window.__pwned=1">')}`],
        ['after another parameter', '?x=1&demo=whatever'],
    ];
    for (const [name, query] of odd) {
        await t.test(`${query}${name ? ` (${name})` : ''}: home with the friends tab`, async () => {
            const p = await open({ bridge: false, clock: true, save: saved(), query });
            await p.settle();
            await p.settle(SETTLE_MS);
            const got = await facts(p);
            const want = { ...HOME, firstRow: 'BoulderKing' };
            assert.deepEqual(pick(got, want), want);
            const html = await p.page.evaluate(() => document.body.innerHTML);
            assert.equal(html.includes('nosuchstate') || html.includes('onerror') || html.includes('whatever'), false);
            assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
            assertNoErrors(assert, p);
        });
    }
    await t.test('no demo word: the plain preview with its gate', async () => {
        for (const query of ['', '?demonstrate=profile', '?x=demo', '?nodemo=profile']) {
            const p = await open({ bridge: false, clock: true, save: saved(), query });
            await p.settle();
            await p.settle(SETTLE_MS);
            const got = await facts(p);
            assert.deepEqual(
                pick(got, { gate: 0, session: 0, chip: 0 }),
                { gate: true, session: null, chip: 'Sign in' },
                query,
            );
            assertNoErrors(assert, p);
        }
    });
});

test('inside the launcher window a demo query changes nothing', async () => {
    const run = async (query) => {
        const p = await open({ clock: true, query, bridge: { replies: liveReplies() } });
        await p.settle();
        await p.settle(SETTLE_MS);
        const got = await facts(p);
        delete got.stored;
        return { got, commands: await p.commands(), toasts: await p.toasts(), p };
    };
    const plain = await run('');
    const demo = await run('?demo=profile&closed');
    assert.deepEqual(demo.got, plain.got);
    assert.deepEqual(demo.commands, plain.commands);
    assert.deepEqual(demo.toasts, plain.toasts);
    assert.equal(demo.got.gate, true);
    assert.equal(demo.got.session, null);
    assert.equal(demo.got.profile, null);
    assertNoErrors(assert, demo.p);
});

test('every demo state in water: its picture', async (t) => {
    let first = true;
    for (const state of ALL) {
        await t.test(state, async () => {
            const p = await openState(state, { element: 'water', look: true, fresh: first });
            first = false;
            await photograph(p, state, 'water');
            assertNoErrors(assert, p);
        });
    }
});

// The signed-in views the real window photographs under Xvfb (tests/host/look_test.cpp), on the same gateway
// answers (tests/fixtures/look/gateway.json) and with no game folder, as the window has none: the window's shots
// are set beside these. The board is the page's own sample, as in the window, which asks its default server for
// it at start.
const GATEWAY = JSON.parse(readFileSync(path.join(REPO, 'tests', 'fixtures', 'look', 'gateway.json'), 'utf8'));
// The roster with the character of the theme shown as the active one: the page takes its theme from it.
function roster(element) {
    const nation = { fire: 2, water: 3 }[element];
    const list = GATEWAY.characters.characters.map((c) => ({ ...c, active: c.nation === nation }));
    return { ...GATEWAY.characters, active_nation: nation, characters: list };
}
const VIEWS = [
    ['home', 'return 1;', '#frList .fr-row'],
    // The other views with the rail closed, so they show whole.
    [
        'match',
        "(await import('/js/social.js')).setSocialOpen(false); (await import('/js/ui.js')).setView('match');" +
            " (await import('/js/match.js')).playGoto(['quick', '4']); return 1;",
        '#play.armed',
    ],
    ['ranks', "(await import('/js/ui.js')).setView('ranks'); return 1;", '#lbList .rk-row.me'],
    ['character', "(await import('/js/ui.js')).setView('character'); return 1;", '#loadout .skill-wrap.canup'],
    ['settings', "(await import('/js/ui.js')).setView('settings'); return 1;", '#view-settings:not([hidden])'],
];

test('the signed-in views the window test sets its shots beside, in fire and water', async (t) => {
    let first = true;
    for (const element of ['fire', 'water']) {
        await t.test(element, async () => {
            const p = await open({
                clock: true,
                look: true,
                fresh: first,
                save: {
                    element,
                    onboarded: { Deyro: 1, deyro: 1 },
                    session: { name: 'Deyro', server: 'play.example', token: null },
                    settings: { server: 'play.example', socialOpen: true },
                },
                bridge: {
                    token: 'tok-look',
                    replies: liveReplies({
                        load: { value: loadResult({}, { found: false }) },
                        friends_list: { value: GATEWAY.friends },
                        characters_list: { value: roster(element) },
                        party_get: { value: GATEWAY.party },
                        status: { value: { reachable: true, ...GATEWAY.status } },
                    }),
                },
            });
            first = false;
            await p.settle();
            await p.settle(500);
            for (const [view, show, ready] of VIEWS) {
                await p.page.evaluate(`(async () => { ${show} })()`);
                await p.settle(1500);
                assert.equal((await p.page.locator(ready).count()) > 0, true, `${view}: ${ready}`);
                // PLAY armed: its landing flare ends on this clock's time, as it has in the window by the shot.
                if (await p.page.locator('#play.ignite').count()) await p.settle(800);
                assert.equal(await p.page.locator('#play.ignite').count(), 0, `${view}: the landing flare is over`);
                // The notice of the missing game folder is cleared, as the window test clears it.
                await p.page.evaluate(() => {
                    const n = document.getElementById('toast');
                    n.textContent = '';
                    n.className = 'toast';
                });
                await freezeFrame(p.page);
                const name = `signed-in-${view}-${element}`;
                expectClose(await matchReference(p.page, name), name);
            }
            assertNoErrors(assert, p);
        });
    }
});
