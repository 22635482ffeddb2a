"""Finding and loading the C library, and the twelve exports' signatures.

The library is looked for, in this order:

1. the path given to :func:`load_library`;
2. the path in the environment variable ``VELMOR_LIBRARY``;
3. the build tree, when this package is imported from the source tree
   (``build/default/lib/libvelmor.so`` beside ``python/``);
4. the system's own search: ``libvelmor.so.7`` (or ``libvelmor.so``) by the
   dynamic loader's rules on Linux, ``Velmor.dll`` on Windows.

A path given explicitly (1 or 2) that does not load is an error; the build
tree and the system search are only tried when nothing was given.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import List, Optional, Union

from .errors import LibraryNotFound

__all__ = ["load_library", "library_path", "encode_text", "decode_text", "diagnose", "explain_open", "explain_write"]

#: The soname major version the package speaks.
ABI_MAJOR = 7

# LDVCHAR is 16-bit UTF-16 in the machine's byte order, both on Linux
# (char16_t) and on Windows (wchar_t); ctypes' c_wchar is 32-bit on Linux, so
# text is encoded here rather than through c_wchar_p.
_UTF16 = "utf-16-le" if sys.byteorder == "little" else "utf-16-be"

# The longest text the library returns (the description: 255 characters).
_MAX_TEXT_UNITS = 256

_lock = threading.Lock()
_lib: Optional[ctypes.CDLL] = None
_path: Optional[str] = None
# libvelmor_diagnose (why an open or a write failed): False until looked for,
# None when it is not found.
_diagnose: Union[ctypes.CDLL, None, bool] = False

# A buffer of VELMOR_EXPLAIN_TEXT_SIZE bytes holds every explanation.
_EXPLAIN_TEXT_SIZE = 2048

PathArg = Union[str, "os.PathLike[str]"]


def encode_text(text: str, what: str = "text") -> ctypes.Array:
    """Returns ``text`` as a zero-terminated UTF-16 buffer for the library.

    Raises TypeError for anything but ``str`` and ValueError for a text with
    an embedded NUL (the library would stop reading there) or an unpaired
    surrogate.
    """
    if not isinstance(text, str):
        raise TypeError(f"{what} must be str, not {type(text).__name__}")
    if "\0" in text:
        raise ValueError(f"{what} contains an embedded NUL character: {text!r}")
    try:
        data = text.encode(_UTF16) + b"\0\0"
    except UnicodeEncodeError as e:
        raise ValueError(f"{what} is not valid Unicode text: {text!r}") from e
    return ctypes.create_string_buffer(data, len(data))


def decode_text(pointer: Optional[int]) -> str:
    """Reads a zero-terminated UTF-16 text of the library at ``pointer``."""
    if not pointer:
        return ""
    units = ctypes.cast(pointer, ctypes.POINTER(ctypes.c_uint16))
    n = 0
    while n < _MAX_TEXT_UNITS and units[n] != 0:
        n += 1
    return ctypes.string_at(pointer, 2 * n).decode(_UTF16, errors="replace")


def _build_tree_candidates() -> List[Path]:
    # python/velmor/_library.py -> the source tree's root, when it is one.
    root = Path(__file__).resolve().parent.parent.parent
    if not (root / "CMakePresets.json").is_file() or not (root / "python" / "pyproject.toml").is_file():
        return []
    name = "Velmor.dll" if os.name == "nt" else "libvelmor.so"
    sub = "bin" if os.name == "nt" else "lib"
    return [root / "build" / preset / sub / name for preset in ("default", "release")]


def _system_names() -> List[str]:
    if os.name == "nt":
        return ["Velmor.dll"]
    if sys.platform == "darwin":
        return [f"libvelmor.{ABI_MAJOR}.dylib", "libvelmor.dylib"]
    return [f"libvelmor.so.{ABI_MAJOR}", "libvelmor.so"]


def _declare(lib: ctypes.CDLL) -> None:
    i32, u32, vp = ctypes.c_int32, ctypes.c_uint32, ctypes.c_void_p
    callback = ctypes.CFUNCTYPE(None)
    signatures = {
        "ldv_close": (i32, [i32]),
        "ldv_debugmode": (i32, [vp, u32]),
        "ldv_get_version": (vp, []),
        "ldv_get_versionex": (vp, [i32]),
        "ldv_neuronID": (i32, [vp]),
        "ldv_neuronIDex": (i32, [i32, vp]),
        "ldv_open": (i32, [vp]),
        "ldv_openex": (i32, [vp]),
        "ldv_read": (i32, [i32, vp, u32]),
        "ldv_register": (i32, [i32, callback]),
        "ldv_registerevent": (i32, [i32, vp]),
        "ldv_write": (i32, [i32, vp, u32]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)  # AttributeError: not this library
        function.restype = restype
        function.argtypes = argtypes


def _load(path: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(path)
    try:
        _declare(lib)
    except AttributeError as e:
        raise OSError(f"{path} is not the Velmor library: {e}") from e
    return lib


def load_library(path: Optional[PathArg] = None) -> str:
    """Loads the C library (once per process) and returns the path it came from.

    ``path`` names the shared object explicitly; without it the environment
    variable ``VELMOR_LIBRARY``, the build tree and the system's search are
    tried in this order. Every interface of the process uses the one library
    loaded first: asking for another path afterwards raises
    :class:`LibraryNotFound`.
    """
    global _lib, _path
    with _lock:
        wanted = os.fspath(path) if path is not None else None
        if _lib is not None:
            if wanted is not None and os.path.realpath(wanted) != os.path.realpath(_path or ""):
                raise LibraryNotFound(f"the Velmor library is loaded from {_path} already; cannot load {wanted} as well")
            return _path or ""
        if wanted is not None:
            explicit: Optional[str] = wanted
            source = "the path given"
        elif os.environ.get("VELMOR_LIBRARY"):
            explicit = os.environ["VELMOR_LIBRARY"]
            source = "VELMOR_LIBRARY"
        else:
            explicit = None
            source = ""
        if explicit is not None:
            try:
                _lib, _path = _load(explicit), explicit
            except OSError as e:
                raise LibraryNotFound(f"cannot load the Velmor library from {explicit} ({source}): {e}") from e
            return explicit
        tried = []
        for candidate in [str(p) for p in _build_tree_candidates() if p.is_file()] + _system_names():
            try:
                _lib, _path = _load(candidate), candidate
                return candidate
            except OSError as e:
                tried.append(f"{candidate}: {e}")
        raise LibraryNotFound(
            "cannot find the Velmor library; install it, or name it with VELMOR_LIBRARY=/path/to/libvelmor.so "
            "or velmor.load_library(path). Tried: " + "; ".join(tried)
        )


def _diagnose_candidates() -> List[str]:
    beside = os.path.dirname(_path) if _path and os.path.dirname(_path) else None
    if os.name == "nt":
        names = ["velmor_diagnose.dll"]
    else:
        names = [f"libvelmor_diagnose.so.{ABI_MAJOR}", "libvelmor_diagnose.so"]
    out = [os.path.join(beside, n) for n in names if beside and os.path.isfile(os.path.join(beside, n))]
    return out + names


def diagnose() -> Optional[ctypes.CDLL]:
    """libvelmor_diagnose, looked for beside the C library and then by the
    system's search; None when it is not found (the package's errors then
    carry the result code's meaning only)."""
    global _diagnose
    lib()
    with _lock:
        if _diagnose is False:
            _diagnose = None
            for candidate in _diagnose_candidates():
                try:
                    d = ctypes.CDLL(candidate)
                    for name, extra in (("velmor_explain_open", []), ("velmor_explain_write", [ctypes.c_void_p, ctypes.c_size_t])):
                        function = getattr(d, name)
                        function.restype = ctypes.c_int
                        function.argtypes = [ctypes.c_char_p, ctypes.c_int32] + extra + [ctypes.c_char_p, ctypes.c_size_t]
                except (OSError, AttributeError):
                    continue
                _diagnose = d
                break
        return _diagnose if _diagnose else None


