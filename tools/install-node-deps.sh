#!/usr/bin/env bash
# Installs the browser tests' and the style gate's packages from the npm registry (no browser download: Debian's
# chromium is used).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -f tests/ui/package.json ]]; then
    # `npm ls` fails when a package of package.json is missing or at another version: a tree installed before the
    # lock file changed is brought up to it.
    if [[ ! -d tests/ui/node_modules ]] || ! (cd tests/ui && npm ls --depth=0 >/dev/null 2>&1); then
        (cd tests/ui && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error ||
            PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm install --no-audit --no-fund --loglevel=error)
    fi
fi
