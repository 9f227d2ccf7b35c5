// Character rules and tables run in the page, the kelding loadout, the attribute sheet and the game lock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, assertNoErrors } from './harness.mjs';
import { hero, roster, signedIn, charMod, showCharacterView, viewState } from './roster-fixture.mjs';

const env = usePage();

const ALL = (r) => ({ 1: r, 2: r, 3: r, 4: r, 5: r, 6: r, 7: r, 8: r });
const spread = (power, toughness, spirit, control) => ({ power, toughness, spirit, control });

// [what, (m) => value, expected]; each case runs in the page against the module itself.
const RULES = [
    [
        'rankForLevel 6, 7, 13, 14, 43, 44, missing, text, fraction',
        (m) => [6, 7, 13, 14, 43, 44, undefined, '21', 20.9].map(m.rankForLevel),
        [1, 2, 2, 3, 5, 6, 1, 4, 3],
    ],
    ['charRanks without skill_ranks at level 21', (m) => m.charRanks({ level: 21 }), ALL(4)],
    ['charRanks {"3": 5} at level 21', (m) => m.charRanks({ level: 21, skill_ranks: { 3: 5 } }), { ...ALL(1), 3: 4 }],
    ['charRanks without a record', (m) => m.charRanks(null), ALL(1)],
    [
        'charRanks reads the leading whole number; 0 and unreadable are 1',
        (m) => m.charRanks({ level: 44, skill_ranks: { 2: '3x', 5: 0, 6: 'bad', 7: 2.9, 8: 9 } }),
        { ...ALL(1), 2: 3, 7: 2, 8: 6 },
    ],
    [
        'skillDmg family 8 is none at every rank',
        (m) => [1, 2, 3, 4, 5, 6].map((r) => m.skillDmg(8, r, 10, 10)),
        [null, null, null, null, null, null],
    ],
    [
        'skillDmg ids outside 1..8 are none',
        (m) => [0, 9, 'x', undefined].map((f) => m.skillDmg(f, 1, 0, 0)),
        [null, null, null, null],
    ],
    ['skillDmg heal at rank 6 ignores attributes', (m) => [m.skillDmg(7, 6, 20, 20), m.skillDmg(7, 6, 0, 0)], [19, 19]],
    ['skillDmg Missile rank 1, power 10, spirit 15', (m) => m.skillDmg(2, 1, 10, 15), 14],
    ['skillDmg Line rank 5, power 10, spirit 15 (an exact half rounds up)', (m) => m.skillDmg(1, 5, 10, 15), 41],
    [
        'skillDmg examples: Line 1 (4,4), Grenade 3 (4,4), Full AoE 4 (10,5), Ground AoE 6 (20,20)',
        (m) => [m.skillDmg(1, 1, 4, 4), m.skillDmg(4, 3, 4, 4), m.skillDmg(6, 4, 10, 5), m.skillDmg(5, 6, 20, 20)],
        [8, 34, 81, 320],
    ],
    [
        'skillDmg clamps the rank and reads whole numbers',
        (m) => [m.skillDmg(1, 9, 0, 0), m.skillDmg(1, 0, 0, 0), m.skillDmg('3', 2, '4', undefined)],
        [40, 7, 17],
    ],
    [
        'dmgLabel by family',
        (m) => [m.dmgLabel(7, 19), m.dmgLabel(1, 8), m.dmgLabel(6, 81), m.dmgLabel(2, 14), m.dmgLabel(8, null)],
        ['heals 19/s \u00B7 8s', '8 dmg \u00B7 3 hits', '81 dmg \u00B7 3 hits', '14 dmg', null],
    ],
    [
        'fmtCd: family 8 rank 6, family 2 rank 1, 2.5, 3',
        (m) => [m.fmtCd(m.FAMILY_CD[8][5]), m.fmtCd(m.FAMILY_CD[2][0]), m.fmtCd(2.5), m.fmtCd(3)],
        ['0.75s', '1s', '2.5s', '3s'],
    ],
    ['xpProgress 14400 XP at level 7', (m) => m.xpProgress(14400, 7), { into: 0, need: 14400, pct: 0, max: false }],
    [
        'xpProgress 100 XP at level 3 (below the base)',
        (m) => m.xpProgress(100, 3),
        { into: 0, need: 600, pct: 0, max: false },
    ],
    [
        'xpProgress halfway through level 7',
        (m) => m.xpProgress(21600, 7),
        { into: 7200, need: 14400, pct: 0.5, max: false },
    ],
    [
        'xpProgress at level 50 and above',
        (m) => [m.xpProgress(0, 50), m.xpProgress(9e6, 57)],
        [
            { into: 0, need: 0, pct: 1, max: true },
            { into: 0, need: 0, pct: 1, max: true },
        ],
    ],
    [
        'xpProgress level 0 with 0 XP reads as level 1',
        (m) => m.xpProgress(0, 0),
        { into: 0, need: 600, pct: 0, max: false },
    ],
    [
        'parseLoadout reads the ids no further than a line: 256 characters whole, 257 cut to 255 and an ellipsis',
        (m) => [249, 250].map((pad) => m.parseLoadout({ kelding_ids: ','.repeat(pad) + '5,6,7,8' })),
        [
            [5, 6, 7, 8],
            [5, 6, 7, 1],
        ],
    ],
    [
        'parseLoadout',
        (m) =>
            [
                null,
                {},
                { kelding_ids: '' },
                { kelding_ids: '9,0,x' },
                { kelding_ids: '1,2,7,8' },
                { kelding_ids: '7,7,9,2' },
                { kelding_ids: '5' },
                { kelding_ids: '3,2,1,4,5' },
            ].map(m.parseLoadout),
        [
            [1, 2, 3, 4],
            [1, 2, 3, 4],
            [1, 2, 3, 4],
            [1, 2, 3, 4],
            [1, 2, 7, 8],
            [7, 2, 1, 3],
            [5, 1, 2, 3],
            [3, 2, 1, 4],
        ],
    ],
    [
        'titleCase',
        (m) => ['aoe ground', 'line', 'AOE full', 'chaos orb', null].map(m.titleCase),
        ['AoE Ground', 'Line', 'AoE Full', 'Chaos Orb', ''],
    ],
    [
        'skillName and famName fall back to "Family {id}"',
        (m) => [m.skillName('fire', 9), m.skillName('plasma', 1), m.famName(9), m.SKILL_FAMILY[5]],
        ['Family 9', 'Family 1', 'Family 9', 'Ground AoE'],
    ],
    [
        'thirty-two distinct skill names of one to three words',
        (m) => {
            const names = m.ELEMENTS.flatMap((el) => [1, 2, 3, 4, 5, 6, 7, 8].map((f) => m.skillName(el, f)));
            return [
                names.length,
                new Set(names).size,
                names.every((n) => /^\S+( \S+){0,2}$/.test(n) && !n.startsWith('Family')),
            ];
        },
        [32, 32, true],
    ],
    [
        'nations, elements and accent colours',
        (m) =>
            m.ELEMENTS.map((el) => [
                el,
                m.NATION_ID[el],
                m.EL_BY_NATION[m.NATION_ID[el]],
                m.NATIONS[el],
                m.EL_COLOR[el],
            ]),
        [
            ['fire', 2, 'fire', 'Firekelder', '#ff5a0a'],
            ['water', 3, 'water', 'Waterkelder', '#4aa8ff'],
            ['earth', 1, 'earth', 'Earthkelder', '#a3c14a'],
            ['air', 4, 'air', 'Airkelder', '#b6e3dc'],
        ],
    ],
    [
        '30 points held with 24 available: pool 30, 0 unspent; one lowered gives 1',
        (m) => {
            const c = { attributes: spread(8, 8, 7, 7), points: { available: 24 } };
            const b = m.attrBounds(c, null);
            return [
                b.pool,
                b.unspent,
                m.attrBounds(c, spread(7, 8, 7, 7)).unspent,
                b.dirty,
                m.attrBounds(c, spread(7, 8, 7, 7)).dirty,
            ];
        },
        [30, 0, 1, false, true],
    ],
    [
        'caps {power: 10} with power 12: lower to the floor, raise back, never above 12; a missing key holds',
        (m) => {
            const c = { level: 14, attributes: spread(12, 4, 4, 4), caps: { power: 10 }, points: { available: 30 } };
            const b = m.attrBounds(c, null);
            const low = m.attrBounds(c, spread(4, 4, 4, 4));
            return [
                b.canRaise('power'),
                b.canLower('power'),
                m.attrBounds(c, spread(11, 4, 4, 4)).canRaise('power'),
                low.canLower('power'),
                b.canRaise('toughness'),
            ];
        },
        [false, true, true, false, false],
    ],
    [
        'without caps only the pool limits raising',
        (m) => {
            const c = { attributes: spread(12, 4, 4, 4), points: { available: 25 } };
            return [
                m.attrBounds(c, null).canRaise('toughness'),
                m.attrBounds(c, spread(12, 5, 4, 4)).canRaise('toughness'),
            ];
        },
        [true, false],
    ],
    [
        'floors: attr_floor 0 or missing is 4; a value below it is its own floor; attr_floor 6',
        (m) => [
            m.attrBounds({ attributes: spread(8, 3, 4, 5), attr_floor: 0 }, null).floor,
            m.attrBounds({ attributes: spread(8, 3, 4, 5) }, null).floor,
            m.attrBounds({ attributes: spread(8, 3, 4, 5), attr_floor: 6 }, null).floor,
        ],
        [spread(4, 3, 4, 4), spread(4, 3, 4, 4), spread(6, 3, 4, 5)],
    ],
    [
        'vitals: +1 control is +6 health +3 chi; -1 spirit is -6 chi; +2 toughness is +12 health',
        (m) => {
            const c = { attributes: spread(5, 5, 5, 5) };
            return [
                m.vitalsDelta(c, spread(5, 5, 5, 6)),
                m.vitalsDelta(c, spread(5, 5, 4, 5)),
                m.vitalsDelta(c, spread(5, 7, 5, 5)),
                m.vitalsDelta(c, null),
            ];
        },
        [
            { hp: 6, chi: 3 },
            { hp: 0, chi: -6 },
            { hp: 12, chi: 0 },
            { hp: 0, chi: 0 },
        ],
    ],
    [
        'points to spend: the level gate blocks banked skill points, a rank cap opens them',
        (m) => {
            const c = {
                level: 12,
                kelding_ids: '1,2,3,4',
                skill_ranks: { 1: 2, 2: 2, 3: 2, 4: 2 },
                skill_points: { unspent: 3 },
                points: { unspent: 2 },
            };
            const capped = { ...c, skill_points: { unspent: 3, rank_cap: 3 } };
            const lower = { ...c, skill_ranks: { 1: 1, 2: 2, 3: 2, 4: 2 } };
            return [
                m._skillSpendable(c),
                m._ptsOf(c),
                m._skillSpendable(capped),
                m._ptsOf(capped),
                m._skillSpendable(lower),
                m._ptsOf({ points: { unspent: -4 } }),
            ];
        },
        [false, 2, true, 5, true, 0],
    ],
];

