"""``python -m velmor list|probe``: finding the interface, as ldvtool's
commands of the same names do, with the same arguments, output and exit
codes.

The port map, the settings files that were not loaded, a port's holder and
the registered stream drivers come from the platform library that libvelmor
loads (the same functions ldvtool asks); the serial ports from the system
tree (/dev and /sys, or LDVTOOL_SYSROOT's). What differs from ldvtool: no
libudev (ldvtool adds its properties on a real system, where /run/udev
exists), and Linux only (on Windows use ldvtool).
"""

from __future__ import annotations

import ctypes
import errno
import grp
import json
import os
import pwd
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import time
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional, Sequence, Tuple

from . import _library

OK, USAGE, OPEN_FAILED, NO_ANSWER = 0, 1, 2, 3

FROM_SETTING, FROM_ENVIRONMENT, FROM_REGISTRY, FROM_DEFAULT, FROM_USER_FILE, FROM_SYSTEM_FILE = 1, 2, 3, 4, 5, 6
MAX_PORT = 255
# The serial kinds, in the order ldvtool tries them: prefix, link protocol.
SERIAL_KINDS = (("SLTA", "SLTA/2"), ("LPS", "LPS"))
USUAL_RATES = (19200, 38400, 57600, 115200)
STREAM_ENTRIES = ("_Init", "_Deinit", "_Open", "_Close", "_Read", "_Write", "_IOControl")
VNI_ENTRIES = ("ldv_open_overlapped", "ldv_close", "ldv_read_overlapped", "ldv_write_overlapped", "ldv_io_control")

DIFFERS = """Unlike ldvtool's, this command reads the system tree only: it does not add libudev's
properties (the names from udev's hardware database, ports that sysfs names oddly),
which ldvtool shows on a system where /run/udev exists. Linux only.
"""

LIST_HELP = """usage: python -m velmor list [--json]
Shows what can be opened on this machine, and how:
  - the serial ports present (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, and any other
    terminal with hardware behind it), with their stable /dev/serial/by-id name and the
    USB maker, product and serial number where the system knows them,
    whether you may open each (and the fix when not), and which process holds it;
  - the COMn map in effect: each COM number that names a device, with where the
    mapping comes from (setting, environment, registry, file:PATH for a port-map
    file, default), and the settings files that were not loaded, with why;
  - the stream drivers registered under HKLM\\Drivers\\BuiltIn (LDV/ names) and
    whether their shared objects load;
  - whether the driver library LDV_VNI (MIP/ names) is found;
  - the interfaces the local daemon ldvd shares (NET/ names), with their device,
    state and number of clients (none shown when no daemon runs).
--json writes the same as one JSON object, for scripts.
LDVTOOL_SYSROOT, when set, is a directory that holds the dev/ and sys/ trees to
look at instead of /dev and /sys (for tests).
""" + DIFFERS

PROBE_HELP = """usage: python -m velmor probe [PORT] [-b|--baud B]... [--all] [--json]
Finds the link protocol and the baud rate of the adapter on a serial port: opens it
as SLTA/2 and as LPS at 19200, 38400, 57600 and 115200 baud, rate by rate, and
reports the first that answers with a Neuron ID as the device name to use, e.g.
SLTA/3:38400. PORT is a COM number (3) or a device path (/dev/ttyUSB0,
/dev/serial/by-id/...); for a path it also prints the VELMOR_COMn setting to use.
Each try that gets no answer waits out the open's time-out, about 2 seconds, so a
search of all 8 tries takes up to about 20 seconds.
Without PORT it searches every serial port that 'list' shows, all ports at
once (one rate at a time on each), and reports a port from which no byte at all came
back during its first try as silent after that try, unless --all.
  -b, --baud B  try only this rate (may be given more than once)
  --all         go on after the first answer and report every one; without PORT,
                also go on with a silent port
  --stop-if-silent  end after the first try when no byte came back (what the search
                without PORT does on each port)
  --json        the result as one JSON object on stdout, for scripts (without PORT:
                {"ports": [...]}, one object of a port's search each)
On a terminal, a progress line per try goes to stderr.
Exit 0 when an adapter answered, 3 when none did, 2 when the port does not open
(without PORT: when no port opened).
""" + DIFFERS


class Usage(Exception):
    """A usage error: the message (empty for --help) and the command."""


def _say(text: str) -> None:
    sys.stdout.flush()
    sys.stdout.buffer.write(text.encode("utf-8", "surrogateescape"))
    sys.stdout.buffer.flush()


def _err(text: str) -> None:
    sys.stderr.flush()
    sys.stderr.buffer.write(text.encode("utf-8", "surrogateescape"))
    sys.stderr.buffer.flush()


# -- JSON in the tools' layout ---------------------------------------------------


