#!/usr/bin/env bash
# `vok` against a peer, Debian's awscli (`aws s3 cp`, version 2, with its
# default concurrency), both against the same replicated Ceph cluster
# (scripts/ceph.sh) at the far end of the delayed link (scripts/link.sh):
# the upload and the download of one file, side by side in one run, with
# `vok` tuned like the peer's defaults (8 MiB parts, 10 in flight).
#
#   bench/link/ceph.sh [--mib M] [--rounds N] [--delay MS] [--rate BYTES_PER_S] [--queue BYTES]
#
# Defaults: 256 MiB, 1 round (the median of N otherwise), the link's
# defaults (25 ms each way, 25,000,000 bytes/s).
# Needs root; installs awscli, python3-boto3 and the cluster's packages when
# missing. VOK_BENCH_BUILD names a release tree (default build-bench).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/common.sh"
build=${VOK_BENCH_BUILD:-$root/build-bench}
mib=256
rounds=1
link_args=()
while (($#)); do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --delay | --rate | --queue) link_args+=("$1" "$2"); shift 2 ;;
    *) sed -n '/^#   bench/p' "$0" >&2; exit 2 ;;
  esac
done
[[ $mib =~ ^[0-9]+$ && $rounds =~ ^[1-9][0-9]*$ ]] || { echo "--mib and --rounds take numbers" >&2; exit 2; }
# The cluster keeps about 1 GiB in memory, a copy on each OSD, and an
# overwritten object's parts stay until the gateway's garbage collection
# (hours later): every round of both uploads must fit at once, or the OSDs
# fill up and the gateway stops answering.
((2 * rounds * mib <= 850)) || {
  echo "--rounds $rounds of $mib MiB: the cluster holds about 850 MiB of uploads in all" >&2
  exit 2
}

VOK_WITH_CEPH=1 VOK_WITH_LINK=1 VOK_WITH_AWSCLI=1 "$root/scripts/install-deps.sh" || exit 1
# Debian's, by its full path: another `aws` may come first on PATH.
aws=/usr/bin/aws
cmake -S "$root" -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=Release \
  -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_EXAMPLES=OFF >/dev/null || exit 1
cmake --build "$build" --target vok_cli -j 6 >/dev/null || exit 1
vok=$build/tools/vok

prefix=vokc
scratch=$(mktemp -d /dev/shm/vok-ceph-bench.XXXXXX)
cluster=$scratch/cluster
cleanup() {
  "$root/scripts/ceph.sh" stop --dir "$cluster" >/dev/null 2>&1
  "$root/scripts/link.sh" down --prefix "$prefix"
  rm -rf "$scratch"
}
trap cleanup EXIT
"$root/scripts/link.sh" down --prefix "$prefix"
"$root/scripts/link.sh" up --prefix "$prefix" "${link_args[@]}" || exit 1
server=10.77.0.2
port=7480
"$root/scripts/ceph.sh" start --netns "$prefix-srv" --addr "$server" --port "$port" \
  --dir "$cluster" || exit 1
at_client=(ip netns exec "$prefix-cli")

# The key pair reaches both clients through the environment and a file,
# never the command line.
source "$cluster/s3.env"
export AWS_ACCESS_KEY_ID=$VOK_CEPH_ACCESS_KEY_ID
AWS_SECRET_ACCESS_KEY=$(<"$VOK_CEPH_SECRET_FILE")
export AWS_SECRET_ACCESS_KEY
export AWS_CONFIG_FILE=$scratch/aws-config HOME=$scratch
printf '[default]\nregion = us-east-1\ns3 =\n    addressing_style = path\n' >"$AWS_CONFIG_FILE"
export VOK_ACCESS_KEY_ID=$VOK_CEPH_ACCESS_KEY_ID
export XDG_STATE_HOME=$scratch/state
endpoint=http://$server:$port
"${at_client[@]}" "$aws" --endpoint-url "$endpoint" s3 mb s3://bench >/dev/null || exit 1

file=$scratch/object.bin
head -c $((mib * 1024 * 1024)) /dev/urandom >"$file"
cat "$file" >/dev/null
bytes=$(stat -c %s "$file")
# awscli's defaults are 8 MiB parts and 10 requests at once; vok's S3-style
# profile has the part size but one part in flight unless told.
vok_cmd=("${at_client[@]}" "$vok" --host "$server:$port" --path-style --service-profile s3
         --secret-file "$VOK_CEPH_SECRET_FILE" --part-size 8MiB --parts-in-flight 10)

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>"$scratch/last.err" || { echo "failed: $*" >&2; cat "$scratch/last.err" >&2; return 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
# median CMD...: the median wall time of --rounds runs, a fresh progress
# store each time.
median() {
  local times=() t
  for _ in $(seq "$rounds"); do
    rm -rf "$XDG_STATE_HOME"
    t=$(seconds "$@") || return 1
    times+=("$t")
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((rounds + 1) / 2))p"
}
report() {  # NAME SECONDS [PEER_SECONDS]
  local rate
  rate=$(echo "scale=2; $bytes / $2 / 1000000" | bc)
  if [[ -n ${3:-} ]]; then
    printf '%-40s %8.2f s %8s MB/s   %.2f of aws\n' "$1" "$2" "$rate" "$(echo "$3 / $2" | bc -l)"
  else
    printf '%-40s %8.2f s %8s MB/s\n' "$1" "$2" "$rate"
  fi
}

echo "load average: $(cut -d ' ' -f 1-3 /proc/loadavg)"
echo "== Ceph over the link: $("$root/scripts/link.sh" ping --prefix "$prefix" | tail -n 1), $mib MiB, median of $rounds"
# The round trip while the peer's first upload fills the link.
"${at_client[@]}" ping -q -i 0.2 -c 25 "$server" >"$scratch/ping.out" 2>&1 &
ping_pid=$!
aws_put=$(median "${at_client[@]}" "$aws" --endpoint-url "$endpoint" s3 cp "$file" s3://bench/aws.bin) || exit 1
wait "$ping_pid"
echo "round trip under load (aws s3 cp upload): $(tail -n 1 "$scratch/ping.out")"
report "aws s3 cp (upload)" "$aws_put"
vok_put=$(median "${vok_cmd[@]}" put "$file" bench/vok.bin) || exit 1
report "vok put (8 MiB parts, 10 in flight)" "$vok_put" "$aws_put"
aws_get=$(median "${at_client[@]}" "$aws" --endpoint-url "$endpoint" s3 cp s3://bench/vok.bin "$scratch/aws.out") || exit 1
cmp -s "$file" "$scratch/aws.out" || { echo "aws read back other bytes than vok wrote" >&2; exit 1; }
report "aws s3 cp (download)" "$aws_get"
rm -f "$scratch/aws.out"
vok_get=$(median "${vok_cmd[@]}" get bench/aws.bin "$scratch/vok.out") || exit 1
cmp -s "$file" "$scratch/vok.out" || { echo "vok read back other bytes than aws wrote" >&2; exit 1; }
report "vok get (one request)" "$vok_get" "$aws_get"
echo "load average: $(cut -d ' ' -f 1-3 /proc/loadavg)"
