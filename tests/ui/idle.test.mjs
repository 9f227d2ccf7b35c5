// What the idle page keeps drawing: the background scene moves every frame but is drawn on every other one (every
// fourth under a veil), and under the sign-in gate's veil the page's looping animations hold still until it lifts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, assertNoErrors } from './harness.mjs';

const env = usePage();

const SIGNED_IN = { session: { name: 'Deyro', server: 'x', token: null } };
const FRAMES = 30;

// Over FRAMES of the page's own animation frames: how often the scene's canvas was drawn (each drawing clears it
// once), and how many steps a rising ember made (its height changes by its speed each step).
const sceneOver = (p) =>
    p.page.evaluate(async (n) => {
        const fx = await import('/js/fx.js');
        const g = document.getElementById('particles-canvas').getContext('2d');
        const clear = g.clearRect;
        let drawn = 0;
        g.clearRect = function (...args) {
            drawn++;
            return clear.apply(this, args);
        };
        const ember = fx.particles.find((q) => q.k === 'ember' && q.life > 0.5 && q.y > 200);
        const y0 = ember.y;
        await new Promise((resolve) => {
            let left = n;
            const step = () => (--left <= 0 ? resolve() : requestAnimationFrame(step));
            requestAnimationFrame(step);
        });
        g.clearRect = clear;
        return { drawn, steps: Math.round((ember.y - y0) / ember.vy), running: fx.rafId !== null };
    }, FRAMES);

const near = (got, want, what) => assert.ok(Math.abs(got - want) <= 1, `${what}: ${got}, not about ${want}`);

test('the scene moves every frame and is drawn on every other one, on every fourth under the gate', async (t) => {
    for (const [name, save, per] of [
        ['signed in', SIGNED_IN, 2],
        ['at the gate', undefined, 4],
    ]) {
        await t.test(name, async () => {
            const p = await env.open({ bridge: false, scene: true, save, fresh: true });
            await p.page.evaluate(async () => (await import('/js/ui.js')).setElement('fire', false));
            const gate = await p.page.evaluate(() => !document.getElementById('login').classList.contains('hide'));
            assert.equal(gate, save === undefined);
            const s = await sceneOver(p);
            assert.ok(s.running);
            near(s.steps, FRAMES, 'steps');
            near(s.drawn, FRAMES / per, 'drawings');
            assertNoErrors(assert, p);
        });
    }
});

// The looping animations under the veil (not those of the gate itself, nor of the dialogs and the notice that open
// over it), with their state.
const loops = (p) =>
    p.page.evaluate(() =>
        document
            .getAnimations()
            .filter((a) => a instanceof CSSAnimation && a.effect.getComputedTiming().iterations === Infinity)
            .filter((a) => !a.effect.target.closest('.login, .modal, .toast'))
            .map((a) => `${a.animationName} ${a.playState}`),
    );

test('under the gate the looping animations hold still, and run again once it lifts', async () => {
    const p = await env.open({ bridge: false, look: true, fresh: true });
    const under = await loops(p);
    assert.ok(under.length > 0, 'the frame has looping animations');
    assert.deepEqual(
        under.filter((a) => !a.endsWith(' paused')),
        [],
    );
    await p.page.evaluate(() => document.getElementById('login').classList.add('hide'));
    const after = await loops(p);
    assert.equal(after.length, under.length);
    assert.deepEqual(
        after.filter((a) => !a.endsWith(' running')),
        [],
    );
    assertNoErrors(assert, p);
});
