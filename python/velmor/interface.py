"""Opening an interface, messages both ways, and arrivals.

Arriving messages reach Python through the library's arrival callback, which
runs on the connection's message thread: it takes every waiting message from
the library at once and hands it on, to the interface's own queue (for
:meth:`Interface.read`, iteration and :meth:`Interface.messages`) or to the
application's callback (:attr:`Interface.callback`).
"""

from __future__ import annotations

import asyncio
import atexit
import collections
import concurrent.futures
import ctypes
import functools
import os
import threading
import time
import weakref
from dataclasses import dataclass, field
from typing import AsyncIterator, Callable, Deque, Dict, Iterator, List, Optional, Tuple, Union

from . import _library
from .errors import DeviceError, NotOpen, OpenFailed, VelmorError, error_for

__all__ = ["Message", "Interface", "open", "open_async", "version", "debug_mode", "DEFAULT_QUEUE_SIZE"]

#: Flags of :func:`debug_mode`.
TRACE_FILE = 0x001
TRACE_DEBUGGER = 0x002
TRACE_SERIAL = 0x004
TRACE_KEEP_FILE = 0x100

_SLOTS = 32  # handles 0..31
_RX_BUFFER = 4096  # holds any record of the library's receive queue
_HEADER_AND_MAX_L = 2 + 255  # the most a message's own length byte can describe
# The kinds of device name: prefix, name form, longest message (0: given by
# the interface at its open) and protocol, in the order that messages list
# them. A copy of the library's <velmor/ldvkinds.h>; a test compares the two.
_KINDS = (
    ("SLTA", "port", 254, "SLTA/2"),
    ("LPS", "port", 256, "LPS"),
    ("LDV", "stream", 0, "LDV"),
    ("MIP", "library", 0, "LDV"),
    ("NET", "shared", 0, "NET"),
)
_SERIAL_KINDS = tuple(k[0] for k in _KINDS if k[1] == "port")
_NATIVE_KINDS = tuple(k[0] for k in _KINDS if k[1] in ("stream", "library"))
_PROTOCOLS = {k[0]: k[3] for k in _KINDS}

BytesLike = Union[bytes, bytearray, memoryview]


@dataclass(frozen=True)
class Message:
    """One network-interface message: a command byte and up to 255 data bytes.

    On the wire it is ``raw``: the command, the length byte L = len(data) and
    the L data bytes. ``timestamp`` (``time.time()``) is set on messages that
    arrived: when the package took them from the library.
    """

    command: int
    data: bytes = b""
    timestamp: Optional[float] = field(default=None, compare=False)

    def __post_init__(self) -> None:
        if isinstance(self.command, bool) or not isinstance(self.command, int) or not 0 <= self.command <= 0xFF:
            raise ValueError(f"a message's command is a byte 0..255, not {self.command!r}")
        data = memoryview(self.data).tobytes()
        if len(data) > 0xFF:
            raise ValueError(f"a message holds at most 255 data bytes, not {len(data)}")
        object.__setattr__(self, "data", data)

    @classmethod
    def from_bytes(cls, raw: BytesLike, timestamp: Optional[float] = None) -> "Message":
        """The message whose bytes are ``raw`` (command, L, L bytes).

        Raises ValueError when the length byte does not match the size.
        """
        raw = memoryview(raw).tobytes()
        if len(raw) < 2 or raw[1] != len(raw) - 2:
            raise ValueError(f"not a message (command, length L, L bytes): {raw.hex(' ').upper()}")
        return cls(raw[0], raw[2:], timestamp)

    @property
    def length(self) -> int:
        """The length byte L: the number of data bytes."""
        return len(self.data)

    @property
    def raw(self) -> bytes:
        """The message's bytes as the interface sends and receives them."""
        return bytes((self.command, len(self.data))) + self.data

    def __bytes__(self) -> bytes:
        return self.raw

    def hex(self) -> str:
        """The bytes as upper-case hex pairs separated by blanks: ``"70 02 55 66"``."""
        return self.raw.hex(" ").upper()

    def __str__(self) -> str:
        return self.hex()

    def __repr__(self) -> str:
        # The command in hex, as the interface's documentation gives commands.
        stamp = "" if self.timestamp is None else f", timestamp={self.timestamp!r}"
        return f"Message(command=0x{self.command:02X}, data=bytes.fromhex({self.data.hex(' ').upper()!r}){stamp})"


