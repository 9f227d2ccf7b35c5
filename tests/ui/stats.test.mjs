// Statistics: the leaderboard's modes and sample board, the career block, the replay viewer (states, controls,
// a pixel check of the interpolation, stale answers) and the post-match card with its rewards reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CLOCK_PAUSE, usePage, liveReplies, assertNoErrors, screenshot, hostile, cut, inModule } from './harness.mjs';

const env = usePage();

const NOW = CLOCK_PAUSE;
const HOST = 'play.example';
const TOKEN = 'tok-live';
const XSS = '<img src=x onerror="window.__pwned=1">';
const SAVE = { session: { name: 'Deyro', server: HOST, token: null }, settings: { server: HOST, socialOpen: true } };

async function openStats(replies, opts = {}) {
    const p = await env.open({
        clock: true,
        save: opts.save || SAVE,
        bridge: {
            token: TOKEN,
            replies: liveReplies({ friends_list: { value: { ok: true, me: 'Deyro', friends: [] } }, ...replies }),
        },
    });
    await p.settle(50);
    return p;
}

const stats = (p, fn, arg) => inModule(p, '/js/stats.js', fn, arg);
const rows = (p) =>
    p.page.evaluate(() =>
        [...document.querySelectorAll('#lbList .rk-row')].map((r) =>
            [
                r.className,
                r.querySelector('.rk-rank').textContent,
                r.querySelector('svg.rk-el')?.getAttribute('class') || '-',
                r.querySelector('.rk-name').textContent,
                r.querySelector('.rk-val').textContent,
            ].join('|'),
        ),
    );

// --- leaderboard ----------------------------------------------------------------------------------

test('leaderboard: the sample board kept over an empty gateway board, the three modes, the mode kept on reload', async () => {
    const p = await openStats(
        { leaderboard: { value: { ok: true, board: [] } } },
        { save: { ...SAVE, board: { mode: '1v1' } } },
    );
    await p.page.locator('#navNews').click();
    const overall = await rows(p);
    assert.equal(overall.length, 10);
    assert.equal(overall[0], 'rk-row top|01|el el-fire rk-el|Zenith|2480');
    assert.equal(overall[3], 'rk-row me|04|el el-air rk-el|Deyro|2351');
    assert.equal(overall[9], 'rk-row|10|el el-water rk-el|FrostByte|2088');
    assert.equal(await p.text('#lbCap'), 'Overall rating');
    assert.equal(await p.page.locator('#lbNations').isHidden(), true);
    assert.equal(await p.page.locator('#lbList .rk-row .rk-note').first().textContent(), '31 wins');
    await p.page.locator('#lbTabs [data-mode="dominance"]').click();
    assert.deepEqual(await rows(p), [
        'rk-row top|01|el el-fire rk-el|Tessarine|6890',
        'rk-row|02|el el-water rk-el|Ombrelan|6747',
        'rk-row|03|el el-earth rk-el|Gravennor|6639',
        'rk-row|04|el el-air rk-el|Veyanor|6540',
    ]);
    assert.equal(await p.page.locator('#lbList .rk-note').count(), 0);
    assert.equal(await p.text('#lbCap'), 'Combined nation score');
    await p.page.locator('#lbTabs [data-mode="nation"]').click();
    assert.equal(await p.page.locator('#lbNations').isVisible(), true);
    await p.page.locator('#lbNations [data-el="air"]').click();
    assert.deepEqual(
        (await rows(p)).map((r) => r.split('|')[3]),
        ['Deyro', 'GaleStorm', 'SkyDancer'],
    );
    assert.equal(await p.text('#lbCap'), 'Air \u00B7 rating');
    assert.deepEqual(await p.page.locator('#lbTabs .on').allTextContents(), ['Nation']);
    assert.equal(await p.page.locator('#lbNations [data-el="air"].on').count(), 1);
    await p.page.reload();
    await p.settle(50);
    await p.page.locator('#navNews').click();
    assert.equal(await p.text('#lbCap'), 'Air \u00B7 rating');
    assert.deepEqual((await p.record()).board, { mode: 'nation', nation: 'air' });
    assert.equal((await p.commands()).filter((c) => c === 'leaderboard').length, 1, 'fetched once per page life');
    assertNoErrors(assert, p);
});

test('hostile gateway: the board leaves out names that are no text, reads figures only from figures', async () => {
    const p = await openStats({ leaderboard: { hold: true } });
    await hostile(p, () => {
        const entry = (i) => ({ name: 'p' + i, nation: 'fire', rating: 1000 + (i % 997), wins: i });
        const board = Array.from({ length: 5000 }, (_, i) => entry(i));
        board.push({ name: BAD, nation: 'fire', rating: 9999, wins: 1 });
        board.push({ name: 'Obj', nation: 'water', rating: BAD, wins: BAD });
        board.push({ name: LONG('x'), nation: 'earth', rating: 5000, wins: 3 });
        window.__fake.release('leaderboard', { value: reply({ ok: true, board }) });
    });
    await p.settle(10);
    await p.page.locator('#navNews').click();
    const names = () =>
        p.page.$$eval('#lbList .rk-row', (rs) =>
            rs.map((r) => ['.rk-name', '.rk-val', '.rk-note'].map((c) => r.querySelector(c)?.textContent ?? '')),
        );
    // Ties keep the board's order: 1996 is rated five times, 1995 four times before the tenth row.
    const rated = (ids, rating) => ids.map((i) => ['p' + i, rating, i + ' wins']);
    assert.deepEqual(await names(), [
        [cut('x'), '5000', '3 wins'],
        ...rated([996, 1993, 2990, 3987, 4984], '1996'),
        ...rated([995, 1992, 2989, 3986], '1995'),
    ]);
    await p.page.locator('#lbTabs [data-mode="nation"]').click();
    await p.page.locator('#lbNations [data-el="water"]').click();
    assert.deepEqual(await names(), [['Obj', '', '']], 'a rating and wins that are no figures: no value, no note');
    await p.page.locator('#lbTabs [data-mode="dominance"]').click();
    let fire = 0;
    for (let i = 0; i < 5000; i++) fire += 1000 + (i % 997);
    assert.deepEqual(await names(), [
        ['Tessarine', String(fire), ''],
        ['Gravennor', '5000', ''],
        ['Ombrelan', '0', ''],
        ['Veyanor', '0', ''],
    ]);
    assertNoErrors(assert, p);
});

test('leaderboard: a gateway board with text ratings, a bad nation and markup in a name', async () => {
    const board = [
        { name: 'Low', nation: 'fire', rating: '900' },
        { name: XSS, nation: 'x" onload="1', rating: 50, wins: 2 },
        { name: 'High', nation: 'water', rating: '1000' },
    ];
    const p = await openStats({ leaderboard: { value: board } });
    await p.page.locator('#navNews').click();
    assert.deepEqual(await rows(p), [
        'rk-row top|01|el el-water rk-el|High|1000',
        'rk-row|02|el el-fire rk-el|Low|900',
        'rk-row|03|-|' + XSS + '|50',
    ]);
    assert.deepEqual(
        await stats(p, (m) => m.boardData.map((e) => e.name)),
        ['Low', XSS, 'High'],
        'the board keeps its order',
    );
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assertNoErrors(assert, p);
});

