// Match view: the mode tree and its trail, PLAY visibility, XP rates per host, the saved fighter, the party rail
// and its invite picker, the rank card and the ranked queue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, assertNoErrors, screenshot, hostile, cut, inModule } from './harness.mjs';

const env = usePage();

const SIGNED = {
    session: { name: 'Deyro', server: 'play.example', token: null },
    settings: { server: 'play.example' },
};
const XSS = '<img src=x onerror="window.__pwned=1">';

const js = inModule;
const goto = (p, path) => js(p, '/js/match.js', (m, a) => m.playGoto(a), path);
const tree = (p) => js(p, '/js/match.js', (m) => m._tree);
const showPlay = (p) => p.page.evaluate(() => document.querySelector('.app').classList.contains('show-play'));
const texts = (p, sel) => p.page.locator(sel).allTextContents();
const count = async (p, cmd) => (await p.invokes(cmd)).length;

const friend = (name, state, nickname = '') => ({ name, nickname, favorite: false, state, last_seen: 0, since: 0 });
// Fifteen candidates besides the party and the player, in no particular order.
const FRIENDS = [
    friend('f-off-1', 'offline'),
    friend('Zed', 'in-game'),
    friend('Nia', 'online'),
    friend('Bob', 'online'),
    friend('f-off-2', 'offline'),
    friend('carl', 'online', 'Aaron'),
    friend('Dora', 'away'),
    friend('amy', 'in-game'),
    friend('Kai', 'online'),
    friend('\u00C9mile', 'online'),
    friend('f-weird', 'dancing'),
    friend('f-off-3', 'offline'),
    friend('Deyro', 'online'),
    friend('f-off-4', 'offline'),
    friend('f-off-5', 'offline'),
    friend('f-off-6', 'offline'),
    friend(XSS, 'offline'),
];
const PARTY = {
    id: 'p1',
    members: [
        { name: 'Deyro', leader: true, ready: true, state: 'online' },
        { name: 'Kai', leader: false, ready: true, state: 'online' },
    ],
    pending: ['Nia'],
    size: 4,
    is_leader: true,
    status: 'idle',
    go_at: 0,
};

// A placed player's rank record as the gateway sends it, without a streak.
const GOLD_II = {
    ok: true,
    ranked: true,
    tier_name: 'Gold',
    division_name: 'II',
    lp: 64,
    rating: 1340,
    wins: 23,
    losses: 17,
};

async function signedPage(overrides = {}) {
    const p = await env.open({
        save: { ...SIGNED, settings: { ...SIGNED.settings, ...(overrides.settings || {}) } },
        bridge: {
            token: 'tok-live',
            replies: liveReplies({
                friends_list: { value: { ok: true, me: 'Deyro', friends: FRIENDS, counts: { online: 5 } } },
                party_get: { value: { ok: true, party: PARTY, invite: null } },
                leaderboard: { value: { ok: true, board: [{ name: 'Kai', nation: 'water', rating: 2000 }] } },
                ...overrides.replies,
            }),
        },
    });
    await p.settle(80);
    await p.page.click('#navMatch');
    return p;
}

test('a saved fighter the server no longer knows becomes vessa at start-up; signed out the rail asks to sign in', async (t) => {
    for (const [saved, want] of [
        ['sableth-old', 'vessa'],
        [42, 'vessa'],
        ['dummy', 'dummy'],
    ]) {
        await t.test(String(saved), async () => {
            const p = await env.open({ save: { match: { bot: saved, diff: 'hard', tsize: 3 } } });
            await p.settle(20);
            assert.deepEqual((await p.record()).match, { bot: want, diff: 'hard', tsize: 3 });
            await js(p, '/js/ui.js', (m) => m.setView('match'));
            assert.equal(await p.text('#playSide'), 'Sign in to party up with friends before you queue.');
            assertNoErrors(assert, p);
        });
    }
});

