#!/usr/bin/env bash
# Transfers over a long link that loses packets (scripts/link.sh --loss):
# 100 ms round trip, 25,000,000 bytes/s, a 5,000,000-byte queue each way,
# and loss in each direction (data and acknowledgements alike), under each
# congestion control of the ends. At the far end both the emulator (for
# curl, unsigned, and `vok` under its own profile) and a Ceph cluster (for
# awscli, rclone and `vok --service-profile s3`). Per row: the median wall
# time of --rounds runs (row order reversed every other round), its range,
# the sender's retransmitted segments (TcpRetransSegs in the sender's
# namespace over the command), the round trip while it ran (ping every
# 0.2 s), and the load average before it. A run over --cap seconds is cut
# and reported as such, and not repeated.
#
#   bench/link/lossy.sh [--mib M] [--rounds N] [--settings "bbr:0 bbr:0.5 reno:0.5"]
#                       [--rows REGEX] [--cap S] [--delay MS] [--out FILE]
#
# Defaults: 128 MiB, 3 rounds, the settings bbr:0 bbr:0.1 bbr:0.5 bbr:1
# reno:0.5 (congestion control:loss in percent, each way), every row, 60 s
# cap, 50 ms each way. --rows keeps the rows whose id matches (ids are in
# the table; e.g. 'curl|get-def|aws'). --out appends tab-separated rows
# (commit, setting, row, median, min, max, retransmits, loaded round
# trip, load) to FILE. Needs root; VOK_BENCH_BUILD names a release tree
# (default build-bench, built here). Uses Debian's /usr/bin/aws.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/common.sh"
build=${VOK_BENCH_BUILD:-$root/build-bench}
mib=128
rounds=3
settings="bbr:0 bbr:0.1 bbr:0.5 bbr:1 reno:0.5"
rows_regex=.
cap=60
delay=50
out=
while (($#)); do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --settings) settings=$2; shift 2 ;;
    --rows) rows_regex=$2; shift 2 ;;
    --cap) cap=$2; shift 2 ;;
    --delay) delay=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) sed -n '/^#   bench/,/^#$/p' "$0" >&2; exit 2 ;;
  esac
done
[[ $mib =~ ^[0-9]+$ && $rounds =~ ^[1-9][0-9]*$ && $cap =~ ^[0-9]+$ && $delay =~ ^[0-9]+$ ]] ||
  { echo "--mib, --rounds, --cap and --delay take numbers" >&2; exit 2; }
rate=25000000
# The delay line holds rate x delay; as much again and 100 ms more may queue.
queue=$((rate * delay * 4 / 1000))

VOK_WITH_CEPH=1 VOK_WITH_LINK=1 VOK_WITH_AWSCLI=1 VOK_WITH_RCLONE=1 "$root/scripts/install-deps.sh" || exit 1
aws=/usr/bin/aws
cmake -S "$root" -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=Release \
  -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_EXAMPLES=OFF >/dev/null || exit 1
cmake --build "$build" --target vok_cli vok-emulator -j 3 >/dev/null || exit 1
vok=$build/tools/vok
emulator=$build/emulator/vok-emulator
commit=$(git -C "$root" rev-parse --short HEAD)
git -C "$root" diff --quiet HEAD -- . ':!bench' || commit+="+changes"

prefix=vokl
scratch=$(mktemp -d /dev/shm/vok-lossy-bench.XXXXXX)
cluster=$scratch/cluster
emulator_pid=
cleanup() {
  [[ -n $emulator_pid ]] && kill "$emulator_pid" 2>/dev/null && wait "$emulator_pid" 2>/dev/null
  "$root/scripts/ceph.sh" stop --dir "$cluster" >/dev/null 2>&1
  "$root/scripts/link.sh" down --prefix "$prefix"
  rm -rf "$scratch"
}
trap cleanup EXIT
"$root/scripts/link.sh" down --prefix "$prefix"
"$root/scripts/link.sh" up --prefix "$prefix" --delay "$delay" --queue "$queue" || exit 1
server=10.77.0.2
cli=(ip netns exec "$prefix-cli")
srv=(ip netns exec "$prefix-srv")