test('leaderboard: a failed fetch is made again at the session\u2019s server; a fetched board never', async (t) => {
    const LIVE = { value: { ok: true, board: [{ name: 'Ladder', nation: 'earth', rating: 3100, wins: 40 }] } };
    const atGate = async (p) => {
        await p.page.fill('#liUser', 'deyro');
        await p.page.fill('#liPass', 'pw');
        await p.page.fill('#liServer', 'ladder.example');
        await p.page.click('#liGo');
        await p.settle(30);
    };
    const inSettings = async (p) => {
        // The gear toggles: it opens the view only when another one is shown.
        if ((await p.page.evaluate(() => document.querySelector('.app').dataset.view)) !== 'settings') {
            await p.page.click('#navSettings');
            await p.settle(5);
        }
        await p.page.fill('#stServer', ' ladder.example ');
        await p.page.locator('#stServer').blur();
        await p.settle(30);
    };
    const cases = [
        {
            name: 'unreachable, then a sign-in at another server',
            first: { value: { ok: false, error: 'Couldn\u2019t reach the server.' } },
            then: atGate,
            hosts: ['gateway.orvanhold.invalid', 'ladder.example'],
        },
        {
            name: 'a restored session, rejected, then a server set in the settings',
            save: {
                session: { name: 'Deyro', server: 'old.example', token: null },
                settings: { server: 'old.example' },
            },
            first: { error: 'Command leaderboard not found' },
            then: inSettings,
            hosts: ['old.example', 'ladder.example'],
        },
        {
            name: 'a first fetch that brought a board',
            first: { value: { ok: true, board: [] } },
            then: atGate,
            hosts: ['gateway.orvanhold.invalid'],
        },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await env.open({
                clock: true,
                save: c.save,
                bridge: {
                    replies: liveReplies({
                        leaderboard: [c.first, LIVE],
                        gw_login: { value: { ok: true, screen_name: 'Deyro', error: null } },
                        session_login: { value: { ok: true, token: 'tok-1' } },
                    }),
                },
            });
            await p.settle(50);
            const SAMPLE_TOP = 'rk-row top|01|el el-fire rk-el|Zenith|2480';
            assert.equal((await rows(p))[0], SAMPLE_TOP, 'the sample board until then');
            await c.then(p);
            const asked = (await p.invokes('leaderboard')).map((a) => a.host);
            assert.deepEqual(asked, c.hosts);
            const drawn = (await rows(p))[0];
            if (c.hosts.length > 1) assert.equal(drawn, 'rk-row top|01|el el-earth rk-el|Ladder|3100');
            else assert.equal(drawn, SAMPLE_TOP);
            // From now on the page life's fetch is used up: neither a new sign-in nor a server set asks again.
            await inSettings(p);
            await p.page.evaluate(async () => (await import('/js/session.js')).signOut());
            await atGate(p);
            await p.page.locator('#navNews').click();
            assert.deepEqual(
                (await p.invokes('leaderboard')).map((a) => a.host),
                c.hosts,
            );
            assertNoErrors(assert, p);
        });
    }
});

test('leaderboard: one fetch per server at a time; a good board from the server left behind is never drawn', async (t) => {
    const SAMPLE_TOP = 'rk-row top|01|el el-fire rk-el|Zenith|2480';
    const board = (name, nation) => ({ value: { ok: true, board: [{ name, nation, rating: 3000, wins: 9 }] } });
    const OLD = board('OldLadder', 'water');
    const NEW = board('NewLadder', 'earth');
    const OLD_TOP = 'rk-row top|01|el el-water rk-el|OldLadder|3000';
    const NEW_TOP = 'rk-row top|01|el el-earth rk-el|NewLadder|3000';
    // [which answer lands first, the top row after it, then after the other one]
    const orders = [
        ['the old server\u2019s first', SAMPLE_TOP, NEW_TOP],
        ['the new server\u2019s first', NEW_TOP, NEW_TOP],
    ];
    for (const [name, afterFirst, afterBoth] of orders) {
        await t.test(name, async () => {
            const p = await openStats(
                { leaderboard: { hold: true } },
                { save: { ...SAVE, settings: { server: 'old.example' } } },
            );
            // A second fetch for the same server while the first is on its way sends nothing.
            await stats(p, (m) => {
                m.loadBoard();
            });
            await p.settle(5);
            assert.deepEqual(
                (await p.invokes('leaderboard')).map((a) => a.host),
                ['old.example'],
            );
            await p.page.evaluate(async () => {
                (await import('/js/state.js')).SAVE.settings.server = 'new.example';
                (await import('/js/stats.js')).loadBoard();
            });
            await p.settle(5);
            assert.deepEqual(
                (await p.invokes('leaderboard')).map((a) => a.host),
                ['old.example', 'new.example'],
            );
            const newestFirst = name.includes('new');
            await p.fake(
                ([r, n]) => window.__fake.release('leaderboard', r, n),
                [newestFirst ? NEW : OLD, newestFirst],
            );
            await p.settle(5);
            assert.equal((await rows(p))[0], afterFirst, 'after the first answer');
            await p.fake((r) => window.__fake.release('leaderboard', r), newestFirst ? OLD : NEW);
            await p.settle(5);
            assert.equal((await rows(p))[0], afterBoth, 'after both');
            assert.notEqual((await rows(p))[0], OLD_TOP);
            // The new server's board is the page life's board: no third fetch.
            await stats(p, (m) => m.loadBoard());
            await p.settle(5);
            assert.equal((await p.invokes('leaderboard')).length, 2);
            assertNoErrors(assert, p);
        });
    }
});

// --- career ---------------------------------------------------------------------------------------

const career = (extra) => ({
    value: {
        ok: true,
        matches: 12,
        wins: 8,
        losses: 4,
        winrate: 67,
        kills: 30,
        deaths: 11,
        kd: '2.73',
        damage: 18450,
        streak: 2,
        rating: 2100,
        recent: [],
        ...extra,
    },
});

