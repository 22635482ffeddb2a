"""``python -m velmor list|probe|send|monitor|console``: ldvtool's commands
of the same names over this package, with their arguments, output and exit codes.

Exit codes: 0 ok, 1 usage, 2 open failed, 3 no answer / device error,
4 write failed; 130 when Ctrl-C ends the console.
"""

from __future__ import annotations

import datetime
import os
import queue
import signal
import sys
import threading
from typing import Callable, Dict, List, NoReturn, Optional, Sequence, Tuple

from . import _library
from .errors import DeviceError, NotWritten, VelmorError
from .interface import Interface, Message, open as open_interface

OK, USAGE, OPEN_FAILED, NO_ANSWER, WRITE_FAILED = 0, 1, 2, 3, 4
PROG = "velmor"
SERIAL_KINDS = ("SLTA", "LPS")
CLOSE_GRACE = 0.3  # seconds a serial interface stays open so that queued messages leave

HELP = f"""usage: python -m {PROG} COMMAND [ARGS]
       python -m {PROG} --help | COMMAND --help

Commands:
  list                      the serial ports, the COM port map, the drivers and shared interfaces
  probe [PORT]              find the protocol and baud rate of the adapter on a serial port
  send DEVICE HEX...        write messages given in hex; -w/--wait MS prints the answers
  monitor DEVICE            print every arriving message until Ctrl-C
  console DEVICE            type messages in hex, see the answers and arrivals

DEVICE is a kind, '/', and the rest: SLTA/1 (COM1, 19200 baud), LPS/2:38400,
LDV/LON1: (stream driver), MIP/LON1 (driver library LDV_VNI).
The commands are ldvtool's of the same names (see ldvtool(1)).

Exit codes: 0 ok, 1 usage, 2 open failed, 3 no answer / device error,
4 write failed; 130 when Ctrl-C ends the console.
"""

SEND_HELP = f"""usage: python -m {PROG} send DEVICE HEX... [-w|--wait MS] [-n|--count N]
Writes one message per HEX argument (command, length L, L bytes), e.g. 120301AABB or
12:03:01:AA:BB. --wait MS prints what arrives within MS milliseconds after the last
write; --count N ends the wait once N messages arrived. Without --wait, a serial
interface is kept open 300 ms so that the queued messages leave before the close.
Exit 4 when a message was not written.
"""

MONITOR_HELP = f"""usage: python -m {PROG} monitor DEVICE
Opens DEVICE and prints every arriving message with a time stamp and its command
decoded, until Ctrl-C (SIGINT), SIGTERM or SIGHUP; then closes the interface.
"""

CONSOLE_HELP = f"""usage: python -m {PROG} console DEVICE
Opens DEVICE and writes each line typed in hex as a message (command, length L,
L bytes): 70 02 55 66, 70:02:55:66 or 70025566. Every message written and every
arrival is shown with a time stamp and its command decoded, as monitor shows it.
  :quit     close and end (so do Ctrl-D and the end of piped input)
From a pipe the lines are read plainly, without a prompt (for scripts).
At the end a serial interface stays open 300 ms, as with send, showing what arrives.
Exit 0 on :quit or Ctrl-D, 130 on Ctrl-C, 3 on a device error (as monitor).
"""


class _Usage(Exception):
    def __init__(self, message: str, command: Optional[str]) -> None:
        super().__init__(message)
        self.command = command


def usage(message: str, command: Optional[str] = None) -> int:
    print(f"{PROG}: {message}", file=sys.stderr)
    print(f"Run 'python -m {PROG} {command + ' ' if command else ''}--help' for the usage.", file=sys.stderr)
    return USAGE


# -- messages as ldvtool prints them ------------------------------------------

_QUEUES = {0x2: "tx queue", 0x3: "priority tx queue", 0x4: "non-tx queue", 0x5: "priority non-tx queue",
           0x6: "response", 0x8: "incoming", 0x9: "incoming priority"}
_NAMED = {0x00: "null", 0x50: "reset", 0x60: "flush-cancel", 0xC0: "room", 0xC1: "no room"}


