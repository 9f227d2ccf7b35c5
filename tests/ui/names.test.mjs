// Names as the page draws them: no name passes for another (every character that draws nothing, and a blank at an
// end, is marked in every place a gateway name is shown), and the text rules that take a name apart work on whole
// characters, past invisible ones.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, socialReply, assertNoErrors, inModule } from './harness.mjs';

const env = usePage();

const TOKEN = 'tok-live';
const mark = (cp) => `\u27E8${cp}\u27E9`;

// Names that draw exactly like "Deyro" without their marks, and what each shows.
const LOOKALIKES = [
    ['a combining grapheme joiner', 'De\u034Fyro', `De${mark('034F')}yro`],
    ['a variation selector', 'Deyro\uFE0F', `Deyro${mark('FE0F')}`],
    ['variation selector 1', 'Dey\uFE00ro', `Dey${mark('FE00')}ro`],
    ['a supplementary variation selector', 'De\u{E0100}yro', `De${mark('E0100')}yro`],
    ['the last supplementary variation selector', 'Deyro\u{E01EF}', `Deyro${mark('E01EF')}`],
    ['a Mongolian free variation selector', 'D\u180Beyro', `D${mark('180B')}eyro`],
    ['the Mongolian vowel separator', 'Dey\u180Ero', `Dey${mark('180E')}ro`],
    ['a Mongolian variation selector 4', 'Dey\u180Fro', `Dey${mark('180F')}ro`],
    ['a Khmer inherent vowel', 'De\u17B4yro', `De${mark('17B4')}yro`],
    ['the other Khmer inherent vowel', 'Deyr\u17B5o', `Deyr${mark('17B5')}o`],
    ['the Hangul choseong filler', 'De\u115Fyro', `De${mark('115F')}yro`],
    ['the Hangul jungseong filler', 'De\u1160yro', `De${mark('1160')}yro`],
    ['the Hangul filler', 'De\u3164yro', `De${mark('3164')}yro`],
    ['the halfwidth Hangul filler', 'De\uFFA0yro', `De${mark('FFA0')}yro`],
    ['the unassigned U+2065', 'De\u2065yro', `De${mark('2065')}yro`],
    ['the unassigned U+E0080', 'De\u{E0080}yro', `De${mark('E0080')}yro`],
    ['an unassigned U+FFF0', 'De\uFFF0yro', `De${mark('FFF0')}yro`],
    ['a zero-width space', 'De\u200Byro', `De${mark('200B')}yro`],
    ['a trailing blank', 'Deyro ', `Deyro${mark('0020')}`],
    ['a leading blank', ' Deyro', `${mark('0020')}Deyro`],
    ['a trailing no-break space', 'Deyro\u00A0', `Deyro${mark('00A0')}`],
];

// Every place the page shows a gateway name of this account or of a friend.
const PLACES = {
    'profile bar': '#ubName',
    'account menu': '#amName',
    'rail header': '#frMeName',
    'settings drawer': '#drMeName',
    'friend row': '#frList .fr-row[data-name] .fr-name bdi, #frList .fr-row .fr-name bdi',
};

async function openAs(name, friends) {
    const p = await env.open({
        save: {
            session: { name, server: 'play.example', token: null },
            settings: { server: 'play.example', socialOpen: true },
        },
        bridge: { token: TOKEN, replies: liveReplies({ friends_list: socialReply(friends) }) },
    });
    await p.page.waitForFunction(() => document.querySelector('#frList .fr-row'), null, { timeout: 20000 });
    // The account menu and the settings drawer draw the name when they open.
    await p.page.evaluate(async () => {
        (await import('/js/ui.js')).openAcctMenu();
        (await import('/js/settings.js')).syncDrawer();
    });
    return p;
}

// What a place shows of a name: its text, and the texts of its marks.
const drawn = (p, sel) =>
    p.page.evaluate((s) => {
        const node = document.querySelector(s);
        return (
            node && { text: node.textContent, marks: [...node.querySelectorAll('.cp-mark')].map((m) => m.textContent) }
        );
    }, sel);