test('career block: rows, streak 1 against 2, matches 0, recent matches opening their replay, a late answer dropped', async () => {
    const p = await openStats({
        career: [
            career({ recent: [{ uid: 'm1', result: 'win', players: 4, end_reason: 'last-man', when: NOW - 7200 }] }),
            career({
                matches: 0,
                streak: 1,
                recent: [
                    { uid: 'm2', result: 'draw' },
                    ...Array.from({ length: 6 }, (_, i) => ({ uid: 'x' + i, result: 'win', when: NOW - 30 })),
                ],
            }),
            career({ streak: 1 }),
            { hold: true },
            { hold: true },
        ],
        match_replay: { value: { ok: false } },
    });
    const card = () =>
        p.page.evaluate(() => {
            const c = document.querySelector('.fr-pcard');
            return {
                rows: [...c.querySelectorAll('.prow')].map(
                    (r) => r.children[0].textContent + '=' + r.children[1].textContent,
                ),
                // As laid out: blanks the sheet collapses are gone here.
                drawn: [...c.querySelectorAll('.prow')].map(
                    (r) => r.children[0].innerText + '=' + r.children[1].innerText,
                ),
                matches: [...c.querySelectorAll('.pmatch')].map((b) => b.className + '|' + b.textContent),
                head: c.querySelector('.pmatch-h')?.textContent || null,
                acts: c.querySelectorAll('.fr-pacts').length,
            };
        });
    await stats(p, (m) => m.openMyCareer());
    await p.settle(10);
    const first = await card();
    const STATS = [
        'Record=8W \u00B7 4L  (67%)',
        'K / D=30 / 11  (2.73)',
        'Damage dealt=' + (18450).toLocaleString('en-US'),
        'Win streak=\uD83D\uDD25 2',
        'Rating=2100',
    ];
    assert.deepEqual(first.rows.slice(-5), STATS);
    assert.deepEqual(first.drawn.slice(-5), STATS, 'the two blanks before each parenthesis are drawn');
    assert.deepEqual(first.matches, ['pmatch win|W4-player \u00B7 last-man2h ago']);
    assert.equal(first.head, 'Recent matches \u2014 click to watch');
    assert.equal(first.acts, 0, 'the own card has no friend actions');
    assert.deepEqual(
        (await p.invokes('career')).map((a) => [a.host, a.name]),
        [[HOST, 'Deyro']],
    );

    await stats(p, (m) => m.openMyCareer());
    await p.settle(10);
    const second = await card();
    assert.deepEqual(second.rows.slice(-1), ['Matches=No ranked matches yet']);
    assert.equal(second.matches.length, 5);
    assert.equal(second.matches[0], 'pmatch loss|L2-player \u00B7 match');
    assert.equal(second.matches[1], 'pmatch win|W2-player \u00B7 matchjust now');
    await p.page.locator('.fr-pcard .pmatch').first().click();
    await p.settle(10);
    assert.deepEqual(
        (await p.invokes('match_replay')).map((a) => a.uid),
        ['m2'],
    );
    assert.equal(await p.page.locator('.fr-pcard').count(), 0, 'the profile card closes for the viewer');
    await stats(p, (m) => m.closeReplay());

    await stats(p, (m) => m.openMyCareer());
    await p.settle(10);
    assert.equal(
        (await card()).rows.some((r) => r.startsWith('Win streak')),
        false,
        'a streak of 1 shows no row',
    );

    // Two openings whose answers come late and out of order: only the card in the page takes one.
    await stats(p, (m) => m.openMyCareer());
    await stats(p, (m) => m.openMyCareer());
    await p.fake((r) => window.__fake.release('career', r), career({ rating: 1111 }));
    await p.settle(10);
    assert.equal(
        (await card()).rows.some((r) => r === 'Rating=1111'),
        false,
    );
    await p.fake((r) => window.__fake.release('career', r), career({ rating: 2222 }));
    await p.settle(10);
    assert.deepEqual(
        (await card()).rows.filter((r) => r.startsWith('Rating')),
        ['Rating=2222'],
    );
    // The other order: the newer card's answer first; the older one, coming after, finds its card gone.
    await stats(p, (m) => m.openMyCareer());
    await stats(p, (m) => m.openMyCareer());
    await p.fake((r) => window.__fake.release('career', r, true), career({ rating: 3333 }));
    await p.settle(10);
    await p.fake((r) => window.__fake.release('career', r), career({ rating: 4444 }));
    await p.settle(10);
    assert.deepEqual(
        (await card()).rows.filter((r) => r.startsWith('Rating')),
        ['Rating=3333'],
    );
    assertNoErrors(assert, p);
});

test('career block: a refused or failed career answer adds no rows and no matches', async () => {
    const full = career({ recent: [{ uid: 'm1', result: 'win', players: 4, end_reason: 'last-man', when: NOW - 60 }] });
    // [what, the answer]: each must leave the card with its own rows only.
    const cases = [
        ['ok false', { value: { ...full.value, ok: false } }],
        ['no ok', { value: { ...full.value, ok: undefined } }],
        ['ok as the text "false"', { value: { ...full.value, ok: 'false' } }],
        ['a failed command', { error: 'internal error' }],
    ];
    const p = await openStats({ career: cases.map(([, r]) => r).concat([full]) });
    const career_ = () =>
        p.page.evaluate(() => {
            const c = document.querySelector('.fr-pcard');
            return {
                rows: [...c.querySelectorAll('.prow')].map((r) => r.children[0].textContent),
                matches: c.querySelectorAll('.pmatch').length,
            };
        });
    await stats(p, (m) => m.openMyCareer());
    await p.settle(10);
    const own = (await career_()).rows;
    assert.equal(own.includes('Rating'), false, 'ok false: no career rows');
    for (const [what] of cases.slice(1)) {
        await stats(p, (m) => m.openMyCareer());
        await p.settle(10);
        assert.deepEqual(await career_(), { rows: own, matches: 0 }, what);
    }
    // The same answer with ok true fills the card.
    await stats(p, (m) => m.openMyCareer());
    await p.settle(10);
    const filled = await career_();
    assert.deepEqual(filled.rows.slice(own.length), ['Record', 'K / D', 'Damage dealt', 'Win streak', 'Rating']);
    assert.equal(filled.matches, 1);
    assertNoErrors(assert, p);
});

test('hostile gateway: career figures that are no text read 0, a 15 MB text cut, five of 5 000 matches', async () => {
    const p = await openStats({ career: { hold: true }, match_replay: { value: { ok: false } } });
    await stats(p, (m) => m.openMyCareer());
    await hostile(p, () => {
        const recent = [
            { uid: BAD, result: 'win', players: 2, end_reason: 'timer' },
            { uid: 'm1', result: 'win', players: BAD, end_reason: LONG('y'), when: BAD },
            ...Array.from({ length: 5000 }, (_, i) => ({ uid: 'r' + i, result: 'loss', players: 3, end_reason: 'x' })),
        ];
        const figures = { wins: BAD, losses: 4, winrate: BAD, kills: LONG('k'), deaths: 11, kd: BAD, damage: BAD };
        const r = { ok: true, matches: 12, ...figures, streak: BAD, rating: BAD, recent };
        window.__fake.release('career', { value: reply(r) });
    });
    await p.settle(10);
    const card = await p.page.evaluate(() => {
        const c = document.querySelector('.fr-pcard');
        return {
            rows: [...c.querySelectorAll('.prow')].slice(-4).map((r) => [...r.children].map((x) => x.textContent)),
            matches: [...c.querySelectorAll('.pmatch')].map((b) => [b.className, b.querySelector('span').textContent]),
        };
    });
    const rows = [
        ['Record', '0W \u00B7 4L  (0%)'],
        ['K / D', cut('k')],
        ['Damage dealt', '0'],
        ['Rating', '0'],
    ];
    assert.deepEqual(card.rows, rows, 'no streak row');
    assert.deepEqual(card.matches, [
        ['pmatch win', '2-player \u00B7 ' + 'y'.repeat(244) + '\u2026'],
        ...[0, 1, 2, 3].map(() => ['pmatch loss', '3-player \u00B7 x']),
    ]);
    await p.page.locator('.fr-pcard .pmatch').first().click();
    await p.settle(10);
    const opened = (await p.invokes('match_replay')).map((a) => a.uid);
    assert.deepEqual(opened, ['m1'], 'the match without an id is left out');
    assertNoErrors(assert, p);
});

