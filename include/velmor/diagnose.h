/*
 * velmor/diagnose.h - why an open or a write of the LDV library failed, in
 * words for the person who typed the device name (libvelmor_diagnose).
 *
 *   int32_t rc = ldv_open(name_utf16);
 *   if (rc != LDV_OK) {
 *     char why[VELMOR_EXPLAIN_TEXT_SIZE];
 *     velmor_explain_open("SLTA/5:38400", rc, why, sizeof why);
 *     fprintf(stderr, "%s\n", why);
 *     // "cannot open SLTA/5:38400: COM5 (/dev/ttyUSB0) is in use by process
 *     //  1234 (ldvd). ..."
 *   }
 *
 * The twelve LDV functions return a number only; these functions work out
 * the reason afterwards by looking at the machine now: the port map, the
 * device file, its permissions, which process holds the port, whether the
 * port takes the rate, whether a driver's shared object loads (with the
 * loader's own message), the longest message of the kind. Since they look
 * again, the answer can race with a change on the machine (an adapter
 * plugged in, the other program ending, a registry file edited) between the
 * failure and the call: call them right after the failure, and treat the
 * text as the best explanation at that moment. When nothing wrong is found
 * now, the text says so and what the failure may still have been.
 *
 * They open no interface and change nothing: a serial port is opened for a
 * moment to try the rate and put back as it was (so a port that another
 * program holds is left alone), a driver's shared object is loaded and
 * unloaded. While a port is tried, an open of that same port elsewhere can
 * find it in use: explain a failure after it, not during a retry of it.
 * They are thread-safe (tries of one process are made one at a time) and may
 * be called while interfaces are open, from any thread, also for a device
 * that this process holds open.
 *
 * Results: a VELMOR_REASON_* value (>= 0), or -1 when device_utf8 is null or
 * text is null with a size other than 0 (nothing is written then). The text
 * is UTF-8: a first line "cannot open NAME: ..." (or "message ... was not
 * written: ...") and further lines indented by two spaces with what to do;
 * no newline at the end. It is cut at a character boundary to fit size bytes
 * with its terminating zero; VELMOR_EXPLAIN_TEXT_SIZE is always enough.
 *
 * Link with -lvelmor_diagnose (pkg-config velmor, CMake velmor::velmor or
 * velmor::diagnose); on Windows velmor_diagnose.dll beside Velmor.dll.
 */
#ifndef VELMOR_DIAGNOSE_H
#define VELMOR_DIAGNOSE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32) && defined(VELMOR_DIAGNOSE_BUILDING)
#define VELMOR_DIAGNOSE_API __declspec(dllexport)
#elif defined(_WIN32)
#define VELMOR_DIAGNOSE_API __declspec(dllimport)
#else
#define VELMOR_DIAGNOSE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A buffer of this size holds every text. */
#define VELMOR_EXPLAIN_TEXT_SIZE 2048

/* What was found. */
#define VELMOR_REASON_NONE_FOUND 0        /* nothing wrong now: see the text */
#define VELMOR_REASON_BAD_NAME 1          /* not a device name the library reads */
#define VELMOR_REASON_BAD_RATE 2          /* the rate after ':' is no number */
#define VELMOR_REASON_NO_SUCH_PORT 3      /* the port's device does not exist */
#define VELMOR_REASON_NO_PERMISSION 4     /* this user may not read and write it */
#define VELMOR_REASON_NOT_A_PORT 5        /* the device is no serial port */
#define VELMOR_REASON_PORT_IN_USE 6       /* another process (or this one) holds it */
#define VELMOR_REASON_RATE_REFUSED 7      /* the port does not take the rate */
#define VELMOR_REASON_NO_ANSWER 8         /* opened, but the interface did not answer */
#define VELMOR_REASON_NOT_REGISTERED 9    /* no driver is registered for the name */
#define VELMOR_REASON_DRIVER_NOT_LOADED 10 /* the driver's shared object does not load */
#define VELMOR_REASON_DRIVER_INCOMPLETE 11 /* it loads, but lacks entry points */
#define VELMOR_REASON_DRIVER_REFUSED 12   /* it loads, but refused the open */
#define VELMOR_REASON_MALFORMED 13        /* not a message: its length byte disagrees */
#define VELMOR_REASON_TOO_LONG 14         /* longer than the kind's longest message */
#define VELMOR_REASON_NOT_TAKEN 15        /* a good message the queue or driver did not take */
#define VELMOR_REASON_DEVICE_FAILED 16    /* the interface failed (the adapter went away) */
#define VELMOR_REASON_NOT_OPEN 17         /* the handle has no open interface */
#define VELMOR_REASON_NO_DAEMON 18        /* no sharing daemon answers for a NET name */
#define VELMOR_REASON_NOT_TRUSTED 19      /* a remote daemon's certificate is not trusted for its host */
#define VELMOR_REASON_TOKEN_REFUSED 20    /* a remote daemon's token: none, a file too open, or refused */

/* Why an open of device_utf8 ("SLTA/5:38400", "LDV/LON1:", "MIP/LON1")
 * failed with the result code `result` of ldv_open or ldv_openex (-1 or -3;
 * ldv_openex gives -1 for every failure). */
VELMOR_DIAGNOSE_API int velmor_explain_open(const char *device_utf8, int32_t result, char *text, size_t size);

/* Why ldv_write of `length` bytes at `message` to the interface opened as
 * device_utf8 failed with `result` (4 not written, -3 device error, ...). */
VELMOR_DIAGNOSE_API int velmor_explain_write(const char *device_utf8, int32_t result, const void *message,
                                             size_t length, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* VELMOR_DIAGNOSE_H */
