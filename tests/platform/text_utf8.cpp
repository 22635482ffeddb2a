// UTF-16 <-> UTF-8 conversion: round trips, replacement of ill-formed
// input, and buffers that never end inside a sequence.
#include <vplat/vtext.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Converts text between UTF-16 and UTF-8 and checks both the allocating functions and the ones
// that fill a caller's buffer. The samples cover sequences of one to four bytes, including values
// at the edges of those lengths. Later tests feed ill-formed input and then try buffer sizes from
// 0 to past the full length.
const std::u16string kSamples[] = {
    u"",
    u"plain ASCII",
    u"\u00e9t\u00e9 \u20ac \uFFFF \u0800 \u07FF",
    u"\U0001D11E clef, \U0010FFFF last, \U00010000 first",
    u"mix \u00e9\U0001F600\u4e2d",
};

TEST(TextUtf8, RoundTripsThroughStringsAndBuffers) {
  for (const auto& s : kSamples) {
    std::string u8 = vt::ToUtf8(s);
    EXPECT_EQ(vt::FromUtf8(u8), s);
    char b8[256];
    char16_t b16[256];
    // The returned count leaves out the terminator, so it equals the string's size.
    EXPECT_EQ(vtToUtf8(b8, sizeof b8, s.c_str()), u8.size());
    EXPECT_EQ(std::string(b8), u8);
    EXPECT_EQ(vtFromUtf8(b16, 256, b8), s.size());
    EXPECT_EQ(std::u16string(b16), s);
  }
  EXPECT_EQ(vt::ToUtf8(u"\U0001D11E"), "\xF0\x9D\x84\x9E");
  EXPECT_EQ(vt::ToUtf8(u"\u00e9"), "\xC3\xA9");
}

TEST(TextUtf8, IllFormedInputBecomesReplacement) {
  const char16_t hiOnly[] = {u'a', 0xD83D, 0};
  const char16_t loOnly[] = {0xDE00, u'b', 0};
  const char16_t reversed[] = {0xDE00, 0xD83D, 0};
  EXPECT_EQ(vt::ToUtf8(hiOnly), "a\xEF\xBF\xBD");
  EXPECT_EQ(vt::ToUtf8(loOnly), "\xEF\xBF\xBD" "b");
  EXPECT_EQ(vt::ToUtf8(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
  char b[16];
  // One byte for the letter and three for U+FFFD make 4.
  EXPECT_EQ(vtToUtf8(b, 16, hiOnly), 4u);
  EXPECT_STREQ(b, "a\xEF\xBF\xBD");
  // A string view ending in a high half.
  EXPECT_EQ(vt::ToUtf8(std::u16string_view(u"\U0001D11E", 1)), "\xEF\xBF\xBD");

  // In these cases a sequence that starts well but is cut short gives one U+FFFD, while in a
  // sequence that is never valid the bytes are replaced one by one.
  struct Case {
    const char* in;
    std::u16string out;
  } cases[] = {
      {"\x80", u"\uFFFD"},                   // lone continuation byte
      {"\xC0\x80", u"\uFFFD\uFFFD"},         // overlong NUL
      {"\xE0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82" "A", u"\uFFFDA"},          // cut sequence: one replacement
      {"\xF0\x9D\x84", u"\uFFFD"},
      {"\xFF" "z", u"\uFFFDz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(vt::FromUtf8(c.in), c.out);
    char16_t w[16];
    EXPECT_EQ(vtFromUtf8(w, 16, c.in), c.out.size());
    EXPECT_EQ(std::u16string(w), c.out);
  }
}

TEST(TextUtf8, BuffersNeverEndInsideASequence) {
  // Characters of 1, 2, 3, 4, 1 and 4 bytes: 15 bytes in UTF-8 and 8 units in UTF-16, so cuts fall
  // at different places inside sequences.
  const std::u16string s = u"a\u00e9\u20ac\U0001D11Eb\U0001F600";
  const std::string u8 = vt::ToUtf8(s);
  for (size_t cch = 0; cch <= u8.size() + 2; ++cch) {
    SCOPED_TRACE(cch);
    // Four units beyond the stated size act as a guard and must keep their value.
    std::vector<char> b(cch + 4, 'G');
    size_t n = vtToUtf8(b.data(), cch, s.c_str());
    for (size_t i = cch; i < b.size(); ++i) ASSERT_EQ(b[i], 'G');
    if (cch == 0) {
      EXPECT_EQ(n, 0u);
      continue;
    }
    // Strictly less, because one unit is kept for the terminator.
    ASSERT_LT(n, cch);
    EXPECT_EQ(b[n], 0);
    std::string got(b.data(), n);
    EXPECT_EQ(got, u8.substr(0, n));
    // A cut sequence would turn into U+FFFD on the way back and no longer match.
    EXPECT_EQ(vt::ToUtf8(vt::FromUtf8(got)), got);
    // At most 3 bytes may go unused, as the longest sequence has 4. With cch 10, 9 bytes are free,
    // but the first three characters take 6 and the next needs 4, so n is 6.
    EXPECT_LE(std::min(u8.size(), cch - 1) - n, 3u);
  }
  for (size_t cch = 0; cch <= s.size() + 2; ++cch) {
    SCOPED_TRACE(cch);
    std::vector<char16_t> b(cch + 4, u'G');
    size_t n = vtFromUtf8(b.data(), cch, u8.c_str());
    for (size_t i = cch; i < b.size(); ++i) ASSERT_EQ(b[i], u'G');
    if (cch == 0) {
      EXPECT_EQ(n, 0u);
      continue;
    }
    ASSERT_LT(n, cch);
    EXPECT_EQ(std::u16string(b.data(), n), s.substr(0, n));
    if (n) {
      EXPECT_FALSE(b[n - 1] >= 0xD800 && b[n - 1] <= 0xDBFF) << "cut inside a pair";
    }
    // Only a surrogate pair can fail to fit with room left, so at most one unit goes unused.
    EXPECT_LE(std::min(s.size(), cch - 1) - n, 1u);
  }
}

}  // namespace
