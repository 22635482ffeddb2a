// Debugger output through the sink: formatted and plain text, the cut at the
// buffer's end, the last error left alone, whole texts under concurrency,
// and the registry of debug zones.
#include <vplat/hooks.h>
#include <vplat/win32.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each fixture test routes debugger output through Sink into a Captured, prints, then checks the
// collected texts. SetUp installs the hook with cap_ as its context and TearDown removes it before
// cap_ is destroyed. The lock covers only appends by concurrent Sink calls; the tests read texts
// without it, so every printing thread must have finished first. The zone registry test uses no
// sink.
struct Captured {
  std::mutex lock;
  std::vector<std::u16string> texts;
  DWORD setError = 0;  // the sink sets this last error, if not 0
};

void Sink(void* ctx, LPCWSTR text) {
  auto* c = static_cast<Captured*>(ctx);
  std::lock_guard g(c->lock);
  c->texts.emplace_back(text);
  // Overwriting the last error here makes the last-error test meaningful: it passes only if the
  // output calls restore the caller's value after the sink returns.
  if (c->setError) SetLastError(c->setError);
}

class CoreDebug : public ::testing::Test {
 protected:
  void SetUp() override { PlatSetDebugSink(Sink, &cap_); }
  void TearDown() override { PlatSetDebugSink(nullptr, nullptr); }
  Captured cap_;
};

TEST_F(CoreDebug, FormattedAndPlainTextReachTheSink) {
  NKDbgPrintfW(u"Velmor!DllMain(%08X, %u) %s\r\n", 0x1234u, 1u, u"attach");
  OutputDebugStringW(u"plain text\n");
  OutputDebugStringW(nullptr);  // nothing
  ASSERT_EQ(cap_.texts.size(), 2u);
  EXPECT_EQ(cap_.texts[0], u"Velmor!DllMain(00001234, 1) attach\r\n");
  EXPECT_EQ(cap_.texts[1], u"plain text\n");
}

TEST_F(CoreDebug, LongOutputIsCutNotOverrun) {
  const std::u16string big(5000, u'x');
  NKDbgPrintfW(u"%s", big.c_str());
  ASSERT_EQ(cap_.texts.size(), 1u);
  // Of 5000 characters, 1000 to 1023 must arrive, so the exact cut is left open.
  EXPECT_GE(cap_.texts[0].size(), 1000u);
  EXPECT_LT(cap_.texts[0].size(), 1024u);
  // Plain output is not limited by the format buffer.
  OutputDebugStringW(big.c_str());
  EXPECT_EQ(cap_.texts.back(), big);
}

TEST_F(CoreDebug, OutputLeavesTheLastErrorAlone) {
  cap_.setError = 5;
  SetLastError(ERROR_OPERATION_ABORTED);
  NKDbgPrintfW(u"after a failed read %d\n", 995);
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  OutputDebugStringW(u"again\n");
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

TEST_F(CoreDebug, EachCallArrivesWhole) {
  constexpr int kThreads = 6, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) NKDbgPrintfW(u"thread %d line %d\n", t, i);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(cap_.texts.size(), static_cast<size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& s : cap_.texts) {
    int t = -1, i = -1;
    const std::string a(s.begin(), s.end());
    ASSERT_EQ(sscanf(a.c_str(), "thread %d line %d\n", &t, &i), 2) << a;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Threads may interleave, but next[t] holds the line due from thread t, so a lost, repeated or
    // reordered line shows up.
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its order
  }
}

TEST_F(CoreDebug, SinkThatPrintsDoesNotDeadlock) {
  PlatSetDebugSink(
      [](void* ctx, LPCWSTR text) {
        // No lock is taken, because the nested output re-enters this sink on the same thread and
        // std::mutex is not recursive.
        auto* c = static_cast<Captured*>(ctx);
        c->texts.emplace_back(text);
        // The size is 1 only after "outer" is stored; "nested" makes it 2, which ends the
        // recursion.
        if (c->texts.size() == 1) OutputDebugStringW(u"nested");
      },
      &cap_);
  OutputDebugStringW(u"outer");
  ASSERT_EQ(cap_.texts.size(), 2u);
  EXPECT_EQ(cap_.texts[1], u"nested");
}

TEST(CoreDebugZones, RegisterRemembersAndRefusesNull) {
  static DBGPARAM zones = {u"Velmor", {u"Init", u"Errors"}, 0x3};
  EXPECT_TRUE(RegisterDbgZones(reinterpret_cast<HMODULE>(uintptr_t{0x1000}), &zones));
  // Registering the same module again must also succeed.
  EXPECT_TRUE(RegisterDbgZones(reinterpret_cast<HMODULE>(uintptr_t{0x1000}), &zones));
  SetLastError(0);
  EXPECT_FALSE(RegisterDbgZones(reinterpret_cast<HMODULE>(uintptr_t{0x1000}), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
