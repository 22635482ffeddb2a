// The formatter against the C library's snprintf where the two agree, the
// Windows rules where they do not, and truncation into guarded buffers.
#include <vplat/vtext.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Wide(const char16_t* s) { return vt::ToUtf8(s); }

// Formats with snprintf, vtFormatA and (the same format made wide) vtFormat;
// all three must agree, text and count. Only for formats whose arguments are
// not strings, or whose strings the caller passes narrow with "%hs" marked
// in the wide copy by AgreeNarrowStr.
template <class... A>
void Agree(const char* fmt, A... a) {
  SCOPED_TRACE(fmt);
  char ref[512], got[512];
  int rn = snprintf(ref, sizeof ref, fmt, a...);
  int gn = vtFormatA(got, sizeof got, fmt, a...);
  EXPECT_EQ(std::string(got), std::string(ref));
  EXPECT_EQ(gn, rn);
  std::u16string wfmt = vt::FromUtf8(fmt);
  char16_t w[512];
  int wn = vtFormat(w, 512, wfmt.c_str(), a...);
  EXPECT_EQ(Wide(w), std::string(ref));
  EXPECT_EQ(wn, rn);
}

TEST(TextFormat, IntegersAndCharactersAgreeWithSnprintf) {
  Agree("%d", 0);
  Agree("%d|%i", INT_MIN, INT_MAX);
  Agree("%5d|%-5d|%05d|%+d|% d|%+05d", 42, 42, -42, 5, 5, 5);
  Agree("%.3d|%8.3d|%.0d|%-8.3d|%08.3d", 7, -7, 0, 7, 7);
  Agree("%x|%X|%08X|%#x|%#X|%#x", 0xbeefu, 0xBEEFu, 0xDEADBEEFu, 255u, 255u, 0u);
  Agree("%u|%u", 4294967295u, 0u);
  Agree("%2d|%2d|%2d|%2d", 3, -3, 255, 0);
  Agree("%*d|%-*d|%*d|%.*d|%.*d", 6, 42, 6, 42, -6, 42, 4, 7, -1, 7);
  Agree("%lld|%llu|%llx|%llX", LLONG_MIN, ULLONG_MAX, 0x123456789abcdefULL, 0xFULL);
  Agree("%zu|%zx", size_t(SIZE_MAX), size_t(0x1234));
  Agree("%hd|%hu|%hx|%hhd|%hhu", 70000, 65537, 0x12345678, 200, 300);
  Agree("%c|%5c|%-3c|", 'A', 'b', 'c');
  Agree("100%%|%%");
  // The fixed trace and name layouts, byte for byte.
  Agree("%c %02d:%02d:%02d.%03d %2d", 'r', 9, 5, 7, 42, -3);
  Agree("%c %02d:%02d:%02d.%03d %2d", '<', 23, 59, 59, 999, 255);
  Agree(" %02X| %02X", 0x0A, 0xFF);
  Agree("%04X |%08X|%X", 0x20, 0x1234, 0xABCDEF);
  Agree("VelmorMsgThread(%d)", 31);
  Agree("CLdvEv%08X", 0x12ABu);
}

TEST(TextFormat, NarrowStringsAgreeWithSnprintf) {
  const char* s = "abcdef";
  char ref[128], got[128];
  const char* fmts[] = {"%s", "%10s|", "%-10s|", "%.2s", "%.0s|", "%8.3s|", "%-8.3s|", "%*s|"};
  for (const char* f : fmts) {
    SCOPED_TRACE(f);
    int rn, gn;
    if (f[1] == '*') {
      rn = snprintf(ref, sizeof ref, f, 9, s);
      gn = vtFormatA(got, sizeof got, f, 9, s);
    } else {
      rn = snprintf(ref, sizeof ref, f, s);
      gn = vtFormatA(got, sizeof got, f, s);
    }
    EXPECT_STREQ(got, ref);
    EXPECT_EQ(gn, rn);
  }
}

