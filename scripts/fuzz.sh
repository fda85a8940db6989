#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and runs each
# for a bounded time over a scratch copy of its seed corpus in fuzz/corpus.
# VOK_FUZZ_SECONDS sets the time per target (default 60); run longer with,
# for example: VOK_FUZZ_SECONDS=3600 scripts/fuzz.sh fuzz_error_document
# A crash, a leak or a timeout fails the run and leaves the input in
# $build/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
top=$PWD
build=${VOK_FUZZ_BUILD_DIR:-$top/build-fuzz}
seconds=${VOK_FUZZ_SECONDS:-60}

VOK_WITH_CLANG=1 scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S "$top" -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVOK_BUILD_FUZZ=ON -DVOK_SANITIZE=address -DVOK_WERROR=ON -DVOK_BUILD_TESTS=OFF \
  -DVOK_BUILD_BENCH=OFF -DVOK_BUILD_EMULATOR=OFF -DVOK_BUILD_TOOLS=OFF -DVOK_BUILD_EXAMPLES=OFF \
  >/dev/null
cmake --build "$build" -j "${VOK_JOBS:-$(nproc)}"

targets=("$@")
if ((${#targets[@]} == 0)); then
  for t in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$t")"); done
fi
mkdir -p "$build/artifacts"
status=0
for target in "${targets[@]}"; do
  seeds=$top/fuzz/corpus/${target#fuzz_}
  work=$(mktemp -d)
  cp -r "$seeds/." "$work/" 2>/dev/null || true
  echo "== $target: ${seconds}s, $(find "$work" -type f | wc -l) seeds"
  if ! "$build/fuzz/$target" "$work" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" 2>"$build/$target.log"; then
    echo "$target FAILED; see $build/$target.log" >&2
    tail -40 "$build/$target.log" >&2
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/$target.log" || true
  echo "corpus after run: $(find "$work" -type f | wc -l) inputs"
  rm -rf "$work"
done
exit $status
