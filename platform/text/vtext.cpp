// vtext.cpp - UTF-16 string helpers, UTF-8 conversion and the printf-style
// formatter with Windows semantics (see vplat/vtext.h).
//
// The formatter is one template over the output unit (char or char16_t). It
// allocates nothing and reads no locale: every conversion is done by hand
// into small stack buffers, and text output goes straight into the caller's
// buffer through a Sink that refuses anything that would not fit before the
// terminator. A multi-unit sequence (a UTF-8 sequence, a surrogate pair) is
// written whole or not at all, and once something has been refused nothing
// later is written either, so output is always a clean prefix.
#include <vplat/vtext.h>

#include <climits>
#include <cstdint>
#include <type_traits>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHigh(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes one code point from UTF-16 at s (not at the terminator); returns
// the number of units taken. Unpaired surrogates decode to U+FFFD.
size_t DecodeUtf16(const VTCHAR* s, size_t avail, char32_t* cp) {
  char32_t u = s[0];
  if (IsHigh(u)) {
    if (avail >= 2 && IsLow(s[1])) {
      *cp = 0x10000 + ((u - 0xD800) << 10) + (char32_t(s[1]) - 0xDC00);
      return 2;
    }
    *cp = kReplacement;
    return 1;
  }
  *cp = IsLow(u) ? kReplacement : u;
  return 1;
}

// Decodes one code point from UTF-8 at s (avail > 0 bytes); returns the
// number of bytes taken. Ill-formed input gives U+FFFD for its maximal
// well-formed prefix (at least one byte), as the Unicode standard suggests.
size_t DecodeUtf8(const unsigned char* s, size_t avail, char32_t* cp) {
  unsigned char b0 = s[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  size_t need;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    v = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    v = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    v = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    *cp = kReplacement;
    return 1;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= avail) break;
    unsigned char b = s[i];
    unsigned char l = (i == 1) ? lo : 0x80, h = (i == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
    v = (v << 6) | (b & 0x3F);
  }
  if (i <= need) {
    *cp = kReplacement;
    return i;
  }
  *cp = v;
  return need + 1;
}

