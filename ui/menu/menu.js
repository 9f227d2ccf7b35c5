// The in-window game menu: the game's title, sign-in and hub screens drawn from the installed game's own
// textures on an 800 by 600 stage, shown while the address fragment begins "#/menu". A plain script that keeps
// to itself: it talks to the host's script global directly and shares nothing with the page's modules.
(() => {
    'use strict';

    const STAGE_W = 800;
    const STAGE_H = 600;
    // The launcher's own window size, restored when the menu is left.
    const LAUNCHER_SIZE = Object.freeze({ width: 1456, height: 910 });
    const FOCUS_MS = 30;
    const FULLSCREEN_FIT_MS = 60;
    const TOAST_MS = 3500;
    const SKIP_KEY = 'mnu_skip_login';
    // Texture pixels per stage pixel until the background is measured: the HD set is twice the stage.
    const DEFAULT_TEX_SCALE = 2;

    const TEX_BG = 'tex_mnu_title_bg.jpg';
    const TEX_LOGO = 'tex_mnu_title.png';
    const TEX_PANEL = 'tex_mnu_login.png';

    const ROUTE_LOGIN = '#/menu/login';
    const ROUTE_HUB = '#/menu/main';
    const ROUTE_TITLE = '#/menu';
    const ROUTE_OUT = '#/';

    const TEXT = Object.freeze({
        enterName: 'Enter a name.',
        skipNeedsPassword: 'Skip needs a password too.',
        loginFailed: 'Login failed.',
        skipLabel: 'Skip login (testing)',
        namePlaceholder: 'name',
        passwordPlaceholder: '\u2022\u2022\u2022\u2022',
        noBridge: 'The launcher\u2019s back-end is not available here.',
        later: ' \u2014 coming in a later version',
        skipped: (name) => `Skipped login \u2014 ${name} (testing)`,
        welcome: (name) => `Welcome, ${name}`,
    });

    // The page's built-in gateway host: the build's default host, placed once in the page's head.
    const DEFAULT_HOST = (() => {
        const meta = document.querySelector('meta[name="qv-default-host"]');
        return (meta && meta.getAttribute('content')) || '';
    })();

    // One record for the page's life.
    const state = {
        texturesDir: null,
        host: '',
        texScale: DEFAULT_TEX_SCALE,
        ready: false,
        session: null,
    };

    const view = document.getElementById('menu-view');
    const stage = document.getElementById('mnuStage');
    const fsButton = document.getElementById('mnuFs');
    const backButton = document.getElementById('mnuBack');
    const toastEl = document.getElementById('mnuToast');

    let initPromise = null;
    let shown = false;
    // Counts routings and screen builds, so that a late answer never acts for a screen that is gone.
    let routeSeq = 0;
    let screenSeq = 0;
    let toastTimer = null;
    // Images loaded ahead (hovered and pressed states) stay referenced while their screen lives.
    let preloaded = [];

    // ---- the host's script global ----------------------------------------------------------------------------

    const bridge = () => {
        const b = window.__QV_BRIDGE__;
        return b && typeof b.invoke === 'function' ? b : null;
    };

    function call(cmd, args) {
        const b = bridge();
        if (!b) return Promise.reject(TEXT.noBridge);
        try {
            return Promise.resolve(b.invoke(cmd, args));
        } catch (e) {
            return Promise.reject(e);
        }
    }

    // One operation of the current window; a promise that rejects when there is no window or no such operation.
    function winOp(name, ...args) {
        try {
            const b = bridge();
            const w = b && typeof b.currentWindow === 'function' ? b.currentWindow() : null;
            if (!w || typeof w[name] !== 'function') return Promise.reject(new Error(`no window operation ${name}`));
            return Promise.resolve(w[name](...args));
        } catch (e) {
            return Promise.reject(e);
        }
    }

    const failText = (e) => (typeof e === 'string' ? e : e && e.message ? String(e.message) : String(e));

    // ---- textures -------------------------------------------------------------------------------------------

    function texPath(name) {
        const dir = state.texturesDir;
        return dir + (dir.includes('\\') ? '\\' : '/') + name;
    }

    // The address of a texture: the texture scheme's URL of its file, the bare path without the host, and
    // nothing at all without a texture folder.
    function texUrl(name) {
        if (typeof state.texturesDir !== 'string' || state.texturesDir === '') return '';
        const file = texPath(name);
        const b = window.__QV_BRIDGE__;
        if (!b || typeof b.fileUrl !== 'function') return file;
        try {
            return String(b.fileUrl(file));
        } catch {
            return '';
        }
    }

    // An image element for a texture; `onSized` runs with the natural size each time a picture loads.
    function texImage(name, cls, onSized) {
        const img = document.createElement('img');
        img.className = cls;
        img.alt = '';
        img.draggable = false;
        if (onSized) {
            img.addEventListener('load', () => {
                if (img.naturalWidth > 0) onSized(img.naturalWidth, img.naturalHeight);
            });
        }
        const url = texUrl(name);
        if (url) img.src = url;
        return img;
    }

    function preload(url) {
        if (!url) return;
        const img = new Image();
        img.src = url;
        preloaded.push(img);
    }

    // Measures the background once: its natural width against the stage tells the texture set's scale.
    function measureBackground() {
        const url = texUrl(TEX_BG);
        if (!url) return Promise.resolve();
        return new Promise((resolve) => {
            const img = new Image();
            img.onload = () => {
                if (img.naturalWidth > 0) state.texScale = img.naturalWidth / STAGE_W;
                resolve();
            };
            img.onerror = () => resolve();
            img.src = url;
        });
    }

    // ---- initialisation ---------------------------------------------------------------------------------------

    function init() {
        if (!initPromise) {
            initPromise = call('menu_init', {})
                .then(
                    (r) => {
                        const rec = r !== null && typeof r === 'object' ? r : {};
                        state.texturesDir =
                            typeof rec.textures_dir === 'string' && rec.textures_dir !== '' ? rec.textures_dir : null;
                        state.host = typeof rec.host === 'string' ? rec.host : '';
                    },
                    () => {},
                )
                .then(() => measureBackground())
                .catch(() => {})
                .then(() => {
                    state.ready = true;
                });
        }
        return initPromise;
    }

    // ---- entering, leaving, fitting -----------------------------------------------------------------------------

    function fit() {
        if (!stage) return;
        const s = Math.min(window.innerWidth / STAGE_W, window.innerHeight / STAGE_H);
        stage.style.transform = `scale(${Number.isFinite(s) && s > 0 ? s : 1})`;
    }

    function fitSoon() {
        setTimeout(fit, FULLSCREEN_FIT_MS);
    }

    function enter() {
        if (shown) return;
        shown = true;
        document.body.classList.add('in-menu');
        if (view) view.hidden = false;
        winOp('setResizable', true)
            .catch(() => {})
            .then(() => winOp('maximize'))
            .catch(() => {});
        fit();
    }

    function leave() {
        if (!shown) return;
        shown = false;
        document.body.classList.remove('in-menu');
        if (view) view.hidden = true;
        clearScreen();
        // In order; the first step that fails ends the sequence.
        (async () => {
            if ((await winOp('isFullscreen')) === true) await winOp('setFullscreen', false);
            await winOp('unmaximize');
            await winOp('setResizable', false);
            await winOp('setSize', { ...LAUNCHER_SIZE });
            await winOp('center');
        })().catch(() => {});
    }

    // ---- routing ----------------------------------------------------------------------------------------------------

    const isMenu = (hash) => hash.startsWith(ROUTE_TITLE);

    async function route() {
        const seq = ++routeSeq;
        const hash = location.hash;
        if (!isMenu(hash)) {
            leave();
            return;
        }
        if (!state.ready) await init();
        // A later routing took over while the menu was being set up.
        if (seq !== routeSeq) return;
        enter();
        if (hash === ROUTE_LOGIN) buildSignIn();
        else if (hash === ROUTE_HUB) buildHub();
        else buildTitle();
        fit();
    }

    // Going to the fragment already shown rebuilds its screen: the address does not change, so no event comes.
    function go(hash) {
        if (location.hash === hash) route();
        else location.hash = hash;
    }

    // ---- screens -------------------------------------------------------------------------------------------------

    function clearScreen() {
        screenSeq++;
        preloaded = [];
        if (stage) stage.replaceChildren();
    }

    // Empties the stage and lays the background over it; answers the new screen's number.
    function newScreen() {
        clearScreen();
        if (stage) stage.append(texImage(TEX_BG, 'mnu-bg'));
        return screenSeq;
    }

    const px = (n) => `${n}px`;

    function texButton(base, label, action) {
        const urls = [1, 2, 3].map((n) => texUrl(`${base}_${n}.png`));
        const btn = document.createElement('button');
        btn.type = 'button';
        btn.className = 'mnu-btn';
        btn.setAttribute('aria-label', label);
        const img = texImage(`${base}_1.png`, 'mnu-btn-img', (w) => {
            img.style.width = px(w / state.texScale);
        });
        preload(urls[1]);
        preload(urls[2]);
        const show = (n) => {
            if (urls[n - 1] && img.getAttribute('src') !== urls[n - 1]) img.src = urls[n - 1];
        };
        btn.addEventListener('pointerenter', () => show(2));
        btn.addEventListener('pointerleave', () => show(1));
        btn.addEventListener('pointerdown', () => show(3));
        btn.addEventListener('pointerup', () => show(2));
        btn.addEventListener('click', (e) => {
            e.preventDefault();
            action();
        });
        btn.append(img);
        return btn;
    }

    function logo(top, factor) {
        const img = texImage(TEX_LOGO, 'mnu-logo', (w) => {
            img.style.width = px((w / state.texScale) * factor);
        });
        img.style.top = px(top);
        return img;
    }

    function column(top, buttons) {
        const col = document.createElement('div');
        col.className = 'mnu-col';
        col.style.top = px(top);
        col.append(...buttons);
        return col;
    }

    function buildTitle() {
        newScreen();
        stage.append(
            logo(46, 1),
            column(360, [
                texButton('tex_btn_t_l_log', 'Sign in', () => go(ROUTE_LOGIN)),
                texButton('tex_btn_t_l_play', 'Play', () => go(state.session ? ROUTE_HUB : ROUTE_LOGIN)),
            ]),
        );
    }

    const HUB_ENTRIES = [
        ['tex_btn_t_s_single', 'Single player'],
        ['tex_btn_t_s_multi', 'Multiplayer'],
        ['tex_btn_t_s_highs', 'High scores'],
        ['tex_btn_t_s_options', 'Options'],
        ['tex_btn_t_s_how', 'How to play'],
    ];

    function buildHub() {
        newScreen();
        const entries = HUB_ENTRIES.map(([base, label]) => texButton(base, label, () => toast(label + TEXT.later)));
        // Quitting the hub keeps the menu session.
        entries.push(texButton('tex_btn_t_s_quit', 'Quit', () => go(ROUTE_TITLE)));
        stage.append(logo(30, 0.7), column(210, entries));
    }

    function readSkip() {
        try {
            return localStorage.getItem(SKIP_KEY) === '1';
        } catch {
            return false;
        }
    }

    function writeSkip(on) {
        try {
            localStorage.setItem(SKIP_KEY, on ? '1' : '0');
        } catch {
            // Storage refused: the box still works for this screen.
        }
    }

    function buildSignIn() {
        const screen = newScreen();
        const panel = document.createElement('div');
        panel.className = 'mnu-panel';
        // Placed once the panel picture tells its size; without it nothing of the form shows.
        panel.hidden = true;

        const name = document.createElement('input');
        name.type = 'text';
        name.className = 'mnu-in';
        name.placeholder = TEXT.namePlaceholder;
        name.spellcheck = false;
        name.autocomplete = 'off';
        name.setAttribute('autocapitalize', 'off');
        name.setAttribute('autocorrect', 'off');
        name.setAttribute('aria-label', 'Name');

        const pass = document.createElement('input');
        pass.type = 'password';
        pass.className = 'mnu-in';
        pass.placeholder = TEXT.passwordPlaceholder;
        pass.setAttribute('aria-label', 'Password');

        const err = document.createElement('div');
        err.className = 'mnu-err';
        err.setAttribute('role', 'alert');

        const skipBox = document.createElement('input');
        skipBox.type = 'checkbox';
        skipBox.checked = readSkip();
        skipBox.addEventListener('change', () => writeSkip(skipBox.checked));
        const skipText = document.createElement('span');
        skipText.textContent = TEXT.skipLabel;
        const skip = document.createElement('label');
        skip.className = 'mnu-skip';
        skip.append(skipBox, skipText);

        let busy = false;
        const submitBtn = texButton('tex_btn_log_submit', 'Sign in', () => submit());
        const cancelBtn = texButton('tex_btn_log_cancel', 'Cancel', () => go(ROUTE_TITLE));
        const actions = document.createElement('div');
        actions.className = 'mnu-actions';
        actions.append(submitBtn, cancelBtn);

        const current = () => screen === screenSeq;
        // The name takes the focus shortly after the screen is built, or, when the panel's size is not known by
        // then, as soon as the form is placed and shown.
        let focusDue = false;

        async function submit() {
            if (busy) return;
            err.textContent = '';
            const host = state.host || DEFAULT_HOST;
            const user = name.value.trim();
            if (!user) {
                err.textContent = TEXT.enterName;
                name.focus();
                return;
            }
            if (skipBox.checked) {
                if (!pass.value) {
                    err.textContent = TEXT.skipNeedsPassword;
                    pass.focus();
                    return;
                }
                state.session = user;
                toast(TEXT.skipped(user));
                go(ROUTE_HUB);
                return;
            }
            busy = true;
            submitBtn.classList.add('busy');
            submitBtn.setAttribute('aria-disabled', 'true');
            try {
                const r = await call('gw_login', { host, username: user, password: pass.value });
                if (r !== null && typeof r === 'object' && r.ok === true) {
                    const shownName = typeof r.screen_name === 'string' && r.screen_name !== '' ? r.screen_name : user;
                    state.session = shownName;
                    // The player may have left this screen meanwhile: the session stands, the screen stays.
                    if (current()) {
                        toast(TEXT.welcome(shownName));
                        go(ROUTE_HUB);
                    }
                } else {
                    const e = r !== null && typeof r === 'object' ? r.error : null;
                    err.textContent = e !== null && e !== undefined && e !== '' ? String(e) : TEXT.loginFailed;
                }
            } catch (e) {
                err.textContent = failText(e);
            } finally {
                busy = false;
                submitBtn.classList.remove('busy');
                submitBtn.removeAttribute('aria-disabled');
            }
        }

        name.addEventListener('keydown', (e) => {
            if (e.key !== 'Enter') return;
            e.preventDefault();
            pass.focus();
        });
        pass.addEventListener('keydown', (e) => {
            if (e.key !== 'Enter') return;
            e.preventDefault();
            submit();
        });

        const art = texImage(TEX_PANEL, 'mnu-panel-img', (nw, nh) => {
            const w = nw / state.texScale;
            const h = nh / state.texScale;
            Object.assign(panel.style, {
                left: px((STAGE_W - w) / 2),
                top: px((STAGE_H - h) / 2),
                width: px(w),
                height: px(h),
            });
            const fontSize = px(Math.round(0.052 * h));
            for (const [input, top] of [
                [name, 0.235],
                [pass, 0.375],
            ]) {
                Object.assign(input.style, {
                    left: px(0.275 * w),
                    width: px(0.43 * w),
                    top: px(top * h),
                    height: px(0.085 * h),
                    fontSize,
                });
            }
            err.style.top = px(0.86 * h);
            err.style.width = px(w);
            actions.style.top = px(h - 24);
            skip.style.top = px(h + 40);
            const first = panel.hidden;
            panel.hidden = false;
            if (first && focusDue) name.focus();
        });
        panel.append(art, name, pass, err, actions, skip);
        stage.append(panel);

        setTimeout(() => {
            if (!current()) return;
            focusDue = true;
            name.focus();
        }, FOCUS_MS);
    }

    // ---- window controls, keys and the toast ---------------------------------------------------------------------

    async function isFullscreen() {
        try {
            return (await winOp('isFullscreen')) === true;
        } catch {
            return false;
        }
    }

    async function toggleFullscreen() {
        try {
            await winOp('setFullscreen', !(await isFullscreen()));
        } catch {
            // Refused: nothing changes.
        }
        fitSoon();
    }

    function toast(text) {
        if (!toastEl) return;
        toastEl.textContent = text;
        toastEl.classList.add('show');
        if (toastTimer !== null) clearTimeout(toastTimer);
        toastTimer = setTimeout(() => {
            toastTimer = null;
            toastEl.classList.remove('show');
        }, TOAST_MS);
    }

    if (fsButton) fsButton.addEventListener('click', () => toggleFullscreen());
    if (backButton) backButton.addEventListener('click', () => go(ROUTE_OUT));

    document.addEventListener('keydown', async (e) => {
        if (!shown || e.key !== 'Escape') return;
        e.preventDefault();
        if (await isFullscreen()) {
            try {
                await winOp('setFullscreen', false);
            } catch {
                // Refused: stays in full screen.
            }
            fitSoon();
        } else if (shown) {
            go(ROUTE_OUT);
        }
    });

    window.addEventListener('resize', () => {
        if (shown) fit();
    });
    window.addEventListener('hashchange', () => route());
    route();
})();
