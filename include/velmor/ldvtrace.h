/*
 * velmor/ldvtrace.h - the format of the library's trace log, for programs
 * that read it (ldvtool trace is one).
 *
 * The log is UTF-16LE text without a byte-order mark; every line ends in
 * CR LF, and the library only ever appends to it. A line is
 *
 *   KIND ' ' HH:MM:SS.mmm ' ' CODE [ "  " BODY ]
 *
 * KIND    one character of enum ldv_trace_kind below;
 * time    the local time of the event to the millisecond;
 * CODE    a signed decimal number, right-aligned in at least two columns:
 *         the result of the call, or what the kind says below;
 * BODY    either a text (the device name of an open, the description of a
 *         version query), or bytes: a mark ('<' on lines of the kinds 'r'
 *         and '<', '>' on all others), a space, the offset of the line's
 *         first byte as four hexadecimal digits, a space, and up to 32
 *         bytes, each as a space and two hexadecimal digits. An event of
 *         more than 32 bytes takes one line per 32 bytes, each line with the
 *         same kind, time and code. A line of an event without bytes ends
 *         after the code.
 *
 * Example:  "w 10:00:00.041  1  > 0000  70 02 55 66"
 *
 * With LDV_TRACE_DEBUGGER the same lines go to the debugger output, each with
 * the prefix "VELMOR: " and ending in a line feed.
 *
 * Texts of the interfaces of the sharing daemon (kind NET):
 *   'o' lines of a failed open, code -1:
 *     "NAME TOO LONG"            a NET name of more than 63 characters
 *     "NO DAEMON AT <path>"      nothing listens at the socket <path>, or it
 *                                said nothing within 5 seconds
 *     "NO DAEMON AT <host>:<port>"  a remote name: no TCP connection there
 *     "NO ACCESS TO <path>"      the socket's permissions keep this user out
 *     "PROTOCOL VERSION <n> NOT SUPPORTED"
 *                                the daemon answered in another version
 *     "TOKEN REFUSED"            a remote daemon refused the token (or its
 *                                absence); it never says which part
 *     "SERVER NOT TRUSTED: <reason>"  a remote daemon's TLS: its chain does
 *                                not lead to VELMOR_LDVD_CA (or the system's
 *                                store), its certificate does not name the
 *                                host ("hostname mismatch", "IP address
 *                                mismatch"), or the handshake failed; the
 *                                reason is OpenSSL's
 *     "TOKEN FILE <path> IS READABLE BY OTHERS"
 *                                VELMOR_LDVD_TOKEN_FILE's mode lets the
 *                                group or others read it; it is not used
 *     "CANNOT READ TOKEN FILE <path>", "TOKEN TOO LONG"
 *     the daemon's reason        it refused the hello ("NO INTERFACE lon1")
 *     "NET/<name>"               a name that is no interface name (or, on
 *                                Windows, a local NET name: there is no
 *                                daemon there)
 *     "SERVER NOT TRUSTED: NO TLS IN THIS BUILD"
 *                                a remote name on Windows (no TLS yet)
 *   device-error lines: kind 'o', code -3, "NET/<name>: <reason>", when an
 *   open connection ends; the exports answer -3 from then on:
 *     "CUT OFF: <reason>"        the daemon ended this client
 *                                ("NET/lon1: CUT OFF: TOO SLOW")
 *     "INTERFACE FAILED[: <reason>]"  the daemon's interface failed
 *     "DAEMON GONE"              the socket closed, broke, or the daemon
 *                                was silent for 9 seconds
 *     a stream fault of velmor-net(7) ("FRAME TRUNCATED", ...)
 */
#ifndef VELMOR_LDVTRACE_H
#define VELMOR_LDVTRACE_H

/* The kinds of trace line; each value is the character in the log. */
enum ldv_trace_kind {
  LDV_TRACE_OPEN = 'o',          /* ldv_open/ldv_openex; text: the device name (or what failed) */
  LDV_TRACE_CLOSE = 'c',         /* ldv_close */
  LDV_TRACE_WRITE = 'w',         /* ldv_write; bytes: the message */
  LDV_TRACE_READ = 'r',          /* ldv_read; bytes: the message returned */
  LDV_TRACE_REGISTER = 'g',      /* ldv_register: a callback registered */
  LDV_TRACE_EVENT = 'e',         /* ldv_registerevent: an event registered */
  LDV_TRACE_NOTIFY = 'n',        /* the application's callback is about to be called */
  LDV_TRACE_SET_EVENT = 'v',     /* the application's event is about to be set; with a text: the version queried */
  LDV_TRACE_DROPPED = 'd',       /* a message was lost; code: why (enum ldv_trace_drop); bytes: the message */
  LDV_TRACE_SERIAL_OUT = '>',    /* bytes written to the serial port */
  LDV_TRACE_SERIAL_IN = '<'      /* bytes read from the serial port */
};

/* The code of a line of kind LDV_TRACE_DROPPED. */
enum ldv_trace_drop {
  LDV_DROP_RX_QUEUE_FULL = 1,    /* an arrival found no room in the receive queue */
  LDV_DROP_TX_GIVEN_UP = 2,      /* the serial link gave up a message after its retries */
  LDV_DROP_EMPTY_FRAME = 3       /* a received frame too short to hold a message */
};

#endif /* VELMOR_LDVTRACE_H */
