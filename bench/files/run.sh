#!/usr/bin/env bash
# Builds and runs the resumable-upload benchmarks in a release build: peak
# memory in a process of its own (VmHWM never goes down), then throughput
# with the store's cost per part. Exits non-zero when a figure misses its goal.
# Usage: bench/files/run.sh [--rounds N] [--mib M]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/common.sh"
build=${VOK_BENCH_BUILD:-$root/build-bench}
for tool in curl openssl; do
  command -v $tool >/dev/null || { echo "the $tool program is needed" >&2; exit 1; }
done
cmake -S "$root" -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=Release \
  -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_EXAMPLES=OFF >/dev/null || exit 1
cmake --build "$build" --target files_bench vok-emulator -j "$(nproc)" >/dev/null || exit 1
bench=("$build/bench/files/files_bench")
emulator=(--emulator "$build/emulator/vok-emulator")
status=0
"${bench[@]}" memory "${emulator[@]}" "$@" || status=1
"${bench[@]}" throughput "${emulator[@]}" "$@" || status=1
# Parts in flight, so block reads and digests overlap the sends.
"${bench[@]}" throughput "${emulator[@]}" --parts-in-flight 4 "$@" || status=1
# V4 against the token generator: 256 MiB in one request, then the
# resumable upload with 4 parts in flight (medians of 5 paired rounds). The
# file and the emulator's data in memory: a shared disk's writeback would
# decide a comparison of the client's CPU work.
signing_tmp=/dev/shm
[[ -d $signing_tmp && -w $signing_tmp ]] || signing_tmp=${TMPDIR:-/tmp}
TMPDIR=$signing_tmp "${bench[@]}" signing "${emulator[@]}" --single --mib 256 || status=1
TMPDIR=$signing_tmp "${bench[@]}" signing "${emulator[@]}" --parts-in-flight 4 "$@" || status=1
exit $status
