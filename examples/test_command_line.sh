#!/usr/bin/env bash
# The command line of vyr-echo: help texts, the one-line errors and exit
# status 2 of bad arguments, the key files, and the exit statuses of "call"
# against a real server (reply 0, connection failure 1, refused login 2).
# Usage: test_command_line.sh PATH-TO-VYR-ECHO
set -uo pipefail
prog=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vyr-echo-test-XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run ARGS... : sets status, out, err
run() {
  "$prog" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

# ---- help: exit 0, the usage on standard output, nothing on standard error
while read -r expected args; do
  # shellcheck disable=SC2086
  run $args
  [ "$status" -eq 0 ] || fail "'$args' exited $status"
  [ -z "$err" ] || fail "'$args' wrote to standard error: $err"
  [[ "$out" == "usage: vyr-echo $expected"* ]] || fail "'$args' printed: ${out%%$'\n'*}"
done <<'EOF'
[--verbose] --help
[--verbose] help
keys keys --help
serve serve --help
call call --data d --help
demo demo --help
call help call
serve --verbose serve -h
EOF

# ---- bad arguments: exit 2, one line on standard error naming the problem
mkdir -p "$work/data"
d="$work/data"
while IFS='|' read -r expected args; do
  # shellcheck disable=SC2086
  run $args
  [ "$status" -eq 2 ] || fail "'$args' exited $status, not 2"
  [ -z "$out" ] || fail "'$args' wrote to standard output: $out"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "'$args' wrote more than one line: $err"
  [[ "$err" == "vyr-echo: "*"$expected"* ]] || fail "'$args' said '$err', expected '$expected'"
done <<EOF
unknown command 'bogus'|bogus
unknown option '--bogus'|--bogus
unknown option '--port'|--port 1 serve
keys needs a directory|keys
unexpected argument 'b'|keys a b
unknown option '--tls' for keys|keys $d --tls
serve needs --data|serve --port 1
serve needs --port|serve --data $d
bad port '70000'|serve --data $d --port 70000
bad port '-1'|serve --data $d --port -1
bad port '8o80'|serve --data $d --port 8o80
bad port ''|serve --data $d --port=
option '--port' needs a value|serve --data $d --port
option '--port' given twice|serve --data $d --port 1 --port 2
option '--tls' takes no value|serve --data $d --port 1 --tls=yes
bad --user 'nopassword'|serve --data $d --port 1 --user nopassword
bad --user ':secret'|serve --data $d --port 1 --user :secret
unexpected argument 'extra'|serve --data $d --port 1 extra
unknown option '--host' for serve|serve --data $d --port 1 --host h
--data needs a directory|serve --data= --port 1
no such directory|serve --data $work/missing --port 0
x509.pem for TLS (make the key files with: vyr-echo keys DIR)|serve --data $d --port 0 --tls
bad port '0'|call --data $d --host h --port 0 text
call needs the TEXT|call --data $d --host h --port 1
unexpected argument 'b'|call --data $d --host h --port 1 a b
call needs --host|call --data $d --port 1 text
unknown option '--bind' for call|call --data $d --host h --port 1 --bind x text
no such directory|call --data $work/missing --host 127.0.0.1 --port 1 text
unknown option '--tls' for demo|demo --tls
help takes one of|help nosuch
EOF

# ---- keys: both files, the key private; existing keys are never replaced
run keys "$work/keys"
[ "$status" -eq 0 ] || fail "keys exited $status: $err"
[ -s "$work/keys/x509.pem" ] && [ -s "$work/keys/privkey.pem" ] || fail "keys did not write both files"
[ "$(stat -c %a "$work/keys/privkey.pem")" = 600 ] || fail "the private key is not mode 600"
grep -q "BEGIN CERTIFICATE" "$work/keys/x509.pem" || fail "x509.pem holds no certificate"
before=$(sha256sum "$work/keys/privkey.pem")
run keys "$work/keys"
[ "$status" -eq 1 ] || fail "keys over existing keys exited $status, not 1"
[[ "$err" == *"already exists"* ]] || fail "keys over existing keys said: $err"
[ "$(sha256sum "$work/keys/privkey.pem")" = "$before" ] || fail "keys replaced an existing key"

# ---- call against a server: reply, refused logins, nobody listening
exec 3< <(exec "$prog" serve --data "$work/keys" --port 0 --tls --user "alice:s3cret" 2>&1)
server_pid=$!
port=
while read -r -t 20 -u 3 line; do
  if [[ "$line" == "listening on "* ]]; then
    port=${line#listening on *:}
    port=${port%% *}
    break
  fi
done
[ -n "$port" ] || { fail "the server did not start"; exit 1; }

call_case() {  # expected-status expected-text args...
  local want=$1 text=$2; shift 2
  run call --data "$work/keys" --host 127.0.0.1 --port "$port" --tls "$@"
  [ "$status" -eq "$want" ] || fail "call $* exited $status, not $want ($err)"
  [[ "$out$err" == *"$text"* ]] || fail "call $* said '$out$err', expected '$text'"
}
call_case 0 "hello there (round trip" --user alice:s3cret "hello there"
call_case 0 "mixed case name" --user ALICE:s3cret "mixed case name"
call_case 2 "refused the login of user alice" --user alice:wrong "text"
call_case 2 "refused the login of user bob" --user bob:s3cret "text"
call_case 2 "requires a login" "text"

kill "$server_pid"
wait "$server_pid"
server_status=$?
server_pid=
[ "$server_status" -eq 0 ] || fail "the server exited $server_status after SIGTERM"

run call --data "$work/keys" --host 127.0.0.1 --port "$port" --tls --user alice:s3cret text
[ "$status" -eq 1 ] || fail "call with nobody listening exited $status, not 1"
[ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "call with nobody listening wrote: $err"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all command-line checks passed"