// The printed table of the total XP at which each level begins.
const XP_TABLE = [
    0, 0, 600, 1200, 1800, 3600, 7200, 14400, 28800, 57600, 80000, 105000, 130000, 155000, 180000, 205000, 230000,
    255000, 280000, 305000, 330000, 380000, 430000, 480000, 530000, 580000, 630000, 680000, 730000, 780000, 830000,
    930000, 1030000, 1130000, 1230000, 1330000, 1430000, 1530000, 1630000, 1730000, 1830000, 2030000, 2230000, 2430000,
    2630000, 2830000, 3030000, 3230000, 3430000, 3630000, 3830000,
];

test('character rules and tables, run in the page', async () => {
    const p = await env.open({ bridge: false });
    const got = await p.page.evaluate(
        async ([cases, helpers]) => {
            const fns = cases.map(([what, src]) => [what, new Function('m', `${helpers}\nreturn (${src})(m)`)]);
            const m = await import('/js/character.js');
            // The rules read with the page's element list beside them, as the view itself reads it.
            const withElements = { ...m, ELEMENTS: (await import('/js/api.js')).ELEMENTS };
            return {
                cases: fns.map(([what, fn]) => [what, fn(withElements)]),
                xp: [...m.LEVEL_XP],
                maxLevel: m.MAX_LEVEL,
            };
        },
        [RULES.map(([what, fn]) => [what, String(fn)]), `const ALL = ${ALL}; const spread = ${spread};`],
    );
    RULES.forEach(([what, , want], i) => assert.deepEqual(got.cases[i][1], want, what));
    assert.equal(got.maxLevel, 50);
    assert.deepEqual(got.xp, XP_TABLE, 'the printed table');
    assert.equal(XP_TABLE[10] - XP_TABLE[9], 22400);
    assertNoErrors(assert, p);
});