# The emulator: a public-read-write bucket lets curl go unsigned.
"${srv[@]}" "$emulator" --bind "$server" --port 9000 --endpoint-host "$server" \
  --bucket bench=public-read-write >"$scratch/emulator.out" 2>&1 &
emulator_pid=$!
for _ in $(seq 1200); do
  grep -q '^listening on ' "$scratch/emulator.out" && break
  kill -0 "$emulator_pid" 2>/dev/null || { cat "$scratch/emulator.out"; exit 1; }
  sleep 0.05
done
url=http://$server:9000/bench

# A cluster's start now and then fails on a race of its own: try again.
for try in 1 2 3; do
  "$root/scripts/ceph.sh" start --netns "$prefix-srv" --addr "$server" --port 7480 \
    --dir "$cluster" >"$scratch/ceph-start.log" 2>&1 && break
  ((try < 3)) || { tail -n 20 "$scratch/ceph-start.log"; exit 1; }
  "$root/scripts/ceph.sh" stop --dir "$cluster" >/dev/null 2>&1
done
source "$cluster/s3.env"
export AWS_ACCESS_KEY_ID=$VOK_CEPH_ACCESS_KEY_ID
AWS_SECRET_ACCESS_KEY=$(<"$VOK_CEPH_SECRET_FILE")
export AWS_SECRET_ACCESS_KEY
export AWS_CONFIG_FILE=$scratch/aws-config HOME=$scratch
unset AWS_CA_BUNDLE
printf '[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n' >"$AWS_CONFIG_FILE"
endpoint=http://$server:7480
# rclone's remote from the environment: nothing on the command line.
export RCLONE_CONFIG_CEPH_TYPE=s3 RCLONE_CONFIG_CEPH_PROVIDER=Ceph
export RCLONE_CONFIG_CEPH_ENDPOINT=$endpoint RCLONE_CONFIG_CEPH_ACCESS_KEY_ID=$AWS_ACCESS_KEY_ID
export RCLONE_CONFIG_CEPH_SECRET_ACCESS_KEY=$AWS_SECRET_ACCESS_KEY
export XDG_STATE_HOME=$scratch/state
"${cli[@]}" "$aws" --endpoint-url "$endpoint" s3 mb s3://bench >/dev/null || exit 1

file=$scratch/object.bin
head -c $((mib * 1024 * 1024)) /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
output=$scratch/out.bin
vok_emu=("${cli[@]}" "$vok" --host "$server:9000" --path-style)
vok_s3=("${cli[@]}" "$vok" --host "$server:7480" --path-style --service-profile s3
        --secret-file "$VOK_CEPH_SECRET_FILE" --access-key "$VOK_CEPH_ACCESS_KEY_ID")
# The objects the downloads read, sent while the link is clean.
"${cli[@]}" curl -sSf -T "$file" "$url/source.bin" -o /dev/null || exit 1
"${cli[@]}" "$aws" --endpoint-url "$endpoint" s3 cp "$file" s3://bench/source.bin >/dev/null || exit 1

# 16 range GETs at once, as 16 transfers (--next between them, or the last
# -r applies to all).
curl_ranges=()
piece=$(((bytes + 15) / 16))
for i in $(seq 0 15); do
  first=$((i * piece))
  last=$((first + piece - 1))
  ((last >= bytes)) && last=$((bytes - 1))
  ((i)) && curl_ranges+=(--next)
  curl_ranges+=(-sS --fail -r "$first-$last" -o "$scratch/piece.$(printf %02d "$i")" "$url/source.bin")
done

