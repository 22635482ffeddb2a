// UTF-16 string helpers and vtToLong.
#include <vplat/vtext.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the UTF-16 helpers with fixed inputs: bounded copy and append, comparison, search, and
// number parsing. Buffer sizes count the terminator, so a copy into 4 units keeps 3 characters.
// Marker characters outside the permitted range show that nothing was written there, and a size of
// 0 leaves even the first unit alone.
TEST(TextString, CopyAndCatStayInsideTheBuffer) {
  char16_t b[8];
  for (auto& c : b) c = u'#';
  vtCopyN(b, 4, u"abcdef");
  EXPECT_EQ(std::u16string(b), u"abc");
  EXPECT_EQ(b[4], u'#');
  vtCopyN(b, 1, u"abc");
  EXPECT_EQ(b[0], 0);
  b[0] = u'#';
  vtCopyN(b, 0, u"abc");
  EXPECT_EQ(b[0], u'#');

  char16_t c[8] = u"ab";
  // With 2 of 8 units used and one kept for the terminator, 5 more fit, giving "abcdefg".
  vtCatN(c, 8, u"cdefghij");
  EXPECT_EQ(std::u16string(c), u"abcdefg");
  vtCatN(c, 8, u"x");  // already full
  EXPECT_EQ(std::u16string(c), u"abcdefg");
  // A buffer without a terminator inside cch is left as it is.
  char16_t d[4] = {u'a', u'b', u'c', u'd'};
  vtCatN(d, 4, u"x");
  EXPECT_EQ(std::u16string(d, 4), u"abcd");
  EXPECT_EQ(vtLen(u"hello"), 5u);
  EXPECT_EQ(vtLen(u""), 0u);
}

TEST(TextString, CompareAndSearch) {
  EXPECT_EQ(vtCmp(u"abc", u"abc"), 0);
  EXPECT_LT(vtCmp(u"ab", u"abc"), 0);
  EXPECT_GT(vtCmp(u"b", u"abc"), 0);
  EXPECT_LT(vtCmp(u"a", u"\uFFFF"), 0);  // code units compare unsigned
  // The limit of 3 stops before the differing fourth character; with 4 the order shows.
  EXPECT_EQ(vtCmpN(u"abcX", u"abcY", 3), 0);
  EXPECT_LT(vtCmpN(u"abcX", u"abcY", 4), 0);
  EXPECT_EQ(vtCmpN(u"ab", u"ab", 10), 0);
  EXPECT_EQ(vtCmpI(u"HKEY_Local_Machine", u"hkey_local_MACHINE"), 0);
  EXPECT_LT(vtCmpI(u"abc", u"ABD"), 0);
  EXPECT_NE(vtCmpI(u"\u00e9", u"\u00c9"), 0);  // ASCII only

  const char16_t* s = u"a\\b\\c";
  EXPECT_EQ(vtChr(s, u'\\'), s + 1);
  EXPECT_EQ(vtRChr(s, u'\\'), s + 3);
  EXPECT_EQ(vtChr(s, u'z'), nullptr);
  EXPECT_EQ(vtRChr(s, u'z'), nullptr);
  // Searching for 0 finds the terminator, at index 5 of this 5-character string, from either
  // direction.
  EXPECT_EQ(vtChr(s, 0), s + 5);
  EXPECT_EQ(vtRChr(s, 0), s + 5);
}

TEST(TextString, ToLongFollowsWcstol) {
  struct Case {
    const char16_t* text;
    int base;
    long value;
    // Offset at which parsing stopped. For "  \t-42xyz" it is 6: three blanks, the sign and two
    // digits. With no number it is 0, even if blanks or a sign came first.
    size_t endAt;
  } cases[] = {
      {u"123", 10, 123, 3},
      {u"  \t-42xyz", 10, -42, 6},
      {u"+7", 10, 7, 2},
      {u"", 10, 0, 0},
      {u"   ", 10, 0, 0},      // no digit: end stays at the start
      {u"-", 10, 0, 0},
      {u"abc", 10, 0, 0},
      {u"ff", 16, 255, 2},
      {u"0x1F", 16, 31, 4},
      {u"0X1f", 0, 31, 4},
      {u"0x", 16, 0, 1},       // the "0" alone is the number
      {u"0xg", 0, 0, 1},
      {u"017", 0, 15, 3},
      {u"019", 0, 1, 2},
      {u"99", 0, 99, 2},
      {u"2147483647", 10, 2147483647L, 10},
      {u"2147483648", 10, 2147483647L, 10},  // saturates at 32 bits
      {u"-2147483648", 10, -2147483647L - 1, 11},
      {u"-99999999999999999999", 10, -2147483647L - 1, 21},
      {u"FFFFFFFF", 16, 2147483647L, 8},
      {u"12", 1, 0, 0},        // invalid base
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(vt::ToUtf8(c.text));
    char16_t* end = nullptr;
    EXPECT_EQ(vtToLong(c.text, &end, c.base), c.value);
    EXPECT_EQ(size_t(end - c.text), c.endAt);
  }
  // The end pointer is optional.
  EXPECT_EQ(vtToLong(u"55", nullptr, 10), 55);
}

}  // namespace