test('the identity card\u2019s level, XP line and bar for a level and a total XP', async () => {
    // [level, total XP, the level shown, the XP line, the bar's width as CSS keeps the page's one decimal]
    const cases = [
        [1, 0, '1', '0 / 600 XP', '0%'],
        [0, 0, '0', '0 / 600 XP', '0%'],
        [3, 100, '3', '0 / 600 XP', '0%'],
        [4, 2000, '4', '200 / 1,800 XP', '11.1%'],
        [5, 5400, '5', '1,800 / 3,600 XP', '50%'],
        [7, 21600, '7', '7,200 / 14,400 XP', '50%'],
        [9, 60000, '9', '2,400 / 22,400 XP', '10.7%'],
        [10, 80000, '10', '0 / 25,000 XP', '0%'],
        [12, 150833, '12', '20,833 / 25,000 XP', '83.3%'],
        [20, 355000, '20', '25,000 / 50,000 XP', '50%'],
        [21, 379999, '21', '0 / 50,000 XP', '0%'],
        [30, 929999, '30', '99,999 / 100,000 XP', '100%'],
        [40, 1900000, '40', '70,000 / 200,000 XP', '35%'],
        [49, 3830000, '49', '200,000 / 200,000 XP', '100%'],
        [50, 3830000, '50', 'MAX LEVEL', '100%'],
        [57, 9000000, '57', 'MAX LEVEL', '100%'],
    ];
    const p = await env.open(signedIn(roster([hero(3, 'Tidewalker', { active: true })], 3)));
    await p.settle(10);
    await showCharacterView(p);
    for (const [level, xp, shownLevel, line, width] of cases) {
        const list = roster([hero(3, 'Tidewalker', { active: true, level, xp })], 3);
        await p.fake((r) => window.__fake.answer('characters_list', r), list);
        await charMod(p, (m) => m.loadCharacters());
        await p.settle(5);
        const card = await p.page.evaluate(() => [
            document.getElementById('ciLevel').textContent,
            document.getElementById('ciXpNum').textContent,
            document.getElementById('ciXpFill').style.width,
        ]);
        assert.deepEqual(card, [shownLevel, line, width], `level ${level}, ${xp} XP`);
    }
    assertNoErrors(assert, p);
});

