#!/usr/bin/env bash
# Runs the front-end's browser tests (node's test runner, playwright-core driving Debian's chromium).
#   run.sh              every file, side by side
#   run.sh FILE...      the named files one after another (ctest runs each file as a test of its own this way)
set -euo pipefail
cd "$(dirname "$0")"

if [[ ! -x "${QV_CHROMIUM:-/usr/bin/chromium}" ]]; then
    echo "chromium is missing: run tools/install-deps.sh" >&2
    exit 1
fi
if [[ ! -d node_modules/playwright-core ]]; then
    # Several files may start at once on a fresh tree: one of them installs, the others wait for it.
    exec 9>.install.lock
    flock 9
    if [[ ! -d node_modules/playwright-core ]]; then
        PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
    fi
    exec 9>&-
fi

# The time limit is for a whole file: a guard against a stalled browser, generous enough for a loaded machine.
if (($#)); then
    exec node --test --test-concurrency=1 --test-timeout=600000 "$@"
fi
# Each file gets its own browser, which keeps about two cores busy: so files run side by side, half as many as
# there are cores (at least one), and tests within a file one after another.
cores="$(nproc)"
jobs="${QV_UI_JOBS:-$((cores / 2 > 1 ? cores / 2 : 1))}"
exec node --test --test-concurrency="$jobs" --test-timeout=600000 ./*.test.mjs
