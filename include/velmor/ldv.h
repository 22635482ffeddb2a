/*
 * velmor/ldv.h - the LDV interface of the Velmor driver library.
 *
 * This is all an application includes. It is plain C and compiles as C11
 * and as C++.
 *
 * Opening. ldv_open(name) opens the one interface of handle 0; ldv_openex
 * opens further interfaces and returns their handles 1 to 31. A device name
 * is a kind, a '/', and the rest:
 *   u"LDV/LON1:"        a native stream driver (device name after the '/')
 *   u"MIP/LON1"         the driver library LDV_VNI (device name after '/')
 *   u"SLTA/1"           SLTA/2 link protocol on serial port COM1 at 19200
 *   u"LPS/2:38400"      LPS link protocol on COM2 at 38400 baud
 * The kind is compared letter case included. An LDV device is a stream
 * device's prefix, index and colon ("LON1:"); a serial port is a number 1
 * to 255, and a baud rate plain decimal digits of a rate the port runs; any
 * other name fails with LDV_OPEN_FAILED, no file is touched, and a port
 * that refused the rate is closed again. A serial adapter that goes away
 * while open (unplugged, line hung up) is a device error, as a failed
 * native interface: the callback and event are notified once, then
 * ldv_read and ldv_write return LDV_DEVICE_ERROR until ldv_close; a new
 * open of the port works once the adapter is back. An open blocks while the
 * library reads the interface's Neuron ID: up to about two seconds when the
 * interface does not answer (result LDV_DEVICE_ERROR), whatever else arrives
 * meanwhile. Until the open returns, ldv_read of that handle answers
 * LDV_NO_MESSAGE; messages other than the answer that arrive meanwhile wait
 * in the receive queue, in their order, for the application (those that
 * find it full are lost, and traced as dropped).
 *
 * Handles. A closed handle stays reserved, and answers LDV_NOT_OPEN, as
 * long as ldv_openex finds a handle that is free. When none of 1..31 is
 * free, ldv_openex opens again the handle that was closed longest ago: a
 * program that keeps a closed handle may then address the new interface
 * through it. If that open fails, the handle stays reserved and closed. A
 * handle whose open failed is free again.
 *
 * Messages. A network-interface message is a command byte, a length byte L
 * and L further bytes; the library passes it through unchanged. ldv_write
 * queues the message (serial kinds) or hands it to the driver (native kinds,
 * blocking for the driver's write). A write of fewer than 2 bytes holds no
 * message: it returns LDV_NOT_WRITTEN and no driver sees it. ldv_read never
 * waits: it returns LDV_NO_MESSAGE at once when nothing has arrived. While
 * the receive queue of a native interface is full, the library stops
 * reading the driver, so that further messages wait there, not lost.
 *
 * Arrivals. ldv_register sets a callback, ldv_registerevent an event of the
 * application (a HANDLE of the platform, made with CreateEventW); both are
 * forgotten at ldv_close. The callback runs on the connection's message
 * thread, with no lock of the library held: it may call ldv_read, but should
 * return quickly, since the thread serves the line. The event is set for
 * every arrival and reset by ldv_read once the queue is empty.
 *
 * Closing. ldv_close sets the event a last time and forgets callback and
 * event. Once it has returned, no callback of the closed session runs and
 * the library sets that event no more; the one exception is a close called
 * from the callback itself, which returns at once while that callback goes
 * on. ldv_close waits up to 5 seconds for a running callback to return. If
 * it is still running then, ldv_close returns 0 all the same: the handle is
 * closed (LDV_NOT_OPEN, also to that callback), no further callback of the
 * session follows, and the driver, library or serial port is released when
 * the callback returns. Until then the handle cannot be opened again: an
 * open waits up to 5 seconds for that callback and then fails with
 * LDV_OPEN_FAILED. ldv_open of handle 0 from handle 0's own callback fails
 * the same way at once: the thread that would serve it is the caller.
 *
 * Threads. Every function may be called from any thread, with any handle
 * value, at any time, also while another thread opens or closes that
 * handle. Several threads may write to one handle at once. Opening and
 * closing one handle from two threads at the same time is kept apart by the
 * library.
 *
 * fork(). An interface open when the process forks stays the parent's:
 * using it in the child (ldv_read, ldv_write, ldv_register...) is not
 * supported. The child may close it with ldv_close and may simply end (by
 * exit() or by returning from main): either way the child releases only its
 * copies, sends nothing on the interface, leaves a serial port's exclusive
 * use and the driver to the parent, and waits for none of the parent's
 * threads. The child may open interfaces of its own (ldv_openex, or
 * ldv_open once handle 0 is closed in the child); no thread of the parent
 * may be opening or closing an interface at the moment of the fork.
 *
 * Text. All text is UTF-16 (LDVCHAR), zero-terminated.
 *
 * Trace. ldv_debugmode(path, flags) switches a trace of every call and
 * message to a UTF-16LE log file (flag LDV_TRACE_FILE, default path
 * $TMPDIR/velmor.log) and to the debugger output (LDV_TRACE_DEBUGGER);
 * LDV_TRACE_SERIAL adds the bytes on serial lines.
 */
