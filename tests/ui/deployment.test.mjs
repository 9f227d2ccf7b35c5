// The page as a build configured with another default host embeds it: a second build tree of its own with that
// host, of which only the page's bundle is built, read back out of the bundle and served to the browser. The gate,
// the settings view and the in-window menu then offer that host, as the back-end of the same build does.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { usePage, liveReplies, loadResult, assertNoErrors, REPO, UI_DIR } from './harness.mjs';

const HOST = 'play.example.test';
const TAG = /<meta name="qv-default-host" content="([^"]*)">/;
// Configuring takes a few seconds and the bundle about one; a loaded machine gets far more.
const STEP = { timeout: 300000, stdio: 'pipe' };

// The page's files as the other build embeds them, or why there are none.
const tree = { dir: null, ui: null, failed: null };
before(() => {
    tree.dir = mkdtempSync(path.join(os.tmpdir(), 'qv-ui-build-'));
    const build = path.join(tree.dir, 'build');
    try {
        const settings = [`-DQV_DEFAULT_HOST=${HOST}`, '-DQV_BUILD_TESTS=OFF', '-DQV_BUILD_BENCH=OFF'];
        execFileSync('cmake', ['-S', REPO, '-B', build, '-G', 'Ninja', ...settings], STEP);
        execFileSync('cmake', ['--build', build, '--target', 'qv_ui_bundle'], STEP);
        const bundle = path.join(build, 'generated', 'qv_resources.gresource');
        const ui = path.join(tree.dir, 'ui');
        const listed = execFileSync('gresource', ['list', bundle], STEP).toString().split('\n');
        const keys = listed.filter((k) => k.startsWith('/qv/ui/'));
        for (const key of keys) {
            const file = path.join(ui, key.slice('/qv/ui/'.length));
            mkdirSync(path.dirname(file), { recursive: true });
            writeFileSync(file, execFileSync('gresource', ['extract', bundle, key], STEP));
        }
        tree.ui = ui;
    } catch (e) {
        tree.failed = `${e.message}\n${e.stdout || ''}${e.stderr || ''}`;
    }
});
// Without the bundle the server has an empty folder to serve, and each test stops at its first line.
const env = usePage({ root: () => tree.ui || tree.dir });
after(() => {
    if (tree.dir) rmSync(tree.dir, { recursive: true, force: true });
});
const built = () => assert.ok(tree.ui, `the page's bundle of the other build: ${tree.failed}`);

test('the embedded page carries the build host in its head and is otherwise the page of ui/', () => {
    built();
    const embedded = readFileSync(path.join(tree.ui, 'index.html'), 'utf8');
    const source = readFileSync(path.join(UI_DIR, 'index.html'), 'utf8');
    assert.equal(TAG.exec(embedded)?.[1], HOST);
    assert.equal(embedded.replace(TAG, ''), source.replace(TAG, ''));
    const api = (dir) => readFileSync(path.join(dir, 'js', 'api.js'), 'utf8');
    assert.equal(api(tree.ui), api(UI_DIR));
});

test('a first start of the embedded page signs in against the build host', async () => {
    built();
    const p = await env.open({
        clock: true,
        bridge: {
            replies: liveReplies({
                load: { value: loadResult({ host: '' }) },
                gw_login: { value: { ok: false, screen_name: null, error: 'Wrong password.' } },
            }),
        },
    });
    await p.settle(5);
    assert.equal(await p.page.getAttribute('#liServer', 'placeholder'), HOST);
    assert.equal(await p.page.getAttribute('#stServer', 'placeholder'), HOST);
    assert.equal((await p.record()).settings.server, HOST);
    await p.page.fill('#liUser', 'hero');
    await p.page.fill('#liPass', 'pw');
    await p.page.click('#liGo');
    await p.settle(30);
    assert.deepEqual(
        (await p.invokes('gw_login')).map((a) => a.host),
        [HOST],
    );
    assertNoErrors(assert, p);
});

test('the in-window menu of the embedded page signs in against the build host when the game names none', async () => {
    built();
    const textures = path.join(env.files, 'game', 'Textures');
    cpSync(path.join(REPO, 'tests', 'fixtures', 'menu', 'Textures'), textures, { recursive: true });
    const p = await env.open({
        bridge: {
            replies: liveReplies({
                menu_init: { value: { found: true, game_dir: env.files, textures_dir: textures, host: '' } },
                gw_login: { value: { ok: true, screen_name: 'Hero', error: null } },
            }),
        },
        query: '#/menu/login',
    });
    const placed = () => document.querySelector('.mnu-panel')?.hidden === false;
    await p.page.waitForFunction(placed, null, { timeout: 10000 });
    await p.page.fill('.mnu-in[type=text]', 'hero');
    await p.page.fill('.mnu-in[type=password]', 'pw');
    await p.page.press('.mnu-in[type=password]', 'Enter');
    await p.page.waitForFunction(() => location.hash === '#/menu/main', null, { timeout: 10000 });
    assert.deepEqual(await p.invokes('gw_login'), [{ host: HOST, username: 'hero', password: 'pw' }]);
    assertNoErrors(assert, p);
});