test('the tree: lock notice, PLAY exactly at leaves, crumbs and recap rows, picks kept with persist only', async (t) => {
    const p = await signedPage();
    const saves = await count(p, 'save');

    await t.test('PLAY shows exactly at the playable leaves of the Match view', async () => {
        const paths = [
            [[], false],
            [['quick'], false],
            [['quick', '3'], true],
            [['bots'], false],
            [['bots', 'vessa'], false],
            [['bots', 'vessa', 'easy'], false],
            [['bots', 'vessa', 'easy', '2'], true],
            [['custom'], true],
            [['ranked'], true],
        ];
        for (const [path, leaf] of paths) {
            await goto(p, path);
            assert.equal(await showPlay(p), leaf, JSON.stringify(path));
            assert.equal(await js(p, '/js/match.js', (m) => m.treeAtLeaf()), leaf);
        }
        await js(p, '/js/ui.js', (m) => m.setView('home'));
        assert.equal(await showPlay(p), false, 'never on another view');
        await js(p, '/js/ui.js', (m) => m.setView('match'));
        assert.equal(await showPlay(p), true, 'the path survives the view change');
    });

    await t.test('the locked mode only says it is coming soon', async () => {
        await goto(p, []);
        const locked = p.page.locator('#playStage [data-mode=ranked]');
        assert.equal(await locked.getAttribute('title'), 'Ranked 1v1 is coming soon');
        assert.equal(await locked.getAttribute('aria-disabled'), 'true');
        assert.equal(await locked.locator('.pt-lock').count(), 1);
        assert.equal(await locked.locator('.pt-idx').count(), 0);
        assert.deepEqual(await texts(p, '#playStage .pt-idx'), ['01', '02', '03']);
        // Marked disabled for assistive tools, it still answers a click.
        await locked.click({ force: true });
        assert.equal((await p.toasts()).at(-1), 'Ranked is coming soon');
        assert.deepEqual(await tree(p), []);
        assert.equal(await showPlay(p), false);
    });

    await t.test(
        'quick leaf: the size crumb and the recap row return to the sizes with the size selected',
        async () => {
            await goto(p, []);
            await p.page.click('#playStage [data-mode=quick]');
            await p.page.click('#playStage [data-size="3"]');
            assert.deepEqual(await tree(p), ['quick', '3']);
            assert.deepEqual(await texts(p, '#playTrail .pt-crumb'), ['Quick Match', 'Trio']);
            assert.deepEqual(await texts(p, '#playTrail .pt-crumb.now'), ['Trio']);
            assert.equal(await p.page.locator('#playTrail .pt-dash').count(), 1);
            assert.equal(await p.page.locator('#playTrail .pt-back').getAttribute('title'), 'Back');
            assert.deepEqual(await texts(p, '#playStage .pt-item.recap'), ['01TrioSelected match size']);
            for (const back of ['#playTrail .pt-crumb[data-lvl="1"]', '#playStage .pt-item.recap']) {
                await p.page.click(back);
                assert.deepEqual(await tree(p), ['quick'], back);
                assert.deepEqual(await texts(p, '#playStage .pt-item.sel .pt-label'), ['Trio']);
                await p.page.click('#playStage [data-size="3"]');
            }
            await p.page.click('#playTrail .pt-crumb[data-lvl="0"]');
            assert.deepEqual(await tree(p), [], 'the mode crumb returns to the root');
            assert.equal(await p.page.locator('#playTrail > *').count(), 0, 'no trail at the root');
        },
    );

    await t.test('bot leaf: recap rows reopen their level; back drops one level', async () => {
        await goto(p, []);
        for (const sel of [
            '[data-mode=bots]',
            '[data-bot="neural:sableth-v1"]',
            '[data-diff=hard]',
            '[data-size="3"]',
        ]) {
            await p.page.click('#playStage ' + sel);
        }
        assert.deepEqual(await tree(p), ['bots', 'neural:sableth-v1', 'hard', '3']);
        assert.deepEqual(await texts(p, '#playTrail .pt-crumb'), ['Bot Game', 'Sableth v1', 'Hard', 'Trio']);
        assert.deepEqual(await texts(p, '#playStage .pt-item.recap'), [
            '01Sableth v1Selected opponent',
            '02HardSelected difficulty',
            '03TrioSelected match size',
        ]);
        await p.page.click('#playStage .pt-item.recap[data-back="2"]');
        assert.deepEqual(await tree(p), ['bots', 'neural:sableth-v1']);
        assert.deepEqual(await texts(p, '#playStage .pt-item.sel .pt-label'), ['Hard']);
        await p.page.click('#playTrail .pt-back');
        assert.deepEqual(await tree(p), ['bots']);
        assert.deepEqual(await texts(p, '#playStage .pt-item.experimental .pt-kicker'), ['! Experimental']);
        const rec = await p.record();
        assert.deepEqual(rec.match, { bot: 'neural:sableth-v1', diff: 'hard', tsize: 3 });
        assert.equal(rec.settings.playMode, 'bots');
    });

    await t.test('custom room: typed text stored at each key, sizes pick in place', async () => {
        await goto(p, []);
        await p.page.click('#playStage [data-mode=custom]');
        const room = p.page.locator('#ptRoom');
        assert.equal(await room.getAttribute('placeholder'), 'enter a code\u2026');
        assert.equal(await room.getAttribute('spellcheck'), 'false');
        await room.pressSequentially('ab');
        assert.equal((await p.record()).settings.room, 'ab');
        await p.page.click('#playStage [data-q="2"]');
        assert.deepEqual(await tree(p), ['custom']);
        assert.deepEqual(await texts(p, '#playStage .pt-item.sel .pt-label'), ['Duel']);
        const rec = await p.record();
        assert.equal(rec.settings.queue, 2, 'a size is kept as a number');
        assert.equal(rec.settings.playMode, 'custom');
        assert.deepEqual(await texts(p, '#playSide .ps-count'), ['3 / 3']);
    });

    await t.test('no pick sends the settings to the back-end', async () => {
        await p.settle(400);
        assert.equal(await count(p, 'save'), saves);
    });
    assertNoErrors(assert, p);
});

