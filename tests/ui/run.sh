#!/usr/bin/env bash
# Runs the front-end's browser tests (node's test runner, playwright-core driving Debian's chromium).
set -euo pipefail
cd "$(dirname "$0")"

if [[ ! -x "${QV_CHROMIUM:-/usr/bin/chromium}" ]]; then
    echo "chromium is missing: run tools/install-deps.sh" >&2
    exit 1
fi
if [[ ! -d node_modules/playwright-core ]]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi

# Each file gets its own browser, which keeps about two cores busy: so files run side by side, half as many as
# there are cores (at least one), and tests within a file one after another. tests/CMakeLists.txt reserves the
# same number of cores for this run. The time limit is for a whole file: a guard against a stalled browser, generous enough for a loaded machine.
cores="$(nproc)"
jobs="${QV_UI_JOBS:-$((cores / 2 > 1 ? cores / 2 : 1))}"
exec node --test --test-concurrency="$jobs" --test-timeout=600000 ./*.test.mjs
