// PLAY, the rails and the overlays as the sheet draws them: the armed capsule's whole animation set per element
// (and the landing flare over it), reduced motion, the layers and sizes of the rail's menu and card and of the
// replay viewer and post-match card, long names cut without widening, an empty list keeping its layout, an idle
// armed Match view that lays nothing out, and the armed capsule of each element against its reference image.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    CLOCK_PAUSE,
    usePage,
    liveReplies,
    assertNoErrors,
    freezeFrame,
    matchReference,
    idleTwoSeconds,
    transitionsDone,
    socialReply,
    inModule,
} from './harness.mjs';

const env = usePage();

const HOST = 'play.example';
const TOKEN = 'tok-live';
const SAVE = {
    element: 'fire',
    session: { name: 'Deyro', server: HOST, token: null },
    settings: { server: HOST, socialOpen: true },
};
const LONG = 'Thornwhisper_of_the_Ninefold_Ashen_Reach';

const friend = (name, state, extra = {}) => ({
    name,
    nickname: '',
    favorite: false,
    state,
    last_seen: CLOCK_PAUSE - 600,
    since: CLOCK_PAUSE - 86400,
    ...extra,
});
// The count of friends online stays 2 whoever is listed.
const friendsReply = (friends) => socialReply(friends, { counts: { online: 2, total: friends.length } });
const FRIENDS = [
    friend(LONG, 'online'),
    friend('VessaMain', 'in-game'),
    friend('Skywright', 'away'),
    friend('Quarrystone', 'offline'),
];
const PARTY = {
    value: {
        ok: true,
        party: {
            id: 'p1',
            members: [
                { name: 'Deyro', ready: true, leader: true, state: 'online' },
                { name: LONG, ready: false, leader: false, state: 'online' },
            ],
            pending: ['Tidecaller'],
            size: 4,
            is_leader: true,
            status: 'idle',
            go_at: 0,
            room_code: 'party-r1',
        },
        invite: null,
    },
};
const PLAY_REPLIES = {
    gw_ticket_session: { value: { ok: true, ticket: 'T-1', name: 'Deyro' } },
    career: { value: { ok: true, recent: [] } },
    save_loading_image: { value: null },
    match_replay: { value: { ok: false } },
};

const js = inModule;

// The Match view at a playable leaf; on the fake clock the emblem's flight is held until the test lands it.
async function toLeaf(p) {
    await js(p, '/js/match.js', (m) => m.playGoto([]));
    await p.page.click('#navMatch');
    await p.page.click('#playStage [data-mode=quick]');
    await p.page.click('#playStage [data-size="4"]');
}

async function openArmedOnClock(replies = {}) {
    const p = await env.open({
        clock: true,
        look: true,
        save: SAVE,
        bridge: { token: TOKEN, replies: liveReplies({ ...PLAY_REPLIES, ...replies }) },
    });
    await p.settle(50);
    await p.page.evaluate(() => {
        window.__flights = [];
        const animate = Element.prototype.animate;
        Element.prototype.animate = function (...args) {
            const a = animate.apply(this, args);
            a.pause();
            window.__flights.push(a);
            return a;
        };
    });
    await toLeaf(p);
    await p.settle(20); // the flight starts on the next frame
    return p;
}

// Every animation of the PLAY button and its parts: who runs it, its name, duration and delay.
// The running animations of PLAY and what is in it, each "who name duration @delay", sorted: read by
// `window.__playSet`, which the page gets at the first read.
function installPlaySet() {
    window.__playSet ??= () =>
        document
            .getElementById('play')
            .getAnimations({ subtree: true })
            .filter((a) => a.playState === 'running')
            .map((a) => {
                const t = a.effect.getTiming();
                const node = a.effect.target;
                const who = (node.id === 'play' ? 'capsule' : node.classList[0]) + (a.effect.pseudoElement || '');
                const name = a instanceof CSSTransition ? 'transition:' + a.transitionProperty : a.animationName;
                return `${who} ${name} ${t.duration / 1000}s` + (t.delay ? ` @${t.delay / 1000}s` : '');
            })
            .sort();
}
const playSet = async (p) => {
    await p.page.evaluate(installPlaySet);
    return p.page.evaluate(() => window.__playSet());
};

// Lands the newest flight and answers PLAY's set at the moment it is armed. The landing flare and the emblem's
// spring-in run on the real clock, which a busy machine can spend before a later read, so the set is read in the
// page as the button's class changes.
const landAndReadSet = async (p) => {
    await p.page.evaluate(installPlaySet);
    let timer;
    const never = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error('PLAY was not armed within 5 s of the landing')), 5000);
    });
    const landed = p.page.evaluate(
        () =>
            new Promise((resolve) => {
                const play = document.getElementById('play');
                const watch = new MutationObserver(() => {
                    if (!play.classList.contains('armed')) return;
                    watch.disconnect();
                    resolve(window.__playSet());
                });
                watch.observe(play, { attributes: true, attributeFilter: ['class'] });
                window.__flights.at(-1).finish();
            }),
    );
    try {
        return await Promise.race([landed, never]);
    } finally {
        clearTimeout(timer);
    }
};

