#!/usr/bin/env bash
# Checks that every C++ file of the project is clang-formatted, that the
# library, the emulator and the tools lock only through vok::Mutex (whose
# annotations Clang checks), that the public headers hold no private state
# beyond one pointer per handle, that the functions of tools/ are at most 80
# lines, and runs clang-tidy with the project's checks (.clang-tidy) on the
# library's sources. Any finding fails the run.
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

# The standard mutexes carry no capability attribute, so state guarded by
# one escapes the analysis. Tests, benchmarks and examples may use them.
mapfile -t unchecked < <(git grep -n -E 'std::(recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex\b' \
  -- include types support platform core objects files emulator tools \
  ':!include/vok/VOKThreadSafety.h')
echo "== standard mutexes outside vok/VOKThreadSafety.h: ${#unchecked[@]}"
if ((${#unchecked[@]} > 0)); then
  printf 'use vok::Mutex: %s\n' "${unchecked[@]}"
  status=1
fi

# A handle's private state lives behind its one pointer, so the installed
# headers change only when the API does. Data members are named with a
# trailing underscore; in a private or protected section of a public header
# the only one allowed is the Impl pointer. Value records keep their fields.
values='VOKTypes.h|VOKRange.h|VOKPart.h|VOKURLRequest.h|VOKHTTPResponse.h|VOKThreadSafety.h'
mapfile -t state < <(for header in include/vok/*.h; do
  [[ $(basename "$header") =~ ^($values)$ ]] && continue
  awk -v file="$header" '
    /^ *(private|protected):/ { hidden = 1; next }
    /^ *public:/ || /^(class|struct) / || /^};/ { hidden = 0 }
    hidden && !/^ *\/\// && /[A-Za-z0-9]_( VOK_[A-Z_]+\([^)]*\))? *(=[^;]*|\{[^;]*\})?;/ &&
      !/^ *std::(unique|shared)_ptr<Impl> impl_;$/ { print file ":" FNR ": " $0 }
  ' "$header"
done)
echo "== private state in public headers: ${#state[@]}"
if ((${#state[@]} > 0)); then
  printf 'keep it behind the Impl pointer: %s\n' "${state[@]}"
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
# The program's functions stay short enough to read at once.
mapfile -t tools < <(git ls-files 'tools/*.cpp')
echo "== functions of tools/ over 80 lines"
if ! printf '%s\n' "${tools[@]}" |
    xargs -P "$jobs" -n 4 clang-tidy -p "$build" --quiet --warnings-as-errors='*' \
      --config="{Checks: '-*,readability-function-size', CheckOptions: [{key: readability-function-size.LineThreshold, value: 80}]}" \
      --extra-arg=-Wno-unknown-warning-option >"$build/length.log" 2>&1; then
  grep -E 'warning:|error:' "$build/length.log" | sort -u | head -20
  status=1
fi
((status == 0)) && echo "lint: clean"
exit $status
