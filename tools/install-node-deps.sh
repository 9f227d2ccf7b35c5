#!/usr/bin/env bash
# Installs the browser-test packages from the npm registry (no browser download: Debian's chromium is used).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -f tests/ui/package.json ]]; then
    if [[ ! -d tests/ui/node_modules ]]; then
        (cd tests/ui && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error ||
            PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --loglevel=error)
    fi
fi