_new_object = object.__new__


def _arrived(command: int, data: bytes, timestamp: float) -> Message:
    # A message from the library: its bytes are a message by construction,
    # so the checks of Message's own constructor are skipped.
    message = _new_object(Message)
    fields = message.__dict__
    fields["command"] = command
    fields["data"] = data
    fields["timestamp"] = timestamp
    return message


# ---------------------------------------------------------------------------
# Handles and the arrival callback
#
# A handle stays claimed by its Interface from the open until its close has
# returned and no call on it is in flight any more; only then may an open of
# this package take handle 0 again, so that a late call of a closed Interface
# can never reach the interface opened after it.

_slots_lock = threading.Lock()
# handle -> the Interface that holds it (None while its open is under way).
_claims: Dict[int, Optional["weakref.ReferenceType[Interface]"]] = {}


def _report(exc: BaseException) -> None:
    """Hands an exception raised on the library's message thread to
    ``threading.excepthook``, as for an uncaught exception of a thread; the
    message thread goes on."""
    try:
        threading.excepthook(
            threading.ExceptHookArgs((type(exc), exc, exc.__traceback__, threading.current_thread()))  # type: ignore[call-arg]
        )
    except BaseException:  # the hook itself failed: nothing more can be done here
        pass


def _dispatch(handle: int) -> None:
    # Called by the library on the message thread of `handle`, with no lock
    # of the library held. Nothing may propagate into C.
    try:
        ref = _claims.get(handle)
        interface = ref() if ref is not None else None
        if interface is not None:
            interface._pump()
    except BaseException as e:
        _report(e)


_CALLBACK_TYPE = ctypes.CFUNCTYPE(None)
# One C callback per handle, made once and never freed: the library may call
# a callback until its close has returned, and a thunk must outlive any call.
_THUNKS = [_CALLBACK_TYPE(functools.partial(_dispatch, h)) for h in range(_SLOTS)]


def _release_claim(handle: int, ref: "weakref.ReferenceType[Interface]") -> None:
    with _slots_lock:
        if _claims.get(handle) is ref:
            del _claims[handle]


def _close_all() -> None:
    # At interpreter exit, before Python stops taking callbacks from other
    # threads: close what is still open, so that no message thread calls in.
    for ref in list(_claims.values()):
        interface = ref() if ref is not None else None
        if interface is not None:
            interface.close()


atexit.register(_close_all)


# ---------------------------------------------------------------------------
# Errors of an open, worded for the person who typed the name


def _open_error(device: str, code: int) -> VelmorError:
    """The exception for a failed open, with the reason that libvelmor_diagnose
    works out now (the port map, the device, its holder, the rate, the
    driver's shared object)."""
    reason, why = _library.explain_open_reason(device, code)
    if why is None:
        why = f"cannot open {device}: result code {code} (install libvelmor_diagnose for the reason)"
    if code == -3:
        error: VelmorError = DeviceError(why, device=device)
    elif code == -1:
        error = OpenFailed(why, device=device)
    else:
        error = error_for(code, why, device)
    error.reason = reason  # the VELMOR_REASON_* number, None without the diagnosis
    error.explanation = why
    return error


# ---------------------------------------------------------------------------
# The interface

_OPEN, _CLOSING, _CLOSED = "open", "closing", "closed"

#: The default bound of an interface's arrival queue (messages).
DEFAULT_QUEUE_SIZE = 1000

# Messages an asyncio queue listener may have on their way to its loop (not
# yet put into the queue) before the interface stops taking more from the
# library.
_ASYNC_WINDOW = 64