test('XP rates: one load per host, a failure kept for that host, the level redrawn when the answer lands', async () => {
    const p = await signedPage({ replies: { xp_rates: { hold: true } } });
    const notes = () => texts(p, '#playStage .pt-note');
    const release = (r) => p.fake((x) => window.__fake.release('xp_rates', x), r);
    await goto(p, ['bots', 'vessa']);
    await goto(p, ['bots', 'vessa']);
    assert.deepEqual(await p.invokes('xp_rates'), [{ host: 'play.example' }], 'single flight');
    assert.deepEqual(await notes(), [
        'Level 10-15 - 20% XP gain',
        'Level 20-30 - 30% XP gain',
        'Level 40+ - 40% XP gain',
    ]);
    await release({ error: 'gateway down' });
    await p.settle();
    await goto(p, ['bots']);
    await goto(p, ['bots', 'vessa']);
    assert.equal(await count(p, 'xp_rates'), 1, 'a failed load is not repeated for the same host');
    assert.equal((await notes())[1], 'Level 20-30 - 30% XP gain');

    await js(p, '/js/state.js', (m) => (m.SAVE.settings.server = ' other.example '));
    await goto(p, ['bots', 'neural:sableth-v1']);
    assert.deepEqual((await p.invokes('xp_rates')).at(-1), { host: 'other.example' });
    assert.deepEqual(await notes(), [
        'Level 10-15 - 60% XP gain',
        'Level 20-30 - 80% XP gain',
        'Level 40+ - 100% XP gain',
    ]);
    await release({ value: { ok: true, rates: { bot: { medium: 55 }, sableth: { hard: 120, easy: 'lots' } } } });
    await p.settle();
    assert.deepEqual(await notes(), [
        'Level 10-15 - 60% XP gain',
        'Level 20-30 - 80% XP gain',
        'Level 40+ - 120% XP gain',
    ]);
    await goto(p, ['bots', 'vessa']);
    assert.deepEqual(await notes(), [
        'Level 10-15 - 20% XP gain',
        'Level 20-30 - 55% XP gain',
        'Level 40+ - 40% XP gain',
    ]);
    assert.equal(await count(p, 'xp_rates'), 2);

    // Two hosts asked in turn whose answers come back the other way round: each answer is its own host's.
    const server = (h) => js(p, '/js/state.js', (m, x) => (m.SAVE.settings.server = x), h);
    const easy = (n) => ({ value: { ok: true, rates: { bot: { easy: n } } } });
    await server('a.example');
    await goto(p, ['bots', 'vessa']);
    await server('b.example');
    await goto(p, ['bots', 'vessa']);
    await p.fake((r) => window.__fake.release('xp_rates', r, true), easy(2));
    await p.settle();
    assert.equal((await notes())[0], 'Level 10-15 - 2% XP gain');
    await release(easy(1));
    await p.settle();
    assert.equal((await notes())[0], 'Level 10-15 - 2% XP gain', 'the late answer is not this host\u2019s');
    await server('a.example');
    await goto(p, ['bots', 'vessa']);
    assert.equal((await notes())[0], 'Level 10-15 - 1% XP gain');
    assert.equal(await count(p, 'xp_rates'), 4);
    assertNoErrors(assert, p);
});

// Only an answer that is ok with a rates object gives rates: a refusal that carries rates, an answer without ok, and
// rates that are no object all leave the defaults, and each host is asked once.
test('XP rates: a refusal carrying rates, an answer without ok, rates that are no object: the defaults', async () => {
    const CASES = [
        ['refused, with rates', { value: { ok: false, error: 'busy', rates: { bot: { medium: 77 } } } }],
        ['without ok, with rates', { value: { rates: { bot: { medium: 77 } } } }],
        ['ok, rates that are a list', { value: { ok: true, rates: [{ bot: { medium: 77 } }] } }],
        ['ok, rates that are a text', { value: { ok: true, rates: 'bot medium 77' } }],
        ['rejected', { error: 'gateway down' }],
    ];
    const p = await signedPage();
    const notes = () => texts(p, '#playStage .pt-note');
    for (const [i, [name, answer]] of CASES.entries()) {
        await js(p, '/js/state.js', (m, h) => (m.SAVE.settings.server = h), `host${i}.example`);
        await p.fake((r) => window.__fake.answer('xp_rates', r), answer);
        await goto(p, ['bots']);
        await goto(p, ['bots', 'vessa']);
        await p.settle();
        assert.deepEqual((await p.invokes('xp_rates')).at(-1), { host: `host${i}.example` }, name);
        assert.deepEqual(
            await notes(),
            ['Level 10-15 - 20% XP gain', 'Level 20-30 - 30% XP gain', 'Level 40+ - 40% XP gain'],
            name,
        );
    }
    assert.equal(await count(p, 'xp_rates'), CASES.length);
    assertNoErrors(assert, p);
});

// One rail row as [name, tag] plus its marks.
const railRows = (p) =>
    p.page.$$eval('#playSide .ps-prow', (rows) =>
        rows.map((r) => ({
            cls: [...r.classList].filter((c) => c !== 'ps-prow').join(' '),
            name: r.querySelector('.ps-ptx b')?.textContent ?? r.querySelector('.ps-ptx')?.textContent,
            tag: r.querySelector('.ps-ptx small')?.textContent ?? '',
            mark: r.querySelector('.ps-pcrown, .ps-pst')?.textContent ?? '',
            more: r.querySelector('.ps-more')?.title ?? '',
        })),
    );

