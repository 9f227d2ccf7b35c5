#!/usr/bin/env bash
# Makes the built-in windowed delta and its digests (data/windowed.bsdiff, data/windowed.json) with bsdiff.
#
#   tools/make-windowed-delta.sh [BASE_EXE WINDOWED_EXE]
#
# Without arguments it uses the committed stand-in pair in tests/fixtures/windowed; with the real
# OrvaneMP.exe and OrvaneMP_Windowed.exe of the game version the launcher is built for, it drops in the
# real delta.
set -euo pipefail
cd "$(dirname "$0")/.."

base="${1:-tests/fixtures/windowed/OrvaneMP.exe}"
windowed="${2:-tests/fixtures/windowed/OrvaneMP_Windowed.exe}"
command -v bsdiff >/dev/null || { echo "bsdiff is not installed (tools/install-deps.sh)" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
bsdiff "$base" "$windowed" "$tmp/windowed.bsdiff"
bspatch "$base" "$tmp/check" "$tmp/windowed.bsdiff"
cmp -s "$tmp/check" "$windowed" || { echo "bspatch does not reproduce $windowed" >&2; exit 1; }

base_sha="$(sha256sum "$base" | cut -d' ' -f1)"
windowed_sha="$(sha256sum "$windowed" | cut -d' ' -f1)"
printf '{\n  "base_sha256": "%s",\n  "windowed_sha256": "%s"\n}\n' "$base_sha" "$windowed_sha" >"$tmp/windowed.json"
mv "$tmp/windowed.bsdiff" data/windowed.bsdiff
mv "$tmp/windowed.json" data/windowed.json
echo "data/windowed.bsdiff: $(stat -c %s data/windowed.bsdiff) bytes; base $base_sha; windowed $windowed_sha"
