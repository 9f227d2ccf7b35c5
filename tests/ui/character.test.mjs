// Character view: the roster states, the character dialog, selection, roster ordering and the first-character prompt.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, assertNoErrors, screenshot } from './harness.mjs';
import { XSS, hero, roster, signedIn, charMod, showCharacterView, viewState } from './roster-fixture.mjs';

const env = usePage();

const NO_CHAR_CARDS = [
    { family: 1, tag: 'R1 \u00B7 7 dmg \u00B7 3 hits', disabled: true, canup: false },
    { family: 2, tag: 'R1 \u00B7 10 dmg', disabled: true, canup: false },
    { family: 3, tag: 'R1 \u00B7 10 dmg', disabled: true, canup: false },
    { family: 4, tag: 'R1 \u00B7 12 dmg', disabled: true, canup: false },
];
const SIGN_IN_SHEET = { points: '\u2014', foot: 'Sign in to edit your attributes.', rows: 0 };
const node = (cls, title, lv = null) => ({ cls, lv, title });

test('roster states: tab, identity card, radial, loadout and attributes', async (t) => {
    const notLoadedNodes = {
        fire: node('', 'Firekelder'),
        air: node('', 'Airkelder'),
        water: node('on', 'Waterkelder'),
        earth: node('', 'Earthkelder'),
    };
    // `list` is the roster reply of the next load; `signOut` ends the session instead.
    const cases = [
        {
            name: 'not loaded: the list failed',
            list: { value: { ok: false, error: 'database down' } },
            want: {
                tab: 'Deyro',
                tabTitle: 'Character: \u2068Deyro\u2069',
                nudge: false,
                name: 'Deyro',
                element: 'Waterkelder',
                meta: false,
                nodes: notLoadedNodes,
                cards: NO_CHAR_CARDS,
                ...SIGN_IN_SHEET,
            },
            retheme: true,
        },
        {
            name: 'loaded, empty',
            list: roster([]),
            want: {
                tab: 'Deyro',
                nudge: true,
                name: 'Deyro',
                element: 'Waterkelder',
                meta: false,
                nodes: {
                    fire: node('none', 'Firekelder \u2014 create a character'),
                    air: node('none', 'Airkelder \u2014 create a character'),
                    water: node('on none', 'Waterkelder \u2014 create a character'),
                    earth: node('none', 'Earthkelder \u2014 create a character'),
                },
                cards: NO_CHAR_CARDS,
                ...SIGN_IN_SHEET,
            },
        },
        {
            name: 'loaded, characters but none active',
            list: roster([hero(2, XSS), hero(4, 'Skyla', { level: 30.7 })]),
            want: {
                tab: 'Deyro',
                nudge: false,
                name: 'Deyro',
                element: 'Waterkelder',
                meta: false,
                nodes: {
                    fire: node('have', `\u2068${XSS}\u2069 \u00B7 Firekelder \u00B7 Lv 12`, 'Lv 12'),
                    air: node('have', '\u2068Skyla\u2069 \u00B7 Airkelder \u00B7 Lv 30', 'Lv 30'),
                    water: node('on none', 'Waterkelder \u2014 create a character'),
                    earth: node('none', 'Earthkelder \u2014 create a character'),
                },
                cards: NO_CHAR_CARDS,
                ...SIGN_IN_SHEET,
            },
        },
        {
            name: 'loaded, with an active character',
            list: roster([hero(4, 'Skyla'), hero(3, 'Tidewalker', { active: true })], 3),
            want: {
                tab: 'Tidewalker',
                tabTitle: 'Character: \u2068Tidewalker\u2069',
                nudge: false,
                name: 'Tidewalker',
                element: 'Waterkelder',
                meta: true,
                nodes: {
                    fire: node('none', 'Firekelder \u2014 create a character'),
                    air: node('have', '\u2068Skyla\u2069 \u00B7 Airkelder \u00B7 Lv 12', 'Lv 12'),
                    water: node(
                        'on',
                        '\u2068Tidewalker\u2069 \u00B7 Waterkelder \u00B7 Lv 12 \u2014 click to rename / delete',
                        'Lv 12',
                    ),
                    earth: node('none', 'Earthkelder \u2014 create a character'),
                },
                cards: [
                    { family: 1, tag: 'R2 \u00B7 15 dmg \u00B7 3 hits', disabled: false, canup: false },
                    { family: 2, tag: 'R2 \u00B7 12 dmg', disabled: false, canup: false },
                    { family: 3, tag: 'R2 \u00B7 20 dmg', disabled: false, canup: false },
                    { family: 7, tag: 'R2 \u00B7 heals 5/s \u00B7 8s', disabled: false, canup: false },
                ],
                points: '0 points',
                foot: '26 / 26 points spent \u00B7 grows with your level.',
                rows: 4,
            },
            card: ['12', '348', '150', '20,833 / 25,000 XP', '1,234'],
        },
        {
            name: 'active_nation 0 with the second record active',
            list: roster([hero(2, 'Emberly'), hero(4, 'Skyla', { active: true })], 0),
            want: { tab: 'Skyla', el: 'air', name: 'Skyla', element: 'Airkelder', meta: true },
        },
        {
            name: 'signed out',
            signOut: true,
            want: {
                tab: 'Character',
                tabTitle: 'Character',
                nudge: false,
                name: 'Character',
                element: 'Waterkelder',
                meta: false,
                nodes: notLoadedNodes,
                cards: NO_CHAR_CARDS,
                ...SIGN_IN_SHEET,
            },
        },
    ];
    const p = await env.open(signedIn(roster([])));
    await p.settle(10);
    await showCharacterView(p);
    for (const c of cases) {
        await t.test(c.name, async () => {
            await p.page.evaluate(async () => (await import('/js/ui.js')).setElement('water', false));
            const asked = (await p.invokes('characters_list')).length;
            if (c.signOut) {
                await p.page.evaluate(async () => (await import('/js/session.js')).signOut());
                await charMod(p, (m) => m.loadCharacters());
            } else {
                await p.fake((r) => window.__fake.answer('characters_list', r), c.list);
                await charMod(p, (m) => m.loadCharacters());
            }
            await p.settle(5);
            const { frontTitle, ...shown } = await viewState(p);
            const picked = Object.fromEntries(Object.keys(c.want).map((k) => [k, shown[k]]));
            assert.deepEqual(picked, c.want);
            if (c.want.cards && c.want.cards[0].disabled) assert.equal(frontTitle, 'Sign in to edit your loadout');
            assert.equal((await p.invokes('characters_list')).length, asked + (c.signOut ? 0 : 1));
            assert.equal(await p.page.locator('#charRadial img, #navCharacter img').count(), 0);
            if (c.card) {
                const card = await p.page.evaluate(() =>
                    ['ciLevel', 'ciHp', 'ciChi', 'ciXpNum', 'ciGold'].map(
                        (id) => document.getElementById(id).textContent,
                    ),
                );
                assert.deepEqual(card, c.card);
                assert.equal(await p.page.locator('#ciXpFill').evaluate((el) => el.style.width), '83.3%');
                assert.equal(await p.page.locator('#crEmblem use').getAttribute('href'), '#el-water');
            }
            if (c.retheme) {
                // Without a loaded roster a radial click only changes the theme.
                const before = (await p.commands()).length;
                await p.page.click('#charRadial .cr-node[data-el="earth"]');
                await p.settle(100);
                const st = await viewState(p);
                assert.deepEqual([st.el, st.nodes.earth.cls, st.element], ['earth', 'on', 'Earthkelder']);
                assert.deepEqual((await p.commands()).slice(before), [], 'nothing is sent');
                assert.equal(await p.page.locator('#charModal').getAttribute('aria-hidden'), 'true');
            }
        });
    }
    assertNoErrors(assert, p);
});

