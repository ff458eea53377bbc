#!/usr/bin/env bash
# A new user installs the packages of the README's apt-get line and nothing
# else before the first build, so that line must name every package the
# default build needs. scripts/setup.sh keeps them in VYR_BUILD_PACKAGES, and
# each requirement of the default configure names its Debian package in the
# error that stops it. Fails when the README's line and that list differ, when
# the configure names a package the list lacks, or when a requirement of the
# default configure stops it with CMake's own error, which names no package.
# Usage: readme_packages.sh SOURCE-DIR
set -euo pipefail
source=$(cd "$1" && pwd)
# shellcheck source=../../scripts/setup.sh
source "$source/scripts/setup.sh"

failed=0
fail() {
  echo "readme packages: $*" >&2
  failed=1
}

# The words after "apt-get install" on the README's one install line.
mapfile -t lines < <(grep -E '^(sudo )?apt-get install ' "$source/README.md" || true)
if [ ${#lines[@]} -ne 1 ]; then
  echo "readme packages: expected one apt-get install line in README.md, found ${#lines[@]}" >&2
  exit 1
fi
readme=()
for word in ${lines[0]#*apt-get install }; do
  case $word in -*) ;; *) readme+=("$word") ;; esac
done

contains() {
  local wanted=$1; shift
  local item
  for item in "$@"; do
    [ "$item" = "$wanted" ] && return 0
  done
  return 1
}

for pkg in "${VYR_BUILD_PACKAGES[@]}"; do
  contains "$pkg" "${readme[@]}" || fail "the README's install line lacks $pkg"
done
for pkg in "${readme[@]}"; do
  contains "$pkg" "${VYR_BUILD_PACKAGES[@]}" || fail "the README's install line has $pkg, which VYR_BUILD_PACKAGES lacks"
done

# The CMake files a configure with the default options reads: all but those
# of the tests, the benchmarks and the fuzz targets, which options turn on.
# Build trees inside the source hold generated ones: a checkout lists only its
# own files.
list_cmake_files() {
  cd "$source"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -- CMakeLists.txt '*/CMakeLists.txt' '*.cmake'
  else
    find . \( -path ./build -o -path ./.git \) -prune -o \( -name CMakeLists.txt -o -name '*.cmake' \) -print |
      sed 's|^\./||'
  fi | grep -vE '^(tests|bench|fuzz)/' | sort
}
mapfile -t cmake_files < <(list_cmake_files)
if [ ${#cmake_files[@]} -eq 0 ]; then
  echo "readme packages: no CMake files found under $source" >&2
  exit 1
fi

# The Debian packages a piece of CMake code names.
packages_named() {
  {
    grep -oE 'Debian package [a-z0-9][a-z0-9.+-]*' <<<"$1" | awk '{print $3}' || true
    grep -oE '^\s*vyr_find_required\(\s*[A-Za-z0-9_]+\s+[^ )]+' <<<"$1" | awk '{print $2}' || true
  } | sort -u
}

for file in "${cmake_files[@]}"; do
  # Comments may name anything; only the commands count.
  code=$(grep -vE '^\s*#' "$source/$file" || true)
  # A REQUIRED search fails with CMake's own words: the user learns no package.
  if grep -Pzq '(?s)\b(find_package|find_library|find_path|find_file|find_program|pkg_check_modules|pkg_search_module)\s*\([^)]*\bREQUIRED\b' \
    <<<"$code"; then
    fail "$file: a REQUIRED search stops the configure without naming its Debian package (use vyr_find_required)"
  fi
  # Every error that stops the configure for want of something names the
  # package that brings it.
  while IFS= read -r error; do
    fail "$file: an error names no Debian package: $error"
  done < <(grep -E 'FATAL_ERROR' <<<"$code" | grep -iE 'not found|missing|find' | grep -v 'Debian package' || true)
  # The packages named, in error messages and in vyr_find_required calls.
  for pkg in $(packages_named "$code"); do
    contains "$pkg" "${VYR_BUILD_PACKAGES[@]}" || fail "$file: the configure needs $pkg, which VYR_BUILD_PACKAGES lacks"
  done
done

if [ $failed -ne 0 ]; then
  echo "readme packages: keep the README's install line and VYR_BUILD_PACKAGES in scripts/setup.sh the same" >&2
  exit 1
fi
echo "readme packages: the README's install line names the ${#VYR_BUILD_PACKAGES[@]} packages the default build needs"
