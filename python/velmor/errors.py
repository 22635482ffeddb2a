"""The exceptions of the package: one hierarchy under :class:`VelmorError`.

Each result code of the C library has its class; the code is kept in
``code`` (None for errors that are not a result code of the library).
"""

from __future__ import annotations

from typing import Dict, Optional, Type

__all__ = [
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
    "error_for",
]


class VelmorError(Exception):
    """Base of every error of the package.

    ``code`` is the library's result code, ``device`` the device name of the
    interface concerned (both None where they do not apply).
    """

    #: The result code that this class stands for.
    CODE: Optional[int] = None

    def __init__(self, message: str, code: Optional[int] = None, device: Optional[str] = None) -> None:
        super().__init__(message)
        self.code = self.CODE if code is None else code
        self.device = device
        #: What libvelmor_diagnose found, as ldvtool shows it (None without it).
        self.explanation: Optional[str] = None
        #: For a failed open: the VELMOR_REASON_* number of that finding.
        self.reason: Optional[int] = None


class LibraryNotFound(VelmorError):
    """The C library could not be found or loaded."""


class NoSuchHandle(VelmorError):
    """Result 1: the handle has no connection (or none could be made)."""

    CODE = 1


class AlreadyOpen(VelmorError):
    """Result 2: handle 0 is open already."""

    CODE = 2


class NotOpen(VelmorError):
    """Result 3: the interface is not open (closed, or never opened)."""

    CODE = 3


class NotWritten(VelmorError):
    """Result 4: the message was not written (no room, refused by the driver,
    or not a message the serial link can frame)."""

    CODE = 4


class NoMessage(VelmorError):
    """Result 6: no message waiting. :meth:`Interface.read` returns None instead."""

    CODE = 6


class NoBuffer(VelmorError):
    """Result 7: no buffer was given."""

    CODE = 7


class OpenFailed(VelmorError):
    """Result -1: the open failed (a bad device name, a serial port that does
    not exist, a driver that is not registered)."""

    CODE = -1


class DeviceError(VelmorError):
    """Result -3: the interface failed; for an open, the interface did not
    answer the Neuron-ID query."""

    CODE = -3


_BY_CODE: Dict[int, Type[VelmorError]] = {
    cls.CODE: cls
    for cls in (NoSuchHandle, AlreadyOpen, NotOpen, NotWritten, NoMessage, NoBuffer, OpenFailed, DeviceError)
    if cls.CODE is not None
}

_MEANING: Dict[int, str] = {
    1: "no connection for this handle",
    2: "handle 0 is open already",
    3: "the interface is not open",
    4: "the message was not written",
    6: "no message",
    7: "no buffer given",
    -1: "the open failed",
    -3: "device error",
}


def error_for(code: int, message: Optional[str] = None, device: Optional[str] = None) -> VelmorError:
    """The exception for a result code of the library (VelmorError for an unknown one)."""
    cls = _BY_CODE.get(code, VelmorError)
    text = message or _MEANING.get(code, f"unknown result code {code}")
    if device is not None and message is None:
        text = f"{device}: {text}"
    return cls(text, code=code, device=device)
