// WaitCommEvent on a pseudo-terminal: one report per arrival, wake-ups by
// SetCommMask, and the close of the port under a blocked wait.
#include "serial_pty.h"

#include <memory>
#include <string>

#include "serial/serialport.h"

using sertest::Call;
using sertest::EpollCalls;
using sertest::OpenPort;
using sertest::Pty;
using sertest::ReadAll;

namespace {

constexpr DWORD kPort = 31;
constexpr const char16_t* kName = u"COM31:";

struct WaitResult {
  BOOL ok;
  DWORD mask;
};

class WaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatSetComPort(kPort, pty_.Slave().c_str());
    port_ = OpenPort(kName);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(ConfigurePort(port_, 19200));
  }
  void TearDown() override {
    if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    PlatSetComPort(kPort, nullptr);
  }
  Call<WaitResult>* StartWait() {
    HANDLE port = port_;
    return new Call<WaitResult>([port] {
      DWORD mask = 0xDEAD;
      const BOOL ok = WaitCommEvent(port, &mask, nullptr);
      return WaitResult{ok, mask};
    });
  }

  Pty pty_;
  HANDLE port_ = INVALID_HANDLE_VALUE;
};

// The watcher of the library signals once per WaitCommEvent return; bytes
// that stay unread must not make it return again.
TEST_F(WaitTest, ReportsEachArrivalOnceAndConsumesNothing) {
  struct Step {
    const char* what;
    std::string send;    // bytes that arrive while the wait blocks
    DWORD readFirst;     // bytes the test reads before it waits
    bool wakeByMask;     // end the wait with SetCommMask instead
    DWORD expectedMask;
  };
  const Step steps[] = {
      {"first bytes", "abc", 0, false, EV_RXCHAR},
      {"same bytes still unread", "d", 0, false, EV_RXCHAR},
      {"nothing new", "", 0, true, 0},
      {"some read, the rest reported", "e", 2, false, EV_RXCHAR},
  };
  std::string expected;
  DWORD consumed = 0;
  for (const Step& s : steps) {
    if (s.readFirst) {
      char buf[8];
      DWORD got = 0;
      ASSERT_TRUE(ReadFile(port_, buf, s.readFirst, &got, nullptr));
      ASSERT_EQ(got, s.readFirst);
      consumed += got;
    }
    std::unique_ptr<Call<WaitResult>> wait(StartWait());
    // A wait that returned at once here would be a report of old bytes.
    ASSERT_TRUE(wait->AwaitBlockedIn(EpollCalls())) << s.what;
    if (s.wakeByMask) {
      ASSERT_TRUE(SetCommMask(port_, EV_RXCHAR));
    } else {
      pty_.Send(s.send);
      expected += s.send;
    }
    const WaitResult r = wait->Get();
    EXPECT_TRUE(r.ok) << s.what;
    EXPECT_EQ(r.mask, s.expectedMask) << s.what;
  }
  // Nothing was consumed by the waits.
  EXPECT_EQ(ReadAll(port_), expected.substr(consumed));
}

TEST_F(WaitTest, BytesQueuedBeforeTheWaitAreReportedAtOnce) {
  pty_.Send("q");
  DWORD mask = 0;
  // Returns as soon as the byte is queued, before or during the call.
  ASSERT_TRUE(WaitCommEvent(port_, &mask, nullptr));
  EXPECT_EQ(mask, DWORD(EV_RXCHAR));
  EXPECT_EQ(ReadAll(port_), "q");
}

TEST_F(WaitTest, CloseOfTheHandleEndsABlockedWaitAndFreesThePort) {
  std::unique_ptr<Call<WaitResult>> wait(StartWait());
  ASSERT_TRUE(wait->AwaitBlockedIn(EpollCalls()));
  ASSERT_TRUE(CloseHandle(port_));
  const WaitResult r = wait->Get();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(wait->LastError(), DWORD(ERROR_OPERATION_ABORTED));
  port_ = OpenPort(kName);  // at once, as the library's next open does
  EXPECT_NE(port_, INVALID_HANDLE_VALUE) << GetLastError();
}

TEST_F(WaitTest, CloseOfTheHandleEndsABlockedRead) {
  COMMTIMEOUTS t{0, 0, 0, 0, 0};  // no limits: the read waits for all bytes
  ASSERT_TRUE(SetCommTimeouts(port_, &t));
  HANDLE port = port_;
  Call<BOOL> read([port] {
    char buf[8];
    DWORD got = 0;
    return ReadFile(port, buf, sizeof buf, &got, nullptr);
  });
  ASSERT_TRUE(read.AwaitBlockedIn(sertest::PollCalls()));
  ASSERT_TRUE(CloseHandle(port_));
  port_ = INVALID_HANDLE_VALUE;
  EXPECT_FALSE(read.Get());
  EXPECT_EQ(read.LastError(), DWORD(ERROR_OPERATION_ABORTED));
}

TEST_F(WaitTest, HangUpEndsABlockedWait) {
  std::unique_ptr<Call<WaitResult>> wait(StartWait());
  ASSERT_TRUE(wait->AwaitBlockedIn(EpollCalls()));
  pty_.CloseMaster();
  EXPECT_FALSE(wait->Get().ok);
  EXPECT_EQ(wait->LastError(), DWORD(ERROR_NOT_READY));
}

// The library's watcher loop against a close at any moment: before the
// wait starts, while it blocks, or while bytes arrive. Every round must end
// the watcher, and the port must open again at once.
TEST_F(WaitTest, WatcherEndsOnCloseInEveryInterleaving) {
  for (int round = 0; round < 300; ++round) {
    HANDLE port = port_;
    Call<DWORD> watcher([port] {
      DWORD mask = 0;
      while (WaitCommEvent(port, &mask, nullptr)) {
      }
      return GetLastError();
    });
    if (round % 3 == 1) pty_.Send("x");
    if (round % 3 == 2) {
      ASSERT_TRUE(watcher.AwaitBlockedIn(EpollCalls()));
    }
    ASSERT_TRUE(CloseHandle(port_));
    const DWORD error = watcher.Get();
    EXPECT_TRUE(error == ERROR_OPERATION_ABORTED || error == ERROR_INVALID_HANDLE)
        << "round " << round << " error " << error;
    port_ = OpenPort(kName);
    ASSERT_NE(port_, INVALID_HANDLE_VALUE) << "round " << round << " error " << GetLastError();
    ASSERT_TRUE(ConfigurePort(port_, 19200));
    PurgeComm(port_, PURGE_RXCLEAR);
  }
}

TEST_F(WaitTest, OverlappedAndNullMaskAreRefused) {
  OVERLAPPED ov{};
  DWORD mask = 0;
  EXPECT_FALSE(WaitCommEvent(port_, &mask, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(WaitCommEvent(port_, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
