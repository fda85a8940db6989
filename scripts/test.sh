#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: a plain build with warnings as errors, one under AddressSanitizer
# with UndefinedBehaviorSanitizer, and one under ThreadSanitizer; then runs
# each fuzz target for a bounded time. The plain build is also checked for
# format and by clang-tidy (scripts/lint.sh). Exits non-zero when anything
# fails.
#
#   VOK_QUICK=1        plain build only
#   VOK_JOBS=N         parallel build and test jobs (default: cores)
#   VOK_FUZZ_SECONDS   time per fuzz target (default 60; 0 skips fuzzing)
#   VOK_WITH_CEPH=0    no Ceph cluster: the store tests skip
set -uo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
top=$PWD
jobs=${VOK_JOBS:-$(nproc)}
quick=${VOK_QUICK:-0}
fuzz_seconds=${VOK_FUZZ_SECONDS:-60}
export VOK_WITH_CEPH=${VOK_WITH_CEPH:-1}

# s3rver goes into the plain build only: the tests against it run once.
export VOK_WITH_S3RVER=1 VOK_S3RVER_HOME=$top/build/s3rver
if [[ $quick == 1 ]]; then
  scripts/install-deps.sh || exit 1
else
  VOK_WITH_CLANG=1 scripts/install-deps.sh || exit 1
fi
unset VOK_WITH_S3RVER VOK_S3RVER_HOME

# The date test runs under a non-English locale; make it available.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  localedef -i de_DE -f UTF-8 de_DE.UTF-8 || exit 1
fi

passed=0
failed=0
status=0
summary=()

# run_suite NAME BUILD_DIR CTEST_EXCLUDE CMAKE_ARGS...
run_suite() {
  local name=$1 dir=$2 exclude=$3
  shift 3
  echo "=== $name: configure and build ($dir)"
  mkdir -p "$dir"
  if ! cmake -S "$top" -B "$dir" $(generator "$dir") -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOK_WERROR=ON "$@" \
        >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    echo "$name: configure FAILED"
    status=1
    summary+=("$name: configure failed")
    return
  fi
  if ! cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1; then
    grep -E -B2 -A12 'error|FAILED' "$dir/build.log" | head -80
    echo "$name: build FAILED"
    status=1
    summary+=("$name: build failed")
    return
  fi
  echo "=== $name: tests"
  local args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600)
  [[ -n $exclude ]] && args+=(-E "$exclude")
  ctest "${args[@]}" | tee "$dir/ctest.log"
  local rc=${PIPESTATUS[0]}
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$dir/ctest.log" | tail -1)
  if [[ -n $line ]]; then
    bad=$(sed -E 's/.*passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    summary+=("$name: $((total - bad)) passed, $bad failed")
  else
    summary+=("$name: no test summary")
    status=1
  fi
  [[ $rc -ne 0 ]] && status=1
}

# The store tests of the plain build run against a Ceph cluster of their
# own, on free ports, stopped whatever happens.
ceph_dir=$top/build/ceph-cluster
stop_ceph() { scripts/ceph.sh stop --dir "$ceph_dir" >/dev/null 2>&1 || true; }
if [[ $VOK_WITH_CEPH == 1 ]]; then
  trap stop_ceph EXIT
  stop_ceph
  mkdir -p "$top/build"
  ceph_port=$(/usr/bin/python3 -c '
import socket
while True:
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]
    t = socket.socket()
    try:
        t.bind(("127.0.0.1", port + 1)); break
    except OSError:
        pass
    finally:
        t.close(); s.close()
print(port)')
  echo "=== Ceph cluster for the store tests"
  export VOK_CEPH_DIR=$ceph_dir
  if ! scripts/ceph.sh start --dir "$ceph_dir" --port "$ceph_port"; then
    summary+=("ceph: the cluster did not start")
    status=1
  fi
fi
run_suite plain "$top/build" ""
if [[ $VOK_WITH_CEPH == 1 ]]; then
  stop_ceph
  unset VOK_CEPH_DIR
fi
echo "=== format and static checks"
if scripts/lint.sh "$top/build"; then
  summary+=("lint: clean")
else
  summary+=("lint: FAILED")
  status=1
fi

# The shared library: built once with the tests (so that their links are
# checked against a shared vok too; they ran in the plain build), then the
# demo, an installed consumer and the README's programs run on it.
echo "=== shared library (build-shared)"
shared=$top/build-shared
mkdir -p "$shared"
if cmake -S "$top" -B "$shared" $(generator "$shared") -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVOK_WERROR=ON -DBUILD_SHARED_LIBS=ON -DVOK_BUILD_TESTS=ON -DVOK_BUILD_BENCH=OFF \
      >"$shared/configure.log" 2>&1 &&
    cmake --build "$shared" -j "$jobs" >"$shared/build.log" 2>&1 &&
    "$shared/tools/vok" demo >"$shared/demo.log" 2>&1 &&
    tests/install/check_install.sh "$shared" >"$shared/smoke.log" 2>&1 &&
    tests/install/check_readme.sh "$shared" >>"$shared/smoke.log" 2>&1; then
  summary+=("shared library: builds, demo and consumers run")
else
  tail -n 40 "$shared"/*.log
  summary+=("shared library: FAILED")
  status=1
fi

if [[ $quick != 1 ]]; then
  # The install check links a program without the sanitizer runtime; the
  # benchmarks measure nothing useful under a sanitizer; the store tests ran
  # once, in the plain build.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$top/tests/tsan.supp"
  run_suite asan+ubsan "$top/build-asan" "^install\.|CephStore" -DVOK_SANITIZE=address \
    -DVOK_BUILD_BENCH=OFF -DVOK_BUILD_EXAMPLES=OFF -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++
  run_suite tsan "$top/build-tsan" "^install\.|CephStore" -DVOK_SANITIZE=thread \
    -DVOK_BUILD_BENCH=OFF -DVOK_BUILD_EXAMPLES=OFF -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++
  if [[ $fuzz_seconds != 0 ]]; then
    echo "=== fuzzing (${fuzz_seconds}s per target)"
    if VOK_FUZZ_SECONDS=$fuzz_seconds scripts/fuzz.sh; then
      summary+=("fuzz: no crash, leak or timeout")
    else
      summary+=("fuzz: FAILED")
      status=1
    fi
  fi
fi

echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "tests: $passed passed, $failed failed"
exit $status
