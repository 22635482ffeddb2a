#!/usr/bin/env bash
# Runs a Windows test program under Wine beside a Linux simulated adapter:
# starts `ldvtool simulate KIND --port PORT` on a pseudo-terminal, links that
# terminal into the Wine prefix as COMPORT, runs the program with
# VELMOR_TEST_DEVICE set, then ends the simulator and removes the link.
#
# The program may make the adapter vanish: VELMOR_TEST_CONTROL is a folder
# (a Windows path); once the program creates the file "hangup" in it, the
# simulator is ended (its pseudo-terminal's master closes, as a USB adapter
# unplugged), a new one is started on the same COM port, and the file "back"
# says so. The folder is WITH_SIMULATOR_CONTROL (a Linux path) when that is
# set, so that a script around a program can pull the adapter too.
# WINE "-" runs a Linux program instead, with VELMOR_COMn naming the
# pseudo-terminal (there the adapter is not pulled: the program's map would
# not learn the new terminal).
# Usage: with_simulator.sh LDVTOOL KIND PORT DEVICE WINE PROGRAM [ARGS...]
set -euo pipefail
ldvtool=$1 kind=$2 port=$3 device=$4 wine=$5
shift 5
prefix=${WINEPREFIX:-$HOME/.wine}
out=$(mktemp)
control=${WITH_SIMULATOR_CONTROL:-}
own_control=""
[ -n "$control" ] || { control=$(mktemp -d); own_control=$control; }
link=""
[ "$wine" = - ] || link="$prefix/dosdevices/com$port"
sim=""
cleanup() {
  if [ -n "$sim" ]; then kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; fi
  rm -f "$out"
  [ -z "$link" ] || rm -f "$link"
  [ -z "$own_control" ] || rm -rf "$own_control"
}
trap cleanup EXIT

start_simulator() {
  : >"$out"
  "$ldvtool" simulate "$kind" --port "$port" >"$out" 2>&1 &
  sim=$!
  local pty=""
  for _ in $(seq 100); do
    pty=$(grep -o '/dev/pts/[0-9]*' "$out" | head -n 1 || true)
    [ -n "$pty" ] && break
    sleep 0.05
  done
  [ -n "$pty" ] || { echo "the simulator did not start:"; cat "$out"; return 1; }
  export "VELMOR_COM$port=$pty"
  [ "$wine" = - ] && return
  mkdir -p "$prefix/dosdevices"
  ln -sfn "$pty" "$link"
}

start_simulator
# Standard input: the file WITH_SIMULATOR_STDIN names (lines for a program
# that reads them), else /dev/null.
input=${WITH_SIMULATOR_STDIN:-/dev/null}
if [ "$wine" = - ]; then
  VELMOR_TEST_DEVICE=$device VELMOR_TEST_CONTROL=$control "$@" <"$input" &
else
  # Wine's drive Z: is the root of the Linux file system.
  VELMOR_TEST_DEVICE=$device VELMOR_TEST_CONTROL="Z:${control//\//\\}" "$wine" "$@" <"$input" &
fi
program=$!
while kill -0 "$program" 2>/dev/null; do
  if [ -e "$control/hangup" ]; then
    kill "$sim"
    wait "$sim" 2>/dev/null || true
    sim=""
    rm -f "$control/hangup"
    start_simulator
    : >"$control/back"
  fi
  sleep 0.05
done
rc=0
wait "$program" || rc=$?
exit "$rc"
