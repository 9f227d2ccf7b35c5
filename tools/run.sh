#!/usr/bin/env bash
# Installs what the launcher needs, builds it and starts it; arguments go to the launcher (e.g. --sync HOST).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
# A folder of its own: a build without tests must not leave build/ configured without them for tools/test.sh.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target quellmoor-vantor
exec ./build-run/quellmoor-vantor "$@"
