#!/usr/bin/env bash
# Builds the library and runs the demo: a round trip against the embedded
# local emulator, with the library's log lines.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
top=$PWD
build=${VOK_BUILD_DIR:-$top/build}

scripts/install-deps.sh
cmake -S "$top" -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target vok_demo
"$build/examples/vok_demo" "$@"
