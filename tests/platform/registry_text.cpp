// REGEDIT4 text and files: what they set and delete, what is refused (with
// nothing applied), and truncated or mutated input that must never crash.
#include <vplat/testing.h>
#include <vplat/vtext.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Feeds REGEDIT4 text to the loader, as strings and as files, and looks at the resulting tree
// through the registry calls. A load is all or nothing: accepted text is applied line by line on
// top of what is there, and refused text must leave no trace. The tree is shared by the process,
// so it is reset around each test, and again inside loops where an earlier round could hide a
// failure. The helpers read values back whole, with their type, so that a missing value can be
// told from an empty one.
class RegistryText : public ::testing::Test {
 protected:
  void SetUp() override { PlatRegistryReset(); }
  void TearDown() override { PlatRegistryReset(); }

  // The value as (type, bytes), or type ~0 when missing.
  static std::pair<DWORD, std::vector<BYTE>> Get(HKEY root, const char16_t* key,
                                                 const char16_t* name) {
    HKEY k;
    // A missing key and a missing value give the same result; Exists tells whether the key is
    // there.
    if (RegOpenKeyExW(root, key, 0, 0, &k) != ERROR_SUCCESS) return {~DWORD(0), {}};
    DWORD type = 0, size = 0;
    std::vector<BYTE> data;
    // Asks for the size first and then reads into a buffer of just that size. A value of no bytes
    // keeps its real type and returns an empty vector.
    if (RegQueryValueExW(k, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      data.resize(size);
      RegQueryValueExW(k, name, nullptr, &type, data.data(), &size);
    } else {
      type = ~DWORD(0);
    }
    RegCloseKey(k);
    return {type, data};
  }
  static std::u16string Str(HKEY root, const char16_t* key, const char16_t* name) {
    auto [type, data] = Get(root, key, name);
    EXPECT_EQ(type, DWORD(REG_SZ));
    if (data.size() < 2) return u"<bad>";
    // The OR of the last two bytes is 0 only if both are, which is a 16-bit terminator.
    EXPECT_EQ(data[data.size() - 1] | data[data.size() - 2], 0) << "REG_SZ without terminator";
    // Drops the terminator: "LON" is stored in 8 bytes, and 8 / 2 - 1 leaves 3 characters.
    return std::u16string(reinterpret_cast<const char16_t*>(data.data()), data.size() / 2 - 1);
  }
  static DWORD Dword(HKEY root, const char16_t* key, const char16_t* name) {
    auto [type, data] = Get(root, key, name);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    DWORD v = 0;
    // Data of another size is not copied, and the result stays 0.
    if (data.size() == 4) std::memcpy(&v, data.data(), 4);
    return v;
  }
  static bool Exists(HKEY root, const char16_t* key) {
    HKEY k;
    if (RegOpenKeyExW(root, key, 0, 0, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  // True when no root has a subkey or an unnamed value: nothing was applied.
  static bool Empty() {
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
      // A name too long for this buffer gives ERROR_MORE_DATA, which also counts as not empty.
      char16_t name[300];
      DWORD cch = 300;
      if (RegEnumKeyExW(root, 0, name, &cch, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_NO_MORE_ITEMS)
        return false;
      if (RegQueryValueExW(root, nullptr, nullptr, nullptr, nullptr, nullptr) != ERROR_FILE_NOT_FOUND)
        return false;
    }
    return true;
  }
};

TEST_F(RegistryText, LoadsKeysValuesAndDeletions) {
  const char* text =
      "REGEDIT4\r\n"
      "\r\n"
      "; the interface of the test bench\r\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\LON1]\r\n"
      "\"Prefix\"=\"LON\"\r\n"
      "\"Index\"=dword:0000abcd\r\n"
      "@=\"unnamed\"\r\n"
      "\"Path\"=\"C:\\\\dir\\\\\\\"q\\\"\"\r\n"
      "\"Blob\"=hex:01,02,ff,\\\r\n"
      "  0a,0B\r\n"
      "\"Empty\"=hex:\r\n"
      "\"Gone\"=dword:1\r\n"
      "\"Gone\"=-\r\n"
      "\"Utf8\"=\"\xC3\xA9\xF0\x9D\x84\x9E\"\r\n"
      "\"Wide\"=hex(2):41,00,00,00\r\n"
      "[HKEY_CURRENT_USER\\Software\\Other]\n"
      "\"x\"=dword:FFFFFFFF\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Old\\Sub]\n"
      "\"y\"=dword:2\n"
      "[-HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Old]\n";
  // The text mixes both kinds of line end, and its lines take effect in order, so a later line can
  // undo an earlier one.
  ASSERT_TRUE(PlatRegistryLoadText(text));
  const char16_t* lon = u"Drivers\\BuiltIn\\LON1";
  EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, lon, u"prefix"), u"LON");
  EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, lon, u"Index"), 0xabcdu);
  EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, lon, nullptr), u"unnamed");
  // In the file a backslash and a quote inside a string are each escaped by a backslash, so the
  // three backslashes and quote after "dir" stand for one backslash and one quote.
  EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, lon, u"Path"), u"C:\\dir\\\"q\"");
  // The backslash at the end of the line continues the list on the next one, whose indent is
  // skipped; hex digits may be of either case.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, lon, u"Blob"),
            (std::pair<DWORD, std::vector<BYTE>>{REG_BINARY, {1, 2, 0xff, 0x0a, 0x0b}}));
  // A hex list with nothing in it makes a value of zero bytes, which is not the same as no value.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, lon, u"Empty"),
            (std::pair<DWORD, std::vector<BYTE>>{REG_BINARY, {}}));
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, lon, u"Gone").first, ~DWORD(0));
  // Four UTF-8 bytes become one character outside the 16-bit range, held as a surrogate pair, so
  // the string has three units for two characters.
  EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, lon, u"Utf8"), u"\u00e9\U0001D11E");
  // The number in the brackets of hex(2) is stored as the type.
  EXPECT_EQ(Get(HKEY_LOCAL_MACHINE, lon, u"Wide").first, 2u);
  EXPECT_EQ(Dword(HKEY_CURRENT_USER, u"Software\\Other", u"x"), 0xFFFFFFFFu);
  // Deleting "Old" took its subkey "Sub" along, and the key above stays.
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn\\Old"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, u"Drivers\\BuiltIn"));

  // A second text merges into what is there.
  ASSERT_TRUE(PlatRegistryLoadText("[HKEY_LOCAL_MACHINE\\drivers\\builtin\\lon1]\n\"Index\"=dword:2\n"));
  EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, lon, u"Index"), 2u);
  EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, lon, u"Prefix"), u"LON");
}