test('hostile rosters: values that are no text, megabytes of name and ids, 5 000 records, a nation twice', async () => {
    const p = await env.open(signedIn(roster([hero(3, 'Tidewalker', { active: true })], 3)));
    await p.settle(10);
    await showCharacterView(p);
    const long = 'x'.repeat(255) + '\u2026';
    const title = (name, nation, lv, on) =>
        `\u2068${name}\u2069 \u00B7 ${nation} \u00B7 Lv ${lv}` + (on ? ' \u2014 click to rename / delete' : '');
    const reply = (characters, active) => JSON.stringify({ ok: true, active_nation: active, characters });
    const unreadable = { toString: 0 };
    // Each reply is JSON text, parsed in the page as the bridge hands it over, or made there by `make` (megabytes).
    const cases = [
        {
            name: 'a name that is an object reads as none; the rest of the roster is drawn',
            json: reply(
                [
                    { nation: 2, name: unreadable, level: 3 },
                    { nation: 3, name: 'Tide', level: 4 },
                ],
                2,
            ),
            want: {
                tab: 'Deyro',
                name: 'Deyro',
                meta: true,
                fire: title('', 'Firekelder', 3, true),
                water: title('Tide', 'Waterkelder', 4),
                families: [1, 2, 3, 4],
            },
            list: [2, 3],
        },
        {
            name: 'ids and figures that are objects: the default loadout and zeros',
            json: reply(
                [
                    {
                        nation: 2,
                        name: 'Emb',
                        kelding_ids: unreadable,
                        level: unreadable,
                        xp: { valueOf: 1 },
                        gold: [5],
                        attributes: { power: unreadable },
                        points: { available: unreadable },
                    },
                ],
                2,
            ),
            want: {
                tab: 'Emb',
                name: 'Emb',
                meta: true,
                fire: title('Emb', 'Firekelder', 0, true),
                families: [1, 2, 3, 4],
            },
            card: ['0', '0 / 600 XP', '0'],
            list: [2],
        },
        {
            name: '15 MB of name and of ids: the name cut to a line, the ids read no further than one',
            make: () => ({
                ok: true,
                active_nation: 2,
                characters: [{ nation: 2, name: 'x'.repeat(15e6), level: 12, kelding_ids: '7,'.repeat(7.5e6) }],
            }),
            want: {
                tab: long,
                name: long,
                meta: true,
                fire: title(long, 'Firekelder', 12, true),
                families: [7, 1, 2, 3],
            },
            list: [2],
        },
        {
            name: '5 000 records over the four nations: the first of each nation is its character',
            make: () => ({
                ok: true,
                active_nation: 2,
                characters: Array.from({ length: 5000 }, (_, i) => ({
                    nation: (i % 4) + 1,
                    name: 'Hero' + i,
                    level: 5 + (i % 4),
                })),
            }),
            want: {
                tab: 'Hero1',
                name: 'Hero1',
                meta: true,
                fire: title('Hero1', 'Firekelder', 6, true),
                water: title('Hero2', 'Waterkelder', 7),
            },
            list: [1, 2, 3, 4],
            names: ['Hero0', 'Hero1', 'Hero2', 'Hero3'],
        },
        {
            name: 'a repeated nation: the first record wins, the repeat is ignored',
            json: reply([hero(3, 'First', { active: true }), hero(3, 'Second', { level: 30 }), hero(4, 'Skyla')], 3),
            want: {
                tab: 'First',
                name: 'First',
                meta: true,
                water: title('First', 'Waterkelder', 12, true),
                air: title('Skyla', 'Airkelder', 12),
            },
            list: [3, 4],
            names: ['First', 'Skyla'],
        },
    ];
    for (const c of cases) {
        await p.fake(
            ([json, make]) =>
                window.__fake.answer('characters_list', {
                    value: json ? JSON.parse(json) : new Function(`return (${make})()`)(),
                }),
            [c.json || null, c.make ? String(c.make) : null],
        );
        await charMod(p, (m) => m.loadCharacters());
        await p.settle(5);
        const st = await viewState(p);
        const shown = { tab: st.tab, name: st.name, meta: st.meta, families: st.cards.map((x) => x.family) };
        for (const el of ['fire', 'water', 'air']) if (c.want[el]) shown[el] = st.nodes[el].title;
        const picked = Object.fromEntries(Object.keys(c.want).map((k) => [k, shown[k]]));
        assert.deepEqual(picked, c.want, c.name);
        const mirror = await charMod(p, (m) =>
            m.CHARS.list.map((x) => [x.nation, typeof x.name === 'string' ? x.name.slice(0, 8) : null]),
        );
        assert.deepEqual(
            mirror.map(([n]) => n),
            c.list,
            `${c.name}: the roster mirror`,
        );
        if (c.names)
            assert.deepEqual(
                mirror.map(([, n]) => n),
                c.names,
                c.name,
            );
        if (c.card) {
            const card = await p.page.evaluate(() =>
                ['ciLevel', 'ciXpNum', 'ciGold'].map((id) => document.getElementById(id).textContent),
            );
            assert.deepEqual(card, c.card, c.name);
        }
    }
    assertNoErrors(assert, p);
});