const SHINE = 'play-shine play-shine 4.5s';
const BEAT = 'play-em play-beat 2.6s @0.6s';
// Fire first and air straight after: the rage gives way to the float in one step.
const ARMED = [
    ['fire', ['capsule play-rage 1.9s', 'play-em play-beat 1.4s @0.6s', SHINE]],
    ['air', ['capsule play-float 3s', BEAT, 'play-gust play-gust 2.2s @-1.3s', 'play-gust play-gust 2.6s', SHINE]],
    ['water', ['capsule play-tide 3.4s', BEAT, 'play-caustic play-drift 4.2s', 'play-crest play-crest 2.6s', SHINE]],
    ['earth', ['capsule play-quake 3.4s', BEAT, 'play-cracks play-crack 3.4s', SHINE]],
];

const setElement = (p, el) => js(p, '/js/ui.js', (m, e) => m.setElement(e), el);

test('armed PLAY: the flying emblem above everything, the landing flare, each element its whole set at once, and its look', async (t) => {
    const p = await openArmedOnClock();
    const ghost = await p.page.evaluate(() => {
        const g = document.querySelector('.app > .el-fly');
        const cs = getComputedStyle(g);
        const disc = getComputedStyle(g, '::before');
        return {
            z: cs.zIndex,
            pos: cs.position,
            pointer: cs.pointerEvents,
            disc: [disc.width, disc.height],
            promoted: cs.willChange,
        };
    });
    assert.deepEqual(ghost, {
        z: '400',
        pos: 'fixed',
        pointer: 'none',
        disc: ['46px', '46px'],
        promoted: 'transform, opacity',
    });
    assert.deepEqual(await playSet(p), [SHINE], 'not armed: only the shine, the emblem still hidden');
    assert.equal(
        await p.page.evaluate(() => getComputedStyle(document.querySelector('.play-em')).transform),
        'matrix(0, 0, 0, 0, 0, 0)',
    );

    assert.deepEqual(
        await landAndReadSet(p),
        [
            'capsule play-ignite 0.7s',
            'capsule::after play-ring 0.7s',
            'play-em play-beat 1.4s @0.6s',
            'play-em transition:transform 0.34s',
            SHINE,
        ],
        'the emblem springs in; the landing flare overrides the fire loop while it runs',
    );
    await p.settle(800);
    assert.equal(await p.page.evaluate(() => document.getElementById('play').classList.contains('ignite')), false);

    for (const [el, want] of ARMED) {
        await setElement(p, el);
        await transitionsDone(p.page, '#play'); // the emblem's spring-in
        assert.deepEqual(await playSet(p), [...want].sort(), `${el}: its own set and nothing of the one before`);
    }
    const shine = await p.page.evaluate(() => getComputedStyle(document.querySelector('.play-shine')).willChange);
    assert.equal(shine, 'transform', 'the shine is promoted');

    for (const [el] of ARMED) {
        await t.test(`armed PLAY, ${el}`, async () => {
            await setElement(p, el);
            // The border canvas draws random particles; the sheet's part is what is compared.
            await js(p, '/js/playfx.js', (m) => m.playFxStop());
            await freezeFrame(p.page);
            const box = await p.page.locator('.play-wrap').boundingBox();
            const clip = {
                x: Math.round(box.x - 110),
                y: Math.round(box.y - 40),
                width: Math.round(box.width + 220),
                height: Math.round(box.height + 80),
            };
            const r = await matchReference(p.page, `play-armed-${el}`, { clip });
            if (!r.created) {
                assert.equal(r.size, undefined, r.size);
                assert.ok(
                    r.differing < 0.01 && r.meanDelta < 3,
                    `play-armed-${el} differs from its reference: ${JSON.stringify(r)}`,
                );
            }
        });
    }
    assertNoErrors(assert, p);
});

