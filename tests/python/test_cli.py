"""``python -m velmor`` beside ldvtool: the same arguments give the same
output and exit code (the program's name aside; time stamps masked)."""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import unittest

import support
from support import SimulatedAdapter

VELMOR = [sys.executable, "-m", "velmor"]
LDVTOOL = [support.LDVTOOL]
STAMP = re.compile(r"^\d\d:\d\d:\d\d\.\d\d\d  ", re.M)


def tearDownModule() -> None:
    support.remove_work()


def same(text: str) -> str:
    """What ldvtool would print for the package's text."""
    text = text.replace("python -m velmor", "ldvtool").replace("velmor: ", "ldvtool: ")
    return STAMP.sub("HH:MM:SS.mmm  ", text)


def run(program: list, args: list, stdin: str = "") -> tuple:
    r = subprocess.run(program + args, input=stdin, capture_output=True, text=True, timeout=60, cwd=support.WORK)
    return r.returncode, same(r.stdout), same(r.stderr)


class SameAsLdvtool(unittest.TestCase):
    def test_send(self) -> None:
        cases = [
            ["send", "MIP/SIM1", "700100", "70:01:01", "-w", "2000", "-n", "2"],
            ["send", "MIP/SIM1", "7000", "--wait=2000", "--count=1"],
            ["send", "MIP/SIM1", "7000"],
            ["send"],
            ["send", "MIP/SIM1"],
            ["send", "MIP/SIM1", "7001"],
            ["send", "MIP/SIM1", "70zz"],
            ["send", "MIP/SIM1", "7000", "--wait", "soon"],
            ["send", "MIP/SIM1", "7000", "-n", "99999999999"],
            ["send", "SLTA/39", "7000"],  # COM39 names no device
            ["send", "BOGUS/1", "7000"],
        ]
        for args in cases:
            with self.subTest(args=args):
                self.assertEqual(run(VELMOR, args), run(LDVTOOL, args))

    def test_send_to_a_serial_adapter_and_an_over_long_message(self) -> None:
        with SimulatedAdapter("slta") as adapter:
            for args in (["send", adapter.device, "70 02 55 66", "-w", "3000", "-n", "1"],
                         ["send", adapter.device, "70" + "FD" + "00" * 253]):
                with self.subTest(args=args[:2]):
                    self.assertEqual(run(VELMOR, args), run(LDVTOOL, args))

    def test_console_from_a_pipe(self) -> None:
        script = "70 02 55 66\n70:01\n:nothing\n\n:quit\n70 00\n"
        for device in ("MIP/SIM2",):
            with self.subTest(device):
                code, out, err = run(VELMOR, ["console", device], script)
                self.assertEqual((code, err.splitlines()[0]), (0, "ldvtool: message 70 01: its length byte says 1 bytes follow, but 0 do"))
                # The echo may come before or after the quit.
                self.assertEqual(out.splitlines()[0], "HH:MM:SS.mmm  sent 70 02 55 66   (cmd 70, L=2)")
                self.assertNotIn("70 00", out)
        with SimulatedAdapter("slta") as adapter:
            # A serial interface stays open a moment at the end: the echo is shown.
            self.assertEqual(run(VELMOR, ["console", adapter.device], "70 02 55 66\n"),
                             run(LDVTOOL, ["console", adapter.device], "70 02 55 66\n"))

    def test_monitor_until_a_signal_and_an_adapter_that_goes_away(self) -> None:
        for program in (VELMOR, LDVTOOL):
            with self.subTest(program[-1]):
                child = subprocess.Popen(program + ["monitor", "MIP/SIM3"], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, cwd=support.WORK)
                self.assertEqual(child.stdout.readline(), "monitoring MIP/SIM3 (Neuron ID 05 01 23 45 67 89); Ctrl-C stops\n")
                child.send_signal(signal.SIGTERM)
                out, err = child.communicate(timeout=30)
                self.assertEqual((child.returncode, out, err), (0, "closed MIP/SIM3\n", ""))
        results = []
        for program in (VELMOR, LDVTOOL):
            with SimulatedAdapter("slta") as adapter:
                child = subprocess.Popen(program + ["monitor", adapter.device], stdout=subprocess.PIPE,
                                         stderr=subprocess.PIPE, text=True, cwd=support.WORK)
                header = child.stdout.readline()
                adapter.stop()
                out, err = child.communicate(timeout=60)
                results.append(tuple(same(t).replace(adapter.device, "DEVICE") if isinstance(t, str) else t
                                     for t in (child.returncode, header + out, err)))
        self.assertEqual(results[0], results[1])
        self.assertEqual(results[0][0], 3)

    def test_help_and_unknown_commands(self) -> None:
        code, out, _ = run(VELMOR, ["--help"])
        self.assertEqual(code, 0)
        self.assertIn("Commands:", out)
        for args in (["send", "--help"], ["monitor", "-h"]):
            code, out, _ = run(VELMOR, args)
            self.assertEqual(code, 0)
            # The same synopsis, less the options that only ldvtool has (--pcapng).
            self.assertTrue(run(LDVTOOL, args)[1].startswith(out.splitlines()[0]), out)
        self.assertEqual(run(VELMOR, ["frobnicate"])[0], 1)
        self.assertEqual(run(VELMOR, ["send", "MIP/SIM1", "7000", "--bogus"])[0], 1)


if __name__ == "__main__":
    unittest.main()