# Rows: id|sender|direction|name. The command is run_row's.
rows=(
  "curl-T|cli|up|curl -T (one flow)"
  "curl-o|srv|down|curl -o (one flow)"
  "curl-16r|srv|down|curl, 16 range GETs (--parallel-immediate)"
  "put-def|cli|up|vok put (defaults)"
  "put-p8|cli|up|vok put --parts-in-flight 8"
  "put-p16|cli|up|vok put --parts-in-flight 16"
  "put-8m-p8|cli|up|vok put --part-size 8MiB --parts-in-flight 8"
  "put-8m-p16|cli|up|vok put --part-size 8MiB --parts-in-flight 16"
  "get-def|srv|down|vok get (defaults)"
  "get-r8|srv|down|vok get --ranges 8"
  "get-r16|srv|down|vok get --ranges 16"
  "aws-up|cli|up|aws s3 cp upload (Ceph, defaults)"
  "aws-down|srv|down|aws s3 cp download (Ceph, defaults)"
  "rclone-up|cli|up|rclone copyto upload (Ceph, defaults)"
  "rclone-down|srv|down|rclone copyto download (Ceph, defaults)"
  "s3-put-def|cli|up|vok --service-profile s3 put (Ceph, defaults)"
  "s3-put-p16|cli|up|vok --service-profile s3 put --parts-in-flight 16 (Ceph)"
  "s3-get-def|srv|down|vok --service-profile s3 get (Ceph, defaults)"
  "s3-get-r16|srv|down|vok --service-profile s3 get --ranges 16 (Ceph)"
)
selected=()
for row in "${rows[@]}"; do
  [[ ${row%%|*} =~ $rows_regex ]] && selected+=("$row")
done
((${#selected[@]})) || { echo "no row matches --rows $rows_regex" >&2; exit 2; }

run_row() {
  local t=(timeout -k 5 "$cap")
  case $1 in
    # curl's own cap, so that a cut transfer tells what it moved.
    curl-T) timeout -k 5 $((cap + 5)) "${cli[@]}" curl -sSf --max-time "$cap" -T "$file" "$url/curl.bin" -o /dev/null \
      -w '%{size_upload}\n' >"$scratch/moved" ;;
    curl-o) timeout -k 5 $((cap + 5)) "${cli[@]}" curl -sSf --max-time "$cap" "$url/source.bin" -o "$output" \
      -w '%{size_download}\n' >"$scratch/moved" ;;
    curl-16r) "${t[@]}" "${cli[@]}" curl --parallel --parallel-max 16 --parallel-immediate "${curl_ranges[@]}" ;;
    put-def) "${t[@]}" "${vok_emu[@]}" put "$file" bench/vok.bin ;;
    put-p8) "${t[@]}" "${vok_emu[@]}" --parts-in-flight 8 put "$file" bench/vok.bin ;;
    put-p16) "${t[@]}" "${vok_emu[@]}" --parts-in-flight 16 put "$file" bench/vok.bin ;;
    put-8m-p8) "${t[@]}" "${vok_emu[@]}" --part-size 8MiB --parts-in-flight 8 put "$file" bench/vok.bin ;;
    put-8m-p16) "${t[@]}" "${vok_emu[@]}" --part-size 8MiB --parts-in-flight 16 put "$file" bench/vok.bin ;;
    get-def) "${t[@]}" "${vok_emu[@]}" get bench/source.bin "$output" ;;
    get-r8) "${t[@]}" "${vok_emu[@]}" get bench/source.bin "$output" --ranges 8 ;;
    get-r16) "${t[@]}" "${vok_emu[@]}" get bench/source.bin "$output" --ranges 16 ;;
    aws-up) "${t[@]}" "${cli[@]}" "$aws" --endpoint-url "$endpoint" s3 cp "$file" s3://bench/aws.bin ;;
    aws-down) "${t[@]}" "${cli[@]}" "$aws" --endpoint-url "$endpoint" s3 cp s3://bench/source.bin "$output" ;;
    rclone-up) "${t[@]}" "${cli[@]}" rclone copyto --ignore-times "$file" ceph:bench/rclone.bin ;;
    rclone-down) "${t[@]}" "${cli[@]}" rclone copyto ceph:bench/source.bin "$output" ;;
    s3-put-def) "${t[@]}" "${vok_s3[@]}" put "$file" bench/vok.bin ;;
    s3-put-p16) "${t[@]}" "${vok_s3[@]}" --parts-in-flight 16 put "$file" bench/vok.bin ;;
    s3-get-def) "${t[@]}" "${vok_s3[@]}" get bench/source.bin "$output" ;;
    s3-get-r16) "${t[@]}" "${vok_s3[@]}" get bench/source.bin "$output" --ranges 16 ;;
  esac
}
# What a download wrote must be the object.
check_row() {
  case $1 in
    curl-16r) cat "$scratch"/piece.* | cmp -s - "$file" ;;
    curl-o | get-* | aws-down | rclone-down | s3-get-*) cmp -s "$output" "$file" ;;
    *) true ;;
  esac
}
retrans() {  # NS: TcpRetransSegs of that namespace
  ip netns exec "$1" awk '/^Tcp:/ { if (!n) { for (i = 1; i <= NF; i++) if ($i == "RetransSegs") c = i; n = 1 } else print $c }' /proc/net/snmp
}
# The gateway keeps an overwritten object's data until its garbage
# collection; run it now so that the in-memory OSDs never fill up.
ceph_gc() {
  "${srv[@]}" timeout 120 radosgw-admin -c "$cluster/ceph.conf" gc process --include-all >/dev/null 2>&1
}

