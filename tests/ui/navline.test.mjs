// Navigation underline: the path from the live layout, the marker's travel, and every re-layout trigger.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, assertNoErrors } from './harness.mjs';
import { hero, roster, signedIn, charMod } from './roster-fixture.mjs';

const env = usePage();

// Positions relative to the tab row's left and top edges; the marker by its centre.
function geometry(p) {
    return p.page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        const row = $('navTabs').getBoundingClientRect();
        const svg = $('navLine').getBoundingClientRect();
        const rel = (id) => {
            const b = $(id).getBoundingClientRect();
            return { l: b.left - row.left, r: b.right - row.left, c: b.left + b.width / 2 - row.left };
        };
        const dot = $('navDot').getBoundingClientRect();
        const d = $('navLinePath').getAttribute('d') || '';
        return {
            W: row.width,
            viewBox: $('navLine').getAttribute('viewBox'),
            nums: (d.match(/-?\d+(\.\d+)?/g) || []).map(Number),
            home: rel('navHome'),
            char: rel('navCharacter'),
            el: rel('navEl'),
            match: rel('navMatch'),
            news: rel('navNews'),
            dot: { x: dot.left + dot.width / 2 - row.left, y: dot.top + dot.height / 2 - row.top },
            show: $('navDot').classList.contains('show'),
            base: svg.top - row.top + 42,
            canopy: svg.top - row.top - 13,
        };
    });
}

const near = (a, b, what) => assert.ok(Math.abs(a - b) <= 1, `${what}: ${a} vs ${b}`);

// The canopy's left and right ends, read from the path.
const canopy = (g) => ({ cL: g.nums[8], cR: g.nums[10] });

// Resizes the window and waits until the page has handled the resize event.
async function resize(p, width) {
    const seen = p.page.evaluate(
        () => new Promise((resolve) => window.addEventListener('resize', resolve, { once: true })),
    );
    await p.page.setViewportSize({ width, height: 910 });
    await seen;
}

// Samples the marker frame by frame while it travels.
async function travel(p, frames = 26) {
    const seen = [];
    for (let i = 0; i < frames; i++) {
        await p.settle(16);
        seen.push((await geometry(p)).dot);
    }
    return seen;
}