test('with reduced motion PLAY and the post-match card keep moving', async () => {
    const p = await openArmedOnClock();
    await p.page.emulateMedia({ reducedMotion: 'reduce' });
    try {
        assert.equal(await p.page.evaluate(() => matchMedia('(prefers-reduced-motion: reduce)').matches), true);
        await p.page.evaluate(() => window.__flights.at(-1).finish());
        await p.page.waitForFunction(() => document.getElementById('play').classList.contains('armed'), null, {
            polling: 20,
            timeout: 5000,
        });
        await p.settle(800);
        await transitionsDone(p.page, '#play'); // the emblem's spring-in
        assert.deepEqual(await playSet(p), [...ARMED[0][1]].sort());

        await js(p, '/js/stats.js', (m) =>
            m.showPostMatch({ uid: 'm1', when: 0, result: 'win', players: 4, end_reason: 'last-man' }, null, {
                kills: 3,
                deaths: 1,
                damage: 900,
                rating: 1210,
                streak: 2,
            }),
        );
        const card = await p.page.evaluate(() =>
            document
                .getElementById('pmCard')
                .getAnimations({ subtree: true })
                .filter((a) => a.playState === 'running')
                .map(
                    (a) =>
                        `${a.effect.target.classList[0]} ${a.animationName} ${a.effect.getTiming().duration / 1000}s ${a.effect.getTiming().iterations}`,
                )
                .sort(),
        );
        assert.deepEqual(card, [
            'pm-card pm-pop 0.32s 1',
            'pm-overlay pm-fade 0.25s 1',
            'pm-rw-wait pm-wait 1.2s Infinity',
        ]);
        assertNoErrors(assert, p);
    } finally {
        await p.page.emulateMedia({ reducedMotion: null });
    }
});

test('rail and overlays: the spinner, the layers and sizes, long names cut without widening, an empty list keeps its layout', async () => {
    const p = await env.open({
        save: SAVE,
        bridge: {
            token: TOKEN,
            replies: liveReplies({ ...PLAY_REPLIES, friends_list: friendsReply(FRIENDS), party_get: PARTY }),
        },
    });
    const { page } = p;
    await page.waitForFunction(
        () => document.querySelectorAll('#frList .fr-row').length === 4 && document.querySelector('#frParty .party-m'),
        null,
        { timeout: 10000 },
    );
    const railWidth = await page.evaluate(() => document.getElementById('friends').getBoundingClientRect().width);

    // A sent invitation turns once per 0.8 s.
    await js(p, '/js/social.js', (m) => {
        m._outInvites.push({ to: 'VessaMain', disp: 'VessaMain', room: 'x', size: 2, deadline: Date.now() + 60000 });
        m.renderInvites();
    });
    const spin = await page.evaluate(() => {
        const cs = getComputedStyle(document.querySelector('#frInvites .fr-invite.out .ld-spin'));
        return [cs.animationDuration, cs.animationTimingFunction, cs.animationIterationCount, cs.width];
    });
    assert.deepEqual(spin, ['0.8s', 'linear', 'infinite', '14px']);

    // Long names: cut with an ellipsis, the rail and its rows as wide as before.
    const cut = (sel) =>
        page.evaluate((s) => {
            const n = document.querySelector(s);
            const cs = getComputedStyle(n);
            return {
                ellipsis: cs.textOverflow === 'ellipsis',
                cut: n.scrollWidth > n.clientWidth,
                text: n.textContent,
            };
        }, sel);
    const longName = { ellipsis: true, cut: true, text: LONG };
    assert.deepEqual(await cut('#frList .fr-row.online .fr-name'), longName, 'friend row');
    assert.deepEqual(await cut('#frParty .party-m:not(.leader) .nm'), longName, 'party member');
    assert.equal(
        await page.evaluate(() => document.getElementById('friends').getBoundingClientRect().width),
        railWidth,
    );
    const rows = await page.evaluate(() => {
        const list = document.getElementById('frList').getBoundingClientRect();
        return [...document.querySelectorAll('#frList .fr-row, #frParty .party-m')].every(
            (r) => r.getBoundingClientRect().right <= list.right + 0.5 && r.scrollWidth <= r.clientWidth,
        );
    });
    assert.ok(rows, 'no row grows past the list');

    // The friend menu beside the pointer, at its layer.
    await page.hover('#frList .fr-row.online');
    await page.click('#frList .fr-row.online .fr-more');
    const menu = await page.evaluate(() => {
        const m = document.querySelector('.fr-menu');
        const cs = getComputedStyle(m);
        return { z: cs.zIndex, pos: cs.position, wide: m.getBoundingClientRect().width >= 188 };
    });
    assert.deepEqual(menu, { z: '47', pos: 'fixed', wide: true });
    await js(p, '/js/social.js', (m) => m.closeMenus());

    // The profile card: 344 px whatever the name, over its veil at the dialogs' layer.
    await js(p, '/js/social.js', (m) => m.openProfile(m.frData.friends.find((f) => f.name.startsWith('Thorn'))));
    await page.waitForSelector('.fr-pcard');
    const card = await page.evaluate(() => ({
        width: document.querySelector('.fr-pcard').getBoundingClientRect().width,
        z: getComputedStyle(document.querySelector('.fr-modal')).zIndex,
    }));
    assert.deepEqual(card, { width: 344, z: '50' });
    assert.deepEqual(await cut('.fr-pcard .fr-ptitle'), longName, 'profile title');
    await page.click('.fr-pcard .fr-x');

    // The replay viewer and the post-match card.
    await js(p, '/js/stats.js', (m) => m.openReplay('m1'));
    await page.waitForFunction(() => /No replay/.test(document.getElementById('rvMeta')?.textContent || ''));
    const viewer = await page.evaluate(() => ({
        z: getComputedStyle(document.querySelector('.replay')).zIndex,
        pos: getComputedStyle(document.querySelector('.replay')).position,
        width: document.querySelector('.rv-card').getBoundingClientRect().width,
        themed: !!document.querySelector('.app > .replay'),
    }));
    assert.deepEqual(viewer, { z: '52', pos: 'fixed', width: 720, themed: true });
    await js(p, '/js/stats.js', (m) => m.closeReplay());
    await js(p, '/js/stats.js', (m) =>
        m.showPostMatch({ uid: 'm1', when: 0, result: 'loss', players: 2, end_reason: 'timer' }, null, null, {
            xpGain: 40,
            goldGain: 2,
        }),
    );
    const pm = await page.evaluate(() => {
        const o = document.getElementById('pmCard');
        const w = document.querySelector('.pm-card').offsetWidth; // untransformed: the card may still be popping in
        return {
            z: getComputedStyle(o).zIndex,
            pos: getComputedStyle(o).position,
            width: w >= 400 && w <= 470 ? true : w,
            themed: o.parentElement.classList.contains('app'),
        };
    });
    assert.deepEqual(pm, { z: '90', pos: 'fixed', width: true, themed: true });
    await js(p, '/js/stats.js', (m) => m.hidePostMatch());

    // The Match view's party rail cuts the long name in its own row.
    await js(p, '/js/ui.js', (m) => m.setView('match'));
    await page.waitForSelector('#playSide .ps-prow:not(.you) .ps-ptx b');
    assert.deepEqual(await cut('#playSide .ps-prow:not(.you):not(.pend) .ps-ptx b'), longName, 'Match party row');

    // An empty list and no party: the rail keeps its size and the list its place.
    await js(p, '/js/ui.js', (m) => m.setView('home'));
    const full = await page.evaluate(() => [
        document.getElementById('friends').getBoundingClientRect().height,
        document.getElementById('frList').getBoundingClientRect().bottom,
    ]);
    await p.fake(
        (r) => {
            window.__fake.answer('friends_list', r.friends);
            window.__fake.answer('party_get', r.party);
        },
        { friends: friendsReply([]), party: { value: { ok: true, party: null, invite: null } } },
    );
    await js(p, '/js/social.js', (m) => m.loadFriends());
    await js(p, '/js/party.js', (m) => m.pollParty());
    await page.waitForFunction(
        () => !document.querySelector('#frList .fr-row') && !document.querySelector('#frParty .party'),
    );
    const empty = await page.evaluate(() => [
        document.getElementById('friends').getBoundingClientRect().height,
        document.getElementById('frList').getBoundingClientRect().bottom,
    ]);
    assert.deepEqual(empty, full);
    assert.equal(
        await page.evaluate(() => getComputedStyle(document.getElementById('frParty')).display),
        'none',
        'an empty party block is hidden',
    );
    assertNoErrors(assert, p);
});

