// The host's bridge script over the harness's fake handler, and the texture scheme's stand-in: answers reach the
// page by JSON's own rules, and no file URL tells whether a file outside the allowed folder exists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { usePage, liveReplies, assertNoErrors } from './harness.mjs';

const env = usePage();

// A gateway reply whose members are named "__proto__": JSON.parse makes them members like any other.
const PROTO_REPLY = '{"__proto__":null,"friends":[{"__proto__":{"favorite":true,"name":"INHERITED"}}],"ok":true}';

// What the page holds: every object's prototype and own members, recursively (the same description the window
// test takes of the real window's answer).
function describe(text) {
    const shape = (v) => {
        if (v === null || typeof v !== 'object') return v;
        const p = Object.getPrototypeOf(v);
        const named = [
            [Object.prototype, 'Object'],
            [Array.prototype, 'Array'],
            [null, 'null'],
        ].find(([q]) => q === p);
        const proto = named ? named[1] : 'other';
        const keys = Reflect.ownKeys(v).filter((k) => !(proto === 'Array' && k === 'length'));
        return { proto, own: keys.map((k) => [String(k), shape(Object.getOwnPropertyDescriptor(v, k).value)]) };
    };
    return window.__QV_BRIDGE__.invoke('friends_list', { host: 'gw.example', token: 't' }).then((got) => {
        let str;
        try {
            str = String(got);
        } catch (e) {
            str = 'throws ' + e;
        }
        return {
            got: shape(got),
            parsed: shape(JSON.parse(text)),
            str,
            friendName: got.friends[0].name === undefined ? null : got.friends[0].name,
        };
    });
}

test('a reply with "__proto__" members reaches the page as JSON.parse of its text gives it', async (t) => {
    const p = await env.open({ bridge: { replies: liveReplies({ friends_list: { json: PROTO_REPLY } }) } });
    const seen = await p.page.evaluate(describe, PROTO_REPLY);
    t.diagnostic(`the page holds ${JSON.stringify(seen.got)}`);
    assert.deepEqual(seen.got, seen.parsed);
    const member = {
        proto: 'Object',
        own: [
            ['favorite', true],
            ['name', 'INHERITED'],
        ],
    };
    const friend = { proto: 'Object', own: [['__proto__', member]] };
    assert.deepEqual(seen.got, {
        proto: 'Object',
        own: [
            ['__proto__', null],
            ['friends', { proto: 'Array', own: [['0', friend]] }],
            ['ok', true],
        ],
    });
    assert.equal(seen.str, '[object Object]');
    assert.equal(seen.friendName, null, 'nothing inherited from a member');
    assertNoErrors(assert, p);
});

test('file URLs: a missing file, a link inside and an existing file behind a link out of the folder get one refusal', async (t) => {
    const dir = path.join(env.files, 'probe', 'game', 'Textures');
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'ok.png'), 'png');
    const outside = mkdtempSync(path.join(os.tmpdir(), 'qv-ui-outside-'));
    t.after(() => rmSync(outside, { recursive: true, force: true }));
    writeFileSync(path.join(outside, 'there.png'), 'outside');
    symlinkSync(outside, path.join(dir, 'out'));
    symlinkSync(path.join(dir, 'ok.png'), path.join(dir, 'in-link.png'));
    const cases = [
        ['ok.png', 200],
        ['missing.png', 403],
        ['no/such/folder.png', 403],
        ['in-link.png', 403],
        ['out/there.png', 403],
        ['out/missing.png', 403],
        ['out/no/such/folder.png', 403],
        [path.join(outside, 'there.png'), 403],
        [path.join(outside, 'missing.png'), 403],
    ];
    const p = await env.open({});
    const got = await p.page.evaluate(
        async ([d, all]) => {
            const out = [];
            for (const [name] of all) {
                const file = name.startsWith('/') ? name : d + '/' + name;
                out.push([name, (await fetch(window.__QV_BRIDGE__.fileUrl(file))).status]);
            }
            return out;
        },
        [dir, cases],
    );
    assert.deepEqual(got, cases);
});
