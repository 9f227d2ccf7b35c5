#!/usr/bin/env bash
# Inside the demo's private session bus: a keyring of its own, unlocked without a prompt (a locked one would ask for
# a password), then the program given; the keyring stops with it.
set -uo pipefail
keyring_pid=
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
    # Its sockets go to a folder of the demo's home, never beside the player's keyring.
    mkdir -p -m 0700 "$HOME/.keyring-run"
    XDG_RUNTIME_DIR="$HOME/.keyring-run" gnome-keyring-daemon --foreground --unlock --components=secrets \
        >/dev/null 2>&1 <<<"$(head -c 18 /dev/urandom | base64)" &
    keyring_pid=$!
fi
status=0
"$@" || status=$?
if [[ -n $keyring_pid ]]; then
    kill "$keyring_pid" 2>/dev/null
    wait "$keyring_pid" 2>/dev/null
fi
exit "$status"
