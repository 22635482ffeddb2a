#!/usr/bin/env bash
# ldvtool.exe under Wine against the Linux simulated adapter on COM15
# (with_simulator.sh): info, also with --debug; list and probe (with and
# without a port); send with the trace log,
# which trace then reads back as the Linux build's trace reads the same file;
# console with lines from a pipe and a capture;
# monitor until the adapter vanishes; the exit codes of a missing port and of
# a command that the Windows build leaves out; numbers out of range; the
# command line's forms.
# Usage: ldvtool_exe.sh LINUX_LDVTOOL WINE LDVTOOL_EXE
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
linux=$1 wine=$2 exe=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

windows_path() { echo "Z:${1//\//\\}"; }  # Wine's drive Z: is the Linux root
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# check NAME RC PATTERN: the exit code and a line of $work/NAME.out.
check() {
  local name=$1 rc=$2 want=$3 pattern=$4
  local ok=1
  [ "$rc" = "$want" ] || { fail "$name: exit code $rc, expected $want"; ok=0; }
  grep -q -e "$pattern" "$work/$name.out" || { fail "$name: no line matching '$pattern'"; ok=0; }
  [ "$ok" = 1 ] || { echo "--- output of $name:"; cat "$work/$name.out"; }
}
# run NAME RC PATTERN COMMAND...: runs it, its output with CR LF made LF.
run() {
  local name=$1 want=$2 pattern=$3
  shift 3
  "$@" >"$work/$name.raw" 2>&1
  local rc=$?
  tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
  check "$name" "$rc" "$want" "$pattern"
}
with_adapter() { "$here/with_simulator.sh" "$linux" slta 15 SLTA/15 "$wine" "$exe" "$@"; }

run info 0 '^Neuron ID:   05 01 23 45 67 89$' with_adapter info SLTA/15
# --debug: the library's debugger lines on stderr from its load on (its
# entry point runs before the tool's main), with the command's own output.
run debug 0 'Velmor!DllMain(ulZoneMask1=.*Reason=1=DLL_PROCESS_ATTACH)' with_adapter --debug info SLTA/15
grep -q '^Neuron ID:   05 01 23 45 67 89$' "$work/debug.out" || fail "debug: the command's own output is missing"
log=$(windows_path "$work/ldv.log")
run send 0 '^received  70 02 55 66 ' with_adapter --trace "$log" send SLTA/15 70025566 --wait 5000 --count 1
run trace 0 '^o .*  0  SLTA/15$' "$wine" "$exe" trace "$log"
"$linux" trace "$work/ldv.log" >"$work/linux_trace.out" 2>&1
cmp -s "$work/trace.out" "$work/linux_trace.out" ||
  { fail "trace: ldvtool.exe and the Linux ldvtool read the log differently"; diff "$work/trace.out" "$work/linux_trace.out"; }
run ladder 0 'frame cmd 70, L=2' "$wine" "$exe" trace "$log" --ladder
run missing_port 2 'COM77 is \\\\.\\COM77, which does not exist' "$wine" "$exe" info SLTA/77
run simulate 1 "'simulate' runs on Linux only" "$wine" "$exe" simulate slta --port 5
# list and probe: the COM ports that Windows knows are SERIALCOMM's values.
# Wine names there only the ports it found itself, so the test names COM15
# there, alone (the search then touches no port of the machine), and puts
# back what was there.
serialcomm='HKLM\HARDWARE\DEVICEMAP\SERIALCOMM'
saved=$("$wine" reg query "$serialcomm" 2>/dev/null | tr -d '\r' | grep '    REG_SZ    ' || true)
while read -r name _ _; do
  [ -z "$name" ] || "$wine" reg delete "$serialcomm" /v "$name" /f >/dev/null 2>&1
done <<<"$saved"
"$wine" reg add "$serialcomm" /v '\Device\VelmorTest15' /t REG_SZ /d COM15 /f >/dev/null 2>&1
run list 0 '^  COM15 *\\Device\\VelmorTest15 *SLTA/15, LPS/15$' "$wine" "$exe" list
run probe 0 '^SLTA/15:19200 answers: SLTA/2 at 19200 baud' with_adapter probe 15 --baud 19200
run probe_all 0 '^COM15 (\\\\\.\\COM15): SLTA/15:19200 answers' with_adapter probe --baud 19200
"$wine" reg delete "$serialcomm" /v '\Device\VelmorTest15' /f >/dev/null 2>&1
while read -r name _ data; do
  [ -z "$name" ] || "$wine" reg add "$serialcomm" /v "$name" /t REG_SZ /d "$data" /f >/dev/null 2>&1
done <<<"$saved"
# Numbers of ten digits beyond 32 bits (unsigned long has 32 bits here), and a
# port number with a leading zero on a port that works.
run big_port 2 "'SLTA/4294967296' names no serial port" "$wine" "$exe" info SLTA/4294967296
run big_wait 1 '--wait needs a number' "$wine" "$exe" send SLTA/15 1200 --wait 9999999999
# The command line's forms: short options with their values attached, a global
# option after the command, --version after a command, a suggestion.
log2=$(windows_path "$work/forms.log")
run forms 0 '^received  70 02 55 66 ' with_adapter send SLTA/15 70025566 -w60000 -n1 --trace "$log2"
[ -s "$work/forms.log" ] || fail "forms: --trace after the command wrote no log"
run version 0 '^ldvtool [0-9]*\.[0-9]*\.[0-9]*$' "$wine" "$exe" info --version
run suggestion 1 "unknown argument --wiat; did you mean '--wait'?" "$wine" "$exe" send SLTA/15 1200 --wiat 5
run leading_zero 2 "'SLTA/015' names no serial port: the port number is written without" with_adapter info SLTA/015
# console: lines from a pipe, the reply shown as monitor shows it, the
# line's ladder (from the trace the console switches on), a live capture.
cap=$(windows_path "$work/console.pcapng")
printf '70 02 55 66\n:ladder\n:quit\n' >"$work/console.in"
console_piped() { WITH_SIMULATOR_STDIN=$work/console.in with_adapter console SLTA/15 --pcapng "$cap"; }
run console 0 '^[0-9:.]*  70 02 55 66   (cmd 70, L=2)$' console_piped
grep -q 'frame cmd 22 net-mgmt, tx queue, L=19' "$work/console.out" || fail "console: :ladder shows not the open's frame"
[ "$(head -c 4 "$work/console.pcapng" | od -An -tx1 | tr -d ' ')" = 0a0d0d0a ] ||
  fail "console: --pcapng wrote no capture"

# monitor: the adapter vanishes under it; it says so, closes and exits 3.
mkdir "$work/control"
WITH_SIMULATOR_CONTROL=$work/control with_adapter monitor SLTA/15 >"$work/monitor.raw" 2>&1 &
monitor=$!
for _ in $(seq 400); do
  grep -q '^monitoring SLTA/15' "$work/monitor.raw" && break
  sleep 0.05
done
# A second program is refused the port that monitor holds, at once.
run in_use 2 'COM15 (.*COM15) is in use by another program' "$wine" "$exe" info SLTA/15
: >"$work/control/hangup"
wait "$monitor"
rc=$?
tr -d '\r' <"$work/monitor.raw" >"$work/monitor.out"
check monitor "$rc" 3 '^closed SLTA/15$'
grep -q 'SLTA/15 has failed: the adapter went away' "$work/monitor.out" || fail "monitor: the device error is not shown"

[ "$failures" = 0 ] && echo "ldvtool.exe: all checks passed"
exit $((failures > 0))
