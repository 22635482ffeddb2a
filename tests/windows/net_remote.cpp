// A remote NET name from Velmor.dll under Wine, through Windows' own TLS,
// against the Linux daemon ldvd (with_ldvd.sh starts it with a test CA, a
// server certificate for 127.0.0.1 only and a token, serving lon1 from the
// simulated native interface, which answers each message with itself).
#include <gtest/gtest.h>
#include <velmor/ldv.h>
#include <vplat/win32.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/read_one.h"

namespace {

// A fresh folder under the temporary directory, removed with what is in it.
struct TempDir {
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("velmor-net-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path path_;
};

// The trace log (UTF-16LE, ASCII only) as text.
std::string ReadUtf16File(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(bytes[i + 1] == 0 ? bytes[i] : '?');
  return out;
}

std::wstring Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::wstring(v, v + std::strlen(v)) : std::wstring();
}

std::wstring Port() { return Env("VELMOR_TEST_LDVD_PORT"); }
std::wstring Remote(const std::wstring& host = L"127.0.0.1", const std::wstring& port = Port()) {
  return L"NET/" + host + L":" + port + L"/lon1";
}

void SetEnv(const wchar_t* name, const std::wstring& value) {
  SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

class NetRemote : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Port().empty()) << "run through with_ldvd.sh";
    SetEnv(L"VELMOR_LDVD_CA", Env("VELMOR_TEST_LDVD_CA"));
    SetEnv(L"VELMOR_LDVD_TOKEN", Env("VELMOR_TEST_LDVD_TOKEN"));
  }
  void TearDown() override { ldv_debugmode(nullptr, 0); }
  std::string Trace() { return ReadUtf16File(log_); }
  void StartTrace() { ASSERT_EQ(ldv_debugmode(log_.wstring().c_str(), LDV_TRACE_FILE), LDV_OK); }

  TempDir dir_;
  std::filesystem::path log_ = dir_.path() / "net.log";
};

// Messages both ways in order over TLS, the description of a shared remote
// interface, and a close that lets the next open in.
TEST_F(NetRemote, OpensWritesReadsInOrderAndCloses) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(ldv_open(Remote().c_str()), LDV_OK) << round;
    for (uint8_t i = 0; i < 20; ++i) {
      std::vector<uint8_t> m = {0x12, uint8_t(2 + i % 3), 0x70, i, 0x55, 0x66};
      m.resize(2 + m[1]);
      ASSERT_EQ(ldv_write(0, m.data(), uint16_t(m.size())), LDV_OK);
      EXPECT_EQ(ReadOne(0, 5000), m) << int(i);
    }
    EXPECT_EQ(ldv_close(0), LDV_OK);
  }
}

// Each refusal fails the open with -1 and its reason in the trace; the
// server is never taken on trust.
TEST_F(NetRemote, RefusalsAreTracedWithTheirReason) {
  struct Case {
    const char* what;
    std::wstring ca, token, name;
    const char* line;
  };
  const std::wstring ca = Env("VELMOR_TEST_LDVD_CA");
  const std::wstring token = Env("VELMOR_TEST_LDVD_TOKEN");
  const Case cases[] = {
      {"a CA that did not sign the server", Env("VELMOR_TEST_LDVD_OTHER_CA"), token, Remote(),
       " -1  SERVER NOT TRUSTED: unable to get local issuer certificate\r\n"},
      {"the system's roots only", L"", token, Remote(), " -1  SERVER NOT TRUSTED: unable to get local issuer certificate\r\n"},
      {"a name the certificate does not carry", ca, token, Remote(L"localhost"),
       " -1  SERVER NOT TRUSTED: hostname mismatch\r\n"},
      {"a CA file that is not there", ca + L".missing", token, Remote(), " -1  SERVER NOT TRUSTED: CANNOT READ CA FILE "},
      {"a wrong token", ca, L"alice.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", Remote(), " -1  TOKEN REFUSED\r\n"},
      {"no daemon on the port", ca, token, Remote(L"127.0.0.1", Env("VELMOR_TEST_FREE_PORT")), " -1  NO DAEMON AT 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SetEnv(L"VELMOR_LDVD_CA", c.ca);
    SetEnv(L"VELMOR_LDVD_TOKEN", c.token);
    StartTrace();
    EXPECT_EQ(ldv_open(c.name.c_str()), LDV_OPEN_FAILED) << c.what;
    ldv_close(0);
    ASSERT_EQ(ldv_debugmode(nullptr, 0), LDV_OK);
    const std::string text = Trace();
    EXPECT_NE(text.find(c.line), std::string::npos) << c.what << "\n" << text;
    std::filesystem::remove(log_);
  }
  // And then the right ones open.
  SetEnv(L"VELMOR_LDVD_CA", ca);
  SetEnv(L"VELMOR_LDVD_TOKEN", token);
  ASSERT_EQ(ldv_open(Remote().c_str()), LDV_OK);
  EXPECT_EQ(ldv_close(0), LDV_OK);
}

// The daemon ending under an open connection (last: it does not come
// back): a device error with its reason, not a hang, and the close works.
TEST_F(NetRemote, DaemonGoingAwayIsADeviceError) {
  StartTrace();
  ASSERT_EQ(ldv_open(Remote().c_str()), LDV_OK);
  const std::filesystem::path control(Env("VELMOR_TEST_CONTROL"));
  std::ofstream(control / "stop").put('\n');
  uint8_t buffer[300];
  int32_t r = LDV_NO_MESSAGE;
  for (int i = 0; i < 1000 && r == LDV_NO_MESSAGE; ++i) {
    r = ldv_read(0, buffer, sizeof buffer);
    if (r == LDV_NO_MESSAGE) Sleep(10);
  }
  EXPECT_EQ(r, LDV_DEVICE_ERROR);
  EXPECT_EQ(ldv_close(0), LDV_OK);
  ASSERT_EQ(ldv_debugmode(nullptr, 0), LDV_OK);
  const std::string text = Trace();
  const std::wstring port = Port();
  const std::string device = "NET/127.0.0.1:" + std::string(port.begin(), port.end()) + "/lon1";
  EXPECT_NE(text.find(" -3  " + device + ": CUT OFF: DAEMON STOPPING\r\n"), std::string::npos) << text;
}

}  // namespace
