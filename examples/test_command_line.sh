#!/usr/bin/env bash
# The command line of vyr-echo: help texts, the one-line errors and exit
# status 2 of bad arguments, the key files, the exit statuses of "call"
# against real servers (reply 0, connection failure 1, refused login 2), and
# the reasons "serve" gives when it cannot listen.
# Usage: test_command_line.sh PATH-TO-VYR-ECHO
set -uo pipefail
prog=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/vyr-echo-test-XXXXXX")
server_pids=()
cleanup() {
  local pid
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run ARGS... : sets status, out, err; run_prefix, when set, runs the
# program under another command
run_prefix=()
run() {
  "${run_prefix[@]}" "$prog" "$@" >"$work/out" 2>"$work/err"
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
bad_arguments() {  # expected-text args...
  local expected=$1; shift
  run "$@"
  [ "$status" -eq 2 ] || fail "'$*' exited $status, not 2"
  [ -z "$out" ] || fail "'$*' wrote to standard output: $out"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "'$*' wrote more than one line: $err"
  [[ "$err" == "vyr-echo: "*"$expected"* ]] || fail "'$*' said '$err', expected '$expected'"
}
while IFS='|' read -r expected args; do
  # shellcheck disable=SC2086
  bad_arguments "$expected" $args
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
bad --bind '192.0.2.1': no such address on this machine|serve --data $d --port 0 --bind 192.0.2.1
bad --bind 'no.such.host.invalid': not an IPv4 address or a known host name|serve --data $d --port 0 --bind no.such.host.invalid
x509.pem for TLS (make the key files with: vyr-echo keys DIR)|serve --data $d --port 0 --tls
bad port '0'|call --data $d --host h --port 0 text
call needs the TEXT|call --data $d --host h --port 1
call needs the TEXT|call --host h --port 1
call needs --data DIR with --tls|call --host h --port 1 --tls text
unexpected argument 'b'|call --data $d --host h --port 1 a b
call needs --host|call --data $d --port 1 text
unknown option '--bind' for call|call --data $d --host h --port 1 --bind x text
no such directory|call --data $work/missing --host 127.0.0.1 --port 1 text
unknown option '--tls' for demo|demo --tls
help takes one of|help nosuch
EOF
# An empty TEXT would be echoed as nothing at all.
bad_arguments "call needs a TEXT that is not empty" call --host h --port 1 ""
bad_arguments "call needs a TEXT that is not empty" call --data "$d" --host h --port 1 --tls ""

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

# ---- call against servers: replies, refused logins, the wrong kind of
# connection, nobody listening; serve on a port it cannot have
# start_server NAME ARGS... : "serve --port 0 ARGS" in the background; sets
# NAME_port and NAME_pid once it listens.
start_server() {
  local name=$1; shift
  local fd pid line port=
  exec {fd}< <(exec "$prog" serve --port 0 "$@" 2>&1)
  pid=$!
  server_pids+=("$pid")
  while read -r -t 20 -u "$fd" line; do
    if [[ "$line" == "listening on "* ]]; then
      port=${line#listening on *:}
      port=${port%% *}
      break
    fi
  done
  [ -n "$port" ] || { fail "the $name server did not start"; exit 1; }
  printf -v "${name}_port" '%s' "$port"
  printf -v "${name}_pid" '%s' "$pid"
}
start_server tls --data "$work/keys" --tls --user "alice:s3cret"
start_server plain --data "$d"

call_case() {  # expected-status expected-text args...
  local want=$1 text=$2; shift 2
  run call --host 127.0.0.1 "$@"
  [ "$status" -eq "$want" ] || fail "call $* exited $status, not $want ($err)"
  [[ "$out$err" == *"$text"* ]] || fail "call $* said '$out$err', expected '$text'"
  [ "$status" -eq 0 ] || [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "call $* wrote: $err"
}
tls=(--data "$work/keys" --port "$tls_port" --tls)
call_case 0 "hello there (round trip" "${tls[@]}" --user alice:s3cret "hello there"
call_case 0 "mixed case name" "${tls[@]}" --user ALICE:s3cret "mixed case name"
call_case 2 "refused the login of user alice" "${tls[@]}" --user alice:wrong "text"
call_case 2 "refused the login of user bob" "${tls[@]}" --user bob:s3cret "text"
call_case 2 "requires a login" "${tls[@]}" "text"
call_case 1 "closed the connection during the handshake (does the server run with --tls? then call with --tls)" \
  --port "$tls_port" --user alice:s3cret "text"
call_case 0 "hello plain (round trip" --port "$plain_port" "hello plain"
call_case 0 "with a directory (round trip" --data "$d" --port "$plain_port" "with a directory"
call_case 1 "the TLS handshake failed (does the server run with --tls?)" "${tls[@]:0:2}" --port "$plain_port" \
  --tls "text"

serve_fails() {  # expected-reason args... : exit 1, the library's one line giving the reason
  local expected=$1; shift
  run serve "$@"
  [ "$status" -eq 1 ] || fail "serve $* exited $status, not 1 ($err)"
  [ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "serve $* wrote: $err"
  [[ "$err" == "ListenerPool :: Cannot listen on $expected"* ]] || fail "serve $* said '$err', expected '$expected'"
}
serve_fails "127.0.0.1:$tls_port: Address already in use [609]" --data "$d" --port "$tls_port"
serve_fails "127.0.0.1:$plain_port: Address already in use [609]" --data "$d" --port "$plain_port" --bind 127.0.0.1
# A low port as a user without privileges: in a user namespace of its own
# even root has none here. Bounded, should the port be granted after all.
if [ "$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)" -gt 1 ] &&
   unshare -U true 2>/dev/null; then
  run_prefix=(timeout 20 unshare -U)
  serve_fails "127.0.0.1:1: Permission denied [609]" --data / --port 1
  run_prefix=()
else
  echo "skipped: no user namespace to bind a low port without privileges"
fi

kill "$tls_pid"
wait "$tls_pid"
server_status=$?
[ "$server_status" -eq 0 ] || fail "the server exited $server_status after SIGTERM"

run call --data "$work/keys" --host 127.0.0.1 --port "$tls_port" --tls --user alice:s3cret text
[ "$status" -eq 1 ] || fail "call with nobody listening exited $status, not 1"
[ "$(printf '%s\n' "$err" | wc -l)" -eq 1 ] || fail "call with nobody listening wrote: $err"
# Both streams on one pipe: the library's earlier line on standard output
# still comes before the error.
both=$("$prog" call --data "$work/keys" --host 127.0.0.1 --port "$tls_port" --tls text 2>&1 | cat)
[[ "$both" == "Using data path: "*$'\n'"vyr-echo: "* ]] || fail "with one pipe for both streams the lines came as: $both"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "all command-line checks passed"
