#!/usr/bin/env bash
# Builds the library and runs the demo: a round trip against the embedded
# local emulator, with the library's log lines.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${VOK_BUILD_DIR:-$top/build}

scripts/install-deps.sh
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vok_demo
"$build/examples/vok_demo" "$@"