const dialogOpen = (p) => p.page.locator('#charModal').evaluate((m) => m.getAttribute('aria-hidden') === 'false');
const dialogState = (p) =>
    p.page.evaluate(() => {
        const q = (s) => document.querySelector(s);
        return {
            title: q('#cmTitle').textContent,
            name: q('#cmName').value,
            save: q('#cmSave').textContent,
            del: q('#cmDelete').hidden ? null : q('#cmDelete').textContent,
            err: q('#cmErr').hidden ? null : q('#cmErr').textContent,
            nations: [...document.querySelectorAll('#cmNations .cm-el')].map((b) => ({
                nation: Number(b.dataset.nation),
                on: !b.disabled,
                sel: b.classList.contains('sel'),
                made: b.classList.contains('made'),
                title: b.title,
                text: b.textContent,
            })),
        };
    });

test('character dialog: name rule, rename, delete, closing, create with the theme first', async (t) => {
    const start = roster([hero(3, 'Tidewalker', { active: true }), hero(4, 'Skyla')], 3);
    const p = await env.open(
        signedIn(start, {
            replies: {
                character_rename: { value: { ok: true } },
                character_delete: { value: { ok: true } },
                character_create: { value: { ok: true } },
                character_select: { value: { ok: true } },
            },
        }),
    );
    await p.settle(10);
    await showCharacterView(p);
    const openEdit = async () => {
        await p.page.click('#charRadial .cr-node[data-el="water"]');
        await p.settle(40);
        assert.equal(await dialogOpen(p), true);
    };

    await t.test('the active node opens the edit dialog, focused after 40 ms', async () => {
        await p.page.click('#charRadial .cr-node[data-el="water"]');
        assert.equal(await dialogOpen(p), true);
        await p.settle(39);
        assert.notEqual(await p.page.evaluate(() => document.activeElement.id), 'cmName');
        await p.settle(1);
        assert.equal(await p.page.evaluate(() => document.activeElement.id), 'cmName');
        const d = await dialogState(p);
        assert.deepEqual(
            { title: d.title, name: d.name, save: d.save, del: d.del, err: d.err },
            { title: 'Edit character', name: 'Tidewalker', save: 'Save', del: 'Delete', err: null },
        );
        assert.deepEqual(
            d.nations.map((n) => [n.nation, n.on, n.sel, n.made, n.title, n.text]),
            [
                [1, false, false, false, 'Earthkelder', 'Earth'],
                [2, false, false, false, 'Firekelder', 'Fire'],
                [3, false, true, true, 'Waterkelder \u2014 already created', 'Water'],
                [4, false, false, true, 'Airkelder \u2014 already created', 'Air'],
            ],
        );
        assert.equal(await p.page.locator('#cmName').getAttribute('maxlength'), '24');
    });

    await t.test('names are judged before any request', async () => {
        const RULE = '3\u201320 characters: letters, numbers, space . _ -';
        const cases = [
            ['ab', RULE],
            ['x'.repeat(21), RULE],
            ['Ab_c!', RULE],
            ['', 'Enter a name.'],
            ['   ', 'Enter a name.'],
            ['x'.repeat(20), null],
            ['Ab_c-1', null],
            ['  A.B C ', null],
        ];
        for (const [typed, err] of cases) {
            if (!(await dialogOpen(p))) await openEdit();
            const sent = (await p.invokes('character_rename')).length;
            const loads = (await p.invokes('characters_list')).length;
            await p.page.fill('#cmName', typed);
            await p.page.press('#cmName', 'Enter');
            await p.settle(5);
            if (err) {
                assert.equal((await dialogState(p)).err, err, JSON.stringify(typed));
                assert.equal((await p.invokes('character_rename')).length, sent, `${typed} sends nothing`);
                assert.equal(await dialogOpen(p), true);
            } else {
                const name = typed.trim();
                assert.deepEqual((await p.invokes('character_rename')).at(-1), {
                    host: 's.example',
                    token: 'tok',
                    nation: 3,
                    name,
                });
                assert.equal(await dialogOpen(p), false, 'closed after the rename');
                assert.equal((await p.invokes('characters_list')).length, loads + 1, 'reloaded');
                assert.equal((await p.toasts()).at(-1), `\u2713 Renamed to ${name}`);
            }
        }
    });

    await t.test('a refused rename shows the gateway text as text and keeps the dialog', async () => {
        await p.fake(() =>
            window.__fake.answer('character_rename', {
                value: { ok: false, error: '<img src=x onerror="window.__pwned=1">' },
            }),
        );
        await openEdit();
        await p.page.fill('#cmName', 'Tidecaller');
        await p.page.click('#cmSave');
        await p.settle(5);
        assert.equal((await dialogState(p)).err, XSS);
        assert.equal(await p.page.locator('#charModal img').count(), 0);
        // The reason is read as every outside reason is: only a text of its own counts (a number is none), set
        // apart from the dialog's words, its invisible formatting made visible.
        for (const [error, want, isolated] of [
            [42, 'Could not rename.', 0],
            ['', 'Could not rename.', 0],
            ['\u202Etaken', '\u27E8202E\u27E9taken', 1],
        ]) {
            await p.fake((e) => window.__fake.answer('character_rename', { value: { ok: false, error: e } }), error);
            await p.page.click('#cmSave');
            await p.settle(5);
            assert.equal((await dialogState(p)).err, want, JSON.stringify(error));
            assert.equal(await p.page.locator('#cmErr bdi').count(), isolated, `${JSON.stringify(error)} isolated`);
        }
        await p.fake(() => window.__fake.answer('character_rename', { value: { ok: false } }));
        await p.page.click('#cmSave');
        await p.settle(5);
        assert.equal((await dialogState(p)).err, 'Could not rename.');
        assert.equal(await dialogOpen(p), true);
    });

    await t.test('delete takes two clicks and every opening disarms it', async () => {
        await p.page.click('#cmDelete');
        assert.equal((await dialogState(p)).del, 'Confirm delete');
        assert.deepEqual(await p.invokes('character_delete'), []);
        await p.page.click('#cmCancel');
        assert.equal(await dialogOpen(p), false);
        await openEdit();
        assert.equal((await dialogState(p)).del, 'Delete', 'disarmed on reopening');
        assert.equal((await dialogState(p)).err, null, 'the error line is cleared');
        const loads = (await p.invokes('characters_list')).length;
        await p.page.click('#cmDelete');
        await p.page.click('#cmDelete');
        await p.settle(5);
        assert.deepEqual(await p.invokes('character_delete'), [{ host: 's.example', token: 'tok', nation: 3 }]);
        assert.equal(await dialogOpen(p), false);
        assert.equal((await p.invokes('characters_list')).length, loads + 1);
        assert.equal((await p.toasts()).at(-1), '\u2713 Character deleted');
    });

    await t.test('Escape in the name field and a click on the backdrop close it', async () => {
        await openEdit();
        await p.page.press('#cmName', 'Escape');
        assert.equal(await dialogOpen(p), false);
        await openEdit();
        await p.page.mouse.click(8, 500);
        assert.equal(await dialogOpen(p), false);
        await openEdit();
        await p.page.click('#cmTitle');
        assert.equal(await dialogOpen(p), true, 'a click inside the card keeps it');
        await p.page.click('#cmCancel');
    });

    await t.test('create mode without a nation: "Pick a nation.", nation sent as a number', async () => {
        await charMod(p, (m) => m.openCharModal(null, 'create'));
        await p.settle(40);
        let d = await dialogState(p);
        assert.deepEqual(
            { title: d.title, name: d.name, save: d.save, del: d.del },
            { title: 'New character', name: '', save: 'Create', del: null },
        );
        assert.deepEqual(
            d.nations.map((n) => [n.nation, n.on, n.sel]),
            [
                [1, true, false],
                [2, true, false],
                [3, false, false],
                [4, false, false],
            ],
        );
        await p.page.fill('#cmName', 'Nova');
        await p.page.click('#cmSave');
        await p.settle(5);
        assert.equal((await dialogState(p)).err, 'Pick a nation.');
        assert.deepEqual(await p.invokes('character_create'), []);
        await p.page.click('#cmNations .cm-el[data-nation="3"]', { force: true });
        assert.equal((await dialogState(p)).nations[2].sel, false, 'a made nation cannot be chosen');
        await p.page.click('#cmNations .cm-el[data-nation="1"]');
        d = await dialogState(p);
        assert.deepEqual(
            d.nations.map((n) => n.sel),
            [true, false, false, false],
        );
        await p.fake(() => window.__fake.answer('character_create', { value: { ok: false } }));
        await p.page.click('#cmSave');
        await p.settle(5);
        assert.deepEqual(await p.invokes('character_create'), [
            { host: 's.example', token: 'tok', nation: 1, name: 'Nova' },
        ]);
        assert.equal((await dialogState(p)).err, 'Could not create character.');
        // A second Save, or Enter, while the first is on its way sends nothing.
        await p.fake(() => window.__fake.answer('character_create', { hold: true }));
        await p.page.click('#cmSave');
        await p.page.click('#cmSave');
        await p.page.press('#cmName', 'Enter');
        await p.settle(5);
        assert.equal((await p.invokes('character_create')).length, 2);
        await p.fake(() => window.__fake.release('character_create', { value: { ok: false, error: 'Name taken.' } }));
        await p.settle(5);
        assert.equal((await dialogState(p)).err, 'Name taken.');
        assert.equal((await p.invokes('character_create')).length, 2);
        await p.page.click('#cmCancel');
        await p.fake(() => window.__fake.answer('character_create', { value: { ok: true } }));
    });

    await t.test(
        'creating fire while water is active: theme first, dialog 60 ms later, fire active after',
        async () => {
            await p.page.click('#charRadial .cr-node[data-el="fire"]');
            assert.equal((await viewState(p)).el, 'fire', 'the theme turns at once');
            await p.settle(59);
            assert.equal(await dialogOpen(p), false);
            assert.equal((await viewState(p)).el, 'fire', 'the roster reload does not turn the theme back');
            await p.settle(1);
            assert.equal(await dialogOpen(p), true);
            const d = await dialogState(p);
            assert.equal(d.title, 'New character');
            assert.deepEqual(
                d.nations.map((n) => n.sel),
                [false, true, false, false],
            );
            await p.fake(
                (list) => window.__fake.answer('characters_list', list),
                roster([hero(2, 'Emberly'), hero(3, 'Tidewalker', { active: true }), hero(4, 'Skyla')], 3),
            );
            await p.page.fill('#cmName', 'Emberly');
            await p.page.click('#cmSave');
            await p.settle(10);
            assert.deepEqual((await p.invokes('character_create')).at(-1), {
                host: 's.example',
                token: 'tok',
                nation: 2,
                name: 'Emberly',
            });
            assert.deepEqual(await p.invokes('character_select'), [{ host: 's.example', token: 'tok', nation: 2 }]);
            const st = await viewState(p);
            assert.deepEqual([st.el, st.tab, st.nodes.fire.cls, st.nodes.water.cls], ['fire', 'Emberly', 'on', 'have']);
            assert.equal(await charMod(p, (m) => m.CHARS.active), 2);
            assert.ok((await p.toasts()).includes('\u2713 Created Emberly'));
            assert.equal(await dialogOpen(p), false);
        },
    );

    await t.test('screenshots: the view with an active character and the open dialog', async () => {
        await p.settle(600);
        await screenshot(p.page, 'character-view.png');
        await p.page.click('#charRadial .cr-node[data-el="fire"]');
        await p.settle(300);
        await screenshot(p.page, 'character-dialog.png');
        await p.page.click('#cmCancel');
    });
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assertNoErrors(assert, p);
});

