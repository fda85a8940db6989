#!/usr/bin/env bash
# Throughput of a 256 MiB PUT and GET with the curl command, against
# vok-emulator (in memory) and against a loopback nginx as the reference.
#   bench/emulator/put_get_vs_nginx.sh [path/to/vok-emulator] [runs]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
emulator="${1:-$here/../../build/emulator/vok-emulator}"
runs="${2:-3}"
size_mib=256
[ -x "$emulator" ] || { echo "no vok-emulator at $emulator (pass its path)" >&2; exit 2; }
command -v nginx >/dev/null || { echo "nginx is not installed" >&2; exit 2; }

work="$(mktemp -d /tmp/vok-bench.XXXXXX)"
emu_pid="" nginx_conf=""
cleanup() {
  [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null && wait "$emu_pid" 2>/dev/null || true
  [ -n "$nginx_conf" ] && nginx -c "$nginx_conf" -s stop 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  while :; do
    p=$(( (RANDOM % 20000) + 30000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
}

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2; return 1
}

head -c $((size_mib << 20)) /dev/urandom > "$work/object"

# Best of N runs, in MB/s (10^6 bytes per second), as curl reports it.
best() {
  local what="$1" url="$2" best=0 v
  for _ in $(seq 1 "$runs"); do
    if [ "$what" = put ]; then
      v=$(curl -sS -o /dev/null -H 'Expect:' -T "$work/object" -w '%{http_code} %{speed_upload}' "$url")
    else
      v=$(curl -sS -o /dev/null -w '%{http_code} %{speed_download}' "$url")
    fi
    case "$v" in
      2??\ *) v="${v#* }" ;;
      *) echo "$what $url failed: HTTP ${v%% *}" >&2; exit 1 ;;
    esac
    best=$(awk -v a="$best" -v b="$v" 'BEGIN { print (b > a) ? b : a }')
  done
  awk -v b="$best" 'BEGIN { printf "%.0f", b / 1e6 }'
}

# nginx: PUT into a scratch directory, GET served by sendfile.
mkdir -p "$work/nginx/root" "$work/nginx/tmp"
chmod 755 "$work"
chmod 777 "$work/nginx" "$work/nginx/root" "$work/nginx/tmp"
nginx_port=$(free_port)
sed -e "s|@DIR@|$work/nginx|g" -e "s|@PORT@|$nginx_port|g" "$here/nginx-loopback.conf.in" \
  > "$work/nginx/nginx.conf"
nginx_conf="$work/nginx/nginx.conf"
nginx -c "$nginx_conf" -p "$work/nginx" 2>/dev/null || nginx -c "$nginx_conf"
wait_port "$nginx_port"

"$emulator" --port 0 > "$work/emulator.out" &
emu_pid=$!
for _ in $(seq 1 200); do grep -q '^listening on' "$work/emulator.out" && break; sleep 0.05; done
emu_port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$work/emulator.out")
[ -n "$emu_port" ] || { echo "vok-emulator did not start" >&2; exit 1; }

nginx_url="http://bench.localhost:$nginx_port/object"
emu_url="http://bench.localhost:$emu_port/object"
nginx_put=$(best put "$nginx_url"); nginx_get=$(best get "$nginx_url")
emu_put=$(best put "$emu_url"); emu_get=$(best get "$emu_url")

printf '%-6s %12s %12s %8s\n' "" "nginx MB/s" "emulator" "ratio"
for op in put get; do
  n="nginx_$op" e="emu_$op"
  printf '%-6s %12s %12s %8s\n' "$op" "${!n}" "${!e}" \
    "$(awk -v a="${!e}" -v b="${!n}" 'BEGIN { printf "%.2f", a / b }')"
done
echo "($size_mib MiB object, best of $runs runs, curl $(curl --version | head -1 | cut -d' ' -f2))"
