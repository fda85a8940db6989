#!/usr/bin/env bash
# Objects per second of a tree upload on loopback: `vok put -r` of FILES
# files of SIZE bytes in 20 folders into `vok serve`, then the unchanged
# re-run, and `vok sync` of the same tree into another prefix, each RUNS
# times (median reported). Usage: bench/tree/run.sh VOK [JOBS] [FILES] [SIZE] [RUNS]
set -euo pipefail
vok=$1
jobs=${2:-16}
files=${3:-2000}
size=${4:-4096}
runs=${5:-3}
scratch=$(mktemp -d)
server_pid=
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

export VOK_ACCESS_KEY_ID=benchkey
VOK_SECRET_ACCESS_KEY=$(head -c 18 /dev/urandom | base64)
export VOK_SECRET_ACCESS_KEY
export XDG_STATE_HOME=$scratch/state
"$vok" serve --port 0 > "$scratch/serve.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q 'host id:' "$scratch/serve.out" && break; sleep 0.1; done
host=$(sed -n 's/.*host id: \(localhost:[0-9]*\).*/\1/p' "$scratch/serve.out" | head -1)
[[ -n $host ]] || { cat "$scratch/serve.out"; exit 1; }

for ((i = 0; i < files; i++)); do
  mkdir -p "$scratch/tree/d$((i % 20))"
  head -c "$size" /dev/urandom > "$scratch/tree/d$((i % 20))/f$i"
done
[[ -s $scratch/errors ]] && tail -3 "$scratch/errors"

median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
seconds() { local start end; start=$(date +%s.%N); "$@" > /dev/null 2>> "$scratch/errors"; end=$(date +%s.%N); echo "$end - $start" | bc -l; }

for what in put rerun sync; do
  times=()
  for ((r = 0; r < runs; r++)); do
    case $what in
      put) t=$(seconds "$vok" --host "$host" put -r --jobs "$jobs" "$scratch/tree" "bench/put$r") ;;
      rerun) t=$(seconds "$vok" --host "$host" put -r --jobs "$jobs" "$scratch/tree" "bench/put0") ;;
      sync)
        if "$vok" sync --help 2>/dev/null | grep -q "Usage: vok sync"; then
          t=$(seconds "$vok" --host "$host" sync --jobs "$jobs" "$scratch/tree" "bench/sync$r")
        else
          t=0
        fi
        ;;
    esac
    times+=("$t")
  done
  m=$(printf '%s\n' "${times[@]}" | median)
  if [[ $m == 0 ]]; then
    printf '%-6s (not offered)\n' "$what"
  else
    printf '%-6s %8.3f s  %8.0f objects/s\n' "$what" "$m" "$(echo "$files / $m" | bc -l)"
  fi
done
[[ -s $scratch/errors ]] && tail -3 "$scratch/errors"
