#!/usr/bin/env bash
# Transfers over a link with latency (scripts/link.sh): the emulator in one
# namespace, the clients in the other. Side by side in one run, on the same
# file kept warm in memory: `curl -T` and `curl -o` of the file, and the
# library's resumable upload and download to a file through the `vok`
# program, in every form `vok put --help` / `vok get --help` offer (parts in
# flight, part size, ranges). Also the round trip, idle and under load.
#
#   bench/link/run.sh [--mib M] [--rounds N] [--delay MS] [--rate BYTES_PER_S]
#                     [--queue BYTES] [--loopback] [--gets-only]
#
# Defaults: 256 MiB, 1 round (the median of N otherwise), the link's
# defaults (25 ms each way, 25,000,000 bytes/s). --loopback runs the same
# transfers on 127.0.0.1 without a link; --gets-only leaves out the uploads
# but the one that stores the object. Needs root; VOK_BENCH_BUILD names
# a release tree (default build-bench, built here).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/common.sh"
build=${VOK_BENCH_BUILD:-$root/build-bench}
mib=256
rounds=1
loopback=0
gets_only=0
rate=25000000
link_args=()
while (($#)); do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --rate) rate=$2; link_args+=("$1" "$2"); shift 2 ;;
    --delay | --queue) link_args+=("$1" "$2"); shift 2 ;;
    --loopback) loopback=1; shift ;;
    --gets-only) gets_only=1; shift ;;
    *) sed -n '/^#   bench/,/^#$/p' "$0" >&2; exit 2 ;;
  esac
done
[[ $mib =~ ^[0-9]+$ && $rounds =~ ^[0-9]+$ ]] || { echo "--mib and --rounds take numbers" >&2; exit 2; }

cmake -S "$root" -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=Release \
  -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_EXAMPLES=OFF >/dev/null || exit 1
cmake --build "$build" --target vok_cli vok-emulator -j 6 >/dev/null || exit 1
vok=$build/tools/vok
emulator=$build/emulator/vok-emulator

prefix=vokb
scratch=$(mktemp -d /dev/shm/vok-link-bench.XXXXXX)
emulator_pid=
cleanup() {
  [[ -n $emulator_pid ]] && kill "$emulator_pid" 2>/dev/null && wait "$emulator_pid" 2>/dev/null
  ((loopback)) || "$root/scripts/link.sh" down --prefix "$prefix"
  rm -rf "$scratch"
}
trap cleanup EXIT

if ((loopback)); then
  server=127.0.0.1
  at_server=()
  at_client=()
else
  VOK_WITH_LINK=1 "$root/scripts/install-deps.sh" || exit 1
  "$root/scripts/link.sh" down --prefix "$prefix"
  "$root/scripts/link.sh" up --prefix "$prefix" "${link_args[@]}" || exit 1
  server=10.77.0.2
  at_server=(ip netns exec "$prefix-srv")
  at_client=(ip netns exec "$prefix-cli")
fi
port=9000

# The emulator keeps objects in memory; a public-read-write bucket lets curl
# go unsigned, and vok's requests are the same either way.
# A private bucket with a key pair too, for the signed uploads.
bench_secret=bench-secret-$$
VOK_SECRET_ACCESS_KEY=$bench_secret "${at_server[@]}" "$emulator" --bind "$server" \
  --port "$port" --endpoint-host "$server" --access-key-id BENCHKEY \
  --bucket bench=public-read-write --bucket signed=private \
  >"$scratch/emulator.out" 2>&1 &
emulator_pid=$!
for _ in $(seq 1200); do
  grep -q '^listening on ' "$scratch/emulator.out" && break
  kill -0 "$emulator_pid" 2>/dev/null || { cat "$scratch/emulator.out"; exit 1; }
  sleep 0.05
done

file=$scratch/object.bin
head -c $((mib * 1024 * 1024)) /dev/urandom >"$file"
bytes=$(stat -c %s "$file")
url=http://$server:$port/bench
export XDG_STATE_HOME=$scratch/state
vok_cmd=("${at_client[@]}" "$vok" --host "$server:$port" --path-style)

# seconds CMD...: wall time of CMD, which must succeed.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$scratch/last.err" || { echo "failed: $*" >&2; cat "$scratch/last.err" >&2; return 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
# median of the rounds of CMD..., after a fresh progress store each time.
median() {
  local times=() t
  for _ in $(seq "$rounds"); do
    rm -rf "$XDG_STATE_HOME" "$scratch/out.bin"
    t=$(seconds "$@") || return 1
    times+=("$t")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p"
}
# report NAME SECONDS [REFERENCE_SECONDS REFERENCE_NAME [BASE_SECONDS BASE_NAME]]:
# the rate, its share of the link's rate (on the link), and how it compares
# with the same run's reference (curl) and base (one part in flight).
report() {
  local line
  line=$(printf '%-58s %8.2f s %8.2f MB/s' "$1" "$2" "$(echo "$bytes / $2 / 1000000" | bc -l)")
  ((loopback)) || line+=$(printf '   %.2f of link' "$(echo "$bytes / $2 / $rate" | bc -l)")
  [[ -n ${3:-} ]] && line+=$(printf '   %.2f of %s' "$(echo "$3 / $2" | bc -l)" "$4")
  [[ -n ${5:-} ]] && line+=$(printf '   %.2fx %s' "$(echo "$5 / $2" | bc -l)" "$6")
  echo "$line"
}

cat "$file" >/dev/null  # warm
echo "load average: $(cut -d ' ' -f 1-3 /proc/loadavg)"
if ((loopback)); then
  echo "== loopback, $mib MiB, median of $rounds"
