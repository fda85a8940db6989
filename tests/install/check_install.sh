#!/usr/bin/env bash
# Installs the built library into a scratch prefix and builds a program
# against it twice: through find_package(vok CONFIG) and through pkg-config,
# neither setting a language standard (the package carries C++20).
set -euo pipefail
build=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
cmake -S "$source_dir/consumer" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
"$scratch/cmake/consumer" | grep -q 'PROJECT:VOK_IOS_SDK-1'

export PKG_CONFIG_PATH="$scratch/prefix/lib/pkgconfig"
# A shared build is found at run time through this, as an installed one would be.
export LD_LIBRARY_PATH="$scratch/prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
c++ "$source_dir/consumer/main.cpp" -o "$scratch/pc-consumer" \
  $(pkg-config --cflags vok) $(pkg-config --libs vok)
"$scratch/pc-consumer" | grep -q 'PROJECT:VOK_IOS_SDK-1'
echo "installed package builds with find_package and pkg-config"