def _valid(value: Any) -> Any:
    """Text that is no valid UTF-8 with U+FFFD in place of the bad bytes."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    return value


def _scalar(v: Any) -> str:
    return json.dumps(_valid(v), ensure_ascii=False)


def _inline(v: Any) -> str:
    if isinstance(v, dict):
        return "{" + ", ".join(f"{_scalar(k)}: {_inline(m)}" for k, m in v.items()) + "}"
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(_inline(e) for e in v) + "]"
    return _scalar(v)


def json_text(value: Dict[str, Any]) -> str:
    """A top-level object one member a line, its arrays one element a line."""
    if not value:
        return "{}\n"

    def member(v: Any) -> str:
        if not isinstance(v, (list, tuple)) or not v:
            return _inline(v)
        return "[" + ",".join("\n    " + _inline(e) for e in v) + "\n  ]"

    return "{" + ",".join(f"\n  {_scalar(k)}: {member(m)}" for k, m in value.items()) + "\n}\n"


def _or_null(s: str) -> Optional[str]:
    return s if s else None


# -- the platform's port map and registry (libvelmor_platform, loaded with libvelmor)


class _Platform:
    def __init__(self) -> None:
        p = _library.platform()
        if p is None or os.name == "nt":
            raise OSError("the platform library of libvelmor is not found")
        u32, vp, cp = ctypes.c_uint32, ctypes.c_void_p, ctypes.c_char_p
        wp, i32 = ctypes.POINTER(ctypes.c_uint16), ctypes.c_int32
        for name, restype, argtypes in (
            ("PlatSetComPort", None, [u32, cp]),
            ("PlatGetComPort", u32, [u32, cp, u32, ctypes.POINTER(u32)]),
            ("PlatGetSettingsFile", i32, [u32, cp, u32, cp, u32]),
            ("PlatGetComPortHolder", i32, [u32, ctypes.POINTER(u32), cp, u32]),
            ("RegOpenKeyExW", i32, [vp, wp, u32, u32, ctypes.POINTER(vp)]),
            ("RegEnumKeyExW", i32, [vp, u32, wp, ctypes.POINTER(u32), vp, vp, vp, vp]),
            ("RegQueryValueExW", i32, [vp, wp, vp, ctypes.POINTER(u32), vp, ctypes.POINTER(u32)]),
            ("RegCloseKey", i32, [vp]),
        ):
            f = getattr(p, name)
            f.restype = restype
            f.argtypes = argtypes
        self.p = p

    def mapping(self, n: int) -> "Mapping":
        needed = ctypes.c_uint32(0)
        buf = ctypes.create_string_buffer(256)
        source = self.p.PlatGetComPort(n, buf, len(buf), ctypes.byref(needed))
        if source == 0 and needed.value > len(buf):
            buf = ctypes.create_string_buffer(needed.value)
            source = self.p.PlatGetComPort(n, buf, len(buf), ctypes.byref(needed))
        m = Mapping(_text(buf.value) if source else "", source)
        if source in (FROM_USER_FILE, FROM_SYSTEM_FILE):
            found = self.settings_file(source)
            if found:
                m.file = found[0]
        return m

    def settings_file(self, source: int) -> Optional[Tuple[str, str]]:
        path, why = ctypes.create_string_buffer(4096), ctypes.create_string_buffer(4096)
        if not self.p.PlatGetSettingsFile(source, path, len(path), why, len(why)):
            return None
        return _text(path.value), _text(why.value)

    def holder(self, n: int) -> Optional[Tuple[int, str]]:
        pid, command = ctypes.c_uint32(0), ctypes.create_string_buffer(64)
        if n == 0 or not self.p.PlatGetComPortHolder(n, ctypes.byref(pid), command, len(command)):
            return None
        return pid.value, _text(command.value)

    def set_port(self, n: int, path: str) -> None:
        self.p.PlatSetComPort(n, path.encode("utf-8", "surrogateescape"))

    def directory(self) -> str:
        """The folder of the platform library, with a trailing '/'."""
        class DlInfo(ctypes.Structure):
            _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p),
                        ("sname", ctypes.c_char_p), ("saddr", ctypes.c_void_p)]

        libc = ctypes.CDLL(None)
        info = DlInfo()
        address = ctypes.cast(self.p.PlatGetComPort, ctypes.c_void_p)
        if not libc.dladdr(address, ctypes.byref(info)) or not info.fname:
            return ""
        path = _text(info.fname)
        return path[: path.rfind("/") + 1] if "/" in path else ""

    # The registry's stream drivers
    def _key(self, parent: Optional[int], name: str) -> Optional[int]:
        key = ctypes.c_void_p()
        if self.p.RegOpenKeyExW(parent, _wide(name), 0, 0x20019, ctypes.byref(key)) != 0:
            return None
        return key.value

    def _string(self, key: int, name: str) -> str:
        buf = (ctypes.c_uint16 * 260)()
        kind, size = ctypes.c_uint32(0), ctypes.c_uint32(ctypes.sizeof(buf) - 2)
        if self.p.RegQueryValueExW(key, _wide(name), None, ctypes.byref(kind), buf, ctypes.byref(size)) != 0 \
                or kind.value != 1:
            return ""
        units = buf[: size.value // 2]
        return "".join(chr(c) if c < 0x80 else "?" for c in (units[: units.index(0)] if 0 in units else units))

    def _dword(self, key: int, name: str) -> int:
        value = ctypes.c_uint32(0)
        kind, size = ctypes.c_uint32(0), ctypes.c_uint32(4)
        if self.p.RegQueryValueExW(key, _wide(name), None, ctypes.byref(kind), ctypes.byref(value),
                                   ctypes.byref(size)) != 0 or kind.value != 4 or size.value != 4:
            return -1
        return value.value

    def stream_drivers(self) -> List["StreamDriver"]:
        root = self._key(0x80000002, "Drivers\\BuiltIn")
        out: List[StreamDriver] = []
        if root is None:
            return out
        i = 0
        while True:
            name = (ctypes.c_uint16 * 256)()
            cch = ctypes.c_uint32(256)
            if self.p.RegEnumKeyExW(root, i, name, ctypes.byref(cch), None, None, None, None) != 0:
                break
            i += 1
            sub = "".join(chr(c) if c < 0x80 else "?" for c in name[: cch.value])
            key = self._key(root, sub)
            if key is None:
                continue
            d = StreamDriver(sub, self._string(key, "Prefix"), self._string(key, "Dll"))
            d.index = self._dword(key, "Index")
            self.p.RegCloseKey(key)
            if len(d.prefix) == 3 and 0 <= d.index <= 9:
                d.device = f"LDV/{d.prefix}{d.index}:"
            if d.dll:
                d.load = try_load(d.dll, d.prefix, STREAM_ENTRIES, self.directory())
            out.append(d)
        self.p.RegCloseKey(root)
        return out


def _text(raw: bytes) -> str:
    return raw.decode("utf-8", "surrogateescape")


def _wide(text: str) -> ctypes.Array:
    units = list(text.encode("utf-16-le"))
    codes = [units[i] | units[i + 1] << 8 for i in range(0, len(units), 2)]
    return (ctypes.c_uint16 * (len(codes) + 1))(*codes, 0)


@dataclass
class Mapping:
    path: str
    source: int
    file: str = ""


def source_name(m: Mapping) -> str:
    return {FROM_SETTING: "setting", FROM_ENVIRONMENT: "environment", FROM_REGISTRY: "registry",
            FROM_USER_FILE: "file:" + m.file, FROM_SYSTEM_FILE: "file:" + m.file,
            FROM_DEFAULT: "default"}.get(m.source, "none")


def source_sentence(n: int, m: Mapping) -> str:
    com = f"COM{n}"
    if m.source == FROM_SETTING:
        return "That mapping was set by this program (PlatSetComPort)."
    if m.source == FROM_ENVIRONMENT:
        return f"That mapping comes from the environment: VELMOR_{com}={m.path}."
    if m.source == FROM_REGISTRY:
        s = f"That mapping comes from the registry: value {com} under HKLM\\Software\\Velmor\\Ports"
        if os.environ.get("VELMOR_REGISTRY"):
            s += f" (VELMOR_REGISTRY={os.environ['VELMOR_REGISTRY']})"
        return s + "."
    if m.source in (FROM_USER_FILE, FROM_SYSTEM_FILE):
        return f"That mapping comes from the port-map file {m.file}: {com} = {m.path}."
    if m.source == FROM_DEFAULT:
        return (f"That mapping is the default: neither VELMOR_{com}, the registry nor a port-map file names a "
                f"device for {com}.")
    return f"{com} is no serial port (the numbers are 1..255)."


# -- drivers' shared objects, loaded as the platform loads them -------------------


@dataclass
class DriverLoad:
    loads: bool = False
    file: str = ""
    loader_message: str = ""
    searched: List[str] = field(default_factory=list)
    missing: List[str] = field(default_factory=list)


@dataclass
class StreamDriver:
    key: str
    prefix: str
    dll: str
    index: int = -1
    device: str = ""
    load: DriverLoad = field(default_factory=DriverLoad)


def shared_object_name(name: str) -> str:
    if name.endswith(".so") or ".so." in name:
        return name
    base = re.split(r"[\\/]", name)[-1]
    if base.lower().endswith(".dll"):
        base = base[:-4]
    return "lib" + base.lower() + ".so"


def _dlopen(path: str) -> Tuple[Optional[ctypes.CDLL], str]:
    try:
        return ctypes.CDLL(path, mode=os.RTLD_NOW | os.RTLD_LOCAL), ""
    except OSError as e:
        return None, str(e) or "the loader gives no reason"


def _load_like_the_platform(file: str, out: DriverLoad, own: str) -> Optional[ctypes.CDLL]:
    h, message = _dlopen(file)
    if h:
        return h
    if "/" in file:
        if os.path.exists(file):
            out.loader_message = message
        else:
            out.searched.append(file)
        return None
    if "No such file" not in message:
        out.loader_message = message
        return None
    ld = os.environ.get("LD_LIBRARY_PATH", "")
    out.searched.append("the loader's search (" + (f"LD_LIBRARY_PATH={ld}, " if ld else "") +
                        "the system's library folders)")
    env = os.environ.get("VELMOR_LIBRARY_PATH")
    if not env:
        out.searched.append("VELMOR_LIBRARY_PATH (not set)")
    dirs = [d if d.endswith("/") else d + "/" for d in (env or "").split(":") if d]
    if own:
        dirs.append(own)
    for d in dirs:
        path = d + file
        h, message = _dlopen(path)
        if h:
            return h
        if os.path.exists(path):
            out.loader_message = message
            return None
        out.searched.append((d[:-1] if len(d) > 1 else d) + (" (beside libvelmor_platform.so)" if d == own else ""))
    return None


def try_load(dll: str, prefix: str, entries: Sequence[str], own: str) -> DriverLoad:
    out = DriverLoad(file=shared_object_name(dll))
    h = _load_like_the_platform(out.file, out, own)
    if h is None:
        return out
    for e in entries:
        if not hasattr(h, prefix + e):
            out.missing.append(prefix + e)
    import _ctypes

    _ctypes.dlclose(h._handle)
    out.loads = True
    return out


def load_failure(load: DriverLoad) -> str:
    if load.loader_message:
        return f"{load.file} does not load: {load.loader_message}"
    s = f"{load.file} is not found: looked in "
    n = len(load.searched)
    return s + "".join(("" if i == 0 else " and " if i + 1 == n else ", ") + w for i, w in enumerate(load.searched))


def driver_state(d: StreamDriver) -> str:
    if not d.dll:
        return 'no "Dll" value'
    if not d.load.loads:
        return load_failure(d.load)
    if d.load.missing:
        return "loads, but lacks " + " ".join(d.load.missing)
    return "loads"


# -- devices: access, terminals ------------------------------------------------------


def may_open(path: str) -> Tuple[bool, str]:
    """Whether this user may read and write the device, and the fix when not."""
    if os.access(path, os.R_OK | os.W_OK):
        return True, ""
    try:
        st = os.stat(path)
    except OSError:
        return False, ""
    try:
        user: Optional[str] = pwd.getpwuid(os.geteuid()).pw_name
    except KeyError:
        user = None
    try:
        g: Optional[grp.struct_group] = grp.getgrgid(st.st_gid)
    except KeyError:
        g = None
    group_may = bool(st.st_mode & stat.S_IRGRP) and bool(st.st_mode & stat.S_IWGRP)
    if g and group_may and st.st_gid != 0:
        name = g.gr_name
        if os.getegid() == st.st_gid or st.st_gid in os.getgroups():
            return False, f"the group '{name}' may use it, and so should you: check its mode (ls -l {path})"
        if user and user in g.gr_mem:
            return False, f"you are in the group '{name}' now, but not in this session: log out and in again"
        return False, (f"add your user to the group '{name}' (sudo usermod -aG {name} {user or '$USER'}) "
                       "and log in again")
    return False, f"only its owner may use it (ls -l {path}); ask the administrator for a group or a udev rule"


def is_no_terminal(path: str) -> bool:
    try:
        st = os.stat(path)
    except OSError:
        return False
    if not stat.S_ISCHR(st.st_mode):
        return True
    flags = os.O_NOCTTY | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        fd = os.open(path, os.O_RDWR | flags)
    except OSError:
        try:
            fd = os.open(path, os.O_RDONLY | flags)
        except OSError:
            return False
    try:
        termios.tcgetattr(fd)
        return False
    except termios.error:
        return True
    finally:
        os.close(fd)


def _real(path: str) -> str:
    """The path with its links resolved, or "" when it does not lead to a file."""
    return os.path.realpath(path) if _exists(path) else ""


def _exists(path: str) -> bool:
    try:
        os.stat(path)
        return True
    except (OSError, ValueError):
        return False


# -- list ----------------------------------------------------------------------------


@dataclass
class SerialPort:
    name: str
    path: str
    by_id: str = ""
    maker: str = ""
    product: str = ""
    usb_id: str = ""
    serial: str = ""
    com: List[int] = field(default_factory=list)
    may_open: bool = False
    fix: str = ""


def _root() -> str:
    return os.environ.get("LDVTOOL_SYSROOT", "")


def _line(path: str) -> str:
    try:
        with open(path, "rb") as f:
            raw = f.readline()
    except OSError:
        return ""
    return _text(raw.rstrip(b"\r\n ").split(b"\n")[0])


def _names(folder: str) -> List[str]:
    try:
        return sorted(n for n in os.listdir(folder) if not n.startswith("."))
    except OSError:
        return []


def _has_hardware(sys_dir: str, name: str) -> bool:
    device = f"{sys_dir}/class/tty/{name}/device"
    if not _exists(device):
        return False
    if not name.startswith("ttyS"):
        return True
    subsystem = _real(device + "/subsystem")
    return not subsystem or subsystem[subsystem.rfind("/") + 1:] != "platform"


def _usb_info(sys_dir: str, p: SerialPort) -> None:
    folder = _real(f"{sys_dir}/class/tty/{p.name}/device")
    for _ in range(8):
        if len(folder) <= 1:
            return
        if _exists(folder + "/idVendor"):
            p.maker, p.product = _line(folder + "/manufacturer"), _line(folder + "/product")
            p.usb_id = _line(folder + "/idVendor") + ":" + _line(folder + "/idProduct")
            p.serial = _line(folder + "/serial")
            return
        folder = folder[: folder.rfind("/")]


def serial_ports() -> Tuple[List[SerialPort], int]:
    root = _root()
    dev, sys_dir = root + "/dev", root + "/sys"
    links = [(f"{dev}/serial/by-id/{n}", _real(f"{dev}/serial/by-id/{n}")) for n in _names(dev + "/serial/by-id")]
    ports, hidden = [], 0
    for name in _names(dev):
        usual = name.startswith(("ttyS", "ttyUSB", "ttyACM"))
        if not usual and not _exists(f"{sys_dir}/class/tty/{name}/device"):
            continue
        if not _has_hardware(sys_dir, name):
            hidden += 1
            continue
        p = SerialPort(name, f"{dev}/{name}")
        real = _real(p.path)
        for link, target in links:
            if real and target == real:
                p.by_id = link
        _usb_info(sys_dir, p)
        p.may_open, p.fix = may_open(p.path)
        ports.append(p)
    return ports, hidden


@dataclass
class ComEntry:
    n: int
    mapping: Mapping
    exists: bool = False
    terminal: bool = False
    may_open: bool = False
    fix: str = ""


def com_map(plat: _Platform, ports: List[SerialPort]) -> List[ComEntry]:
    out = []
    reals = [_real(p.path) for p in ports]
    for n in range(1, MAX_PORT + 1):
        e = ComEntry(n, plat.mapping(n))
        real = _real(e.mapping.path)
        present = False
        for p, r in zip(ports, reals):
            if real and r == real:
                p.com.append(n)
                present = True
        if e.mapping.source == FROM_DEFAULT and not present:
            continue
        e.exists = _exists(e.mapping.path)
        e.terminal = e.exists and not is_no_terminal(e.mapping.path)
        if e.exists:
            e.may_open, e.fix = may_open(e.mapping.path)
        out.append(e)
    return out


def settings_problems(plat: _Platform) -> List[Tuple[int, str, str]]:
    out = []
    for source in (FROM_REGISTRY, FROM_USER_FILE, FROM_SYSTEM_FILE):
        found = plat.settings_file(source)
        if found and found[1]:
            out.append((source, found[0], found[1]))
    return out


def problem_sentence(problem: Tuple[int, str, str]) -> str:
    source, path, why = problem
    what = ("the registry file " if source == FROM_REGISTRY else "your port-map file "
            if source == FROM_USER_FILE else "the system's port-map file ")
    return f"{what}{path} was not loaded: {why}"


@dataclass
class Shared:
    socket: str
    daemon: bool = False
    error: str = ""
    interfaces: List[Dict[str, Any]] = field(default_factory=list)


def shared_interfaces() -> Shared:
    s = Shared((os.environ.get("VELMOR_LDVD_DIR") or "/run/velmor") + "/.ldvd")
    if len(s.socket.encode("utf-8", "surrogateescape")) >= 108:
        return s
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        try:
            sock.connect(s.socket)
        except OSError as e:
            if e.errno not in (errno.ENOENT, errno.ECONNREFUSED, errno.ENOTDIR):
                s.daemon = True
                s.error = "cannot connect: " + os.strerror(e.errno or 0) + (
                    " (members of the daemon's socket group, velmor by default, may)" if e.errno == errno.EACCES
                    else "")
            return s
        s.daemon = True
        data = b""
        deadline = time.monotonic() + 2.0
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                s.error = "no answer within 2000 ms"
                return s
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                s.error = "no answer within 2000 ms"
                return s
            except OSError:
                break
            if not chunk:
                break
            data += chunk
            if len(data) > 8 << 20:
                s.error = "its status is larger than 8 MiB"
                return s
    finally:
        sock.close()
    try:
        status = json.loads(data.decode("utf-8", "replace"))
    except ValueError:
        status = None
    if not isinstance(status, dict) or not isinstance(status.get("interfaces"), list):
        s.error = "its answer is no status"
        return s
    for i in status["interfaces"]:
        if not isinstance(i, dict):
            continue
        reason = i.get("reason")
        s.interfaces.append({"name": "NET/" + str(i.get("name", "")), "device": str(i.get("device", "")),
                             "state": str(i.get("state", "")), "reason": reason if isinstance(reason, str) else None,
                             "clients": len(i["clients"]) if isinstance(i.get("clients"), list) else 0})
    return s


def _shared_text(s: Shared) -> str:
    if not s.daemon:
        return ""
    text = f"\nShared by the daemon ldvd ({s.socket}):\n"
    if s.error:
        text += f"  cannot list them: {s.error}\n"
    elif not s.interfaces:
        text += "  none\n"
    for i in s.interfaces:
        state = i["state"] + (": " + i["reason"] if i["reason"] else "")
        n = i["clients"]
        text += f"  {i['name']:<16} {i['device']:<20} {state:<24} {n} client{'' if n == 1 else 's'}\n"
    return text


_the_platform: Optional[_Platform] = None


def _platform() -> _Platform:
    global _the_platform
    if _the_platform is None:
        _the_platform = _Platform()
    return _the_platform


def _holder_text(h: Optional[Tuple[int, str]]) -> str:
    return f"in use by process {h[0]} ({h[1]})" if h else ""


def _holder_json(h: Optional[Tuple[int, str]]) -> Optional[Dict[str, Any]]:
    return {"pid": h[0], "command": h[1]} if h else None


def _join(numbers: List[int]) -> str:
    return ", ".join(f"COM{n}" for n in numbers)


def listed_ports(plat: _Platform) -> List[str]:
    """The ports that list shows, as probe searches them: COM numbers, then
    the paths of ports that no COM number names."""
    ports, _ = serial_ports()
    out = [str(e.n) for e in com_map(plat, ports) if e.exists and e.terminal]
    return out + [p.path for p in ports if not p.com]


def run_list(as_json: bool) -> int:
    plat = _platform()
    ports, hidden = serial_ports()
    entries = com_map(plat, ports)
    problems = settings_problems(plat)
    drivers = plat.stream_drivers()
    vni = try_load("LDV_VNI.DLL", "", VNI_ENTRIES, plat.directory())
    shared = shared_interfaces()

    if as_json:
        devices = lambda n: [f"{k}/{n}" for k, _ in SERIAL_KINDS]  # noqa: E731
        out = {
            "serial_ports": [{"path": s.path, "by_id": _or_null(s.by_id), "usb_id": _or_null(s.usb_id),
                              "maker": _or_null(s.maker), "product": _or_null(s.product),
                              "serial": _or_null(s.serial), "com": s.com, "may_open": s.may_open,
                              "fix": _or_null(s.fix), "in_use_by": _holder_json(plat.holder(s.com[0] if s.com else 0))}
                             for s in ports],
            "com_map": [{"port": e.n, "path": e.mapping.path, "source": source_name(e.mapping), "exists": e.exists,
                         "terminal": e.terminal, "may_open": e.may_open, "fix": _or_null(e.fix),
                         "in_use_by": _holder_json(plat.holder(e.n)), "devices": devices(e.n)} for e in entries],
            "settings_not_loaded": [{"file": p[1], "why": p[2]} for p in problems],
            "stream_drivers": [{"key": r.key, "prefix": r.prefix, "index": None if r.index < 0 else r.index,
                                "dll": r.dll, "device": _or_null(r.device), "loads": r.load.loads,
                                "missing": r.load.missing,
                                "why_not": None if not r.dll or r.load.loads else load_failure(r.load)}
                               for r in drivers],
            "ldv_vni": {"found": vni.loads, "missing": vni.missing,
                        "why_not": None if vni.loads else load_failure(vni), "device": "MIP/<device>"},
            "shared_interfaces": shared.interfaces,
            "shared_interfaces_error": _or_null(shared.error),
        }
        _say(json_text(out))
        return OK

    t = "Serial ports present:\n"
    if not ports:
        t += "  none\n"
    for s in ports:
        holder = _holder_text(plat.holder(s.com[0] if s.com else 0))
        t += (f"  {s.path}" + (f"  ({_join(s.com)})" if s.com else "") + ("" if s.may_open else "  no access") +
              (f"  {holder}" if holder else "") + "\n")
        if s.usb_id:
            t += (f"    USB {s.usb_id}  {s.maker}{' ' if s.maker else ''}{s.product}" +
                  (f"  serial {s.serial}" if s.serial else "") + "\n")
        elif s.maker or s.product:
            t += f"    {s.maker}{' ' if s.maker else ''}{s.product}\n"
        if s.by_id:
            t += f"    {s.by_id}\n"
        if not s.may_open and s.fix:
            t += f"    to use it: {s.fix}\n"
    if hidden:
        t += f"  ({hidden} /dev/ttyS* without hardware behind them not shown)\n"

    t += "\nCOM port map (SLTA/n and LPS/n open COMn):\n"
    if not entries:
        t += "  no COM number names a device present; COMn is /dev/ttyS(n-1) by default\n"
    for e in entries:
        holder = _holder_text(plat.holder(e.n))
        state = ("does not exist" if not e.exists else "is no terminal device" if not e.terminal
                 else "no access" if not e.may_open else holder or "ready")
        t += f"  COM{e.n:<4} {e.mapping.path:<28} {source_name(e.mapping):<12} {state}\n"
        if e.exists and not e.may_open and e.fix:
            t += f"           to use it: {e.fix}\n"
    for p in problems:
        t += f"  Not used: {problem_sentence(p)}\n"
    t += ("  Set one with VELMOR_COMn=/dev/... in the environment, the value COMn under\n"
          "  HKLM\\Software\\Velmor\\Ports in the VELMOR_REGISTRY file, or a line 'COMn = /dev/...'\n"
          "  in ~/.config/velmor/ports.conf or /etc/velmor/ports.conf.\n")

    t += "\nStream drivers (HKLM\\Drivers\\BuiltIn, LDV/ names):\n"
    if not drivers:
        t += "  none registered\n"
    for r in drivers:
        t += f"  {r.device or '(bad entry)':<12} {r.dll:<24} {r.key:<22} {driver_state(r)}\n"
    t += "\nDriver library LDV_VNI (MIP/ names): "
    if not vni.loads:
        t += load_failure(vni) + "\n"
    elif vni.missing:
        t += f"found, but lacks {len(vni.missing)} entry points\n"
    else:
        t += "found\n"
    t += _shared_text(shared)
    _say(t)
    return OK


# -- probe ---------------------------------------------------------------------------


def _unsigned(text: str, most: int) -> Optional[int]:
    if not text or len(text) > 10 or not text.isascii() or not text.isdigit():
        return None
    n = int(text)
    return n if n <= most else None


def _rates_text(rates: Sequence[int]) -> str:
    s = ""
    for i, r in enumerate(rates):
        if i:
            s += " and " if i + 1 == len(rates) else ", "
        s += str(r)
    return s


_SERIAL_IN = re.compile(r"^< \d\d:\d\d:\d\d\.\d{3} +-?\d+  < [0-9A-F]{4}  [0-9A-F]{2}", re.M)


def _any_byte_arrived(trace: str) -> bool:
    """Whether the library's serial trace so far holds a byte from the adapter."""
    try:
        with open(trace, "rb") as f:
            text = f.read().decode("utf-16-le", "replace")
    except OSError:
        return False
    return bool(_SERIAL_IN.search(text.replace("\r\n", "\n")))