class _CallbackListener:
    """A function called with each message on the thread that delivers it."""

    __slots__ = ("target",)

    def __init__(self, target: Callable[[Message], object]) -> None:
        self.target = target

    def room(self) -> int:
        return 1 << 30

    def deliver(self, messages: List[Message]) -> None:
        for message in messages:
            try:
                self.target(message)
            except BaseException as e:
                _report(e)


class _QueueListener:
    """An asyncio.Queue fed on its own event loop. Messages that do not fit a
    full queue wait there for room (``await queue.put``) in their order; while
    too many are on their way, the interface takes no more from the library."""

    __slots__ = ("target", "loop", "interface", "lock", "inflight", "waiting")

    def __init__(self, target: "asyncio.Queue[Message]", loop: asyncio.AbstractEventLoop, interface: "Interface") -> None:
        self.target = target
        self.loop = loop
        self.interface = weakref.ref(interface)
        self.lock = threading.Lock()
        self.inflight = 0  # handed to the loop, not yet in the queue
        self.waiting: Deque[Message] = collections.deque()  # on the loop: for room

    def room(self) -> int:
        return _ASYNC_WINDOW - self.inflight

    def deliver(self, messages: List[Message]) -> None:
        with self.lock:
            self.inflight += len(messages)
        try:
            self.loop.call_soon_threadsafe(self._put, messages)
        except RuntimeError:  # that loop is closed: nobody takes them
            with self.lock:
                self.inflight -= len(messages)

    def _put(self, messages: List[Message]) -> None:
        # On the loop. Keeps the order: while some wait for room, the new ones
        # wait behind them.
        self.waiting.extend(messages)
        if len(self.waiting) == len(messages):
            self.loop.create_task(self._flush())

    async def _flush(self) -> None:
        while self.waiting:
            await self.target.put(self.waiting[0])
            self.waiting.popleft()
            with self.lock:
                self.inflight -= 1
            interface = self.interface()
            if interface is not None and interface._held:
                interface._resume()


