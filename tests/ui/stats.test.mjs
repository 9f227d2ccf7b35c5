// Statistics: the leaderboard's modes and sample board, the career block, the replay viewer (states, controls,
// a pixel check of the interpolation, stale answers) and the post-match card with its rewards reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CLOCK_PAUSE, usePage, liveReplies, assertNoErrors, screenshot } from './harness.mjs';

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
        bridge: { token: TOKEN, replies: liveReplies({ friends_list: { value: { ok: true, me: 'Deyro', friends: [] } }, ...replies }) },
    });
    await p.settle(50);
    return p;
}

const stats = (p, fn, arg) =>
    p.page.evaluate(async ([f, a]) => new Function('m', 'a', `return (${f})(m, a)`)(await import('/js/stats.js'), a), [String(fn), arg]);
const rows = (p) =>
    p.page.evaluate(() =>
        [...document.querySelectorAll('#lbList .rk-row')].map((r) =>
            [r.className, r.querySelector('.rk-rank').textContent, r.querySelector('svg.rk-el')?.getAttribute('class') || '-', r.querySelector('.rk-name').textContent, r.querySelector('.rk-val').textContent].join('|'),
        ),
    );

// --- leaderboard ----------------------------------------------------------------------------------

test('leaderboard: the sample board kept over an empty gateway board, the three modes, the mode kept on reload', async () => {
    const p = await openStats({ leaderboard: { value: { ok: true, board: [] } } }, { save: { ...SAVE, board: { mode: '1v1' } } });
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
    assert.deepEqual((await rows(p)).map((r) => r.split('|')[3]), ['Deyro', 'GaleStorm', 'SkyDancer']);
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
    assert.deepEqual(await stats(p, (m) => m.boardData.map((e) => e.name)), ['Low', XSS, 'High'], 'the board keeps its order');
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
            assert.deepEqual((await p.invokes('leaderboard')).map((a) => a.host), c.hosts);
            assertNoErrors(assert, p);
        });
    }
});

// --- career ---------------------------------------------------------------------------------------

const career = (extra) => ({ value: { ok: true, matches: 12, wins: 8, losses: 4, winrate: 67, kills: 30, deaths: 11, kd: '2.73', damage: 18450, streak: 2, rating: 2100, recent: [], ...extra } });

