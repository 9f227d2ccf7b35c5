// Sign-in gate: texts of success and failure, the hosts it uses, sign-out, the forgotten password, markup in names.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { usePage, liveReplies, loadResult, assertNoErrors, inModule } from './harness.mjs';

const env = usePage();

const XSS = '<img src=x onerror="window.__pwned=1">';

async function signInWith(p, { user = 'hero', pass = ' pw ', server: host } = {}) {
    await p.page.fill('#liUser', user);
    await p.page.fill('#liPass', pass);
    if (host !== undefined) await p.page.fill('#liServer', host);
    await p.page.click('#liGo');
    await p.settle(30);
}

test('sign-in outcomes: texts on the gate, the notice and the profile bar', async (t) => {
    const cases = [
        {
            name: 'success without a screen name takes the typed name',
            login: { value: { ok: true, screen_name: null, error: null } },
            err: '',
            gateHidden: true,
            chip: 'hero',
            toast: '\u2713 Signed in as hero',
        },
        {
            name: 'success with the gateway spelling',
            login: { value: { ok: true, screen_name: 'Hero', error: null } },
            err: '',
            gateHidden: true,
            chip: 'Hero',
            toast: '\u2713 Signed in as Hero',
        },
        {
            name: 'success with a screen name that is no text takes the typed name',
            login: { value: { ok: true, screen_name: { toString: 0 }, error: null } },
            err: '',
            gateHidden: true,
            chip: 'hero',
            toast: '\u2713 Signed in as hero',
        },
        {
            name: 'refused with the gateway text',
            login: { value: { ok: false, screen_name: '', error: 'Invalid username or password.' } },
            err: 'Invalid username or password.',
            gateHidden: false,
            chip: 'Sign in',
        },
        {
            name: 'refused with markup in the text',
            login: { value: { ok: false, screen_name: '', error: XSS } },
            err: XSS,
            gateHidden: false,
            chip: 'Sign in',
        },
        {
            name: 'refused with an error that is no text',
            login: { value: { ok: false, screen_name: '', error: { toString: 0 } } },
            err: 'Login failed.',
            gateHidden: false,
            chip: 'Sign in',
        },
        {
            name: 'refused without a text',
            login: { value: { ok: false, screen_name: '', error: null } },
            err: 'Login failed.',
            gateHidden: false,
            chip: 'Sign in',
        },
        {
            name: 'rejected',
            login: { error: 'invalid args `password` for command `gw_login`: bad' },
            err: 'invalid args `password` for command `gw_login`: bad',
            gateHidden: false,
            chip: 'Sign in',
        },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await env.open({
                bridge: {
                    replies: liveReplies({ gw_login: c.login, session_login: { value: { ok: true, token: 'tok-1' } } }),
                },
            });
            await signInWith(p);
            assert.equal(await p.text('#liErr'), c.err);
            assert.equal(await p.page.locator('img').count(), 0);
            const hidden = await p.page.locator('#login').evaluate((el) => el.classList.contains('hide'));
            assert.equal(hidden, c.gateHidden);
            assert.equal(await p.text('#ubName'), c.chip);
            assert.equal(await p.text('#liGo'), 'SIGN IN \u25BA');
            assert.equal(await p.page.locator('#liGo').isDisabled(), false);
            const [login] = await p.invokes('gw_login');
            assert.deepEqual(login, { host: 'gateway.orvanhold.invalid', username: 'hero', password: ' pw ' });
            const opened = await p.invokes('session_login');
            if (c.gateHidden) {
                assert.equal(await p.page.inputValue('#liPass'), '');
                assert.ok((await p.toasts()).includes(c.toast));
                assert.deepEqual(opened, [{ host: 'gateway.orvanhold.invalid', username: c.chip, password: ' pw ' }]);
                const cmds = await p.commands();
                const tail = cmds.slice(cmds.indexOf('session_login'));
                assert.deepEqual(
                    tail.filter((x) => ['session_ping', 'friends_list', 'characters_list'].includes(x)),
                    ['session_ping', 'friends_list', 'characters_list'],
                );
                assert.equal((await p.invokes('friends_list'))[0].token, 'tok-1');
            } else {
                assert.deepEqual(opened, []);
                assert.equal(await p.page.inputValue('#liPass'), ' pw ', 'password kept in the field');
                assert.equal((await p.record()).session, null);
            }
            assertNoErrors(assert, p);
        });
    }
});

