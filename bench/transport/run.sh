#!/bin/sh
# Builds and runs the transport benchmark in a release build of its own.
# Usage: bench/transport/run.sh [--rounds N] [--mib M]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VOK_BENCH_BUILD:-$root/build-bench}
command -v curl >/dev/null || { echo "the curl program is needed" >&2; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOK_BUILD_TESTS=OFF \
  -DVOK_BUILD_TOOLS=OFF -DVOK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" --target transport_bench -j2 >/dev/null
exec "$build/bench/transport/transport_bench" "$@"