test('the rail: bot, ranked and party rows with their counts; the invite picker; the rail actions', async (t) => {
    const p = await signedPage({ replies: { party_invite: { value: { ok: true, party: PARTY } } } });

    await t.test('bot game before and after the fighter is chosen', async () => {
        await goto(p, ['bots']);
        assert.deepEqual(await texts(p, '#playSide .ps-count'), ['2 / 2']);
        assert.deepEqual(
            (await railRows(p)).map((r) => [r.cls, r.name, r.tag]),
            [
                ['you', 'Deyro', 'Firekelder'],
                ['myst', 'AI fighter', 'Pick a bot'],
            ],
        );
        await goto(p, ['bots', 'vessa', 'hard', '4']);
        assert.deepEqual(await texts(p, '#playSide .ps-count'), ['4 / 4']);
        const rows = await railRows(p);
        assert.deepEqual(
            rows.slice(1).map((r) => [r.cls, r.name, r.tag, r.more]),
            [
                ['bot', 'Vessa 1', 'Scripted fighter \u00B7 Hard', ''],
                ['bot', 'Vessa 2', 'Scripted fighter \u00B7 Hard', ''],
                ['bot', 'Vessa 3', 'Scripted fighter \u00B7 Hard', ''],
            ],
        );
        assert.equal(rows[0].more, 'My career');
        assert.deepEqual(await texts(p, '#playSide .ps-note'), [
            'Bot matches launch solo \u2014 your party stays together.',
        ]);
        assert.equal(await p.page.locator('#playSide .ps-prow.inv').count(), 0);
    });

    await t.test('ranked: one unknown opponent', async () => {
        await goto(p, ['ranked']);
        assert.deepEqual(await texts(p, '#playSide .ps-count'), ['2 / 2']);
        assert.deepEqual(
            (await railRows(p)).map((r) => [r.cls, r.name, r.tag]),
            [
                ['you', 'Deyro', 'Firekelder'],
                ['myst', 'Opponent', 'Matched by rank'],
            ],
        );
        assert.deepEqual(await texts(p, '#playSide .ps-note'), [
            'Ranked is a solo 1v1 \u2014 the ladder finds your opponent.',
        ]);
    });

    await t.test('party context: members, the pending invitee, marks and the invite row', async () => {
        await goto(p, []);
        assert.deepEqual(await texts(p, '#playSide .ps-count'), ['3 / 4']);
        assert.deepEqual(await railRows(p), [
            { cls: 'you', name: 'Deyro', tag: 'Firekelder', mark: '\u2605', more: 'My career' },
            { cls: '', name: 'Kai', tag: 'Waterkelder', mark: '\u2713 Ready', more: 'Profile' },
            { cls: 'pend', name: 'Nia', tag: '', mark: 'Invited\u2026', more: '' },
            { cls: 'inv', name: 'Invite Player', tag: '', mark: '', more: '' },
        ]);
        assert.equal(await p.page.locator('#playSide .ps-prow:nth-child(2) .ps-pel.el-water').count(), 1);
        assert.deepEqual(await texts(p, '#playSide .ps-mini'), ['Leave']);
        assert.deepEqual(await texts(p, '#playSide .ps-acts .ps-btn'), ['\u2713 Ready', 'Start \u25B6']);
    });

    await t.test('the picker: presence order, then the locale\u2019s collation, at most twelve', async () => {
        await p.page.click('#playSide .ps-prow.inv');
        assert.deepEqual(await texts(p, '#playSide .ps-pick-h > span'), ['Invite a friend']);
        assert.deepEqual(await texts(p, '#playSide .ps-pick-nm'), [
            'amy',
            'Zed',
            'Aaron',
            'Bob',
            '\u00C9mile',
            'Dora',
            XSS,
            'f-off-1',
            'f-off-2',
            'f-off-3',
            'f-off-4',
            'f-off-5',
        ]);
        const first = p.page.locator('#playSide .ps-pick-row').first();
        assert.match(await first.getAttribute('class'), /\bin-game\b/);
        assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
        await p.page.click('#playSide .ps-pick-row[data-inv="Bob"]');
        await p.settle();
        assert.deepEqual((await p.invokes('party_invite')).at(-1), {
            host: 'play.example',
            token: 'tok-live',
            to: 'Bob',
        });
        assert.equal(await p.page.locator('#playSide .ps-picker').count(), 0, 'a pick closes the picker');
        await p.page.click('#playSide .ps-prow.inv');
        await p.page.click('#playSide .ps-pick-x');
        assert.equal(await p.page.locator('#playSide .ps-picker').count(), 0);
    });

    await t.test('rail actions: ready sends the opposite, start and leave reach the party', async () => {
        await p.page.click('#playSide [data-act=ready]');
        await p.page.click('#playSide [data-act=start]');
        await p.page.click('#playSide [data-act=leave]');
        await p.settle();
        assert.deepEqual((await p.invokes('party_ready')).at(-1), {
            host: 'play.example',
            token: 'tok-live',
            ready: false,
        });
        assert.equal(await count(p, 'party_start'), 1);
        assert.equal(await count(p, 'party_leave'), 1);
    });
    assertNoErrors(assert, p);
});