else
  echo "== link: $("$root/scripts/link.sh" ping --prefix "$prefix" | tail -n 1), $mib MiB, median of $rounds"
fi

# The round trip while curl -T fills the link.
if ((!loopback)); then
  "${at_client[@]}" ping -q -i 0.2 -c 25 "$server" >"$scratch/ping.out" 2>&1 &
  ping_pid=$!
  "${at_client[@]}" curl -s -T "$file" "$url/load.bin" -o /dev/null
  wait "$ping_pid"
  echo "round trip under load (curl -T): $(tail -n 1 "$scratch/ping.out")"
fi

curl_put=$(median "${at_client[@]}" curl -sSf -T "$file" "$url/curl.bin" -o /dev/null) || exit 1
report "curl -T" "$curl_put"
((loopback)) || echo "(the link's rate is $rate bytes/s; TCP payload tops out near 0.955 of it)"

# Options the program offers: global ones go before the subcommand, the
# subcommand's after it.
global_help=$("$vok" --help 2>&1)
put_help=$("$vok" put --help 2>&1)
get_help=$("$vok" get --help 2>&1)
offers() { grep -q -- "$1" <<<"$2"; }
if offers --part-size "$global_help" || offers --parts-in-flight "$global_help"; then
  tuning=global
else
  tuning=put
fi
# Every part size with one and with 16 parts in flight, so each 16 has its
# one-part base in the same run; then the single request.
forms=() bases=()
sizes=("")
offers --part-size "$global_help$put_help" && sizes=("--part-size 256KiB" "--part-size 8MiB")
for size in "${sizes[@]}"; do
  if offers --parts-in-flight "$global_help$put_help"; then
    forms+=("$size --parts-in-flight 1|--resumable" "$size --parts-in-flight 16|--resumable")
    bases+=("" "$size --parts-in-flight 1")
  else
    forms+=("$size|--resumable")
    bases+=("")
  fi
done
forms+=("|--no-resumable")
bases+=("")
if ((gets_only)); then
  forms=("|--no-resumable")
  bases=("")
fi
declare -A put_seconds
for i in "${!forms[@]}"; do
  form=${forms[$i]}
  before=${form%%|*}
  before=${before# }
  after=${form#*|}
  if [[ $tuning == put ]]; then
    after="$after $before"
    before=
  fi
  # shellcheck disable=SC2206
  pre=($before)
  # shellcheck disable=SC2206
  post=($after)
  t=$(median "${vok_cmd[@]}" "${pre[@]}" put "$file" bench/vok.bin "${post[@]}") || exit 1
  put_seconds[$form]=$t
  base=${bases[$i]}
  if [[ -n $base ]]; then
    report "vok ${before:+$before }put $after" "$t" "$curl_put" "curl -T" \
      "${put_seconds[$base|--resumable]}" "1 in flight"
  else
    report "vok ${before:+$before }put $after" "$t" "$curl_put" "curl -T"
  fi
done

# Signed uploads under the S3-style profile: the six-string form against
# Signature V4 with its payload hash, in one request and resumable, rounds
# of the two interleaved so that both meet the same load.
if offers --signature "$global_help"; then
  middle() { printf '%s\n' "$@" | sort -n | sed -n "$((($# + 1) / 2))p"; }
  for how in --no-resumable "--resumable --parts-in-flight 4"; do
    # shellcheck disable=SC2206
    how_args=($how)
    declare -A signed=()
    for scheme in v2 v4; do signed[$scheme]=""; done
    for _ in $(seq "$rounds"); do
      for scheme in v2 v4; do
        rm -rf "$XDG_STATE_HOME"
        t=$(VOK_ACCESS_KEY_ID=BENCHKEY VOK_SECRET_ACCESS_KEY=$bench_secret seconds \
          "${vok_cmd[@]}" --acl private --service-profile s3 --signature "$scheme" \
          put "$file" "signed/$scheme.bin" "${how_args[@]}") || exit 1
        signed[$scheme]+="$t "
      done
    done
    # shellcheck disable=SC2086
    v2=$(middle ${signed[v2]})
    # shellcheck disable=SC2086
    v4=$(middle ${signed[v4]})
    report "vok --service-profile s3 --signature v2 put $how" "$v2" "$curl_put" "curl -T"
    report "vok --service-profile s3 --signature v4 put $how" "$v4" "$curl_put" "curl -T" \
      "$v2" "v2"
  done
fi

curl_get=$(median "${at_client[@]}" curl -sSf "$url/curl.bin" -o "$scratch/out.bin") || exit 1
report "curl -o" "$curl_get"
get_forms=("")
# The ranged download's option, under whichever name the program gives it.
ranges=$(grep -o -- '--ranges[a-z-]*' <<<"$get_help$global_help" | head -n 1)
[[ -n $ranges ]] && get_forms+=("$ranges 1" "$ranges 8")
# The end check of the file against the object's MD5, when it can be left out.
offers --no-verify "$get_help" && get_forms+=("--no-verify")
for form in "${get_forms[@]}"; do
  # shellcheck disable=SC2206
  options=($form)
  t=$(median "${vok_cmd[@]}" get bench/vok.bin "$scratch/out.bin" "${options[@]}") || exit 1
  cmp -s "$file" "$scratch/out.bin" || { echo "vok get $form: the file differs" >&2; exit 1; }
  report "vok get ${form:-(one request)}" "$t" "$curl_get" "curl -o"
done
echo "load average: $(cut -d ' ' -f 1-3 /proc/loadavg)"