TEST_F(RegistryText, HeaderVariants) {
  // No header, either of the two known ones, a UTF-8 byte order mark before it, or a comment line
  // before it.
  for (const char* header : {"", "REGEDIT4\n", "Windows Registry Editor Version 5.00\r\n",
                             "\xEF\xBB\xBFREGEDIT4\n", "; comment first\nREGEDIT4\n"}) {
    SCOPED_TRACE(header);
    // Without this, the value left by the round before would satisfy the check.
    PlatRegistryReset();
    std::string text = std::string(header) + "[HKEY_LOCAL_MACHINE\\K]\n\"v\"=dword:7\n";
    ASSERT_TRUE(PlatRegistryLoadText(text.c_str()));
    EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, u"K", u"v"), 7u);
  }
  // Empty text is a valid load that changes nothing; a null pointer is a failure.
  EXPECT_TRUE(PlatRegistryLoadText(""));
  EXPECT_FALSE(PlatRegistryLoadText(nullptr));
}

// Each of these follows a valid key and value; the whole text is refused and
// nothing of it appears.
TEST_F(RegistryText, MalformedTextIsRefusedWhole) {
  const char* bad[] = {
      "junk line",
      "REGEDIT4",                         // a header only as the first line
      "[HKEY_NOWHERE\\X]",                // unknown root
      "[HKEY_LOCAL_MACHINE\\X",           // no closing bracket
      "[]",
      "[-HKEY_LOCAL_MACHINE]",            // a whole root cannot go
      "\"v\"=dword:123456789",            // nine digits
      "\"v\"=dword:",
      "\"v\"=dword:12g4",
      "\"v\"=hex:1,,2",
      "\"v\"=hex:123",
      "\"v\"=hex:zz",
      "\"v\"=hex(:01",
      "\"v\"=\"unterminated",
      "\"v\"=\"bad escape \\n\"",
      "\"v\"=\"text\" trailing",
      "\"v\"",
      "\"v\"=",
      "\"v\"=word:1",
      "\"unterminated=dword:1",
      "@",
      "[-HKEY_LOCAL_MACHINE\\Gone]\n\"v\"=dword:1",  // a value with no open key
  };
  for (const char* tail : bad) {
    SCOPED_TRACE(tail);
    PlatRegistryReset();
    // The tail comes right after an open key, so a malformed value line is refused for its own
    // fault and not for lack of a key. "Good" and "ok" are valid and would show up if lines were
    // applied as they are read.
    std::string text = std::string("REGEDIT4\n[HKEY_LOCAL_MACHINE\\Good]\n\"ok\"=dword:1\n") + tail + "\n";
    EXPECT_FALSE(PlatRegistryLoadText(text.c_str()));
    EXPECT_TRUE(Empty());
  }
  // A value before any key.
  EXPECT_FALSE(PlatRegistryLoadText("REGEDIT4\n\"v\"=dword:1\n"));
  EXPECT_TRUE(Empty());
}

