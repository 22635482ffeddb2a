// Stream drivers through CreateFileW: a real driver shared object
// (tests/fixtures/platform/vpfix_stream.cpp) registered in the registry and
// loaded by the platform's own loader.
#include <vplat/hooks.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// Drives a stream driver with the ordinary file calls and checks what both the caller and the
// driver saw. The registry text maps a prefix and index to a library, so "TST" with index 1 is
// opened as "TST1:"; the other entries exist to make opens fail. The fixture loads this text,
// keeps its own reference to the driver library and looks up the exports that report its counters
// and log. Tests take the counters first, do their I/O and compare differences. Those with a
// second thread wait until the driver reports the read as blocked before they act on it.
constexpr char kRegistry[] =
    "REGEDIT4\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\TestStream]\n"
    "\"Prefix\"=\"TST\"\n"
    "\"Index\"=dword:00000001\n"
    "\"Dll\"=\"VpFix_Stream.dll\"\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\NoIoControl]\n"
    "\"Prefix\"=\"TST\"\n"
    "\"Index\"=dword:00000002\n"
    "\"Dll\"=\"vpfix_stream_noioctl.dll\"\n"
    "[HKEY_LOCAL_MACHINE\\Drivers\\BuiltIn\\Missing]\n"
    "\"Prefix\"=\"MIS\"\n"
    "\"Index\"=dword:00000001\n"
    "\"Dll\"=\"no_such_driver.dll\"\n";

// Running totals from the driver library. Tests subtract an earlier copy, so the starting values
// do not matter.
struct Counts {
  int inits, deinits, opens, closes;
};

class StreamDriver : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
  // TearDown checks lib_ for null.
  void SetUp() override {
    ASSERT_TRUE(PlatRegistryLoadText(kRegistry));
    // A reference of our own keeps the driver's counters across Deinit.
    lib_ = LoadLibraryW(u"vpfix_stream.dll");
    ASSERT_NE(lib_, nullptr);
    counts_ = Fn<void (*)(int*)>("vpfix_stream_counts");
    waitBlocked_ = Fn<void (*)(int)>("vpfix_stream_wait_blocked");
    blockedTotal_ = Fn<int (*)()>("vpfix_stream_blocked_total");
    takeLog_ = Fn<void (*)(char*, int)>("vpfix_stream_take_log");
    // Empties the log, so a test sees just the entries made after its setup.
    TakeLog();
  }
  void TearDown() override {
    if (lib_) FreeLibrary(lib_);
  }

  // Looks up an export of the driver library and casts it to F. Nothing checks the cast, so F has
  // to match the exported function's real signature. The function returns a value, so it can use
  // EXPECT but not ASSERT; a missing name is reported and null is returned.
  template <class F>
  F Fn(const char* name) {
    auto p = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(lib_, name)));
    EXPECT_NE(p, nullptr) << name;
    return p;
  }
  // The driver fills the array in the order inits, deinits, opens, closes, which has to stay the
  // order of the fields in Counts.
  Counts Now() {
    int c[4];
    counts_(c);
    return {c[0], c[1], c[2], c[3]};
  }
  std::string TakeLog() {
    char buf[64];
    takeLog_(buf, sizeof buf);
    return buf;
  }
  // The share mode is 0, yet the tests expect two of these handles on one device to coexist.
  // OpenFailures passes an access of 0 to make the driver refuse.
  static HANDLE Open(const char16_t* name, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileW(name, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // Arms the driver to fail its next operation with err, which travels as the input buffer: code 1
  // is used before a read and code 2 before a write. A failed ASSERT leaves only this helper, not
  // the calling test.
  static void SetNextError(HANDLE h, DWORD code, DWORD err) {
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, code, &err, sizeof err, nullptr, 0, &got, nullptr));
  }

  HMODULE lib_ = nullptr;
  void (*counts_)(int*) = nullptr;
  void (*waitBlocked_)(int) = nullptr;
  // Total of reads that have blocked. Tests read it before starting a reader and pass that value
  // plus one to waitBlocked_.
  int (*blockedTotal_)() = nullptr;
  void (*takeLog_)(char*, int) = nullptr;
};