class Interface:
    """An open network interface; made by :func:`velmor.open`.

    A context manager: ``with velmor.open("SLTA/1") as ni: ...`` closes it at
    the end of the block. Every method may be called from any thread; read,
    write and close may run at the same time. An interface that is garbage
    collected or still open at interpreter exit is closed.

    Each arriving message goes to every consumer: the interface's own
    arrival queue (for :meth:`read`, iteration and :meth:`messages`), each
    listener function and each asyncio queue (:meth:`add_listener`,
    :meth:`message_queue`). The arrival queue holds up to ``queue_size``
    messages; while it, or an asyncio queue, is full, the interface takes no
    more from the library, whose own hold-off then applies (the native
    driver keeps them, a serial adapter is held off), so nothing is lost and
    memory stays bounded.
    """

    def __init__(self, handle: int, device: str, neuron_id: bytes, description: str,
                 queue_size: int = DEFAULT_QUEUE_SIZE) -> None:
        self._handle = handle
        self._device = device
        self._neuron_id = neuron_id
        self._description = description
        self._queue_size = queue_size
        # _cond's own lock, taken directly (`with lock` costs less than `with
        # cond`, a call in Python); waits and wake-ups use _cond while it is held.
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._queue: Deque[Message] = collections.deque()
        self._state = _OPEN
        self._device_error = False
        self._ops = 0  # calls on the handle in flight (the close's own included)
        self._waiters: List[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = []
        self._callback: Optional[Callable[[Message], object]] = None
        self._listeners: Tuple[Union[_CallbackListener, _QueueListener], ...] = ()
        # Taking messages from the library: one thread at a time (_drain_lock),
        # any thread may ask for it (_pump).
        self._drain_lock = threading.Lock()
        self._want_drain = False
        self._held = False  # a consumer was full: the library keeps the rest
        self._rx = (ctypes.c_uint8 * _RX_BUFFER)()
        self._rx_view = memoryview(self._rx).cast("B")
        lib = _library.lib()
        # Bound once: the calls of the hot path look nothing up.
        self._ldv_read = lib.ldv_read
        self._ldv_write = lib.ldv_write
        self._ref = weakref.ref(self)
        # Readers learn of arrivals from the library's event: one of them at a
        # time (the leader) waits on it, in C, and takes what came; the others
        # wait on _cond. The library's callback is registered only once
        # something must get messages without a reader (listeners, asyncio):
        # it costs a hand-off into Python on the library's thread per message.
        self._platform = _library.platform()
        self._event: Optional[int] = None
        if self._platform is not None:
            self._event = self._platform.CreateEventW(None, 1, 0, None) or None
        self._leader = False
        self._pushing = False

    # -- identity ----------------------------------------------------------

    @property
    def device(self) -> str:
        """The device name it was opened with."""
        return self._device

    @property
    def handle(self) -> int:
        """The library's handle: 0 for the first interface, 1..31 for others."""
        return self._handle

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has begun."""
        return self._state != _OPEN

    @property
    def neuron_id(self) -> bytes:
        """The interface's 6-byte Neuron ID, read at the open."""
        return self._neuron_id

    @property
    def neuron_id_hex(self) -> str:
        """The Neuron ID as 12 upper-case hex digits: ``"050123456789"``."""
        return self._neuron_id.hex().upper()

    @property
    def description(self) -> str:
        """The library's version text joined to this interface's description,
        as it was at the open (``"... : Serial SLTA/2 protocol"``)."""
        return self._description

    @property
    def queue_size(self) -> int:
        """The bound of the arrival queue; 0: there is none (listeners only)."""
        return self._queue_size

    def __repr__(self) -> str:
        return f"<velmor.Interface {self._device!r} handle {self._handle} {self._state}>"

    # -- calls on the handle -----------------------------------------------

    def _enter(self, strict: bool = True) -> bool:
        with self._lock:
            if self._state != _OPEN:
                if strict:
                    raise NotOpen(f"{self._device} is closed", device=self._device)
                return False
            self._ops += 1
            return True

    def _leave(self) -> None:
        with self._lock:
            self._ops -= 1
            release = self._ops == 0 and self._state == _CLOSED
            event, self._event = (self._event, None) if release else (None, self._event)
        if release:
            if event is not None and self._platform is not None:
                self._platform.CloseHandle(event)
            _release_claim(self._handle, self._ref)

    def _register(self) -> None:
        """Registers the library's event (and, without one, the callback);
        then takes what came before."""
        lib = _library.lib()
        if self._event is not None:
            code = lib.ldv_registerevent(self._handle, self._event)
            if code == -3:  # failed already: read says so
                with self._lock:
                    self._device_error = True
            elif code != 0:
                raise error_for(code, f"{self._device}: the arrival event could not be registered (result {code})",
                                self._device)
        else:
            self._push()
        self._pump()

    def _push(self) -> None:
        """Has the library's callback deliver each arrival from now on, also
        while no reader waits."""
        with self._lock:
            if self._pushing or self._state != _OPEN:
                return
            self._pushing = True
            self._ops += 1
        try:
            code = _library.lib().ldv_register(self._handle, _THUNKS[self._handle])
        finally:
            self._leave()
        if code != 0 and code != 3:
            raise error_for(code, f"{self._device}: the arrival callback could not be registered (result {code})",
                            self._device)
        self._pump()  # what arrived before it

    def write(self, message: Union[Message, BytesLike]) -> None:
        """Writes one message: a :class:`Message` or its bytes (command, L,
        L bytes), passed to the interface unchanged.

        A serial interface queues it and returns; a native one hands it to the
        driver and returns when the driver has taken it. Raises
        :class:`NotWritten` when the library did not take it (no room, refused
        by the driver, not a message the serial link can frame),
        :class:`DeviceError` when the interface failed, :class:`NotOpen` when
        closed.
        """
        if type(message) is bytes:
            raw = message
        elif isinstance(message, Message):
            raw = message.raw
        else:
            raw = memoryview(message).tobytes()
        self._enter()
        try:
            # bytes go to C as they are: the library copies them.
            code = self._ldv_write(self._handle, raw, len(raw))
        finally:
            self._leave()
        if code == 0:
            return
        if code == 3:
            text: Optional[str] = f"{self._device} is closed"
        else:
            why = _library.explain_write(self._device, code, raw)
            text = f"{self._device}: {why}" if why else None
        error = error_for(code, text, self._device)
        error.explanation = why
        raise error

    def _no_queue(self) -> VelmorError:
        return VelmorError(f"{self._device} was opened with queue_size=0: its messages go to listeners only",
                           device=self._device)

    def read(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The oldest arrived message; waits up to ``timeout`` seconds for one
        (None: as long as it takes, 0: not at all) and returns None when none
        came.

        Raises :class:`NotOpen` once the interface is closed (also when that
        happens during the wait), :class:`DeviceError` when the interface
        failed and every message that came before has been read,
        :class:`VelmorError` when it was opened with ``queue_size=0``.
        """
        if self._queue_size == 0:
            raise self._no_queue()
        deadline = None
        looked = False
        while True:
            with self._lock:
                if self._state != _OPEN:
                    raise NotOpen(f"{self._device} is closed", device=self._device)
                if self._queue:
                    message = self._queue.popleft()
                    break
                if self._device_error:
                    raise DeviceError(f"{self._device}: device error, the interface has failed", device=self._device)
                left: Optional[float] = None
                if timeout is not None:
                    if deadline is None:
                        deadline = time.monotonic() + max(0.0, timeout)
                    left = deadline - time.monotonic()
                    if left <= 0 and (looked or self._leader or self._event is None):
                        return None  # else first what the library holds, at once
                if self._leader or self._event is None:
                    self._cond.wait(left)
                    continue
                self._leader = True
                self._ops += 1  # the wait on the event is a call on the handle
            try:
                self._wait_for_arrival(left)
                looked = left is not None and left <= 0
            finally:
                with self._lock:
                    self._leader = False
                    self._cond.notify_all()  # another reader may lead now
                self._leave()
        if self._held:
            self._resume()
        return message

    def _wait_for_arrival(self, left: Optional[float]) -> None:
        # The leader: takes what the library holds; when that is nothing,
        # waits on the event (in C, without the interpreter's lock) and takes
        # what came. At most 0.1 s at a time, so that signal handlers of the
        # main thread run.
        self._pump()
        with self._lock:
            if self._queue or self._device_error or self._state != _OPEN or left is not None and left <= 0:
                return
        ms = 100 if left is None else max(1, min(100, int(left * 1000 + 0.999)))
        self._platform.WaitForSingleObject(self._event, ms)  # type: ignore[union-attr]
        self._pump()

    def __iter__(self) -> Iterator[Message]:
        """Yields each arriving message as it comes; ends when the interface is
        closed (from another thread, or by the loop's body), raises
        :class:`DeviceError` when it fails."""
        while True:
            try:
                message = self.read()
            except NotOpen:
                return
            if message is not None:
                yield message

    async def messages(self) -> AsyncIterator[Message]:
        """The arriving messages of the arrival queue for ``async for``; ends
        when the interface is closed, raises :class:`DeviceError` when it
        fails.

        The library's callback wakes the running event loop
        (``call_soon_threadsafe``); nothing polls.
        """
        if self._queue_size == 0:
            raise self._no_queue()
        loop = asyncio.get_running_loop()
        self._push()
        while True:
            future: Optional["asyncio.Future[None]"] = None
            message: Optional[Message] = None
            with self._lock:
                if self._state != _OPEN:
                    return
                if self._queue:
                    message = self._queue.popleft()
                elif self._device_error:
                    raise DeviceError(f"{self._device}: device error, the interface has failed", device=self._device)
                else:
                    future = loop.create_future()
                    self._waiters.append((loop, future))
            if message is not None:
                if self._held:
                    self._resume()
                yield message
                continue
            assert future is not None
            try:
                await future
            finally:
                with self._lock:
                    if (loop, future) in self._waiters:
                        self._waiters.remove((loop, future))

    # -- listeners ---------------------------------------------------------

    def add_listener(self, listener: Union[Callable[[Message], object], "asyncio.Queue[Message]"],
                     loop: Optional[asyncio.AbstractEventLoop] = None) -> None:
        """Adds a consumer of every message that arrives from now on, beside
        the arrival queue and the other listeners.

        A function is called with each message on the thread that takes it
        from the library (the connection's message thread, or a reader whose
        read made room), so it should return quickly; an exception it raises
        goes to ``threading.excepthook`` and the messages go on coming. An
        ``asyncio.Queue`` is fed on ``loop`` (default: the running loop); when
        it is bounded and full, the interface takes no more from the library
        until it has room. Raises TypeError for anything else.
        """
        if isinstance(listener, asyncio.Queue):
            if loop is None:
                loop = asyncio.get_running_loop()
            entry: Union[_CallbackListener, _QueueListener] = _QueueListener(listener, loop, self)
        elif callable(listener):
            entry = _CallbackListener(listener)
        else:
            raise TypeError(f"a listener is a function or an asyncio.Queue, not {type(listener).__name__}")
        with self._lock:
            self._listeners = self._listeners + (entry,)
        self._push()

    def remove_listener(self, listener: object) -> None:
        """Removes a listener added by :meth:`add_listener` or
        :meth:`message_queue`; raises ValueError when it is not one."""
        with self._lock:
            kept = tuple(e for e in self._listeners if e.target is not listener)
            if len(kept) == len(self._listeners):
                raise ValueError(f"{listener!r} is no listener of {self._device}")
            self._listeners = kept
        if self._held:
            self._resume()

    def message_queue(self, maxsize: Optional[int] = None) -> "asyncio.Queue[Message]":
        """A new asyncio queue of the running loop that gets every message
        arriving from now on; at most ``maxsize`` messages (default the
        interface's ``queue_size``, or 1000 without an arrival queue) wait in
        it; 0 leaves it unbounded. :meth:`remove_listener` ends
        it."""
        if maxsize is None:
            maxsize = self._queue_size or DEFAULT_QUEUE_SIZE
        queue: "asyncio.Queue[Message]" = asyncio.Queue(maxsize)
        self.add_listener(queue, asyncio.get_running_loop())
        return queue

    @property
    def callback(self) -> Optional[Callable[[Message], object]]:
        """A listener function set alone (see :meth:`add_listener`); setting
        another replaces it, None removes it. Messages go to it and still to
        the arrival queue."""
        return self._callback

    @callback.setter
    def callback(self, function: Optional[Callable[[Message], object]]) -> None:
        if function is not None and not callable(function):
            raise TypeError(f"the callback must be callable or None, not {type(function).__name__}")
        with self._lock:
            old = self._callback
            kept = tuple(e for e in self._listeners if old is None or e.target is not old)
            self._listeners = kept + ((_CallbackListener(function),) if function is not None else ())
            self._callback = function
        if function is not None:
            self._push()

    # -- arrivals ----------------------------------------------------------

    def _wake_locked(self) -> None:
        # With _cond held: every waiting read and every waiting `messages()`.
        self._cond.notify_all()
        for loop, future in self._waiters:
            try:
                loop.call_soon_threadsafe(_resolve, future)
            except RuntimeError:  # that loop is closed
                pass
        self._waiters.clear()

    def _room(self, listeners: tuple) -> int:
        room = self._queue_size - len(self._queue) if self._queue_size else 1 << 30
        for listener in listeners:
            r = listener.room()
            if r < room:
                room = r
        return room

    def _resume(self) -> None:
        # A consumer made room after the interface held back.
        self._held = False
        self._pump()

    def _pump(self) -> None:
        """Takes what the library holds, on this thread; when another thread
        is at it already, that one goes on for this request too."""
        self._want_drain = True
        while self._want_drain:
            if not self._drain_lock.acquire(blocking=False):
                return  # the holder sees _want_drain after its release
            try:
                while self._want_drain:
                    self._want_drain = False
                    self._drain_locked()
            finally:
                self._drain_lock.release()

    def _drain_locked(self) -> None:
        """Takes waiting messages from the library, in order, while every
        consumer has room, and hands them to each."""
        if not self._enter(strict=False):
            return
        try:
            read, handle, rx, view = self._ldv_read, self._handle, self._rx, self._rx_view
            while True:
                listeners = self._listeners
                room = self._room(listeners)
                if room <= 0:
                    # Announce the hold before looking again: a consumer that
                    # makes room now sees it and asks for a drain.
                    self._held = True
                    room = self._room(listeners)
                    if room <= 0:
                        return
                    self._held = False
                got: List[Message] = []
                code = 0
                wake_leader = False
                stamp = time.time()
                while len(got) < room:
                    # The library does not say how many bytes it copied: the
                    # message is its own length byte plus 2; a byte it did not
                    # write reads as 0.
                    view[1] = 0
                    code = read(handle, rx, _RX_BUFFER)
                    if code != 0:
                        break
                    got.append(_arrived(view[0], view[2 : 2 + view[1]].tobytes(), stamp))
                if got:
                    if self._queue_size:
                        with self._lock:
                            if self._state == _OPEN:
                                self._queue.extend(got)
                                self._wake_locked()
                                wake_leader = self._leader
                        if wake_leader and self._event is not None:
                            self._platform.SetEvent(self._event)  # type: ignore[union-attr]
                    for listener in listeners:
                        listener.deliver(got)
                if code != 0:
                    if code == -3:
                        with self._lock:
                            self._device_error = True
                            self._wake_locked()
                            wake_leader = self._leader
                        if wake_leader and self._event is not None:
                            self._platform.SetEvent(self._event)  # type: ignore[union-attr]
                    return
        finally:
            self._leave()

    # -- closing -----------------------------------------------------------

    def close(self) -> None:
        """Closes the interface. Waiting reads raise :class:`NotOpen`, iteration
        and :meth:`messages` end; messages not yet read are dropped, listeners
        get no more. Closing a closed interface does nothing."""
        with self._lock:
            if self._state != _OPEN:
                return
            self._state = _CLOSING
            self._queue.clear()
            self._ops += 1
            self._wake_locked()
        if self._event is not None and self._platform is not None:
            self._platform.SetEvent(self._event)  # a leading reader ends its wait
        try:
            # Returns once the message thread has left this service: no
            # callback for this interface runs after it.
            _library.lib().ldv_close(self._handle)
        finally:
            with self._lock:
                self._state = _CLOSED
                self._listeners = ()
                self._wake_locked()
            self._leave()

    def __enter__(self) -> "Interface":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

def _resolve(future: "asyncio.Future[None]") -> None:
    if not future.done():
        future.set_result(None)


def open(device: str, queue_size: int = DEFAULT_QUEUE_SIZE) -> Interface:
    """Opens the interface of a device name and returns it.

    ``device`` is ``"SLTA/1"`` (SLTA/2 link protocol on serial port COM1 at
    19200 baud), ``"LPS/2:38400"`` (LPS on COM2 at 38400 baud),
    ``"LDV/LON1:"`` (a native stream driver) or ``"MIP/LON1"`` (the driver
    library LDV_VNI). The open blocks while the library reads the Neuron ID:
    about two seconds when the interface does not answer.

    Raises :class:`OpenFailed` for a bad name or a device that did not open,
    :class:`DeviceError` when it opened but the interface did not answer
    (for the first interface; a further one, opened while another is open,
    reports that as :class:`OpenFailed` too), :class:`LibraryNotFound` when
    the C library cannot be loaded, TypeError and ValueError for a name that
    is no text or a ``queue_size`` below 0.

    ``queue_size`` bounds the arrival queue of :meth:`Interface.read`
    (messages); past it the interface leaves arrivals in the library, whose
    own hold-off applies. 0: no arrival queue, the messages go to listeners
    only (:meth:`Interface.add_listener`).
    """
    if isinstance(queue_size, bool) or not isinstance(queue_size, int):
        raise TypeError(f"queue_size must be int, not {type(queue_size).__name__}")
    if queue_size < 0:
        raise ValueError(f"queue_size must be 0 or more, not {queue_size}")
    name = _library.encode_text(device, "device name")
    lib = _library.lib()
    with _slots_lock:
        primary = 0 not in _claims
        if primary:
            _claims[0] = None
    handle = -1
    try:
        if primary:
            code = lib.ldv_open(name)
            if code == 0:
                handle = 0
            elif code != 2:  # 2: handle 0 is held outside this package
                raise _open_error(device, code)
        if handle < 0:
            opened = lib.ldv_openex(name)
            if opened <= 0:
                raise _open_error(device, -1)
            handle = opened
        try:
            neuron_id = (ctypes.c_uint8 * 6)()
            lib.ldv_neuronIDex(handle, neuron_id)
            description = _library.decode_text(lib.ldv_get_versionex(handle))
            interface = Interface(handle, device, bytes(neuron_id), description, queue_size)
        except BaseException:
            lib.ldv_close(handle)
            handle = -1
            raise
        with _slots_lock:
            _claims[handle] = interface._ref
    finally:
        if primary and handle != 0:
            with _slots_lock:
                if _claims.get(0) is None:
                    _claims.pop(0, None)
    try:
        interface._register()
    except BaseException:
        interface.close()
        raise
    return interface


async def open_async(device: str, queue_size: int = DEFAULT_QUEUE_SIZE,
                     executor: Optional["concurrent.futures.Executor"] = None) -> Interface:
    """:func:`open` for asyncio: the blocking open (up to about two seconds
    when the interface does not answer) runs in ``executor`` (default: the
    loop's), so the event loop goes on meanwhile. When the awaiting task is
    cancelled, an open that still succeeds is closed again.
    """
    loop = asyncio.get_running_loop()
    lock = threading.Lock()
    state: Dict[str, object] = {}  # "cancelled": True; "interface": the one opened

    def opener() -> Interface:
        interface = open(device, queue_size)
        with lock:
            unwanted = "cancelled" in state
            if not unwanted:
                state["interface"] = interface
        if unwanted:
            interface.close()
        return interface

    future = loop.run_in_executor(executor, opener)
    try:
        return await asyncio.shield(future)
    except asyncio.CancelledError:
        # The open may still be running, or have finished without its result
        # reaching this loop: whichever comes second closes it.
        with lock:
            state["cancelled"] = True
            opened = state.get("interface")
        if isinstance(opened, Interface):
            opened.close()
        raise


def version() -> str:
    """The library's version text."""
    return _library.decode_text(_library.lib().ldv_get_versionex(-1))


def debug_mode(path: Union[str, "os.PathLike[str]", None] = None, flags: int = TRACE_FILE | TRACE_SERIAL) -> None:
    """Switches the library's trace: ``flags`` of TRACE_FILE (the log file at
    ``path``, default ``$TMPDIR/velmor.log``), TRACE_DEBUGGER, TRACE_SERIAL
    (the bytes on serial lines) and TRACE_KEEP_FILE; 0 switches it off.

    The log is UTF-16LE text; ``ldvtool trace FILE`` prints it. Raises
    :class:`NotWritten` when the log file cannot be opened.
    """
    text = _library.encode_text(os.fsdecode(path), "trace path") if path is not None else None
    code = _library.lib().ldv_debugmode(text, flags)
    if code != 0:
        raise error_for(code, f"the trace log {os.fsdecode(path) if path else '(default)'} cannot be opened")
