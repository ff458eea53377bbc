#!/usr/bin/env bash
# Builds and runs a host against an installed package the ways the README
# tells users to: through the CMake package (CMAKE_PREFIX_PATH), and through
# pkg-config with the run path pointing at the package's library directory.
# The installed vyr-echo must start from its own run path too, and the
# README's whole host must build and run as the README gives it.
# Usage: check_hosts.sh PREFIX WORKDIR
set -euo pipefail
prefix=$(cd "$1" && pwd)
work=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
expected="connection 3 of 10"
# Whatever the caller's environment says, the hosts find the library only
# the ways the README gives.
unset LD_LIBRARY_PATH

fail() { echo "installed package: $*" >&2; exit 1; }

check_output() {  # what program
  local got
  got=$("$2") || fail "the $1 host exited $? (${got:-no output})"
  [ "$got" = "$expected" ] || fail "the $1 host printed '$got', not '$expected'"
}

cmake -S "$here" -B "$work/host-cmake" -DCMAKE_PREFIX_PATH="$prefix" >"$work/host-cmake.log" 2>&1 ||
  { cat "$work/host-cmake.log"; fail "a host cannot find the package through find_package"; }
cmake --build "$work/host-cmake" >>"$work/host-cmake.log" 2>&1 ||
  { cat "$work/host-cmake.log"; fail "the find_package host does not build"; }
check_output find_package "$work/host-cmake/host"

pcdir=$(find "$prefix" -name vyrsystem.pc -printf '%h\n' | head -n 1)
[ -n "$pcdir" ] || fail "no vyrsystem.pc under $prefix"
export PKG_CONFIG_PATH=$pcdir
# shellcheck disable=SC2046
c++ -std=c++17 "$here/host.cpp" -o "$work/host-pc" $(pkg-config --cflags --libs vyrsystem) \
  -Wl,-rpath,"$(pkg-config --variable=libdir vyrsystem)" || fail "the pkg-config host does not build"
check_output pkg-config "$work/host-pc"
"$here/readme_host.sh" "$here/../.." "$work"

if [ -e "$prefix/bin/vyr-echo" ]; then
  "$prefix/bin/vyr-echo" --help >/dev/null || fail "the installed vyr-echo does not start"
fi