// --- replay viewer --------------------------------------------------------------------------------

const player = (x, extra = {}) => ({ s: 0, n: 'Ember', f: 2, x, z: 0, h: 80, hm: 100, d: 0, ...extra });
const THREE = {
    ok: true,
    meta: { uid: 'r3', players: 1, duration: 2, winners: ['Ember', XSS] },
    frames: [
        { t: 0, players: [player(-10)] },
        { t: 1, players: [player(0)] },
        { t: 2, players: [player(10, { x: 10, h: 'bad', hm: Infinity })] },
    ],
    events: [{ t: 1.4, kind: 'hit', actor: 'Ember', target: 'Nobody', value: 5 }],
};

const viewer = (p) =>
    p.page.evaluate(() => {
        const v = document.querySelector('.replay');
        return {
            shown: !!v && !v.hidden,
            meta: document.getElementById('rvMeta')?.textContent,
            play: v?.querySelector('.rv-play').textContent,
            seek: v?.querySelector('.rv-seek').value,
            time: v?.querySelector('.rv-time').textContent,
        };
    });
const status = (p) => p.page.evaluate(async () => (await import('/js/play.js'))._status);
// The canvas pixel at (x, y) as [r, g, b].
const pixel = (p, x, y) =>
    p.page.evaluate(
        ([px, py]) =>
            [...document.querySelector('.rv-canvas').getContext('2d').getImageData(px, py, 1, 1).data].slice(0, 3),
        [x, y],
    );

test('replay viewer: loading, no data, playing, the end, seeking, the interpolation, an outside click, a stale answer', async () => {
    const p = await openStats({
        match_replay: [{ hold: true }, { value: THREE }, { hold: true }, { hold: true }],
    });
    await stats(p, (m) => {
        m.openReplay('r0');
    });
    await p.settle(10);
    assert.deepEqual(await viewer(p), {
        shown: true,
        meta: 'Loading replay\u2026',
        play: '\u275A\u275A',
        seek: '0',
        time: '0:00',
    });
    assert.equal(await status(p), 'watching a replay');
    assert.equal(await p.page.locator('.replay canvas').evaluate((c) => [c.width, c.height].join('x')), '660x380');
    await p.fake(() => window.__fake.release('match_replay', { value: { ok: true, frames: [] } }));
    await p.settle(10);
    assert.equal((await viewer(p)).meta, 'No replay data for this match.');

    await stats(p, (m) => {
        m.openReplay('r3');
    });
    await p.settle(10);
    const META = '1 players \u00B7 0:02  \u00B7  \uD83C\uDFC6 Ember, ' + XSS;
    assert.equal((await viewer(p)).meta, META);
    assert.equal(
        await p.page.locator('#rvMeta').evaluate((m) => m.innerText),
        META,
        'the two blanks around the dot are drawn',
    );
    await p.settle(1000);
    let v = await viewer(p);
    assert.equal(v.play, '\u275A\u275A');
    assert.ok(Number(v.seek) >= 480 && Number(v.seek) <= 520, `playing at about half way: ${v.seek}`);
    await screenshot(p.page, 'replay-viewer.png');
    await p.settle(1500);
    v = await viewer(p);
    assert.deepEqual([v.play, v.seek, v.time], ['\u25B6', '1000', '0:02'], 'paused at the end');
    await p.page.locator('.rv-play').click();
    await p.settle(50);
    assert.deepEqual(
        [(await viewer(p)).play, (await viewer(p)).seek],
        ['\u25B6', '1000'],
        'at the end a press plays nothing',
    );

    // At 1.5 s the disc lies half way between the second and third frame (x = 5 -> 392.6 px, y 190).
    await p.page.locator('.rv-seek').fill('750');
    await p.settle(50);
    v = await viewer(p);
    assert.deepEqual([v.play, v.seek, v.time], ['\u25B6', '750', '0:02']);
    assert.deepEqual(await pixel(p, 393, 190), [255, 90, 10], 'the disc is at the interpolated position');
    assert.notDeepEqual(await pixel(p, 330, 190), [255, 90, 10], 'not where the previous pair would put it');
    await p.settle(1000);
    assert.equal((await viewer(p)).seek, '750', 'seeking pauses');

    await p.page.mouse.click(8, 8);
    assert.equal((await viewer(p)).shown, false, 'an outside click closes');
    assert.equal(await status(p), 'in lobby');

    // Two openings; the first answer lands after the second opening and is dropped.
    await stats(p, (m) => {
        m.openReplay('old');
        m.openReplay('new');
    });
    await p.settle(10);
    await p.fake((r) => window.__fake.release('match_replay', r), { value: THREE });
    await p.settle(10);
    assert.equal((await viewer(p)).meta, 'Loading replay\u2026');
    await p.fake(() => window.__fake.release('match_replay', { value: { ok: false } }));
    await p.settle(10);
    assert.equal((await viewer(p)).meta, 'No replay data for this match.');
    assert.deepEqual((await p.invokes('match_replay')).map((a) => [a.host, a.uid]).slice(-2), [
        [HOST, 'old'],
        [HOST, 'new'],
    ]);
    // The other order: the newer answer lands first and the older one, after it, is dropped.
    await stats(p, (m) => {
        m.openReplay('old');
        m.openReplay('new');
    });
    await p.settle(10);
    await p.fake((r) => window.__fake.release('match_replay', r, true), { value: THREE });
    await p.settle(10);
    assert.equal((await viewer(p)).meta, META);
    await p.fake(() => window.__fake.release('match_replay', { value: { ok: false } }));
    await p.settle(10);
    assert.equal((await viewer(p)).meta, META, 'the older answer is dropped');
    // Closed while loading: the answer finds no viewer to fill.
    await stats(p, (m) => {
        m.openReplay('gone');
        m.closeReplay();
    });
    await p.fake((r) => window.__fake.release('match_replay', r), { value: THREE });
    await p.settle(10);
    assert.deepEqual([(await viewer(p)).shown, (await viewer(p)).meta], [false, 'Loading replay\u2026']);
    assert.equal(await status(p), 'in lobby');
    await stats(p, (m) => {
        m.openReplay('last');
    });
    await p.fake(() => window.__fake.release('match_replay', { value: { ok: false } }));
    await p.settle(10);
    await p.page.locator('.rv-x').click();
    assert.equal((await viewer(p)).shown, false);
    assertNoErrors(assert, p);
});