test('megabytes from the gateway: a screen name too long for a name not taken, a refusal cut to a line', async (t) => {
    // [what, the answer, its field of 15 MB, the error line, the profile bar]
    const cases = [
        ['15 MB of screen name: the typed name stands', { ok: true, error: null }, 'screen_name', '', 'hero'],
        ['15 MB of refusal', { ok: false, screen_name: '' }, 'error', 'e'.repeat(255) + '\u2026', 'Sign in'],
    ];
    for (const [name, answer, field, err, chip] of cases) {
        await t.test(name, async () => {
            const p = await env.open({
                bridge: { replies: liveReplies({ gw_login: { hold: true }, session_login: { value: { ok: false } } }) },
            });
            await p.page.fill('#liUser', 'hero');
            await p.page.fill('#liPass', 'pw');
            await p.page.click('#liGo');
            await p.settle(10);
            // Made in the page: 15 MB in the field the case names.
            await p.fake(
                ([a, f]) => window.__fake.release('gw_login', { value: { ...a, [f]: 'e'.repeat(15e6) } }),
                [answer, field],
            );
            await p.settle(30);
            assert.equal(await p.text('#liErr'), err);
            assert.equal(await p.text('#ubName'), chip);
            if (answer.ok) {
                assert.equal((await p.record()).session.name, 'hero');
                assert.deepEqual((await p.invokes('session_login'))[0].username, 'hero');
            }
            assertNoErrors(assert, p);
        });
    }
});

test('an empty user name is refused before any call; the server field picks the host', async () => {
    const p = await env.open({
        bridge: { replies: liveReplies({ gw_login: { value: { ok: true, screen_name: 'A', error: null } } }) },
    });
    await signInWith(p, { user: '   ' });
    assert.equal(await p.text('#liErr'), 'Enter a username.');
    assert.deepEqual(await p.invokes('gw_login'), []);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'liUser');
    await signInWith(p, { user: ' a ', server: '  my.host:9000 ' });
    assert.deepEqual((await p.invokes('gw_login'))[0], { host: 'my.host:9000', username: 'a', password: ' pw ' });
    const rec = await p.record();
    assert.deepEqual(rec.session, { name: 'A', server: 'my.host:9000', token: null });
    assert.equal(rec.settings.server, 'my.host:9000');
    assertNoErrors(assert, p);
});

test('gate keys: Enter in the name moves to the password, Enter in the password signs in', async () => {
    const p = await env.open({
        bridge: { replies: liveReplies({ gw_login: { value: { ok: true, screen_name: 'Hero', error: null } } }) },
    });
    await p.page.fill('#liUser', 'hero');
    await p.page.press('#liUser', 'Enter');
    assert.equal(await p.page.evaluate(() => document.activeElement.id), 'liPass');
    assert.deepEqual(await p.invokes('gw_login'), [], 'Enter in the name field sends nothing');
    await p.page.keyboard.type('pw');
    await p.page.keyboard.press('Enter');
    await p.settle(30);
    assert.deepEqual(await p.invokes('gw_login'), [
        { host: 'gateway.orvanhold.invalid', username: 'hero', password: 'pw' },
    ]);
    assert.equal(await p.page.locator('#login').evaluate((el) => el.classList.contains('hide')), true);
    assert.equal(await p.text('#ubName'), 'Hero');
    assertNoErrors(assert, p);
});

