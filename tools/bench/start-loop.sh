#!/usr/bin/env bash
# Starts the real launcher window again and again on a private desktop and records how each start ended: a
# hunt for rare crashes at start-up, not a test (nothing here decides pass or fail; the summary says what was seen).
#
# Usage: tools/bench/start-loop.sh [BUILD_DIR] [STARTS]
#   BUILD_DIR  the build folder holding quellmoor-vantor (default: build)
#   STARTS     how many starts (default 300), alternating a fresh home and one signed-in home
# Environment:
#   QV_LOOP_OUT      folder for the records (default: BUILD_DIR/start-loop-<stamp>)
#   QV_LOOP_HOLD_MS  how long the window stays open after the page's first command (default 1500)
#   QV_LOOP_LIMIT_S  longest wait for the first command before the start counts as stuck (default 20)
#   QV_LOOP_BUSY     number of busy loops of its own to load the machine (default 0, at most 1)
#   QV_LOOP_WRAP     a command the launcher is started under, e.g. "valgrind --error-exitcode=99"
#   QV_LOOP_KILL_WEB when set, the page's web process is killed that many ms after it shows up (before the
#                    page's first command, say 300), so every start also goes through the window's recovery from
#                    a crashed page. At 0 the engine itself gives up (it cannot read the new process's id).
#   QV_LOOP_KEEP     when set, the temporary folder (homes, keyring, logs) is kept and named at the end
#
# Each start runs with its own stderr file; a start is flagged when it ended by a signal, with a status other
# than 0, or printed one of the allocator's or toolkit's alarms. The summary goes to standard output and to
# summary.txt; one line per start goes to starts.tsv.
#
# Everything lives in one temporary folder: Xvfb listens on no TCP port, the session bus in the folder, the
# keyring keeps its files there, and the launcher's gateway calls go to a small fake on loopback (signed-in home)
# or to a closed loopback port through a proxy setting (fresh home), so nothing leaves the machine.
set -u
set -o pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
starts=${2:-300}
hold_ms=${QV_LOOP_HOLD_MS:-1500}
limit_s=${QV_LOOP_LIMIT_S:-20}
busy=${QV_LOOP_BUSY:-0}
wrap=${QV_LOOP_WRAP:-}
kill_web=${QV_LOOP_KILL_WEB:-}
launcher="$build/quellmoor-vantor"
out=${QV_LOOP_OUT:-$build/start-loop-$(date -u +%Y%m%dT%H%M%SZ)}

for tool in Xvfb dbus-daemon gnome-keyring-daemon openbox xdotool python3; do
    command -v "$tool" >/dev/null || { echo "start-loop: $tool is missing (tools/install-deps.sh)" >&2; exit 2; }
done
[ -x "$launcher" ] || { echo "start-loop: no launcher at $launcher" >&2; exit 2; }
mkdir -p "$out"
root=$(mktemp -d)
pids=()