test('hostile gateway: the rail draws eight rows of a huge party and counts the rest; the picker twelve', async (t) => {
    const held = { friends_list: { hold: true }, party_get: { hold: true }, leaderboard: { hold: true } };
    const p = await env.open({ save: SIGNED, bridge: { token: 'tok-live', replies: liveReplies(held) } });
    await p.page.waitForFunction((cmds) => cmds.every((c) => window.__fake.held().includes(c)), Object.keys(held), {
        timeout: 10000,
    });
    // The social rail's own friend list and party block are another view's: without them only this rail draws.
    await p.page.evaluate(() => ['frList', 'frParty'].forEach((id) => document.getElementById(id).remove()));
    await hostile(p, () => {
        const board = [
            { name: BAD, nation: 'fire', rating: 1 },
            { name: LONG('b'), nation: 'air', rating: 2 },
            { name: 'm1', nation: 'water', rating: 3 },
        ];
        window.__fake.release('leaderboard', { value: reply({ ok: true, board }) });
        const ago = Math.floor(Date.now() / 1000) - 600;
        const offline = (i) => ({ name: 'f' + String(i).padStart(4, '0'), state: 'offline', last_seen: ago });
        const friends = [
            { name: BAD, state: 'online' },
            { name: 'Nick', nickname: BAD, state: 'online' },
            { name: 'LongNick', nickname: LONG('n'), state: 'in-game' },
            { name: LONG('w'), state: 'online' },
            { name: 'aSeen', state: 'offline', last_seen: BAD },
            ...Array.from({ length: 5000 }, (_, i) => offline(i)),
        ];
        window.__fake.release('friends_list', { value: reply({ ok: true, me: 'Deyro', friends }) });
        window.__fake.release('party_get', { value: { ok: true, party: null, invite: null } });
    });
    await p.page.click('#navMatch');
    await goto(p, ['quick']);

    await t.test('the picker: twelve, names that are no text left out, else the name for a nickname', async () => {
        await p.page.click('#playSide .ps-prow.inv');
        const rows = await p.page.$$eval('#playSide .ps-pick-row', (rs) =>
            rs.map((r) => {
                const shown = [...r.querySelectorAll('.ps-pick-nm, .ps-pick-st')].map((n) => n.textContent);
                return [r.dataset.inv, ...shown];
            }),
        );
        assert.deepEqual(rows, [
            ['LongNick', cut('n'), 'In a match'],
            ['Nick', 'Nick', 'Online'],
            [cut('w'), cut('w'), 'Online'],
            ['aSeen', 'aSeen', 'Offline'],
            ...Array.from({ length: 8 }, (_, i) => ['f000' + i, 'f000' + i, 'Last seen 10m ago']),
        ]);
        await p.page.click('#playSide .ps-pick-row[data-inv="LongNick"]');
        const sent = (await p.invokes('party_invite')).at(-1);
        assert.deepEqual(sent, { host: 'play.example', token: 'tok-live', to: 'LongNick' });
    });

    await t.test('the party: eight rows drawn, the rest counted, names that are no text left out', async () => {
        await hostile(p, async () => {
            const members = [
                { name: 'Deyro', leader: true, ready: true, state: 'online' },
                { name: BAD, state: 'online' },
                { name: LONG('q'), state: BAD },
                ...Array.from({ length: 5000 }, (_, i) => ({ name: 'm' + i, state: 'online' })),
            ];
            const pending = [BAD, { name: BAD }, 'Nia'];
            const party = { id: 'p', members, pending, size: 4, is_leader: true, status: 'idle' };
            for (let poll = 0; poll < 2; poll++) {
                const done = (await import('/js/party.js')).pollParty();
                window.__fake.release('party_get', { value: reply({ ok: true, party, invite: null }) }, true);
                await done;
            }
        });
        const counted = () => document.querySelector('#playSide .ps-count')?.textContent === '5003 / 5003';
        await p.page.waitForFunction(counted, null, { timeout: 10000 });
        const rows = await railRows(p);
        assert.deepEqual(
            rows.map((r) => [r.cls, r.name, r.tag]),
            [
                ['you', 'Deyro', 'Firekelder'],
                ['', cut('q'), 'Offline'],
                ['', 'm0', 'Online'],
                ['', 'm1', 'Waterkelder'],
                ['', 'm2', 'Online'],
                ['', 'm3', 'Online'],
                ['', 'm4', 'Online'],
                ['', 'm5', 'Online'],
                ['rest', '+4995 more', ''],
            ],
        );
        assert.ok((await p.page.locator('#playSide *').count()) < 150, 'the rail holds a few nodes');
    });
    assertNoErrors(assert, p);
});

