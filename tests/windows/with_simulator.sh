#!/usr/bin/env bash
# Runs a Windows test program under Wine beside a Linux simulated adapter:
# starts `ldvtool simulate KIND --port PORT` on a pseudo-terminal, links that
# terminal into the Wine prefix as COMPORT, runs the program with
# VELMOR_TEST_DEVICE set, then ends the simulator and removes the link.
# Usage: with_simulator.sh LDVTOOL KIND PORT DEVICE WINE PROGRAM [ARGS...]
set -euo pipefail
ldvtool=$1 kind=$2 port=$3 device=$4 wine=$5
shift 5
prefix=${WINEPREFIX:-$HOME/.wine}
out=$(mktemp)
"$ldvtool" simulate "$kind" --port "$port" >"$out" 2>&1 &
sim=$!
link="$prefix/dosdevices/com$port"
cleanup() { kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -f "$link" "$out"; }
trap cleanup EXIT
pty=""
for _ in $(seq 100); do
  pty=$(grep -o '/dev/pts/[0-9]*' "$out" | head -n 1 || true)
  [ -n "$pty" ] && break
  sleep 0.05
done
[ -n "$pty" ] || { echo "the simulator did not start:"; cat "$out"; exit 1; }
mkdir -p "$prefix/dosdevices"
ln -sfn "$pty" "$link"
VELMOR_TEST_DEVICE=$device "$wine" "$@"
