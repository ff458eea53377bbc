#!/usr/bin/env bash
# Installs a build tree into a temporary prefix, then builds and runs a host
# against it twice: through the CMake package and through pkg-config.
# Usage: check_install.sh BUILD-DIR
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
"$here/check_hosts.sh" "$work/prefix" "$work"
echo "installed package builds and runs a host (CMake package and pkg-config)"
