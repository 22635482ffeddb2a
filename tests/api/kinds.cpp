// The kind table: each device-name kind finds its row through the name
// parser, and the row's longest message is where ldv_write's refusal and
// the protocols' framing test draw the line.
#include <gtest/gtest.h>
#include <velmor/ldvkinds.h>

#include <string>
#include <vector>

#include "conn/connection.h"
#include "api/devicename.h"
#include "api/kinds.h"
#include "net/link.h"
#include "serial/framing.h"

namespace {

TEST(KindTable, EachKindIsOneRowFoundByItsPrefix) {
  struct Row {
    const char16_t* name;
    const char16_t* prefix;
    BYTE kind;
    eNameResult (*form)(LPCWSTR, sDeviceName*);
    WORD maxMessage;  // 0: written straight to the driver, or given at the open
    bool ownIdentify;   // the interface gives its Neuron ID itself
  };
  const Row rows[] = {
      {u"LDV/LON1:", u"LDV", KIND_NATIVE, ParseStreamName, 0, false},
      {u"MIP/LON1", u"MIP", KIND_NATIVE, ParseLibraryName, 0, false},
      {u"SLTA/1", u"SLTA", KIND_SLTA, ParsePortName, SLTA_MAX_MESSAGE, false},
      {u"LPS/2:38400", u"LPS", KIND_LPS, ParsePortName, LPS_MAX_MESSAGE, false},
      {u"NET/lon1", u"NET", KIND_NET, ParseNetName, 0, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(vt::ToUtf8(r.name));
    sDeviceName parsed;
    ASSERT_EQ(ParseDeviceName(r.name, &parsed), NAME_OK);
    const sKind* kind = FindKind(r.prefix);
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(parsed.pKind, kind);
    EXPECT_EQ(kind->nKind, r.kind);
    EXPECT_EQ(kind->pfnParse, r.form);
    EXPECT_EQ(kind->nMaxMessage, r.maxMessage);
    EXPECT_NE(kind->pfnOpen, nullptr);
    // The others learn their Neuron ID through the open's query.
    EXPECT_EQ(kind->pfnIdentify != nullptr, r.ownIdentify);
  }
  // The prefix is compared exactly: no other spelling has a row.
  for (const char16_t* other : {u"lps", u"SLT", u"SLTA2", u"", u"LDV "}) EXPECT_EQ(FindKind(other), nullptr);
}

TEST(KindTable, IsTheToolsListOfKinds) {
  for (const ldv_kind& listed : ldv_kinds) {
    SCOPED_TRACE(listed.prefix);
    const std::u16string prefix(listed.prefix, listed.prefix + std::char_traits<char>::length(listed.prefix));
    const sKind* kind = FindKind(prefix.c_str());
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(listed.max_message, kind->nMaxMessage);
    const auto form = listed.form == LDV_NAME_PORT      ? ParsePortName
                      : listed.form == LDV_NAME_LIBRARY ? ParseLibraryName
                      : listed.form == LDV_NAME_SHARED  ? ParseNetName
                                                        : ParseStreamName;
    EXPECT_EQ(kind->pfnParse, form);
  }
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
