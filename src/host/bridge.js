// The page's script global, injected by the host into the top frame at document start.
// Commands travel through the script message handler "qv" with reply; every reply is an envelope
// {ok: true, value} or {ok: false, error: "text"} so that a rejection is a plain string, never an Error.
// Messages and envelopes cross as JSON text: the host knows a message's size before it reads any of it, and an
// answer becomes a value here, by JSON's own rules (a member named "__proto__" is a member like any other).
(() => {
    'use strict';
    if (window.__QV_BRIDGE__) return;

    // A lookup holds up the page's start, so it is given seconds; without an answer by then there is no token.
    const TOKEN_TIMEOUT_MS = 4000;
    // Storing or clearing may wait on the desktop asking the player for the keyring's password: the host gives that
    // prompt minutes and always answers, so this is only the last guard, a little beyond the host's own limits.
    const TOKEN_CHANGE_TIMEOUT_MS = 6 * 60 * 1000;
    const STORE_SILENT = 'the secret store did not answer';
    // Taken before any of the page's scripts run.
    const toText = JSON.stringify;
    const fromText = JSON.parse;
    const handler = () => window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qv;
    const message = (err) => (typeof err === 'string' ? err : String(err && err.message ? err.message : err));

    function post(msg) {
        const h = handler();
        if (!h) return Promise.reject('bridge unavailable');
        let text;
        try {
            text = toText(msg);
        } catch (err) {
            return Promise.reject(message(err));
        }
        return Promise.resolve(h.postMessage(text)).then(
            (raw) => {
                let env = null;
                try {
                    env = typeof raw === 'string' ? fromText(raw) : null;
                } catch {
                    env = null;
                }
                if (env === null || typeof env !== 'object') return Promise.reject('bad answer');
                if (env.ok === true) return env.value === undefined ? null : env.value;
                return Promise.reject(typeof env.error === 'string' ? env.error : String(env.error));
            },
            (err) => Promise.reject(message(err)),
        );
    }

    // event name -> Map(id -> handler)
    const listeners = new Map();
    let nextId = 1;

    function withTimeout(promise, fallback, ms) {
        return new Promise((resolve) => {
            const timer = setTimeout(() => resolve(fallback), ms);
            promise.then(
                (v) => {
                    clearTimeout(timer);
                    resolve(v);
                },
                () => {
                    clearTimeout(timer);
                    resolve(fallback);
                },
            );
        });
    }

    // A time limit for an operation whose failure the page must hear of: a store that does not answer has not
    // stored anything either.
    function withDeadline(promise, ms) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => reject(STORE_SILENT), ms);
            promise.then(
                (v) => {
                    clearTimeout(timer);
                    resolve(v);
                },
                (err) => {
                    clearTimeout(timer);
                    reject(message(err));
                },
            );
        });
    }

    const lookupToken = () =>
        withTimeout(
            post({ kind: 'token', op: 'get' }).then((v) => (typeof v === 'string' && v ? v : null)),
            null,
            TOKEN_TIMEOUT_MS,
        );

    // With a saved session the page's first question to the secret store is asked here, at document start, so
    // that the store answers while the page's files still load instead of holding up the page's modules. The
    // test is the page's own: a saved record that is an object with a session object. A first start never
    // reaches the secret store.
    const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
    let earlyToken = null;
    try {
        const saved = JSON.parse(window.localStorage.getItem('qv.save'));
        if (isObj(saved) && isObj(saved.session)) earlyToken = lookupToken();
    } catch {
        earlyToken = null;
    }

    function windowOp(op, args) {
        return post({ kind: 'window', op, args: args === undefined ? {} : args });
    }

    const currentWindow = Object.freeze({
        label: 'main',
        minimize: () => windowOp('minimize'),
        close: () => windowOp('close'),
        startDragging: () => windowOp('start_dragging'),
        toggleMaximize: () => windowOp('toggle_maximize'),
        maximize: () => windowOp('maximize'),
        unmaximize: () => windowOp('unmaximize'),
        center: () => windowOp('center'),
        isFullscreen: () => windowOp('is_fullscreen'),
        isMaximized: () => windowOp('is_maximized'),
        setFullscreen: (on) => windowOp('set_fullscreen', { value: !!on }),
        setResizable: (on) => windowOp('set_resizable', { value: !!on }),
        setSize: (size) => windowOp('set_size', { width: size && size.width, height: size && size.height }),
        innerSize: () => windowOp('inner_size'),
        outerSize: () => windowOp('outer_size'),
        scaleFactor: () => windowOp('scale_factor'),
        // Any other framework operation: refused by the host unless the page is granted it.
        call: (op, args) => windowOp(op, args),
    });

    const bridge = {
        invoke(cmd, args) {
            return post({ kind: 'invoke', cmd: String(cmd), args: args === undefined || args === null ? {} : args });
        },
        listen(event, fn) {
            const name = String(event);
            const id = nextId++;
            if (!listeners.has(name)) listeners.set(name, new Map());
            listeners.get(name).set(id, fn);
            return Promise.resolve(() => {
                const m = listeners.get(name);
                if (m) m.delete(id);
            });
        },
        currentWindow() {
            return currentWindow;
        },
        // A local file under the allowed texture folder, as the page may load it.
        fileUrl(path) {
            const p = String(path);
            return 'qv-file://localhost' + p.split('/').map(encodeURIComponent).join('/');
        },
        tokenGet() {
            // The answer asked for at document start serves the first question; any later one asks again.
            const early = earlyToken;
            earlyToken = null;
            return early || lookupToken();
        },
        // Rejects with the store's text when the token was not stored: the sign-in then ends with this run.
        tokenSet(token) {
            earlyToken = null;
            return withDeadline(
                post({ kind: 'token', op: 'set', token: String(token) }).then(() => undefined),
                TOKEN_CHANGE_TIMEOUT_MS,
            );
        },
        tokenClear() {
            earlyToken = null;
            return withTimeout(
                post({ kind: 'token', op: 'clear' }).then(() => undefined),
                undefined,
                TOKEN_CHANGE_TIMEOUT_MS,
            );
        },
        // The page could not start: the host writes the reason to the launcher's log.
        pageFailed(reason) {
            return post({ kind: 'page', op: 'failed', reason: String(reason) }).then(() => undefined);
        },
        // Called by the host to deliver an event; each handler gets {event, payload}.
        __emit(event, payload) {
            const m = listeners.get(String(event));
            if (!m) return;
            for (const fn of Array.from(m.values())) {
                try {
                    fn({ event: String(event), payload });
                } catch (e) {
                    console.error(e);
                }
            }
        },
    };

    Object.defineProperty(window, '__QV_BRIDGE__', {
        value: Object.freeze(bridge),
        writable: false,
        configurable: false,
    });
})();
