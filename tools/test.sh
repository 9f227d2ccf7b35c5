#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test (C++ and browser) in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
bash tools/install-node-deps.sh

jobs="$(nproc)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

# Tests that need a display or a session bus start their own Xvfb and dbus-daemon.
export NO_AT_BRIDGE=1
export AT_SPI_BUS_ADDRESS=unix:path=/nonexistent
ctest --test-dir build --output-on-failure -j "$((jobs > 2 ? jobs : 4))" --timeout 900 "$@"