// The seek slider as drawn: a PNG shot of the range, decoded by the page, read column by column. Answers the
// height of the ember run in a column clear of the knob, whether that column is ember at its middle, and the
// tallest ember run anywhere (the knob).
const drawnSlider = async (p) => {
    const box = await p.page.locator('.rv-seek').boundingBox();
    const shot = await p.page.screenshot({ type: 'png', clip: { ...box, y: box.y - 10, height: box.height + 20 } });
    return p.page.evaluate(async (b64) => {
        const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
        const img = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
        const c = new OffscreenCanvas(img.width, img.height);
        const g = c.getContext('2d');
        g.drawImage(img, 0, 0);
        const px = g.getImageData(0, 0, img.width, img.height).data;
        const probe = document.createElement('i');
        document.querySelector('.replay').append(probe);
        probe.style.color = 'var(--ember)';
        const ember = getComputedStyle(probe).color.match(/\d+/g).map(Number);
        probe.remove();
        const isEmber = (x, y) => [0, 1, 2].every((k) => Math.abs(px[(y * img.width + x) * 4 + k] - ember[k]) <= 24);
        const run = (x) => {
            let n = 0;
            for (let y = 0; y < img.height; y++) if (isEmber(x, y)) n++;
            return n;
        };
        const col = Math.floor(img.width * 0.75);
        let tallest = 0;
        for (let x = 0; x < img.width; x++) tallest = Math.max(tallest, run(x));
        return { track: run(col), middle: isEmber(col, Math.floor(img.height / 2)), tallest };
    }, shot.toString('base64'));
};

test('replay viewer: frames of a refused or failed answer are never played', async () => {
    const META = '1 players \u00B7 0:02  \u00B7  \uD83C\uDFC6 Ember, ' + XSS;
    // [what, the answer, the meta line]
    const cases = [
        ['ok false', { value: { ...THREE, ok: false } }, 'No replay data for this match.'],
        ['no ok', { value: { ...THREE, ok: undefined } }, 'No replay data for this match.'],
        ['a failed command', { error: 'internal error' }, 'No replay data for this match.'],
        ['ok true', { value: THREE }, META],
    ];
    const p = await openStats({ match_replay: cases.map(([, r]) => r) });
    for (const [what, , meta] of cases) {
        await stats(p, (m) => {
            m.openReplay('r3');
        });
        await p.settle(10);
        assert.equal((await viewer(p)).meta, meta, what);
    }
    await stats(p, (m) => m.closeReplay());
    assertNoErrors(assert, p);
});

test('replay seek slider: drawn by the page, not the engine: a 4 px ember track and an ember knob', async () => {
    const p = await openStats({ match_replay: { value: THREE } });
    await stats(p, (m) => {
        m.openReplay('r3');
    });
    await p.settle(10);
    await p.page.locator('.rv-seek').fill('250');
    await p.settle(50);
    // A pseudo-element's computed style reads as its element's, so the track's and knob's own rules are read from
    // the sheet; the shot below shows what the engine made of them.
    const styles = await p.page.evaluate(() => {
        const rules = [...document.styleSheets].flatMap((sheet) => [...sheet.cssRules]);
        const rule = (sel) => rules.find((r) => r.selectorText === sel)?.style;
        const track = rule('.rv-seek::-webkit-slider-runnable-track');
        const thumb = rule('.rv-seek::-webkit-slider-thumb');
        return {
            appearance: getComputedStyle(document.querySelector('.rv-seek')).appearance,
            track: track && [track.height, track.backgroundColor || track.background],
            thumb: thumb && [thumb.appearance, thumb.backgroundColor || thumb.background],
        };
    });
    assert.deepEqual(styles, {
        appearance: 'none',
        track: ['4px', 'var(--ember)'],
        thumb: ['none', 'var(--ember)'],
    });
    const drawn = await drawnSlider(p);
    assert.equal(drawn.track, 4, 'the track is 4 px of ember');
    assert.equal(drawn.middle, true, 'in the middle of the box');
    assert.ok(
        drawn.tallest >= 10 && drawn.tallest <= 16,
        `the knob is ember and taller than the track: ${drawn.tallest}`,
    );
    assertNoErrors(assert, p);
});

// One picture of the viewer, frozen at 5 s: ten players on a grid (two rows of five, 12.52 px per world unit about
// the canvas centre), each showing one rule of the picture.
const SCALE = 288 / 23;
const GRID = Object.fromEntries([...'ABCDEFGHIJ'].map((n, i) => [n, [-10 + (i % 5) * 5, i < 5 ? -4 : 4]]));
const probeReplay = () => {
    const sample = (n, f, h, hm, d = 0) => ({ s: 0, n, f, x: GRID[n][0], z: GRID[n][1], h, hm, d });
    const players = [
        sample('A', 2, 80, 100),
        sample('B', 3, 50, 100),
        sample('C', 1, 25, 100),
        sample('D', 4, 0, 100, 1),
        sample('E', 9, 10, 0),
        ...['F', 'G', 'H', 'I'].map((n) => sample(n, 2, 100, 100)),
        sample('J', 4, 0, 100, 1),
    ];
    const kill = (t, target, actor = 'A') => ({ t, kind: 'kill', actor, target });
    const events = [kill(4.85, 'F'), kill(4.6, 'G'), kill(4.5, 'H'), kill(5.1, 'I'), kill(4.85, 'Ghost', 'C')];
    events.push({ t: 5, kind: 'hit', actor: 'A', target: 'J', value: 9 });
    return {
        ok: true,
        meta: { players: 10, duration: 10 },
        frames: [
            { t: 0, players },
            { t: 10, players },
        ],
        events,
    };
};
// Paints laid one over another, top first, as [r, g, b, alpha] in 0..255 (source-over onto a clear canvas).
const hex = (c, a) => [parseInt(c.slice(1, 3), 16), parseInt(c.slice(3, 5), 16), parseInt(c.slice(5, 7), 16), a];
const ARENA = [255, 255, 255, 0.025];
function over(...layers) {
    let [r, g, b, a] = [0, 0, 0, 0];
    for (const [lr, lg, lb, la] of layers.reverse()) {
        const out = la + a * (1 - la);
        [r, g, b] = [
            [lr, r],
            [lg, g],
            [lb, b],
        ].map(([s, d]) => (out ? (s * la + d * a * (1 - la)) / out : 0));
        a = out;
    }
    return [r, g, b, a * 255].map(Math.round);
}
const ring = (age) => {
    const a = 1 - age / 0.45;
    return { r: 18 * (1.3 - a), paint: [hex('#ff5a0a', a), ARENA] };
};