// Every prefix of a valid file, and many randomly damaged copies, are either
// loaded or refused with nothing applied; none crashes or hangs.
TEST_F(RegistryText, TruncatedAndMutatedInputNeverCrashes) {
  const std::string good =
      "REGEDIT4\r\n"
      "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\LON1]\r\n"
      "\"Prefix\"=\"L\\\\O\\\"N\"\r\n"
      "\"Index\"=dword:0000abcd\r\n"
      "@=\"unnamed\"\r\n"
      "\"Blob\"=hex(3):01,02,ff,\\\r\n"
      "  0a,0B\r\n"
      "\"Gone\"=-\r\n"
      "; comment\r\n"
      "[-HKEY_LOCAL_MACHINE\\Drivers\\Old]\r\n"
      "[HKEY_USERS\\x]\n@=dword:1\n";
  // Damage may happen to leave valid text, so being accepted is no failure. Only refused text is
  // checked, and it must have left the tree empty.
  auto check = [&](const std::string& text) {
    PlatRegistryReset();
    if (!PlatRegistryLoadText(text.c_str())) {
      EXPECT_TRUE(Empty()) << "refused text was partly applied: " << text;
    }
  };
  // Runs from the empty text to the whole one, both included, so the cut falls once at each byte,
  // also inside escapes, numbers and the continued line.
  for (size_t n = 0; n <= good.size(); ++n) check(good.substr(0, n));
  // The fixed seed gives the same 3000 texts on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // The literal is split after \xFF because the "0a" that follows would otherwise be read as more
  // digits of that escape.
  const char alphabet[] = "[]\\\"=@;-:,\r\n \x80\xFF" "0aZhexdword(";
  for (int i = 0; i < 3000; ++i) {
    std::string m = good;
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % m.size();
      switch (rng() % 3) {
        // The - 1 leaves out the terminating zero, which would cut the text short at that point.
        case 0: m[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        // Takes out one to three bytes; near the end, erase stops at the last one.
        case 1: m.erase(at, 1 + rng() % 3); break;
        default: m.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      }
      // The next edit takes a remainder by the size, which must not be zero.
      if (m.empty()) m = "x";
    }
    check(m);
  }
}

// A file with the given bytes that exists as long as the object does. The pointer from path() is
// good for that time only.
class TempFile {
 public:
  explicit TempFile(const std::string& bytes) {
    // A writable array, because mkstemp puts the real name in place of the X characters; the path
    // is therefore copied after the call.
    char tmpl[] = "/tmp/velmor_reg_XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    path_ = tmpl;
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fd);
  }
  ~TempFile() { unlink(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

TEST_F(RegistryText, LoadsFilesInUtf8AndUtf16) {
  TempFile utf8("REGEDIT4\n[HKEY_LOCAL_MACHINE\\F]\n\"v\"=\"\xC3\xA9\"\n");
  ASSERT_TRUE(PlatRegistryLoadFile(utf8.path()));
  EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, u"F", u"v"), u"\u00e9");

  std::u16string wide = u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\G]\r\n\"w\"=dword:00000005\r\n";
  // The byte order mark of little-endian UTF-16. The loop writes the low byte of each unit first
  // to match: "W", 0x0057, becomes 57 00.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : wide) {
    bytes.push_back(char(c & 0xFF));
    bytes.push_back(char(c >> 8));
  }
  TempFile utf16(bytes);
  ASSERT_TRUE(PlatRegistryLoadFile(utf16.path()));
  EXPECT_EQ(Dword(HKEY_LOCAL_MACHINE, u"G", u"w"), 5u);

  TempFile broken("REGEDIT4\n[HKEY_LOCAL_MACHINE\\H]\n\"v\"=dword:zz\n");
  EXPECT_FALSE(PlatRegistryLoadFile(broken.path()));
  // The key line itself was valid, but the bad value after it keeps the key from being created.
  EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, u"H"));
  EXPECT_FALSE(PlatRegistryLoadFile("/nonexistent/dir/file.reg"));
  EXPECT_FALSE(PlatRegistryLoadFile(nullptr));
}

// A chain of keys deeper than any stack could descend, deleted by a "[-...]"
// line, by RegDeleteKeyW, and by a reset: each walks it without recursion.
TEST_F(RegistryText, DeepChainsAreDeletedWithoutRecursion) {
  constexpr int kDepth = 100000;
  std::string path = "HKEY_LOCAL_MACHINE";
  // Adds two characters a level, so the key path alone is over 200,000 characters long.
  for (int i = 0; i < kDepth; ++i) path += "\\k";
  const std::string deep = "REGEDIT4\n[" + path + "]\n\"v\"=dword:00000007\n";
  // Builds the chain and deletes it within one load.
  ASSERT_TRUE(PlatRegistryLoadText((deep + "[-HKEY_LOCAL_MACHINE\\k]\n").c_str()));
  EXPECT_TRUE(Empty());

  ASSERT_TRUE(PlatRegistryLoadText(deep.c_str()));
  HKEY k;
  // Opens the third key of the chain, so that a handle is held in the middle of what is deleted
  // next.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"k\\k\\k", 0, 0, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"k"), ERROR_SUCCESS);
  EXPECT_TRUE(Empty());
  // A handle into the deleted chain fails, and its key is freed at the close.
  EXPECT_EQ(RegQueryValueExW(k, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);

  // Loads the chain once more, since the deletion above has removed it, and leaves this one to the
  // reset.
  ASSERT_TRUE(PlatRegistryLoadText(deep.c_str()));
  PlatRegistryReset();
  EXPECT_TRUE(Empty());
}

}  // namespace
