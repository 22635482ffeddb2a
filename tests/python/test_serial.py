"""The Python package on serial interfaces: simulated SLTA/2 and LPS adapters
(``ldvtool simulate``) on pseudo-terminals, through the real library."""

from __future__ import annotations

import asyncio
import os
import subprocess
import threading
import unittest

import support  # noqa: F401  (sets the environment before velmor loads)
from support import SimulatedAdapter

import velmor

REPLY_WAIT = 10.0  # seconds; only a failing test waits this long


def tearDownModule() -> None:
    support.remove_work()


class SerialInterfaces(unittest.TestCase):
    def test_open_write_read_and_identity(self) -> None:
        for protocol, text in (("slta", ": Serial SLTA/2 protocol"), ("lps", ": Serial LPS protocol")):
            with self.subTest(protocol), SimulatedAdapter(protocol, neuron_id="0A0B0C0D0E0F") as adapter:
                with velmor.open(adapter.device) as ni:
                    self.assertEqual(ni.handle, 0)
                    self.assertTrue(ni.description.startswith(velmor.version()), ni.description)
                    self.assertTrue(ni.description.endswith(text), ni.description)
                    self.assertEqual(ni.neuron_id, bytes.fromhex("0A0B0C0D0E0F"))
                    self.assertEqual(ni.neuron_id_hex, "0A0B0C0D0E0F")
                    # Both forms of a message go out; the adapter sends each back.
                    ni.write(velmor.Message(0x12, b"\x01\xAA\xBB"))
                    ni.write(bytes.fromhex("70025566"))
                    first, second = ni.read(timeout=REPLY_WAIT), ni.read(timeout=REPLY_WAIT)
                    self.assertEqual(first, velmor.Message(0x12, b"\x01\xAA\xBB"))
                    self.assertEqual(first.raw, bytes.fromhex("120301AABB"))
                    self.assertEqual((second.command, second.data, str(second)), (0x70, b"\x55\x66", "70 02 55 66"))
                    self.assertIsNotNone(second.timestamp)
                    self.assertIsNone(ni.read(timeout=0))
                self.assertTrue(ni.closed)

    def test_iteration_yields_arrivals_until_closed_from_another_thread(self) -> None:
        with SimulatedAdapter("slta") as adapter, velmor.open(adapter.device) as ni:
            got = []

            def reader() -> None:
                for message in ni:
                    got.append(message)
                    if len(got) == 3:
                        ni.close()  # ends the loop

            thread = threading.Thread(target=reader)
            thread.start()
            for n in range(3):
                ni.write(velmor.Message(0x70, bytes([n])))
            thread.join(REPLY_WAIT * 3)
            self.assertFalse(thread.is_alive())
            self.assertEqual([m.data for m in got], [b"\x00", b"\x01", b"\x02"])

    def test_asyncio_stream(self) -> None:
        async def exchange(ni: velmor.Interface) -> list:
            got = []
            for n in range(3):
                ni.write(velmor.Message(0x14, bytes([n, n])))
            async for message in ni.messages():
                got.append(message.data)
                if len(got) == 3:
                    break
            # A stream ends when the interface closes under it.
            asyncio.get_running_loop().call_later(0.05, ni.close)
            async for message in ni.messages():
                got.append(message.data)
            return got

        with SimulatedAdapter("lps") as adapter, velmor.open(adapter.device) as ni:
            got = asyncio.run(asyncio.wait_for(exchange(ni), REPLY_WAIT * 3))
        self.assertEqual(got, [b"\x00\x00", b"\x01\x01", b"\x02\x02"])

    def test_two_interfaces_at_once_and_handle_0_again_after_a_close(self) -> None:
        with SimulatedAdapter("slta") as a, SimulatedAdapter("lps") as b:
            first = velmor.open(a.device)
            with velmor.open(b.device) as second:
                self.assertEqual((first.handle, second.handle), (0, 1))
                first.write(velmor.Message(0x70, b"\x01"))
                second.write(velmor.Message(0x70, b"\x02"))
                self.assertEqual(first.read(timeout=REPLY_WAIT).data, b"\x01")
                self.assertEqual(second.read(timeout=REPLY_WAIT).data, b"\x02")
                first.close()
                with velmor.open(a.device) as again:
                    self.assertEqual(again.handle, 0)
                    again.write(velmor.Message(0x70, b"\x03"))
                    self.assertEqual(again.read(timeout=REPLY_WAIT).data, b"\x03")
                    with self.assertRaises(velmor.NotOpen):
                        first.write(velmor.Message(0x70, b"\x04"))  # never reaches `again`
                self.assertIsNone(second.read(timeout=0))

    def test_callback_gets_each_message_and_one_that_raises_does_not_stop_them(self) -> None:
        with SimulatedAdapter("slta") as adapter, velmor.open(adapter.device) as ni:
            seen, reported = [], []
            done = threading.Event()

            def callback(message: velmor.Message) -> None:
                seen.append((message.data, threading.current_thread() is threading.main_thread()))
                raise RuntimeError(f"callback fails on {message}")

            def hook(args: "threading.ExceptHookArgs") -> None:
                reported.append(args)
                if len(reported) == 2:
                    done.set()

            saved, threading.excepthook = threading.excepthook, hook
            try:
                ni.callback = callback
                ni.write(velmor.Message(0x70, b"\x01"))
                ni.write(velmor.Message(0x70, b"\x02"))
                self.assertTrue(done.wait(REPLY_WAIT))
            finally:
                threading.excepthook = saved
            self.assertEqual(seen, [(b"\x01", False), (b"\x02", False)])
            self.assertEqual([str(r.exc_value) for r in reported], ["callback fails on 70 01 01", "callback fails on 70 01 02"])
            # The message thread serves on, and the callback took nothing from read.
            ni.callback = None
            ni.write(velmor.Message(0x70, b"\x03"))
            self.assertEqual([ni.read(timeout=REPLY_WAIT).data for _ in range(3)], [b"\x01", b"\x02", b"\x03"])
            with self.assertRaises(TypeError):
                ni.callback = 42

    def test_not_written_keeps_the_code(self) -> None:
        with SimulatedAdapter("slta") as adapter, velmor.open(adapter.device) as ni:
            for message in (b"\x70", b"\x70\x05\x01", bytes([0x70, 253]) + bytes(253)):
                with self.subTest(message=message[:3]), self.assertRaises(velmor.NotWritten) as caught:
                    ni.write(message)
                self.assertEqual(caught.exception.code, 4)
                self.assertEqual(caught.exception.device, adapter.device)