def hex_text(data: bytes, most: int = 1 << 30) -> str:
    text = data[:most].hex(" ").upper()
    return text + " ..." if len(data) > most else text


def command_name(command: int) -> str:
    name = f"{command:02X}"
    high, low = command & 0xF0, command & 0x0F
    if high in (0x10, 0x20):
        q = _QUEUES.get(low)
        return name + (" message" if high == 0x10 else " net-mgmt") + (f", {q}" if q else "")
    return f"{name} {_NAMED[command]}" if command in _NAMED else name


def describe(m: bytes) -> str:
    if not m:
        return "(empty)"
    s = "cmd " + command_name(m[0])
    if len(m) >= 2:
        s += f", L={m[1]}"
    if len(m) >= 21 and m[0] == 0x22 and m[1] == 0x13 and m[16] == 0x6D and m[17] == 0x01 and m[20] == 0x06:
        s += ", Neuron-ID query (read memory)"
    if len(m) >= 23 and m[0] == 0x16 and m[1] == 0x15:
        s += ", Neuron-ID response: " + hex_text(m[17:23]) if m[16] == 0x2D else ", Neuron-ID response (failed)"
    return s


def message_line(m: bytes) -> str:
    return f"{hex_text(m, 64)}   ({describe(m)})"


def clock() -> str:
    now = datetime.datetime.now()
    return now.strftime("%H:%M:%S.") + f"{now.microsecond // 1000:03d}"


def parse_hex(text: str) -> Optional[bytes]:
    digits = "".join(c for c in text if c not in ": -,")
    if not digits or len(digits) % 2 or any(c not in "0123456789abcdefABCDEF" for c in digits):
        return None
    return bytes.fromhex(digits)


def length_mismatch(m: bytes) -> Optional[str]:
    """ldvtool's text for bytes that are no message, or None."""
    if len(m) >= 2 and len(m) == 2 + m[1]:
        return None
    says = "nothing" if len(m) < 2 else f"{m[1]} bytes follow"
    return f"message {hex_text(m)}: its length byte says {says}, but {0 if len(m) < 2 else len(m) - 2} do"


def is_serial(device: str) -> bool:
    return device.split("/", 1)[0].upper() in SERIAL_KINDS


# -- the interface ---------------------------------------------------------------


def open_device(device: str) -> Tuple[Optional[Interface], int]:
    try:
        return open_interface(device), OK
    except (TypeError, ValueError) as e:
        print(f"{PROG}: cannot open {device}: {e}", file=sys.stderr)
        return None, OPEN_FAILED
    except VelmorError as e:
        print(f"{PROG}: {e.explanation or e}", file=sys.stderr)
        no_answer = e.reason == _library.REASON_NO_ANSWER or (e.reason is None and isinstance(e, DeviceError))
        return None, NO_ANSWER if no_answer else OPEN_FAILED


def device_failed(device: str) -> int:
    print(f"{PROG}: {device} has failed: the adapter went away or stopped answering (unplugged?).\n"
          "  Check its cable and power, and open it again.", file=sys.stderr)
    return NO_ANSWER


def write_failed(device: str, error: VelmorError) -> int:
    print(f"{PROG}: {error.explanation or error}", file=sys.stderr)
    return NO_ANSWER if isinstance(error, DeviceError) else WRITE_FAILED


def drain(ni: Interface, prefix: str, stamps: bool, timeout: float = 0) -> int:
    """Prints what arrives within ``timeout`` (then all that waits);
    returns the number printed. Raises DeviceError."""
    count = 0
    message = ni.read(timeout=timeout)
    while message is not None:
        line = prefix + message_line(message.raw)
        print(f"{clock()}  {line}" if stamps else line, flush=True)
        count += 1
        message = ni.read(timeout=0)
    return count


# -- options ---------------------------------------------------------------------


