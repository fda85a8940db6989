#!/bin/sh
# Builds and runs the transport benchmarks in a release build of their own.
# Usage: bench/transport/run.sh [--rounds N] [--mib M]
#        VOK_BENCH=reuse bench/transport/run.sh [--rounds N] [--requests N] [--small N] [--kib K]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${VOK_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOK_BUILD_TESTS=OFF \
  -DVOK_BUILD_TOOLS=OFF -DVOK_BUILD_EXAMPLES=OFF >/dev/null
if [ "${VOK_BENCH:-}" = reuse ]; then
  cmake --build "$build" --target reuse_bench -j2 >/dev/null
  exec "$build/bench/transport/reuse_bench" "$@"
fi
command -v curl >/dev/null || { echo "the curl program is needed" >&2; exit 1; }
cmake --build "$build" --target transport_bench -j2 >/dev/null
exec "$build/bench/transport/transport_bench" "$@"