test('the secret store refusing the session token: signed in for now, and told the sign-in won’t be remembered', async (t) => {
    const NOT_KEPT =
        '\u26A0 Signed in for now \u2014 this sign-in won\u2019t be remembered: the desktop\u2019s secret store refused it.';
    const cases = [
        { name: 'refused', refuse: 'No such interface “org.freedesktop.Secret.Collection”', stored: null, told: true },
        // A store that never answers has not stored it either: told once the bridge's time limit is up, minutes on,
        // as a store that asks the player for the keyring's password first is waited for.
        { name: 'silent', delay: 7 * 60000, wait: 6 * 60000 + 100, stored: 'tok-1', told: true },
        { name: 'asking the player', delay: 4.5 * 60000, wait: 4.5 * 60000 + 100, stored: 'tok-1', told: false },
        { name: 'stored', stored: 'tok-1', told: false },
    ];
    for (const c of cases) {
        await t.test(c.name, async () => {
            const p = await env.open({
                clock: c.delay !== undefined,
                bridge: {
                    tokenRefuse: c.refuse,
                    tokenDelay: c.delay,
                    replies: liveReplies({
                        gw_login: { value: { ok: true, screen_name: 'Hero', error: null } },
                        session_login: { value: { ok: true, token: 'tok-1' } },
                    }),
                },
            });
            await signInWith(p);
            await p.settle(c.wait || 30);
            assert.equal(await p.text('#ubName'), 'Hero');
            // Signed in for this run: the token serves the session's calls.
            assert.equal(await p.page.evaluate(async () => (await import('/js/state.js')).SAVE.session.token), 'tok-1');
            assert.equal((await p.record()).session.token, null, 'never in local storage');
            assert.equal(await p.fake(() => window.__fake.token()), c.stored);
            const toasts = await p.toasts();
            assert.equal(toasts.includes(NOT_KEPT), c.told, JSON.stringify(toasts));
            // A later write of the record does not offer the refused token again, nor tell it twice.
            await p.page.evaluate(async () => (await import('/js/state.js')).persist());
            await p.settle(30);
            const sets = (await p.fake(() => window.__fake.calls)).filter((m) => m.kind === 'token' && m.op === 'set');
            assert.deepEqual(
                sets.map((m) => m.token),
                ['tok-1'],
            );
            assert.equal((await p.toasts()).filter((x) => x === NOT_KEPT).length, c.told ? 1 : 0);
            // A sign-out still clears the store, whatever it holds.
            await p.page.evaluate(async () => (await import('/js/session.js')).signOut());
            await p.settle(30);
            const clears = (await p.fake(() => window.__fake.calls)).filter(
                (m) => m.kind === 'token' && m.op === 'clear',
            );
            assert.equal(clears.length, 1);
            assertNoErrors(assert, p);
        });
    }
});

test('session opening fails after sign-in: signed in without a token', async (t) => {
    const cases = [
        ['a failed job', { value: { ok: false, error: 'internal error' } }],
        ['a refusal that still carries a token', { value: { ok: false, token: 'tok-refused', error: 'refused' } }],
        ['an answer without ok', { value: { token: 'tok-unsaid' } }],
        ['a rejection', { error: 'Command session_login not found' }],
    ];
    for (const [name, answer] of cases) {
        await t.test(name, async () => {
            const p = await env.open({
                bridge: {
                    replies: liveReplies({
                        gw_login: { value: { ok: true, screen_name: 'Hero', error: null } },
                        session_login: answer,
                    }),
                },
            });
            await signInWith(p);
            assert.equal(await p.text('#ubName'), 'Hero');
            assert.equal((await p.record()).session.token, null);
            assert.equal(await p.fake(() => window.__fake.token()), null);
            const live = await inModule(p, '/js/state.js', (m) => m.SAVE.session.token);
            assert.equal(live, null);
            assert.deepEqual(await p.invokes('friends_list'), []);
            assertNoErrors(assert, p);
        });
    }
});

test('sign-out: logout only with a token, gate back, name cleared', async (t) => {
    for (const token of ['tok-9', null]) {
        await t.test(token ? 'with a token' : 'without a token', async () => {
            const p = await env.open({
                save: {
                    session: { name: 'Deyro', server: 's.example', token: null },
                    settings: { server: 's.example', socialOpen: true },
                },
                bridge: { token, replies: liveReplies() },
            });
            await p.settle(30);
            await p.page.click('#frMe');
            assert.equal(await p.text('#amName'), 'Deyro');
            await p.page.click('#amSignout');
            await p.settle(10);
            assert.deepEqual(await p.invokes('session_logout'), token ? [{ host: 's.example', token }] : []);
            assert.equal(await p.page.locator('#login').evaluate((el) => el.classList.contains('hide')), false);
            assert.equal(await p.text('#ubName'), 'Sign in');
            assert.equal((await p.record()).session, null);
            assert.equal(await p.fake(() => window.__fake.token()), null);
            assert.equal(await p.page.evaluate(() => document.activeElement.id), 'liUser');
            assertNoErrors(assert, p);
        });
    }
});

