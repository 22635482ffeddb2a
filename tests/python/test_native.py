"""The Python package on the simulated native interfaces: the stream driver
("LDV/LON1:", registered through VELMOR_REGISTRY) and the driver library
LDV_VNI ("MIP/LON1"), real shared objects loaded by the platform."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import threading
import unittest

import support
from support import SimNative

import velmor

REPLY_WAIT = 10.0  # seconds; only a failing test waits this long
DEVICES = (("LDV/LON1:", 0), ("MIP/LON1", 1))
# The description that each adds to the version text (LDV_VNI answers no query).
DESCRIPTIONS = {"LDV/LON1:": " : Velmor simulated network interface", "MIP/LON1": ""}

sim = SimNative()


def tearDownModule() -> None:
    support.remove_work()


class NativeInterfaces(unittest.TestCase):
    def setUp(self) -> None:
        for _, mip in DEVICES:
            sim.reset(mip)

    def test_open_identity_and_messages_both_ways(self) -> None:
        for device, mip in DEVICES:
            with self.subTest(device), velmor.open(device) as ni:
                self.assertEqual(ni.description, velmor.version() + DESCRIPTIONS[device])
                self.assertEqual(ni.neuron_id_hex, "050123456789")
                ni.write(bytes.fromhex("22020102"))  # the interface sends it back
                self.assertEqual(ni.read(timeout=REPLY_WAIT).raw, bytes.fromhex("22020102"))
                sim.arrive(mip, bytes.fromhex("16021020"))  # from the network
                self.assertEqual(ni.read(timeout=REPLY_WAIT), velmor.Message(0x16, b"\x10\x20"))

    def test_both_open_at_once_each_gets_its_own_messages_under_asyncio(self) -> None:
        async def stream(ni: velmor.Interface, count: int) -> list:
            got = []
            async for message in ni.messages():
                got.append(message.raw)
                if len(got) == count:
                    return got
            return got

        async def both(ldv: velmor.Interface, mip: velmor.Interface) -> tuple:
            tasks = asyncio.gather(stream(ldv, 2), stream(mip, 2))
            await asyncio.sleep(0)
            for n in range(2):
                sim.arrive(0, bytes([0x16, 1, n]))
                sim.arrive(1, bytes([0x16, 1, 0x80 + n]))
            return await tasks

        with velmor.open("LDV/LON1:") as ldv, velmor.open("MIP/LON1") as mip:
            got = asyncio.run(asyncio.wait_for(both(ldv, mip), REPLY_WAIT))
        self.assertEqual(got, [[b"\x16\x01\x00", b"\x16\x01\x01"], [b"\x16\x01\x80", b"\x16\x01\x81"]])

    def test_writers_in_several_threads_and_a_reader_lose_nothing(self) -> None:
        writers, each = 4, 100
        with velmor.open("LDV/LON1:") as ni:
            def write(w: int) -> None:
                for n in range(each):
                    ni.write(bytes((0x70, 2, w, n)))

            threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
            for t in threads:
                t.start()
            got = [ni.read(timeout=REPLY_WAIT) for _ in range(writers * each)]
            for t in threads:
                t.join()
            self.assertIsNone(ni.read(timeout=0))
        self.assertNotIn(None, got)
        for w in range(writers):
            self.assertEqual([m.data[1] for m in got if m.data[0] == w], list(range(each)))

    def test_a_failed_interface_raises_device_error_after_what_came_before(self) -> None:
        for device, mip in DEVICES:
            with self.subTest(device), velmor.open(device) as ni:
                sim.arrive(mip, bytes.fromhex("160100"))
                self.assertIsNotNone(ni.read(timeout=REPLY_WAIT))
                sim.arrive(mip, bytes.fromhex("160101"))
                sim.set_faults(mip, support.FAULT_READ_ABORT)
                # Arrivals end with the failure; a reader that waits learns of it.
                messages = []
                with self.assertRaises(velmor.DeviceError) as caught:
                    while True:
                        messages.append(ni.read(timeout=REPLY_WAIT))
                self.assertEqual(caught.exception.code, -3)
                self.assertNotIn(None, messages)
                with self.assertRaises(velmor.DeviceError):
                    ni.write(b"\x70\x00")
            # Closed and opened again, it works.
            with velmor.open(device) as ni:
                ni.write(b"\x70\x00")
                self.assertEqual(ni.read(timeout=REPLY_WAIT).raw, b"\x70\x00")

    def test_write_errors_of_the_driver(self) -> None:
        cases = [
            (support.ERROR_GEN_FAILURE, velmor.NotWritten, 4),
            (support.ERROR_OPERATION_ABORTED, velmor.DeviceError, -3),
            (support.ERROR_ACCESS_DENIED, velmor.DeviceError, -3),
        ]
        with velmor.open("MIP/LON1") as ni:
            for error, exception, code in cases:
                with self.subTest(error=error):
                    sim.set_write_error(1, error)
                    sim.set_faults(1, support.FAULT_WRITE_ERROR)
                    with self.assertRaises(exception) as caught:
                        ni.write(b"\x70\x00")
                    self.assertEqual((caught.exception.code, caught.exception.device), (code, "MIP/LON1"))
            sim.set_faults(1, 0)
            ni.write(b"\x70\x00")  # a refused write is no device error: the interface goes on
            self.assertEqual(ni.read(timeout=REPLY_WAIT).raw, b"\x70\x00")

    def test_a_driver_that_does_not_open(self) -> None:
        sim.set_faults(1, support.FAULT_OPEN_FAILS)
        with self.assertRaises(velmor.OpenFailed) as caught:
            velmor.open("MIP/LON1")
        self.assertIn("cannot open MIP/LON1: the driver library libldv_vni.so loads, but refused to open 'LON1'",
                      str(caught.exception))

    def test_a_driver_that_does_not_load_gives_the_loaders_message(self) -> None:
        # The registry is read when the platform loads: a child of its own.
        bogus = os.path.join(support.WORK, "libvelmor_bogus.so")
        with open(bogus, "w", encoding="ascii") as f:
            f.write("this text is no shared object, whatever its name says\n")
        registry = os.path.join(support.WORK, "bogus.reg")
        with open(registry, "w", encoding="ascii") as f:
            f.write(
                "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Bogus]\n"
                f'"Prefix"="LON"\n"Dll"="{bogus}"\n"Index"=dword:00000003\n'
            )
        code = """