def explain_open(device: str, code: int) -> Optional[str]:
    """Why an open of ``device`` failed with ``code``, worked out now by
    libvelmor_diagnose (None without it)."""
    d = diagnose()
    if d is None:
        return None
    reason, text = explain_open_reason(device, code)
    return text


#: The reason libvelmor_diagnose gives for an interface that opened but did
#: not answer (VELMOR_REASON_NO_ANSWER).
REASON_NO_ANSWER = 8


def explain_open_reason(device: str, code: int) -> "tuple[Optional[int], Optional[str]]":
    """:func:`explain_open` with the reason's number (a VELMOR_REASON_*
    value); (None, None) without libvelmor_diagnose."""
    d = diagnose()
    if d is None:
        return None, None
    text = ctypes.create_string_buffer(_EXPLAIN_TEXT_SIZE)
    reason = d.velmor_explain_open(device.encode("utf-8", "surrogatepass"), code, text, len(text))
    if reason < 0:
        return None, None
    return reason, text.value.decode("utf-8", "replace")


def explain_write(device: str, code: int, message: bytes) -> Optional[str]:
    """Why a write of ``message`` to ``device`` failed with ``code`` (None
    without libvelmor_diagnose)."""
    d = diagnose()
    if d is None:
        return None
    text = ctypes.create_string_buffer(_EXPLAIN_TEXT_SIZE)
    buffer = ctypes.create_string_buffer(message, len(message))
    if d.velmor_explain_write(device.encode("utf-8", "surrogatepass"), code, buffer, len(message), text, len(text)) < 0:
        return None
    return text.value.decode("utf-8", "replace")