const cards = (p) => viewState(p).then((s) => s.cards);
const note = (p) => p.text('#loadoutNote');

test('loadout: banked points, rank-up faces and replies, the family picker and the swap', async (t) => {
    const base = hero(3, 'Tidewalker', { active: true, skill_points: { available: 6, used: 3, unspent: 3 } });
    const p = await env.open(
        signedIn(roster([base], 3), {
            replies: {
                characters_skill_rank: { value: { ok: true } },
                characters_skills: { value: { ok: true } },
            },
        }),
    );
    await p.settle(10);
    await showCharacterView(p);

    await t.test('3 unspent at level 12 with every family at rank 2: banked until level 14', async () => {
        assert.deepEqual(
            (await cards(p)).map((c) => c.canup),
            [false, false, false, false],
        );
        assert.equal(await note(p), '3 skill points banked \u2014 higher ranks unlock at level 14');
        assert.equal(await p.page.locator('#loadoutNote b').textContent(), '3 skill points banked');
    });

    await t.test('at level 14 every card can rank up; the back face shows what changes', async () => {
        await p.fake((r) => window.__fake.answer('characters_list', r), roster([{ ...base, level: 14 }], 3));
        await charMod(p, (m) => m.loadCharacters());
        await p.settle(5);
        assert.deepEqual(
            (await cards(p)).map((c) => c.canup),
            [true, true, true, true],
        );
        assert.equal(await note(p), '3 skill points \u2014 hover to see the upgrades');
        const backs = await p.page.evaluate(() =>
            [...document.querySelectorAll('#loadout .skill.back')].map((b) =>
                [...b.children].map((c) => c.textContent),
            ),
        );
        assert.deepEqual(backs, [
            ['Rank 2 \u2192 3', '15 \u2192 21dmg \u00B7 3 hits', '20 \u2192 24 chi', 'Click to rank up'],
            [
                'Rank 2 \u2192 3',
                '12 \u2192 17damage',
                '8 \u2192 10 chi',
                '1s \u2192 0.75s cooldown',
                'Click to rank up',
            ],
            ['Rank 2 \u2192 3', '20 \u2192 27damage', '32 \u2192 44 chi', 'Click to rank up'],
            ['Rank 2 \u2192 3', '5 \u2192 9heal/s \u00B7 8s', '96 \u2192 144 chi', 'Click to rank up'],
        ]);
        await p.page.hover('#loadout .skill-wrap[data-slot="0"]');
        assert.equal(await note(p), 'Click to rank up');
        await p.page.mouse.move(5, 880);
        assert.equal(await note(p), '3 skill points \u2014 hover to see the upgrades');
    });

    await t.test('a rank-up reply without ranks or points still raises the rank', async () => {
        await p.page.hover('#loadout .skill-wrap[data-slot="0"]');
        await p.page.click('#loadout .skill-wrap[data-slot="0"] .skill.back');
        await p.settle(5);
        assert.deepEqual((await p.invokes('characters_skill_rank')).at(-1), {
            host: 's.example',
            token: 'tok',
            nation: 3,
            family: 1,
        });
        assert.equal((await cards(p))[0].tag, 'R3 \u00B7 21 dmg \u00B7 3 hits');
        assert.equal((await cards(p))[0].canup, false, 'at the level gate now');
        await p.page.mouse.move(5, 880);
        assert.equal(await note(p), '2 skill points \u2014 hover to see the upgrades');
        assert.equal((await p.toasts()).at(-1), '\u2713 Skill ranked up');
        const sp = await charMod(p, (m) => m.activeChar().skill_points);
        assert.deepEqual(sp, { available: 6, used: 4, unspent: 2 });
    });

    await t.test('a refused rank-up shows the text and reloads', async () => {
        // [the answer, the notice]: a refusal without a reason, one with its reason, and a failed command.
        const refusals = [
            [{ value: { ok: false } }, '\u26A0 Could not rank up'],
            [{ value: { ok: false, error: 'No skill points left.' } }, '\u26A0 No skill points left.'],
            [{ value: { ok: false, error: '' } }, '\u26A0 Could not rank up'],
            [{ error: 'internal error' }, '\u26A0 Could not rank up'],
        ];
        for (const [answer, notice] of refusals) {
            await p.fake((r) => window.__fake.answer('characters_skill_rank', r), answer);
            const loads = (await p.invokes('characters_list')).length;
            await p.page.hover('#loadout .skill-wrap[data-slot="1"]');
            await p.page.click('#loadout .skill-wrap[data-slot="1"] .skill.back');
            await p.settle(5);
            assert.equal((await p.toasts()).at(-1), notice, notice);
            assert.equal((await p.invokes('characters_list')).length, loads + 1, notice);
            assert.equal((await cards(p))[1].tag, 'R2 \u00B7 12 dmg', `${notice}: the rank stays`);
            await p.page.mouse.move(5, 880);
        }
    });

    await t.test('a second rank-up click while the first is on its way sends nothing', async () => {
        await p.fake(() => window.__fake.answer('characters_skill_rank', { hold: true }));
        const sent = (await p.invokes('characters_skill_rank')).length;
        await p.page.hover('#loadout .skill-wrap[data-slot="1"]');
        await p.page.click('#loadout .skill-wrap[data-slot="1"] .skill.back');
        await p.page.click('#loadout .skill-wrap[data-slot="1"] .skill.back');
        await p.settle(5);
        assert.equal((await p.invokes('characters_skill_rank')).length, sent + 1);
        await p.fake(() => window.__fake.release('characters_skill_rank', { value: { ok: true } }));
        await p.settle(5);
        assert.equal((await cards(p))[1].tag, 'R3 \u00B7 17 dmg', 'raised once');
        assert.equal((await p.invokes('characters_skill_rank')).length, sent + 1);
        await p.page.mouse.move(5, 880);
        await charMod(p, (m) => m.loadCharacters());
        await p.settle(5);
    });

    const menuOpen = (slot) => p.page.locator(`#loadout .skill-wrap[data-slot="${slot}"] .sk-menu`).isVisible();

    await t.test('the picker: other slots disabled, the own family sends nothing, a click outside closes', async () => {
        await p.page.click('#loadout .skill-wrap[data-slot="0"] .sk-caret');
        assert.equal(await menuOpen(0), true, 'the opening click does not close it');
        const opts = await p.page.evaluate(() =>
            [...document.querySelectorAll('#loadout .skill-wrap[data-slot="0"] .sk-opt')].map((o) => [
                Number(o.dataset.family),
                o.disabled,
                o.title,
                o.classList.contains('cur'),
                o.querySelector('b').textContent,
                o.querySelector('small').textContent,
            ]),
        );
        assert.deepEqual(opts, [
            [1, false, '', true, 'Tidal Ray', 'Line'],
            [2, true, 'Already in another slot', false, 'Frost Dart', 'Missile'],
            [3, true, 'Already in another slot', false, 'Surge Spray', 'Cone'],
            [4, false, '', false, 'Tide Orb', 'Grenade'],
            [5, false, '', false, 'Whirlpool', 'AoE Ground'],
            [6, false, '', false, 'Maelstrom', 'AoE Full'],
            [7, true, 'Already in another slot', false, 'Mending Tide', 'Heal'],
            [8, false, '', false, 'Mist Step', 'Teleport'],
        ]);
        await p.page.locator('#loadout .skill-wrap[data-slot="0"] .sk-opt[data-family="2"]').click({ force: true });
        assert.equal(await menuOpen(0), true, 'a disabled option does nothing');
        await p.page.click('#loadout .skill-wrap[data-slot="0"] .sk-opt[data-family="1"]');
        await p.settle(5);
        assert.equal(await menuOpen(0), false);
        assert.deepEqual(await p.invokes('characters_skills'), [], 'the own family sends nothing');
        await p.page.click('#loadout .skill-wrap[data-slot="1"] .sk-caret');
        assert.equal(await menuOpen(1), true);
        await p.page.click('#loadout .skill-wrap[data-slot="0"] .sk-caret');
        assert.deepEqual([await menuOpen(0), await menuOpen(1)], [true, false], 'one picker at a time');
        await p.page.click('#charName');
        assert.equal(await menuOpen(0), false);
    });

    await t.test('a swap sends the four ids as text and updates the slot', async () => {
        await p.page.click('#loadout .skill-wrap[data-slot="2"] .sk-caret');
        await p.page.click('#loadout .skill-wrap[data-slot="2"] .sk-opt[data-family="5"]');
        await p.settle(5);
        assert.deepEqual(await p.invokes('characters_skills'), [
            { host: 's.example', token: 'tok', nation: 3, keldingIds: '1,2,5,7' },
        ]);
        assert.deepEqual(
            (await cards(p)).map((c) => c.family),
            [1, 2, 5, 7],
        );
        assert.equal(await p.text('#loadout .skill-wrap[data-slot="2"] .sk-name'), 'Whirlpool');
        assert.equal(await charMod(p, (m) => m.activeChar().kelding_ids), '1,2,5,7');
        await p.fake(() => window.__fake.answer('characters_skills', { value: { ok: false, error: 'Slot locked.' } }));
        const loads = (await p.invokes('characters_list')).length;
        await p.page.click('#loadout .skill-wrap[data-slot="3"] .sk-caret');
        await p.page.click('#loadout .skill-wrap[data-slot="3"] .sk-opt[data-family="8"]');
        await p.settle(5);
        assert.equal((await p.toasts()).at(-1), '\u26A0 Slot locked.');
        assert.equal((await p.invokes('characters_list')).length, loads + 1, 'reloaded after the refusal');
    });

    await t.test('a second swap while the first is on its way sends nothing', async () => {
        await p.settle(5);
        const sent = (await p.invokes('characters_skills')).length;
        await p.fake(() => window.__fake.answer('characters_skills', { hold: true }));
        await p.page.click('#loadout .skill-wrap[data-slot="3"] .sk-caret');
        await p.page.click('#loadout .skill-wrap[data-slot="3"] .sk-opt[data-family="8"]');
        await p.page.click('#loadout .skill-wrap[data-slot="2"] .sk-caret');
        await p.page.click('#loadout .skill-wrap[data-slot="2"] .sk-opt[data-family="4"]');
        await p.settle(5);
        assert.deepEqual((await p.invokes('characters_skills')).slice(sent), [
            { host: 's.example', token: 'tok', nation: 3, keldingIds: '1,2,3,8' },
        ]);
        await p.fake(() => window.__fake.release('characters_skills', { value: { ok: true } }));
        await p.settle(5);
        assert.deepEqual(
            (await cards(p)).map((c) => c.family),
            [1, 2, 3, 8],
        );
        assert.equal((await p.invokes('characters_skills')).length, sent + 1);
    });
    assertNoErrors(assert, p);
});

