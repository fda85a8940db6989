#!/usr/bin/env bash
# Every C++ block of README.md compiles and links as it stands, the way the
# README says to build it: through its find_package lines in a project that
# sets no language standard, and through its pkg-config line with no -std
# flag. A block without main() is a piece of a program, and gets an empty
# one. The first program then runs against the installed vok-emulator with
# a real key pair and must print what it stored.
set -euo pipefail
build=$1
top=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
emulator_pid=
cleanup() {
  [[ -n $emulator_pid ]] && kill "$emulator_pid" 2>/dev/null && wait "$emulator_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
prefix=$scratch/prefix
libdir=$(dirname "$(find "$prefix" -name vok.pc | head -1)")/..

# README blocks, one file each: block-N.cpp and block-N.cmake, in order.
mkdir -p "$scratch/blocks"
awk -v dir="$scratch/blocks" '
  /^```cpp$/   { n++; out = sprintf("%s/block-%d.cpp", dir, n); next }
  /^```cmake$/ { m++; out = sprintf("%s/block-%d.cmake", dir, m); next }
  /^```/       { out = ""; next }
  out != ""    { print > out }
' "$top/README.md"
mapfile -t cpp_blocks < <(ls "$scratch/blocks"/block-*.cpp 2>/dev/null | sort -V)
((${#cpp_blocks[@]} > 0)) || { echo "README.md holds no C++ block"; exit 1; }
[[ -f $scratch/blocks/block-1.cmake ]] || { echo "README.md holds no CMake block"; exit 1; }

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# A shared build is found at run time through this, as an installed one would be.
export LD_LIBRARY_PATH="$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
for block in "${cpp_blocks[@]}"; do
  name=$(basename "$block" .cpp)
  source_file=$scratch/$name.cpp
  cp "$block" "$source_file"
  grep -q 'int main(' "$block" || printf '\nint main() {}\n' >>"$source_file"
  # shellcheck disable=SC2046
  if ! c++ "$source_file" -o "$scratch/$name" $(pkg-config --cflags --libs vok) \
      2>"$scratch/$name.log"; then
    echo "README $name does not build with its pkg-config line:"
    cat "$scratch/$name.log"
    exit 1
  fi
done

# The first program again, through the README's CMake lines.
mkdir -p "$scratch/app"
cp "${cpp_blocks[0]}" "$scratch/app/app.cpp"
{
  echo 'cmake_minimum_required(VERSION 3.25)'
  echo 'project(app LANGUAGES CXX)'
  echo 'add_executable(app app.cpp)'
  cat "$scratch/blocks/block-1.cmake"
} >"$scratch/app/CMakeLists.txt"
if ! { cmake -S "$scratch/app" -B "$scratch/app-build" -DCMAKE_PREFIX_PATH="$prefix" &&
       cmake --build "$scratch/app-build"; } >"$scratch/app.log" 2>&1; then
  echo "README's first program does not build with its CMake lines:"
  cat "$scratch/app.log"
  exit 1
fi

export VOK_ACCESS_KEY_ID=README
VOK_SECRET_ACCESS_KEY=$(head -c 18 /dev/urandom | base64)
export VOK_SECRET_ACCESS_KEY
"$prefix/bin/vok-emulator" --port 0 --access-key-id "$VOK_ACCESS_KEY_ID" \
  --default-access private >"$scratch/emulator.out" 2>&1 &
emulator_pid=$!
for _ in $(seq 1200); do
  grep -q '^listening on ' "$scratch/emulator.out" && break
  kill -0 "$emulator_pid" 2>/dev/null || { cat "$scratch/emulator.out"; exit 1; }
  sleep 0.05
done
port=$(sed -n 's/^listening on .*:\([0-9]*\)$/\1/p' "$scratch/emulator.out")
[[ -n $port ]] || { echo "the emulator did not start"; cat "$scratch/emulator.out"; exit 1; }
export VOK_HOST=localhost:$port

for program in "$scratch/block-1" "$scratch/app-build/app"; do
  out=$("$program")
  [[ $out == "Hello, vok!" ]] || { echo "$program printed '$out'"; exit 1; }
done
# A wrong secret must fail: the program really signs, and the emulator checks.
if VOK_SECRET_ACCESS_KEY=wrong "$scratch/block-1" >/dev/null 2>"$scratch/wrong.err"; then
  echo "the first program succeeded with a wrong secret"
  exit 1
fi
grep -q SignatureDoesNotMatch "$scratch/wrong.err" || {
  echo "a wrong secret did not fail on the signature:"
  cat "$scratch/wrong.err"
  exit 1
}
echo "README: ${#cpp_blocks[@]} C++ blocks build; the first program ran against vok-emulator"
