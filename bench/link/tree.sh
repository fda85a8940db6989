#!/usr/bin/env bash
# The `vok` program against its peers on everyday work, over the delayed
# link of scripts/link.sh (or on loopback): a big upload with the defaults
# against `curl -T` (emulator at the far end) and against Debian's awscli
# under the S3-style profile (Ceph at the far end); a tree of small files
# with `vok put -r --jobs 16` (and `vok sync` where the program has it)
# against `rclone copy --transfers 16`, beside the ceiling of 16
# one-round-trip requests at once; an unchanged re-run against
# `aws s3 sync`. Medians of --rounds runs, one run of the script; the load
# average before each command is shown with each row.
#
#   bench/link/tree.sh [--rounds N] [--mib M] [--files N] [--delay MS] [--loopback]
#                      [--parts big,tree] [--out FILE]
#
# Defaults: 3 rounds, 256 MiB, 2,000 files of 4 KiB in 20 folders, 25 ms
# each way (a 50 ms round trip), both parts. --loopback: no link, Ceph and
# `vok serve --service-profile s3` on 127.0.0.1, the tree rows only.
# Needs root. VOK_BENCH_BUILD names a release tree (default build-bench).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/common.sh"
build=${VOK_BENCH_BUILD:-$root/build-bench}
rounds=3
mib=256
files=2000
delay=25
loopback=0
parts=big,tree
out=
while (($#)); do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --mib) mib=$2; shift 2 ;;
    --files) files=$2; shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    --loopback) loopback=1; shift ;;
    --parts) parts=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) sed -n '/^#   bench/,/^#$/p' "$0" >&2; exit 2 ;;
  esac
done
[[ $rounds =~ ^[1-9][0-9]*$ && $mib =~ ^[0-9]+$ && $files =~ ^[1-9][0-9]*$ && $delay =~ ^[0-9]+$ ]] ||
  { echo "--rounds, --mib, --files and --delay take numbers" >&2; exit 2; }
((loopback)) && parts=tree
# The cluster keeps about 1 GiB on each OSD; the gateway's garbage
# collection runs after each upload, so one object and the next must fit.
[[ $parts != *big* ]] || ((2 * mib <= 600)) || { echo "--mib: at most 300 on the cluster" >&2; exit 2; }

VOK_WITH_CEPH=1 VOK_WITH_LINK=1 VOK_WITH_AWSCLI=1 VOK_WITH_RCLONE=1 "$root/scripts/install-deps.sh" || exit 1
aws=/usr/bin/aws
cmake -S "$root" -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=Release \
  -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_EXAMPLES=OFF >/dev/null || exit 1
cmake --build "$build" --target vok_cli vok-emulator -j 3 >/dev/null || exit 1
vok=$build/tools/vok
emulator=$build/emulator/vok-emulator
commit=$(git -C "$root" rev-parse --short HEAD)
git -C "$root" diff --quiet HEAD -- . ':!bench' || commit+="+changes"

prefix=vokt
scratch=$(mktemp -d /dev/shm/vok-tree-bench.XXXXXX)
cluster=$scratch/cluster
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  "$root/scripts/ceph.sh" stop --dir "$cluster" >/dev/null 2>&1
  ((loopback)) || "$root/scripts/link.sh" down --prefix "$prefix"
  rm -rf "$scratch"
}
trap cleanup EXIT
if ((loopback)); then
  server=127.0.0.1
  ceph_port=27480
  at_server=()
  at_client=()
else
  "$root/scripts/link.sh" down --prefix "$prefix"
  "$root/scripts/link.sh" up --prefix "$prefix" --delay "$delay" || exit 1
  server=10.77.0.2
  ceph_port=7480
  at_server=(ip netns exec "$prefix-srv")
  at_client=(ip netns exec "$prefix-cli")
fi
ceph_args=(--addr "$server" --port "$ceph_port" --dir "$cluster")
((loopback)) || ceph_args+=(--netns "$prefix-srv")
# A cluster's start now and then fails on a race of its own: try again.
for try in 1 2 3; do
  "$root/scripts/ceph.sh" start "${ceph_args[@]}" >"$scratch/ceph-start.log" 2>&1 && break
  ((try < 3)) || { tail -n 20 "$scratch/ceph-start.log"; exit 1; }
  "$root/scripts/ceph.sh" stop --dir "$cluster" >/dev/null 2>&1
