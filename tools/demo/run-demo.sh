#!/usr/bin/env bash
# The demo run (tools/run.sh --demo): the stand-in game service on 127.0.0.1, and the launcher, built to sign in
# there, in a fresh home of its own with its own session bus and keyring, so nothing of the player's is touched.
# Everything it started stops when the launcher's window closes.
#
#   QV_DEMO_PORT   the service's port (default 47615; a new port rebuilds the demo's launcher)
#   QV_DEMO_JOBS   build jobs (default: every core)
set -euo pipefail
cd "$(dirname "$0")/../.."

port="${QV_DEMO_PORT:-47615}"
if [[ ! $port =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
    echo "run-demo.sh: QV_DEMO_PORT must be a port number, not $port" >&2
    exit 2
fi
host="127.0.0.1:$port"
jobs="${QV_DEMO_JOBS:-$(nproc)}"
demo_dir="$PWD/build-demo"
home="$demo_dir/demo-home"
mkdir -p "$demo_dir"
# One demo at a time: a second one would wipe the home of the first one under it. The lock goes with this script;
# what it starts gets the descriptor closed.
exec 9>"$demo_dir/demo.lock"
if ! flock -n 9; then
    echo "run-demo.sh: another demo run is going on; close its launcher window first" >&2
    exit 1
fi

bash tools/install-deps.sh run demo
# A build of its own: its launcher knows the service as its default server and release base, which a player's build
# must never carry.
cmake -S . -B "$demo_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_BUILD_DEMO=ON \
    -DQV_DEFAULT_HOST="$host" -DQV_RELEASE_BASE="http://$host/launcher-releases" >/dev/null
cmake --build "$demo_dir" -j "$jobs" --target quellmoor-vantor qv-demo-server

# A newcomer's first run every time: the home of the last demo goes. The wine prefix stays beside it, so only the
# first demo waits for wine to make one.
rm -rf -- "$home"
mkdir -p "$home"
own_install="$home/Games/Pennacor/Orvanhold"
export WINEPREFIX="$demo_dir/wine-prefix"

server_pid=
wine_pid=
# Asks a child to stop and gives it five seconds before it is killed.
stop_child() {
    kill "$1" 2>/dev/null || return 0
    for _ in $(seq 1 50); do
        kill -0 "$1" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
cleanup() {
    if [[ -n $server_pid ]]; then stop_child "$server_pid"; fi
    if [[ -n $wine_pid ]]; then stop_child "$wine_pid"; fi
    # The game's wine processes, of this prefix only.
    if command -v wineserver >/dev/null 2>&1; then wineserver -k 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

printed="$demo_dir/demo-server.out"
# The stand-in game goes by its folder: the launcher takes any process whose command line names the game for the game.
"$demo_dir/tools/demo/qv-demo-server" --port "$port" --game-dir "$demo_dir/demo" \
    --install "$own_install" >"$printed" 9>&- &
server_pid=$!
for _ in $(seq 1 100); do
    grep -qx ready "$printed" 2>/dev/null && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
if ! grep -qx ready "$printed" 2>/dev/null; then
    echo "run-demo.sh: the stand-in game service did not start (is port $port taken? set QV_DEMO_PORT)" >&2
    exit 1
fi
grep -vx ready "$printed"

# wine sets its prefix up at its first start; meanwhile the newcomer signs in. Without mono and gecko it asks nothing.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
if [[ ! -d $WINEPREFIX ]] && command -v wineboot >/dev/null 2>&1; then
    wineboot -i >/dev/null 2>&1 9>&- &
    wine_pid=$!
fi

cat <<TEXT

The launcher opens on its sign-in gate, its server already set to $host:
  1. sign in with the user and password above;
  2. first-time setup: it names the install above; "Set up & play" copies it and fetches the files the service serves;
  3. MATCH, Quick Match, a size, PLAY: the stand-in game plays a short match under wine, then the post-match card shows;
  4. after that match the service has a content patch out: Settings, "Check for updates" offers it.
Close the launcher's window to stop everything.

TEXT

# The player's folders stay out of it: every folder the launcher, the web engine and wine look at lies in the home.
env -u LOCALAPPDATA -u APPDATA -u ORVANE_GAME_DIR -u ProgramFiles -u 'ProgramFiles(x86)' -u ProgramW6432 \
    -u DBUS_SESSION_BUS_ADDRESS \
    HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    XDG_STATE_HOME="$home/.local/state" \
    dbus-run-session -- bash tools/demo/session.sh "$demo_dir/quellmoor-vantor" "$@" 9>&-
