#!/usr/bin/env bash
# Builds and runs the data object's benchmarks in a release build: the
# throughput figures in one process, each peak-memory figure in a process of
# its own (VmHWM never goes down). Exits non-zero when a figure misses its goal.
# Usage: bench/objects/run.sh [--rounds N] [--mib M] [--parallel-mib M]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/common.sh"
build=${VOK_BENCH_BUILD:-$root/build-bench}
for tool in curl openssl; do
  command -v $tool >/dev/null || { echo "the $tool program is needed" >&2; exit 1; }
done
cmake -S "$root" -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=Release \
  -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_EXAMPLES=OFF >/dev/null || exit 1
cmake --build "$build" --target objects_bench vok-emulator -j "$(nproc)" >/dev/null || exit 1
bench=("$build/bench/objects/objects_bench")
emulator=(--emulator "$build/emulator/vok-emulator")
status=0
"${bench[@]}" throughput "${emulator[@]}" "$@" || status=1
"${bench[@]}" get-memory "${emulator[@]}" "$@" || status=1
"${bench[@]}" upload-memory "${emulator[@]}" "$@" || status=1
"${bench[@]}" download-memory "${emulator[@]}" "$@" || status=1
exit $status
