#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing. Run as root on Debian 12 (bookworm).
#
#   VOK_WITH_CLANG=1    clang and its sanitizer runtimes
#   VOK_WITH_NGINX=1    nginx
#   VOK_WITH_RCLONE=1   rclone, a peer S3 client for the benchmarks
#   VOK_WITH_S3RVER=1   Node.js and npm, then s3rver (pinned by
#                       tests/stores/s3rver/package-lock.json) into
#                       VOK_S3RVER_HOME (default build/s3rver) for the tests
#                       against a store of others
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  g++ cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libexpat1-dev libsqlite3-dev libxxhash-dev
  libcpp-httplib-dev libcli11-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  locales curl openssl ca-certificates clang-format clang-tidy
  media-types
  # An independent signer of S3 requests (Signature V4) that the tests of
  # the library and of the emulator check against.
  python3-botocore
  # The S3 clients users have, which the client table runs against the
  # emulator's S3 profile (tests/stores/s3_clients.py).
  awscli python3-boto3 rclone
)
if [[ "${VOK_WITH_CLANG:-0}" == 1 ]]; then
  packages+=(clang libclang-rt-14-dev)
fi
# A throw-away replicated store (scripts/ceph.sh) and an independent S3 client.
if [[ "${VOK_WITH_CEPH:-0}" == 1 ]]; then
  packages+=(radosgw ceph-mon ceph-osd ceph-common)
fi
# Another peer S3 client for the benchmarks (bench/link/).
if [[ "${VOK_WITH_RCLONE:-0}" == 1 ]]; then
  packages+=(rclone)
fi
# A delayed link between network namespaces (scripts/link.sh).
if [[ "${VOK_WITH_LINK:-0}" == 1 ]]; then
  packages+=(vde2 vde-wirefilter iproute2 iputils-ping)
fi
if [[ "${VOK_WITH_NGINX:-0}" == 1 ]]; then
  packages+=(nginx-light)
fi
if [[ "${VOK_WITH_S3RVER:-0}" == 1 ]]; then
  # A machine may have Node.js from elsewhere, with npm inside it.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages and not root: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ "${VOK_WITH_S3RVER:-0}" == 1 ]]; then
  "$top/scripts/s3rver.sh" install "${VOK_S3RVER_HOME:-$top/build/s3rver}"
fi