test('a created nation is selected, whatever the roster reload after the create answers', async (t) => {
    const start = roster([hero(3, 'Tidewalker', { active: true }), hero(4, 'Skyla')], 3);
    const replies = { character_create: { value: { ok: true } }, character_select: { value: { ok: true } } };
    const p = await env.open(signedIn(start, { replies }));
    await p.settle(10);
    await showCharacterView(p);
    const listed = roster([hero(2, 'Emberly'), hero(3, 'Tidewalker', { active: true })], 3);
    const failed = { value: { ok: false, error: 'database down' } };
    const madeActive = roster([hero(2, 'Emberly', { active: true })], 2);
    // The reply of the reload after the create, whether `character_select` goes out, the tab afterwards.
    const cases = [
        { name: 'the reload lists it', reload: listed, select: true, tab: 'Emberly' },
        { name: 'the reload does not list it yet', reload: start, select: true, tab: 'Deyro' },
        { name: 'the reload fails', reload: failed, select: true, tab: 'Deyro' },
        { name: 'the reload lists it as the active one', reload: madeActive, select: false, tab: 'Emberly' },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            await p.fake((r) => window.__fake.answer('characters_list', r), start);
            await charMod(p, (m) => m.loadCharacters());
            await p.settle(5);
            assert.equal(await charMod(p, (m) => m.CHARS.active), 3);
            await p.fake((r) => window.__fake.answer('characters_list', r), c.reload);
            await charMod(p, (m) => m.openCharModal(2, 'create'));
            await p.settle(40);
            const selects = (await p.invokes('character_select')).length;
            await p.page.fill('#cmName', 'Emberly');
            await p.page.click('#cmSave');
            await p.settle(10);
            const created = (await p.invokes('character_create')).at(-1);
            assert.deepEqual(created, { host: 's.example', token: 'tok', nation: 2, name: 'Emberly' });
            assert.deepEqual(
                (await p.invokes('character_select')).slice(selects),
                c.select ? [{ host: 's.example', token: 'tok', nation: 2 }] : [],
            );
            assert.equal(await charMod(p, (m) => m.CHARS.active), 2);
            const st = await viewState(p);
            assert.deepEqual([st.el, st.tab], ['fire', c.tab]);
            assert.equal(await dialogOpen(p), false);
            assert.equal((await p.toasts()).at(-1), '\u2713 Created Emberly');
        });
    }
    assertNoErrors(assert, p);
});

