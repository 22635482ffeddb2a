// Local stream sockets through file handles (PlatConnectLocalStream): what a
// connect without a listener says, bytes both ways, the peer's end, a blocked
// read ended by CancelIo and by CloseHandle, writes that never block, and a
// peer gone without a signal. The environment through GetEnvironmentVariableW.
#include <vplat/hooks.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

class LocalStream : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmor_localstream_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sock";
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    if (listener_ >= 0) close(listener_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  // A socket file at path_, listening or (listen false) only bound.
  void Bind(bool listen) {
    listener_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listen) {
      ASSERT_EQ(::listen(listener_, 4), 0);
    }
  }
  HANDLE Connect() {
    Bind(true);
    HANDLE h = PlatConnectLocalStream(reinterpret_cast<LPCWSTR>(W(path_).c_str()));
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    peer_ = accept(listener_, nullptr, nullptr);
    EXPECT_GE(peer_, 0);
    return h;
  }

  std::string dir_, path_;
  int listener_ = -1, peer_ = -1;
};

TEST_F(LocalStream, NoListenerIsFileNotFound) {
  const std::u16string path = W(path_);
  EXPECT_EQ(PlatConnectLocalStream(reinterpret_cast<LPCWSTR>(path.c_str())), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // A stale socket file whose daemon has gone.
  Bind(false);
  EXPECT_EQ(PlatConnectLocalStream(reinterpret_cast<LPCWSTR>(path.c_str())), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  const std::u16string tooLong = W("/tmp/" + std::string(120, 'x'));
  EXPECT_EQ(PlatConnectLocalStream(reinterpret_cast<LPCWSTR>(tooLong.c_str())), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
}

TEST_F(LocalStream, BytesBothWaysThenTheEnd) {
  HANDLE h = Connect();
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "ping", 4, &n, nullptr));
  EXPECT_EQ(n, 4u);
  char buffer[16] = {};
  ASSERT_EQ(read(peer_, buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "ping");
  ASSERT_EQ(write(peer_, "pong!", 5), 5);
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "pong!");
  close(peer_);
  peer_ = -1;
  ASSERT_TRUE(ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(n, 0u);
  // The peer gone: a write fails without a signal killing the process.
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr) && WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BROKEN_PIPE));
  EXPECT_TRUE(CloseHandle(h));
}

TEST_F(LocalStream, BlockedReadEndsByCancelAndByClose) {
  HANDLE h = Connect();
  for (const bool byClose : {false, true}) {
    std::atomic<int> result{-1};
    std::atomic<DWORD> error{0};
    std::thread reader([&] {
      char buffer[8];
      DWORD n = 0;
      result = ReadFile(h, buffer, sizeof buffer, &n, nullptr) ? int(n) : -2;
      error = GetLastError();
    });
    // Whether the read has blocked yet or not, it ends.
    if (byClose) CloseHandle(h);
    else CancelIo(h);
    reader.join();
    if (!byClose) {
      EXPECT_EQ(result.load(), -2);
      EXPECT_EQ(error.load(), DWORD(ERROR_OPERATION_ABORTED));
    } else {
      EXPECT_LE(result.load(), 0);
    }
  }
}

TEST_F(LocalStream, WritesNeverBlock) {
  HANDLE h = Connect();
  // The peer reads nothing: the socket fills, then takes nothing more.
  std::vector<char> block(65536, 'b');
  DWORD n = 0, total = 0;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(WriteFile(h, block.data(), DWORD(block.size()), &n, nullptr));
    total += n;
    if (n == 0) break;
  }
  EXPECT_EQ(n, 0u);
  EXPECT_GT(total, 0u);
  CloseHandle(h);
}

TEST(Environment, GetEnvironmentVariableW) {
  setenv("VELMOR_ENV_TEST", "/run/x", 1);
  WCHAR buffer[16];
  const std::u16string name = W("VELMOR_ENV_TEST");
  EXPECT_EQ(GetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(name.c_str()), buffer, 16), 6u);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(buffer)), u"/run/x");
  EXPECT_EQ(GetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(name.c_str()), buffer, 6), 7u);  // no room for the zero
  unsetenv("VELMOR_ENV_TEST");
  EXPECT_EQ(GetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(name.c_str()), buffer, 16), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ENVVAR_NOT_FOUND));
}

}  // namespace