class _Stopped:
    flag = False


def _on_stop(signum: int, frame: object) -> None:
    _Stopped.flag = True


def _explain_open(device: str) -> int:
    reason, text = _library.explain_open_reason(device, -1)
    _err(f"velmor: {text or 'cannot open ' + device}\n")
    return NO_ANSWER if reason == _library.REASON_NO_ANSWER else OPEN_FAILED


def _port_for_path(plat: _Platform, path: str) -> Tuple[int, bool]:
    def same(a: str, b: str) -> bool:
        try:
            sa, sb = os.stat(a), os.stat(b)
        except (OSError, ValueError):
            return a == b
        return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)

    for n in range(1, MAX_PORT + 1):
        if same(plat.mapping(n).path, path):
            return n, False
    for n in range(1, MAX_PORT + 1):
        m = plat.mapping(n)
        if m.source == FROM_DEFAULT and not _exists(m.path):
            plat.set_port(n, path)
            return n, True
    _err(f"velmor: every COM number 1..255 is mapped already; none is left for {path}\n")
    return 0, False


def run_probe(words: List[str], bauds: List[str], all_: bool, as_json: bool, stop_if_silent: bool) -> int:
    from .interface import open as open_interface
    from .errors import DeviceError, OpenFailed, VelmorError

    rates = []
    for text in bauds:
        b = _unsigned(text, 4000000)
        if not b:
            raise Usage("--baud needs a baud rate, e.g. 38400")
        rates.append(b)
    if len(words) > 1:
        raise Usage("probe takes one PORT")
    plat = _platform()
    if not words:
        return _search_all(plat, bauds, all_, as_json)
    arg = words[0]
    if not arg:
        raise Usage("probe needs a PORT: a COM number (3) or a device path (/dev/ttyUSB0)")
    rates = rates or list(USUAL_RATES)
    mapped = False
    if "/" in arg:
        if not _exists(arg):
            _err(f"velmor: {arg} does not exist.\n  ('python -m velmor list' shows the serial ports of this machine.)\n")
            return OPEN_FAILED
        port, mapped = _port_for_path(plat, arg)
        if not port:
            return OPEN_FAILED
    else:
        n = _unsigned(arg, MAX_PORT)
        if not n:
            raise Usage(f"'{arg}' is no PORT: a COM number 1..255 (3) or a device path (/dev/ttyUSB0)")
        port = n
    mapping = plat.mapping(port)
    export = f"VELMOR_COM{port}={arg}" if mapped else ""
    if not _exists(mapping.path) or not may_open(mapping.path)[0]:
        return _explain_open(f"SLTA/{port}")
    if not as_json:
        if mapped:
            _say(f"{arg} is COM{port} for this search; in the environment of your program set\n  export {export}\n")
        else:
            _say(f"COM{port} is {mapping.path}. {source_sentence(port, mapping)}\n")
    progress = os.isatty(2)
    trace = ""
    if stop_if_silent:
        from .interface import debug_mode

        trace = os.path.join(tempfile.gettempdir(), f"velmor-probe-{os.getpid()}.trace")
        try:
            os.unlink(trace)
        except OSError:
            pass
        try:
            debug_mode(trace)
        except VelmorError:
            _err(f"velmor: cannot open the trace log {trace} for writing\n")
            return 5
    saved = {s: signal.signal(s, _on_stop) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    tries: List[Dict[str, Any]] = []
    found = stopped = silent = False
    try:
        for baud in rates:
            for prefix, protocol in SERIAL_KINDS:
                if _Stopped.flag:
                    stopped = True
                    break
                t: Dict[str, Any] = {"device": f"{prefix}/{port}:{baud}", "protocol": protocol, "baud": baud}
                if progress:
                    _err(f"trying {t['device']:<14} ... ")
                start = time.monotonic()
                try:
                    with open_interface(t["device"]) as ni:
                        t["neuron_id"], t["description"] = ni.neuron_id.hex(" ").upper(), ni.description
                    t["result"] = "answered"
                    found = True
                except DeviceError:
                    t["result"] = "no answer"
                except OpenFailed:
                    t["result"] = "not opened"
                except VelmorError as e:
                    t["result"] = str(e)
                if progress:
                    _err(f"{t['result']} ({time.monotonic() - start:.1f} s)\n")
                tries.append(t)
                if found and not all_:
                    break
                if stop_if_silent and len(tries) == 1 and t["result"] != "not opened" and not _any_byte_arrived(trace):
                    silent = True
                    break
            if stopped or silent or (found and not all_):
                break
    finally:
        for s, h in saved.items():
            signal.signal(s, h)
        if trace:
            from .interface import debug_mode

            debug_mode(None, 0)
            try:
                os.unlink(trace)
            except OSError:
                pass
    answers = [t for t in tries if t["result"] == "answered"]
    any_opened = any(t["result"] != "not opened" for t in tries)
    if as_json:
        _say(json_text({
            "port": port, "path": mapping.path, "mapping": "setting" if mapped else source_name(mapping),
            "export": _or_null(export), "device": answers[0]["device"] if answers else None, "silent": silent,
            "found": [{"device": t["device"], "protocol": t["protocol"], "baud": t["baud"],
                       "neuron_id": t["neuron_id"].replace(" ", ""), "description": t["description"]} for t in answers],
            "tries": [{k: t[k] for k in ("device", "protocol", "baud", "result")} for t in tries]}))
    else:
        text = "".join(f"{t['device']} answers: {t['protocol']} at {t['baud']} baud, Neuron ID {t['neuron_id']}\n"
                       f"  {t['description']}\n" for t in answers)
        if answers:
            text += f"Use the device name {answers[0]['device']}" + (f" with {export}" if mapped else "") + "\n"
        _say(text)
    if answers:
        return OK
    if not any_opened and tries:
        return _explain_open(tries[0]["device"])
    if stopped:
        _err("velmor: stopped before an adapter answered\n")
        return NO_ANSWER
    if silent:
        _err(f"velmor: COM{port} ({mapping.path}) is silent: no byte at all came back during the first try "
             f"({tries[0]['device']});\n  the other tries were left out ('python -m velmor probe {port}' makes them "
             "all).\n")
        return NO_ANSWER
    _err(f"velmor: no adapter answered on COM{port} ({mapping.path}): tried SLTA/2 and LPS at {_rates_text(rates)} "
         "baud.\n  Check that the adapter is connected and powered and that the cable is right;\n"
         "  'ldvtool --trace t.log probe ...' and 'ldvtool trace t.log' show what went over the line.\n")
    return NO_ANSWER


def _first_line(text: str) -> str:
    line = text.split("\n", 1)[0]
    return line[len("velmor: "):] if line.startswith("velmor: ") else line


def _search_all(plat: _Platform, bauds: List[str], all_: bool, as_json: bool) -> int:
    ports = listed_ports(plat)
    if not ports:
        _err("velmor: 'python -m velmor list' shows no serial port to probe; name one: python -m velmor probe PORT\n")
        return OPEN_FAILED
    if not as_json:
        _say(f"Probing {len(ports)} serial port{'' if len(ports) == 1 else 's'} at once, one rate at a time on each:" +
             "".join(f" {'' if '/' in p else 'COM'}{p}" for p in ports) + "\n")
    # Each port's search is a process of its own, with its own serial trace.
    options = ["--json", "--all" if all_ else "--stop-if-silent"]
    for b in bauds:
        options += ["--baud", b]
    env = dict(os.environ)
    package_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env["PYTHONPATH"] = package_dir + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    children = []
    for p in ports:
        try:
            children.append(subprocess.Popen([sys.executable, "-m", "velmor", "probe", p] + options, env=env,
                                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE))
        except OSError as e:
            children.append(e)
    saved = {s: signal.signal(s, _on_stop) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    results = []
    try:
        for child in children:
            if isinstance(child, OSError):
                results.append(("", f"velmor: could not start the search: {child.strerror}\n"))
                continue
            while True:
                try:
                    out, err = child.communicate(timeout=0.1)
                    break
                except subprocess.TimeoutExpired:
                    if _Stopped.flag:
                        for c in children:
                            if not isinstance(c, OSError) and c.poll() is None:
                                c.send_signal(signal.SIGTERM)
            results.append((_text(out), _text(err)))
    finally:
        for s, h in saved.items():
            signal.signal(s, h)
    every: List[Any] = []
    any_answer = any_opened = False
    text = ""
    for port, (out, err) in zip(ports, results):
        name = port if "/" in port else "COM" + port
        try:
            result = json.loads(out)
        except ValueError:
            result = None
        if not isinstance(result, dict):
            why = err or "the search ended without a result"
            if as_json:
                every.append({"port": port, "error": _first_line(why)})
            else:
                text += f"{name}: {_first_line(why)}\n"
            continue
        any_opened = True
        path, found, silent = result.get("path", ""), result.get("found"), result.get("silent", False)
        if isinstance(found, list) and found:
            any_answer = True
        if as_json:
            every.append(result)
            continue
        where = name + ("" if not path or path == port else f" ({path})")
        if isinstance(found, list) and found:
            for f in found:
                text += (f"{where}: {f.get('device', '')} answers: {f.get('protocol', '')} at {f.get('baud', 0)} baud, "
                         f"Neuron ID {f.get('neuron_id', '')}\n  {f.get('description', '')}\n")
            if isinstance(result.get("export"), str):
                text += f"  (with {result['export']})\n"
        elif silent:
            tries = result.get("tries")
            first = tries[0].get("device", "") if isinstance(tries, list) and tries else ""
            text += f"{where}: silent: no byte came back during the first try ({first}); --all makes every try\n"
        else:
            text += f"{where}: no adapter answered: {_first_line(err)}\n"
    if as_json:
        text = json_text({"ports": every})
    _say(text)
    if any_answer:
        return OK
    return NO_ANSWER if any_opened else OPEN_FAILED


def _distance(a: str, b: str) -> int:
    row = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, cb in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (ca != cb))
    return row[-1]


def _unknown(word: str, known: Sequence[str]) -> Usage:
    """ldvtool's text for a word it does not take, with the option meant."""
    w = word.split("=", 1)[0].lstrip("-")
    best, best_distance = "", (2 if len(w) >= 5 else 1) + 1
    for k in known if word.startswith("-") and w else ():
        d = _distance(w, k.lstrip("-"))
        if d < best_distance:
            best, best_distance = k, d
    return Usage(f"unknown argument {word}" + (f"; did you mean '{best}'?" if best else ""))


def main(command: str, args: Sequence[str]) -> int:
    """Runs list or probe with its arguments; raises Usage."""
    words: List[str] = []
    bauds: List[str] = []
    flags = {"--json": False, "--all": False, "--stop-if-silent": False}
    allowed = ("--json",) if command == "list" else tuple(flags)
    i = 0
    args = list(args)
    while i < len(args):
        a = args[i]
        i += 1
        if a == "--":
            words += args[i:]
            break
        if a in ("-h", "--help"):
            raise Usage("")
        if command == "probe" and (a in ("-b", "--baud") or a.startswith(("--baud=", "-b"))):
            if a in ("-b", "--baud"):
                if i >= len(args):
                    raise Usage("--baud needs a baud rate, e.g. 19200")
                bauds.append(args[i])
                i += 1
            else:
                bauds.append(a.split("=", 1)[1] if a.startswith("--") else a[2:].lstrip("="))
            continue
        if a.startswith("-") and len(a) > 1:
            if a not in allowed:
                raise _unknown(a, allowed + (("--baud",) if command == "probe" else ()))
            flags[a] = True
            continue
        words.append(a)
    if os.name == "nt":
        _err(f"velmor: {command} is not there on Windows in the Python package; use ldvtool {command}\n")
        return USAGE
    try:
        _platform()
    except OSError as e:
        _err(f"velmor: {command}: {e}\n")
        return OPEN_FAILED
    if command == "list":
        if words:
            raise _unknown(words[0], ())
        return run_list(flags["--json"])
    return run_probe(words, bauds, flags["--all"], flags["--json"], flags["--stop-if-silent"])