test('a refused create, rename or delete reloads the roster and keeps the dialog with the error', async (t) => {
    const start = roster([hero(3, 'Tidewalker', { active: true }), hero(4, 'Skyla')], 3);
    const refused = { value: { ok: false, error: 'Name taken.' } };
    const replies = {
        character_create: refused,
        character_rename: refused,
        character_delete: { value: { ok: false } },
    };
    const p = await env.open(signedIn(start, { replies }));
    await p.settle(10);
    await showCharacterView(p);
    const cases = [
        ['create', () => charMod(p, (m) => m.openCharModal(2, 'create')), ['#cmSave'], 'Name taken.'],
        ['rename', () => charMod(p, (m) => m.openCharModal(3, 'edit')), ['#cmSave'], 'Name taken.'],
        [
            'delete',
            () => charMod(p, (m) => m.openCharModal(3, 'edit')),
            ['#cmDelete', '#cmDelete'],
            'Could not delete.',
        ],
    ];
    for (const [name, open, clicks, err] of cases) {
        await t.test(name, async () => {
            await open();
            await p.settle(40);
            await p.page.fill('#cmName', 'Emberly');
            const loads = (await p.invokes('characters_list')).length;
            for (const sel of clicks) await p.page.click(sel);
            await p.settle(10);
            assert.equal((await dialogState(p)).err, err);
            assert.equal(await dialogOpen(p), true);
            assert.equal((await p.invokes('characters_list')).length, loads + 1, 'the roster is reloaded');
            await p.page.click('#cmCancel');
        });
    }
    assertNoErrors(assert, p);
});

