// The in-window game menu: a plain script that keeps to itself; it shows only at addresses beginning "#/menu".
(() => {
    'use strict';
    const isMenu = () => location.hash.startsWith('#/menu');
    function apply() {
        const on = isMenu();
        document.body.classList.toggle('in-menu', on);
        const view = document.getElementById('menu-view');
        if (view) view.hidden = !on;
    }
    window.addEventListener('hashchange', apply);
    apply();
})();