test('an idle Match view with PLAY armed lays nothing out for 2 s', async () => {
    // Nothing answers the polls, so no data rewrites the page while it is watched.
    const p = await env.open({
        save: SAVE,
        look: true,
        bridge: {
            token: TOKEN,
            replies: liveReplies({
                ...PLAY_REPLIES,
                status: { hold: true },
                party_get: { hold: true },
                friends_list: { hold: true },
            }),
        },
    });
    const { page } = p;
    await page.waitForFunction(
        () =>
            document.getElementById('version').textContent.includes('0.2.7') &&
            document.querySelector('.login').classList.contains('hide'),
        null,
        { timeout: 10000 },
    );
    await toLeaf(p);
    await page.waitForFunction(
        () => {
            const b = document.getElementById('play');
            return b.classList.contains('armed') && !b.classList.contains('ignite');
        },
        null,
        { polling: 50, timeout: 10000 },
    );
    await page.evaluate(async () => {
        await document.fonts.ready;
        await Promise.all(
            document
                .getAnimations()
                .filter((a) => a instanceof CSSTransition)
                .map((a) => a.finished),
        );
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    });
    const { ran, layouts } = await idleTwoSeconds(page, '#play');
    assert.deepEqual(ran, ['play-beat', 'play-rage', 'play-shine']);
    assert.equal(
        await page.evaluate(() => !document.getElementById('playFx').hidden),
        true,
        'the border canvas ran too',
    );
    assert.equal(layouts, 0, `layouts during the idle armed Match view: ${layouts}`);
    assertNoErrors(assert, p);
});