test('the roster mirror: kept through the same account\u2019s renewed token, dropped for another account', async (t) => {
    const list = roster([hero(3, 'Tidewalker', { active: true }), hero(4, 'Skyla')], 3);
    const p = await env.open(
        signedIn(list, {
            replies: {
                gw_ticket_session: { value: { ok: false, error: 'not signed in' } },
                gw_ticket: { value: { ok: true, ticket: 'T-1' } },
                gw_login: { value: { ok: true, screen_name: 'Other' } },
            },
        }),
    );
    await p.settle(10);
    await showCharacterView(p);
    const renewals = [
        [
            'the social rail\u2019s reconnect',
            'tok-2',
            async () => {
                await p.fake(() =>
                    window.__fake.answer('friends_list', { value: { ok: false, error: 'not signed in' } }),
                );
                await p.page.evaluate(async () => (await import('/js/social.js')).loadFriends());
                await p.settle(5);
                assert.equal(
                    await p.page.evaluate(async () => (await import('/js/state.js'))._tok()),
                    null,
                    'the token died',
                );
                await p.fake(() =>
                    window.__fake.answer('friends_list', { value: { ok: true, me: 'Deyro', friends: [] } }),
                );
                // The rail is closed and takes no pointer input; its link is what the player would press.
                await p.page.evaluate(() => document.querySelector('#frEmpty .fr-retry').click());
            },
        ],
        [
            'the ticket minted with the password',
            'tok-3',
            () => p.page.evaluate(async () => (await import('/js/play.js')).armTicket('s.example')),
        ],
    ];
    await p.page.evaluate(async () => (await import('/js/session.js')).setSessionPass('pw'));
    for (const [name, token, renew] of renewals) {
        await t.test(name, async () => {
            await p.fake((tok) => window.__fake.answer('session_login', { value: { ok: true, token: tok } }), token);
            await renew();
            await p.settle(10);
            assert.equal(
                await p.page.evaluate(async () => (await import('/js/state.js'))._tok()),
                token,
                'the token was renewed',
            );
            // An edit made now is taken, and the view still shows the character.
            await p.page.click('#attrs .attr-row[data-attr="power"] .attr-dn');
            assert.equal(await p.page.locator('#attrApply').count(), 1, 'the staged point shows Apply');
            await p.page.click('#attrRevert');
            await charMod(p, (m) => m.renderCharacter());
            const st = await viewState(p);
            assert.deepEqual([st.tab, st.meta, st.rows], ['Tidewalker', true, 4]);
        });
    }

    await t.test('another account signing in over a dead token drops it before its own roster lands', async () => {
        await p.fake(() => window.__fake.answer('characters_list', { hold: true }));
        await p.page.evaluate(async () => {
            (await import('/js/state.js')).SAVE.session.token = null;
            document.getElementById('liUser').value = 'Other';
            document.getElementById('liPass').value = 'pw2';
            await (await import('/js/session.js')).signIn();
        });
        await p.settle(10);
        assert.deepEqual(await p.invokes('gw_login'), [{ host: 's.example', username: 'Other', password: 'pw2' }]);
        const st = await viewState(p);
        assert.deepEqual([st.tab, st.meta, st.rows], ['Other', false, 0]);
        assert.equal(await charMod(p, (m) => m.activeChar()), null);
    });
    assertNoErrors(assert, p);
});