def parse(args: Sequence[str], command: str, values: Dict[str, str]) -> Tuple[List[str], Dict[str, str]]:
    """Words and option values; ``values`` maps each spelling (-w, --wait) to
    its option's name. ``--opt value``, ``--opt=value``, ``-w value``, ``-wvalue``."""
    words: List[str] = []
    got: Dict[str, str] = {}
    i = 0
    while i < len(args):
        a = args[i]
        i += 1
        if a == "--":
            words += args[i:]
            break
        if a in ("-h", "--help"):
            raise _Usage("", command)
        if a.startswith("--") or (a.startswith("-") and len(a) > 1 and not a[1].isdigit()):
            name, eq, value = a.partition("=")
            if not eq and not a.startswith("--") and a[:2] in values and len(a) > 2:
                name, value, eq = a[:2], a[2:], "="
            if name not in values:
                raise _Usage(f"unknown option '{name}' for {command}", command)
            if not eq:
                if i >= len(args):
                    raise _Usage(f"{name} needs a value", command)
                value = args[i]
                i += 1
            got[values[name]] = value
        else:
            words.append(a)
    return words, got


def number(value: str, most: int) -> Optional[int]:
    if not value or len(value) > 10 or not value.isdigit() or not value.isascii():
        return None
    n = int(value)
    return n if n <= most else None


# -- the commands ----------------------------------------------------------------


def send(args: Sequence[str]) -> int:
    words, opts = parse(args, "send", {"-w": "wait", "--wait": "wait", "-n": "count", "--count": "count"})
    wait_ms: Optional[int] = None
    count = 0
    for name in ("wait", "count"):
        if name in opts:
            n = number(opts[name], 3600000)
            if n is None:
                return usage(f"--{name} needs a number" + (" of milliseconds" if name == "wait" else ""), "send")
            if name == "wait":
                wait_ms = n
            else:
                count = n
    if not words:
        return usage("send needs a DEVICE and at least one message", "send")
    device, messages = words[0], []
    for word in words[1:]:
        m = parse_hex(word)
        if m is None:
            return usage(f"'{word}' is not a message in hex (e.g. 120301AABB or 12:03:01:AA:BB)", "send")
        mismatch = length_mismatch(m)
        if mismatch:
            return usage(mismatch, "send")
        messages.append(m)
    if not messages:
        return usage("send needs a DEVICE and at least one message", "send")
    ni, rc = open_device(device)
    if ni is None:
        return rc
    with ni:
        for m in messages:
            try:
                ni.write(m)
            except VelmorError as e:
                rc = write_failed(device, e)
                break
            print(f"sent      {message_line(m)}")
        sys.stdout.flush()
        limit = (wait_ms / 1000.0) if wait_ms is not None else (CLOSE_GRACE if is_serial(device) else 0)
        got = 0
        deadline = _now() + limit
        while rc == OK and (not count or got < count):
            left = deadline - _now()
            if left <= 0:
                break
            try:
                if wait_ms is None:
                    ni.read(timeout=left)  # not asked for: only the time counts
                    continue
                message = ni.read(timeout=left)
            except DeviceError:
                rc = device_failed(device)
                break
            if message is None:
                break
            print(f"received  {message_line(message.raw)}", flush=True)
            got += 1
    return rc


def _now() -> float:
    import time

    return time.monotonic()


class _Stop(Exception):
    pass


def _stop_on_signals() -> Callable[[], None]:
    """SIGINT, SIGTERM and SIGHUP end the command's wait; returns the undo."""
    def handler(signum: int, frame: object) -> NoReturn:
        raise _Stop(signum)

    saved = {s: signal.signal(s, handler) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)}
    return lambda: [signal.signal(s, h) for s, h in saved.items()] and None


def monitor(args: Sequence[str]) -> int:
    words, _ = parse(args, "monitor", {})
    if len(words) != 1:
        return usage("monitor takes one DEVICE", "monitor")
    device = words[0]
    ni, rc = open_device(device)
    if ni is None:
        return rc
    undo = _stop_on_signals()  # before the line that tells the user to stop it
    try:
        print(f"monitoring {device} (Neuron ID {hex_text(ni.neuron_id)}); Ctrl-C stops", flush=True)
        while True:
            drain(ni, "", True, timeout=None)  # type: ignore[arg-type]
    except _Stop:
        pass
    except DeviceError:
        rc = device_failed(device)
    finally:
        undo()
        ni.close()
    print(f"closed {device}", flush=True)
    return rc