TEST_F(StreamDriver, WriteThenReadAndTheInitContext) {
  Counts before = Now();
  HANDLE h = Open(u"TST1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  const BYTE msg[] = {0x12, 0x03, 0xA0, 0xB0, 0xC0};
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, msg, sizeof msg, &n, nullptr));
  EXPECT_EQ(n, sizeof msg);
  // Far larger than the message: the read has to return the 5 bytes present rather than wait to
  // fill the buffer.
  BYTE buf[273] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  ASSERT_EQ(n, sizeof msg);
  EXPECT_EQ(std::memcmp(buf, msg, sizeof msg), 0);

  WCHAR key[128] = {};
  // Control code 4 returns the registry key the driver was initialised with, relative to
  // HKEY_LOCAL_MACHINE.
  ASSERT_TRUE(DeviceIoControl(h, 4, nullptr, 0, key, sizeof key, &n, nullptr));
  EXPECT_EQ(vtCmpI(key, u"Drivers\\BuiltIn\\TestStream"), 0) << vt::ToUtf8(key);
  // The count is in bytes and includes the terminator: 26 characters plus one, at 2 bytes, make
  // 54.
  EXPECT_EQ(n, (std::u16string(key).size() + 1) * sizeof(WCHAR));

  EXPECT_TRUE(CloseHandle(h));
  Counts after = Now();
  EXPECT_EQ(after.inits - before.inits, 1);
  EXPECT_EQ(after.deinits - before.deinits, 1);
  EXPECT_EQ(after.closes - before.closes, 1);
}