class ClosedInterface(unittest.TestCase):
    def test_every_call_after_close_raises_not_open_and_waits_wake(self) -> None:
        with SimulatedAdapter("lps") as adapter:
            ni = velmor.open(adapter.device)
            woke = []
            reader = threading.Thread(target=lambda: woke.append(self._read_error(ni)))
            reader.start()

            async def stream() -> list:
                return [m async for m in ni.messages()]

            async def close_later() -> list:
                task = asyncio.ensure_future(stream())
                await asyncio.sleep(0.05)
                await asyncio.get_running_loop().run_in_executor(None, ni.close)
                return await task

            self.assertEqual(asyncio.run(asyncio.wait_for(close_later(), REPLY_WAIT)), [])
            reader.join(REPLY_WAIT)
            self.assertEqual(woke, [velmor.NotOpen])
            self.assertTrue(ni.closed)
            ni.close()  # a second close does nothing
            for call in (lambda: ni.write(b"\x70\x00"), lambda: ni.read(), lambda: ni.read(timeout=0)):
                with self.assertRaises(velmor.NotOpen) as caught:
                    call()
                self.assertEqual(caught.exception.code, 3)
            self.assertEqual(list(ni), [])
            self.assertEqual(ni.neuron_id_hex, "050123456789")  # as read at the open

    @staticmethod
    def _read_error(ni: velmor.Interface) -> type:
        try:
            ni.read()
        except velmor.VelmorError as e:
            return type(e)
        return type(None)