def console(args: Sequence[str]) -> int:
    words, _ = parse(args, "console", {})
    if len(words) != 1:
        return usage("console takes one DEVICE", "console")
    device = words[0]
    ni, rc = open_device(device)
    if ni is None:
        return rc
    interactive = sys.stdin.isatty()
    if interactive:
        print(f"console on {device} (Neuron ID {hex_text(ni.neuron_id)}): type a message in hex, :quit or Ctrl-D")
    sys.stdout.flush()
    lines: "queue.Queue[Optional[str]]" = queue.Queue()

    def reader() -> None:
        while True:
            try:
                line = input("ldv> ") if interactive else sys.stdin.readline()
            except (EOFError, OSError, ValueError):
                line = ""
            if not line and not interactive:
                lines.put(None)
                return
            lines.put(line)

    threading.Thread(target=reader, daemon=True, name="velmor-console-input").start()
    try:
        running = True
        while running:
            drain(ni, "", True)
            try:
                line = lines.get(timeout=0.05)
            except queue.Empty:
                continue
            if line is None or line.strip() == ":quit":
                break
            text = line.strip()
            if not text:
                continue
            if text.startswith(":"):
                print(f"{PROG}: '{text}' is no console command; it is :quit", file=sys.stderr)
                continue
            m = parse_hex(text)
            if m is None:
                print(f"{PROG}: '{text}' is not a message in hex (e.g. 70 02 55 66, 70:02:55:66 or 70025566)",
                      file=sys.stderr)
                continue
            mismatch = length_mismatch(m)
            if mismatch:
                print(f"{PROG}: {mismatch}", file=sys.stderr)
                continue
            try:
                ni.write(m)
            except NotWritten as e:
                write_failed(device, e)
                continue
            except VelmorError as e:
                rc = write_failed(device, e)
                break
            print(f"{clock()}  sent {message_line(m)}", flush=True)
        if rc == OK and is_serial(device):
            deadline = _now() + CLOSE_GRACE
            while _now() < deadline:
                if not drain(ni, "", True, timeout=max(0.0, deadline - _now())):
                    break
    except DeviceError:
        rc = device_failed(device)
    except KeyboardInterrupt:
        rc = 128 + signal.SIGINT
    finally:
        ni.close()
    if interactive:
        print(f"closed {device}")
    sys.stdout.flush()
    return rc


def _finding(command: str) -> Callable[[Sequence[str]], int]:
    def run(args: Sequence[str]) -> int:
        from . import _find

        try:
            return _find.main(command, args)
        except _find.Usage as u:
            raise _Usage(str(u), command) from None

    return run


def _find_help(name: str) -> str:
    from . import _find

    return _find.LIST_HELP if name == "list" else _find.PROBE_HELP


COMMANDS: Dict[str, Tuple[Callable[[Sequence[str]], int], str]] = {
    "list": (_finding("list"), ""),
    "probe": (_finding("probe"), ""),
    "send": (send, SEND_HELP),
    "monitor": (monitor, MONITOR_HELP),
    "console": (console, CONSOLE_HELP),
}


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    if not args:
        return usage("a COMMAND is needed")
    if args[0] in ("-h", "--help", "help"):
        if args[0] == "help" and len(args) > 1 and args[1] in COMMANDS:
            sys.stdout.write(COMMANDS[args[1]][1] or _find_help(args[1]))
        else:
            sys.stdout.write(HELP)
        return OK
    name = args[0]
    if name not in COMMANDS:
        if name in ("info", "demo", "simulate", "trace"):
            return usage(f"'{name}' is ldvtool's only; here: {', '.join(COMMANDS)}")
        return usage(f"unknown command '{name}'")
    run, text = COMMANDS[name]
    try:
        return run(args[1:])
    except _Usage as u:
        if not str(u):
            sys.stdout.write(text or _find_help(name))
            return OK
        return usage(str(u), u.command)
    except _library.LibraryNotFound as e:  # type: ignore[attr-defined]
        print(f"{PROG}: {e}", file=sys.stderr)
        return OPEN_FAILED


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BrokenPipeError:
        os._exit(OK)
