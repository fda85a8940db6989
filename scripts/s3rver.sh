#!/usr/bin/env bash
# s3rver, an S3-style server written by others, for the tests that check the
# client against a store that is not our own emulator. The version is pinned
# by tests/stores/s3rver/package-lock.json; npm installs it into a folder of
# the build, never into the source tree.
#
#   s3rver.sh install HOME
#       npm ci into HOME (nothing to do when HOME already holds that lockfile)
#   s3rver.sh start HOME DATA [PORT [BUCKET...]]
#       starts the server of HOME on 127.0.0.1:PORT (0 or none: a free port)
#       with its objects under DATA/store and the given buckets made; prints
#       "127.0.0.1:PORT" once it listens. Its PID goes to DATA/s3rver.pid,
#       its output to DATA/s3rver.log. With VOK_S3RVER_OWNER=PID it also
#       ends once process PID has (a test runner killed on a time limit
#       leaves no server behind).
#   s3rver.sh stop DATA
#       stops the server that `start` left in DATA, by its PID
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
source_dir=$top/tests/stores/s3rver

die() {
  echo "s3rver.sh: $*" >&2
  exit 1
}

# s3rver 3.7.1 leaves the Date line of a header-signed request's string to
# sign empty, so every correctly signed request that carries a Date is
# refused. The V2 rule: the Date header's value, or an empty line when
# x-amz-date stands in for it. One line mends that; the install fails if the
# line it follows is not found exactly once.
mend_date_line() {
  local file=$1/node_modules/s3rver/lib/middleware/authentication.js
  node - "$file" <<'EOF'
const fs = require('fs');
const file = process.argv[2];
const anchor = "const result = parseHeader(ctx.headers);\n      ({ signature, signatureProvided } = result);\n";
const mend = "      canonicalRequest.timestamp = 'x-amz-date' in ctx.headers ? '' : ctx.get('Date');\n";
const text = fs.readFileSync(file, 'utf8');
if (text.includes(anchor + mend)) process.exit(0);
if (text.split(anchor).length !== 2) {
  console.error('s3rver.sh: the Date line of ' + file + ' is not where it was expected');
  process.exit(1);
}
fs.writeFileSync(file, text.replace(anchor, anchor + mend));
EOF
}

# Whether PID is the server started with data folder DATA: a PID may have
# been reused since.
is_ours() {
  tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$2/store"
}

install() {
  local home=$1
  command -v node >/dev/null && command -v npm >/dev/null || die "node and npm are needed"
  mkdir -p "$home"
  if ! cmp -s "$source_dir/package-lock.json" "$home/package-lock.json" ||
    [[ ! -f $home/node_modules/s3rver/package.json ]]; then
    cp "$source_dir/package.json" "$source_dir/package-lock.json" "$home/"
    # No package runs code of its own at install time.
    (cd "$home" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error) ||
      die "npm ci failed in $home"
  fi
  mend_date_line "$home"
}

start() {
  local home=$1 data=$2 port=${3:-0}
  shift 3 2>/dev/null || shift $#
  local server=$home/node_modules/s3rver/bin/s3rver.js
  [[ -f $server ]] || die "s3rver is not installed in $home (s3rver.sh install $home)"
  [[ $port =~ ^[0-9]+$ ]] || die "not a port: $port"
  mkdir -p "$data/store"
  local args=(-d "$data/store" -a 127.0.0.1 -p "$port")
  local bucket
  for bucket in "$@"; do
    [[ $bucket =~ ^[a-z0-9][a-z0-9.-]*$ ]] || die "not a bucket name: $bucket"
    args+=(--configure-bucket "$bucket")
  done
  # Nothing of the server holds the caller's descriptors: a test runner
  # waiting for its output to end would wait for the server too.
  node "$server" "${args[@]}" </dev/null >"$data/s3rver.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$data/s3rver.pid"
  if [[ -n ${VOK_S3RVER_OWNER:-} ]]; then
    local owner=$VOK_S3RVER_OWNER
    [[ $owner =~ ^[0-9]+$ ]] || die "not a PID: $owner"
    (
      while kill -0 "$owner" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 1; done
      if is_ours "$pid" "$data"; then kill -TERM "$pid" 2>/dev/null; fi
    ) </dev/null >/dev/null 2>&1 &
  fi
  local deadline=$((SECONDS + 60)) line
  while ((SECONDS < deadline)); do
    line=$(grep -m1 -o 'S3rver listening on 127\.0\.0\.1:[0-9]*' "$data/s3rver.log" || true)
    if [[ -n $line ]]; then
      echo "${line##* }"
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      cat "$data/s3rver.log" >&2
      die "s3rver ended before it listened"
    fi
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  die "s3rver did not listen within 60 s"
}

stop() {
  local data=$1 pid
  [[ -f $data/s3rver.pid ]] || die "no s3rver.pid in $data"
  pid=$(<"$data/s3rver.pid")
  [[ $pid =~ ^[0-9]+$ ]] || die "not a PID in $data/s3rver.pid"
  if ! is_ours "$pid" "$data"; then
    rm -f "$data/s3rver.pid"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  local deadline=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  rm -f "$data/s3rver.pid"
}

case ${1:-} in
  install) [[ $# == 2 ]] || die "usage: s3rver.sh install HOME"; install "$2" ;;
  start) [[ $# -ge 3 ]] || die "usage: s3rver.sh start HOME DATA [PORT [BUCKET...]]"; shift; start "$@" ;;
  stop) [[ $# == 2 ]] || die "usage: s3rver.sh stop DATA"; stop "$2" ;;
  *) die "usage: s3rver.sh install|start|stop ..." ;;
esac
