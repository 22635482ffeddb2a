"""Where arriving messages go: every consumer gets each (the arrival queue,
listener functions, asyncio queues), a bounded queue holds the library off
instead of growing, and the open under asyncio leaves the loop running.
Messages come back from the simulated driver library ("MIP/SIMn", a device
of its own per name), which echoes what is written."""

from __future__ import annotations

import asyncio
import concurrent.futures
import threading
import time
import unittest

import support
from support import SimulatedAdapter

import velmor
from velmor import interface as velmor_interface

REPLY_WAIT = 10.0  # seconds; only a failing test waits this long


def tearDownModule() -> None:
    support.remove_work()


def numbered(n: int) -> bytes:
    return bytes((0x70, 2, n >> 8, n & 0xFF))


def number(message: velmor.Message) -> int:
    return message.data[0] << 8 | message.data[1]


def wait_until(condition, what: str) -> None:
    deadline = time.monotonic() + REPLY_WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.001)


class Listeners(unittest.TestCase):
    def test_every_consumer_gets_every_message_in_order(self) -> None:
        count = 300  # more than the asyncio queue and its window hold: it holds the library off
        first, second, reported = [], [], []

        def failing(message: velmor.Message) -> None:
            second.append(number(message))
            if len(second) == 1:
                raise RuntimeError("the second listener fails once")

        async def run(ni: velmor.Interface) -> list:
            queue = ni.message_queue(maxsize=8)
            for n in range(count):
                ni.write(numbered(n))
            return [number(await asyncio.wait_for(queue.get(), REPLY_WAIT)) for _ in range(count)]

        saved, threading.excepthook = threading.excepthook, reported.append
        try:
            with velmor.open("MIP/SIM1") as ni:
                ni.add_listener(lambda m: first.append(number(m)))
                ni.add_listener(failing)
                from_queue = asyncio.run(run(ni))
                read = [number(ni.read(timeout=REPLY_WAIT)) for _ in range(count)]
                wait_until(lambda: len(second) == count, "the listeners")
                ni.remove_listener(failing)
                ni.write(numbered(count))
                self.assertEqual(number(ni.read(timeout=REPLY_WAIT)), count)
                wait_until(lambda: len(first) == count + 1, "the first listener")
                with self.assertRaises(ValueError):
                    ni.remove_listener(failing)
                with self.assertRaises(TypeError):
                    ni.add_listener(42)
        finally:
            threading.excepthook = saved
        every = list(range(count))
        self.assertEqual((from_queue, read, first[:count], second), (every, every, every, every))
        self.assertEqual([str(r.exc_value) for r in reported], ["the second listener fails once"])

    def test_listeners_only(self) -> None:
        got = []
        with velmor.open("MIP/SIM2", queue_size=0) as ni:
            ni.callback = got.append
            for n in range(2000):  # more than the library's receive queue holds
                ni.write(numbered(n))
            wait_until(lambda: len(got) == 2000, "the callback")
            with self.assertRaises(velmor.VelmorError):
                ni.read(timeout=0)
        self.assertEqual([number(m) for m in got], list(range(2000)))
        for bad, error in ((-1, ValueError), (1.5, TypeError)):
            with self.assertRaises(error):
                velmor.open("MIP/SIM2", queue_size=bad)


class BoundedQueue(unittest.TestCase):
    def test_a_slow_reader_loses_nothing_and_the_queue_stays_bounded(self) -> None:
        bound, count = 20, 3000
        with velmor.open("MIP/SIM3", queue_size=bound) as ni:
            seen = []
            ni.add_listener(seen.append)  # messages are taken also while nobody reads
            for n in range(count):
                ni.write(numbered(n))
            # Nobody reads yet: the package holds `bound`, the rest waits in
            # the library and the driver.
            wait_until(lambda: len(ni._queue) == bound, "a full queue")
            self.assertEqual(len(seen), bound)
            got, most = [], 0
            for _ in range(count):
                got.append(number(ni.read(timeout=REPLY_WAIT)))
                most = max(most, len(ni._queue))
            self.assertIsNone(ni.read(timeout=0))
        self.assertEqual(got, list(range(count)))
        self.assertEqual([number(m) for m in seen], got)
        self.assertLessEqual(most, bound)

    def test_an_async_reader_with_a_bounded_queue(self) -> None:
        async def run(ni: velmor.Interface) -> list:
            for n in range(500):
                ni.write(numbered(n))
            got = []
            async for message in ni.messages():
                got.append(number(message))
                assert len(ni._queue) <= 5
                if len(got) == 500:
                    return got
            return got

        with velmor.open("MIP/SIM4", queue_size=5) as ni:
            got = asyncio.run(asyncio.wait_for(run(ni), REPLY_WAIT))
        self.assertEqual(got, list(range(500)))


class Readers(unittest.TestCase):
    def test_several_reader_threads_share_the_messages_each_once(self) -> None:
        readers, count = 3, 1500
        got: list = [[] for _ in range(readers)]
        with velmor.open("MIP/SIM6") as ni:
            def read(r: int) -> None:
                try:
                    while True:
                        message = ni.read(timeout=REPLY_WAIT)
                        if message is None:
                            return
                        got[r].append(number(message))
                except velmor.NotOpen:
                    return

            threads = [threading.Thread(target=read, args=(r,)) for r in range(readers)]
            for t in threads:
                t.start()
            for n in range(count):
                ni.write(numbered(n))
            wait_until(lambda: sum(len(g) for g in got) >= count, "every message")
            ni.close()  # ends the waiting reads
            for t in threads:
                t.join(REPLY_WAIT)
        self.assertEqual(sorted(sum(got, [])), list(range(count)))
        for g in got:  # each reader sees its share in order
            self.assertEqual(g, sorted(g))


class AsyncOpen(unittest.TestCase):
    def test_the_loop_runs_during_the_open_of_a_silent_adapter(self) -> None:
        async def run(device: str) -> tuple:
            ticks = 0
            opening = asyncio.ensure_future(velmor.open_async(device))
            while not opening.done():
                ticks += 1
                await asyncio.sleep(0.01)
            try:
                opening.result()
            except velmor.VelmorError as e:
                return ticks, e
            return ticks, None

        with SimulatedAdapter("slta", faults=["mute"]) as adapter:
            ticks, error = asyncio.run(run(adapter.device))
        self.assertIsInstance(error, velmor.DeviceError)
        self.assertGreater(ticks, 1)  # the open takes about two seconds; the loop went on

    def test_an_open_whose_task_is_cancelled_is_closed(self) -> None:
        release = threading.Event()

        async def run(executor: concurrent.futures.Executor) -> None:
            executor.submit(release.wait)  # the open queues behind it
            task = asyncio.ensure_future(velmor.open_async("MIP/SIM5", executor=executor))
            await asyncio.sleep(0)
            task.cancel()
            with self.assertRaises(asyncio.CancelledError):
                await task
            release.set()

        with concurrent.futures.ThreadPoolExecutor(1) as executor:
            asyncio.run(run(executor))
        wait_until(lambda: not velmor_interface._claims, "the close of the unwanted interface")
        with velmor.open("MIP/SIM5") as ni:
            self.assertEqual(ni.handle, 0)  # handle 0 is free again


if __name__ == "__main__":
    unittest.main()
