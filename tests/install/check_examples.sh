#!/usr/bin/env bash
# Builds examples/ against the installed package, as an application outside
# this tree would (find_package(vok)), and runs each against the installed
# vok-emulator on a free port: the blocking round trip, the queued download
# with its cancel, and the resumable upload, stopped after a few parts and
# finished by a second run.
set -euo pipefail
build=$1
examples=$(cd "$(dirname "$0")/../../examples" && pwd)
scratch=$(mktemp -d)
emulator_pid=
cleanup() {
  [[ -n $emulator_pid ]] && kill "$emulator_pid" 2>/dev/null && wait "$emulator_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$examples" -B "$scratch/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/build" >/dev/null

export VOK_ACCESS_KEY_ID=EXAMPLEKEY
export VOK_SECRET_ACCESS_KEY=$(head -c 18 /dev/urandom | base64)
export XDG_STATE_HOME=$scratch/state
"$scratch/prefix/bin/vok-emulator" --port 0 --access-key-id "$VOK_ACCESS_KEY_ID" \
  --default-access private >"$scratch/emulator.out" 2>&1 &
emulator_pid=$!
# It prints its port once it listens.
for _ in $(seq 1200); do
  grep -q '^listening on ' "$scratch/emulator.out" && break
  kill -0 "$emulator_pid" 2>/dev/null || { cat "$scratch/emulator.out"; exit 1; }
  sleep 0.05
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$scratch/emulator.out")
[[ -n $port ]] || { echo "the emulator did not start"; cat "$scratch/emulator.out"; exit 1; }
export VOK_HOST=localhost:$port

bin=$scratch/build
"$bin/roundtrip" examples
"$bin/queued_download" examples

head -c $((3 * 1024 * 1024 + 1000)) /dev/urandom >"$scratch/upload.bin"
status=0
"$bin/resumable_upload" "$scratch/upload.bin" examples/upload.bin --stop-after-parts 4 || status=$?
if [[ $status -ne 3 ]]; then
  echo "the first run should have stopped after 4 parts (exit 3), not exit $status"
  exit 1
fi
second=$("$bin/resumable_upload" "$scratch/upload.bin" examples/upload.bin)
echo "$second"
# 13 parts in all; the second run's first report already counts the four
# parts of the first run, plus its own.
grep -q 'this run began at 41% after its first part' <<<"$second" || {
  echo "the second run did not resume after part 4"
  exit 1
}
"$bin/driver_request" examples

# A TLS endpoint: a throw-away authority and a certificate for the service's
# name and its bucket names, made here and removed with the scratch folder.
tls=$scratch/tls
mkdir -p "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=vok example CA" -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=vok.localhost" \
  -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:vok.localhost,DNS:*.vok.localhost\n' >"$tls/san.ext"
openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
  -CAcreateserial -days 2 -extfile "$tls/san.ext" -out "$tls/server.pem" 2>/dev/null
"$scratch/prefix/bin/vok-emulator" --port 0 --access-key-id "$VOK_ACCESS_KEY_ID" \
  --default-access private --endpoint-host vok.localhost --tls-cert "$tls/server.pem" \
  --tls-key "$tls/server.key" >"$scratch/tls-emulator.out" 2>&1 &
tls_pid=$!
for _ in $(seq 1200); do
  grep -q '^listening on ' "$scratch/tls-emulator.out" && break
  kill -0 "$tls_pid" 2>/dev/null || { cat "$scratch/tls-emulator.out"; exit 1; }
  sleep 0.05
done
tls_port=$(sed -n 's/^listening on [^:]*:\([0-9]*\).*/\1/p' "$scratch/tls-emulator.out")
tls_status=0
VOK_HOST=vok.localhost:$tls_port "$bin/tls_client" examples "$tls/ca.pem" || tls_status=$?
kill "$tls_pid" 2>/dev/null
wait "$tls_pid" 2>/dev/null || true
[[ $tls_status -eq 0 ]] || { echo "the TLS example failed"; exit 1; }

echo "examples built against the installed package and ran against vok-emulator"