TEST(TextFormat, WindowsStringWidthRules) {
  char16_t w[128];
  char n[128];
  // Wide format: %s and %ls wide, %hs and %S narrow; the same for %c.
  EXPECT_EQ(vtFormat(w, 128, u"[%s|%ls]", u"wide", u"too"), 10);
  EXPECT_EQ(Wide(w), "[wide|too]");
  EXPECT_EQ(vtFormat(w, 128, u"[%hs|%S]", "narrow", "other"), 14);
  EXPECT_EQ(Wide(w), "[narrow|other]");
  EXPECT_EQ(vtFormat(w, 128, u"[%c%lc%hc%C]", u'x', u'y', 'z', 'q'), 6);
  EXPECT_EQ(Wide(w), "[xyzq]");
  EXPECT_EQ(vtFormat(w, 128, u"[%6s|%-6hs]", u"ab", "cd"), 15);
  EXPECT_EQ(Wide(w), "[    ab|cd    ]");
  EXPECT_EQ(vtFormat(w, 128, u"COM%s:", u"12"), 6);
  EXPECT_EQ(Wide(w), "COM12:");
  EXPECT_EQ(vtFormat(w, 128, u"%s  %hs%04X ", u"r 01:02:03.004  0", "< ", 0x40), 26);
  EXPECT_EQ(Wide(w), "r 01:02:03.004  0  < 0040 ");
  // Narrow format: %s and %hs narrow, %ls and %S wide.
  EXPECT_EQ(vtFormatA(n, 128, "[%ls|%S]", u"wide", u"too"), 10);
  EXPECT_STREQ(n, "[wide|too]");
  EXPECT_EQ(vtFormatA(n, 128, "[%hs|%s]", "a", "b"), 5);
  EXPECT_STREQ(n, "[a|b]");
  EXPECT_EQ(vtFormatA(n, 128, "[%lc%C%c]", u'w', u'v', 'u'), 5);
  EXPECT_STREQ(n, "[wvu]");
}

TEST(TextFormat, NullStringsAndNullCharacter) {
  char16_t w[32];
  char n[32];
  EXPECT_EQ(vtFormat(w, 32, u"%s|%hs", static_cast<const char16_t*>(nullptr),
                     static_cast<const char*>(nullptr)),
            13);
  EXPECT_EQ(Wide(w), "(null)|(null)");
  EXPECT_EQ(vtFormatA(n, 32, "%ls|%s", static_cast<const char16_t*>(nullptr),
                      static_cast<const char*>(nullptr)),
            13);
  EXPECT_STREQ(n, "(null)|(null)");
  // A zero character is one unit of output, as printf writes it.
  EXPECT_EQ(vtFormatA(n, 32, "a%cb", 0), 3);
  EXPECT_EQ(std::string(n, 3), std::string("a\0b", 3));
}

TEST(TextFormat, LongIsThirtyTwoBitsAndWindowsSizes) {
  char n[128];
  // 'l' takes an int-sized argument: a following argument stays in place
  // and the sign of a 32-bit -1 survives.
  EXPECT_EQ(vtFormatA(n, 128, "%ld %lu %08lX %d", -1, 0xFFFFFFFFu, 0xABCu, 7), 24);
  EXPECT_STREQ(n, "-1 4294967295 00000ABC 7");
  vtFormatA(n, 128, "%08lX", 0x1234u);
  EXPECT_STREQ(n, "00001234");
  vtFormatA(n, 128, "%I64d %I64X %I32d %Iu %Ix", INT64_MIN, 0xFEDCBA9876543210ULL, -5,
            size_t(SIZE_MAX), uintptr_t(0xabc));
  EXPECT_STREQ(n, "-9223372036854775808 FEDCBA9876543210 -5 18446744073709551615 abc");
  // Pointers as Windows prints them: upper-case hex to the width of a pointer.
  vtFormatA(n, 128, "%p", reinterpret_cast<void*>(uintptr_t(0xBEEF)));
  EXPECT_EQ(std::string(n), std::string(sizeof(void*) * 2 - 4, '0') + "BEEF");
  char16_t w[64];
  vtFormat(w, 64, u"%I64u|%lld|%zd", 18446744073709551615ULL, -1LL, ptrdiff_t(-2));
  EXPECT_EQ(Wide(w), "18446744073709551615|-1|-2");
}