done
source "$cluster/s3.env"
export AWS_ACCESS_KEY_ID=$VOK_CEPH_ACCESS_KEY_ID
AWS_SECRET_ACCESS_KEY=$(<"$VOK_CEPH_SECRET_FILE")
export AWS_SECRET_ACCESS_KEY
export AWS_CONFIG_FILE=$scratch/aws-config HOME=$scratch XDG_STATE_HOME=$scratch/state
unset AWS_CA_BUNDLE
printf '[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n' >"$AWS_CONFIG_FILE"
ceph_endpoint=http://$server:$ceph_port
"${at_client[@]}" "$aws" --endpoint-url "$ceph_endpoint" s3 mb s3://bench >/dev/null || exit 1

# wait_listening FILE PID: until the server's first line says it listens.
wait_listening() {
  for _ in $(seq 1200); do
    grep -q 'listening on ' "$1" && return 0
    kill -0 "$2" 2>/dev/null || { cat "$1" >&2; return 1; }
    sleep 0.05
  done
  return 1
}
# Servers of our own: the emulator with a public bucket for curl (on the
# link), and the emulator's S3-style mode for rclone (on loopback).
emu_port=9000
((loopback)) && emu_port=27900
"${at_server[@]}" "$emulator" --bind "$server" --port "$emu_port" --endpoint-host "$server" \
  --bucket bench=public-read-write >"$scratch/emulator.out" 2>&1 &
pids+=($!)
wait_listening "$scratch/emulator.out" "${pids[-1]}" || exit 1
emu_url=http://$server:$emu_port/bench
s3emu=0
if ((loopback)); then
  printf '%s' "$AWS_SECRET_ACCESS_KEY" >"$scratch/emu-secret"
  "$vok" serve --service-profile s3 --bind "$server" --port 27901 --endpoint-host "$server" \
    --access-key "$AWS_ACCESS_KEY_ID" --secret-file "$scratch/emu-secret" --bucket bench=private \
    >"$scratch/serve.out" 2>&1 &
  pids+=($!)
  wait_listening "$scratch/serve.out" "${pids[-1]}" && s3emu=1 ||
    echo "vok serve --service-profile s3 did not start: $(head -c 300 "$scratch/serve.out")"
fi

# rclone's remotes from the environment, nothing on the command line.
rclone_remote() {  # NAME ENDPOINT
  local name=${1^^}
  export "RCLONE_CONFIG_${name}_TYPE=s3" "RCLONE_CONFIG_${name}_PROVIDER=Other"
  export "RCLONE_CONFIG_${name}_ENDPOINT=$2" "RCLONE_CONFIG_${name}_ACCESS_KEY_ID=$AWS_ACCESS_KEY_ID"
  export "RCLONE_CONFIG_${name}_SECRET_ACCESS_KEY=$AWS_SECRET_ACCESS_KEY"
  export "RCLONE_CONFIG_${name}_FORCE_PATH_STYLE=true"
}
rclone_remote ceph "$ceph_endpoint"
rclone_remote emus3 "http://$server:27901"

vok_ceph=("${at_client[@]}" "$vok" --host "$server:$ceph_port" --path-style --service-profile s3
          --secret-file "$VOK_CEPH_SECRET_FILE" --access-key "$VOK_CEPH_ACCESS_KEY_ID")
vok_emus3=("$vok" --host "$server:27901" --path-style --service-profile s3
           --secret-file "$VOK_CEPH_SECRET_FILE" --access-key "$VOK_CEPH_ACCESS_KEY_ID")
vok_emu=("${at_client[@]}" "$vok" --host "$server:$emu_port" --path-style)
has_sync=0
"$vok" sync --help >/dev/null 2>&1 && has_sync=1