size_t EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = char(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = char(0xC0 | (cp >> 6));
    out[1] = char(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = char(0xF0 | (cp >> 18));
  out[1] = char(0x80 | ((cp >> 12) & 0x3F));
  out[2] = char(0x80 | ((cp >> 6) & 0x3F));
  out[3] = char(0x80 | (cp & 0x3F));
  return 4;
}

size_t EncodeUtf16(char32_t cp, VTCHAR* out) {
  if (cp < 0x10000) {
    out[0] = VTCHAR(cp);
    return 1;
  }
  cp -= 0x10000;
  out[0] = VTCHAR(0xD800 + (cp >> 10));
  out[1] = VTCHAR(0xDC00 + (cp & 0x3FF));
  return 2;
}

// Encodes one code point in the output unit type.
size_t Encode(char32_t cp, char* out) { return EncodeUtf8(cp, out); }
size_t Encode(char32_t cp, VTCHAR* out) { return EncodeUtf16(cp, out); }

template <class C>
size_t Len(const C* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Output into a caller buffer of cch units, room kept for the terminator.
template <class C>
struct Sink {
  C* buf;
  size_t cap;  // cch - 1, units available for text
  size_t pos = 0;
  bool full = false;

  Sink(C* b, size_t cch) : buf(b), cap(cch ? cch - 1 : 0) {}
  void Put(C c) {
    if (full || pos >= cap) {
      full = true;
      return;
    }
    buf[pos++] = c;
  }
  // Writes n units whole or not at all.
  void PutSeq(const C* s, size_t n) {
    if (full || cap - pos < n) {
      full = true;
      return;
    }
    for (size_t i = 0; i < n; ++i) buf[pos++] = s[i];
  }
  void Pad(C c, size_t n) {
    while (n-- && !full) Put(c);
  }
};

// Length of the UTF-8 sequence that a lead byte starts (1 for ASCII and for
// bytes that start no sequence).
size_t Utf8SeqLen(unsigned char b0) {
  if (b0 >= 0xC2 && b0 <= 0xDF) return 2;
  if (b0 >= 0xE0 && b0 <= 0xEF) return 3;
  if (b0 >= 0xF0 && b0 <= 0xF4) return 4;
  return 1;
}

// Ends the output. When it was cut short, a multi-unit sequence that text
// passed through unchanged left half-written at the end is taken back.
void Terminate(Sink<char>& out, size_t cch) {
  if (!cch) return;
  if (out.full) {
    size_t j = out.pos;
    while (j > 0 && out.pos - j < 3 && (static_cast<unsigned char>(out.buf[j - 1]) & 0xC0) == 0x80) --j;
    if (j > 0) {
      unsigned char lead = static_cast<unsigned char>(out.buf[j - 1]);
      if (Utf8SeqLen(lead) > out.pos - (j - 1)) out.pos = j - 1;
    }
  }
  out.buf[out.pos] = 0;
}

void Terminate(Sink<VTCHAR>& out, size_t cch) {
  if (!cch) return;
  if (out.full && out.pos > 0 && IsHigh(out.buf[out.pos - 1])) --out.pos;
  out.buf[out.pos] = 0;
}

// A string argument: narrow (UTF-8) or wide, with an optional unit limit
// (precision). Walks its code points in the output encoding.
struct StrArg {
  const char* n = nullptr;
  const VTCHAR* w = nullptr;
  size_t limit = SIZE_MAX;  // units of the source
};

// Visits the string's output in pieces: f(const C* units, size_t count).
// Same-width text is passed through unit for unit (as printf does, so a
// precision may cut anywhere); conversions go code point by code point and
// a precision never splits a code point of the source.
template <class C, class F>
void WalkString(const StrArg& a, F&& f) {
  if constexpr (std::is_same_v<C, char>) {
    if (a.n) {
      for (size_t i = 0; i < a.limit && a.n[i]; ++i) f(&a.n[i], 1);
      return;
    }
  } else {
    if (a.w) {
      for (size_t i = 0; i < a.limit && a.w[i]; ++i) f(&a.w[i], 1);
      return;
    }
  }
  C tmp[4];
  if (a.w) {
    size_t i = 0;
    while (i < a.limit && a.w[i]) {
      size_t avail = (a.limit - i >= 2 && a.w[i + 1]) ? 2 : 1;
      // A pair cut by the precision: the precision ends before it.
      if (avail == 1 && a.limit - i == 1 && IsHigh(a.w[i])) break;
      char32_t cp;
      size_t used = DecodeUtf16(a.w + i, avail, &cp);
      i += used;
      f(tmp, Encode(cp, tmp));
    }
  } else if (a.n) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(a.n);
    size_t i = 0;
    while (i < a.limit && s[i]) {
      // A sequence cut by the precision: the precision ends before it.
      if (a.limit != SIZE_MAX && Utf8SeqLen(s[i]) > a.limit - i) break;
      size_t avail = 1;
      while (avail < 4 && i + avail < a.limit && s[i + avail]) ++avail;
      char32_t cp;
      i += DecodeUtf8(s + i, avail, &cp);
      f(tmp, Encode(cp, tmp));
    }
  }
}

struct Field {
  bool left = false, zero = false, plus = false, space = false, alt = false;
  int width = 0;
  int prec = -1;
};

template <class C>
void EmitPadded(Sink<C>& out, const Field& sp, size_t len, auto&& body) {
  size_t width = sp.width > 0 ? size_t(sp.width) : 0;
  size_t pad = width > len ? width - len : 0;
  if (!sp.left) out.Pad(C(sp.zero ? '0' : ' '), pad);
  body();
  if (sp.left) out.Pad(C(' '), pad);
}

template <class C>
void EmitString(Sink<C>& out, const Field& sp, const StrArg& a) {
  size_t len = 0;
  WalkString<C>(a, [&](const C*, size_t n) { len += n; });
  EmitPadded(out, sp, len, [&] {
    WalkString<C>(a, [&](const C* u, size_t n) {
      if (n == 1)
        out.Put(u[0]);
      else
        out.PutSeq(u, n);
    });
  });
}

// Integer conversions: d i (signed), u x X (unsigned), p.
template <class C>
void EmitInteger(Sink<C>& out, Field sp, char conv, uint64_t mag, bool neg) {
  char digits[24];
  size_t nd = 0;
  unsigned base = (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
  const char* set = (conv == 'x') ? "0123456789abcdef" : "0123456789ABCDEF";
  while (mag) {
    digits[nd++] = set[mag % base];
    mag /= base;
  }
  size_t minDigits = sp.prec >= 0 ? size_t(sp.prec) : 1;
  size_t zeros = minDigits > nd ? minDigits - nd : 0;
  char sign = 0;
  if (conv == 'd' || conv == 'i') sign = neg ? '-' : sp.plus ? '+' : sp.space ? ' ' : 0;
  const char* prefix = "";
  if (sp.alt && base == 16 && nd && conv != 'p') prefix = (conv == 'x') ? "0x" : "0X";
  size_t plen = (sign ? 1 : 0) + (prefix[0] ? 2 : 0);
  size_t len = plen + zeros + nd;
  size_t width = sp.width > 0 ? size_t(sp.width) : 0;
  if (sp.zero && !sp.left && sp.prec < 0 && width > len) {
    zeros += width - len;
    len = width;
  }
  sp.zero = false;
  EmitPadded(out, sp, len, [&] {
    if (sign) out.Put(C(sign));
    for (const char* p = prefix; *p; ++p) out.Put(C(*p));
    out.Pad(C('0'), zeros);
    while (nd) out.Put(C(digits[--nd]));
  });
}

template <class C>
int FormatImpl(C* buf, size_t cch, const C* fmt, va_list apIn) {
  if (!buf) cch = 0;
  Sink<C> out(buf, cch);
  va_list ap;
  va_copy(ap, apIn);
  const C* f = fmt ? fmt : reinterpret_cast<const C*>(VTEXT(""));
  constexpr bool kWide = std::is_same_v<C, VTCHAR>;
  while (*f && !out.full) {
    if (*f != C('%')) {
      out.Put(*f++);
      continue;
    }
    const C* start = f++;
    Field sp;
    for (;; ++f) {
      if (*f == C('-')) sp.left = true;
      else if (*f == C('0')) sp.zero = true;
      else if (*f == C('+')) sp.plus = true;
      else if (*f == C(' ')) sp.space = true;
      else if (*f == C('#')) sp.alt = true;
      else break;
    }
    auto number = [&](int* v) {
      long long n = 0;
      while (*f >= C('0') && *f <= C('9')) {
        if (n < INT_MAX) n = n * 10 + (*f - C('0'));
        ++f;
      }
      *v = n > INT_MAX ? INT_MAX : int(n);
    };
    if (*f == C('*')) {
      ++f;
      int w = va_arg(ap, int);
      if (w < 0) {
        sp.left = true;
        w = (w == INT_MIN) ? INT_MAX : -w;
      }
      sp.width = w;
    } else {
      number(&sp.width);
    }
    if (*f == C('.')) {
      ++f;
      if (*f == C('*')) {
        ++f;
        int p = va_arg(ap, int);
        sp.prec = p < 0 ? -1 : p;
      } else {
        number(&sp.prec);
      }
    }
    // Size: bits of the integer argument (0 = int), or the string width.
    int bits = 0;
    int strWidth = 0;  // -1 narrow, +1 wide, 0 the format's own
    if (*f == C('h')) {
      ++f;
      bits = 16;
      strWidth = -1;
      if (*f == C('h')) {
        ++f;
        bits = 8;
      }
    } else if (*f == C('l')) {
      ++f;
      bits = 32;
      strWidth = 1;
      if (*f == C('l')) {
        ++f;
        bits = 64;
      }
    } else if (*f == C('w')) {
      ++f;
      strWidth = 1;
    } else if (*f == C('z') || *f == C('t') || *f == C('j')) {
      bits = (*f == C('j')) ? 64 : int(sizeof(void*) * 8);
      ++f;
    } else if (*f == C('I')) {
      ++f;
      if (f[0] == C('6') && f[1] == C('4')) {
        f += 2;
        bits = 64;
      } else if (f[0] == C('3') && f[1] == C('2')) {
        f += 2;
        bits = 32;
      } else {
        bits = int(sizeof(void*) * 8);
      }
    }
    C conv = *f;
    if (!conv) break;
    ++f;
    switch (conv) {
      case C('%'):
        out.Put(C('%'));
        break;
      case C('d'):
      case C('i'): {
        int64_t v;
        if (bits == 64) v = va_arg(ap, long long);
        else if (bits == 8) v = static_cast<signed char>(va_arg(ap, int));
        else if (bits == 16) v = static_cast<short>(va_arg(ap, int));
        else if (bits == int(sizeof(void*) * 8) && bits != 32) v = va_arg(ap, intptr_t);
        else v = va_arg(ap, int);
        uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        EmitInteger(out, sp, 'd', mag, v < 0);
        break;
      }
      case C('u'):
      case C('x'):
      case C('X'): {
        uint64_t v;
        if (bits == 64) v = va_arg(ap, unsigned long long);
        else if (bits == 8) v = static_cast<unsigned char>(va_arg(ap, unsigned));
        else if (bits == 16) v = static_cast<unsigned short>(va_arg(ap, unsigned));
        else if (bits == int(sizeof(void*) * 8) && bits != 32) v = va_arg(ap, uintptr_t);
        else v = va_arg(ap, unsigned);
        EmitInteger(out, sp, char(conv), v, false);
        break;
      }
      case C('p'): {
        // As on Windows: the address in upper-case hex, zero-filled to the
        // width of a pointer, no prefix.
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(ap, void*));
        Field ps = sp;
        ps.prec = int(sizeof(void*) * 2);
        ps.zero = false;
        EmitInteger(out, ps, 'p', v, false);
        break;
      }
      case C('c'):
      case C('C'): {
        int w = strWidth;
        if (w == 0) w = (kWide ? 1 : -1) * (conv == C('C') ? -1 : 1);
        int v = va_arg(ap, int);
        char n[2] = {char(v), 0};
        VTCHAR u16[2] = {VTCHAR(v), 0};
        // A zero character is written as printf writes it: one unit.
        if ((w < 0 ? n[0] : u16[0]) == 0) {
          EmitPadded(out, sp, 1, [&] { out.Put(C(0)); });
          break;
        }
        StrArg a;
        if (w < 0) a.n = n;
        else a.w = u16;
        Field cs = sp;
        cs.zero = false;
        EmitString(out, cs, a);
        break;
      }
      case C('s'):
      case C('S'): {
        int w = strWidth;
        if (w == 0) w = (kWide ? 1 : -1) * (conv == C('S') ? -1 : 1);
        StrArg a;
        if (w < 0) a.n = va_arg(ap, const char*);
        else a.w = va_arg(ap, const VTCHAR*);
        if (!a.n && !a.w) a.n = "(null)";
        if (sp.prec >= 0) a.limit = size_t(sp.prec);
        Field ss = sp;
        ss.zero = false;
        EmitString(out, ss, a);
        break;
      }
      default:
        // Unknown conversion: copied as it stands, no argument taken.
        for (const C* p = start; p < f; ++p) out.Put(*p);
        break;
    }
  }
  va_end(ap);
  Terminate(out, cch);
  return int(out.pos);
}

template <class C>
int Cmp(C a, C b) {
  return int(a) - int(b);
}

VTCHAR Lower(VTCHAR c) { return (c >= VTEXT('A') && c <= VTEXT('Z')) ? VTCHAR(c + 32) : c; }

}  // namespace