test('navigation underline: path, marker travel, hiding, and re-layout', async (t) => {
    const p = await env.open(signedIn(roster([hero(3, 'Tidewalker', { active: true })], 3)));
    await p.settle(10);

    await t.test(
        'nothing fails before layout: no geometry hides the marker; a row without width gives a 1 px line',
        async () => {
            const early = await p.page.evaluate(async () => {
                const m = await import('/js/character.js');
                const path = document.getElementById('navLinePath');
                const d = path.getAttribute('d');
                path.setAttribute('d', '');
                m.positionNavDot(true);
                const hidden = !document.getElementById('navDot').classList.contains('show');
                const tabs = document.getElementById('navTabs');
                tabs.style.display = 'none';
                m.layoutNavLine();
                const line = document.getElementById('navLine');
                const narrow = [line.getAttribute('viewBox'), line.getAttribute('width'), line.getAttribute('height')];
                tabs.style.display = '';
                path.setAttribute('d', d || '');
                return { hidden, narrow };
            });
            assert.deepEqual(early, { hidden: true, narrow: ['0 0 1 44', '1', '44'] });
            assertNoErrors(assert, p);
        },
    );

    await p.settle(400);

    await t.test('the path follows the live layout and the marker sits under Home', async () => {
        const g = await geometry(p);
        const W = Math.round(g.W);
        const gL = Math.round(g.el.l);
        const gR = Math.round(g.match.r);
        const cL = gL - 4;
        const cR = gR + 4;
        assert.equal(g.viewBox, `0 0 ${W} 44`);
        assert.deepEqual(g.nums, [
            0,
            42,
            cL - 30,
            42,
            cL - 30 + 17,
            42,
            cL - 17,
            -13,
            cL,
            -13,
            cR,
            -13,
            cR + 17,
            -13,
            cR + 30 - 17,
            42,
            cR + 30,
            42,
            W,
            42,
        ]);
        assert.equal(g.show, true);
        near(g.dot.x, g.home.c, 'x under Home');
        near(g.dot.y, g.base, 'y on the baseline');
    });

    await t.test('Home to Match: up the left ramp onto the canopy within 380 ms', async () => {
        const from = await geometry(p);
        await p.page.click('#navMatch');
        const seen = await travel(p, 24);
        const g = await geometry(p);
        near(g.dot.x, g.match.c, 'x under Match');
        near(g.dot.y, g.canopy, 'y on the canopy');
        assert.ok(seen[3].x > from.dot.x + 1 && seen[3].x < g.match.c - 1, 'still travelling after 64 ms');
        // Half way through its 380 ms the eased marker has covered seven eighths of the way, not all of it.
        const half = (seen[11].x - from.dot.x) / (g.match.c - from.dot.x);
        assert.ok(half > 0.8 && half < 0.95, `share of the way after 192 ms: ${half}`);
        const arrived = seen.findIndex((s) => Math.abs(s.x - g.match.c) <= 0.5 && Math.abs(s.y - g.canopy) <= 0.5);
        assert.ok(arrived >= 0 && arrived * 16 + 16 <= 400, `arrived at frame ${arrived}`);
        for (let i = 1; i < seen.length; i++) {
            assert.ok(
                seen[i].x >= seen[i - 1].x - 0.01 && seen[i].y <= seen[i - 1].y + 0.01,
                `frame ${i} moves right and up`,
            );
        }
        assert.ok(
            seen.some((s) => s.y < g.base - 1 && s.y > g.canopy + 1),
            'passes over the ramp',
        );
    });

    await t.test('Match to Leaderboard: down the right ramp', async () => {
        await p.page.click('#navNews');
        const seen = await travel(p);
        const g = await geometry(p);
        near(g.dot.x, g.news.c, 'x under Leaderboard');
        near(g.dot.y, g.base, 'y back on the baseline');
        for (let i = 1; i < seen.length; i++) {
            assert.ok(
                seen[i].x >= seen[i - 1].x - 0.01 && seen[i].y >= seen[i - 1].y - 0.01,
                `frame ${i} moves right and down`,
            );
        }
        assert.ok(
            seen.some((s) => s.y < g.base - 1 && s.y > g.canopy + 1),
            'passes over the ramp',
        );
    });

    await t.test('Settings has no active tab: the marker hides', async () => {
        await p.page.click('#navSettings');
        await p.settle(20);
        assert.equal((await geometry(p)).show, false);
        await p.page.click('#navHome');
        await p.settle(400);
        assert.equal((await geometry(p)).show, true);
    });

    await t.test('a window resize re-lays the line and snaps the marker without travel', async () => {
        // Widen Home without a trigger, so only the resize can bring line and marker up to date.
        const before = await geometry(p);
        await p.page.evaluate(() => {
            document.getElementById('navHome').style.paddingLeft = '60px';
        });
        const stale = await geometry(p);
        assert.ok(Math.abs(stale.dot.x - stale.home.c) > 10, 'the marker is off before the resize');
        await resize(p, 1400);
        const g = await geometry(p);
        near(g.dot.x, g.home.c, 'snapped under Home at once');
        assert.ok(canopy(g).cL > canopy(before).cL + 20, 'the canopy moved with the layout');
        await p.page.evaluate(() => {
            document.getElementById('navHome').style.paddingLeft = '';
        });
        await resize(p, 1456);
        near((await geometry(p)).dot.x, (await geometry(p)).home.c, 'back under Home');
    });

    await t.test('a longer character name moves the canopy right at the next frame', async () => {
        const before = await geometry(p);
        await p.fake(
            (r) => window.__fake.answer('characters_list', r),
            roster([hero(3, 'Tidewalker of the Deep', { active: true })], 3),
        );
        await charMod(p, (m) => m.loadCharacters());
        const same = await geometry(p);
        assert.equal(canopy(same).cL, canopy(before).cL, 'not before the frame');
        await p.settle(20);
        const g = await geometry(p);
        const grew = g.char.r - before.char.r;
        assert.ok(grew > 40, `the tab grew by ${grew}`);
        near(
            canopy(g).cL - canopy(before).cL,
            Math.round(g.el.l) - Math.round(before.el.l),
            'the canopy follows the circle',
        );
        assert.ok(canopy(g).cL > canopy(before).cL + 40);
        near(g.dot.x, g.home.c, 'the marker stays under Home');
    });

    await t.test('while the emblem leaves its seat or comes back the line follows every frame for 520 ms', async () => {
        const match = (pad) =>
            p.page.evaluate((v) => {
                document.getElementById('navMatch').style.paddingRight = v;
            }, pad);
        const cR = async () => canopy(await geometry(p)).cR;
        // The canopy's right end as a fresh layout puts it.
        const fresh = async () => {
            await charMod(p, (m) => m.layoutNavLine());
            return cR();
        };
        const seat = (away) =>
            p.page.evaluate((on) => document.querySelector('.app').classList.toggle('emblem-away', on), away);
        for (const away of [true, false]) {
            const start = await cR();
            await seat(away);
            await p.settle(100);
            await match(away ? '30px' : '');
            await p.settle(20);
            const during = await cR();
            assert.notEqual(during, start, 're-laid during the slide');
            assert.equal(await fresh(), during, 'as a fresh layout would put it');
            await p.settle(500);
            await match(away ? '80px' : '50px');
            await p.settle(50);
            assert.equal(await cR(), during, 'no longer followed after 520 ms');
            assert.notEqual(await fresh(), during);
        }
        await match('');
        await charMod(p, (m) => m.layoutNavLine());
    });

    await t.test(
        'a second slide within the first one\u2019s 520 ms runs one loop, followed 520 ms from the second',
        async () => {
            const match = (pad) =>
                p.page.evaluate((v) => {
                    document.getElementById('navMatch').style.paddingRight = v;
                }, pad);
            const cR = async () => canopy(await geometry(p)).cR;
            const seat = (away) =>
                p.page.evaluate((on) => document.querySelector('.app').classList.toggle('emblem-away', on), away);
            // Every layout writes the path once: the writes per frame count the loops running.
            await p.page.evaluate(() => {
                window.__layouts = 0;
                new MutationObserver((records) => (window.__layouts += records.length)).observe(
                    document.getElementById('navLinePath'),
                    { attributes: true, attributeFilter: ['d'] },
                );
            });
            await seat(true);
            await p.settle(300);
            await seat(false);
            await p.settle(1);
            await p.page.evaluate(() => (window.__layouts = 0));
            for (let i = 0; i < 10; i++) await p.settle(16);
            const layouts = await p.page.evaluate(() => window.__layouts);
            assert.ok(layouts >= 9 && layouts <= 11, `layouts over ten frames: ${layouts}`);
            // 480 ms after the second start the line still follows; 580 ms after it no longer.
            await p.settle(480 - 161);
            const start = await cR();
            await match('40px');
            await p.settle(20);
            assert.notEqual(await cR(), start, 'still followed 500 ms after the second start');
            const during = await cR();
            await p.settle(80);
            await match('90px');
            await p.settle(50);
            assert.equal(await cR(), during, 'no longer followed 650 ms after the second start');
            await match('');
            await charMod(p, (m) => m.layoutNavLine());
        },
    );
    assertNoErrors(assert, p);
});

