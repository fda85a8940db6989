#!/usr/bin/env bash
# Builds and runs the TLS benchmark in a release build: a 256 MiB upload and
# get over TLS and over plain HTTP, each against the curl and openssl
# commands on the same emulator. The CA and the server certificate are made
# here for this run only, in a temporary folder removed on exit. Exits 1 when a
# figure misses its goal.
# Usage: bench/tls/run.sh [--rounds N] [--mib M]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/scripts/common.sh"
build=${VOK_BENCH_BUILD:-$root/build-bench}
for tool in curl openssl; do
  command -v $tool >/dev/null || { echo "the $tool program is needed" >&2; exit 1; }
done
cmake -S "$root" -B "$build" $(generator "$build") -DCMAKE_BUILD_TYPE=Release \
  -DVOK_BUILD_TESTS=OFF -DVOK_BUILD_EXAMPLES=OFF >/dev/null || exit 1
cmake --build "$build" --target tls_bench vok-emulator -j "$(nproc)" >/dev/null || exit 1

certs=$(mktemp -d "${TMPDIR:-/tmp}/vok-bench-tls-certs-XXXXXX") || exit 1
trap 'rm -rf "$certs"' EXIT
# TLS clients take no wildcard directly under "localhost": the emulator
# answers to vok.localhost and its buckets to BUCKET.vok.localhost.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -keyout "$certs/ca.key" -out "$certs/ca.pem" -days 1 \
  -subj "/O=vok bench/CN=vok bench CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null || { echo "cannot make the CA" >&2; exit 1; }
openssl req "${ec[@]}" -keyout "$certs/server.key" -out "$certs/server.csr" \
  -subj "/O=vok bench/CN=vok.localhost" 2>/dev/null || { echo "cannot make the key" >&2; exit 1; }
printf '%s\n' "subjectAltName=DNS:vok.localhost,DNS:*.vok.localhost" \
  "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
  "extendedKeyUsage=serverAuth" >"$certs/server.ext"
openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
  -set_serial "0x$(openssl rand -hex 8)" -days 1 -extfile "$certs/server.ext" \
  -out "$certs/server.pem" 2>/dev/null || { echo "cannot sign the certificate" >&2; exit 1; }

"$build/bench/tls/tls_bench" --emulator "$build/emulator/vok-emulator" \
  --ca "$certs/ca.pem" --cert "$certs/server.pem" --key "$certs/server.key" "$@"
case $? in
  0) exit 0 ;;
  1) exit 1 ;;
  *) exit 2 ;;
esac