test('a name that draws like another is marked in every place that shows it', async (t) => {
    for (const [what, name, shown] of LOOKALIKES) {
        await t.test(what, async () => {
            const p = await openAs(name, [{ name, nickname: '', favorite: false, state: 'online' }]);
            const marks = [...shown.matchAll(/\u27E8[0-9A-F]+\u27E9/gu)].map((m) => m[0]);
            for (const [place, sel] of Object.entries(PLACES)) {
                assert.deepEqual(await drawn(p, sel), { text: shown, marks }, place);
            }
            assertNoErrors(assert, p);
        });
    }
});

test('a typed mark is text, the mark of an invisible character a box of its own', async () => {
    const typed = `De${mark('200B')}yro`;
    const p = await openAs('Deyro', [
        { name: 'De\u200Byro', nickname: '', favorite: false, state: 'online' },
        { name: typed, nickname: '', favorite: false, state: 'online' },
    ]);
    const rows = await p.page.evaluate(() =>
        [...document.querySelectorAll('#frList .fr-row .fr-name bdi')].map((b) => {
            const m = b.querySelector('.cp-mark');
            const cs = m && getComputedStyle(m);
            return {
                text: b.textContent,
                html: b.innerHTML,
                box: cs && { border: cs.borderTopStyle, fill: cs.backgroundColor !== 'rgba(0, 0, 0, 0)' },
            };
        }),
    );
    assert.equal(rows.length, 2, JSON.stringify(rows));
    const [real, fake] = rows;
    assert.equal(fake.html, typed, 'the typed one is plain text');
    assert.equal(fake.box, null);
    assert.deepEqual(real.box, { border: 'solid', fill: true });
    assert.notEqual(real.html, fake.html);
    // Drawn, the two differ too.
    const shots = [];
    for (const row of await p.page.locator('#frList .fr-row .fr-name bdi').all()) shots.push(await row.screenshot());
    assert.notDeepEqual(shots[0], shots[1]);
    assertNoErrors(assert, p);
});

// The text rules on whole characters: astral letters and emoji, and invisible characters before the first letter.
const INITIALS = [
    ['an astral letter first', '\u{1D400}rin', '\u{1D400}'],
    ['an emoji first', '\u{1F525}blaze', '\u{1F525}'],
    ['a zero-width space first', '\u200Bbob', 'B'],
    ['a variation selector first', '\uFE0Fzed', 'Z'],
    ['a Hangul filler and a blank first', '\u3164 ana', 'A'],
    ['a supplementary variation selector first', '\u{E0100}\u{1D400}x', '\u{1D400}'],
    ['nothing visible', '\u200B\uFE0F ', '?'],
];

test('initials: the first visible character, whole', async (t) => {
    const p = await env.open({ bridge: false });
    for (const [what, name, want] of INITIALS) {
        await t.test(what, async () => {
            const got = await p.page.evaluate(async (n) => {
                const api = await import('/js/api.js');
                return { initial: api.initials(n), avatar: api.avatar(n).textContent };
            }, name);
            assert.deepEqual(got, { initial: want, avatar: want });
        });
    }
    assertNoErrors(assert, p);
});

test('cuts and capitals count whole characters', async (t) => {
    const p = await env.open({ bridge: false });
    const got = await p.page.evaluate(async () => {
        const api = await import('/js/api.js');
        const astral = '\u{1D400}';
        const chars = (s) => [...s].length;
        const line = api.text(astral.repeat(300));
        return {
            cutChars: chars(line),
            cutEnd: line.slice(-1),
            cutWhole: [...line.slice(0, -1)].every((c) => c === astral),
            exact: api.text(astral.repeat(256)) === astral.repeat(256),
            short: api.text('\u{1F525}'.repeat(5), 3),
            first: api.firstChars('\u{1F525}ab', 1),
            capital: api.capital('\u{10428}x'),
            hue: api.nameHue('\u{1D400}') === api.nameHue('\u{1D401}'),
        };
    });
    await t.test('a line of astral letters is cut at 255 of them and an ellipsis', () => {
        assert.deepEqual([got.cutChars, got.cutEnd, got.cutWhole, got.exact], [256, '\u2026', true, true]);
    });
    await t.test('a short cut keeps whole emoji', () => assert.equal(got.short, '\u{1F525}\u{1F525}\u2026'));
    await t.test('the first character of a text is whole', () => assert.equal(got.first, '\u{1F525}'));
    await t.test('a capital of a Deseret letter', () => assert.equal(got.capital, '\u{10400}x'));
    await t.test('two astral names get their own hues', () => assert.equal(got.hue, false));
    assertNoErrors(assert, p);
});