# seconds CMD...: wall time of CMD, which must succeed (else nothing, exit 1).
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$scratch/last.err" || { echo "failed: ${*: -4}: $(head -c 300 "$scratch/last.err")" >&2; return 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
middle() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
declare -A times
declare -A row_loads
record() {  # ID SECONDS: one round of a row (empty SECONDS: failed)
  [[ -n $2 ]] && times[$1]+="$2 "
  row_loads[$1]+="$(cut -d ' ' -f 1 /proc/loadavg) "
}
ceph_gc() {
  "${at_server[@]}" timeout 120 radosgw-admin -c "$cluster/ceph.conf" gc process --include-all >/dev/null 2>&1
}
where=link
((loopback)) && where=loopback
echo "commit $commit; $where$( ((loopback)) || echo ": $("$root/scripts/link.sh" ping --prefix "$prefix" | tail -n 1)"); medians of $rounds"
echo "$(uptime)"

if [[ $parts == *big* ]]; then
  big=$scratch/big.bin
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$big"
  bytes=$(stat -c %s "$big")
  for round in $(seq "$rounds"); do
    rm -rf "$XDG_STATE_HOME"
    record curl-T "$(seconds "${at_client[@]}" curl -sSf -T "$big" "$emu_url/curl.bin" -o /dev/null)"
    rm -rf "$XDG_STATE_HOME"
    record put-def "$(seconds "${vok_emu[@]}" put "$big" bench/vok.bin)"
    for n in 8 16; do
      rm -rf "$XDG_STATE_HOME"
      record "put-p$n" "$(seconds "${vok_emu[@]}" --parts-in-flight "$n" put "$big" bench/vok.bin)"
    done
    record aws-up "$(seconds "${at_client[@]}" "$aws" --endpoint-url "$ceph_endpoint" s3 cp "$big" s3://bench/aws.bin)"
    ceph_gc
    rm -rf "$XDG_STATE_HOME"
    record s3-put-def "$(seconds "${vok_ceph[@]}" put "$big" bench/vok.bin)"
    ceph_gc
  done
  big_row() {  # ID NAME REF_ID
    local med ratio=
    # shellcheck disable=SC2086
    med=$(middle ${times[$1]:-})
    [[ -n $med ]] || { printf '| %s | failed | | | |\n' "$2"; return; }
    # shellcheck disable=SC2086
    [[ -n ${3:-} && -n ${times[$3]:-} ]] && ratio=$(printf '%.2f' "$(echo "$(middle ${times[$3]}) / $med" | bc -l)")
    # shellcheck disable=SC2086
    printf '| %s | %.2f (%s) | %.2f | %s | %s | %s |\n' "$2" "$med" "$(printf '%.2f ' ${times[$1]} | sed 's/ $//')" \
      "$(echo "$bytes / $med / 1000000" | bc -l)" "$ratio" \
      "$(printf '%s\n' ${row_loads[$1]} | sort -g | sed -n '1p;$p' | paste -sd-)" "$commit"
    [[ -n $out ]] && printf '%s\t%s\tbig\t%s\t%.2f\n' "$commit" "$where" "$1" "$med" >>"$out"
  }
  echo
  echo "== $mib MiB upload"
  echo "| transfer | s median (each) | MB/s | against the reference | load | commit |"
  echo "|---|---|---|---|---|---|"
  big_row curl-T "curl -T (emulator)"
  big_row put-def "vok put, defaults (emulator)" curl-T
  big_row put-p8 "vok put --parts-in-flight 8 (emulator)" curl-T
  big_row put-p16 "vok put --parts-in-flight 16 (emulator)" curl-T
  big_row aws-up "aws s3 cp, defaults (Ceph)"
  big_row s3-put-def "vok --service-profile s3 put, defaults (Ceph)" aws-up
fi