TEST(TextFormat, PrecisionLimitsCharactersNotSplittingCodePoints) {
  char16_t w[64];
  // The module-name layout: at most 29 characters of a longer name.
  const char16_t* longName = u"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  EXPECT_EQ(vtFormat(w, 32, u"%.29ls", longName), 29);
  EXPECT_EQ(Wide(w), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012");
  EXPECT_EQ(vtFormat(w, 32, u"%.29ls", u"Velmor"), 6);
  // A precision that only reaches a pair's first half stops before it when
  // the text changes width.
  char n[64];
  EXPECT_EQ(vtFormatA(n, 64, "%.2ls|", u"a\U0001D11E"), 2);
  EXPECT_STREQ(n, "a|");
  EXPECT_EQ(vtFormatA(n, 64, "%.3ls|", u"a\U0001D11E"), 6);
  EXPECT_STREQ(n, "a\xF0\x9D\x84\x9E|");
  EXPECT_EQ(vtFormat(w, 64, u"%.2hs|", "a\xC3\xA9"), 2);
  EXPECT_EQ(Wide(w), "a|");
}

TEST(TextFormat, ConversionsUseUtf8) {
  char n[64];
  char16_t w[64];
  EXPECT_EQ(vtFormatA(n, 64, "%ls", u"\u00e9\u20ac\U0001D11E"), 2 + 3 + 4);
  EXPECT_STREQ(n, "\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E");
  // Unpaired halves become U+FFFD.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(vtFormatA(n, 64, "%ls", lone), 1 + 3 + 1 + 3);
  EXPECT_STREQ(n, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  EXPECT_EQ(vtFormat(w, 64, u"%hs", "\xC3\xA9\xF0\x9D\x84\x9E"), 3);
  EXPECT_EQ(std::u16string(w), u"\u00e9\U0001D11E");
  EXPECT_EQ(vtFormatA(n, 64, "%lc", u'\u00e9'), 2);
  EXPECT_STREQ(n, "\xC3\xA9");
  // Width counts units of the output.
  EXPECT_EQ(vtFormatA(n, 64, "%4ls|", u"\u00e9"), 5);
  EXPECT_STREQ(n, "  \xC3\xA9|");
}

TEST(TextFormat, ZeroSizeAndNullBufferWriteNothing) {
  char16_t w[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(vtFormat(w, 0, u"abc"), 0);
  EXPECT_EQ(w[0], u'x');
  EXPECT_EQ(vtFormat(w, 1, u"abc"), 0);
  EXPECT_EQ(w[0], 0);
  EXPECT_EQ(vtFormatA(nullptr, 10, "abc"), 0);
  // A huge width ends at the buffer, quickly, and is not a count overflow.
  char n[16];
  EXPECT_EQ(vtFormatA(n, 16, "%2000000000d", 1), 15);
  EXPECT_EQ(vtFormatA(n, 16, "%99999999999999999999d|%.99999999999999999999d", 1, 2), 15);
  EXPECT_EQ(std::string(n), std::string(15, ' '));
  // A format cut inside a conversion stops there.
  EXPECT_EQ(vtFormatA(n, 16, "ab%-0"), 2);
  EXPECT_STREQ(n, "ab");
}

// Every buffer size from 0 to beyond the line's length: the output is the
// longest prefix that fits, never a unit beyond cch, never half a sequence.
template <class C, class F>
void EveryBufferSize(const std::basic_string<C>& full, F format, size_t maxSeq) {
  for (size_t cch = 0; cch <= full.size() + 2; ++cch) {
    SCOPED_TRACE(cch);
    const C guard = C(0x5A);
    std::vector<C> buf(cch + 8, guard);
    int n = format(buf.data(), cch);
    for (size_t i = cch; i < buf.size(); ++i) ASSERT_EQ(buf[i], guard) << "overrun at " << i;
    if (cch == 0) {
      EXPECT_EQ(n, 0);
      continue;
    }
    ASSERT_GE(n, 0);
    ASSERT_LT(size_t(n), cch);
    EXPECT_EQ(buf[n], C(0));
    EXPECT_EQ(std::basic_string<C>(buf.data(), n), full.substr(0, n));
    // Not cut earlier than the last whole sequence that fits.
    size_t fit = std::min(full.size(), cch - 1);
    EXPECT_LE(fit - size_t(n), maxSeq - 1);
    if constexpr (sizeof(C) == 1) {
      std::string s(buf.data(), n);
      EXPECT_EQ(vt::ToUtf8(vt::FromUtf8(s)), s) << "cut inside a UTF-8 sequence";
    } else {
      if (n > 0) {
        EXPECT_FALSE(buf[n - 1] >= 0xD800 && buf[n - 1] <= 0xDBFF);
      }
    }
  }
}

TEST(TextFormat, TruncatesAtEveryBufferSize) {
  const char16_t* text = u"LON1 interface \u00e9\U0001D11E and a long description text";
  auto wide = [&](char16_t* b, size_t cch) {
    return vtFormat(b, cch, u"%c %02d:%02d:%02d.%03d %2d  %s\r\n", u'o', 12, 34, 56, 789, -1, text);
  };
  char16_t ref[256];
  int rn = wide(ref, 256);
  EveryBufferSize<char16_t>(std::u16string(ref, rn), wide, 2);

  auto narrow = [&](char* b, size_t cch) {
    return vtFormatA(b, cch, "%s  %hs%04X  %ls %02X", "o 12:34:56.789 -1", "> ", 0x20, text, 0xAB);
  };
  char nref[256];
  int nn = narrow(nref, 256);
  EveryBufferSize<char>(std::string(nref, nn), narrow, 4);
  // A narrow string passed through whole keeps the same guarantee.
  auto pass = [&](char* b, size_t cch) { return vtFormatA(b, cch, "x%sy", "\xE2\x82\xAC\xE2\x82\xAC"); };
  EveryBufferSize<char>(std::string("x\xE2\x82\xAC\xE2\x82\xACy"), pass, 3);
}

}  // namespace
