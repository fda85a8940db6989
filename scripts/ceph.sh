#!/usr/bin/env bash
# A throw-away Ceph cluster with the RADOS Gateway, for tests and benchmarks
# against a real, replicated S3-style store: one monitor, three OSDs that
# keep their data in memory (three replicas, two needed), one radosgw, and
# an S3 user. Nothing is kept: `stop` ends every daemon it started, by the
# PID each wrote, and removes the cluster's folder.
#
#   scripts/ceph.sh start [--addr A] [--port P] [--netns NS] [--dir DIR]
#   scripts/ceph.sh stop [--dir DIR]
#   scripts/ceph.sh status [--dir DIR]
#
# --addr     address every daemon listens on (default 127.0.0.1)
# --port     the gateway's HTTP port (default 7480); the monitor takes P+1
# --netns    run the daemons inside this network namespace
# --dir      the cluster's folder (default $VOK_CEPH_DIR, else /tmp/vok-ceph)
#
# Once started, DIR/s3.env holds VOK_CEPH_HOST (ADDR:PORT) and
# VOK_CEPH_ACCESS_KEY_ID, and DIR/secret the user's secret (mode 0600): the
# secret is made here, never printed, and gone with the folder.
# Path style works with ADDR:PORT; virtual-host style with
# BUCKET.s3.localhost:PORT when ADDR is a loopback address.
#
# Needs Debian's radosgw ceph-mon ceph-osd ceph-common
# (VOK_WITH_CEPH=1 scripts/install-deps.sh installs them) and root.
set -euo pipefail

usage() {
  sed -n '/^#   scripts/s/^#   //p' "$0" >&2
  exit 2
}

command=${1:-}
[[ $command == start || $command == stop || $command == status ]] || usage
shift
addr=127.0.0.1
port=7480
netns=
dir=${VOK_CEPH_DIR:-/tmp/vok-ceph}
while (($#)); do
  case $1 in
    --addr) addr=${2:?--addr needs a value}; shift 2 ;;
    --port) port=${2:?--port needs a value}; shift 2 ;;
    --netns) netns=${2:?--netns needs a value}; shift 2 ;;
    --dir) dir=${2:?--dir needs a value}; shift 2 ;;
    *) echo "unknown option: $1" >&2; usage ;;
  esac