test('replay picture: health colours, the dead, the kill ring, the events\u2019 life, in a frozen frame', async (t) => {
    const p = await openStats({ match_replay: { value: probeReplay() } });
    await stats(p, (m) => {
        m.openReplay('probe');
    });
    await p.settle(10);
    await p.page.locator('.rv-seek').fill('500');
    await p.settle(50);
    assert.deepEqual([(await viewer(p)).play, (await viewer(p)).seek], ['\u25B6', '500'], 'paused at 5 s');
    const px = (who, dx, dy) => {
        const x = 330 + GRID[who][0] * SCALE + dx;
        const y = 190 + GRID[who][1] * SCALE + dy;
        const read = ([a, b]) => {
            const ctx = document.querySelector('.rv-canvas').getContext('2d');
            return [...ctx.getImageData(a, b, 1, 1).data];
        };
        return p.page.evaluate(read, [Math.floor(x), Math.floor(y)]);
    };
    const BAR = -15;
    const cases = [
        ['health above one half is green', 'A', -11, BAR, [hex('#52e08a', 1)]],
        ['the bar past the health is the dark ground', 'A', 11, BAR, [[0, 0, 0, 0.55], ARENA]],
        ['exactly one half is amber', 'B', -11, BAR, [hex('#e0a93a', 1)]],
        ['exactly one quarter is red', 'C', -11, BAR, [hex('#f85149', 1)]],
        ['no maximum health: a full bar', 'E', 11, BAR, [hex('#52e08a', 1)]],
        ['a living disc in its nation colour', 'A', 0, 3, [hex('#ff5a0a', 1)]],
        ['an unknown nation', 'E', 0, 3, [hex('#bbbbbb', 1)]],
        ['a dead disc at .35', 'D', 0, 3, [hex('#b6e3dc', 0.35), ARENA]],
        ['a dead player\u2019s bar at .35', 'D', -11, BAR, [[0, 0, 0, 0.55 * 0.35], ARENA]],
        ['a new hit: a white dot under the dead disc', 'J', 0, 0, [hex('#b6e3dc', 0.35), [255, 255, 255, 0.6], ARENA]],
        ['a kill 0.15 s old: the ring at 11.4 px', 'F', ring(0.15).r, 0, ring(0.15).paint],
        ['a kill 0.40 s old: wider and fainter', 'G', ring(0.4).r, 0, ring(0.4).paint],
        ['inside the ring nothing is filled', 'G', 15, 0, [ARENA]],
        ['the target not drawn: the ring about the actor', 'C', ring(0.15).r, 0, ring(0.15).paint],
    ];
    for (const [name, who, dx, dy, layers] of cases) {
        await t.test(name, async () => {
            const want = over(...layers);
            const got = await px(who, dx, dy);
            // Faint paints lose colour to the canvas's 8-bit premultiplied store; their opacity still tells.
            const tone = want[3] < 64 ? 24 : 6;
            const close = got.every((v, i) => Math.abs(v - want[i]) <= (i === 3 ? Math.max(6, want[3] * 0.08) : tone));
            assert.ok(close, `${name}: got ${got}, want ${want}`);
        });
    }
    for (const [name, who] of [
        ['a kill 0.5 s old is past its life', 'H'],
        ['a kill still to come draws nothing', 'I'],
    ]) {
        await t.test(name, async () => {
            let most = 0;
            for (let dx = 10; dx <= 24; dx++) most = Math.max(most, (await px(who, dx, 0))[3]);
            assert.ok(most <= over(ARENA)[3] + 2, `${name}: opacity ${most} beside the disc`);
        });
    }
    assertNoErrors(assert, p);
});

test('replay: names alike but for invisible characters drawn apart; winners isolated in the meta line', async () => {
    const NAMES = ['Deyro', 'De\u200Byro', 'Dey\u200Dro', '\u202Eevil'];
    const SHOWN = ['Deyro', 'De\u27E8200B\u27E9yro', 'Dey\u27E8200D\u27E9ro', '\u27E8202E\u27E9evil'];
    const players = NAMES.map((n, i) => player(i * 3, { n, s: i }));
    const replay = {
        ok: true,
        meta: { players: 4, duration: 2, winners: ['\u202Eevil', 'Deyro'] },
        frames: [
            { t: 0, players },
            { t: 2, players },
        ],
        events: [],
    };
    const p = await openStats({ match_replay: { value: replay } });
    await p.page.evaluate(() => {
        window.__labels = [];
        const proto = CanvasRenderingContext2D.prototype;
        const { fillText } = proto;
        proto.fillText = function (t, ...rest) {
            if (this.canvas.classList.contains('rv-canvas')) window.__labels.push(t);
            return fillText.call(this, t, ...rest);
        };
    });
    await stats(p, (m) => {
        m.openReplay('alike');
    });
    await p.settle(50);
    const labels = await p.page.evaluate(() => window.__labels.slice(0, 4));
    assert.deepEqual(labels, SHOWN);
    const meta = await p.page.evaluate(() => {
        const line = document.getElementById('rvMeta');
        const bdis = [...line.querySelectorAll('bdi')];
        const comma = [...line.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.data === ', ');
        const r = document.createRange();
        r.selectNodeContents(comma);
        const c = r.getBoundingClientRect();
        const [a, b] = bdis.map((x) => x.getBoundingClientRect());
        return { names: bdis.map((x) => x.textContent), inOrder: a.right <= c.left + 0.5 && c.right <= b.left + 0.5 };
    });
    assert.deepEqual(meta, { names: ['\u27E8202E\u27E9evil', 'Deyro'], inOrder: true });
    assertNoErrors(assert, p);
});

