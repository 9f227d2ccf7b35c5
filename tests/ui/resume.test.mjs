// The sign-in gate at start-up, frame by frame: never drawn over a saved session, drawn at once on a first start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, assertNoErrors } from './harness.mjs';

const env = usePage();

const SESSION = { name: 'Deyro', server: 'play.example', token: null };

// Records, from the page's first animation frame on, whether each frame draws the gate (null while the gate is not
// parsed yet), until the start-up has settled the gate and a few frames more have passed; bounded either way.
function recordGate() {
    window.__gate = [];
    let after = 0;
    const tick = () => {
        const gate = document.getElementById('login');
        let drawn = null;
        if (gate) {
            const cs = getComputedStyle(gate);
            drawn = cs.display !== 'none' && cs.visibility !== 'hidden' && Number(cs.opacity) > 0;
        }
        window.__gate.push(drawn);
        const settled = !!gate && !document.documentElement.classList.contains('resumed') && !!window.__qvStarted;
        if (settled) after++;
        if (after < 5 && window.__gate.length < 900) requestAnimationFrame(tick);
        else window.__gateDone = true;
    };
    requestAnimationFrame(tick);
    // The start-up has run once the session module has put the gate in its state; the mark of a saved session then
    // is gone, and on a first start there is none.
    const poll = setInterval(() => {
        if (document.querySelector('#ubName') && window.__fake && window.__fake.commands().includes('load')) {
            window.__qvStarted = true;
            clearInterval(poll);
        }
    }, 5);
}

test('the gate over a saved session is never drawn, a first start draws it in its first frame', async (t) => {
    const cases = [
        { name: 'saved session, a store that answers at once', save: { session: SESSION }, delay: 0, gate: false },
        { name: 'saved session, a store that answers in 300 ms', save: { session: SESSION }, delay: 300, gate: false },
        // A session whose store holds no token is still signed in by name.
        {
            name: 'saved session, a store without a token',
            save: { session: SESSION },
            token: null,
            delay: 0,
            gate: false,
        },
        { name: 'first start', save: undefined, delay: 0, gate: true },
    ];
    // A page of this file's own, so that the recorder runs before the page's scripts in every document it opens.
    const first = await env.open({ fresh: true });
    await first.page.addInitScript(recordGate);
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await env.open({
                save: c.save && { ...c.save, settings: { server: 'play.example' } },
                bridge: {
                    token: c.token === undefined ? 'tok-live' : c.token,
                    tokenDelay: c.delay,
                    replies: liveReplies(),
                },
            });
            await p.page.waitForFunction(() => window.__gateDone === true);
            const frames = await p.page.evaluate(() => window.__gate);
            const drawn = frames.filter((f) => f !== null);
            assert.ok(drawn.length > 0, JSON.stringify(frames));
            if (c.gate) {
                assert.equal(drawn[0], true, `the first frame with the gate draws it: ${JSON.stringify(frames)}`);
                assert.ok(
                    drawn.every((f) => f === true),
                    JSON.stringify(frames),
                );
            } else {
                const at = frames.findIndex((f) => f === true);
                assert.equal(at, -1, `the gate drawn in frame ${at} of ${JSON.stringify(frames)}`);
                assert.equal(await p.page.locator('#login').evaluate((n) => n.classList.contains('hide')), true);
            }
            assertNoErrors(assert, p);
        });
    }
});