test('a party of five in a four-player context counts 5 of 5; a member waits for the leader', async () => {
    const five = {
        ...PARTY,
        is_leader: false,
        members: [
            { name: 'Ash', leader: true, ready: true, state: 'online' },
            { name: 'Deyro', leader: false, ready: false, state: 'online' },
            { name: 'Kai', leader: false, ready: false },
            { name: 'Lu', leader: false, ready: true, state: 'away' },
        ],
        pending: ['Mo'],
    };
    const p = await signedPage({
        replies: {
            party_get: { value: { ok: true, party: five, invite: null } },
            friends_list: { value: { ok: true, friends: [] } },
        },
    });
    await goto(p, ['quick']);
    assert.deepEqual(await texts(p, '#playSide .ps-count'), ['5 / 5']);
    assert.deepEqual(
        (await railRows(p)).map((r) => [r.name, r.tag, r.mark]),
        [
            ['Deyro', 'Firekelder', ''],
            ['Ash', 'Online', '\u2605'],
            ['Kai', 'Waterkelder', ''],
            ['Lu', 'Away', '\u2713 Ready'],
            ['Mo', '', 'Invited\u2026'],
        ],
    );
    assert.equal(await p.page.locator('#playSide .ps-prow.inv').count(), 0);
    assert.deepEqual(await texts(p, '#playSide .ps-acts > *'), ['Ready up', 'Leader starts the match']);
    await goto(p, ['custom']);
    await p.page.click('#playStage [data-q="4"]');
    const party = await js(p, '/js/party.js', (m) => m.partyData && m.partyData.members.length);
    assert.equal(party, 4);
    // A member's PLAY readies up instead of launching.
    await p.page.click('#play');
    await p.settle();
    assert.equal((await p.toasts()).at(-1), '\u2713 Your leader starts the match \u2014 you\u2019re readied up.');
    assert.deepEqual((await p.invokes('party_ready')).at(-1), { host: 'play.example', token: 'tok-live', ready: true });
    assert.equal(await count(p, 'play'), 0);
    // With nobody left to ask, the picker says so.
    await js(p, '/js/party.js', (m) => m.partyData.members.splice(1));
    await js(p, '/js/match.js', (m) => m.renderMatchSide());
    await p.page.click('#playSide .ps-prow.inv');
    assert.deepEqual(await texts(p, '#playSide .ps-pick-empty'), [
        'No friends to invite \u2014 add some on the Home tab.',
    ]);
    assertNoErrors(assert, p);
});