class FailedOpens(unittest.TestCase):
    def test_bad_names(self) -> None:
        cases = [
            ("SLTA5", velmor.OpenFailed, "needs a kind, a '/'"),
            ("", velmor.OpenFailed, "needs a kind, a '/'"),
            ("slta/1", velmor.OpenFailed, "unknown interface kind 'slta'"),
            ("FOO/1", velmor.OpenFailed, "unknown interface kind 'FOO'"),
            ("SLTA/77", velmor.OpenFailed, "serial port COM77 is /dev/ttyS76, which does not exist"),
            ("LDV/LON9:", velmor.OpenFailed, "no stream driver is registered for LON9:"),
            ("NET/lon1", velmor.OpenFailed, f"no daemon ldvd answered at {support.LDVD_DIR}/lon1"),
            ("NET/.lon1", velmor.OpenFailed, "after 'NET/' comes a name of 1 to 32"),
            ("NET/" + "a" * 60, velmor.OpenFailed, "longer than the 63 characters"),
            ("SLTA/1\0x", ValueError, "embedded NUL"),
            ("SLTA/\udc80", ValueError, "not valid Unicode"),
            (b"SLTA/1", TypeError, "must be str"),
            (None, TypeError, "must be str"),
        ]
        for name, error, text in cases:
            with self.subTest(name=name), self.assertRaises(error) as caught:
                velmor.open(name)
            self.assertIn(text, str(caught.exception))
            if error is velmor.OpenFailed:
                self.assertEqual((caught.exception.code, caught.exception.device), (-1, name))
        self.assertTrue(issubclass(velmor.OpenFailed, velmor.VelmorError))

    def test_a_refused_rate_or_port_number_on_a_working_port_is_named(self) -> None:
        with SimulatedAdapter("slta") as adapter:
            n = adapter.port
            cases = [
                (f"SLTA/{n}:12345", f"(COM{n}) does not take the baud rate 12345"),
                (f"SLTA/{n}:abc", "'abc' is no baud rate"),
                (f"SLTA/{n}:", "no baud rate follows the ':'"),
                (f"LPS/{n}:0", "'0' is no baud rate"),
                (f"SLTA/{n}:99999999999", "'99999999999' is no baud rate"),
                (f"SLTA/0{n}", f"the port number is written without a leading\n  zero, e.g. SLTA/{n}."),
                ("SLTA/256", "names no serial port: after 'SLTA/' comes the port number 1..255"),
            ]
            for name, text in cases:
                with self.subTest(name=name), self.assertRaises(velmor.OpenFailed) as caught:
                    velmor.open(name)
                self.assertIn(text, str(caught.exception))
                self.assertNotIn("did not open", str(caught.exception))
                self.assertNotIn("nothing wrong", str(caught.exception))
            with velmor.open(adapter.device):  # the port itself works
                pass

    def test_a_mute_adapter(self) -> None:
        with SimulatedAdapter("slta", faults=["mute"]) as mute:
            with self.assertRaises(velmor.DeviceError) as caught:
                velmor.open(mute.device)
            self.assertEqual(caught.exception.code, -3)
            self.assertIn("did not answer the Neuron-ID query", str(caught.exception))
            # Beside an open handle 0 the library reports it as a failed open.
            with SimulatedAdapter("lps") as other, velmor.open(other.device):
                with self.assertRaises(velmor.OpenFailed) as caught:
                    velmor.open(mute.device)
                self.assertEqual(caught.exception.code, -1)
                self.assertIn("the interface did", str(caught.exception))
                self.assertIn("not answer", str(caught.exception))


class Reasons(unittest.TestCase):
    """The reason of a failure, from libvelmor_diagnose, as the exception's message."""

    def test_a_missing_port_and_a_port_in_use(self) -> None:
        link = os.environ["VELMOR_COM40"]
        with self.assertRaises(velmor.OpenFailed) as caught:
            velmor.open("SLTA/40")
        self.assertIn(f"cannot open SLTA/40: serial port COM40 is {link}, which does not exist", str(caught.exception))
        with SimulatedAdapter("slta") as adapter:
            holder = subprocess.Popen(
                [support.LDVTOOL, "monitor", adapter.device], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
            )
            try:
                self.assertIn("Ctrl-C stops", holder.stdout.readline())
                with self.assertRaises(velmor.OpenFailed) as caught:
                    velmor.open(adapter.device)
                self.assertIn(
                    f"COM{adapter.port} ({os.environ[f'VELMOR_COM{adapter.port}']}) is in use by process "
                    f"{holder.pid} (ldvtool)",
                    str(caught.exception),
                )
            finally:
                holder.terminate()
                holder.communicate(timeout=10)

    def test_an_overlong_write_names_the_longest_message(self) -> None:
        with SimulatedAdapter("slta") as adapter, velmor.open(adapter.device) as ni:
            with self.assertRaises(velmor.NotWritten) as caught:
                ni.write(bytes([0x70, 253]) + bytes(253))
            self.assertIn(
                f"{adapter.device}: message 70 FD 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ... was not written: "
                "it is 255 bytes long, and the longest SLTA message is 254 bytes",
                str(caught.exception),
            )


if __name__ == "__main__":
    unittest.main()
