#!/usr/bin/env bash
# Builds the vok program and runs `vok demo`: every operation of the library
# once, against an emulator started inside the demo's own process. Extra
# arguments go to vok (e.g. --verbose for the library's debug log).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
top=$PWD
build=${VOK_BUILD_DIR:-$top/build}

scripts/install-deps.sh
cmake -S "$top" -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# With the emulator's own program, so that `cmake --install` of this tree
# finds every program it installs.
cmake --build "$build" -j "$(nproc)" --target vok_cli vok-emulator
"$build/tools/vok" "$@" demo