cleanup() {
    local p
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    if [ -n "${QV_LOOP_KEEP:-}" ]; then
        echo "start-loop: kept $root" >&2
    else
        rm -rf "$root"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the private desktop ---------------------------------------------------------------------------------
mkdir -p "$root/run" "$root/bus" "$root/desk-home/.local/share"
chmod 700 "$root/run"
base_env=(PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$root/desk-home" XDG_RUNTIME_DIR="$root/run")

Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset 5>"$root/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do [ -s "$root/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$root/display")"
[ "$display" != ":" ] || { echo "start-loop: Xvfb did not start" >&2; exit 2; }

cat >"$root/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$root/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
env -i "${base_env[@]}" dbus-daemon --config-file="$root/bus.conf" --nofork --print-address=5 \
    5>"$root/bus-address" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do [ -s "$root/bus-address" ] && break; sleep 0.1; done
bus=$(head -n1 "$root/bus-address")
[ -n "$bus" ] || { echo "start-loop: dbus-daemon did not start" >&2; exit 2; }
desk_env=("${base_env[@]}" DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus" GDK_BACKEND=x11 NO_AT_BRIDGE=1
    AT_SPI_BUS_ADDRESS=unix:path=/nonexistent GTK_A11Y=none)

# A keyring unlocked from standard input, so that nobody is ever asked for a password.
printf 'start-loop-keyring' | env -i "${desk_env[@]}" gnome-keyring-daemon --foreground --unlock \
    --components=secrets >"$root/keyring.log" 2>&1 &
pids+=($!)
env -i "${desk_env[@]}" openbox --sm-disable >"$root/openbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
    env -i "${desk_env[@]}" xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
    sleep 0.1
done

# --- a fake gateway on loopback for the signed-in home -----------------------------------------------------
cat >"$root/gateway.py" <<'EOF'
import http.server, json, sys
class Fake(http.server.BaseHTTPRequestHandler):
    def answer(self):
        with open(sys.argv[1], "a") as seen:
            seen.write(self.command + " " + self.path + "\n")
        n = int(self.headers.get("Content-Length") or 0)
        if n: self.rfile.read(n)
        body = json.dumps({"ok": True, "token": "loop-token", "screen_name": "Looper", "friends": [],
                           "requests": [], "reachable": True, "gateway": True, "database": True,
                           "game_server": True, "players": 3}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    do_GET = do_POST = do_PUT = do_DELETE = answer
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Fake)
print(s.server_address[1], flush=True)
s.serve_forever()
EOF
python3 "$root/gateway.py" "$out/gateway-requests.txt" >"$root/gateway-port" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$root/gateway-port" ] && break; sleep 0.1; done
gateway="127.0.0.1:$(head -n1 "$root/gateway-port")"

# --- an optional busy loop of its own, bounded by the loop's own lifetime ----------------------------------
if [ "$busy" -ge 1 ]; then
    (end=$((SECONDS + 7200)); while [ $SECONDS -lt $end ]; do :; done) &
    pids+=($!)
fi

# --- one start ---------------------------------------------------------------------------------------------
title=$(python3 -c 'import json,sys; print([w for w in json.load(open(sys.argv[1]))["windows"] if w["label"]=="main"][0]["title"])' \
    "$here/config/window.json")

# Starts the launcher with HOME $1, waits for the first command, holds, closes the window the way a player does
# (Alt+F4 through the window manager), and answers "<status> <how it ended> <ms to first command>".
one_start() {
    local home=$1 err=$2 kill_at=${3-$kill_web}
    mkdir -p "$home/.local/share" "$home/.config" "$home/.cache"
    local env_run=("${desk_env[@]}" HOME="$home" XDG_DATA_HOME="$home/.local/share"
        XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" QV_STARTUP_MARKS=1
        all_proxy=http://127.0.0.1:9 ALL_PROXY=http://127.0.0.1:9 "no_proxy=127.0.0.1,localhost"
        "NO_PROXY=127.0.0.1,localhost" ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}")
    local t0
    t0=$(date +%s%N)
    # shellcheck disable=SC2086 # the wrapper is a command line of its own
    env -i "${env_run[@]}" setsid $wrap "$launcher" </dev/null >/dev/null 2>"$err" &
    local pid=$!
    local first=-1 i
    if [ -n "$kill_at" ]; then
        local web=
        for ((i = 0; i < limit_s * 50; i++)); do
            web=$(pgrep -P "$pid" -x WebKitWebProces | head -n1)
            [ -n "$web" ] && break
            sleep 0.02
        done
        if [ -n "$web" ]; then
            sleep "$(awk "BEGIN{print $kill_at/1000}")"
            kill -KILL "$web" 2>/dev/null
        fi
    fi
    for ((i = 0; i < limit_s * 20; i++)); do
        if grep -q "^startup-mark first-command" "$err" 2>/dev/null; then
            first=$((($(date +%s%N) - t0) / 1000000))
            break
        fi
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    local how=closed
    if kill -0 "$pid" 2>/dev/null; then
        [ "$first" -lt 0 ] && how=stuck
        sleep "$(awk "BEGIN{print $hold_ms/1000}")"
        if kill -0 "$pid" 2>/dev/null; then
            local wid
            wid=$(env -i "${desk_env[@]}" timeout 5 xdotool search --all --pid "$pid" --name "^$title\$" 2>/dev/null | head -n1)
            [ -n "$wid" ] && env -i "${desk_env[@]}" timeout 5 xdotool windowactivate --sync "$wid" key alt+F4 \
                >/dev/null 2>&1
            for ((i = 0; i < 100 && $(kill -0 "$pid" 2>/dev/null && echo 1 || echo 0); i++)); do sleep 0.05; done
            if kill -0 "$pid" 2>/dev/null; then
                [ "$how" = closed ] && how=term
                kill -TERM -- "-$pid" 2>/dev/null
                for ((i = 0; i < 100 && $(kill -0 "$pid" 2>/dev/null && echo 1 || echo 0); i++)); do sleep 0.05; done
                if kill -0 "$pid" 2>/dev/null; then
                    how=killed
                    kill -KILL -- "-$pid" 2>/dev/null
                fi
            fi
        fi
    else
        how=died
    fi
    wait "$pid"
    local st=$?
    # What the launcher left behind in its process group (the web engine's helpers) goes too.
    kill -KILL -- "-$pid" 2>/dev/null
    echo "$st $how $first"
}

# --- the loop ----------------------------------------------------------------------------------------------
signed="$root/signed-home"
pattern='pas panic|deallocation did fail|Alloc bit not set|CRITICAL|Segmentation|AddressSanitizer|ERROR: |runtime error|Invalid (read|write|free)|Conditional jump'
printf 'n\tkind\tstatus\tended\tfirst_ms\talarms\n' >"$out/starts.tsv"
# The signed-in home: one start of its own (not counted, its page process left alone) makes the page write its record, which is then given a
# session at the fake gateway.
one_start "$signed" "$out/seed-start.stderr" "" >"$out/seed-start.txt"
python3 "$here/tools/bench/start-loop-seed.py" "$signed" "$gateway" >"$out/seed.log" 2>&1 ||
    { echo "start-loop: the signed-in home was not seeded (see $out/seed.log)" >&2; exit 2; }
for ((n = 1; n <= starts; n++)); do
    if ((n % 2 == 1)); then
        kind=fresh
        home="$root/fresh-home"
        rm -rf "$home"
    else
        kind=signed
        home=$signed
    fi
    err="$out/start-$n-$kind.stderr"
    read -r st how first < <(one_start "$home" "$err")
    alarms=$(grep -Ec "$pattern" "$err")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$n" "$kind" "$st" "$how" "$first" "$alarms" >>"$out/starts.tsv"
    if [ "$alarms" -eq 0 ] && [ "$how" = closed ] && [ "$st" -eq 0 ]; then rm -f "$err"; fi
    printf '\rstart %d/%d (%s): status %s, %s, first command %s ms, alarms %s   ' "$n" "$starts" "$kind" "$st" \
        "$how" "$first" "$alarms" >&2
done
echo >&2

{
    echo "starts: $starts ($(grep -c $'\tfresh\t' "$out/starts.tsv") fresh, $(grep -c $'\tsigned\t' "$out/starts.tsv") signed-in)"
    echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "ended by (status, how):"
    awk -F'\t' 'NR > 1 {print "  " $2 ": status " $3 ", " $4}' "$out/starts.tsv" | sort | uniq -c
    echo "starts with alarms on stderr: $(awk -F'\t' 'NR > 1 && $6 > 0' "$out/starts.tsv" | wc -l)"
    echo "alarm lines by kind:"
    cat "$out"/start-*.stderr 2>/dev/null | grep -Eo "$pattern" | sort | uniq -c
    echo "requests the fake gateway answered (signed-in home): $(wc -l <"$out/gateway-requests.txt" 2>/dev/null || echo 0)"
    echo "first command (ms): $(awk -F'\t' 'NR > 1 && $5 >= 0 {s += $5; c++; if ($5 > m) m = $5} END {if (c) printf "mean %d, max %d over %d", s / c, m, c}' "$out/starts.tsv")"
} | tee "$out/summary.txt"