test('selection: optimistic, rolled back on refusal unless a later one started; stale rosters dropped', async (t) => {
    const list = [hero(1, 'Stonegard'), hero(3, 'Tidewalker', { active: true }), hero(4, 'Skyla')];
    const p = await env.open(signedIn(roster(list, 3), { replies: { character_select: { hold: true } } }));
    await p.settle(10);
    await showCharacterView(p);
    const release = (cmd, r, newest) => p.fake(([c, v, n]) => window.__fake.release(c, v, n), [cmd, r, newest]);

    for (const [refusal, text] of [
        [{ ok: false }, '\u26A0 Could not switch character.'],
        [{ ok: false, error: 'Nation busy.' }, '\u26A0 Nation busy.'],
    ]) {
        await t.test(`refused: ${text}`, async () => {
            const loads = (await p.invokes('characters_list')).length;
            await p.page.click('#charRadial .cr-node[data-el="air"]');
            let st = await viewState(p);
            assert.deepEqual([st.el, st.tab, st.nodes.air.cls, st.nodes.water.cls], ['air', 'Skyla', 'on', 'have']);
            assert.deepEqual((await p.invokes('character_select')).at(-1), {
                host: 's.example',
                token: 'tok',
                nation: 4,
            });
            await release('character_select', { value: refusal });
            await p.settle(10);
            st = await viewState(p);
            assert.deepEqual([st.el, st.tab, st.nodes.water.cls], ['water', 'Tidewalker', 'on']);
            assert.equal((await p.toasts()).at(-1), text);
            assert.equal((await p.invokes('characters_list')).length, loads + 1, 'the roster is reloaded');
        });
    }

    await t.test('a refusal after a later selection started changes nothing', async () => {
        const toasts = (await p.toasts()).length;
        const loads = (await p.invokes('characters_list')).length;
        await p.page.click('#charRadial .cr-node[data-el="air"]');
        await p.page.click('#charRadial .cr-node[data-el="earth"]');
        assert.equal((await viewState(p)).el, 'earth');
        await release('character_select', { value: { ok: false } });
        await p.settle(10);
        assert.deepEqual([(await viewState(p)).el, (await viewState(p)).tab], ['earth', 'Stonegard']);
        await release('character_select', { value: { ok: true } });
        await p.settle(10);
        assert.equal((await viewState(p)).el, 'earth');
        assert.equal(await charMod(p, (m) => m.CHARS.active), 1);
        assert.equal((await p.toasts()).length, toasts, 'no notice');
        assert.equal((await p.invokes('characters_list')).length, loads, 'no reload');
    });

    await t.test('the newest selection decides, whichever answer lands first', async () => {
        // Air is chosen, then earth while air's answer is on its way. [what, which answer lands first and what it is,
        // then the other; the roster a reload brings; the view after the first answer and after both; notices and
        // reloads the two answers bring]
        const cases = [
            {
                name: 'earth taken first, then air refused late: nothing changes',
                first: [true, { ok: true }],
                then: { ok: false },
                after: ['earth', 'earth'],
                notices: [],
                reloads: 0,
            },
            {
                name: 'earth refused first while air waits: back to air, reloaded; air taken later changes nothing',
                first: [true, { ok: false, error: 'Nation busy.' }],
                then: { ok: true },
                reload: roster(
                    list.map((c) => ({ ...c, active: c.nation === 4 })),
                    4,
                ),
                after: ['air', 'air'],
                notices: ['\u26A0 Nation busy.'],
                reloads: 1,
            },
            {
                name: 'air refused first while earth waits: nothing changes; earth taken later',
                first: [false, { ok: false }],
                then: { ok: true },
                after: ['earth', 'earth'],
                notices: [],
                reloads: 0,
            },
        ];
        for (const c of cases) {
            await p.fake((r) => window.__fake.answer('characters_list', r), roster(list, 3));
            await charMod(p, (m) => m.loadCharacters());
            await p.settle(5);
            assert.equal((await viewState(p)).el, 'water', c.name);
            if (c.reload) await p.fake((r) => window.__fake.answer('characters_list', r), c.reload);
            const toasts = (await p.toasts()).length;
            const loads = (await p.invokes('characters_list')).length;
            await p.page.click('#charRadial .cr-node[data-el="air"]');
            await p.page.click('#charRadial .cr-node[data-el="earth"]');
            const [newest, answer] = c.first;
            await release('character_select', { value: answer }, newest);
            await p.settle(10);
            assert.equal((await viewState(p)).el, c.after[0], `${c.name}: after the first answer`);
            await release('character_select', { value: c.then });
            await p.settle(10);
            assert.equal((await viewState(p)).el, c.after[1], `${c.name}: after both`);
            assert.deepEqual((await p.toasts()).slice(toasts), c.notices, c.name);
            assert.equal((await p.invokes('characters_list')).length, loads + c.reloads, c.name);
        }
    });

    await t.test('an older roster reply landing late is dropped, and so is one for another account', async () => {
        await p.fake(() => window.__fake.answer('characters_list', { hold: true }));
        const named = (name) => roster([hero(1, name, { active: true })], 1);
        await charMod(p, (m) => {
            m.loadCharacters();
            m.loadCharacters();
        });
        await release('characters_list', named('Newer'), true);
        await p.settle(5);
        assert.equal((await viewState(p)).tab, 'Newer');
        await release('characters_list', named('Older'));
        await p.settle(5);
        assert.equal((await viewState(p)).tab, 'Newer', 'the older reply is dropped');
        // The other order: each reply is drawn as it lands, the newer one last.
        await charMod(p, (m) => {
            m.loadCharacters();
            m.loadCharacters();
        });
        await release('characters_list', named('Older'));
        await p.settle(5);
        assert.equal((await viewState(p)).tab, 'Older', 'the older reply, landing first, is drawn');
        await release('characters_list', named('Newer'));
        await p.settle(5);
        assert.equal((await viewState(p)).tab, 'Newer', 'the newer reply replaces it');
        // While a good reply is on its way the session changes: [what changes, the active nation of the reply, the
        // tab, the card and the theme afterwards]. The theme stood on earth; a reply for another account must not
        // move it to its own character's element.
        const changes = [
            ['the same account\u2019s token is renewed', (s) => (s.token = 'tok-2'), 4, ['Renewed', true, 'air']],
            ['another account signs in', (s) => (s.name = 'Other'), 1, ['Other', false, 'air']],
        ];
        for (const [what, change, nation, want] of changes) {
            await charMod(p, (m) => {
                m.loadCharacters();
            });
            await p.page.evaluate(
                async (f) => new Function('s', `(${f})(s)`)((await import('/js/state.js')).SAVE.session),
                String(change),
            );
            await release('characters_list', roster([hero(nation, 'Renewed', { active: true })], nation));
            await p.settle(5);
            const st = await viewState(p);
            assert.deepEqual([st.tab, st.meta, st.el], want, what);
        }
    });
    assertNoErrors(assert, p);
});

test('first-character prompt: once per account, and a nation chosen there starts its creation', async () => {
    const empty = roster([]);
    let p = await env.open(signedIn(empty, { onboarded: null }));
    await p.settle(10);
    const prompt = () => p.page.locator('#firstCharModal').getAttribute('aria-hidden');
    assert.equal(await prompt(), 'false');
    assert.equal(await p.text('#firstCharModal .modal-title'), 'Choose your nation');
    const buttons = await p.page.evaluate(() =>
        [...document.querySelectorAll('#fcNations .cm-el')].map((b) => [
            Number(b.dataset.nation),
            b.disabled,
            b.textContent,
        ]),
    );
    assert.deepEqual(buttons, [
        [1, false, 'Earth'],
        [2, false, 'Fire'],
        [3, false, 'Water'],
        [4, false, 'Air'],
    ]);
    assert.equal((await viewState(p)).nudge, true);
    await p.page.click('#fcLater');
    assert.equal(await prompt(), 'true');
    const saved = await p.record();
    assert.deepEqual(saved.onboarded, { Deyro: 1 });
    assert.equal((await viewState(p)).nudge, true, 'the tab keeps its nudge');

    // The same account on the next start: no prompt. Another account: its own prompt.
    p = await env.open(signedIn(empty, { onboarded: saved.onboarded }));
    await p.settle(10);
    assert.equal(await prompt(), 'true');
    p = await env.open(signedIn(empty, { name: 'Other', onboarded: saved.onboarded }));
    await p.settle(10);
    assert.equal(await prompt(), 'false');
    await p.page.click('#fcNations .cm-el[data-nation="4"]');
    assert.equal(await prompt(), 'true');
    assert.deepEqual((await p.record()).onboarded, { Deyro: 1, Other: 1 });
    assert.equal((await viewState(p)).el, 'air');
    await p.settle(60);
    assert.equal(await dialogOpen(p), true);
    assert.deepEqual(
        (await dialogState(p)).nations.map((n) => n.sel),
        [false, false, false, true],
    );
    assert.equal(await p.page.evaluate(() => document.querySelector('.app').dataset.view), 'character');
    assertNoErrors(assert, p);
});

