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

# Each file gets its own browser; files run side by side, tests within a file one after another.
exec node --test --test-concurrency="${QV_UI_JOBS:-4}" --test-timeout=120000 ./*.test.mjs