test('rank card: signed-in texts per record; the ranked queue launches only with a room code', async (t) => {
    const p = await signedPage({
        replies: {
            ranked_me: {
                value: { ...GOLD_II, streak: 3 },
            },
            ranked_queue: [
                { value: { ok: true, match_code: 'rk-1', size: 3 } },
                { value: { ok: true, match_code: 'rk-2', size: 9 } },
                { value: { ok: true, size: 2 } },
                { value: { ok: false, error: XSS } },
                { value: { ok: false } },
            ],
            gw_ticket_session: { value: { ok: true, ticket: 'T', name: 'Deyro' } },
            play: { value: { authfail: false, waited: false } },
        },
    });
    await js(p, '/js/match.js', (m) => m.setPlayMode('ranked'));
    await p.settle();
    assert.deepEqual(await p.invokes('ranked_me'), [{ host: 'play.example', token: 'tok-live', mode: '1v1' }]);
    assert.equal(await p.page.locator('#playStage .pt-leaf #rankCard').count(), 1, 'the card is lent to the stage');
    assert.equal(await p.page.locator('#rankSearch').isVisible(), false);
    assert.equal(await p.text('#play .play-label'), 'PLAY RANKED');
    assert.equal((await p.record()).settings.playMode, 'ranked');

    const card = () =>
        p.page.$eval('#rankCard', (c) => ({
            badge: [...c.querySelectorAll('.rc-badge > *')].map((x) => x.textContent),
            lines: [...c.querySelectorAll('.rc-main > *, .rc-empty')].map((x) => x.textContent),
            colors: c.querySelector('.rc-badge')
                ? [
                      c.querySelector('.rc-badge').style.getPropertyValue('--tier1'),
                      c.querySelector('.rc-badge').style.getPropertyValue('--tier2'),
                  ]
                : [],
        }));
    const cases = [
        [
            'Gold II (loaded)',
            null,
            {
                badge: ['GOLD', 'II'],
                lines: ['Gold II', '64 LP \u00B7 1340 rating', '23W 17L \u00B7 +3'],
                colors: ['#e7c24a', '#9c7a1e'],
            },
        ],
        [
            'unranked',
            { ok: true, ranked: false },
            {
                badge: ['UN', 'RANKED'],
                lines: ['Unranked', 'Play a ranked match to place', 'No ranked games yet'],
                colors: ['#6b7280', '#3b4250'],
            },
        ],
        [
            'apex tier',
            {
                ok: true,
                ranked: true,
                tier_name: 'Orvane Sovereign',
                division_name: 'I',
                rating: 2710,
                wins: 80,
                streak: -2,
            },
            {
                badge: ['ORVANE'],
                lines: ['Orvane Sovereign', '2710 RR', '80W 0L \u00B7 -2'],
                colors: ['#ffd76a', '#ff8a30'],
            },
        ],
        [
            'markup in the tier, odd figures',
            { ok: true, ranked: true, tier_name: XSS, division_name: '<b>IV</b>', lp: 'x', rating: null },
            {
                badge: ['<IMG', '<b>IV</b>'],
                lines: [`${XSS} <b>IV</b>`, '0 LP \u00B7 0 rating', '0W 0L'],
                colors: ['#6b7280', '#3b4250'],
            },
        ],
        [
            'failed answer',
            { ok: false },
            { badge: [], lines: ['Rank unavailable \u2014 try again in a moment.'], colors: [] },
        ],
    ];
    for (const [name, me, want] of cases) {
        await t.test(name, async () => {
            if (me) await js(p, '/js/match.js', (m, a) => m.renderRankCard(a), me);
            assert.deepEqual(await card(), want);
            assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
        });
    }

    await t.test('the ranked queue', async () => {
        const outcomes = [
            { play: { room: 'rk-1', queue: 3 }, toast: '\u2713 Searching for a ranked match\u2026' },
            { play: { room: 'rk-2', queue: 2 }, toast: '\u2713 Searching for a ranked match\u2026' },
            { play: null },
            { play: null, toast: '\u26A0 ' + XSS },
            { play: null, toast: '\u26A0 Sign in to play ranked.' },
        ];
        for (const o of outcomes) {
            const launches = await count(p, 'play');
            const shown = (await p.toasts()).length;
            const ranks = await count(p, 'ranked_me');
            await p.page.click('#play');
            await p.settle(20);
            const sent = await p.invokes('play');
            if (o.play) {
                assert.equal(sent.length, launches + 1);
                assert.deepEqual([sent.at(-1).settings.room, sent.at(-1).settings.queue], [o.play.room, o.play.queue]);
                assert.equal(await count(p, 'ranked_me'), ranks + 1, 'the rank is reloaded after the match');
            } else {
                assert.equal(sent.length, launches, 'no launch, and never into the saved room');
            }
            if (o.toast) assert.ok((await p.toasts()).slice(shown).includes(o.toast), o.toast);
            assert.equal(await p.text('#play .play-label'), 'PLAY RANKED');
            assert.equal(await p.page.locator('#rankSearch').isVisible(), false);
        }
        assert.deepEqual((await p.invokes('ranked_queue'))[0], {
            host: 'play.example',
            token: 'tok-live',
            mode: '1v1',
        });
        await js(p, '/js/match.js', (m) => m.rankedCancel());
        await p.settle();
        assert.deepEqual(await p.invokes('ranked_cancel'), [{ host: 'play.example', token: 'tok-live' }]);
        assert.equal((await p.toasts()).at(-1), '\u2713 Left the ranked queue');
    });

    await t.test('a refusal of 15 MB: its notice cut to a line', async () => {
        await hostile(p, () => window.__fake.answer('ranked_queue', { value: { ok: false, error: LONG('e') } }));
        await p.page.click('#play');
        await p.settle(20);
        assert.equal((await p.toasts()).at(-1), '\u26A0 ' + cut('e'));
    });

    await t.test('a hostile record: a 15 MB tier cut, a division and figures that are no text left out', async () => {
        await hostile(p, async () => {
            const figures = { lp: BAD, rating: BAD, wins: BAD, losses: 2, streak: BAD };
            const me = reply({ ok: true, ranked: true, tier_name: LONG('t'), division_name: BAD, ...figures });
            (await import('/js/match.js')).renderRankCard(me);
        });
        const want = { badge: ['TTTTTT'], lines: [cut('t'), '0 RR', '0W 2L'], colors: ['#6b7280', '#3b4250'] };
        assert.deepEqual(await card(), want);
    });

    await t.test('signed out', async () => {
        await js(p, '/js/state.js', (m) => (m.SAVE.session.token = null));
        await js(p, '/js/match.js', (m) => m.loadMyRank());
        assert.deepEqual((await card()).lines, ['Sign in to play ranked.']);
    });
    assertNoErrors(assert, p);
});

// While a ranked search runs (its game not ended), a second queue request is no request at all: nothing is sent,
// nothing is said, and the search line and label stay; the end of that game ends the search.
test('ranked search in progress: a second queue request sends and says nothing; the game\u2019s end ends it', async () => {
    const p = await signedPage({
        replies: {
            ranked_me: { value: GOLD_II },
            ranked_queue: { value: { ok: true, match_code: 'rk-9', size: 2 } },
            gw_ticket_session: { value: { ok: true, ticket: 'T', name: 'Deyro' } },
            play: { hold: true },
        },
    });
    await js(p, '/js/match.js', (m) => m.setPlayMode('ranked'));
    await p.settle();
    await p.page.click('#play');
    await p.settle(50);
    assert.deepEqual(await p.fake(() => window.__fake.held()), ['play']);
    assert.equal(await js(p, '/js/match.js', (m) => m._rankedSearching), true);
    assert.equal(await p.page.locator('#rankSearch').isVisible(), true);
    const shown = (await p.toasts()).length;
    // PLAY itself is disabled while the game runs; its handler and the queue call are asked directly.
    for (const ask of [
        () => js(p, '/js/match.js', (m) => void m.rankedQueue()),
        () => js(p, '/js/match.js', (m) => void m.onCTA()),
    ]) {
        await ask();
        await p.settle(20);
        assert.equal(await count(p, 'ranked_queue'), 1, 'one queue request');
        assert.deepEqual((await p.toasts()).slice(shown), [], 'nothing said');
        assert.equal(await p.page.locator('#rankSearch').isVisible(), true);
    }
    await p.fake(() => window.__fake.release('play', { value: { authfail: false, waited: true } }));
    await p.settle(50);
    assert.equal(await js(p, '/js/match.js', (m) => m._rankedSearching), false);
    assert.equal(await p.page.locator('#rankSearch').isVisible(), false);
    assert.equal(await p.text('#play .play-label'), 'PLAY RANKED');
    assertNoErrors(assert, p);
});

