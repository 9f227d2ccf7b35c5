// Before the first frame: a page that starts with a saved session never draws the sign-in gate.
//
// The token of a saved session comes from the secret store, and the start-up that hides the gate waits for it: until
// then the gate would stand over a player who is signed in. The saved record itself is known at once, so this plain
// script, run by the head before the body is read and so before any frame, marks the root when the record holds a
// session the page keeps (one with a name; state.js and the session restore read it the same way), and the sheet
// keeps the gate closed under the mark. The first word of the gate's own state (shown or hidden) ends the mark.
(() => {
    let saved = null;
    try {
        saved = JSON.parse(localStorage.getItem('qv.save'));
    } catch {
        return;
    }
    const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
    const session = isObj(saved) ? saved.session : null;
    if (isObj(session) && typeof session.name === 'string' && session.name !== '') {
        document.documentElement.classList.add('resumed');
    }
})();
