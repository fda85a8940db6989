#!/usr/bin/env bash
# Checks that every C++ file of the project is clang-formatted and runs
# clang-tidy with the project's checks (.clang-tidy) on the library's
# sources. Any finding fails the run.
#   scripts/lint.sh [BUILD_DIR]   (a configured tree with compile_commands.json)
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD
build=${1:-$top/build}
jobs=${VOK_JOBS:-$(nproc)}
status=0

mapfile -t sources < <(git ls-files '*.cpp' '*.h' | grep -v '^fuzz/corpus/')
echo "== clang-format: ${#sources[@]} files"
if ! clang-format --dry-run --Werror "${sources[@]}" 2>"$build/format.log"; then
  grep -E '^[^ ].*(warning|error):' "$build/format.log" | cut -d: -f1 | sort -u | sed 's/^/not formatted: /'
  status=1
fi

if [[ ! -f $build/compile_commands.json ]]; then
  echo "no $build/compile_commands.json: configure the build first" >&2
  exit 1
fi
mapfile -t library < <(git ls-files 'types/*.cpp' 'support/*.cpp' 'platform/*.cpp' 'core/*.cpp' \
  'objects/*.cpp' 'files/*.cpp')
echo "== clang-tidy: ${#library[@]} library files"
if ! printf '%s\n' "${library[@]}" |
    xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
      --extra-arg=-Wno-unknown-warning-option \
      >"$build/tidy.log" 2>&1; then
  grep -E 'warning:|error:' "$build/tidy.log" | sort -u | head -60
  status=1
fi
((status == 0)) && echo "lint: clean"
exit $status
