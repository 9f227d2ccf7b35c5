// The look, photographed: the style swatch page (every control, notice kind and the dialog with its progress bar
// in their states) and the page's main states, each in the fire and the water theme, with the background scene
// and the animations frozen, compared with the reference images kept in tests/ui/reference.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePage,
    liveReplies,
    starterCharacter,
    assertNoErrors,
    freezeFrame,
    forceStates,
    matchReference,
} from './harness.mjs';

const env = usePage();

const THEMES = ['fire', 'water'];

// A signed-in player with a few friends, so the rail shows presence in every state (no relative times).
const FRIENDS = {
    ok: true,
    me: 'Deyro',
    friends: [
        { name: 'BoulderKing', nickname: '', state: 'in-game', last_seen: 0 },
        { name: 'VessaMain', nickname: 'Vess', state: 'online', last_seen: 0 },
        { name: 'Skywright', nickname: '', state: 'away', last_seen: 0 },
        { name: 'Quarrystone', nickname: '', state: 'offline', last_seen: 0 },
    ],
    counts: { online: 3, total: 4 },
};
const signedIn = (element) => ({
    element,
    session: { name: 'Deyro', server: 'play.example', token: null },
    settings: { server: 'play.example', socialOpen: true },
});
// A signed-in page takes its theme from the active character's nation.
const NATION = { fire: 2, water: 3 };
const roster = (element) => ({
    value: { ok: true, active_nation: NATION[element], characters: [starterCharacter({ nation: NATION[element] })] },
});
const signedOut = (element) => ({ element, settings: { server: 'play.example' } });

function expectClose(r, name) {
    if (r.created) return;
    assert.equal(r.size, undefined, `${name}: ${r.size}`);
    assert.ok(r.differing < 0.01 && r.meanDelta < 3, `${name} differs from its reference: ${JSON.stringify(r)}`);
}

test('swatches of the controls, notices and the dialog, in fire and water', async (t) => {
    const p = await env.open({ bridge: false, look: true });
    for (const el of THEMES) {
        await t.test(el, async () => {
            await p.page.goto(new URL('/__swatches/', p.page.url()).href);
            await p.page.evaluate((e) => (document.querySelector('.app').dataset.el = e), el);
            const cdp = await forceStates(p.page);
            await p.page.evaluate(() => document.fonts.ready);
            await p.page.evaluate(() => {
                for (const a of document.getAnimations()) {
                    if (a instanceof CSSTransition) a.finish();
                    else {
                        a.pause();
                        a.currentTime = 1200;
                    }
                }
            });
            expectClose(await matchReference(p.page, `swatches-${el}`, { fullPage: true }), `swatches-${el}`);
            await cdp.detach();
            assertNoErrors(assert, p);
        });
    }
});

test('page states in fire and water: gate, home with the rail and a notice, account menu, status drop-down', async (t) => {
    for (const el of THEMES) {
        await t.test(`sign-in gate, ${el}`, async () => {
            const p = await env.open({ save: signedOut(el), look: true, bridge: { replies: liveReplies() } });
            await p.page.waitForFunction(() => document.getElementById('version').textContent.includes('0.2.7'));
            await freezeFrame(p.page);
            expectClose(await matchReference(p.page, `gate-${el}`), `gate-${el}`);
            assertNoErrors(assert, p);
        });
        await t.test(`home signed in, ${el}`, async () => {
            const p = await env.open({
                save: signedIn(el),
                look: true,
                bridge: {
                    token: 'tok-live',
                    replies: liveReplies({ friends_list: { value: FRIENDS }, characters_list: roster(el) }),
                },
            });
            await p.page.waitForFunction(() => document.querySelectorAll('#frList .fr-row').length === 4);
            await p.page.evaluate(async () => (await import('/js/ui.js')).toast('Signed in as Deyro', 'ok'));
            await freezeFrame(p.page);
            expectClose(await matchReference(p.page, `home-${el}`), `home-${el}`);

            await p.page.click('#frMe', { position: { x: 20, y: 18 } });
            await freezeFrame(p.page);
            const menu = await p.page.locator('#acctMenu').boundingBox();
            const around = { x: menu.x - 30, y: menu.y - 60, width: menu.width + 50, height: menu.height + 90 };
            expectClose(await matchReference(p.page, `acct-menu-${el}`, { clip: around }), `acct-menu-${el}`);

            await p.page.click('#statusBtn');
            await freezeFrame(p.page);
            const drop = await p.page.locator('#statusDrop').boundingBox();
            const x = drop.x - 260;
            const clip = { x, y: 0, width: 1456 - x, height: drop.y + drop.height + 40 };
            expectClose(await matchReference(p.page, `status-${el}`, { clip }), `status-${el}`);
            assertNoErrors(assert, p);
        });
    }
});