test('attributes: staging with chips, pool, floor and cap bounds, one Apply with all four values, Revert', async (t) => {
    const c = hero(3, 'Tidewalker', {
        active: true,
        level: 14,
        points: { available: 28, used: 26, unspent: 2 },
        caps: { power: 8, toughness: 12, spirit: 12, control: 12 },
    });
    const p = await env.open(
        signedIn(roster([c], 3), {
            replies: {
                characters_attributes: { value: { ok: true, points: { available: 28, used: 28, unspent: 0 } } },
            },
        }),
    );
    await p.settle(10);
    await showCharacterView(p);
    const sheet = () =>
        p.page.evaluate(() => ({
            points: document.getElementById('attrPoints').textContent,
            spent: document.getElementById('attrPoints').classList.contains('spent'),
            foot: document.getElementById('attrFoot').textContent,
            hp: document.getElementById('ciHp').textContent,
            chi: document.getElementById('ciChi').textContent,
            rows: [...document.querySelectorAll('#attrs .attr-row')].map((r) => [
                r.dataset.attr,
                Number(r.querySelector('.attr-val').textContent),
                !r.querySelector('.attr-dn').disabled,
                !r.querySelector('.attr-up').disabled,
                r.querySelector('.attr-fill').style.width,
            ]),
        }));
    const step = async (attr, dir) => {
        await p.page.click(`#attrs .attr-row[data-attr="${attr}"] .attr-${dir}`);
        await p.settle(1);
    };

    await t.test('the stored sheet with caps', async () => {
        assert.deepEqual(await sheet(), {
            points: '2 points',
            spent: false,
            foot: '26 / 28 points spent \u00B7 grows with your level.',
            hp: '348',
            chi: '150',
            rows: [
                ['power', 8, true, false, '40%'],
                ['toughness', 6, true, true, '30%'],
                ['spirit', 7, true, true, '35%'],
                ['control', 5, true, true, '25%'],
            ],
        });
        assert.equal(
            await p.page.locator('#attrs .attr-row[data-attr="power"] .attr-up').getAttribute('title'),
            'max 8 for this nation at Lv 14',
        );
    });

    await t.test('each toughness point adds 6 to the health chip; the pool runs out', async () => {
        await step('toughness', 'up');
        let s = await sheet();
        assert.deepEqual([s.points, s.hp, s.chi], ['1 point', '354 +6', '150']);
        assert.equal(await p.page.locator('#ciHp .ci-diff').textContent(), '+6');
        assert.equal(await p.page.locator('#attrApply').textContent(), 'Apply');
        assert.equal(await p.page.locator('#attrRevert').getAttribute('class'), 'btn attr-commit ghost');
        await step('toughness', 'up');
        s = await sheet();
        assert.deepEqual([s.points, s.spent, s.hp], ['0 points', true, '360 +12']);
        assert.deepEqual(
            s.rows.map((r) => r[3]),
            [false, false, false, false],
            'no raise without points',
        );
    });

    await t.test('lowering stops at the floor; the damage follows the staged power', async () => {
        const before = (await cards(p))[2].tag;
        await step('control', 'dn');
        let s = await sheet();
        assert.deepEqual([s.points, s.hp, s.chi], ['1 point', '354 +6', '147 \u22123']);
        assert.equal(await p.page.locator('#ciChi .ci-diff.neg').count(), 1);
        assert.equal(s.rows[3][2], false, 'control 4 is at the floor');
        await step('power', 'dn');
        assert.deepEqual([before, (await cards(p))[2].tag], ['R2 \u00B7 20 dmg', 'R2 \u00B7 19 dmg']);
        await step('power', 'up');
        s = await sheet();
        assert.equal(s.rows[0][3], false, 'power back at its cap');
        assert.deepEqual(
            s.rows.map((r) => r[1]),
            [8, 8, 7, 4],
        );
    });

    await t.test('Revert drops the spread', async () => {
        await p.page.click('#attrRevert');
        const s = await sheet();
        assert.deepEqual(
            [s.points, s.foot, s.hp],
            ['2 points', '26 / 28 points spent \u00B7 grows with your level.', '348'],
        );
        assert.deepEqual(await p.invokes('characters_attributes'), []);
    });

    await t.test('Apply sends one request with all four values, then reloads', async () => {
        await step('spirit', 'up');
        await step('control', 'up');
        const loads = (await p.invokes('characters_list')).length;
        await p.fake(() => window.__fake.answer('characters_attributes', { hold: true }));
        await p.page.click('#attrApply');
        await p.page.click('#attrApply');
        await p.page.click('#attrs .attr-row[data-attr="power"] .attr-dn');
        await p.fake(() =>
            window.__fake.release('characters_attributes', {
                value: { ok: true, points: { available: 28, used: 28, unspent: 0 } },
            }),
        );
        await p.settle(5);
        assert.deepEqual(await p.invokes('characters_attributes'), [
            {
                host: 's.example',
                token: 'tok',
                nation: 3,
                attributes: { power: 8, toughness: 6, spirit: 8, control: 6 },
            },
        ]);
        assert.equal((await p.toasts()).at(-1), '\u2713 Attributes saved');
        assert.equal((await p.invokes('characters_list')).length, loads + 1);
    });

    await t.test('a refused Apply keeps the stored sheet, says why and reloads', async () => {
        // [the answer, the notice]: a refusal without a reason, one with its reason, and a failed command.
        const refusals = [
            [{ value: { ok: false } }, '\u26A0 Could not update attributes'],
            [{ value: { ok: false, error: 'Spread over the cap.' } }, '\u26A0 Spread over the cap.'],
            [{ error: 'internal error' }, '\u26A0 Could not update attributes'],
        ];
        for (const [answer, notice] of refusals) {
            await p.settle(5);
            await p.fake((r) => window.__fake.answer('characters_attributes', r), answer);
            await step('spirit', 'up');
            const loads = (await p.invokes('characters_list')).length;
            await p.page.click('#attrApply');
            await p.settle(5);
            assert.equal((await p.toasts()).at(-1), notice, notice);
            assert.equal((await p.invokes('characters_list')).length, loads + 1, `${notice}: reloaded`);
            const s = await sheet();
            assert.deepEqual(
                [s.points, s.foot, s.rows.map((r) => r[1])],
                ['2 points', '26 / 28 points spent \u00B7 grows with your level.', [8, 6, 7, 5]],
                notice,
            );
            assert.deepEqual(
                await charMod(p, (m) => m.activeChar().attributes),
                { power: 8, toughness: 6, spirit: 7, control: 5 },
                `${notice}: the record keeps its spread`,
            );
        }
    });
    assertNoErrors(assert, p);
});

