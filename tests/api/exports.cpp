// Result codes and trace lines of the exports for every state that needs no
// interface: handles that name no connection, and a connection never opened.
#include <velmor/ldv.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "conn/connection.h"
#include "support/connection_access.h"
#include "trace/trace.h"
#include "support/debug_capture.h"
#include "support/library_env.h"

namespace {

// Debugger lines with the time of day replaced by T.
std::vector<std::string> Lines(DebugCapture& capture) {
  std::vector<std::string> out;
  // Static, so the pattern is compiled once for all calls. It matches hours, minutes, seconds and
  // three digits of milliseconds.
  static const std::regex time(R"(\d\d:\d\d:\d\d\.\d\d\d)");
  for (auto& t : capture.Texts()) out.push_back(std::regex_replace(t, time, "T"));
  return out;
}

std::string Version() { return vt::ToUtf8(szVersion); }

// Sends traces to the debugger for the length of each test. The capture is a member, so it exists
// before SetUp turns tracing on and outlives TearDown, which turns it off again for the tests that
// follow.
class Exports : public ::testing::Test {
 protected:
  void SetUp() override { ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER); }
  void TearDown() override { ldv_debugmode(nullptr, 0); }
  DebugCapture capture;
};

class NoConnection : public Exports, public ::testing::WithParamInterface<int32_t> {};

TEST_P(NoConnection, EveryCallReportsNoSuchHandleAndTracesNothing) {
  const int32_t h = GetParam();
  uint8_t msg[2] = {0x01, 0x00}, id[6];
  EXPECT_EQ(ldv_close(h), LDV_NO_SUCH_HANDLE);
  EXPECT_EQ(ldv_read(h, msg, sizeof msg), LDV_NO_SUCH_HANDLE);
  EXPECT_EQ(ldv_write(h, msg, sizeof msg), LDV_NO_SUCH_HANDLE);
  EXPECT_EQ(ldv_register(h, nullptr), LDV_NO_SUCH_HANDLE);
  EXPECT_EQ(ldv_registerevent(h, nullptr), LDV_NO_SUCH_HANDLE);
  EXPECT_EQ(ldv_neuronIDex(h, id), LDV_NO_SUCH_HANDLE);
  // The buffer is checked before the handle: with both bad, the answer is LDV_NO_BUFFER.
  EXPECT_EQ(ldv_neuronIDex(h, nullptr), LDV_NO_BUFFER);
  EXPECT_EQ(vt::ToUtf8(ldv_get_versionex(h)), Version());
  EXPECT_TRUE(capture.Texts().empty());
}

// -1 and 32 lie just outside the table, 5 and 31 are valid indexes of empty slots, and the
// extremes would show up a range check that overflows. The empty slots rely on other tests freeing
// what they allocate.
INSTANTIATE_TEST_SUITE_P(Handles, NoConnection, ::testing::Values(-1, 32, 5, 31, INT32_MIN, INT32_MAX));

