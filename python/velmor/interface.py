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

__all__ = ["Message", "Interface", "open", "version", "debug_mode"]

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
)
_SERIAL_KINDS = tuple(k[0] for k in _KINDS if k[1] == "port")
_NATIVE_KINDS = tuple(k[0] for k in _KINDS if k[1] != "port")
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
            interface._on_arrival()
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
    why = _library.explain_open(device, code)
    if why is None:
        why = f"cannot open {device}: result code {code} (install libvelmor_diagnose for the reason)"
    if code == -3:
        return DeviceError(why, device=device)
    if code == -1:
        return OpenFailed(why, device=device)
    return error_for(code, why, device)


# ---------------------------------------------------------------------------
# The interface

_OPEN, _CLOSING, _CLOSED = "open", "closing", "closed"


class Interface:
    """An open network interface; made by :func:`velmor.open`.

    A context manager: ``with velmor.open("SLTA/1") as ni: ...`` closes it at
    the end of the block. Every method may be called from any thread; read,
    write and close may run at the same time. An interface that is garbage
    collected or still open at interpreter exit is closed.
    """

    def __init__(self, handle: int, device: str, neuron_id: bytes, description: str) -> None:
        self._handle = handle
        self._device = device
        self._neuron_id = neuron_id
        self._description = description
        self._cond = threading.Condition(threading.Lock())
        self._queue: Deque[Message] = collections.deque()
        self._state = _OPEN
        self._device_error = False
        self._ops = 0  # calls on the handle in flight (the close's own included)
        self._waiters: List[Tuple[asyncio.AbstractEventLoop, "asyncio.Future[None]"]] = []
        self._callback: Optional[Callable[[Message], object]] = None
        self._drain_lock = threading.Lock()
        self._rx = ctypes.create_string_buffer(_RX_BUFFER)
        self._ref = weakref.ref(self)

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

    def __repr__(self) -> str:
        return f"<velmor.Interface {self._device!r} handle {self._handle} {self._state}>"

    # -- calls on the handle -----------------------------------------------

    def _enter(self, strict: bool = True) -> bool:
        with self._cond:
            if self._state != _OPEN:
                if strict:
                    raise NotOpen(f"{self._device} is closed", device=self._device)
                return False
            self._ops += 1
            return True

    def _leave(self) -> None:
        with self._cond:
            self._ops -= 1
            release = self._ops == 0 and self._state == _CLOSED
        if release:
            _release_claim(self._handle, self._ref)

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
        raw = message.raw if isinstance(message, Message) else memoryview(message).tobytes()
        buffer = ctypes.create_string_buffer(raw, len(raw))
        self._enter()
        try:
            code = _library.lib().ldv_write(self._handle, buffer, len(raw))
        finally:
            self._leave()
        if code == 0:
            return
        if code == 3:
            text: Optional[str] = f"{self._device} is closed"
        else:
            why = _library.explain_write(self._device, code, raw)
            text = f"{self._device}: {why}" if why else None
        raise error_for(code, text, self._device)

    def read(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The oldest arrived message; waits up to ``timeout`` seconds for one
        (None: as long as it takes, 0: not at all) and returns None when none
        came.

        Raises :class:`NotOpen` once the interface is closed (also when that
        happens during the wait), :class:`DeviceError` when the interface
        failed and every message that came before has been read.
        """
        deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
        with self._cond:
            while True:
                if self._state != _OPEN:
                    raise NotOpen(f"{self._device} is closed", device=self._device)
                if self._queue:
                    return self._queue.popleft()
                if self._device_error:
                    raise DeviceError(f"{self._device}: device error, the interface has failed", device=self._device)
                if deadline is None:
                    self._cond.wait()
                else:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        return None
                    self._cond.wait(left)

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
        """The arriving messages for ``async for``; ends when the interface is
        closed, raises :class:`DeviceError` when it fails.

        The library's callback wakes the running event loop
        (``call_soon_threadsafe``); nothing polls.
        """
        loop = asyncio.get_running_loop()
        while True:
            future: Optional["asyncio.Future[None]"] = None
            message: Optional[Message] = None
            with self._cond:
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
                yield message
                continue
            assert future is not None
            try:
                await future
            finally:
                with self._cond:
                    if (loop, future) in self._waiters:
                        self._waiters.remove((loop, future))

    # -- arrivals ----------------------------------------------------------

    @property
    def callback(self) -> Optional[Callable[[Message], object]]:
        """A function called with each arriving message, on the library's
        message thread (so it should return quickly). While one is set,
        messages go to it and not to :meth:`read`, iteration or
        :meth:`messages`. An exception it raises is
        passed to ``threading.excepthook`` and the messages go on coming.
        None removes it."""
        return self._callback

    @callback.setter
    def callback(self, function: Optional[Callable[[Message], object]]) -> None:
        if function is not None and not callable(function):
            raise TypeError(f"the callback must be callable or None, not {type(function).__name__}")
        self._callback = function

    def _wake_locked(self) -> None:
        # With _cond held: every waiting read and every waiting `messages()`.
        self._cond.notify_all()
        for loop, future in self._waiters:
            try:
                loop.call_soon_threadsafe(_resolve, future)
            except RuntimeError:  # that loop is closed
                pass
        self._waiters.clear()

    def _drain(self) -> Tuple[Optional[Callable[[Message], object]], List[Message]]:
        """Takes every waiting message from the library, in order, and queues
        them; or, while a callback is set, returns them with that callback."""
        if not self._enter(strict=False):
            return None, []
        try:
            with self._drain_lock:
                callback = self._callback
                got: List[Message] = []
                failed = False
                lib = _library.lib()
                while True:
                    # The library does not say how many bytes it copied: the
                    # message is its own length byte plus 2.
                    ctypes.memset(self._rx, 0, _HEADER_AND_MAX_L)
                    code = lib.ldv_read(self._handle, self._rx, _RX_BUFFER)
                    if code != 0:
                        failed = code == -3
                        break
                    raw = ctypes.string_at(self._rx, _HEADER_AND_MAX_L)
                    got.append(Message(raw[0], raw[2 : 2 + raw[1]], time.time()))
                if callback is None or failed:
                    with self._cond:
                        if callback is None:
                            self._queue.extend(got)
                        if failed:
                            self._device_error = True
                        self._wake_locked()
            return (callback, got) if callback is not None else (None, [])
        finally:
            self._leave()

    def _on_arrival(self) -> None:
        callback, messages = self._drain()
        if callback is None:
            return
        for message in messages:
            try:
                callback(message)
            except BaseException as e:
                _report(e)

    # -- closing -----------------------------------------------------------

    def close(self) -> None:
        """Closes the interface. Waiting reads raise :class:`NotOpen`, iteration
        and :meth:`messages` end; messages not yet read are dropped. Closing a
        closed interface does nothing."""
        with self._cond:
            if self._state != _OPEN:
                return
            self._state = _CLOSING
            self._queue.clear()
            self._ops += 1
            self._wake_locked()
        try:
            # Returns once the message thread has left this service: no
            # callback for this interface runs after it.
            _library.lib().ldv_close(self._handle)
        finally:
            with self._cond:
                self._state = _CLOSED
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


def open(device: str) -> Interface:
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
    is no text.
    """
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
            interface = Interface(handle, device, bytes(neuron_id), description)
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
    code = lib.ldv_register(handle, _THUNKS[handle])
    if code != 0:
        interface.close()
        raise error_for(code, f"{device}: the arrival callback could not be registered (result {code})", device)
    # What arrived between the open and the registration.
    interface._drain()
    return interface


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