// The play module with a test switch for its running-game flag: the lock reads that flag and nothing else.
async function routeGameFlag(page) {
    await page.route('**/js/play.js', async (route) => {
        const res = await route.fetch();
        const body = (await res.text()) + '\nexport function __setInGame(v) { _inGame = v; }\n';
        await route.fulfill({ response: res, body });
    });
}

test('while the game runs every character change is refused with the notice and sends nothing', async () => {
    const LOCK = '\u26A0 Finish your match first \u2014 the game is using your character right now.';
    const list = [
        hero(3, 'Tidewalker', {
            active: true,
            level: 14,
            points: { available: 28, unspent: 2 },
            skill_points: { unspent: 2 },
        }),
        hero(4, 'Skyla'),
    ];
    const set = signedIn(roster(list, 3));
    const first = await env.open(set);
    await routeGameFlag(first.page);
    const p = await env.open(set);
    try {
        await p.settle(10);
        await showCharacterView(p);
        const setGame = (on) => p.page.evaluate(async (v) => (await import('/js/play.js')).__setInGame(v), on);
        // Something staged and the dialog open before the game starts.
        await p.page.click('#attrs .attr-row[data-attr="power"] .attr-up');
        await setGame(true);
        const WRITES = [
            'character_select',
            'character_create',
            'character_rename',
            'character_delete',
            'characters_attributes',
            'characters_skills',
            'characters_skill_rank',
        ];
        const sent = async () => (await p.commands()).filter((c) => WRITES.includes(c));
        const actions = [
            ['select another character', () => p.page.click('#charRadial .cr-node[data-el="air"]')],
            ['open the dialog', () => p.page.click('#charRadial .cr-node[data-el="water"]')],
            ['start a creation', () => p.page.click('#charRadial .cr-node[data-el="fire"]')],
            ['stage a point', () => p.page.click('#attrs .attr-row[data-attr="spirit"] .attr-up')],
            ['apply the spread', () => p.page.click('#attrApply')],
            [
                'swap a family',
                async () => {
                    await p.page.click('#loadout .skill-wrap[data-slot="0"] .sk-caret');
                    await p.page.click('#loadout .skill-wrap[data-slot="0"] .sk-opt[data-family="8"]');
                },
            ],
            [
                'rank up',
                async () => {
                    await p.page.hover('#loadout .skill-wrap[data-slot="1"]');
                    await p.page.click('#loadout .skill-wrap[data-slot="1"] .skill.back');
                },
            ],
            [
                'pick in the flyout',
                async () => {
                    await p.page.hover('#navEl');
                    await p.page.click('#charFly .cf-el[data-el="air"]');
                },
            ],
        ];
        for (const [what, act] of actions) {
            const toasts = (await p.toasts()).length;
            await act();
            await p.settle(100);
            assert.equal((await p.toasts()).slice(toasts).at(-1), LOCK, what);
            assert.deepEqual(await sent(), [], `${what} sends nothing`);
        }
        assert.equal((await viewState(p)).el, 'water', 'the theme stayed');
        assert.equal(await p.page.locator('#charModal').getAttribute('aria-hidden'), 'true');
        await setGame(false);
        await p.page.click('#charRadial .cr-node[data-el="water"]');
        await p.settle(40);
        await setGame(true);
        await p.page.fill('#cmName', 'Tidecaller');
        await p.page.click('#cmSave');
        await p.settle(5);
        assert.equal((await p.toasts()).at(-1), LOCK, 'a dialog opened before the game sends nothing after');
        assert.deepEqual(await sent(), []);
        assertNoErrors(assert, p);
    } finally {
        await p.page.unroute('**/js/play.js');
    }
});
