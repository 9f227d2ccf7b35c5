#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test (C++ and browser) in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each phase says how long it took, so a slow run shows at once whether the installs, the build or the tests grew.
phase_start=$SECONDS
phase_done() {
    echo "test.sh: $1 took $((SECONDS - phase_start)) s" >&2
    phase_start=$SECONDS
}

bash tools/install-deps.sh build
phase_done "installing the build packages"
# The test tools and the browser tests' packages install while the build runs; their output is shown when one fails.
mkdir -p build
installs_log="build/install-test-deps.log"
installs_start=$SECONDS
(
    bash tools/install-deps.sh test && bash tools/install-node-deps.sh
    echo "test.sh: installing the test tools took $((SECONDS - installs_start)) s (beside the build)"
) >"$installs_log" 2>&1 &
installs=$!

jobs="$(nproc)"
# Tests on, whatever an earlier configure left in the cache.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=ON >/dev/null
phase_done "configuring"
cmake --build build -j "$jobs"
phase_done "building"

if ! wait "$installs"; then
    cat "$installs_log" >&2
    echo "test.sh: installing the test tools failed" >&2
    exit 1
fi
tail -n 1 "$installs_log" >&2
phase_done "waiting for the test tools"

# Tests that need a display or a session bus start their own Xvfb and dbus-daemon.
export NO_AT_BRIDGE=1
export AT_SPI_BUS_ADDRESS=unix:path=/nonexistent
# One job per core: heavy tests declare what they use (PROCESSORS, RESOURCE_LOCK), so ctest schedules them.
# A build that registered no tests is a failure, not a pass.
status=0
ctest --test-dir build --output-on-failure --no-tests=error -j "$jobs" --timeout 900 "$@" || status=$?
phase_done "running the tests"
exit "$status"
