# Shared by scripts/test, scripts/demo and scripts/bench: install what is
# missing from Debian's packages, then configure and build one tree.
# Sourced, not run.

VYR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VYR_JOBS=${VYR_JOBS:-$(nproc 2>/dev/null || echo 4)}

# What a Release build with the default options needs, and pkg-config, by
# which hosts find the installed library: exactly the packages of the
# README's install line (tests/install/readme_packages.sh holds the two
# together). g++ brings gcc, its libbacktrace and the C library's headers.
VYR_BUILD_PACKAGES=(
  g++ cmake make pkg-config
  libboost-dev libssl-dev libxml2-dev libxslt1-dev zlib1g-dev libiberty-dev
)

VYR_PACKAGES=(
  "${VYR_BUILD_PACKAGES[@]}"
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev llvm
  iproute2 procps iputils-ping traceroute
)

vyr_install_missing() {
  local missing=()
  local pkg
  for pkg in "${VYR_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "== installing: ${missing[*]}"
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# vyr_build DIR [cmake options...]
vyr_build() {
  local dir=$1; shift
  cmake -S "$VYR_ROOT" -B "$dir" "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$VYR_JOBS"
}
