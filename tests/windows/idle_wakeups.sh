#!/usr/bin/env bash
# Counts the context switches of a Windows program under Wine while it waits
# in WaitCommEvent on an idle line (comm_idle.cpp), from outside: the sum of
# its threads' switches over one second, which must stay below LIMIT per
# second (a wait that looks at the line every few milliseconds makes about
# 200). Run by with_simulator.sh as its WINE.
# Usage: idle_wakeups.sh LIMIT WINE PROGRAM
set -euo pipefail
limit=$1 wine=$2 program=$3
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$wine" "$program" 1500 >"$out" 2>&1 &
launcher=$!
for _ in $(seq 200); do
  grep -q waiting "$out" && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.05
done
grep -q waiting "$out" || { echo "the program did not start waiting:"; cat "$out"; exit 1; }
# The Wine process of the program: its command line names the program, its
# name is the program's file name (cut to 15 characters).
name=$(basename "$program")
name=${name:0:15}
pid=""
for p in $(pgrep -f "$(basename "$program")"); do
  [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$name" ] && pid=$p && break
done
[ -n "$pid" ] || { echo "no process named $name"; exit 1; }
switches() {
  local total=0 n
  for f in /proc/"$pid"/task/*/status; do
    n=$(awk '/ctxt_switches/ {s += $2} END {print s + 0}' "$f" 2>/dev/null || echo 0)
    total=$((total + n))
  done
  echo "$total"
}
before=$(switches)
sleep 1
after=$(switches)
rc=0
wait "$launcher" || rc=$?
cat "$out"
echo "context switches in one second of idle wait: $((after - before)) (limit $limit)"
[ "$rc" -eq 0 ] || { echo "the program failed ($rc)"; exit 1; }
[ $((after - before)) -lt "$limit" ]