TEST_F(Exports, ClosedConnectionAnswersNotOpenWithItsTraces) {
  // A refused name leaves the connection of slot 0 in place, never opened.
  EXPECT_EQ(ldv_open(u"NOSLASH"), LDV_OPEN_FAILED);
  ASSERT_NE(GetHandle(0), nullptr);
  capture.Clear();
  // The ID starts as ones so that the zeros expected below prove that the call wrote all six
  // bytes.
  uint8_t msg[3] = {0x70, 0x01, 0xAB}, id[6] = {1, 1, 1, 1, 1, 1};
  EXPECT_EQ(ldv_close(0), LDV_NOT_OPEN);
  EXPECT_EQ(ldv_read(0, msg, sizeof msg), LDV_NOT_OPEN);
  EXPECT_EQ(ldv_write(0, msg, sizeof msg), LDV_NOT_OPEN);
  EXPECT_EQ(ldv_register(0, nullptr), LDV_NOT_OPEN);
  EXPECT_EQ(ldv_registerevent(0, nullptr), LDV_NOT_OPEN);
  // A connection that is not open still answers this call with success, giving an ID of zeros
  // instead of LDV_NOT_OPEN.
  EXPECT_EQ(ldv_neuronIDex(0, id), LDV_OK);
  EXPECT_EQ(std::vector<uint8_t>(id, id + 6), std::vector<uint8_t>(6, 0));
  EXPECT_EQ(ldv_neuronID(nullptr), LDV_NO_BUFFER);
  EXPECT_EQ(vt::ToUtf8(ldv_get_version()), Version());
  // Eight calls leave six lines: the two Neuron ID calls trace nothing. Only the write shows its
  // bytes, although the read was handed the same buffer.
  const std::vector<std::string> expected = {
      "VELMOR: c T  3  \n",
      "VELMOR: r T  3  \n",
      "VELMOR: w T  3  > 0000  70 01 AB\n",
      "VELMOR: g T  3  \n",
      "VELMOR: e T  3  \n",
      "VELMOR: v T  0  " + Version() + "\r\n",
  };
  EXPECT_EQ(Lines(capture), expected);
}

// The trace holds just the text behind the result column; the test adds the fixed start and the
// line end.
struct OpenCase {
  const char16_t* name;
  const char* trace;  // nullptr: no trace line
};

class RefusedNames : public Exports, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(RefusedNames, OpenFailsWithItsTrace) {
  const OpenCase& c = GetParam();
  EXPECT_EQ(ldv_open(c.name), LDV_OPEN_FAILED);
  auto lines = Lines(capture);
  if (c.trace == nullptr) {
    EXPECT_TRUE(lines.empty());
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("VELMOR: o T -1  ") + c.trace + "\r\n");
  }
  // ldv_open works on slot 0 and leaves its connection there after a refusal, so the pointer can
  // be used without a null check.
  EXPECT_EQ(GetHandle(0)->IsOpen(), false);
}

// A name without a slash fails silently, and an unknown prefix has one common text. Serial names
// are traced as "COM", the text between slash and colon, and a colon: "LPS/../x:9600" gives
// "COM../x:".
INSTANTIATE_TEST_SUITE_P(
    Names, RefusedNames,
    ::testing::Values(OpenCase{u"LDV", nullptr}, OpenCase{u"", nullptr}, OpenCase{u"FOO/1", "UNKNOWN DEVICE"},
                      OpenCase{u"slta/1", "UNKNOWN DEVICE"}, OpenCase{u"Ldv/LON1:", "UNKNOWN DEVICE"},
                      OpenCase{u"/LON1:", "UNKNOWN DEVICE"}, OpenCase{u"LDV/NONE1:", "PHYSLON.LPC"},
                      OpenCase{u"SLTA/abc", "COMabc:"}, OpenCase{u"LPS/../x:9600", "COM../x:"},
                      // The first '/' lies behind the 63 characters that are read.
                      OpenCase{u"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA/1", nullptr}));

TEST_F(Exports, FailedOpenexFreesItsSlot) {
  EXPECT_EQ(ldv_openex(u"FOO/1"), LDV_OPEN_FAILED);
  EXPECT_EQ(GetHandle(1), nullptr);
  // Unlike ldv_open, a failed ldv_openex gives its slot back, and a close line follows the open's
  // line.
  const std::vector<std::string> expected = {"VELMOR: o T -1  UNKNOWN DEVICE\r\n", "VELMOR: c T  3  \n"};
  EXPECT_EQ(Lines(capture), expected);
  EXPECT_EQ(ldv_openex(u"BAR/1"), LDV_OPEN_FAILED);
  EXPECT_EQ(GetHandle(1), nullptr);
}

