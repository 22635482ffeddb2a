#!/usr/bin/python3
"""Round trips through the Python package on the simulated driver library
("MIP/SIM1", a device of its own), beside the C figures of
bench_native_roundtrip on the same path in the same run.

    PYTHONPATH=python build/default/bin/../../../bench/python_roundtrip.py [--reps N] [--count N] [--cpus LIST]

latency     write of a 20-byte message and `read` of its echo, one at a time:
            p50 and p99 in µs, CPU µs per round trip.
throughput  windows of 32 messages written, then their 32 echoes read:
            messages per second and CPU µs per message.
Each figure is min/median/max over the repetitions. The C program runs
first, pinned to the same CPUs (--cpus, default the first two this process
may use).
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
# VELMOR_BENCH_PACKAGE: another copy of the package, to compare.
sys.path.insert(0, os.environ.get("VELMOR_BENCH_PACKAGE", os.path.join(ROOT, "python")))

import velmor  # noqa: E402

MESSAGE = bytes([0x22, 18]) + bytes(range(18))


def spread(values: list) -> str:
    return f"{min(values):8.1f} {statistics.median(values):8.1f} {max(values):8.1f}"


def latency(ni: velmor.Interface, count: int) -> tuple:
    times = []
    cpu0 = time.process_time()
    for _ in range(count):
        t0 = time.perf_counter()
        ni.write(MESSAGE)
        m = ni.read(timeout=5)
        times.append(time.perf_counter() - t0)
        assert m is not None and m.raw == MESSAGE
    cpu = time.process_time() - cpu0
    times.sort()
    return times[len(times) // 2] * 1e6, times[len(times) * 99 // 100] * 1e6, cpu / count * 1e6


def throughput(ni: velmor.Interface, count: int, window: int = 32) -> tuple:
    cpu0 = time.process_time()
    t0 = time.perf_counter()
    done = 0
    while done < count:
        for _ in range(window):
            ni.write(MESSAGE)
        for _ in range(window):
            assert ni.read(timeout=5) is not None
        done += window
    elapsed = time.perf_counter() - t0
    return done / elapsed, (time.process_time() - cpu0) / done * 1e6


def c_figures(cpus: str, reps: int) -> str:
    program = os.path.join(ROOT, "build", "default", "bin", "bench_native_roundtrip")
    if not os.path.exists(program):
        return f"(no {program}: build the default preset)"
    out = []
    for mode in ("latency", "scaling"):
        r = subprocess.run([program, mode, "--cpus", cpus, "--reps", str(reps)], capture_output=True, text=True)
        out.append(r.stdout.strip() or r.stderr.strip())
    return "\n".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--count", type=int, default=5000)
    parser.add_argument("--cpus", default=",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2]))
    parser.add_argument("--no-c", action="store_true", help="skip the C program")
    args = parser.parse_args()
    os.sched_setaffinity(0, {int(c) for c in re.split(r"[ ,]+", args.cpus) if c})
    print(f"CPUs {args.cpus}; library {velmor.load_library()}")
    if not args.no_c:
        print("C (bench_native_roundtrip):")
        print(c_figures(args.cpus, args.reps))
    p50s, p99s, lat_cpus, rates, tp_cpus = [], [], [], [], []
    with velmor.open("MIP/SIM1") as ni:
        latency(ni, 200)  # warm up
        for _ in range(args.reps):
            p50, p99, cpu = latency(ni, args.count)
            p50s.append(p50)
            p99s.append(p99)
            lat_cpus.append(cpu)
            rate, cpu = throughput(ni, args.count * 4)
            rates.append(rate)
            tp_cpus.append(cpu)
    print("Python package (min median max):")
    print(f"  latency p50 µs     {spread(p50s)}")
    print(f"  latency p99 µs     {spread(p99s)}")
    print(f"  CPU µs/round trip  {spread(lat_cpus)}")
    print(f"  throughput msg/s   {spread(rates)}")
    print(f"  CPU µs/message     {spread(tp_cpus)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