test('sign-out forgets the typed password: a later sign-in without one, a dead token, no ticket with it', async () => {
    const p = await env.open({
        clock: true,
        save: { settings: { server: 'play.example', socialOpen: true } },
        bridge: {
            replies: liveReplies({
                load: { value: loadResult() },
                gw_login: { value: { ok: true, screen_name: 'Hero', error: null } },
                session_login: [{ value: { ok: true, token: 'tok-1' } }, { value: { ok: true, token: 'tok-2' } }],
                gw_ticket_session: { value: { ok: false, error: 'You are not signed in.' } },
                gw_ticket: { value: { ok: true, ticket: 'T-from-the-old-password', error: null } },
                play: { value: { authfail: false, waited: false } },
                career: { value: { ok: true, recent: [] } },
            }),
        },
    });
    await p.settle(20);
    const js = (path, fn) => inModule(p, path, fn);
    const signIn = async (password) => {
        await p.page.fill('#liUser', 'hero');
        await p.page.fill('#liPass', password);
        await p.page.click('#liGo');
        await p.settle(20);
    };
    await signIn('pw-first');
    assert.equal(await js('/js/session.js', (m) => m.sessionPass), 'pw-first');
    await p.page.click('#frMe', { position: { x: 20, y: 18 } });
    await p.page.click('#amSignout');
    await p.settle(10);
    assert.equal(await js('/js/session.js', (m) => m.sessionPass), '', 'forgotten at sign-out');
    const after = await p.fake(() => window.__fake.calls.length);
    // The same account again, with no password typed; its session token turns out dead at PLAY.
    await signIn('');
    assert.equal(await p.text('#ubName'), 'Hero');
    await js('/js/ui.js', (m) => m.setView('match'));
    await js('/js/match.js', (m) => m.playGoto(['quick', '4']));
    await p.page.click('#play');
    await p.settle(5);
    // The loading image is drawn for real, outside the fake clock: its end is awaited in real time, bounded.
    for (let i = 0; i < 300 && (await js('/js/play.js', (m) => m.launchBusy())); i++) {
        await new Promise((r) => setTimeout(r, 10));
        await p.settle(5);
    }
    assert.deepEqual(await p.invokes('gw_ticket_session'), [{ host: 'play.example', token: 'tok-2' }]);
    assert.deepEqual(await p.invokes('gw_ticket'), [], 'no ticket from the password of the earlier sign-in');
    const [launch] = await p.invokes('play');
    assert.deepEqual([launch.username, launch.ticket], [null, null]);
    const later = await p.fake((n) => JSON.stringify(window.__fake.calls.slice(n)), after);
    assert.ok(!later.includes('pw-first'), 'the earlier password goes nowhere after sign-out');
    assertNoErrors(assert, p);
});

test('forgotten password: toggle, empty identifier, same message whatever the gateway says', async () => {
    const p = await env.open({
        bridge: {
            replies: liveReplies({
                account_forgot: { value: { ok: false, error: 'Couldn\u2019t reach the server.' } },
            }),
        },
    });
    await p.page.fill('#liUser', '  deyro ');
    await p.page.click('#liForgot');
    assert.equal(await p.page.locator('#fpw').isVisible(), true);
    assert.equal(await p.page.inputValue('#fpwId'), 'deyro');
    await p.page.fill('#fpwId', '  ');
    await p.page.click('#fpwGo');
    assert.equal(await p.text('#fpwMsg'), 'Enter your email or username.');
    await p.page.fill('#fpwId', ' me@example.org ');
    await p.page.press('#fpwId', 'Enter');
    await p.settle(10);
    assert.equal(
        await p.text('#fpwMsg'),
        'If an account with an email on file exists, a reset link is on its way \u2014 check your inbox.',
    );
    assert.deepEqual(await p.invokes('account_forgot'), [
        { host: 'gateway.orvanhold.invalid', ident: 'me@example.org' },
    ]);
    await p.page.click('#liForgot');
    assert.equal(await p.page.locator('#fpw').isVisible(), false);
    assertNoErrors(assert, p);
});

test('a name holding markup shows literally and runs nothing', async () => {
    const p = await env.open({
        bridge: {
            replies: liveReplies({
                gw_login: { value: { ok: true, screen_name: XSS, error: null } },
                session_login: { value: { ok: true, token: 'tok-x' } },
                friends_list: {
                    value: { ok: true, me: XSS, friends: [{ name: XSS, nickname: '', state: 'online', last_seen: 0 }] },
                },
            }),
        },
    });
    await signInWith(p, { user: 'x' });
    await p.settle(50);
    assert.equal(await p.text('#ubName'), XSS);
    assert.equal(await p.text('#frMeName'), XSS);
    assert.equal(await p.text('#frList .fr-name'), XSS);
    assert.ok((await p.toasts()).includes('\u2713 Signed in as ' + XSS));
    assert.equal(await p.page.locator('img').count(), 0, 'no element was made from the name');
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assert.equal(await p.text('#ubAv'), '<');
    assertNoErrors(assert, p);
});

