"""Velmor for Python: LON network interfaces through the Velmor LDV library.

    import velmor

    with velmor.open("SLTA/1:38400") as ni:
        print(ni.description, ni.neuron_id_hex)
        ni.write(velmor.Message(0x70, b"\\x55\\x66"))
        reply = ni.read(timeout=2.0)        # a Message, or None
        for message in ni:                  # every arriving message, until closed
            print(message.command, message.data.hex())

    async for message in ni.messages():     # the same under asyncio
        ...

Device names are ``str``: ``"SLTA/1"``, ``"LPS/2:38400"``, ``"LDV/LON1:"``,
``"MIP/LON1"``. Result codes of the library become exceptions under
:class:`VelmorError` (``OpenFailed``, ``DeviceError``, ``NotWritten``,
``NotOpen``, ...), each with its ``code``. The package is pure Python over
the C library (``ctypes``); see :func:`load_library` for how it is found.
"""

from ._library import library_path, load_library
from .errors import (
    AlreadyOpen,
    DeviceError,
    LibraryNotFound,
    NoBuffer,
    NoMessage,
    NoSuchHandle,
    NotOpen,
    NotWritten,
    OpenFailed,
    VelmorError,
)
from .interface import (
    TRACE_DEBUGGER,
    TRACE_FILE,
    TRACE_KEEP_FILE,
    TRACE_SERIAL,
    DEFAULT_QUEUE_SIZE,
    Interface,
    Message,
    debug_mode,
    open,
    open_async,
    version,
)

__version__ = "7.4.0"

__all__ = [
    "open",
    "open_async",
    "DEFAULT_QUEUE_SIZE",
    "Interface",
    "Message",
    "version",
    "debug_mode",
    "load_library",
    "library_path",
    "TRACE_FILE",
    "TRACE_DEBUGGER",
    "TRACE_SERIAL",
    "TRACE_KEEP_FILE",
    "VelmorError",
    "LibraryNotFound",
    "NoSuchHandle",
    "AlreadyOpen",
    "NotOpen",
    "NotWritten",
    "NoMessage",
    "NoBuffer",
    "OpenFailed",
    "DeviceError",
]