#ifndef VELMOR_LDV_H
#define VELMOR_LDV_H

#include <stdint.h>
#if !defined(__cplusplus) && !defined(_WIN32)
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of every function and of the callback: the C one
 * (__cdecl) on 32-bit Windows; x64 and other platforms have only one. On
 * Windows the functions are exported by Velmor.dll (by name, ordinals 1-12
 * in the order below, as declared here from ldv_close to ldv_write). */
#if defined(_WIN32)
#define LDV_CALL __cdecl
#if defined(VELMOR_BUILDING)
#define LDV_API
#else
#define LDV_API __declspec(dllimport)
#endif
#else
#define LDV_CALL
#if defined(VELMOR_BUILDING)
#define LDV_API __attribute__((visibility("default")))
#else
#define LDV_API
#endif
#endif

/* Text unit: UTF-16 on every platform; wchar_t on Windows (L"SLTA/1"),
 * char16_t elsewhere (u"SLTA/1"). */
#if defined(_WIN32)
typedef wchar_t LDVCHAR;
#else
typedef char16_t LDVCHAR;
#endif
typedef void(LDV_CALL *LDV_CALLBACK)(void);

/* Result codes. */
#define LDV_OK 0
#define LDV_NO_SUCH_HANDLE 1 /* handle outside 0..31 or no connection there */
#define LDV_ALREADY_OPEN 2   /* ldv_open: handle 0 is open already */
#define LDV_NOT_OPEN 3       /* the interface of the handle is not open */
#define LDV_NOT_WRITTEN 4    /* no room, refused by the driver, or not framable */
#define LDV_NO_MESSAGE 6     /* nothing waiting, or the buffer is too small */
#define LDV_NO_BUFFER 7      /* ldv_neuronID(ex) without a buffer */
#define LDV_OPEN_FAILED (-1) /* bad name, or the device did not open */
#define LDV_DEVICE_ERROR (-3) /* device error; for ldv_open: no Neuron ID answer */

/* Flags of ldv_debugmode. */
#define LDV_TRACE_FILE 0x001u
#define LDV_TRACE_DEBUGGER 0x002u
#define LDV_TRACE_SERIAL 0x004u
#define LDV_TRACE_KEEP_FILE 0x100u /* neither open nor close the log file */

/* Closes the interface of handle (the handle stays reserved; see
 * Handles). 0, 1, 3. */
LDV_API int32_t LDV_CALL ldv_close(int32_t handle);
/* Sets the trace flags; opens the log file at path (null or empty: the
 * default). 0, or 4 when the log file cannot be opened. */
LDV_API int32_t LDV_CALL ldv_debugmode(const LDVCHAR *path, uint32_t flags);
/* The version text, followed by " : " and the description of handle 0
 * while it is open. */
LDV_API const LDVCHAR *LDV_CALL ldv_get_version(void);
LDV_API const LDVCHAR *LDV_CALL ldv_get_versionex(int32_t handle);
/* Copies the 6-byte Neuron ID read at the last successful open. 0, 1, 7. */
LDV_API int32_t LDV_CALL ldv_neuronID(uint8_t *buffer);
LDV_API int32_t LDV_CALL ldv_neuronIDex(int32_t handle, uint8_t *buffer);
/* Opens handle 0. 0, 1, 2, -1, -3. */
LDV_API int32_t LDV_CALL ldv_open(const LDVCHAR *name);
/* Opens a new handle: 1..31 (the lowest free one, else the one closed
 * longest ago), or -1 for every failure. */
LDV_API int32_t LDV_CALL ldv_openex(const LDVCHAR *name);
/* Takes the oldest arrived message into buffer. 0, 1, 3, 6, -3. */
LDV_API int32_t LDV_CALL ldv_read(int32_t handle, void *buffer, uint32_t size);
/* Sets (or with null removes) the arrival callback. 0, 1, 3. */
LDV_API int32_t LDV_CALL ldv_register(int32_t handle, LDV_CALLBACK callback);
/* Sets (or with null removes) the arrival event. 0, 1, 3, -3. */
LDV_API int32_t LDV_CALL ldv_registerevent(int32_t handle, void *event);
/* Writes one message of length bytes (at least 2). 0, 1, 3, 4, -3. */
LDV_API int32_t LDV_CALL ldv_write(int32_t handle, const void *buffer, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* VELMOR_LDV_H */
