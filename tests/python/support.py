"""What the Python package's tests share: the build's paths (from CTest's
environment), simulated serial adapters run by ``ldvtool simulate`` on
pseudo-terminals, and control of the simulated native interfaces.

Import it before the first call into velmor: it sets the process's
environment (serial port map, driver registry) while no library thread runs.
"""

from __future__ import annotations

import ctypes
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from typing import List, Optional

LDVTOOL = os.environ["VELMOR_TEST_LDVTOOL"]
LIBRARY = os.environ["VELMOR_LIBRARY"]
SOURCE = os.environ.get("VELMOR_TEST_SOURCE", "")
BINARY = os.environ.get("VELMOR_TEST_BINARY", "")

WORK = tempfile.mkdtemp(prefix="velmor-pytest-")

# Serial ports COM1..COM40 are links in WORK, pointed at an adapter's
# pseudo-terminal when a test starts one; the environment is set once, now.
_PORTS = 40
for _n in range(1, _PORTS + 1):
    os.environ[f"VELMOR_COM{_n}"] = os.path.join(WORK, f"com{_n}")

# No sharing daemon listens here: NET names find no socket.
LDVD_DIR = os.path.join(WORK, "ldvd")
os.environ["VELMOR_LDVD_DIR"] = LDVD_DIR

# The simulated stream driver, registered for "LDV/LON1:"; the platform reads
# the registry when it is loaded.
_REGISTRY = os.path.join(WORK, "velmor.reg")
with open(_REGISTRY, "w", encoding="ascii") as _f:
    _f.write(
        "REGEDIT4\n"
        "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\SimLdv]\n"
        '"Prefix"="LON"\n'
        '"Dll"="libvelmor_simldv.so"\n'
        '"Index"=dword:00000001\n'
    )
os.environ["VELMOR_REGISTRY"] = _REGISTRY

_next_port = 1
_port_lock = threading.Lock()


def remove_work() -> None:
    """Removes the tests' files; for tearDownModule."""
    shutil.rmtree(WORK, ignore_errors=True)


class SimulatedAdapter:
    """``ldvtool simulate slta|lps`` in a child process, reached as serial
    port COMn of this process. A context manager; stops the child at the end.
    """

    def __init__(
        self, protocol: str, faults: List[str] = (), neuron_id: Optional[str] = None, port: Optional[int] = None
    ) -> None:
        global _next_port
        with _port_lock:
            if port is None:
                port = _next_port
                _next_port += 1
            self.port = port
        assert self.port <= _PORTS, "more adapters than mapped ports"
        args = [LDVTOOL, "simulate", protocol, "--port", str(self.port)]
        for fault in faults:
            args += ["--fault", fault]
        if neuron_id:
            args += ["--neuron-id", neuron_id]
        self.kind = "LPS" if protocol == "lps" else "SLTA"
        self.device = f"{self.kind}/{self.port}"
        self._child = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.output = ""
        deadline = time.monotonic() + 10
        while "Ctrl-C stops the adapter." not in self.output:
            line = self._child.stdout.readline()
            if not line or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"ldvtool simulate did not start: {self.output}{self._child.stderr.read()}")
            self.output += line
        match = re.search(rf"export VELMOR_COM{self.port}=(\S+)", self.output)
        assert match, self.output
        link = os.environ[f"VELMOR_COM{self.port}"]
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(match.group(1), link)

    def stop(self) -> str:
        """Stops the adapter (SIGINT, as Ctrl-C) and returns what it printed."""
        if self._child.poll() is None:
            self._child.send_signal(signal.SIGINT)
            try:
                out, _ = self._child.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                self._child.kill()
                out, _ = self._child.communicate()
            self.output += out or ""
        return self.output

    def __enter__(self) -> "SimulatedAdapter":
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop()


# Faults of the simulated native interfaces (tools/simnative/sim_native.h).
FAULT_READ_ABORT = 1 << 1
FAULT_WRITE_ERROR = 1 << 2
FAULT_OPEN_FAILS = 1 << 4
ERROR_ACCESS_DENIED = 5
ERROR_GEN_FAILURE = 31
ERROR_OPERATION_ABORTED = 995


class SimNative:
    """The simulated native interfaces of this process: 0 the stream driver
    ("LDV/LON1:"), 1 the driver library LDV_VNI ("MIP/LON1")."""

    def __init__(self) -> None:
        self._lib = ctypes.CDLL(os.environ["VELMOR_TEST_SIMCTL"])
        self._lib.simctl_arrive.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t]

    def _check(self, result: int) -> None:
        if result != 0:
            raise RuntimeError("the simulated native interface did not load")

    def reset(self, mip: int) -> None:
        self._check(self._lib.simctl_reset(mip))

    def set_faults(self, mip: int, faults: int) -> None:
        self._check(self._lib.simctl_set_faults(mip, ctypes.c_uint32(faults)))

    def set_write_error(self, mip: int, error: int) -> None:
        self._check(self._lib.simctl_set_write_error(mip, ctypes.c_uint32(error)))

    def arrive(self, mip: int, message: bytes) -> None:
        self._check(self._lib.simctl_arrive(mip, message, len(message)))
