#!/usr/bin/env bash
# Runs a Windows test program under Wine against the Linux daemon ldvd with
# remote clients: makes a test CA, another CA and a server certificate for
# IP 127.0.0.1 only (openssl), adds a token, starts ldvd --listen on a free
# port sharing lon1 (the simulated native interface), runs the program with
# VELMOR_TEST_LDVD_PORT, _CA, _OTHER_CA (Windows paths), _TOKEN and
# VELMOR_TEST_FREE_PORT (where nobody listens) set, then ends the daemon.
# VELMOR_TEST_CONTROL is a folder (a Windows path): once the program
# creates the file "stop" in it, the daemon is ended (SIGTERM).
# Usage: with_ldvd.sh LINUX_BIN_DIR WINE PROGRAM [ARGS...]
set -euo pipefail
bin=$1 wine=$2
shift 2
work=$(mktemp -d)
daemon=""
watcher=""
cleanup() {
  if [ -n "$watcher" ]; then kill "$watcher" 2>/dev/null || true; wait "$watcher" 2>/dev/null || true; fi
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
windows_path() { echo "Z:${1//\//\\}"; }  # Wine's drive Z: is the Linux root

start=$PWD
cd "$work"
# RSA keys: with P-256 keys Wine's chain check now and then found the
# server certificate's signature invalid ("certificate signature failure"
# in a run whose three tests all failed), a failure by chance.
key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
for ca in ca other; do
  key $ca.key
  openssl req -x509 -new -key $ca.key -out $ca.pem -subj "/CN=ldvd test $ca" -days 2 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
done
key server.key
openssl req -new -key server.key -out server.csr -subj "/CN=ldvd test server" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
  -extfile server.ext 2>/dev/null
token=$("$bin/ldvd" token add alice --tokens "$work/tokens")
printf 'REGEDIT4\n[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SimLdv]\n"Prefix"="LON"\n"Dll"="libvelmor_simldv.so"\n"Index"=dword:00000001\n' >registry
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A port taken between the choice and the bind: another choice.
mkdir sockets
for attempt in 1 2 3; do
  port=$(free_port)
  : >ldvd.log
  VELMOR_REGISTRY="$work/registry" "$bin/ldvd" --socket-dir "$work/sockets" --socket-group "$(id -gn)" \
    --listen "$port" --cert server.pem --key server.key --tokens tokens --auth-delay 5 lon1=MIP/LON1 >ldvd.log 2>&1 &
  daemon=$!
  for _ in $(seq 200); do
    grep -q "lon1: MIP/LON1 open" ldvd.log && break
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "lon1: MIP/LON1 open" ldvd.log && break
  kill "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  daemon=""
done
[ -n "$daemon" ] || { echo "ldvd did not start:"; cat ldvd.log; exit 1; }

mkdir control
# (Its standard streams are not ctest's pipe, which would stay open.)
( until [ -e control/stop ]; do sleep 0.05; done
  kill "$daemon" 2>/dev/null ) </dev/null >/dev/null 2>&1 &
watcher=$!
cd "$start"
rc=0
VELMOR_TEST_LDVD_PORT=$port VELMOR_TEST_FREE_PORT=$(free_port) VELMOR_TEST_LDVD_TOKEN=$token \
  VELMOR_TEST_CONTROL=$(windows_path "$work/control") VELMOR_TEST_LDVD_CA=$(windows_path "$work/ca.pem") VELMOR_TEST_LDVD_OTHER_CA=$(windows_path "$work/other.pem") \
  "$wine" "$@" || rc=$?
[ "$rc" = 0 ] || { echo "--- ldvd's log:"; cat "$work/ldvd.log"; }
exit "$rc"
