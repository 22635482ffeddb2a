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

std::string Contents(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

TEST(CoreDebugFile, TextIsAppendedAsUtf8ToAPrivateFile) {
  char tmpl[] = "/tmp/velmor_core_debug_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/debug.txt";
  const std::string other = std::string(tmpl) + "/other.txt";
  setenv("VELMOR_DEBUG_OUTPUT", path.c_str(), 1);

  const mode_t mask = umask(0);
  OutputDebugStringW(u"caf\u00E9 \u20AC\n");
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Someone else writes to the file too: later output goes after it.
  std::ofstream(path, std::ios::app) << "external\n";
  NKDbgPrintfW(u"VELMOR: %d %s\n", -3, u"closed");
  // While a sink is set the file gets nothing.
  PlatSetDebugSink([](void*, LPCWSTR) {}, nullptr);
  OutputDebugStringW(u"to the sink only\n");
  PlatSetDebugSink(nullptr, nullptr);
  // Read once: a later change of the variable does not move the output.
  setenv("VELMOR_DEBUG_OUTPUT", other.c_str(), 1);
  OutputDebugStringW(u"last\n");

  EXPECT_EQ(Contents(path), "caf\xC3\xA9 \xE2\x82\xAC\nexternal\nVELMOR: -3 closed\nlast\n");
  EXPECT_NE(access(other.c_str(), F_OK), 0);
  unlink(path.c_str());
  rmdir(tmpl);
  unsetenv("VELMOR_DEBUG_OUTPUT");
}

}  // namespace
