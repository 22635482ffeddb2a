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


def run(program: list, args: list, stdin: str = "", env: dict = None) -> tuple:
    r = subprocess.run(program + args, input=stdin, capture_output=True, text=True, timeout=60, cwd=support.WORK,
                       env=dict(os.environ, **(env or {})), errors="surrogateescape")
    return r.returncode, same(r.stdout), same(r.stderr)


def write(path: str, text: str = "", binary: bytes = None) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(binary if binary is not None else text.encode())


def link(path: str, target: str) -> None:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.symlink(target, path)


def system_tree(root: str) -> None:
    """A USB serial adapter with its stable name (its maker's text no valid
    UTF-8), a board's UART, a console and a ttyS placeholder of 8250's."""
    for name in ("ttyUSB0", "ttyS3", "ttyAMA0", "tty1"):
        write(f"{root}/dev/{name}")
    link(f"{root}/dev/serial/by-id/usb-Acme_LON_Link_A1B2-if00-port0", "../../ttyUSB0")
    usb = f"{root}/sys/devices/pci0000:00/usb1/1-2"
    for name, value in (("idVendor", b"0403\n"), ("idProduct", b"6001\n"), ("manufacturer", b"Ac\xffme \xc3\n"),
                        ("product", "LON \u2014 Link\n".encode()), ("serial", b"A1B2\n")):
        write(f"{usb}/{name}", binary=value)
    os.makedirs(f"{usb}/1-2:1.0/ttyUSB0")
    link(f"{root}/sys/class/tty/ttyUSB0/device", f"{usb}/1-2:1.0/ttyUSB0")
    os.makedirs(f"{root}/sys/devices/platform/soc/fe201000.serial")
    link(f"{root}/sys/class/tty/ttyAMA0/device", f"{root}/sys/devices/platform/soc/fe201000.serial")
    os.makedirs(f"{root}/sys/class/tty/tty1")
    os.makedirs(f"{root}/sys/bus/platform")
    os.makedirs(f"{root}/sys/devices/platform/serial8250")
    link(f"{root}/sys/devices/platform/serial8250/subsystem", f"{root}/sys/bus/platform")
    link(f"{root}/sys/class/tty/ttyS3/device", f"{root}/sys/devices/platform/serial8250")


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

    def test_list_on_a_system_tree(self) -> None:
        root = os.path.join(support.WORK, "list-tree")
        system_tree(root)
        registry = os.path.join(root, "velmor.reg")
        write(registry, "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Velmor\\Ports]\n\"COM45\"=\"/nonexistent/tty\"\n"
              "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SimLdv]\n\"Prefix\"=\"LON\"\n\"Dll\"=\"libvelmor_simldv.so\"\n"
              "\"Index\"=dword:00000001\n[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Gone]\n\"Prefix\"=\"GON\"\n"
              "\"Dll\"=\"libnothere.so\"\n\"Index\"=dword:00000002\n")
        user, system = os.path.join(root, "user.conf"), os.path.join(root, "system.conf")
        write(user, "COM201 = /dev/null\nCOMX = /dev/ttyUSB0\n")  # not loaded: line 2
        write(system, "COM201 = /nonexistent/a\nCOM202 = /dev/null\n")
        env = {"LDVTOOL_SYSROOT": root, "VELMOR_REGISTRY": registry, "VELMOR_PORTS_USER_FILE": user,
               "VELMOR_PORTS_SYSTEM_FILE": system, "VELMOR_COM41": f"{root}/dev/ttyUSB0", "VELMOR_COM42": "/dev/null"}
        with SimulatedAdapter("slta") as adapter:
            # Only the adapter's own link of the fixture's COM1..COM40: the
            # others may point at pseudo-terminals that other programs now
            # hold, which could change between the two runs.
            env.update({f"VELMOR_COM{n}": "" for n in range(1, 41) if n != adapter.port})
            # A port that a process holds is named with its holder.
            holder = subprocess.Popen(LDVTOOL + ["monitor", adapter.device], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, text=True, cwd=support.WORK)
            try:
                self.assertTrue(holder.stdout.readline().startswith("monitoring"))
                for args in (["list"], ["list", "--json"]):
                    with self.subTest(args=args):
                        theirs = run(LDVTOOL, args, env=env)
                        self.assertEqual(run(VELMOR, args, env=env), theirs)
                        self.assertEqual(theirs[0], 0)
            finally:
                holder.terminate()
                holder.communicate(timeout=30)
            out = theirs[1]
            # What the comparison covers: each source, a driver that loads and one that does not.
            for text in (f'"in_use_by": {{"pid": {holder.pid}, "command": "ldvtool"}}', '"source": "registry"', f'"source": "file:{system}"',
                         '"why": "line 2: \'COMX\' is no port name COM1..COM255"', '"maker": "Ac\ufffdme \ufffd"',
                         '"device": "LDV/LON1:", "loads": true', '"device": "LDV/GON2:", "loads": false'):
                self.assertIn(text, out)
        for args in (["list", "extra"], ["list", "--jsn"], ["probe", "--bd=3"], ["probe", "-x"], ["probe", "-b"]):
            with self.subTest(args=args):
                self.assertEqual(run(VELMOR, args), run(LDVTOOL, args))

    def test_probe_one_port(self) -> None:
        master, slave = os.openpty()  # a port where nothing answers
        try:
            with SimulatedAdapter("slta") as adapter:
                link_path = os.environ[f"VELMOR_COM{adapter.port}"]
                # The other tests' links may name pseudo-terminals reused since.
                env = {f"VELMOR_COM{n}": "" for n in range(1, 39) if n != adapter.port}
                cases = [
                    ["probe", str(adapter.port)],
                    ["probe", str(adapter.port), "--json", "--all", "-b", "19200"],
                    ["probe", link_path, "--baud=19200"],
                    ["probe", os.ttyname(slave), "-b", "19200", "--stop-if-silent", "--json"],
                    ["probe", "/nonexistent/ttyUSB9"],
                    ["probe", "39"],  # maps to a link that is not there
                    ["probe", "0"],
                    ["probe", "1", "2"],
                    ["probe", "3", "-b", "fast"],
                ]
                results = []
                for args in cases:
                    with self.subTest(args=args):
                        results.append(run(LDVTOOL, args, env=env))
                        self.assertEqual(run(VELMOR, args, env=env), results[-1])
                # What the comparison covers: an answer, a port set for the search that is silent.
                self.assertIn(f"SLTA/{adapter.port}:19200 answers", results[0][1])
                self.assertEqual(results[0][0], 0)
                self.assertIn('"mapping": "setting"', results[3][1])
                self.assertIn('"silent": true', results[3][1])
        finally:
            os.close(master)
            os.close(slave)

    def test_probe_every_listed_port_at_once(self) -> None:
        master, slave = os.openpty()
        root = os.path.join(support.WORK, "probe-tree")
        os.makedirs(root, exist_ok=True)  # a system tree without ports
        silent_link = os.environ["VELMOR_COM40"]
        os.symlink(os.ttyname(slave), silent_link)
        try:
            with SimulatedAdapter("slta") as adapter:
                # Only this adapter's port and the silent one name a device
                # (the other tests' links may name pseudo-terminals reused since).
                env = {f"VELMOR_COM{n}": "" for n in range(1, 40) if n != adapter.port}
                env.update(LDVTOOL_SYSROOT=root, VELMOR_REGISTRY="")
                for args in (["probe"], ["probe", "--all", "-b", "19200", "--json"]):
                    with self.subTest(args=args):
                        theirs = run(LDVTOOL, args, env=env)
                        ours = run(VELMOR, args, env=env)
                        self.assertEqual(ours, theirs)
                        self.assertEqual(theirs[0], 0)
                self.assertIn(f'"device": "SLTA/{adapter.port}:19200"', theirs[1])
                self.assertEqual(theirs[1].count('"port": '), 2)
        finally:
            os.unlink(silent_link)
            os.close(master)
            os.close(slave)
        self.assertEqual(run(VELMOR, ["probe"], env=env), run(LDVTOOL, ["probe"], env=env))

    def test_help_and_unknown_commands(self) -> None:
        code, out, _ = run(VELMOR, ["--help"])
        self.assertEqual(code, 0)
        self.assertIn("Commands:", out)
        for args in (["send", "--help"], ["monitor", "-h"], ["list", "--help"], ["probe", "-h"]):
            code, out, _ = run(VELMOR, args)
            self.assertEqual(code, 0)
            # The same synopsis, less the options that only ldvtool has (--pcapng).
            self.assertTrue(run(LDVTOOL, args)[1].startswith(out.splitlines()[0]), out)
        self.assertEqual(run(VELMOR, ["frobnicate"])[0], 1)
        self.assertEqual(run(VELMOR, ["send", "MIP/SIM1", "7000", "--bogus"])[0], 1)


if __name__ == "__main__":
    unittest.main()
