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

/* The platform's wide literal, for the library's own text: VTEXT("x") and
 * VTEXT('x') are UTF-16 on every platform, of the type WCHAR. */
#if defined(_WIN32)
#define VTEXT(s) L##s
#else
#define VTEXT(s) u##s
#endif

#ifdef __cplusplus
extern "C" {
#endif

size_t vtLen(const char16_t *s);
/* Copies at most cch - 1 units and always terminates (if cch > 0). */
char16_t *vtCopyN(char16_t *dst, size_t cch, const char16_t *src);
/* Appends within a buffer of cch units. */
char16_t *vtCatN(char16_t *dst, size_t cch, const char16_t *src);
int vtCmp(const char16_t *a, const char16_t *b);
int vtCmpN(const char16_t *a, const char16_t *b, size_t n);
int vtCmpI(const char16_t *a, const char16_t *b); /* ASCII case-insensitive */
const char16_t *vtChr(const char16_t *s, char16_t c);
const char16_t *vtRChr(const char16_t *s, char16_t c);
/* wcstol: leading blanks, optional sign, digits in base (0 = C prefixes);
 * 0 when no digit; saturates at LONG range of 32 bits. */
long vtToLong(const char16_t *s, char16_t **end, int base);

int vtFormatV(char16_t *buf, size_t cch, const char16_t *fmt, va_list ap);
int vtFormat(char16_t *buf, size_t cch, const char16_t *fmt, ...);
int vtFormatAV(char *buf, size_t cch, const char *fmt, va_list ap);
int vtFormatA(char *buf, size_t cch, const char *fmt, ...);

/* UTF-16 <-> UTF-8 into caller buffers; same guarantees as the formatter.
 * Unpaired surrogates become U+FFFD. */
size_t vtToUtf8(char *dst, size_t cch, const char16_t *src);
size_t vtFromUtf8(char16_t *dst, size_t cch, const char *src);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <string>
#include <string_view>
namespace vt {
std::string ToUtf8(std::u16string_view s);
std::u16string FromUtf8(std::string_view s);
}  // namespace vt
#endif

#endif /* VPLAT_VTEXT_H */
