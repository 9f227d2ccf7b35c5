#!/usr/bin/env bash
# Regenerates ui/assets/cinzel.ttf (and its licence text) from the Cinzel npm package, with Debian's woff2 tools.
set -euo pipefail
cd "$(dirname "$0")/.."

package="@fontsource-variable/cinzel@5.3.0"
subset="cinzel-latin-wght-normal"

command -v woff2_decompress >/dev/null || { echo "woff2_decompress missing: apt-get install woff2" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack "$package" --silent >/dev/null && tar xzf ./*.tgz)
woff2_decompress "$work/package/files/$subset.woff2"
install -D -m 0644 "$work/package/files/$subset.ttf" ui/assets/cinzel.ttf
install -D -m 0644 "$work/package/LICENSE" config/fonts/OFL.txt
echo "ui/assets/cinzel.ttf: $(stat -c %s ui/assets/cinzel.ttf) bytes"