test('rank card: of two loads the later one is drawn, whichever answer comes back last', async (t) => {
    const p = await signedPage({ replies: { ranked_me: { hold: true } } });
    const lines = () => texts(p, '#playStage #rankCard .rc-main > *, #playStage #rankCard .rc-empty');
    const record = { ok: true, ranked: true, division_name: 'I', lp: 1, rating: 2, wins: 3, losses: 4 };
    const rank = (tier) => ({ value: { ...record, tier_name: tier } });
    const release = (r, newest) => p.fake(([x, n]) => window.__fake.release('ranked_me', x, n), [r, newest]);
    await goto(p, ['ranked']);
    for (const [name, first, second] of [
        ['the older answer first', false, true],
        ['the newer answer first', true, false],
    ]) {
        await t.test(name, async () => {
            await js(p, '/js/match.js', (m) => m.renderRankCard({ ok: false }));
            const before = await lines();
            await js(p, '/js/match.js', (m) => void m.loadMyRank());
            await js(p, '/js/match.js', (m) => void m.loadMyRank());
            // The held loads answer in the case's order: oldest first, or newest first.
            await release(first ? rank('Gold') : rank('Silver'), first);
            await p.settle();
            assert.deepEqual(await lines(), first ? ['Gold I', '1 LP \u00B7 2 rating', '3W 4L'] : before);
            await release(second ? rank('Gold') : rank('Silver'), second);
            await p.settle();
            assert.deepEqual(await lines(), ['Gold I', '1 LP \u00B7 2 rating', '3W 4L']);
        });
    }
    await t.test('signed out while loading', async () => {
        await js(p, '/js/match.js', (m) => void m.loadMyRank());
        await js(p, '/js/state.js', (m) => (m.SAVE.session.token = null));
        await js(p, '/js/match.js', (m) => m.loadMyRank());
        await release(rank('Gold'), false);
        await p.settle();
        assert.deepEqual(await lines(), ['Sign in to play ranked.']);
    });
    assertNoErrors(assert, p);
});

test('the ranked leaf loads the rank as soon as the tree shows it, however the tree got there', async (t) => {
    const p = await signedPage({ replies: { ranked_me: { value: GOLD_II } } });
    const lines = () => texts(p, '#playStage #rankCard .rc-main > *, #playStage #rankCard .rc-empty');
    const fromRoot = () => goto(p, []);
    const cases = [
        ['the tree is taken to the leaf', fromRoot, () => goto(p, ['ranked'])],
        [
            'the Match view is shown again at the leaf',
            async () => {
                await goto(p, ['ranked']);
                await p.settle();
                await js(p, '/js/ui.js', (m) => m.setView('home'));
                await js(p, '/js/match.js', (m) => m.renderRankCard(null));
            },
            () => p.page.click('#navMatch'),
        ],
        ['the mode is set without the tree', fromRoot, () => js(p, '/js/match.js', (m) => m.setPlayMode('ranked'))],
    ];
    for (const [name, before, reach] of cases) {
        await t.test(name, async () => {
            await before();
            const asked = await count(p, 'ranked_me');
            await reach();
            await p.settle();
            assert.deepEqual(await tree(p), ['ranked']);
            assert.equal(await count(p, 'ranked_me'), asked + 1, 'one rank load');
            assert.deepEqual((await p.invokes('ranked_me')).at(-1), {
                host: 'play.example',
                token: 'tok-live',
                mode: '1v1',
            });
            assert.deepEqual(await lines(), ['Gold II', '64 LP \u00B7 1340 rating', '23W 17L']);
        });
    }

    await t.test('signed out the leaf asks to sign in and sends nothing', async () => {
        await goto(p, []);
        await js(p, '/js/state.js', (m) => (m.SAVE.session.token = null));
        const asked = await count(p, 'ranked_me');
        await goto(p, ['ranked']);
        await p.settle();
        assert.equal(await count(p, 'ranked_me'), asked);
        assert.deepEqual(await lines(), ['Sign in to play ranked.']);
    });
    assertNoErrors(assert, p);
});

test('screenshot: the Match view at a bot leaf with PLAY shown', async () => {
    const p = await signedPage({ settings: { socialOpen: true } });
    for (const sel of ['[data-mode=bots]', '[data-bot=vessa]', '[data-diff=medium]', '[data-size="2"]']) {
        await p.page.click('#playStage ' + sel);
    }
    assert.equal(await showPlay(p), true);
    assert.equal(await p.page.locator('#play').isVisible(), true);
    assert.equal(await p.text('#play .play-label'), 'PLAY');
    await screenshot(p.page, 'match-bot-leaf.png');
    assertNoErrors(assert, p);
});