median_of() { printf '%s\n' "$@" | sort -g | sed -n "$((($# + 1) / 2))p"; }
declare -A times cut rtts rets loads moved
mbs() { echo "scale=2; $bytes / $1 / 1000000" | bc; }

echo "commit $commit; $mib MiB; $((2 * delay)) ms round trip; $rate B/s; queue $queue B; medians of $rounds; cap $cap s"
echo "$(uptime)"
for setting in $settings; do
  cc=${setting%%:*}
  loss=${setting#*:}
  "$root/scripts/link.sh" cc "$cc" --prefix "$prefix" || exit 1
  "$root/scripts/link.sh" loss "$loss" --prefix "$prefix" >/dev/null || exit 1
  idle=$("${cli[@]}" ping -q -c 10 -i 0.2 "$server" | sed -n 's/.*= [0-9.]*\/\([0-9.]*\)\/.*/\1/p')
  echo
  echo "== $cc, $loss % loss each way (idle round trip ${idle} ms) $(date -u +%H:%M)"
  for round in $(seq "$rounds"); do
    order=("${selected[@]}")
    if ((round % 2 == 0)); then
      order=()
      for ((i = ${#selected[@]} - 1; i >= 0; i--)); do order+=("${selected[$i]}"); done
    fi
    for row in "${order[@]}"; do
      IFS='|' read -r id sender _ _ <<<"$row"
      key="$setting|$id"
      [[ -n ${cut[$key]:-} ]] && continue
      rm -rf "$XDG_STATE_HOME" "$output" "$scratch"/piece.*
      loads[$key]+="$(cut -d ' ' -f 1 /proc/loadavg) "
      "${cli[@]}" ping -q -i 0.2 -w $((cap + 10)) "$server" >"$scratch/ping.out" 2>&1 &
      ping_pid=$!
      before=$(retrans "$prefix-$sender")
      start=$(date +%s.%N)
      run_row "$id" >/dev/null 2>"$scratch/last.err"
      rc=$?
      end=$(date +%s.%N)
      after=$(retrans "$prefix-$sender")
      kill -INT "$ping_pid" 2>/dev/null
      wait "$ping_pid" 2>/dev/null
      rtt=$(sed -n 's/.*= [0-9.]*\/\([0-9.]*\)\/.*/\1/p' "$scratch/ping.out")
      seconds=$(echo "$end - $start" | bc)
      if ((rc == 124 || rc == 137)) || { [[ $id == curl-[To] ]] && ((rc == 28)); }; then
        cut[$key]=1
        [[ $id == curl-[To] ]] && moved[$key]=$(head -n 1 "$scratch/moved" | cut -d . -f 1)
        times[$key]="$seconds"
        echo "  $id: cut at $cap s (round $round)"
      elif ((rc != 0)) || ! check_row "$id"; then
        echo "  $id: failed (exit $rc) in round $round: $(head -c 300 "$scratch/last.err")" >&2
        cut[$key]=failed
        continue
      else
        times[$key]+="$seconds "
      fi
      rets[$key]+="$((after - before)) "
      rtts[$key]+="${rtt:-0} "
      case $id in aws-up | rclone-up | s3-put-*) ceph_gc ;; esac
    done
  done
  # The table of this setting.
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' transfer "s median (min-max)" MB/s share \
    "vs curl" retrans "loaded rtt ms" load commit
  echo "|---|---|---|---|---|---|---|---|---|"
  for row in "${selected[@]}"; do
    IFS='|' read -r id sender direction name <<<"$row"
    key="$setting|$id"
    # shellcheck disable=SC2086
    load_range="$(printf '%s\n' ${loads[$key]} | sort -g | head -n 1)-$(printf '%s\n' ${loads[$key]} | sort -g | tail -n 1)"
    # shellcheck disable=SC2086
    ret=$(median_of ${rets[$key]:-0})
    # shellcheck disable=SC2086
    rtt=$(median_of ${rtts[$key]:-0})
    if [[ ${cut[$key]:-} == failed ]]; then
      printf '| %s | failed | | | | | | %s | %s |\n' "$name" "$load_range" "$commit"
      continue
    elif [[ ${cut[$key]:-} == 1 ]]; then
      if [[ -n ${moved[$key]:-} ]]; then
        printf '| %s | cut at %s s, %s B moved | %s | | | %s | %s | %s | %s |\n' "$name" "$cap" "${moved[$key]}" \
          "$(echo "scale=2; ${moved[$key]} / $cap / 1000000" | bc)" "$ret" "$rtt" "$load_range" "$commit"
      else
        printf '| %s | cut at %s s | | | | %s | %s | %s | %s |\n' "$name" "$cap" "$ret" "$rtt" "$load_range" "$commit"
      fi
      [[ -n $out ]] && printf '%s\t%s\t%s\tcut\t\t\t%s\t%s\t%s\n' "$commit" "$setting" "$id" "$ret" "$rtt" "$load_range" >>"$out"
      continue
    fi
    # shellcheck disable=SC2086
    med=$(median_of ${times[$key]})
    # shellcheck disable=SC2086
    lo=$(printf '%s\n' ${times[$key]} | sort -g | head -n 1)
    # shellcheck disable=SC2086
    hi=$(printf '%s\n' ${times[$key]} | sort -g | tail -n 1)
    ref=curl-T
    [[ $direction == down ]] && ref=curl-o
    versus=
    if [[ -n ${times[$setting|$ref]:-} && -z ${cut[$setting|$ref]:-} ]]; then
      # shellcheck disable=SC2086
      versus=$(printf '%.2f' "$(echo "$(median_of ${times[$setting|$ref]}) / $med" | bc -l)")
    elif [[ ${cut[$setting|$ref]:-} == 1 && ${moved[$setting|$ref]:-0} -gt 0 ]]; then
      # against the rate the cut reference kept over its cap
      versus="about $(printf '%.0f' "$(echo "$bytes / $med / (${moved[$setting|$ref]} / $cap)" | bc -l)")"
    elif [[ ${cut[$setting|$ref]:-} == 1 ]]; then
      versus="> $(printf '%.1f' "$(echo "$cap / $med" | bc -l)")"
    fi
    printf '| %s | %.2f (%.2f-%.2f) | %s | %.2f | %s | %s | %s | %s | %s |\n' "$name" "$med" "$lo" "$hi" \
      "$(mbs "$med")" "$(echo "$bytes / $med / $rate" | bc -l)" "$versus" "$ret" "$rtt" "$load_range" "$commit"
    [[ -n $out ]] && printf '%s\t%s\t%s\t%.2f\t%.2f\t%.2f\t%s\t%s\t%s\n' "$commit" "$setting" "$id" "$med" "$lo" "$hi" \
      "$ret" "$rtt" "$load_range" >>"$out"
  done
done
echo
echo "$(uptime)"
