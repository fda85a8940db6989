#!/usr/bin/env bash
# Builds a release tree and runs every benchmark: MD5 in 100-byte pieces
# against one pass, the transport against the curl command on one emulator,
# the emulator against a loopback nginx (installed when missing), and against
# the curl and openssl commands on an emulator process: the data object's
# upload, get and five queued gets with their peak memory, and the resumable
# upload of a 1 GiB file with its peak memory and the store's cost per part;
# the data object's upload and get over TLS and over plain HTTP against the
# same commands; the blocking executor against plain libcurl handle reuse.
# Every benchmark runs; the exit status is 1 when the data object, the
# resumable upload or the TLS benchmark missed a goal.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
top=$PWD
build=${VOK_BENCH_BUILD:-$top/build-bench}

VOK_WITH_NGINX=1 scripts/install-deps.sh
# The MD5 half of the pair the uploads are held against.
command -v openssl >/dev/null || apt-get install -y --no-install-recommends openssl >/dev/null
cmake -S "$top" -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=Release -DVOK_BUILD_TESTS=OFF \
  -DVOK_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_md5 transport_bench \
  objects_bench files_bench tls_bench reuse_bench vok-emulator >/dev/null

echo "== MD5: 100-byte pieces against one pass (64 MiB)"
"$build/bench/support/bench_md5" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
echo "== transport against the curl command"
"$build/bench/transport/transport_bench"
echo "== emulator against nginx (curl, 256 MiB)"
bench/emulator/put_get_vs_nginx.sh "$build/emulator/vok-emulator"
status=0
echo "== data object against curl and openssl (256 MiB; 5 x 64 MiB queued)"
VOK_BENCH_BUILD="$build" bench/objects/run.sh || status=1
echo "== resumable upload of 1 GiB against curl and openssl"
VOK_BENCH_BUILD="$build" bench/files/run.sh || status=1
echo "== data object over TLS and over plain HTTP against curl and openssl (256 MiB)"
VOK_BENCH_BUILD="$build" bench/tls/run.sh || status=1
echo "== blocking executor against plain libcurl handle reuse"
VOK_BENCH=reuse VOK_BENCH_BUILD="$build" bench/transport/run.sh
exit $status