if [[ $parts == *tree* ]]; then
  tree=$scratch/tree
  for ((i = 0; i < files; i++)); do
    folder=$tree/d$(printf %02d $((i % 20)))
    [[ -d $folder ]] || mkdir -p "$folder"
    head -c 4096 /dev/urandom >"$folder/f$(printf %04d "$i").bin"
  done
  # tree_rows TARGET_NAME VOK_CMD... : the rows against one server.
  tree_rows() {
    local target=$1 remote=$2
    shift 2
    local vok_cmd=("$@") round t
    for round in $(seq "$rounds"); do
      rm -rf "$XDG_STATE_HOME"
      record "$target|put-r" "$(seconds "${vok_cmd[@]}" put -r "$tree" "bench/$target-vok-$round" --jobs 16)"
      record "$target|rclone" "$(seconds "${at_client[@]}" rclone copy --transfers 16 "$tree" "$remote:bench/$target-rclone-$round")"
      if ((round == 1)); then  # every file arrived, by the same count
        for t in vok rclone; do
          n=$("${at_client[@]}" rclone ls "$remote:bench/$target-$t-1" 2>/dev/null | wc -l)
          ((n == files)) || echo "$target, $t: $n objects where $files files were sent" >&2
        done
      fi
      if ((!loopback)); then
        record "$target|put-r-again" "$(seconds "${vok_cmd[@]}" put -r "$tree" "bench/$target-vok-$round" --jobs 16)"
        record "$target|aws-sync" "$(seconds "${at_client[@]}" "$aws" --endpoint-url "$ceph_endpoint" s3 sync "$tree" "s3://bench/$target-aws-$round")"
        record "$target|aws-sync-again" "$(seconds "${at_client[@]}" "$aws" --endpoint-url "$ceph_endpoint" s3 sync "$tree" "s3://bench/$target-aws-$round")"
        if ((has_sync)); then
          record "$target|sync" "$(seconds "${vok_cmd[@]}" sync "$tree" "bench/$target-sync-$round")"
          record "$target|sync-again" "$(seconds "${vok_cmd[@]}" sync "$tree" "bench/$target-sync-$round")"
        fi
      fi
    done
  }
  tree_row() {  # ID NAME [REF_ID REF_NAME]
    local med ratio=
    # shellcheck disable=SC2086
    med=$(middle ${times[$1]:-})
    [[ -n $med ]] || { printf '| %s | failed or not run | | | |\n' "$2"; return; }
    # shellcheck disable=SC2086
    [[ -n ${3:-} && -n ${times[$3]:-} ]] && ratio=$(printf '%.2f x %s' "$(echo "$(middle ${times[$3]}) / $med" | bc -l)" "$4")
    # shellcheck disable=SC2086
    printf '| %s | %.2f (%s) | %.0f | %s | %s | %s |\n' "$2" "$med" "$(printf '%.2f ' ${times[$1]} | sed 's/ $//')" \
      "$(echo "$files / $med" | bc -l)" "$ratio" \
      "$(printf '%s\n' ${row_loads[$1]} | sort -g | sed -n '1p;$p' | paste -sd-)" "$commit"
    [[ -n $out ]] && printf '%s\t%s\ttree\t%s\t%.2f\n' "$commit" "$where" "$1" "$med" >>"$out"
  }
  targets=(ceph)
  tree_rows ceph ceph "${vok_ceph[@]}"
  if ((s3emu)); then
    targets+=(emus3)
    tree_rows emus3 emus3 "${vok_emus3[@]}"
  fi
  for target in "${targets[@]}"; do
    echo
    if [[ $target == ceph ]]; then echo "== $files files of 4 KiB in 20 folders, Ceph ($where)"
    else echo "== $files files of 4 KiB in 20 folders, vok serve --service-profile s3 ($where)"; fi
    ((loopback)) || echo "(ceiling of 16 one-round-trip requests at once: $((16 * 1000 / (2 * delay))) objects/s)"
    echo "| transfer | s median (each) | objects/s | against the peer | load | commit |"
    echo "|---|---|---|---|---|---|"
    tree_row "$target|rclone" "rclone copy --transfers 16"
    tree_row "$target|put-r" "vok put -r --jobs 16" "$target|rclone" rclone
    if ((!loopback)); then
      tree_row "$target|aws-sync" "aws s3 sync (first upload)"
      ((has_sync)) && tree_row "$target|sync" "vok sync (first upload)" "$target|aws-sync" "aws s3 sync"
      tree_row "$target|aws-sync-again" "aws s3 sync, unchanged re-run"
      tree_row "$target|put-r-again" "vok put -r --jobs 16, unchanged re-run" "$target|aws-sync-again" "aws s3 sync"
      ((has_sync)) && tree_row "$target|sync-again" "vok sync, unchanged re-run" "$target|aws-sync-again" "aws s3 sync"
    fi
  done
fi
echo
echo "$(uptime)"
