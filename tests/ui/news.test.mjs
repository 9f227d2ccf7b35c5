// News: the block and the community links from the `news` reply, links that are not web addresses, the help dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, assertNoErrors, screenshot } from './harness.mjs';

const env = usePage();

const DISCORD = 'https://discord.gg/orvanhold';
const SITE = 'https://orvanhold.invalid/';
const SIGNED_IN = {
    session: { name: 'Deyro', server: 'play.example', token: null },
    settings: { server: ' play.example ' },
};

const item = (n) => ({ title: `Title ${n}`, body: `Body ${n}`, date: '' });

async function openWith(news) {
    const p = await env.open({
        save: SIGNED_IN,
        bridge: { replies: liveReplies({ open_url: { value: null }, ...(news === undefined ? {} : { news }) }) },
    });
    await p.settle(30);
    return p;
}

const newsState = (p) =>
    p.page.evaluate(() => ({
        block: !document.getElementById('news').hidden,
        items: [...document.querySelectorAll('#newsList .news-item')].map((el) => [
            el.querySelector('b').textContent,
            el.querySelector('p').textContent,
        ]),
        site: !document.getElementById('cbSite').hidden,
        discord: !document.getElementById('cbDiscord').hidden,
        how: !document.getElementById('cbHow').hidden,
    }));

// Clicks every shown link button and the dialog's Discord link; answers the addresses that reached `open_url`.
async function opened(p) {
    for (const id of ['#cbSite', '#cbDiscord']) if (await p.page.locator(id).isVisible()) await p.page.click(id);
    await p.page.click('#cbHow');
    await p.page.click('#helpDiscord');
    await p.page.click('#helpClose');
    await p.settle();
    return (await p.invokes('open_url')).map((a) => a.url);
}

test('news replies: the block, the items and the link buttons', async (t) => {
    const cases = [
        {
            name: 'rejected: no block, both buttons on the default links',
            news: undefined,
            want: { block: false, items: [], site: true, discord: true, how: true },
            urls: [SITE, DISCORD, DISCORD],
        },
        {
            name: 'ok false: nothing changes',
            news: { value: { ok: false, items: [item(1)], links: { site: '' } } },
            want: { block: false, items: [], site: true, discord: true, how: true },
            urls: [SITE, DISCORD, DISCORD],
        },
        {
            name: 'five items show the first three in order; the reply links lead',
            news: {
                value: {
                    ok: true,
                    items: [1, 2, 3, 4, 5].map(item),
                    links: { discord: 'https://discord.gg/x', site: 'http://site.example/' },
                },
            },
            want: {
                block: true,
                items: [
                    ['Title 1', 'Body 1'],
                    ['Title 2', 'Body 2'],
                    ['Title 3', 'Body 3'],
                ],
                site: true,
                discord: true,
                how: true,
            },
            urls: ['http://site.example/', 'https://discord.gg/x', 'https://discord.gg/x'],
        },
        {
            name: 'an empty Discord link hides its button; Website keeps the default',
            news: { value: { ok: true, links: { discord: '' } } },
            want: { block: false, items: [], site: true, discord: false, how: true },
            urls: [SITE],
        },
        {
            name: 'markup in a title and body shows literally; missing fields show empty',
            news: {
                value: {
                    ok: true,
                    items: [{ title: '<img src=x onerror="window.__pwned=1">', body: '<b>bold</b>' }, {}, 'odd'],
                },
            },
            want: {
                block: true,
                items: [
                    ['<img src=x onerror="window.__pwned=1">', '<b>bold</b>'],
                    ['', ''],
                    ['', ''],
                ],
                site: true,
                discord: true,
                how: true,
            },
            urls: [SITE, DISCORD, DISCORD],
        },
    ];
    cases.push(
        {
            name: 'a title or body that is no text shows empty; the other items are drawn',
            json: '{"ok":true,"items":[{"title":{"toString":0},"body":["x"]},{"title":"Second","body":7}]}',
            want: {
                block: true,
                items: [
                    ['', ''],
                    ['Second', '7'],
                ],
                site: true,
                discord: true,
                how: true,
            },
            urls: [SITE, DISCORD, DISCORD],
        },
        {
            name: '5 000 items, 15 MB of title and body: three drawn, the title cut to a line, the body to a paragraph',
            make: () => ({
                ok: true,
                items: [
                    { title: 't'.repeat(15e6), body: 'b'.repeat(15e6) },
                    ...Array.from({ length: 4999 }, (_, i) => ({ title: 'T' + i, body: 'B' + i })),
                ],
            }),
            want: {
                block: true,
                items: [
                    ['t'.repeat(255) + '\u2026', 'b'.repeat(1199) + '\u2026'],
                    ['T0', 'B0'],
                    ['T1', 'B1'],
                ],
                site: true,
                discord: true,
                how: true,
            },
            urls: [SITE, DISCORD, DISCORD],
        },
    );
    const hostile = [
        ['javascript:alert(1)', 'file:///etc/passwd'],
        ['data:text/html,<b>x</b>', 'mailto:a@b.example'],
    ];
    for (const [site, discord] of hostile) {
        cases.push({
            name: `links that are no web addresses count as empty: ${site}, ${discord}`,
            news: { value: { ok: true, links: { site, discord } } },
            want: { block: false, items: [], site: false, discord: false, how: true },
            urls: [],
        });
    }
    for (const c of cases) {
        await t.test(c.name, async () => {
            // A reply given as JSON text is parsed in the page as the bridge hands it over; one made there by `make`
            // (megabytes) answers the held request.
            const made = c.json || c.make;
            const p = await openWith(made ? { hold: true } : c.news);
            if (made) {
                await p.fake(
                    ([json, make]) =>
                        window.__fake.release('news', {
                            value: json ? JSON.parse(json) : new Function(`return (${make})()`)(),
                        }),
                    [c.json || null, c.make ? String(c.make) : null],
                );
                await p.settle(10);
            }
            assert.deepEqual(await newsState(p), c.want);
            assert.deepEqual(
                await p.invokes('news'),
                [{ host: ' play.example ' }],
                'asked once, with the saved server as it is',
            );
            assert.deepEqual(await opened(p), c.urls);
            assert.equal(await p.page.locator('#newsList img, #newsList p b').count(), 0);
            assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
            assert.equal(await p.page.evaluate(() => location.hash), '', 'the Discord link kept the page where it was');
            assertNoErrors(assert, p);
        });
    }
});