test('catalogue names: a capital only where a word begins, in any script; the loadout shows them', async () => {
    // [name as the gateway sends it, as the page shows it]
    const cases = [
        ['aoe ground', 'AoE Ground'],
        ['line', 'Line'],
        ['AOE full', 'AoE Full'],
        ['\u00E9lan vital', '\u00C9lan Vital'],
        ['na\u00EFve ray', 'Na\u00EFve Ray'],
        ['e\u0301lan', 'E\u0301lan'],
        ['caf\u00E9 aoe', 'Caf\u00E9 AoE'],
        ['\u00E9aoe burst', '\u00C9aoe Burst'],
        ['aoeful aoe', 'Aoeful AoE'],
        ['\u0161tit \u017Eivota', '\u0160tit \u017Divota'],
        ['x-ray beam', 'X-Ray Beam'],
        ["dragon's breath", "Dragon's Breath"],
        ['titan\u2019s aoe', 'Titan\u2019s AoE'],
        ["rock 'n' roll", "Rock 'N' Roll"],
        ['2nd wind', '2nd Wind'],
        ['fire_ball  storm', 'Fire_ball  Storm'],
        ['', ''],
        [null, ''],
    ];
    const p = await env.open(
        signedIn(roster([hero(3, 'Tidewalker', { active: true })], 3), {
            replies: {
                kelding_families: {
                    value: { ok: true, families: cases.slice(0, 8).map(([name], i) => ({ id: i + 1, name })) },
                },
            },
        }),
    );
    await p.settle(10);
    const got = await charMod(
        p,
        (m, names) => names.map(m.titleCase),
        cases.map(([name]) => name),
    );
    cases.forEach(([name, want], i) => assert.equal(got[i], want, JSON.stringify(name)));
    await showCharacterView(p);
    await p.settle(10);
    // Slots 1, 2, 3 and 7 as the hero has them equipped.
    const captions = await p.page.locator('#loadout .skill.front .sk-fam').allTextContents();
    assert.deepEqual(captions, ['AoE Ground', 'Line', 'AoE Full', 'Caf\u00E9 AoE']);
    await p.page.click('#loadout .skill-wrap[data-slot="0"] .skill.front');
    const offered = await p.page.locator('#loadout .skill-wrap[data-slot="0"] .sk-opt small').allTextContents();
    assert.deepEqual(offered.slice(3, 6), ['\u00C9lan Vital', 'Na\u00EFve Ray', 'E\u0301lan']);
    assertNoErrors(assert, p);
});

test('a refusal that still carries a roster or a catalogue is not used', async () => {
    const chars = [hero(3, 'Tidewalker', { active: true })];
    const names = (word) => [1, 2, 3, 4, 5, 6, 7, 8].map((id) => ({ id, name: `${word} ${id}` }));
    const p = await env.open(
        signedIn(
            { value: { ok: false, error: 'database down', active_nation: 3, characters: chars } },
            { replies: { kelding_families: { value: { ok: false, families: names('wrong') } } } },
        ),
    );
    await p.settle(10);
    await showCharacterView(p);
    let st = await viewState(p);
    assert.deepEqual([st.tab, st.meta, st.rows], ['Deyro', false, 0], 'a refused roster is no roster');
    assert.equal(await charMod(p, (m) => m.activeChar()), null);
    const captions = () => p.page.locator('#loadout .skill.front .sk-fam').allTextContents();
    // [the roster answer, the catalogue answer, the tab, the family captions of slots 1, 2, 3 and 7]
    const steps = [
        [roster(chars, 3), { value: { ok: false, families: names('wrong') } }, ['Line', 'Missile', 'Cone', 'Heal']],
        [roster(chars, 3), { value: { ok: 'false', families: names('wrong') } }, ['Line', 'Missile', 'Cone', 'Heal']],
        [
            roster(chars, 3),
            { value: { ok: true, families: names('right') } },
            ['Right 1', 'Right 2', 'Right 3', 'Right 7'],
        ],
    ];
    for (const [list, catalogue, want] of steps) {
        await p.fake(
            ([l, c]) => {
                window.__fake.answer('characters_list', l);
                window.__fake.answer('kelding_families', c);
            },
            [list, catalogue],
        );
        await charMod(p, (m) => m.loadCharacters());
        await p.settle(10);
        st = await viewState(p);
        assert.deepEqual([st.tab, st.meta], ['Tidewalker', true]);
        assert.deepEqual(await captions(), want, JSON.stringify(catalogue.value.ok));
    }
    assertNoErrors(assert, p);
});

test('a hostile catalogue: a no-text name skipped, a family\u2019s first name wins, long names cut', async () => {
    const list = roster([hero(3, 'Tidewalker', { active: true })], 3);
    const p = await env.open(signedIn(list, { replies: { kelding_families: { hold: true } } }));
    await p.settle(10);
    // Made in the page: an unreadable name, then a readable one for family 1; 15 MB for family 2; then 5 000 entries
    // naming every family again.
    await p.fake(() => {
        const families = [
            ...JSON.parse('[{"id":1,"name":{"toString":0}},{"id":1,"name":"line one"}]'),
            { id: 2, name: 'x'.repeat(15e6) },
            ...Array.from({ length: 5000 }, (_, i) => ({ id: (i % 8) + 1, name: 'later ' + i })),
        ];
        window.__fake.release('kelding_families', { value: { ok: true, families } });
    });
    await p.settle(10);
    await showCharacterView(p);
    // Slots 1, 2, 3 and 7 as the hero has them equipped.
    const captions = await p.page.locator('#loadout .skill.front .sk-fam').allTextContents();
    assert.deepEqual(captions, ['Line One', 'X' + 'x'.repeat(254) + '\u2026', 'Later 2', 'Later 6']);
    assertNoErrors(assert, p);
});
