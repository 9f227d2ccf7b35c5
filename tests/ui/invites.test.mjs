// Match invitations on the fake clock: sending, the 3 s watch and its 60 s deadline, acceptance, decline,
// withdrawal, slow checks, and answering received invitations.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
    usePage,
    liveReplies,
    loadResult,
    assertNoErrors,
    screenshot,
    timeCommands,
    commandTimes,
    socialReply,
} from './harness.mjs';

const env = usePage();

const HOST = 'play.example';
const TOKEN = 'tok-live';
const XSS = '<img src=x onerror="window.__pwned=1">';
const SIGNED_IN = {
    session: { name: 'Deyro', server: HOST, token: null },
    settings: { server: HOST, socialOpen: true },
};

const friend = (name, extra = {}) => ({ name, nickname: '', favorite: false, state: 'online', ...extra });
const FRIENDS = [friend('Tidecaller', { nickname: 'Tide' }), friend('Mossback'), friend('Skywright')];
const outgoing = (...rows) => ({ value: { ok: true, invites: rows } });
const waiting = (to) => ({ to, accepted: false });

// The play flow's entry, wrapped so that the page records each call (arguments) before running it.
const PLAY_DECL = /export\s+(async\s+)?function\s+play\s*\(/;
let spying = false;

async function spyOnPlay(page) {
    if (spying) return;
    spying = true;
    await page.route('**/js/play.js', async (route) => {
        const res = await route.fetch();
        const src = await res.text();
        const body = PLAY_DECL.test(src)
            ? 'window.__plays = [];\n' +
              src.replace(
                  PLAY_DECL,
                  (_, a) =>
                      'export async function play(...args) {\n    window.__plays.push(args);\n    return playImpl(...args);\n}\n' +
                      `${a || ''}function playImpl(`,
              )
            : src;
        await route.fulfill({ response: res, body });
    });
}

async function openRail({
    replies = {},
    friends = FRIENDS,
    invites = [],
    load = { room: ' r-1 ', queue: 3 },
    settings = {},
} = {}) {
    const opts = {
        clock: true,
        save: { ...SIGNED_IN, settings: { ...SIGNED_IN.settings, ...settings } },
        bridge: {
            token: TOKEN,
            replies: liveReplies({
                load: { value: loadResult(load) },
                friends_list: socialReply(friends, { invites, counts: { online: 3 } }),
                invite_cancel: { value: { ok: true } },
                ...replies,
            }),
        },
    };
    let p = await env.open(opts);
    if (!spying) {
        await spyOnPlay(p.page);
        await timeCommands(p.page);
        p = await env.open(opts);
    }
    await p.settle(50);
    assert.deepEqual(await p.page.evaluate(() => window.__plays), [], 'the play entry is observed');
    return p;
}

const plays = (p) => p.page.evaluate(() => window.__plays);
const lastToast = (p) => p.page.evaluate(() => window.__toasts.at(-1));
const outCards = (p) =>
    p.page.evaluate(() =>
        [...document.querySelectorAll('#frInvites .fr-invite.out')].map((c) => ({
            name: c.querySelector('b').textContent,
            line: c.querySelector('small').textContent,
            spin: !!c.querySelector('.ld-spin'),
            cancel: c.querySelector('button.no')?.title,
        })),
    );
const watch = (p) => p.page.evaluate(async () => (await import('/js/social.js'))._outInviteTimer !== null);
const inviteFrom = (p, name) => p.page.click(`#frList .fr-row:has-text("${name}") .fr-inv`);
// When each command left, on the page's clock; and a move of that clock to the instant `t` (never backwards).
const times = (p, cmd) => commandTimes(p.page, cmd);
async function clockTo(p, t) {
    const left = t - (await p.page.evaluate(() => Date.now()));
    if (left > 0) await p.settle(left);
}

test('inviting twice leaves one card with a fresh 60 s; the timeout cancels on the gateway and stops the watch', async () => {
    const p = await openRail({
        replies: {
            invite_send: [{ value: { ok: false, error: 'Tidecaller is offline.' } }, { value: { ok: true } }],
            invite_outgoing: outgoing(waiting('Tidecaller')),
        },
    });
    await inviteFrom(p, 'Tidecaller');
    await p.settle(10);
    assert.equal(await lastToast(p), '\u26A0 Tidecaller is offline.');
    assert.deepEqual(await outCards(p), [], 'a failed send leaves nothing waiting');
    assert.equal(await watch(p), false);

    await inviteFrom(p, 'Tidecaller');
    await p.settle(10);
    assert.deepEqual((await p.invokes('invite_send'))[1], {
        host: HOST,
        token: TOKEN,
        to: 'Tidecaller',
        room: 'r-1',
        size: 3,
    });
    assert.equal(await lastToast(p), '\u2713 Invite sent to Tide \u2014 waiting for them to accept\u2026');
    assert.deepEqual(await outCards(p), [
        { name: 'Tide', line: 'waiting to accept\u2026 \u00B7 3-player', spin: true, cancel: 'Cancel invite' },
    ]);
    const sent = (await times(p, 'invite_send')).at(-1);
    assert.deepEqual(await times(p, 'invite_outgoing'), [sent], 'one check at once');
    await screenshot(p.page, 'invites-waiting.png');
    await clockTo(p, sent + 2999);
    assert.equal((await p.invokes('invite_outgoing')).length, 1, 'a millisecond before the next check');
    await clockTo(p, sent + 3000);
    assert.equal((await p.invokes('invite_outgoing')).length, 2, 'the next check at 3 s');

    await clockTo(p, sent + 30000);
    await p.page.click('#frList .fr-row:has-text("Tidecaller")', { button: 'right' });
    await p.page.click('.fr-menu .fr-mi:has-text("Invite to a match")');
    await p.settle(10);
    assert.equal((await outCards(p)).length, 1, 'one card per friend');
    const checks = await times(p, 'invite_outgoing');
    assert.deepEqual(
        checks,
        Array.from({ length: 11 }, (_, i) => sent + 3000 * i),
        'a check every 3 s',
    );

    // The first deadline passes unnoticed: the second invitation has its own 60 s, to the millisecond.
    const again = (await times(p, 'invite_send')).at(-1);
    await clockTo(p, again + 59999);
    assert.deepEqual(await p.invokes('invite_cancel'), []);
    assert.equal((await outCards(p)).length, 1);
    await clockTo(p, again + 60000);
    assert.deepEqual(await p.invokes('invite_cancel'), [{ host: HOST, token: TOKEN, to: 'Tidecaller' }]);
    assert.deepEqual(await times(p, 'invite_cancel'), [again + 60000]);
    assert.ok((await p.toasts()).includes('\u26A0 Invite to Tide timed out'));
    assert.deepEqual(await outCards(p), []);
    assert.equal(await watch(p), false, 'the watch stopped');
    const after = (await p.invokes('invite_outgoing')).length;
    await p.settle(9000);
    assert.equal((await p.invokes('invite_outgoing')).length, after, 'no checks without a waiting invitation');
    assertNoErrors(assert, p);
});

// A send that fails in any way leaves nothing waiting and starts no watch; without a reason of its own it reads
// "Could not invite.".
test('a failed send: each form says why, or "Could not invite.", and leaves nothing waiting', async () => {
    const CASES = [
        ['refused with a reason', { value: { ok: false, error: 'Tidecaller is offline.' } }, 'Tidecaller is offline.'],
        ['refused without a reason', { value: { ok: false } }, 'Could not invite.'],
        ['refused, naming a room', { value: { ok: false, room_code: 'r-9', size: 2 } }, 'Could not invite.'],
        ['an answer without ok', { value: { room_code: 'r-9' } }, 'Could not invite.'],
        ['no answer', { value: null }, 'Could not invite.'],
        ['rejected', { error: 'bridge gone' }, 'Could not invite.'],
    ];
    const p = await openRail({ replies: { invite_outgoing: outgoing(waiting('Tidecaller')) } });
    for (const [name, answer, why] of CASES) {
        await p.fake((r) => window.__fake.answer('invite_send', r), answer);
        const sent = (await p.invokes('invite_send')).length;
        await inviteFrom(p, 'Tidecaller');
        await p.settle(10);
        assert.equal((await p.invokes('invite_send')).length, sent + 1, name);
        assert.equal(await lastToast(p), '\u26A0 ' + why, name);
        assert.deepEqual(await outCards(p), [], name);
        assert.equal(await watch(p), false, name);
    }
    await p.settle(6000);
    assert.deepEqual(await p.invokes('invite_outgoing'), [], 'no check without a waiting invitation');
    assertNoErrors(assert, p);
});

test('an acceptance launches once into the gateway room; an absent invitation reads as declined', async () => {
    const accepted = { to: 'Tidecaller', accepted: true, room_code: 'p-77', size: 4 };
    const p = await openRail({
        replies: {
            invite_send: [
                { value: { ok: true, room_code: 'g-1', size: 3 } },
                { value: { ok: true } },
                { value: { ok: true } },
            ],
            invite_outgoing: [
                outgoing(waiting('Tidecaller')),
                outgoing(accepted, waiting('Mossback'), { to: 'Skywright', accepted: true }),
                outgoing(accepted),
            ],
        },
    });
    await inviteFrom(p, 'Tidecaller');
    await p.settle(10);
    await inviteFrom(p, 'Mossback');
    await p.settle(10);
    await inviteFrom(p, 'Skywright');
    await p.settle(10);
    assert.deepEqual(
        (await outCards(p)).map((c) => c.name),
        ['Tide', 'Mossback', 'Skywright'],
    );
    await p.settle(3000);
    // Tidecaller with the gateway's room and size; Skywright without a room: the room recorded at sending.
    assert.deepEqual(await plays(p), [
        ['p-77', 4],
        ['r-1', 3],
    ]);
    assert.ok((await p.toasts()).includes('\u2713 Skywright accepted \u2014 launching!'));
    assert.deepEqual(
        (await outCards(p)).map((c) => c.name),
        ['Mossback'],
    );
    await p.settle(3000);
    assert.equal(await lastToast(p), '\u26A0 Mossback declined your invite');
    assert.deepEqual(await outCards(p), []);
    assert.equal(await watch(p), false);
    await p.settle(9000);
    assert.equal((await plays(p)).length, 2, 'each acceptance launches once');
    assertNoErrors(assert, p);
});

// A check that fails says nothing of the invitations: each keeps waiting, whatever list the failed answer holds; only
// a good answer that leaves it out reads as declined.
test('a failed check keeps the invitation waiting: each cause, a refusal holding an empty list among them', async () => {
    const CASES = [
        ['refused with an empty list', { value: { ok: false, error: 'Busy.', invites: [] } }],
        ['refused', { value: { ok: false, error: 'Busy.' } }],
        ['an answer without ok, with an empty list', { value: { invites: [] } }],
        ['ok without a list', { value: { ok: true } }],
        ['ok with a list that is no list', { value: { ok: true, invites: { to: 'Tidecaller' } } }],
        ['no answer', { value: null }],
        ['rejected', { error: 'bridge gone' }],
    ];
    const p = await openRail({ replies: { invite_send: { value: { ok: true } }, invite_outgoing: outgoing() } });
    for (const [name, answer] of CASES) {
        await p.fake((r) => window.__fake.answer('invite_outgoing', r), answer);
        const checks = (await p.invokes('invite_outgoing')).length;
        await inviteFrom(p, 'Tidecaller');
        await p.settle(10);
        await p.settle(3000);
        assert.equal((await p.invokes('invite_outgoing')).length, checks + 2, `${name}: two checks`);
        assert.deepEqual(
            (await outCards(p)).map((c) => c.name),
            ['Tide'],
            `${name}: still waiting`,
        );
        assert.equal(await lastToast(p), '\u2713 Invite sent to Tide \u2014 waiting for them to accept\u2026', name);
        assert.equal(await watch(p), true, name);
        // A good answer without it ends the wait.
        await p.fake((r) => window.__fake.answer('invite_outgoing', r), outgoing());
        await p.settle(3000);
        assert.equal(await lastToast(p), '\u26A0 Tide declined your invite', name);
        assert.deepEqual(await outCards(p), [], name);
    }
    assert.deepEqual(await plays(p), []);
    assertNoErrors(assert, p);
});

test('a slow check (7 s) never overlaps; an answer ignores invitations withdrawn or replaced meanwhile', async () => {
    const p = await openRail({ replies: { invite_send: { value: { ok: true } }, invite_outgoing: { hold: true } } });
    const held = () => p.fake(() => window.__fake.held());
    const release = (r) => p.fake((x) => window.__fake.release('invite_outgoing', x), r);
    await inviteFrom(p, 'Tidecaller');
    await p.settle(10);
    assert.deepEqual(await held(), ['invite_outgoing']);
    await p.settle(3000);
    await p.settle(3000);
    assert.deepEqual(await held(), ['invite_outgoing'], 'ticks at 3 s and 6 s send nothing while a check waits');
    assert.equal((await p.invokes('invite_outgoing')).length, 1);
    await p.settle(1000);
    await release(outgoing(waiting('Tidecaller')));
    await p.settle(10);
    assert.equal((await outCards(p)).length, 1, 'still waiting');
    await p.settle(2000);
    assert.equal((await p.invokes('invite_outgoing')).length, 2, 'the next tick checks again');

    // Withdrawn while the check runs: the answer, which no longer lists it, announces nothing.
    await p.page.click('#frInvites .fr-invite.out button.no');
    await p.settle(10);
    assert.equal(await lastToast(p), '\u2713 Invite to Tide cancelled');
    assert.deepEqual(await p.invokes('invite_cancel'), [{ host: HOST, token: TOKEN, to: 'Tidecaller' }]);
    await release(outgoing());
    await p.settle(10);
    assert.equal(await lastToast(p), '\u2713 Invite to Tide cancelled');

    // Replaced while the check runs: the new invitation is judged only by a later check.
    await inviteFrom(p, 'Tidecaller');
    await p.settle(10);
    assert.deepEqual(await held(), ['invite_outgoing']);
    await inviteFrom(p, 'Tidecaller');
    await p.settle(10);
    await release(outgoing());
    await p.settle(10);
    assert.equal(await lastToast(p), '\u2713 Invite sent to Tide \u2014 waiting for them to accept\u2026');
    assert.equal((await outCards(p)).length, 1);
    await p.settle(3000);
    assert.deepEqual(await held(), ['invite_outgoing']);
    await release(outgoing());
    await p.settle(10);
    assert.equal(await lastToast(p), '\u26A0 Tide declined your invite');
    assert.deepEqual(await plays(p), []);
    assertNoErrors(assert, p);
});

// Each invitation ends at its own 60 s, on the millisecond, whatever the 3 s checks are doing then; only a check
// that asked about it before then may still settle it, for at most 10 s more.
test('a sent invitation ends at its 60 s while a check waits: its card goes at once, its \u2715 then sends nothing', async () => {
    const p = await openRail({ replies: { invite_send: { value: { ok: true } }, invite_outgoing: { hold: true } } });
    const held = () => p.fake(() => window.__fake.held());
    const cancels = async (to) => (await p.invokes('invite_cancel')).filter((c) => c.to === to).length;
    const shown = async () => (await outCards(p)).map((c) => c.name);
    // Moves the fake clock to `ms` before the 60 s of the i-th invitation sent are up, counted from its sending.
    const toDeadline = async (i, ms) => clockTo(p, (await times(p, 'invite_send'))[i] + 60000 - ms);
    await inviteFrom(p, 'Tidecaller');
    await p.settle(10);
    assert.deepEqual(await held(), ['invite_outgoing'], 'the first check waits for its answer');
    // The second is sent between two checks, so its deadline falls between two of them too, and the check that
    // waits never asked about it.
    await p.settle(1490);
    await inviteFrom(p, 'Mossback');
    await p.settle(10);
    assert.deepEqual(await shown(), ['Tide', 'Mossback']);
    const oldX = await p.page.evaluateHandle(() => document.querySelectorAll('#frInvites .fr-invite.out button.no')[1]);

    await toDeadline(1, 1);
    assert.deepEqual(await shown(), ['Tide', 'Mossback'], 'a millisecond before its deadline');
    assert.equal(await cancels('Mossback'), 0);
    await p.settle(1);
    assert.deepEqual(await shown(), ['Tide'], 'gone at its deadline, with the check still waiting');
    assert.deepEqual(await held(), ['invite_outgoing']);
    assert.equal(await cancels('Mossback'), 1);
    assert.equal(await lastToast(p), '\u26A0 Invite to Mossback timed out');
    const toasts = (await p.toasts()).length;
    await oldX.evaluate((b) => b.click());
    await p.settle(10);
    assert.equal(await cancels('Mossback'), 1, 'the ended card\u2019s \u2715 withdraws nothing');
    assert.equal((await p.toasts()).length, toasts, 'and announces nothing');
    assert.equal(await cancels('Tidecaller'), 0, 'the one the waiting check asked about waits for its answer');
    assertNoErrors(assert, p);
});

// The friend accepted before the 60 s were up: the check sent in time reports it, however late its answer comes
// within the gateway's own time limit. Past that limit, or with any other answer, the wait is over.
test('an acceptance reported by a check sent before the deadline launches, although its answer comes after it', async () => {
    const p = await openRail({ replies: { invite_send: { value: { ok: true } }, invite_outgoing: { hold: true } } });
    const held = () => p.fake(() => window.__fake.held());
    const release = (r) => p.fake((x) => window.__fake.release('invite_outgoing', x), r);
    const cancels = async (to) => (await p.invokes('invite_cancel')).filter((c) => c.to === to).length;
    const shown = async () => (await outCards(p)).map((c) => c.name);
    // The i-th invitation sent: its sending time, and a move of the clock to `ms` after its 60 s.
    const sentAt = async (i) => (await times(p, 'invite_send'))[i];
    const pastDeadline = async (i, ms) => clockTo(p, (await sentAt(i)) + 60000 + ms);
    // Each case sends one invitation, lets the checks run until one sent before the deadline waits for its
    // answer past it, then ends that wait.
    const cases = [
        {
            name: 'accepted, answered 2 s late',
            to: 'Tidecaller',
            disp: 'Tide',
            answerAfter: 2000,
            answer: outgoing({ to: 'Tidecaller', accepted: true, room_code: 'late-1', size: 4 }),
            plays: [['late-1', 4]],
            notice: '\u2713 Tide accepted \u2014 launching!',
            cancels: 0,
        },
        {
            name: 'accepted, answered a millisecond before the late limit',
            to: 'Mossback',
            disp: 'Mossback',
            answerAfter: 9999,
            answer: outgoing({ to: 'Mossback', accepted: true }),
            plays: [['r-1', 3]],
            notice: '\u2713 Mossback accepted \u2014 launching!',
            cancels: 0,
        },
        {
            name: 'still waiting, answered 2 s late',
            to: 'Skywright',
            disp: 'Skywright',
            answerAfter: 2000,
            answer: outgoing(waiting('Skywright')),
            plays: [],
            notice: '\u26A0 Invite to Skywright timed out',
            cancels: 1,
        },
        {
            name: 'refused, answered 2 s late',
            to: 'Skywright',
            disp: 'Skywright',
            answerAfter: 2000,
            answer: { value: { ok: false, error: 'busy' } },
            plays: [],
            notice: '\u26A0 Invite to Skywright timed out',
            cancels: 1,
        },
        {
            name: 'absent, answered 2 s late',
            to: 'Skywright',
            disp: 'Skywright',
            answerAfter: 2000,
            answer: outgoing(),
            plays: [],
            notice: '\u26A0 Skywright declined your invite',
            cancels: 0,
        },
        {
            name: 'accepted, but answered only at the late limit',
            to: 'Tidecaller',
            disp: 'Tide',
            answerAfter: 10000,
            answer: outgoing({ to: 'Tidecaller', accepted: true }),
            plays: [],
            notice: '\u26A0 Invite to Tide timed out',
            cancels: 1,
        },
    ];
    for (const [i, c] of cases.entries()) {
        const playsBefore = (await plays(p)).length;
        const cancelsBefore = await cancels(c.to);
        const toastsBefore = (await p.toasts()).length;
        await p.fake((r) => window.__fake.answer('invite_outgoing', r), outgoing(waiting(c.to)));
        await inviteFrom(p, c.to);
        await p.settle(10);
        // The check 3 ms before the deadline asks about it and waits.
        await pastDeadline(i, -3001);
        await p.fake(() => window.__fake.answer('invite_outgoing', { hold: true }));
        await pastDeadline(i, -1);
        assert.deepEqual(await held(), ['invite_outgoing'], c.name);
        await pastDeadline(i, 0);
        assert.deepEqual(await shown(), [c.disp], `${c.name}: waits for the check sent in time`);
        assert.equal(await cancels(c.to), cancelsBefore, c.name);
        await pastDeadline(i, c.answerAfter);
        if (c.answerAfter < 10000) await release(c.answer);
        await p.settle(10);
        assert.deepEqual((await plays(p)).slice(playsBefore), c.plays, c.name);
        // A launch's own notices may follow.
        assert.ok((await p.toasts()).slice(toastsBefore).includes(c.notice), `${c.name}: ${c.notice}`);
        assert.equal((await cancels(c.to)) - cancelsBefore, c.cancels, c.name);
        assert.deepEqual(await shown(), [], c.name);
        assert.equal(await watch(p), false, `${c.name}: the watch stopped`);
        if (c.answerAfter >= 10000) {
            // The answer that comes past the limit judges nobody.
            await release(c.answer);
            await p.settle(10);
            assert.deepEqual((await plays(p)).slice(playsBefore), [], c.name);
        }
        assert.deepEqual(await held(), [], c.name);
    }
    assertNoErrors(assert, p);
});

// An invitation sent on a tick of the watch has its deadline on a later tick, which comes first in that millisecond:
// the check in flight asked about it, so it waits for that answer, and its own deadline timer, due in the same
// millisecond, ends nothing.
test('a deadline falling on a tick while a check waits: the wait moves to the late answer, the deadline ends nothing', async () => {
    const p = await openRail({
        replies: { invite_send: { value: { ok: true } }, invite_outgoing: outgoing(waiting('Tidecaller')) },
    });
    const deadlines = () =>
        p.page.evaluate(async () => (await import('/js/social.js'))._outInvites.map((e) => e.deadline));
    await inviteFrom(p, 'Tidecaller');
    await p.settle(10);
    const [first] = await times(p, 'invite_send');
    await p.fake(
        (r) => window.__fake.answer('invite_outgoing', r),
        outgoing(waiting('Tidecaller'), waiting('Mossback')),
    );
    // Sent in the millisecond of the watch's first tick, after it.
    await clockTo(p, first + 3000);
    await inviteFrom(p, 'Mossback');
    assert.deepEqual(await times(p, 'invite_send'), [first, first + 3000]);
    assert.deepEqual(await deadlines(), [first + 60000, first + 63000], 'the second deadline lies on a tick');
    await clockTo(p, first + 59999);
    await p.fake(() => window.__fake.answer('invite_outgoing', { hold: true }));
    await clockTo(p, first + 60000);
    assert.deepEqual(await p.fake(() => window.__fake.held()), ['invite_outgoing'], 'the check at 60 s waits');
    assert.deepEqual(
        (await outCards(p)).map((c) => c.name),
        ['Mossback'],
    );
    await clockTo(p, first + 63000);
    await p.settle(1);
    assert.deepEqual(
        (await outCards(p)).map((c) => c.name),
        ['Mossback'],
        'past its deadline, it waits for the check that asked about it',
    );
    assert.deepEqual(
        (await p.invokes('invite_cancel')).map((c) => c.to),
        ['Tidecaller'],
    );
    await p.fake(
        (r) => window.__fake.release('invite_outgoing', r),
        outgoing({ to: 'Mossback', accepted: true, room_code: 'late-7', size: 2 }),
    );
    await p.settle(10);
    assert.deepEqual(await plays(p), [['late-7', 2]]);
    assert.ok((await p.toasts()).includes('\u2713 Mossback accepted \u2014 launching!'));
    assert.ok(!(await p.toasts()).includes('\u26A0 Invite to Mossback timed out'));
    assert.equal(await watch(p), false);
    assertNoErrors(assert, p);
});

test('received invitations: cards, Join into the reply room, decline, an expired invite; inviters shown as text', async () => {
    const p = await openRail({
        invites: [{ from: 'BoulderKing' }, { from: XSS, size: 4 }],
        load: { room: '', queue: 0 },
        settings: { queue: 0 },
        replies: {
            invite_respond: [
                { value: { ok: true, room_code: 'p-9' } },
                { value: { ok: true } },
                { value: { ok: false } },
                { value: { ok: false, error: 'Invite withdrawn.' } },
                // A refusal that names a room is a refusal: nobody is sent into it.
                { value: { ok: false, error: 'Invite refused.', room_code: 'p-10', size: 4 } },
                { value: { room_code: 'p-11', size: 4 } },
            ],
            invite_send: { value: { ok: true } },
            invite_outgoing: outgoing(waiting('Mossback')),
        },
    });
    const cards = await p.page.evaluate(() =>
        [...document.querySelectorAll('#frInvites .fr-invite:not(.out)')].map((c) => [
            c.querySelector('b').textContent,
            c.querySelector('small').textContent,
            [...c.querySelectorAll('button')].map((b) => `${b.textContent}|${b.title}|${b.className}`),
        ]),
    );
    assert.deepEqual(cards, [
        ['BoulderKing', 'invites you \u00B7 2-player', ['Join|Accept|ok', '\u2715|Decline|no']],
        [XSS, 'invites you \u00B7 4-player', ['Join|Accept|ok', '\u2715|Decline|no']],
    ]);
    assert.equal(await p.page.locator('img').count(), 0);

    const lists = (await p.invokes('friends_list')).length;
    await p.page.click('#frInvites .fr-invite:has-text("BoulderKing") button.ok');
    await p.settle(10);
    assert.deepEqual((await p.invokes('invite_respond'))[0], {
        host: HOST,
        token: TOKEN,
        from: 'BoulderKing',
        accept: true,
    });
    assert.ok((await p.toasts()).includes('\u2713 Joining BoulderKing\u2019s match\u2026'));
    assert.deepEqual(await plays(p), [['p-9', 2]]);
    assert.equal((await p.invokes('friends_list')).length, lists + 1);

    const before = (await p.toasts()).length;
    await p.page.locator('#frInvites .fr-invite:not(.out) button.no').nth(1).click();
    await p.settle(10);
    assert.deepEqual((await p.invokes('invite_respond'))[1], { host: HOST, token: TOKEN, from: XSS, accept: false });
    assert.equal((await p.toasts()).length, before, 'a decline shows nothing');
    assert.equal((await p.invokes('friends_list')).length, lists + 2);

    for (const want of [
        '\u26A0 That invite expired.',
        '\u26A0 Invite withdrawn.',
        '\u26A0 Invite refused.',
        '\u26A0 That invite expired.',
    ]) {
        await p.page.locator('#frInvites .fr-invite:not(.out) button.ok').nth(1).click();
        await p.settle(10);
        assert.equal(await lastToast(p), want);
    }
    assert.equal((await plays(p)).length, 1, 'no launch without a room');

    // A saved match size of 0 sends 2; the waiting card sits before the received ones.
    await inviteFrom(p, 'Mossback');
    await p.settle(10);
    assert.deepEqual((await p.invokes('invite_send'))[0], {
        host: HOST,
        token: TOKEN,
        to: 'Mossback',
        room: '',
        size: 2,
    });
    assert.deepEqual(
        await p.page.evaluate(() => [...document.querySelectorAll('#frInvites .fr-invite')].map((c) => c.className)),
        ['fr-invite out', 'fr-invite', 'fr-invite'],
    );
    assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
    assertNoErrors(assert, p);
});