// A nickname longer than the editor holds, of letters outside the basic plane after one that is inside it: the
// editor opens with whole letters, never half of one that the gateway would then be sent.
test('the nickname editor opens with whole characters of a long astral nickname', async () => {
    const nickname = 'a' + '\u{1D400}'.repeat(30);
    const p = await openAs('Deyro', [{ name: 'Kai', nickname, favorite: false, state: 'online' }]);
    // The account menu that openAs opened closes at a click anywhere.
    await p.page.evaluate(() => document.body.click());
    const row = p.page.locator('#frList .fr-row').first();
    await row.hover();
    await row.locator('.fr-more').click();
    await p.page.click('.fr-menu .fr-mi:has-text("Set nickname")');
    const value = await p.page.inputValue('.fr-nick-field');
    assert.equal(value.isWellFormed(), true, 'no half character');
    assert.equal(value, 'a' + '\u{1D400}'.repeat(23));
    assertNoErrors(assert, p);
});

// The rank card's badge writes the first letters of the tier's name in capitals: whole letters, also outside the
// basic plane (Deseret letters have capitals there).
test('the rank badge takes whole letters of an astral tier name', async () => {
    const tier = '\u{10428}\u{10429}\u{1042A}\u{1042B}\u{1042C}';
    const p = await env.open({
        save: { session: { name: 'Deyro', server: 'play.example', token: null }, settings: { server: 'play.example' } },
        bridge: {
            token: TOKEN,
            replies: liveReplies({
                ranked_me: {
                    value: {
                        ok: true,
                        ranked: true,
                        tier_name: tier,
                        division_name: 'II',
                        lp: 1,
                        rating: 1,
                        wins: 1,
                        losses: 1,
                    },
                },
            }),
        },
    });
    await p.page.waitForFunction(() => document.getElementById('version').textContent.includes('0.2.7'), null, {
        timeout: 20000,
    });
    await inModule(p, '/js/match.js', (m) => m.setPlayMode('ranked'));
    await p.page.waitForFunction(() => document.querySelector('#rankCard .rc-badge'), null, { timeout: 20000 });
    const top = await p.page.$eval('#rankCard .rc-badge > *', (x) => x.textContent);
    assert.equal(top, '\u{10400}\u{10401}\u{10402}\u{10403}');
    assertNoErrors(assert, p);
});

// A tier at the top of the ladder (no division, or one of the Orvane tiers) has its badge written from the first
// letters of the whole tier name: whole letters there too.
test('the badge of a top tier takes whole letters of an astral tier name', async (t) => {
    const cases = [
        [
            'no division',
            '\u{10428}\u{10429}\u{1042A}\u{1042B}\u{1042C}\u{1042D}\u{1042E}',
            '',
            '\u{10400}\u{10401}\u{10402}\u{10403}\u{10404}\u{10405}',
        ],
        ['an Orvane tier', '\u{10428}\u{10429}\u{1042A} Orvane', 'I', '\u{10400}\u{10401}\u{10402} OR'],
    ];
    for (const [what, tier, division, want] of cases) {
        await t.test(what, async () => {
            const p = await env.open({
                save: {
                    session: { name: 'Deyro', server: 'play.example', token: null },
                    settings: { server: 'play.example' },
                },
                bridge: {
                    token: TOKEN,
                    replies: liveReplies({
                        ranked_me: {
                            value: {
                                ok: true,
                                ranked: true,
                                tier_name: tier,
                                division_name: division,
                                lp: 1,
                                rating: 1,
                                wins: 1,
                                losses: 1,
                            },
                        },
                    }),
                },
            });
            await p.page.waitForFunction(() => document.getElementById('version').textContent.includes('0.2.7'), null, {
                timeout: 20000,
            });
            await inModule(p, '/js/match.js', (m) => m.setPlayMode('ranked'));
            await p.page.waitForFunction(() => document.querySelector('#rankCard .rc-badge'), null, { timeout: 20000 });
            const top = await p.page.$eval('#rankCard .rc-badge > *', (x) => x.textContent);
            assert.equal(top, want);
            assertNoErrors(assert, p);
        });
    }
});