extern "C" {

size_t vtLen(const VTCHAR* s) { return s ? Len(s) : 0; }

VTCHAR* vtCopyN(VTCHAR* dst, size_t cch, const VTCHAR* src) {
  if (!dst || cch == 0) return dst;
  size_t i = 0;
  if (src)
    for (; i + 1 < cch && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
  return dst;
}

VTCHAR* vtCatN(VTCHAR* dst, size_t cch, const VTCHAR* src) {
  if (!dst || cch == 0) return dst;
  size_t n = 0;
  while (n < cch && dst[n]) ++n;
  if (n == cch) return dst;  // not terminated within the buffer: left alone
  vtCopyN(dst + n, cch - n, src);
  return dst;
}

int vtCmp(const VTCHAR* a, const VTCHAR* b) {
  if (!a) a = VTEXT("");
  if (!b) b = VTEXT("");
  while (*a && *a == *b) ++a, ++b;
  return Cmp(*a, *b);
}

int vtCmpN(const VTCHAR* a, const VTCHAR* b, size_t n) {
  if (!a) a = VTEXT("");
  if (!b) b = VTEXT("");
  for (; n; --n, ++a, ++b) {
    if (*a != *b || !*a) return Cmp(*a, *b);
  }
  return 0;
}

int vtCmpI(const VTCHAR* a, const VTCHAR* b) {
  if (!a) a = VTEXT("");
  if (!b) b = VTEXT("");
  while (*a && Lower(*a) == Lower(*b)) ++a, ++b;
  return Cmp(Lower(*a), Lower(*b));
}

const VTCHAR* vtChr(const VTCHAR* s, VTCHAR c) {
  if (!s) return nullptr;
  for (;; ++s) {
    if (*s == c) return s;
    if (!*s) return nullptr;
  }
}

const VTCHAR* vtRChr(const VTCHAR* s, VTCHAR c) {
  if (!s) return nullptr;
  const VTCHAR* found = nullptr;
  for (;; ++s) {
    if (*s == c) found = s;
    if (!*s) return found;
  }
}

long vtToLong(const VTCHAR* s, VTCHAR** end, int base) {
  const VTCHAR* p = s ? s : VTEXT("");
  auto fail = [&]() -> long {
    if (end) *end = const_cast<VTCHAR*>(s);
    return 0;
  };
  if (base < 0 || base == 1 || base > 36) return fail();
  while (*p == VTEXT(' ') || (*p >= VTEXT('\t') && *p <= VTEXT('\r'))) ++p;
  bool neg = false;
  if (*p == VTEXT('+') || *p == VTEXT('-')) neg = (*p++ == VTEXT('-'));
  auto digit = [](VTCHAR c) -> int {
    if (c >= VTEXT('0') && c <= VTEXT('9')) return c - VTEXT('0');
    if (c >= VTEXT('a') && c <= VTEXT('z')) return c - VTEXT('a') + 10;
    if (c >= VTEXT('A') && c <= VTEXT('Z')) return c - VTEXT('A') + 10;
    return 99;
  };
  // "0x" counts as a prefix only when a hex digit follows it; otherwise the
  // "0" alone is the number.
  if ((base == 0 || base == 16) && p[0] == VTEXT('0') && (p[1] == VTEXT('x') || p[1] == VTEXT('X')) &&
      digit(p[2]) < 16) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = (p[0] == VTEXT('0')) ? 8 : 10;
  }
  const VTCHAR* digits = p;
  const int64_t limit = neg ? int64_t(INT32_MAX) + 1 : int64_t(INT32_MAX);
  int64_t v = 0;
  bool over = false;
  for (int d; (d = digit(*p)) < base; ++p) {
    if (!over) {
      v = v * base + d;
      if (v > limit) over = true;
    }
  }
  if (p == digits) return fail();
  if (end) *end = const_cast<VTCHAR*>(p);
  if (over) return neg ? long(INT32_MIN) : long(INT32_MAX);
  return long(neg ? -v : v);
}

int vtFormatV(VTCHAR* buf, size_t cch, const VTCHAR* fmt, va_list ap) {
  return FormatImpl<VTCHAR>(buf, cch, fmt, ap);
}

int vtFormat(VTCHAR* buf, size_t cch, const VTCHAR* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vtFormatV(buf, cch, fmt, ap);
  va_end(ap);
  return n;
}

int vtFormatAV(char* buf, size_t cch, const char* fmt, va_list ap) {
  return FormatImpl<char>(buf, cch, fmt ? fmt : "", ap);
}

int vtFormatA(char* buf, size_t cch, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vtFormatAV(buf, cch, fmt, ap);
  va_end(ap);
  return n;
}

size_t vtToUtf8(char* dst, size_t cch, const VTCHAR* src) {
  if (!dst) cch = 0;
  Sink<char> out(dst, cch);
  if (src) {
    size_t i = 0;
    char tmp[4];
    while (src[i] && !out.full) {
      char32_t cp;
      i += DecodeUtf16(src + i, src[i + 1] ? 2 : 1, &cp);
      out.PutSeq(tmp, EncodeUtf8(cp, tmp));
    }
  }
  Terminate(out, cch);
  return out.pos;
}

size_t vtFromUtf8(VTCHAR* dst, size_t cch, const char* src) {
  if (!dst) cch = 0;
  Sink<VTCHAR> out(dst, cch);
  if (src) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    size_t i = 0;
    VTCHAR tmp[2];
    while (s[i] && !out.full) {
      size_t avail = 1;
      while (avail < 4 && s[i + avail]) ++avail;
      char32_t cp;
      i += DecodeUtf8(s + i, avail, &cp);
      out.PutSeq(tmp, EncodeUtf16(cp, tmp));
    }
  }
  Terminate(out, cch);
  return out.pos;
}

}  // extern "C"

namespace vt {

std::string ToUtf8(vt::StringView s) {
  std::string r;
  r.reserve(s.size());
  char tmp[4];
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += DecodeUtf16(s.data() + i, s.size() - i, &cp);
    r.append(tmp, EncodeUtf8(cp, tmp));
  }
  return r;
}

vt::String FromUtf8(std::string_view s) {
  vt::String r;
  r.reserve(s.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  VTCHAR tmp[2];
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    i += DecodeUtf8(p + i, s.size() - i, &cp);
    r.append(tmp, EncodeUtf16(cp, tmp));
  }
  return r;
}

}  // namespace vt