test('hostile gateway: of a replay frame of 20 000 players the first 64 are drawn, and 64 events', async () => {
    const p = await openStats({ match_replay: { hold: true } });
    // The labels the viewer writes on its canvas, and the circles (arena, events, discs) of each picture.
    await p.page.evaluate(() => {
        window.__labels = [];
        window.__arcs = [];
        const proto = CanvasRenderingContext2D.prototype;
        const mine = (ctx) => ctx.canvas.classList.contains('rv-canvas');
        const { fillText, arc, clearRect } = proto;
        proto.fillText = function (t, ...rest) {
            if (mine(this)) window.__labels.push(t);
            return fillText.call(this, t, ...rest);
        };
        proto.clearRect = function (...a) {
            if (mine(this)) window.__arcs.push(0);
            return clearRect.apply(this, a);
        };
        proto.arc = function (...a) {
            if (mine(this) && window.__arcs.length) window.__arcs[window.__arcs.length - 1]++;
            return arc.apply(this, a);
        };
    });
    await stats(p, (m) => {
        m.openReplay('big');
    });
    await hostile(p, () => {
        const players = [
            { s: 0, n: BAD, f: 2, x: 0, z: 0, h: 1, hm: 1, d: 0 },
            { s: 1, n: LONG('z'), f: BAD, x: BAD, z: 1, h: BAD, hm: 10, d: BAD },
            ...Array.from({ length: 20000 }, (_, i) => {
                const at = { x: i % 100, z: Math.floor(i / 100) };
                return { s: i + 2, n: 'p' + i, f: 1 + (i % 4), ...at, h: 50, hm: 100, d: 0 };
            }),
        ];
        const events = [
            { t: 0, kind: 'kill', actor: BAD, target: BAD },
            { t: BAD, kind: 'hit', actor: 'p0', target: 'p1', value: 5 },
            ...Array.from({ length: 5000 }, (_, i) => ({ t: 0, kind: 'hit', actor: 'p' + i, target: 'p' + (i % 10) })),
        ];
        const winners = [BAD, ...Array.from({ length: 9 }, (_, i) => 'W' + (i + 1))];
        const frames = [
            { t: 0, players },
            { t: 10, players },
        ];
        const r = { ok: true, meta: { players: BAD, duration: BAD, winners }, frames, events };
        window.__labels.length = 0;
        window.__arcs.length = 0;
        window.__fake.release('match_replay', { value: reply(r) });
    });
    await p.settle(10);
    const [drawn, arcs] = await p.page.evaluate(() => [window.__labels.splice(0), window.__arcs.splice(0)]);
    assert.equal(await p.text('#rvMeta'), '? players \u00B7 0:00  \u00B7  \uD83C\uDFC6 W1, W2, W3, W4, W5 +4 more');
    // The set-up's picture and the frames drawn since: each the same 64 players.
    assert.ok(drawn.length > 0 && drawn.length % 64 === 0, `labels drawn: ${drawn.length}`);
    assert.deepEqual(drawn.slice(0, 64), [cut('z'), ...Array.from({ length: 63 }, (_, i) => 'p' + i)]);
    // The first picture stands at 0 s, where all 5 001 readable events are alive: the arena, 64 of them, 64 discs.
    assert.equal(arcs[0], 1 + 64 + 64);
    assert.ok(
        arcs.every((n) => n <= 129),
        `circles per picture: ${arcs}`,
    );
    assertNoErrors(assert, p);
});

// --- post-match card ------------------------------------------------------------------------------

const match = (extra) => ({ uid: 'pm1', when: NOW - 5, result: 'win', players: 4, end_reason: 'last-man', ...extra });
const PRE = { ok: true, kills: 10, deaths: 5, damage: 1000, rating: 2000, streak: 2 };
const postCareer = (m, extra) => ({
    value: { ok: true, kills: 12, deaths: 5, damage: 1500, rating: 1980, streak: 3, recent: [m], ...extra },
});
const roster = (xp, gold) => ({
    ok: true,
    characters: [
        { xp, gold },
        { xp: 'n/a', gold: null },
    ],
});
const hit = (actor, target, value) => ({ t: 1, kind: 'hit', actor, target, value });
const DAMAGE_REPLAY = {
    value: {
        ok: true,
        meta: { duration: 83 },
        frames: [],
        events: [
            hit('Deyro:Dee', 'ana:Ana', 30),
            hit('Deyro', 'ana:Ana', 25),
            hit('Deyro:Dee', 'bo:', 70),
            hit('Deyro:Dee', ':zed', 'x'),
            hit('Deyro:Dee', 'cy:Cy', 40),
            hit('Deyro:Dee', XSS, 20),
            hit('Deyro:Dee', 'eve:Eve', 10),
            hit('Deyro:Dee', '', 99),
            hit('Other:Dee', 'ana:Ana', 500),
            { t: 2, kind: 'kill', actor: 'Deyro', target: 'ana:Ana', value: 900 },
        ],
    },
};

const runPostMatch = (p, pre, t0) =>
    p.page.evaluate(
        async ([snap, launched]) => {
            const m = await import('/js/stats.js');
            window.__pm = m.maybePostMatch(Promise.resolve(snap), launched ?? Date.now());
        },
        [pre, t0],
    );
const pmCard = (p) =>
    p.page.evaluate(() => {
        const c = document.getElementById('pmCard');
        if (!c) return null;
        const q = (s) => [...c.querySelectorAll(s)].map((n) => n.textContent);
        return {
            cls: c.querySelector('.pm-card').className,
            banner: q('.pm-banner')[0],
            sub: q('.pm-sub')[0],
            rewards: c.querySelector('#pmRewards')
                ? c.querySelector('#pmRewards').className + '|' + q('#pmRewards')[0]
                : null,
            stats: q('.pm-stat'),
            divs: c.querySelectorAll('.pm-div').length,
            dmg: [...c.querySelectorAll('.pm-dmg-row')].map(
                (r) =>
                    r.children[0].textContent +
                    '|' +
                    r.querySelector('i').style.width +
                    '|' +
                    r.children[2].textContent,
            ),
            streak: q('.pm-streak')[0] || null,
        };
    });

test('post-match: the damage table, figures, streak, rewards on the third read and the roster reload', async () => {
    const m = match();
    const p = await openStats({
        career: postCareer(m),
        match_replay: DAMAGE_REPLAY,
        characters_list: [
            { value: roster(100, 40) },
            { value: roster(100, 40) },
            { value: roster(100, 40) },
            { value: roster(160, 55) },
        ],
    });
    const before = (await p.commands()).filter((c) => c === 'characters_list').length;
    await runPostMatch(p, [PRE, roster(100, 40)]);
    await p.settle(10);
    assert.deepEqual(await pmCard(p), {
        cls: 'pm-card pm-win',
        banner: 'VICTORY',
        sub: '4-player arena \u00B7 Last one standing \u00B7 1:23',
        rewards: 'pm-rewards pending|syncing rewards\u2026',
        stats: ['+2kills', '+500damage', '-20rating'],
        divs: 2,
        dmg: ['bo|100%|70', 'Ana|79%|55', 'Cy|57%|40', XSS + '|29%|20'],
        streak: '3 win streak',
    });
    await screenshot(p.page, 'post-match-card.png');
    await p.settle(1500);
    assert.match((await pmCard(p)).rewards, /pending/);
    await p.settle(1500);
    await p.settle(10);
    assert.equal((await pmCard(p)).rewards, 'pm-rewards|+60 XP+15 GOLD');
    const reads = (await p.commands()).filter((c) => c === 'characters_list').length - before;
    assert.equal(reads, 4, 'three reads, then the character roster reloads');
    await p.page.locator('#pmReplay').click();
    await p.settle(10);
    assert.equal(await pmCard(p), null);
    assert.equal(await p.page.locator('.replay').isVisible(), true);
    assert.deepEqual(
        (await p.invokes('match_replay')).map((a) => a.uid),
        ['pm1', 'pm1'],
    );
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assertNoErrors(assert, p);
});

