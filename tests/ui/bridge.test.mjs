// The host's bridge script over the harness's fake handler, and the texture scheme's stand-in: no file URL tells
// whether a file outside the allowed folder exists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { usePage } from './harness.mjs';

const env = usePage();

test('file URLs: a missing file and an existing one behind a link out of the folder get one refusal', async (t) => {
    const dir = path.join(env.files, 'probe', 'game', 'Textures');
    mkdirSync(dir, { recursive: true });
    writeFileSync(path.join(dir, 'ok.png'), 'png');
    const outside = mkdtempSync(path.join(os.tmpdir(), 'qv-ui-outside-'));
    t.after(() => rmSync(outside, { recursive: true, force: true }));
    writeFileSync(path.join(outside, 'there.png'), 'outside');
    symlinkSync(outside, path.join(dir, 'out'));
    const cases = [
        ['ok.png', 200],
        ['missing.png', 404],
        ['no/such/folder.png', 404],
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
