/*
 * vplat/vtext.h - portable UTF-16 text helpers and one printf-style formatter
 * with Windows semantics on every platform (the C runtimes disagree on what
 * %s means in a wide format, and on the size of long).
 *
 * Formatter: flags '-', '0', '+', ' ', width and precision (digits or '*');
 * conversions d i u x X c s p %. In a wide format "%s" takes a wide string,
 * in a narrow format a narrow one; "%hs"/"%hc" are always narrow, "%ls"/"%lc"
 * always wide. On integers 'l' means 32 bits (as on Windows), "ll" and "I64"
 * 64 bits, 'z' and 'I' pointer size. A null string prints "(null)".
 * Output is always terminated and never longer than cch - 1 units; the result
 * is the number of units written, without the terminator.
 * Narrow text is UTF-8 when converted from or to wide text.
 */
#ifndef VPLAT_VTEXT_H
#define VPLAT_VTEXT_H

#include <stdarg.h>
#include <stddef.h>

/* The platform's wide text unit (WCHAR: wchar_t on Windows, char16_t
 * elsewhere, UTF-16 on both) and its literal, for the library's own text:
 * VTEXT("x") and VTEXT('x'). */
#if defined(_WIN32)
typedef wchar_t VTCHAR;
#define VTEXT(s) L##s
#else
#ifndef __cplusplus
#include <uchar.h>
#endif
typedef char16_t VTCHAR;
#define VTEXT(s) u##s
#endif

#ifdef __cplusplus
extern "C" {
#endif

size_t vtLen(const VTCHAR *s);
/* Copies at most cch - 1 units and always terminates (if cch > 0). */
VTCHAR *vtCopyN(VTCHAR *dst, size_t cch, const VTCHAR *src);
/* Appends within a buffer of cch units. */
VTCHAR *vtCatN(VTCHAR *dst, size_t cch, const VTCHAR *src);
int vtCmp(const VTCHAR *a, const VTCHAR *b);
int vtCmpN(const VTCHAR *a, const VTCHAR *b, size_t n);
int vtCmpI(const VTCHAR *a, const VTCHAR *b); /* ASCII case-insensitive */
const VTCHAR *vtChr(const VTCHAR *s, VTCHAR c);
const VTCHAR *vtRChr(const VTCHAR *s, VTCHAR c);
/* wcstol: leading blanks, optional sign, digits in base (0 = C prefixes);
 * 0 when no digit; saturates at LONG range of 32 bits. */
long vtToLong(const VTCHAR *s, VTCHAR **end, int base);

int vtFormatV(VTCHAR *buf, size_t cch, const VTCHAR *fmt, va_list ap);
int vtFormat(VTCHAR *buf, size_t cch, const VTCHAR *fmt, ...);
int vtFormatAV(char *buf, size_t cch, const char *fmt, va_list ap);
int vtFormatA(char *buf, size_t cch, const char *fmt, ...);

/* UTF-16 <-> UTF-8 into caller buffers; same guarantees as the formatter.
 * Unpaired surrogates become U+FFFD. */
size_t vtToUtf8(char *dst, size_t cch, const VTCHAR *src);
size_t vtFromUtf8(VTCHAR *dst, size_t cch, const char *src);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <string_view>
namespace vt {
using String = std::basic_string<VTCHAR>;
using StringView = std::basic_string_view<VTCHAR>;
std::string ToUtf8(StringView s);
String FromUtf8(std::string_view s);
}  // namespace vt
#endif

#endif /* VPLAT_VTEXT_H */