test('post-match: no card for an old record; "+0 XP" after eight reads; no roster, no strip; a dismissed card stops reading', async () => {
    const fresh = match({ result: 'loss', players: undefined, end_reason: 'forfeit' });
    const p = await openStats({
        career: [
            postCareer(match({ when: NOW - 61 })),
            postCareer(fresh, { kills: 10, deaths: 5, damage: 1000, rating: 2000, streak: 1 }),
        ],
        match_replay: { error: 'gateway down' },
        characters_list: { value: roster(100, 40) },
    });
    const reads = async () => (await p.commands()).filter((c) => c === 'characters_list').length;
    await runPostMatch(p, [PRE, roster(100, 40)]);
    await p.settle(10);
    assert.equal(await pmCard(p), null, 'a record that ended more than 60 s before the launch shows no card');

    const start = await reads();
    await runPostMatch(p, [PRE, roster(100, 40)]);
    await p.settle(10);
    const c = await pmCard(p);
    assert.deepEqual(
        [c.cls, c.banner, c.sub, c.stats, c.dmg, c.streak],
        ['pm-card pm-loss', 'DEFEAT', '?-player arena \u00B7 Forfeit', [], [], null],
    );
    for (let i = 0; i < 7; i++) await p.settle(1500);
    await p.settle(10);
    assert.equal(await reads(), start + 8);
    assert.equal((await pmCard(p)).rewards, 'pm-rewards|+0 XP');

    await runPostMatch(p, [PRE, null]);
    await p.settle(10);
    assert.equal((await pmCard(p)).rewards, null, 'no snapshot roster: no strip');

    await runPostMatch(p, 'just-a-career');
    await p.settle(10);
    assert.equal((await pmCard(p)).rewards, null, 'a single value is the career alone');

    // A card dismissed after its first read: its reads stop and the next card's strip stays its own.
    const mid = await reads();
    await runPostMatch(p, [PRE, roster(100, 40)]);
    await p.settle(10);
    await p.page.locator('#pmClose').click();
    await stats(p, (m) => m.showPostMatch({ uid: 'demo', result: 'win', players: 2 }, null, { streak: 0 }, {}));
    for (let i = 0; i < 9; i++) await p.settle(1500);
    assert.equal(await reads(), mid + 1);
    assert.equal((await pmCard(p)).rewards, 'pm-rewards pending|syncing rewards\u2026');
    await p.page.mouse.click(8, 8);
    assert.equal(await pmCard(p), null, 'an outside click removes the card');
    await stats(p, (m) => m.showPostMatch({ result: 'win' }, null, null, { xpGain: -5, goldGain: 0 }));
    assert.equal((await pmCard(p)).rewards, 'pm-rewards|+0 XP', 'gold 0 shows only the XP part');
    assertNoErrors(assert, p);
});

test('post-match: a refused career snapshot gives no figures; a read answered after the card left changes nothing', async (t) => {
    const m = match();
    const p = await openStats({
        career: postCareer(m),
        match_replay: { value: { ok: false } },
        characters_list: { value: roster(100, 40) },
    });
    await t.test('the snapshot as the figures read it', async () => {
        // [what, the snapshot before the launch, the figures shown]
        const cases = [
            ['ok true', PRE, ['+2kills', '+500damage', '-20rating']],
            ['no ok field', { ...PRE, ok: undefined }, ['+2kills', '+500damage', '-20rating']],
            ['ok false', { ...PRE, ok: false }, []],
            ['no snapshot', null, []],
        ];
        for (const [what, pre, figures] of cases) {
            await runPostMatch(p, [pre, null]);
            await p.settle(10);
            assert.deepEqual((await pmCard(p)).stats, figures, what);
        }
        await p.page.locator('#pmClose').click();
    });
    await t.test('dismissed while its read is on its way: no rewards, no roster reload', async () => {
        await p.fake(() => window.__fake.answer('characters_list', { hold: true }));
        const reads = async () => (await p.commands()).filter((c) => c === 'characters_list').length;
        const start = await reads();
        await runPostMatch(p, [PRE, roster(100, 40)]);
        await p.settle(10);
        assert.equal(await reads(), start + 1, 'the first read');
        await p.page.locator('#pmClose').click();
        // A good answer with new experience, after the card has left.
        await p.fake((r) => window.__fake.release('characters_list', r), { value: roster(160, 55) });
        await p.settle(10);
        for (let i = 0; i < 9; i++) await p.settle(1500);
        assert.equal(await reads(), start + 1, 'neither another read nor the character roster reload');
        assert.equal(await pmCard(p), null);
    });
    assertNoErrors(assert, p);
});

test('post-match: how the match ended, in the card\u2019s words', async () => {
    const p = await openStats({});
    // [the record's end reason, the card's line under the banner]
    const cases = [
        ['last-man', '2-player arena \u00B7 Last one standing'],
        ['last man standing', '2-player arena \u00B7 Last one standing'],
        ['timer', '2-player arena \u00B7 Time up'],
        ['forfeit', '2-player arena \u00B7 Forfeit'],
        ['ring-out', '2-player arena \u00B7 ring-out'],
        ['Timer', '2-player arena \u00B7 Timer'],
        [null, '2-player arena \u00B7 match over'],
        ['', '2-player arena'],
    ];
    const got = await stats(
        p,
        (m, reasons) =>
            reasons.map((end_reason) => {
                m.showPostMatch({ result: 'win', players: 2, end_reason }, null, null, {});
                return document.querySelector('#pmCard .pm-sub').textContent;
            }),
        cases.map(([reason]) => reason),
    );
    assert.deepEqual(
        got,
        cases.map(([, line]) => line),
    );
    await stats(p, (m) => m.hidePostMatch());
    assertNoErrors(assert, p);
});

test('post-match timings: a record from 60 s before the launch shown, 1 ms older not; reads 1.5 s apart', async () => {
    const launched = NOW * 1000;
    const p = await openStats({
        career: postCareer(match({ when: NOW - 60 })),
        match_replay: { value: { ok: false } },
        characters_list: { value: roster(100, 40) },
    });
    const reads = async () => (await p.commands()).filter((c) => c === 'characters_list').length;
    await runPostMatch(p, [PRE, roster(100, 40)], launched + 1);
    await p.settle(10);
    assert.equal(await pmCard(p), null, '60.001 s before the launch');

    const start = await reads();
    await runPostMatch(p, [PRE, roster(100, 40)], launched);
    assert.equal((await pmCard(p)).banner, 'VICTORY', 'exactly 60 s before the launch');
    assert.equal(await reads(), start + 1, 'the first read at once');
    await p.settle(1499);
    assert.equal(await reads(), start + 1);
    await p.settle(1);
    assert.equal(await reads(), start + 2, 'the next 1.5 s later');
    await p.page.locator('#pmClose').click();
    assertNoErrors(assert, p);
});
