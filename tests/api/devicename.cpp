// Device names taken apart: kinds, ports, baud rates and stream device names,
// as a table of names.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "conn/connection.h"
#include "api/devicename.h"

namespace {

// Runs ParseDeviceName over a table of names and compares its result code and the fields it filled
// in. Each row holds a name and what should come of it, and the parameterised test makes one case
// of each row with a fresh sDeviceName. Fields are compared only as far as the parse got, so the
// zeros in failing rows are fillers. Two separate tests cover what a row cannot express: the cut
// after 63 characters and the texts kept for tracing.
struct NameCase {
  const char16_t* name;
  eNameResult result;
  BYTE kind;
  DWORD port;  // serial, when valid
  DWORD baud;  // serial, when valid
};
// gtest finds this by argument-dependent lookup and prints the name for a failing case; without it
// the struct would show up as raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << vt::ToUtf8(c.name); }

class DeviceNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(DeviceNames, AreTakenApart) {
  const NameCase& c = GetParam();
  sDeviceName parsed;
  ASSERT_EQ(ParseDeviceName(c.name, &parsed), c.result);
  // Without a recognised prefix there is no kind to compare. The later failures still carry one:
  // "SLTA/0" gives NAME_BAD_PORT together with KIND_SLTA.
  if (c.result == NAME_NO_SLASH || c.result == NAME_UNKNOWN_KIND) return;
  EXPECT_EQ(parsed.nKind, c.kind);
  if (c.result == NAME_OK && c.kind != KIND_NATIVE) {
    EXPECT_EQ(parsed.nPort, c.port);
    EXPECT_EQ(parsed.dwBaud, c.baud);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceNames,
    ::testing::Values(
        // Kinds: compared exactly, in front of the first '/'.
        NameCase{u"SLTA/1", NAME_OK, KIND_SLTA, 1, 19200}, NameCase{u"LPS/2:38400", NAME_OK, KIND_LPS, 2, 38400},
        NameCase{u"LDV/LON1:", NAME_OK, KIND_NATIVE, 0, 0}, NameCase{u"MIP/LON1", NAME_OK, KIND_NATIVE, 0, 0},
        NameCase{u"LDV", NAME_NO_SLASH, 0, 0, 0}, NameCase{u"", NAME_NO_SLASH, 0, 0, 0},
        NameCase{u"slta/1", NAME_UNKNOWN_KIND, 0, 0, 0}, NameCase{u"/LON1:", NAME_UNKNOWN_KIND, 0, 0, 0},
        // Ports: 1 to 255, decimal, no leading zero.
        NameCase{u"SLTA/255", NAME_OK, KIND_SLTA, 255, 19200}, NameCase{u"SLTA/256", NAME_BAD_PORT, KIND_SLTA, 0, 0},
        NameCase{u"SLTA/0", NAME_BAD_PORT, KIND_SLTA, 0, 0}, NameCase{u"SLTA/01", NAME_BAD_PORT, KIND_SLTA, 0, 0},
        NameCase{u"SLTA/", NAME_BAD_PORT, KIND_SLTA, 0, 0}, NameCase{u"SLTA/abc", NAME_BAD_PORT, KIND_SLTA, 0, 0},
        NameCase{u"LPS/../x:9600", NAME_BAD_PORT, KIND_LPS, 0, 0},
        NameCase{u"SLTA/1/2", NAME_BAD_PORT, KIND_SLTA, 0, 0},
        // Baud rates: plain decimal digits, not 0, within 32 bits.
        NameCase{u"SLTA/4:115200", NAME_OK, KIND_SLTA, 4, 115200},
        NameCase{u"SLTA/4:4294967295", NAME_OK, KIND_SLTA, 4, 4294967295u},
        NameCase{u"SLTA/4:", NAME_BAD_BAUD, KIND_SLTA, 0, 0}, NameCase{u"SLTA/4:abc", NAME_BAD_BAUD, KIND_SLTA, 0, 0},
        NameCase{u"SLTA/4:0", NAME_BAD_BAUD, KIND_SLTA, 0, 0}, NameCase{u"SLTA/4:-19200", NAME_BAD_BAUD, KIND_SLTA, 0, 0},
        NameCase{u"SLTA/4:+19200", NAME_BAD_BAUD, KIND_SLTA, 0, 0},
        NameCase{u"SLTA/4: 19200", NAME_BAD_BAUD, KIND_SLTA, 0, 0},
        NameCase{u"SLTA/4:19200x", NAME_BAD_BAUD, KIND_SLTA, 0, 0},
        NameCase{u"SLTA/4:4294967296", NAME_BAD_BAUD, KIND_SLTA, 0, 0},
        NameCase{u"SLTA/4:99999999999", NAME_BAD_BAUD, KIND_SLTA, 0, 0},
        NameCase{u"LPS/4:9600:1", NAME_BAD_BAUD, KIND_LPS, 0, 0},
        // Stream devices: three letters, one digit, a colon, nothing more.
        NameCase{u"LDV/lon1:", NAME_OK, KIND_NATIVE, 0, 0}, NameCase{u"LDV/LON1", NAME_BAD_DEVICE, KIND_NATIVE, 0, 0},
        NameCase{u"LDV//tmp/x.txt", NAME_BAD_DEVICE, KIND_NATIVE, 0, 0},
        NameCase{u"LDV/NONE1:", NAME_BAD_DEVICE, KIND_NATIVE, 0, 0},
        NameCase{u"LDV/LON12:", NAME_BAD_DEVICE, KIND_NATIVE, 0, 0},
        NameCase{u"LDV/LON1:x", NAME_BAD_DEVICE, KIND_NATIVE, 0, 0},
        NameCase{u"LDV/", NAME_BAD_DEVICE, KIND_NATIVE, 0, 0}));

TEST(DeviceName, OnlyTheFirst63CharactersAreRead) {
  // The rate's last digit lies behind the cut: 63 characters end in "1920".
  std::u16string name = u"SLTA/1:";
  // The prefix takes 7 characters, so 52 zeros and "19200" make 64 in all. The cut drops the final
  // 0, leaving zeros followed by 1920; leading zeros are thus accepted in a rate, unlike in a
  // port.
  name += std::u16string(63 - name.size() - 4, u'0') + u"19200";
  sDeviceName parsed;
  ASSERT_EQ(ParseDeviceName(name.c_str(), &parsed), NAME_OK);
  EXPECT_EQ(parsed.dwBaud, 1920u);
  // The slash is character 64 here, so it is cut off and the name counts as having none.
  const std::u16string noSlash = std::u16string(63, u'A') + u"/1";
  EXPECT_EQ(ParseDeviceName(noSlash.c_str(), &parsed), NAME_NO_SLASH);
}

TEST(DeviceName, KeepsTheTextsThatAFailureIsTracedWith) {
  sDeviceName parsed;
  // Both parts are bad; the port is judged first, so its code is the one returned.
  ASSERT_EQ(ParseDeviceName(u"SLTA/abc:xyz", &parsed), NAME_BAD_PORT);
  EXPECT_EQ(std::u16string(parsed.szDevice), u"abc");
  ASSERT_EQ(ParseDeviceName(u"LPS/3:12a", &parsed), NAME_BAD_BAUD);
  EXPECT_EQ(std::u16string(parsed.szBaud), u"12a");
  // MIP takes free text behind the slash, without the stream device pattern.
  ASSERT_EQ(ParseDeviceName(u"MIP/any text", &parsed), NAME_OK);
  EXPECT_EQ(std::u16string(parsed.szDevice), u"any text");
  EXPECT_EQ(parsed.nAccessMode, 1);
}

}  // namespace