_platform: Union[ctypes.CDLL, None, bool] = False

#: WaitForSingleObject's results and its endless wait.
WAIT_OBJECT_0 = 0
INFINITE = 0xFFFFFFFF


def platform() -> Optional[ctypes.CDLL]:
    """The events of the platform the C library runs on (CreateEventW,
    SetEvent, WaitForSingleObject, CloseHandle): kernel32 on Windows,
    libvelmor_platform (loaded with the library already) elsewhere; None
    when they cannot be had, and the package then learns of arrivals by the
    library's callback alone."""
    global _platform
    lib()
    with _lock:
        if _platform is False:
            _platform = None
            if os.name == "nt":
                candidates = ["kernel32"]
            else:
                beside = os.path.dirname(_path or "")
                names = [f"libvelmor_platform.so.{ABI_MAJOR}", "libvelmor_platform.so"]
                candidates = [os.path.join(beside, n) for n in names if beside and os.path.isfile(os.path.join(beside, n))]
                candidates += names
            vp, i32, u32 = ctypes.c_void_p, ctypes.c_int32, ctypes.c_uint32
            for candidate in candidates:
                try:
                    p = ctypes.WinDLL(candidate) if os.name == "nt" else ctypes.CDLL(candidate)  # type: ignore[attr-defined]
                    for name, restype, argtypes in (("CreateEventW", vp, [vp, i32, i32, vp]), ("SetEvent", i32, [vp]),
                                                    ("WaitForSingleObject", u32, [vp, u32]), ("CloseHandle", i32, [vp])):
                        function = getattr(p, name)
                        function.restype = restype
                        function.argtypes = argtypes
                except (OSError, AttributeError):
                    continue
                _platform = p
                break
        return _platform if _platform else None


def library_path() -> Optional[str]:
    """The path of the loaded C library, or None while none is loaded."""
    return _path


def lib() -> ctypes.CDLL:
    """The loaded C library; loads it by the default search when needed."""
    if _lib is None:
        load_library()
    assert _lib is not None
    return _lib
