// 1,000 clients connect, say hello and close: the daemon keeps no
// descriptor and no memory of them. 100 opens and closes of NET/NAME through
// the library leave no descriptor behind in the daemon or in the program.
#include <velmor/ldv.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ldvd/harness.h"

using namespace ldvdtest;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their allocators keep freed memory a while
#else
constexpr bool kSanitized = false;
#endif

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Connects, says hello, takes the server's hello and closes, `count` times;
// then waits until the daemon has let every one of them go.
void Churn(Daemon& d, int count) {
  for (int i = 0; i < count; ++i) {
    RawClient c(d.Socket("ni"));
    ASSERT_TRUE(c.Connected()) << i;
    ASSERT_TRUE(c.Hello("ni"));
    auto h = c.Next();
    ASSERT_TRUE(h && h->type == NET_SERVER_HELLO) << i;
  }
  for (int tries = 0; tries < 1000; ++tries) {
    const auto s = nlohmann::json::parse(StatusText(d.Dir()), nullptr, false);
    if (!s.is_discarded() && s["interfaces"][0]["clients"].empty()) return;
    std::this_thread::sleep_for(10ms);
  }
  FAIL() << "clients still listed";
}

TEST(Churn, AThousandConnectsLeaveNoDescriptorAndNoMemoryBehind) {
  Daemon d({"ni=MIP/LON1"});
  ASSERT_TRUE(d.WaitLog("ni: MIP/LON1 open")) << d.Log();
  Churn(d, 100);
  const std::size_t fds = OpenDescriptors(d.Pid());
  const long rss = RssKiB(d.Pid());
  Churn(d, 1000);
  EXPECT_EQ(OpenDescriptors(d.Pid()), fds);
  if (!kSanitized) {
    EXPECT_LE(RssKiB(d.Pid()) - rss, 1024) << "KiB before: " << rss;
  }
  // The interface still serves.
  auto c = d.Connect("ni");
  ASSERT_TRUE(c->SendMessage({0x70, 0x00}));
  auto echo = c->NextNotKeepalive();
  EXPECT_TRUE(echo && echo->type == NET_MESSAGE);
}

// Each open and close keeps the library's pauses (50 ms each): this is the
// slow half, about 14 s of waiting and little CPU.
TEST(Churn, AHundredLibraryOpensAndClosesLeaveNoDescriptorBehind) {
  Daemon d({"ni=MIP/LON1"});
  ASSERT_TRUE(d.WaitLog("ni: MIP/LON1 open")) << d.Log();
  setenv("VELMOR_LDVD_DIR", d.Dir().c_str(), 1);
  const auto openClose = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const int32_t h = ldv_openex(u"NET/ni");
      ASSERT_GE(h, 0) << i << "\n" << d.Log();
      ASSERT_EQ(ldv_close(h), LDV_OK) << i;
    }
  };
  // Once round the library's 32 handles: a closed handle keeps its ended
  // message thread's descriptor until its slot's next open.
  openClose(32);
  const auto noClients = [&] {
    for (int tries = 0; tries < 1000; ++tries) {
      const auto st = nlohmann::json::parse(StatusText(d.Dir()), nullptr, false);
      if (!st.is_discarded() && st["interfaces"][0]["clients"].empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(noClients());
  const std::size_t ours = OpenDescriptors(getpid()), daemons = OpenDescriptors(d.Pid());
  openClose(100);
  EXPECT_EQ(OpenDescriptors(getpid()), ours);
  ASSERT_TRUE(noClients());
  EXPECT_EQ(OpenDescriptors(d.Pid()), daemons);
  // The last open still works end to end.
  const int32_t h = ldv_openex(u"NET/ni");
  ASSERT_GE(h, 0);
  const std::uint8_t m[] = {0x70, 0x00};
  ASSERT_EQ(ldv_write(h, m, 2), LDV_OK);
  std::uint8_t got[300];
  int32_t r = LDV_NO_MESSAGE;
  for (int i = 0; i < 2000 && (r = ldv_read(h, got, sizeof got)) == LDV_NO_MESSAGE; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(r, LDV_OK);
  EXPECT_EQ(ldv_close(h), LDV_OK);
  unsetenv("VELMOR_LDVD_DIR");
}

}  // namespace