test('a sign-in in flight takes no second one from Enter in the password field', async () => {
    const p = await env.open({ bridge: { replies: liveReplies({ gw_login: { hold: true } }) } });
    await p.page.fill('#liUser', 'hero');
    await p.page.fill('#liPass', 'pw');
    await p.page.click('#liGo');
    await p.page.press('#liPass', 'Enter');
    await p.page.press('#liPass', 'Enter');
    await p.settle(10);
    assert.equal((await p.invokes('gw_login')).length, 1);
    await p.fake(() => window.__fake.release('gw_login', { value: { ok: false, screen_name: '', error: 'Nope.' } }));
    await p.settle(10);
    assert.equal(await p.text('#liErr'), 'Nope.');
    await p.page.press('#liPass', 'Enter');
    await p.settle(10);
    assert.equal((await p.invokes('gw_login')).length, 2, 'a later sign-in is taken again');
    assertNoErrors(assert, p);
});

test('after a rejected load the gate keeps the saved server, and signing in keeps it', async () => {
    const p = await env.open({
        save: { settings: { server: 'play.example' } },
        bridge: {
            replies: liveReplies({
                load: { error: 'backend down' },
                gw_login: { value: { ok: true, screen_name: 'Hero', error: null } },
                session_login: { value: { ok: true, token: 'tok-1' } },
            }),
        },
    });
    await p.settle(30);
    assert.equal(await p.page.inputValue('#liServer'), 'play.example');
    await signInWith(p);
    assert.equal((await p.invokes('gw_login'))[0].host, 'play.example');
    const rec = await p.record();
    assert.equal(rec.settings.server, 'play.example');
    assert.equal(rec.session.server, 'play.example');
    assertNoErrors(assert, p);
});

test('a saved session without a usable name counts as no session', async (t) => {
    for (const [name, session] of [
        ['name missing', { server: 's.example', token: null }],
        ['name empty', { name: '', server: 's.example', token: null }],
        ['name not text', { name: 42, server: 's.example', token: null }],
    ]) {
        await t.test(name, async () => {
            const p = await env.open({
                save: { session, settings: { server: 's.example' } },
                bridge: { token: 'tok-old', replies: liveReplies() },
            });
            await p.settle(50);
            assert.equal(
                await p.page.locator('#login').evaluate((el) => el.classList.contains('hide')),
                false,
                'gate shown',
            );
            assert.equal(await p.text('#ubName'), 'Sign in');
            assert.equal(await p.text('#frEmpty'), 'Sign in to add friends and see who\u2019s online.');
            assert.equal((await p.record()).session, null);
            assert.equal(await p.fake(() => window.__fake.token()), null, 'its token leaves the secret store');
            const cmds = await p.commands();
            for (const never of ['session_ping', 'party_get', 'friends_list'])
                assert.ok(!cmds.includes(never), cmds.join());
            assertNoErrors(assert, p);
        });
    }
});

test('screen names and refusals at the edge of a line: 256 characters whole, 257 not', async (t) => {
    // [what, the answer, the record's name, the error line]
    const n = (k) => 'N'.repeat(k);
    const e = (k) => 'e'.repeat(k);
    const cases = [
        ['a screen name of exactly a line is taken', { ok: true, screen_name: n(256), error: null }, n(256), ''],
        ['a screen name one past a line is not: the typed name stands', { ok: true, screen_name: n(257) }, 'hero', ''],
        ['a refusal of exactly a line is shown whole', { ok: false, screen_name: '', error: e(256) }, null, e(256)],
        ['a refusal one past a line is cut', { ok: false, screen_name: '', error: e(257) }, null, e(255) + '\u2026'],
    ];
    for (const [name, answer, account, err] of cases) {
        await t.test(name, async () => {
            const p = await env.open({
                bridge: {
                    replies: liveReplies({ gw_login: { value: answer }, session_login: { value: { ok: false } } }),
                },
            });
            await signInWith(p);
            assert.equal(await p.text('#liErr'), err);
            const rec = await p.record();
            assert.equal(rec.session && rec.session.name, account);
            if (account) assert.equal((await p.invokes('session_login'))[0].username, account);
            assertNoErrors(assert, p);
        });
    }
});