done
[[ $addr =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "--addr must be an IPv4 address" >&2; exit 2; }
[[ $port =~ ^[0-9]+$ ]] && ((port > 0 && port < 65535)) || { echo "--port must be 1-65534" >&2; exit 2; }
[[ -z $netns || $netns =~ ^[A-Za-z0-9_.-]+$ ]] || { echo "--netns: a plain name" >&2; exit 2; }
[[ $dir == /* ]] || dir=$PWD/$dir
mon_port=$((port + 1))
conf=$dir/ceph.conf

# run CMD...: CMD in the cluster's namespace, if any.
run() {
  if [[ -n $netns ]]; then
    ip netns exec "$netns" "$@"
  else
    "$@"
  fi
}

# stop_pid FILE: ends the process whose PID FILE holds, waiting for it.
stop_pid() {
  local file=$1 pid
  [[ -f $file ]] || return 0
  pid=$(<"$file")
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  if kill -TERM "$pid" 2>/dev/null; then
    for _ in $(seq 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}

stop_cluster() {
  [[ -d $dir/run ]] || return 0
  # The gateway first, the monitor last, so nothing waits on a missing peer.
  stop_pid "$dir/run/client.rgw.pid"
  local file
  for file in "$dir"/run/osd.*.pid; do
    [[ -e $file ]] && stop_pid "$file"
  done
  stop_pid "$dir/run/mon.a.pid"
}

if [[ $command == stop ]]; then
  stop_cluster
  # Only a folder this script made is removed.
  [[ -f $conf ]] && grep -q '^# made by scripts/ceph.sh' "$conf" && rm -rf "$dir"
  exit 0
fi

if [[ $command == status ]]; then
  [[ -f $dir/s3.env ]] || { echo "no cluster in $dir"; exit 1; }
  cat "$dir/s3.env"
  exit 0
fi

for tool in ceph-mon ceph-osd radosgw radosgw-admin monmaptool ceph; do
  command -v "$tool" >/dev/null || {
    echo "$tool is missing: VOK_WITH_CEPH=1 scripts/install-deps.sh" >&2
    exit 1
  }
done
if [[ -e $dir ]]; then
  echo "$dir exists: scripts/ceph.sh stop --dir $dir first" >&2
  exit 1
fi
started=$(date +%s.%N)
mkdir -p "$dir"/{run,log,mon.a,rgw}
chmod 0700 "$dir"
fsid=$(uuidgen)
failed() {
  echo "ceph.sh: $1; the logs are in $dir/log" >&2
  tail -n 20 "$dir"/log/*.log >&2 2>/dev/null || true
  stop_cluster
  exit 1
}

cat >"$conf" <<EOF
# made by scripts/ceph.sh: a throw-away cluster, removed by its stop
[global]
fsid = $fsid
mon initial members = a
mon host = [v1:$addr:$mon_port]
public addr = $addr
ms bind msgr2 = false
ms bind ipv6 = false
auth cluster required = none
auth service required = none
auth client required = none
auth supported = none
run dir = $dir/run
pid file = $dir/run/\$name.pid
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
keyring = $dir/keyring
mon data = $dir/mon.\$id
osd data = $dir/osd.\$id
osd objectstore = memstore
memstore device bytes = 1073741824
osd pool default size = 3
osd pool default min size = 2
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
# An OSD that asks the monitor for its own place at start can do so before
# it holds the monitor map ("wrong fsid") and exit: they are placed here.
osd crush update on start = false
osd class update on start = false
mon max pg per osd = 1000
mon allow pool delete = true
mon warn on pool no redundancy = false
paxos propose interval = 0.01
paxos min wait = 0.01

[client]
# radosgw otherwise insists on cephx and gives up with -13.
auth client required = none
ms mon client mode = crc

[client.rgw]
rgw frontends = beast endpoint=$addr:$port
rgw dns name = s3.localhost
rgw data = $dir/rgw
EOF
: >"$dir/keyring"

monmaptool --create --fsid "$fsid" --addv a "[v1:$addr:$mon_port]" "$dir/monmap" >/dev/null ||
  failed "monmaptool failed"
ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" >"$dir/log/mkfs.log" 2>&1 ||
  failed "the monitor's mkfs failed"
run ceph-mon -c "$conf" -i a 2>>"$dir/log/start.log" || failed "the monitor did not start"

ceph_cli() { run timeout 60 ceph -c "$conf" --connect-timeout 30 "$@"; }
# Each OSD takes about a second to make and start: the three at once.
osd_pids=()
for i in 0 1 2; do
  uuid=$(uuidgen)
  id=$(ceph_cli osd new "$uuid" 2>>"$dir/log/start.log") || failed "osd new failed"
  [[ $id == "$i" ]] || failed "osd new gave id $id, not $i"
  ceph_cli osd crush add "osd.$id" 1.0 root=default >/dev/null 2>&1 || failed "crush add osd.$id failed"
  mkdir -p "$dir/osd.$id"
  (run ceph-osd -c "$conf" -i "$id" --mkfs --osd-uuid "$uuid" >"$dir/log/mkfs.$id.log" 2>&1 &&
    run ceph-osd -c "$conf" -i "$id" 2>>"$dir/log/start.log") &
  osd_pids+=($!)
done
for i in 0 1 2; do
  wait "${osd_pids[$i]}" || failed "osd.$i did not start"
done
run radosgw -c "$conf" -n client.rgw 2>>"$dir/log/start.log" || failed "radosgw did not start"

# The gateway answers once its pools exist and its placement groups are active.
deadline=$((SECONDS + 180))
until run curl -s -o /dev/null "http://$addr:$port/"; do
  ((SECONDS < deadline)) || failed "radosgw did not answer within 180 s"
  kill -0 "$(cat "$dir/run/client.rgw.pid" 2>/dev/null || echo 0)" 2>/dev/null ||
    [[ ! -f $dir/run/client.rgw.pid ]] || failed "radosgw exited"
  sleep 0.1
done

# The gateway makes the key pair; its answer goes straight into the files,
# so the secret is never on a command line, in a log or on the screen.
(umask 077 && run radosgw-admin -c "$conf" user create --uid vok --display-name vok \
  --gen-access-key --gen-secret 2>>"$dir/log/start.log" |
  /usr/bin/python3 -c '
import json, sys
key = json.load(sys.stdin)["keys"][0]
open(sys.argv[1], "w").write(key["secret_key"])
print(key["access_key"])' "$dir/secret" >"$dir/access-key") || failed "radosgw-admin user create failed"
access_key=$(<"$dir/access-key")
cat >"$dir/s3.env" <<EOF
VOK_CEPH_HOST=$addr:$port
VOK_CEPH_ACCESS_KEY_ID=$access_key
VOK_CEPH_SECRET_FILE=$dir/secret
EOF
printf 'ceph: radosgw at http://%s:%s (path style), user %s, up in %.1f s; %s\n' \
  "$addr" "$port" "$access_key" "$(echo "$(date +%s.%N) - $started" | bc)" "$dir/s3.env"
