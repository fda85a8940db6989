#!/usr/bin/env bash
# Fails unless the warning flags the library is built with make Clang report
# each lock misuse of LockMisuse.cpp by name, and nothing for the correct
# uses: a lock type that lost its attributes, or a build that lost
# -Wthread-safety, would otherwise let every unlocked access pass in silence.
#   check_lock_misuse.sh COMPILER INCLUDE_DIR SAMPLE [FLAGS...]
set -uo pipefail
compiler=$1 include=$2 sample=$3
shift 3
flags=("$@" -std=c++20 -fsyntax-only "-I$include")

# VOK_MISUSE value -> the diagnostic it must produce.
expected=(
  [1]="reading variable 'taken_' requires holding mutex 'mutex_'"
  [2]="writing variable 'taken_' requires holding mutex 'mutex_' exclusively"
  [3]="calling function 'addLocked' requires holding mutex 'mutex_' exclusively"
  [4]="reading variable 'values_' requires holding mutex 'mutex_'"
  [5]="acquiring mutex 'mutex_' that is already held"
  [6]="reading the value pointed to by 'shared_' requires holding mutex 'mutex_'"
  [7]="cannot call function 'add' while mutex 'mutex_' is held"
  [8]="mutex 'mutex_' is still held at the end of function"
  [9]="reading variable 'ownTurns_' requires holding thread role 'owner_'"
)

status=0
if ! out=$("$compiler" "${flags[@]}" "$sample" 2>&1) || [[ -n $out ]]; then
  echo "the correct uses do not compile cleanly:"
  echo "$out"
  status=1
fi
for misuse in "${!expected[@]}"; do
  out=$("$compiler" "${flags[@]}" -DVOK_MISUSE="$misuse" "$sample" 2>&1)
  if ! grep -qF -- "${expected[$misuse]}" <<<"$out"; then
    echo "misuse $misuse not reported as: ${expected[$misuse]}"
    echo "$out"
    status=1
  fi
done
((status == 0)) && echo "every misuse reported (${#expected[@]}), the correct uses pass"
exit $status
