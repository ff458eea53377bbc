#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, then builds and runs a host
# against it twice: through the CMake package and through pkg-config.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
expected="connection 3 of 10"

cmake -S "$here" -B "$prefix/host-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/host-cmake" >/dev/null
[ "$("$prefix/host-cmake/host")" = "$expected" ]

libdir=$(find "$prefix" -name vyrsystem.pc -printf '%h\n' | head -n 1)
export PKG_CONFIG_PATH=$libdir
c++ -std=c++17 "$here/host.cpp" -o "$prefix/host-pc" $(pkg-config --cflags --libs vyrsystem) \
  -Wl,-rpath,"$(pkg-config --variable=libdir vyrsystem)"
[ "$("$prefix/host-pc")" = "$expected" ]
echo "installed package builds and runs a host (CMake package and pkg-config)"
