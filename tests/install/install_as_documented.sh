#!/usr/bin/env bash
# A user's first steps, as the README gives them: a Release build with the
# default options in a fresh tree, installed into a private prefix, then a
# host built against it through find_package and pkg-config. The build must
# also be free of warnings, though it does not turn them into errors.
# Usage: install_as_documented.sh SOURCE-DIR WORK-DIR
# The job count comes from VYR_JOBS (the README's "$(nproc)" by default).
set -euo pipefail
source=$(cd "$1" && pwd)
work=$2
jobs=${VYR_JOBS:-$(nproc)}
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
prefix=$work/prefix
cd "$work"

# The README's commands, run from a directory outside the source tree.
cmake -S "$source" -B build/rel -DCMAKE_BUILD_TYPE=Release >configure.log 2>&1 ||
  { cat configure.log; echo "install path: the configure failed" >&2; exit 1; }
cmake --build build/rel -j"$jobs" >build.log 2>&1 ||
  { cat build.log; echo "install path: the build failed" >&2; exit 1; }
cmake --install build/rel --prefix "$prefix" >install.log 2>&1 ||
  { cat install.log; echo "install path: the install failed" >&2; exit 1; }

if grep -q "warning:" build.log; then
  grep -B2 -A8 "warning:" build.log
  echo "install path: the build is not free of warnings" >&2
  exit 1
fi
if [ -d build/rel/tests ]; then
  echo "install path: the default configure builds the tests" >&2
  exit 1
fi

"$here/check_hosts.sh" "$prefix" "$work"
echo "install path: built, installed and used as the README says"
