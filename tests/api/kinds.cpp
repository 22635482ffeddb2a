// The kind table: each device-name kind finds its row through the name
// parser, and the row's longest message is where ldv_write's refusal and
// the protocols' framing test draw the line.
#include <gtest/gtest.h>

#include <vector>

#include "conn/connection.h"
#include "api/devicename.h"
#include "api/kinds.h"
#include "serial/framing.h"

namespace {

TEST(KindTable, EachKindIsOneRowFoundByItsPrefix) {
  struct Row {
    const char16_t* name;
    const char16_t* prefix;
    BYTE kind;
    eNameForm form;
    WORD maxMessage;  // 0: written straight to the driver
    bool described;   // a fixed description suffix
  };
  const Row rows[] = {
      {u"LDV/LON1:", u"LDV", KIND_NATIVE, NAME_FORM_STREAM, 0, false},
      {u"MIP/LON1", u"MIP", KIND_NATIVE, NAME_FORM_LIBRARY, 0, false},
      {u"SLTA/1", u"SLTA", KIND_SLTA, NAME_FORM_PORT, SLTA_MAX_MESSAGE, true},
      {u"LPS/2:38400", u"LPS", KIND_LPS, NAME_FORM_PORT, LPS_MAX_MESSAGE, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(vt::ToUtf8(r.name));
    sDeviceName parsed;
    ASSERT_EQ(ParseDeviceName(r.name, &parsed), NAME_OK);
    const sKind* kind = FindKind(r.prefix);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(parsed.pKind, kind);
    EXPECT_EQ(kind->nKind, r.kind);
    EXPECT_EQ(kind->nForm, r.form);
    EXPECT_EQ(kind->nMaxMessage, r.maxMessage);
    EXPECT_EQ(kind->szDescription != nullptr, r.described);
    EXPECT_NE(kind->pfnService, nullptr);
    EXPECT_NE(kind->pfnRelease, nullptr);
  }
  // The prefix is compared exactly: no other spelling has a row.
  for (const char16_t* other : {u"lps", u"SLT", u"SLTA2", u"", u"LDV "}) EXPECT_EQ(FindKind(other), nullptr);
}

TEST(KindTable, LongestMessageOfEachSerialFrame) {
  struct Case {
    BYTE lengthByte;
    DWORD given;  // bytes handed over
    bool slta;
    bool lps;
  };
  const Case cases[] = {
      {0, 2, true, true},         // command and length byte only
      {0, 1, false, false},       // no length byte
      {5, 6, false, false},       // promises more than it brings
      {5, 20, true, true},        // bytes behind the message are allowed
      {252, 254, true, true},     // SLTA/2's longest
      {253, 255, false, true},    // one more: SLTA/2's frame cannot hold it
      {254, 256, false, true},    // LPS's longest
      {255, 257, false, false},   // N = 256 fits no byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "L " << int(c.lengthByte) << ", " << c.given << " bytes");
    std::vector<BYTE> message(c.given, 0x11);
    if (c.given > 0) message[0] = 0x70;
    if (c.given > 1) message[1] = c.lengthByte;
    EXPECT_EQ(FramableMessage(message.data(), c.given, FindKind(u"SLTA")->nMaxMessage), c.slta);
    EXPECT_EQ(FramableMessage(message.data(), c.given, FindKind(u"LPS")->nMaxMessage), c.lps);
  }
  EXPECT_FALSE(FramableMessage(nullptr, 4, LPS_MAX_MESSAGE));
}

}  // namespace