test('one news reply per page: asking again while the first is on its way, or after it, sends nothing', async () => {
    const p = await openWith({ hold: true });
    const again = () =>
        p.page.evaluate(async () => {
            (await import('/js/news.js')).loadNews();
        });
    await again();
    await p.settle(5);
    assert.equal((await p.invokes('news')).length, 1, 'while the first is on its way');
    await p.fake(() => window.__fake.release('news', { value: { ok: true, items: [{ title: 'T', body: 'B' }] } }));
    await p.settle(5);
    await p.fake(() =>
        window.__fake.answer('news', { value: { ok: true, items: [{ title: 'Second', body: 'reply' }] } }),
    );
    await again();
    await p.settle(5);
    assert.equal((await p.invokes('news')).length, 1, 'after it');
    assert.deepEqual((await newsState(p)).items, [['T', 'B']]);
    assertNoErrors(assert, p);
});

test('how-to-play dialog: opens, closes with "Got it" and on its backdrop only', async () => {
    const p = await openWith({ value: { ok: true, items: [item(1), item(2)] } });
    const open = () => p.page.getAttribute('#helpModal', 'aria-hidden').then((v) => v === 'false');
    assert.equal(await open(), false);
    await p.page.click('#cbHow');
    assert.equal(await open(), true);
    assert.equal(await p.page.locator('#helpModal .help-steps li').count(), 4);
    assert.equal(await p.page.locator('#helpModal .help-ctrls b').count(), 4);
    await screenshot(p.page, 'news-help.png');
    await p.page.click('#helpModal .modal-title');
    assert.equal(await open(), true, 'a click on the card keeps it open');
    await p.page.click('#helpClose');
    assert.equal(await open(), false);
    await p.page.click('#cbHow');
    await p.page.mouse.click(20, 450);
    assert.equal(await open(), false, 'a backdrop click closes it');
    await screenshot(p.page, 'news-home.png');
    assertNoErrors(assert, p);
});
