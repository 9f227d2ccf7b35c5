// The rail's lists drawn a page at a time, read as pages: the line on the last page says it goes back to the first,
// a new page is shown from its top, the line is a control of the rail's own, and a page left behind starts over.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, socialReply, assertNoErrors, inModule } from './harness.mjs';

const env = usePage();

const SAVED = (name) => ({
    session: { name, server: 'play.example', token: null },
    settings: { server: 'play.example', socialOpen: true },
});
const names = (prefix, n) => Array.from({ length: n }, (_, i) => ({ name: `${prefix}${i}` }));
const social = (p, fn, arg) => inModule(p, '/js/social.js', fn, arg);

// A reply with `n` received friend requests and two sent ones.
const requests = (n, prefix = 'In') => socialReply([], { incoming: names(prefix, n), outgoing: names('Out', 2) });

async function openRequests(reply) {
    const p = await env.open({
        save: SAVED('Deyro'),
        bridge: { token: 'tok-live', replies: liveReplies({ friends_list: reply }) },
    });
    await p.page.waitForFunction(() => document.querySelector('#frTabs:not([hidden])'), null, { timeout: 20000 });
    await social(p, (m) => m.setTab('requests'));
    return p;
}

// The received requests drawn: the first name, how many, and the line after them.
const page = (p) =>
    p.page.evaluate(() => {
        const rows = [...document.querySelectorAll('#frList .fr-req.in')];
        const line = document.querySelector('#frList .fr-req.in + .fr-rest');
        return {
            first: rows[0]?.querySelector('.fr-name').textContent,
            rows: rows.length,
            line: line?.textContent ?? null,
        };
    });
const more = (p) => p.page.click('#frList .fr-req.in + .fr-rest');

test('the line on the last page says it leads back to the first page, and does', async () => {
    const p = await openRequests(requests(120));
    assert.deepEqual(await page(p), { first: 'In0', rows: 50, line: '+70 more' });
    await more(p);
    assert.deepEqual(await page(p), { first: 'In50', rows: 50, line: '+70 more' });
    await more(p);
    assert.deepEqual(await page(p), { first: 'In100', rows: 20, line: 'Back to the first page' });
    await more(p);
    assert.deepEqual(await page(p), { first: 'In0', rows: 50, line: '+70 more' });
    assertNoErrors(assert, p);
});

test('a page opened by its line is shown from its top', async () => {
    const p = await openRequests(requests(120));
    const top = () =>
        p.page.evaluate(() => {
            const list = document.getElementById('frList');
            list.querySelector('.fr-req.in + .fr-rest').scrollIntoView({ block: 'end' });
            return list.scrollTop;
        });
    assert.ok((await top()) > 0, 'the line lies below the fold');
    await more(p);
    const gap = await p.page.evaluate(() => {
        const list = document.getElementById('frList');
        const first = list.querySelector('.fr-req.in');
        return Math.round(first.getBoundingClientRect().top - list.getBoundingClientRect().top);
    });
    assert.ok(Math.abs(gap) <= 1, `the new page's first row stands ${gap} px from the list's top`);
    assertNoErrors(assert, p);
});

test('the line is a control of the rail: a bordered pill of bone text, at least 4.5:1 against its ground', async () => {
    const p = await openRequests(requests(60));
    const look = await p.page.evaluate(() => {
        const b = document.querySelector('#frList .fr-rest');
        const cs = getComputedStyle(b);
        const rgba = (c) => (c.match(/[\d.]+/g) || []).map(Number);
        // The ground under the pill: the fill laid over the page colour, as the rail's veil lets it show.
        const [r, g, bl, a = 1] = rgba(cs.backgroundColor);
        const ground = [11, 9, 16].map((v, i) => v * (1 - a) + [r, g, bl][i] * a);
        const lum = ([x, y, z]) =>
            [x, y, z]
                .map((v) => v / 255)
                .map((v) => (v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4))
                .reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
        const fg = lum(rgba(cs.color));
        const bg = lum(ground);
        return {
            tag: b.tagName,
            contrast: (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05),
            border: cs.borderTopStyle,
            filled: a > 0,
            size: parseFloat(cs.fontSize),
        };
    });
    assert.equal(look.tag, 'BUTTON');
    assert.ok(look.contrast >= 4.5, `contrast ${look.contrast.toFixed(2)}`);
    assert.equal(look.border, 'solid');
    assert.equal(look.filled, true);
    assert.ok(look.size >= 11.5, `font size ${look.size}`);
    assertNoErrors(assert, p);
});

test('a page left behind starts over: a list that emptied and grew back, a tab switch, another account', async (t) => {
    await t.test('the list emptied and grew back', async () => {
        const p = await openRequests([requests(120), requests(0), requests(120)]);
        await more(p);
        await more(p);
        assert.equal((await page(p)).first, 'In100');
        await social(p, (m) => m.loadFriends());
        await p.settle(20);
        assert.equal((await page(p)).rows, 0);
        await social(p, (m) => m.loadFriends());
        await p.settle(20);
        assert.deepEqual(await page(p), { first: 'In0', rows: 50, line: '+70 more' });
        assertNoErrors(assert, p);
    });
    await t.test('a tab switch', async () => {
        const p = await openRequests(requests(120));
        await more(p);
        await social(p, (m) => m.setTab('blocked'));
        await social(p, (m) => m.setTab('requests'));
        assert.equal((await page(p)).first, 'In0');
        assertNoErrors(assert, p);
    });
    await t.test('signed out and in as another account', async () => {
        const p = await openRequests([requests(120), requests(120, 'Other')]);
        await more(p);
        assert.equal((await page(p)).first, 'In50');
        await p.page.evaluate(async () => {
            const state = await import('/js/state.js');
            state.SAVE.session = { name: 'Other', server: 'play.example', token: 'tok-other' };
        });
        await social(p, (m) => m.loadFriends());
        await p.settle(20);
        assert.deepEqual(await page(p), { first: 'Other0', rows: 50, line: '+70 more' });
        assertNoErrors(assert, p);
    });
});

// A list that shrank to end exactly where the open page began has no entry left on that page: it starts over, and
// the first page is drawn rather than an empty one.
test('a page whose list shrank to end exactly at its start starts over', async () => {
    const p = await openRequests([requests(120), requests(100)]);
    await more(p);
    await more(p);
    assert.equal((await page(p)).first, 'In100');
    await social(p, (m) => m.loadFriends());
    await p.settle(20);
    assert.deepEqual(await page(p), { first: 'In0', rows: 50, line: '+50 more' });
    assertNoErrors(assert, p);
});
