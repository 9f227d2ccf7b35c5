// The page's first two requests, sent while the head is read.
//
// The news and the first service-status probe need only the saved server, but every module script waits until the
// style sheets have been read, which holds a first command up by some 60 ms. So on a start without a saved session
// this plain script, run before the sheets, sends both; the news module and the entry take each over when they would
// send it to the same server, and otherwise send their own. The saved server is read as state.js reads it, the
// built-in default in its place.
(() => {
    const bridge = window.__QV_BRIDGE__;
    if (!bridge || typeof bridge.invoke !== 'function' || document.hidden) return;
    const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
    let saved = null;
    try {
        saved = JSON.parse(localStorage.getItem('qv.save'));
    } catch {
        saved = null;
    }
    // With a saved session the start-up waits for the secret store before its first command, these two included.
    const session = isObj(saved) ? saved.session : null;
    if (isObj(session) && typeof session.name === 'string' && session.name !== '') return;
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
