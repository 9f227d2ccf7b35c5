#!/usr/bin/env bash
# Installs what the launcher needs, builds it and starts it; arguments go to the launcher (e.g. --sync HOST).
# With --demo it starts the whole road on this machine instead: a stand-in game service, a home of its own and a
# launcher built to sign in there (tools/demo/run-demo.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ ${1:-} == --demo ]]; then
    shift
    exec bash tools/demo/run-demo.sh "$@"
fi
# What a player's run needs, no test tools.
bash tools/install-deps.sh run
# A folder of its own: a build without tests must not leave build/ configured without them for tools/test.sh.
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target quellmoor-vantor
exec ./build-run/quellmoor-vantor "$@"
