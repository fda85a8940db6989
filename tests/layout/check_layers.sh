#!/usr/bin/env bash
# Fails when an object file of a lower folder of the library needs a symbol
# that only a higher folder defines: dependencies run one way, from files/
# and objects/ down to core/, support/, platform/ and types/.
#   check_layers.sh OBJECT_DIR   (the library's CMakeFiles/vok.dir)
set -euo pipefail
export LC_ALL=C
objects=$1
layers=(types platform support core objects files)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Strong definitions: symbol -> folder.
for layer in "${layers[@]}"; do
  [[ -d $objects/$layer ]] || continue
  find "$objects/$layer" -name '*.o' -print0 | xargs -0 -r nm --defined-only -g |
    awk -v l="$layer" 'NF == 3 && $2 ~ /^[TDBR]$/ { print $3, l }'
done | sort -u >"$tmp/defined"

status=0
for layer in "${layers[@]}"; do
  [[ -d $objects/$layer ]] || continue
  while IFS= read -r -d '' object; do
    nm -u "$object" | awk '{ print $NF }' | sort -u >"$tmp/needed"
    while read -r symbol owner; do
      if ((rank[$owner] > rank[$layer])); then
        echo "${object#"$objects"/} ($layer) needs $(c++filt "$symbol") from $owner/"
        status=1
      fi
    done < <(join "$tmp/needed" "$tmp/defined")
  done < <(find "$objects/$layer" -name '*.o' -print0)
done
exit $status