test('the quick-swap flyout: open on hover, closed 160 ms after the pointer leaves, kept when it comes back', async () => {
    const p = await env.open(signedIn(roster([hero(3, 'Tidewalker', { active: true })], 3)));
    await p.settle(10);
    const open = () => p.page.evaluate(() => document.getElementById('navEl').classList.contains('fly-open'));
    const pointer = (type) => p.page.locator('#navEl').dispatchEvent(type);
    // Each case starts with the pointer on the circle: [what, the steps (an event or a wait in ms), open after them]
    const cases = [
        ['left 159 ms ago', ['mouseleave', 159], true],
        ['left 160 ms ago', ['mouseleave', 160], false],
        ['back in after 100 ms, 300 ms later', ['mouseleave', 100, 'mouseenter', 300], true],
        ['left again after 100 ms, 159 ms after that', ['mouseleave', 100, 'mouseleave', 159], true],
        ['left again after 100 ms, 160 ms after that', ['mouseleave', 100, 'mouseleave', 160], false],
    ];
    for (const [what, steps, want] of cases) {
        await pointer('mouseenter');
        await p.settle(1);
        assert.equal(await open(), true, `${what}: open on hover`);
        for (const s of steps) {
            if (typeof s === 'number') await p.settle(s);
            else await pointer(s);
        }
        assert.equal(await open(), want, what);
        await pointer('mouseleave');
        await p.settle(400);
    }
    assertNoErrors(assert, p);
});
