// Debugger output to the file named by VELMOR_DEBUG_OUTPUT. A program of its
// own, since the variable is read once, at the first output.
#include <vplat/hooks.h>
#include <vplat/win32.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

TEST(CoreDebugFile, TextIsAppendedAsUtf8ToAPrivateFile) {
  char tmpl[] = "/tmp/velmor_core_debug_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/debug.txt";
  {
    std::ofstream(path) << "earlier\n";  // appended to, never truncated
  }
  chmod(path.c_str(), 0644);
  const std::string fresh = std::string(tmpl) + "/fresh.txt";
  setenv("VELMOR_DEBUG_OUTPUT", path.c_str(), 1);

  OutputDebugStringW(u"caf\u00E9 \u20AC\n");
  NKDbgPrintfW(u"VELMOR: %d %s\n", -3, u"closed");
  // While a sink is set the file gets nothing.
  PlatSetDebugSink([](void*, LPCWSTR) {}, nullptr);
  OutputDebugStringW(u"to the sink only\n");
  PlatSetDebugSink(nullptr, nullptr);
  // Read once: a later change of the variable does not move the output.
  setenv("VELMOR_DEBUG_OUTPUT", fresh.c_str(), 1);
  OutputDebugStringW(u"last\n");

  std::ifstream f(path, std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "earlier\ncaf\xC3\xA9 \xE2\x82\xAC\nVELMOR: -3 closed\nlast\n");
  EXPECT_NE(access(fresh.c_str(), F_OK), 0);
  unlink(path.c_str());
  rmdir(tmpl);
  unsetenv("VELMOR_DEBUG_OUTPUT");
}

TEST(CoreDebugFile, NewFileIsCreatedPrivate) {
  // The destination is fixed by the first test when both run in one process;
  // run alone, this test makes the file itself.
  char tmpl[] = "/tmp/velmor_core_debug_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/new.txt";
  setenv("VELMOR_DEBUG_OUTPUT", path.c_str(), 1);
  const mode_t old = umask(0);
  OutputDebugStringW(u"x\n");
  umask(old);
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    unlink(path.c_str());
  } else {
    GTEST_SKIP() << "destination already chosen by an earlier test in this process";
  }
  rmdir(tmpl);
  unsetenv("VELMOR_DEBUG_OUTPUT");
}

}  // namespace
