// The head's one plain script, run before the style sheets and the body are read: it reads the saved record once and
// starts the page one of two ways.
//
// - A saved session (one with a name; state.js and the session restore read it the same way): the page never draws
//   the sign-in gate. The token comes from the secret store, and the start-up that hides the gate waits for it, so
//   until then the gate would stand over a player who is signed in. This marks the root, and the sheet keeps the gate
//   closed under the mark; the first word of the gate's own state (shown or hidden) ends it. The start-up's first
//   commands wait for the secret store too.
// - No saved session: the news and the first service-status probe need only the saved server, but every module
//   script waits until the style sheets have been read, which holds a first command up by some 60 ms. So both are
//   sent from here; the news module and the entry take each over when they would send it to the same server, and
//   otherwise send their own. The saved server is read as state.js reads it, the built-in default in its place.
(() => {
    const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
    let saved = null;
    try {
        saved = JSON.parse(localStorage.getItem('qv.save'));
    } catch {
        return;
    }
    const session = isObj(saved) ? saved.session : null;
    if (isObj(session) && typeof session.name === 'string' && session.name !== '') {
        document.documentElement.classList.add('resumed');
        return;
    }
    const bridge = window.__QV_BRIDGE__;
    if (!bridge || typeof bridge.invoke !== 'function' || document.hidden) return;
    const settings = isObj(saved) && isObj(saved.settings) ? saved.settings : {};
    const fallback = document.querySelector('meta[name="qv-default-host"]')?.getAttribute('content') || '';
    const server = Object.prototype.hasOwnProperty.call(settings, 'server') ? settings.server : fallback;
    if (typeof server !== 'string' || server.trim() === '') return;
    const sent = {};
    const send = (cmd, host) => {
        let answer;
        try {
            answer = Promise.resolve(bridge.invoke(cmd, { host }));
        } catch (err) {
            answer = Promise.reject(err);
        }
        // Read by the module that takes it over; a page that failed to start leaves it unread.
        answer.catch(() => {});
        sent[cmd] = { host, answer };
    };
    send('news', server);
    send('status', server.trim());
    window.__qvFirstRequests = sent;
})();