TEST_F(StreamDriver, DriverLastErrorReachesTheCaller) {
  HANDLE h = Open(u"TST1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BYTE buf[16];
  // A nonzero start value, so that the zero checked below must have been written by the failing
  // read.
  DWORD n = 77;
  SetNextError(h, 1, ERROR_BAD_UNIT);
  // Cleared after arming, so the code checked below can only come from the read itself.
  SetLastError(0);
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_UNIT));
  EXPECT_EQ(n, 0u);

  SetNextError(h, 2, ERROR_WRITE_FAULT);
  SetLastError(0);
  EXPECT_FALSE(WriteFile(h, buf, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WRITE_FAULT));

  SetLastError(0);
  // A control code the driver does not handle has to fail with an error of its own, not succeed
  // with no output.
  EXPECT_FALSE(DeviceIoControl(h, 0x8300A454, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(StreamDriver, IoControlBuffersBothWays) {
  HANDLE h = Open(u"TST1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  BYTE in[] = {1, 2, 3, 4, 5};
  BYTE out[8] = {};
  DWORD n = 0;
  // Control code 3 returns the input bytes in reverse order.
  ASSERT_TRUE(DeviceIoControl(h, 3, in, sizeof in, out, sizeof out, &n, nullptr));
  EXPECT_EQ(n, 5u);
  // The three trailing zeros show that nothing was written past the 5 bytes returned.
  const BYTE want[] = {5, 4, 3, 2, 1, 0, 0, 0};
  EXPECT_EQ(std::memcmp(out, want, sizeof want), 0);

  // Too small: the driver's error and its size figure both come back.
  SetLastError(0);
  // Room for 2 bytes where 5 are needed; n then carries the needed size, not a number of bytes
  // copied.
  EXPECT_FALSE(DeviceIoControl(h, 3, in, sizeof in, out, 2, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(n, 5u);
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(StreamDriver, OpensShareOneInitAndReopenInitsAgain) {
  Counts c0 = Now();
  HANDLE a = Open(u"TST1:");
  HANDLE b = Open(u"tst1:");  // the prefix is matched without regard to case
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Now().inits - c0.inits, 1);
  EXPECT_EQ(Now().opens - c0.opens, 2);

  // Both opens reach the same device.
  BYTE x = 0x5A, y = 0;
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(a, &x, 1, &n, nullptr));
  ASSERT_TRUE(ReadFile(b, &y, 1, &n, nullptr));
  EXPECT_EQ(y, 0x5A);

  EXPECT_TRUE(CloseHandle(a));
  // The second handle still holds the device, so Deinit has to wait for the last close.
  EXPECT_EQ(Now().deinits - c0.deinits, 0);
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_EQ(Now().deinits - c0.deinits, 1);

  HANDLE c = Open(u"TST1:");
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Now().inits - c0.inits, 2);
  EXPECT_TRUE(CloseHandle(c));
  EXPECT_EQ(Now().deinits - c0.deinits, 2);
}

TEST_F(StreamDriver, OpenFailures) {
  struct Case {
    const char16_t* name;
    DWORD access;
    DWORD error;
  } cases[] = {
      {u"TST3:", GENERIC_READ, ERROR_FILE_NOT_FOUND},  // no such index
      {u"XYZ1:", GENERIC_READ, ERROR_FILE_NOT_FOUND},  // no such prefix
      {u"TST2:", GENERIC_READ, ERROR_PROC_NOT_FOUND},  // driver lacks IOControl
      {u"MIS1:", GENERIC_READ, ERROR_MOD_NOT_FOUND},   // driver library missing
      {u"TST1:", 0, ERROR_ACCESS_DENIED},              // the driver's Open refuses
  };
  // Taken once for the whole table: only the TST1 case gets as far as initialising this driver, so
  // the totals below move by one.
  Counts c0 = Now();
  for (const Case& c : cases) {
    SCOPED_TRACE(vt::ToUtf8(c.name));
    SetLastError(0);
    EXPECT_EQ(Open(c.name, c.access), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // The refused open still released the device it had initialised.
  EXPECT_EQ(Now().inits - c0.inits, 1);
  EXPECT_EQ(Now().deinits - c0.deinits, 1);
}

TEST_F(StreamDriver, BlockedReadIsServedByAWriteOnAnotherHandle) {
  HANDLE r = Open(u"TST1:");
  HANDLE w = Open(u"TST1:");
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  // Read before the thread starts; afterwards the read might already be counted, and the wait for
  // one more would not end.
  int blocked = blockedTotal_();
  BYTE got[4] = {};
  DWORD n = 0;
  BOOL ok = FALSE;
  std::thread reader([&] { ok = ReadFile(r, got, sizeof got, &n, nullptr); });
  // Without this wait the write could come first and the read would find data ready, never having
  // blocked.
  waitBlocked_(blocked + 1);
  const BYTE msg[] = {7, 8};
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(w, msg, sizeof msg, &written, nullptr));
  // ok, n and got are written by the reader without a lock, so they may be read only after the
  // join.
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(got[1], 8);
  EXPECT_TRUE(CloseHandle(r));
  EXPECT_TRUE(CloseHandle(w));
}

TEST_F(StreamDriver, CloseUnderABlockedReadClosesAfterTheReadReturns) {
  Counts c0 = Now();
  HANDLE h = Open(u"TST1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int blocked = blockedTotal_();
  BOOL ok = TRUE;
  DWORD err = 0;
  std::thread reader([&] {
    BYTE buf[4];
    DWORD n = 0;
    ok = ReadFile(h, buf, sizeof buf, &n, nullptr);
    // The last error is kept per thread, so it has to be fetched on the thread that made the read.
    err = GetLastError();
  });
  waitBlocked_(blocked + 1);
  // Drops the entries made so far, leaving only what the close sets off.
  TakeLog();
  EXPECT_TRUE(CloseHandle(h));
  reader.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  // Pre-close woke the read, the read returned, and only then was the open
  // closed and the device torn down.
  EXPECT_EQ(TakeLog(), "PRC");
  // Checked after the join, because the open is closed only once the read has returned.
  EXPECT_EQ(Now().closes - c0.closes, 1);
  EXPECT_EQ(Now().deinits - c0.deinits, 1);
}

TEST_F(StreamDriver, CancelIoWakesABlockedRead) {
  HANDLE h = Open(u"TST1:");
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int blocked = blockedTotal_();
  BOOL ok = TRUE;
  DWORD err = 0;
  std::thread reader([&] {
    BYTE buf[4];
    DWORD n = 0;
    ok = ReadFile(h, buf, sizeof buf, &n, nullptr);
    err = GetLastError();
  });
  waitBlocked_(blocked + 1);
  // The call comes from a different thread than the read, so cancelling has to reach across
  // threads, which Win32's own CancelIo does not do. The handle stays open and is closed
  // separately below.
  EXPECT_TRUE(CancelIo(h));
  reader.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_TRUE(CloseHandle(h));
}

}  // namespace