test('career block: rows, streak 1 against 2, matches 0, recent matches opening their replay, a late answer dropped', async () => {
    const p = await openStats({
        career: [
            career({ recent: [{ uid: 'm1', result: 'win', players: 4, end_reason: 'last-man', when: NOW - 7200 }] }),
            career({ matches: 0, streak: 1, recent: [{ uid: 'm2', result: 'draw' }, ...Array.from({ length: 6 }, (_, i) => ({ uid: 'x' + i, result: 'win', when: NOW - 30 }))] }),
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
                rows: [...c.querySelectorAll('.prow')].map((r) => r.children[0].textContent + '=' + r.children[1].textContent),
                // As laid out: blanks the sheet collapses are gone here.
                drawn: [...c.querySelectorAll('.prow')].map((r) => r.children[0].innerText + '=' + r.children[1].innerText),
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
    assert.deepEqual((await p.invokes('career')).map((a) => [a.host, a.name]), [[HOST, 'Deyro']]);

    await stats(p, (m) => m.openMyCareer());
    await p.settle(10);
    const second = await card();
    assert.deepEqual(second.rows.slice(-1), ['Matches=No ranked matches yet']);
    assert.equal(second.matches.length, 5);
    assert.equal(second.matches[0], 'pmatch loss|L2-player \u00B7 match');
    assert.equal(second.matches[1], 'pmatch win|W2-player \u00B7 matchjust now');
    await p.page.locator('.fr-pcard .pmatch').first().click();
    await p.settle(10);
    assert.deepEqual((await p.invokes('match_replay')).map((a) => a.uid), ['m2']);
    assert.equal(await p.page.locator('.fr-pcard').count(), 0, 'the profile card closes for the viewer');
    await stats(p, (m) => m.closeReplay());

    await stats(p, (m) => m.openMyCareer());
    await p.settle(10);
    assert.equal((await card()).rows.some((r) => r.startsWith('Win streak')), false, 'a streak of 1 shows no row');

    // Two openings whose answers come late and out of order: only the card in the page takes one.
    await stats(p, (m) => m.openMyCareer());
    await stats(p, (m) => m.openMyCareer());
    await p.fake((r) => window.__fake.release('career', r), career({ rating: 1111 }));
    await p.settle(10);
    assert.equal((await card()).rows.some((r) => r === 'Rating=1111'), false);
    await p.fake((r) => window.__fake.release('career', r), career({ rating: 2222 }));
    await p.settle(10);
    assert.deepEqual((await card()).rows.filter((r) => r.startsWith('Rating')), ['Rating=2222']);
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
    p.page.evaluate(([px, py]) => [...document.querySelector('.rv-canvas').getContext('2d').getImageData(px, py, 1, 1).data].slice(0, 3), [x, y]);

test('replay viewer: loading, no data, playing, the end, seeking, the interpolation, an outside click, a stale answer', async () => {
    const p = await openStats({
        match_replay: [{ hold: true }, { value: THREE }, { hold: true }, { hold: true }],
    });
    await stats(p, (m) => {
        m.openReplay('r0');
    });
    await p.settle(10);
    assert.deepEqual(await viewer(p), { shown: true, meta: 'Loading replay\u2026', play: '\u275A\u275A', seek: '0', time: '0:00' });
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
    assert.equal(await p.page.locator('#rvMeta').evaluate((m) => m.innerText), META, 'the two blanks around the dot are drawn');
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
    assert.deepEqual([(await viewer(p)).play, (await viewer(p)).seek], ['\u25B6', '1000'], 'at the end a press plays nothing');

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
    assert.deepEqual((await p.invokes('match_replay')).map((a) => [a.host, a.uid]).slice(-2), [[HOST, 'old'], [HOST, 'new']]);
    await p.page.locator('.rv-x').click();
    assert.equal((await viewer(p)).shown, false);
    assertNoErrors(assert, p);
});

// --- post-match card ------------------------------------------------------------------------------

const match = (extra) => ({ uid: 'pm1', when: NOW - 5, result: 'win', players: 4, end_reason: 'last-man', ...extra });
const PRE = { ok: true, kills: 10, deaths: 5, damage: 1000, rating: 2000, streak: 2 };
const postCareer = (m, extra) => ({ value: { ok: true, kills: 12, deaths: 5, damage: 1500, rating: 1980, streak: 3, recent: [m], ...extra } });
const roster = (xp, gold) => ({ ok: true, characters: [{ xp, gold }, { xp: 'n/a', gold: null }] });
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

const runPostMatch = (p, pre) =>
    p.page.evaluate(async (snap) => {
        const m = await import('/js/stats.js');
        window.__pm = m.maybePostMatch(Promise.resolve(snap), Date.now());
    }, pre);
const pmCard = (p) =>
    p.page.evaluate(() => {
        const c = document.getElementById('pmCard');
        if (!c) return null;
        const q = (s) => [...c.querySelectorAll(s)].map((n) => n.textContent);
        return {
            cls: c.querySelector('.pm-card').className,
            banner: q('.pm-banner')[0],
            sub: q('.pm-sub')[0],
            rewards: c.querySelector('#pmRewards') ? c.querySelector('#pmRewards').className + '|' + q('#pmRewards')[0] : null,
            stats: q('.pm-stat'),
            divs: c.querySelectorAll('.pm-div').length,
            dmg: [...c.querySelectorAll('.pm-dmg-row')].map((r) => r.children[0].textContent + '|' + r.querySelector('i').style.width + '|' + r.children[2].textContent),
            streak: q('.pm-streak')[0] || null,
        };
    });

test('post-match: the damage table, figures, streak, rewards on the third read and the roster reload', async () => {
    const m = match();
    const p = await openStats({
        career: postCareer(m),
        match_replay: DAMAGE_REPLAY,
        characters_list: [{ value: roster(100, 40) }, { value: roster(100, 40) }, { value: roster(100, 40) }, { value: roster(160, 55) }],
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
    assert.deepEqual((await p.invokes('match_replay')).map((a) => a.uid), ['pm1', 'pm1']);
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assertNoErrors(assert, p);
});

test('post-match: no card for an old record; "+0 XP" after eight reads; no roster, no strip; a dismissed card stops reading', async () => {
    const fresh = match({ result: 'loss', players: undefined, end_reason: 'forfeit' });
    const p = await openStats({
        career: [postCareer(match({ when: NOW - 61 })), postCareer(fresh, { kills: 10, deaths: 5, damage: 1000, rating: 2000, streak: 1 })],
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
    assert.deepEqual([c.cls, c.banner, c.sub, c.stats, c.dmg, c.streak], ['pm-card pm-loss', 'DEFEAT', '?-player arena \u00B7 Forfeit', [], [], null]);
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