import velmor
try:
    velmor.open("LDV/LON3:")
except velmor.OpenFailed as e:
    print(e)
"""
        env = dict(os.environ, VELMOR_REGISTRY=registry)
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"cannot open LDV/LON3:: the stream driver could not be loaded: {bogus} does not load: {bogus}: ",
                      r.stdout)

    def test_a_program_may_end_with_its_interface_open_while_messages_arrive(self) -> None:
        code = """
import threading, time, velmor
ni = velmor.open("LDV/LON1:")
ni.callback = lambda message: None
def flood():
    while True:
        ni.write(b"\\x70\\x00")
threading.Thread(target=flood, daemon=True).start()
time.sleep(0.2)
print("leaving")
"""
        for attempt in range(3):
            r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
            self.assertEqual((r.returncode, r.stdout), (0, "leaving\n"), r.stderr)

    def test_a_forked_child_ends_by_sys_exit_and_the_parent_goes_on(self) -> None:
        code = """
import os, sys, time, velmor
ni = velmor.open("MIP/LON1")
pid = os.fork()
if pid == 0:
    sys.exit(0)
for _ in range(2000):
    ended, status = os.waitpid(pid, os.WNOHANG)
    if ended:
        break
    time.sleep(0.01)
else:
    os.kill(pid, 9)
    sys.exit("the child did not end")
ni.write(bytes.fromhex("22020304"))
assert ni.read(timeout=10).raw == bytes.fromhex("22020304")
ni.close()
print("child", os.waitstatus_to_exitcode(status))
"""
        r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout), (0, "child 0\n"), r.stderr)

    def test_the_trace_log_records_the_open(self) -> None:
        log = os.path.join(support.WORK, "trace.log")
        velmor.debug_mode(log, velmor.TRACE_FILE)
        try:
            with velmor.open("LDV/LON1:"):
                pass
        finally:
            velmor.debug_mode(None, 0)
        with open(log, "rb") as f:
            text = f.read().decode("utf-16-le")
        self.assertRegex(text, r"o \d\d:\d\d:\d\d\.\d\d\d  0  LDV/LON1:\r\n")
        with self.assertRaises(velmor.NotWritten):
            velmor.debug_mode(os.path.join(support.WORK, "no-such-dir", "t.log"), velmor.TRACE_FILE)
        velmor.debug_mode(None, 0)


if __name__ == "__main__":
    unittest.main()