TEST(HandleTable, SlotsAreTakenLowestFirstAndReused) {
  EXPECT_EQ(AllocHandle(0), 0);
  cLdvHandle* zero = GetHandle(0);
  // Argument 0 stands for slot 0 alone: asking again returns the same connection object, while
  // argument 1 searches from slot 1 upwards.
  EXPECT_EQ(AllocHandle(0), 0);
  EXPECT_EQ(GetHandle(0), zero);
  EXPECT_EQ(AllocHandle(1), 1);
  EXPECT_EQ(AllocHandle(1), 2);
  EXPECT_EQ(AllocHandle(1), 3);
  EXPECT_EQ(FindHandle(GetHandle(2)), 2);
  // Slot 3 stays in use, so the next allocation must fill the gap at 2 instead of going on to 4.
  EXPECT_EQ(FreeHandle(2), 1);
  EXPECT_EQ(GetHandle(2), nullptr);
  EXPECT_EQ(AllocHandle(1), 2);
  EXPECT_EQ(FreeHandle(-1), 0);
  EXPECT_EQ(FreeHandle(32), 0);
  EXPECT_EQ(FreeHandle(20), 1);  // empty slot in range
  cLdvHandle stray;
  EXPECT_EQ(FindHandle(&stray), -1);
  // Slots 1 to 3 must be empty again, as the next test counts on getting 1 first.
  for (int h = 1; h <= 3; ++h) FreeHandle(h);
}

TEST(HandleTable, AllThirtyOneExtendedSlotsThenNone) {
  for (int h = 1; h < 32; ++h) ASSERT_EQ(AllocHandle(1), h);
  EXPECT_EQ(AllocHandle(1), -1);
  // Closing does not empty a slot, so the table is still full afterwards; only FreeHandle makes
  // room.
  for (int h = 1; h < 32; ++h) ldv_close(h);
  EXPECT_EQ(AllocHandle(1), -1);
  for (int h = 1; h < 32; ++h) FreeHandle(h);
}

TEST(Connection, NotifyCallsTheCallbackThenSetsTheEvent) {
  ldv_debugmode(nullptr, LDV_TRACE_DEBUGGER);
  DebugCapture capture;
  ASSERT_EQ(AllocHandle(1), 1);
  cLdvHandle* c = GetHandle(1);
  // The callback is a lambda without captures, so it can reach these two only because they are
  // static.
  static HANDLE event;
  static bool eventSetBeforeCallback;
  // Manual reset: a successful wait does not consume the signal.
  event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Starts as true so that the check below also fails if the callback is never called.
  eventSetBeforeCallback = true;
  c->SetCallback([] { eventSetBeforeCallback = WaitForSingleObject(event, 0) == WAIT_OBJECT_0; });
  c->SetUserEvent(event);
  // A message that does not fit is lost, counted and traced with kind 'd'
  // (code 1, its bytes 32 to a line); the application is told all the same.
  std::vector<BYTE> big(4095, 0x55);
  c->DeliverMessage(big.data(), WORD(big.size()));
  EXPECT_TRUE(ConnAccess::RxQueue(c).IsEmpty());
  EXPECT_EQ(ConnAccess::nDropped(c), 1u);
  EXPECT_FALSE(eventSetBeforeCallback);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  std::vector<std::string> lines = Lines(capture);
  // 4095 bytes at 32 to a line make 127 full lines and one of 31 bytes, so 128, plus the two
  // notification lines: 130.
  ASSERT_EQ(lines.size(), (4095 + 31) / 32 + 2);
  EXPECT_EQ(lines.front().rfind("VELMOR: d T  1  > 0000  55 55", 0), 0u) << lines.front();
  const std::vector<std::string> expected = {"VELMOR: n T  0  \n", "VELMOR: v T  0  \n"};
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), expected);
  // The connection lets go of the callback and the event before its slot is freed and the event
  // handle is closed.
  c->SetCallback(nullptr);
  c->SetUserEvent(nullptr);
  FreeHandle(1);
  CloseHandle(event);
  ldv_debugmode(nullptr, 0);
}

}  // namespace
