#!/usr/bin/env bash
# The README's host example as a user takes it: the block after its marker
# must be examples/readme/host.cpp word for word, it builds with the README's
# own pkg-config command as host.cpp, and started with no arguments in an
# empty folder it makes its key files, serves and calls itself on loopback,
# prints the answer and exits 0.
# Usage: readme_host.sh SOURCE-DIR WORK-DIR (PKG_CONFIG_PATH finds the package)
set -euo pipefail
source=$(cd "$1" && pwd)
work=$(cd "$2" && pwd)/readme-host
readme=$source/README.md
expected="answer: hello"

fail() { echo "README host: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/empty"
cd "$work"

# The lines of the cpp block that follows the marker.
awk '/^<!-- host.cpp: examples\/readme\/host.cpp -->$/ { marked = 1; next }
     marked && !inside && /^```cpp$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" >host.cpp
[ -s host.cpp ] || fail "README.md has no cpp block after its host.cpp marker"
diff -u "$source/examples/readme/host.cpp" host.cpp >&2 ||
  fail "README.md's block differs from examples/readme/host.cpp"

# The README's build command: from "c++ ... host.cpp" to the first line that
# does not continue.
command=$(awk '/^c\+\+ .*host\.cpp/ { on = 1 } on { print } on && !/\\$/ { exit }' "$readme")
[ -n "$command" ] || fail "README.md gives no command that builds host.cpp"
bash -c "$command" >build.log 2>&1 || { cat build.log; fail "does not build with: $command"; }

cd empty
status=0
timeout 60 ../host >../run.log 2>&1 || status=$?
[ $status -eq 0 ] || { cat ../run.log; fail "exited $status"; }
last=$(tail -n 1 ../run.log)
[ "$last" = "$expected" ] || { cat ../run.log; fail "printed '$last' last, not '$expected'"; }
[ -s x509.pem ] && [ -s privkey.pem ] || fail "made no key files in its folder"
echo "README host: built as the README says and answered from an empty folder"
