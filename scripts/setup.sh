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

# How long an install waits for another package manager to let go of its
# locks (an unattended upgrade, another build's install) before giving up.
VYR_APT_LOCK_WAIT_SECONDS=${VYR_APT_LOCK_WAIT_SECONDS:-600}

# vyr_apt_get ARGS...: apt-get, retried while another process holds one of
# apt's or dpkg's locks. apt's own lock time-out covers only dpkg's lock, not
# the package lists' or the download cache's, so the wait is done here.
vyr_apt_get() {
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  local deadline=$((SECONDS + VYR_APT_LOCK_WAIT_SECONDS))
  local log told=""
  log=$(mktemp)
  while :; do
    if DEBIAN_FRONTEND=noninteractive $sudo apt-get \
        -o DPkg::Lock::Timeout="$VYR_APT_LOCK_WAIT_SECONDS" "$@" 2>"$log"; then
      rm -f "$log"
      return 0
    fi
    if ! grep -q -e 'Could not get lock' -e 'Unable to acquire' -e 'is another process using it' "$log" ||
       [ $SECONDS -ge $deadline ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    if [ -z "$told" ]; then
      echo "== another package install holds apt's lock; waiting for it (up to ${VYR_APT_LOCK_WAIT_SECONDS} s)" >&2
      told=1
    fi
    sleep 5
  done
}

# vyr_install_missing [PACKAGES...]: installs those of the packages that are
# missing; without arguments, everything the tests need (VYR_PACKAGES).
vyr_install_missing() {
  local wanted=("$@")
  if [ ${#wanted[@]} -eq 0 ]; then wanted=("${VYR_PACKAGES[@]}"); fi
  local missing=()
  local pkg
  for pkg in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "== installing: ${missing[*]}"
  vyr_apt_get update -qq
  vyr_apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# vyr_build DIR [cmake options...]
vyr_build() {
  local dir=$1; shift
  cmake -S "$VYR_ROOT" -B "$dir" "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$VYR_JOBS"
}
