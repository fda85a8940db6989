#!/usr/bin/env bash
# Builds a release tree and runs every benchmark: MD5 in 100-byte pieces
# against one pass, the transport against the curl command on one emulator,
# and the emulator against a loopback nginx (installed when missing).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
top=$PWD
build=${VOK_BENCH_BUILD:-$top/build-bench}

VOK_WITH_NGINX=1 scripts/install-deps.sh
cmake -S "$top" -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=Release -DVOK_BUILD_TESTS=OFF \
  -DVOK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_md5 transport_bench vok-emulator >/dev/null

echo "== MD5: 100-byte pieces against one pass (64 MiB)"
"$build/bench/support/bench_md5" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "== transport against the curl command"
"$build/bench/transport/transport_bench"
echo "== emulator against nginx (curl, 256 MiB)"
bench/emulator/put_get_vs_nginx.sh "$build/emulator/vok-emulator"
