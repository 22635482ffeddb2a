// The file named by VELMOR_REGISTRY is loaded when the platform library is
// loaded: the test runs itself again as a child process with the variable
// set, and the child looks at its registry before doing anything else.
#include <vplat/hooks.h>
#include <vplat/settings.h>
#include <vplat/vtext.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr char kChildMark[] = "VELMOR_TEST_REGISTRY_CHILD";

TEST(RegistryEnv, ChildSeesTheFile) {
  if (!std::getenv(kChildMark)) GTEST_SKIP() << "runs only in the child of LoadsFileAtStart";
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Velmor\\Ports", 0, 0, &k), ERROR_SUCCESS);
  DWORD v = 0, size = 4, type = 0;
  ASSERT_EQ(RegQueryValueExW(k, u"Marker", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_DWORD));
  EXPECT_EQ(v, 0x1234u);
  RegCloseKey(k);
}

// Runs this program again as a child with only the test `filter`, the child
// mark and the extra variables; its exit status, or -1 when it did not exit.
int RunChild(const std::string& filter, const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string s(*e);
    if (s.rfind("VELMOR_REGISTRY=", 0) != 0 && s.rfind("VELMOR_DEBUG_OUTPUT=", 0) != 0) env.push_back(s);
  }
  env.push_back(std::string(kChildMark) + "=1");
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filterArg = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), filterArg.data(), nullptr};
  // The child's own report is not ours: only its exit status counts.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&quiet);
  // A child that hangs in its load is a failure, not a hung test: it is
  // given a minute, however loaded the machine.
  int status = 0;
  for (int polls = 0; polls < 6000; ++polls) {
    const pid_t got = waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0) return -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "the child hung";
  return -1;
}

std::string TempWithText(const std::string& text) {
  char path[] = "/tmp/velmor_env_reg_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  return path;
}

std::string ReadAll(const std::string& path) {
  std::string out;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

TEST(RegistryEnv, LoadsFileAtStart) {
  if (std::getenv(kChildMark)) GTEST_SKIP();
  const std::string path = TempWithText(
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Velmor\\Ports]\n\"Marker\"=dword:00001234\n");
  EXPECT_EQ(RunChild("RegistryEnv.ChildSeesTheFile", {"VELMOR_REGISTRY=" + path}), 0);
  // Without the variable the child finds nothing, so the check is real.
  EXPECT_NE(RunChild("RegistryEnv.ChildSeesTheFile", {}), 0);
  unlink(path.c_str());
}

TEST(RegistryEnv, ChildStarts) {
  if (!std::getenv(kChildMark)) GTEST_SKIP() << "runs only in the child of FilesThatCannotLoad";
}

// A file the platform cannot take never stops a program from starting: it
// is left out whole, and the debugger channel says which file and why.
TEST(RegistryEnv, FilesThatCannotLoadAreReportedAndIgnored) {
  if (std::getenv(kChildMark)) GTEST_SKIP();
  std::string deep = "REGEDIT4\n[HKEY_LOCAL_MACHINE";
  for (int i = 0; i < 300000; ++i) deep += "\\k";
  deep += "]\n[-HKEY_LOCAL_MACHINE\\k]\n";
  struct Case {
    std::string text;
    const char* report;  // expected on the debugger channel, or null
  } cases[] = {
      {deep, nullptr},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:zz\n", "not loaded: line 3 "},
      {"REGEDIT4\n\n[HKEY_NOWHERE\\A]\n", "not loaded: line 3 "},
  };
  for (const Case& c : cases) {
    const std::string reg = TempWithText(c.text);
    const std::string out = TempWithText("");
    EXPECT_EQ(RunChild("RegistryEnv.ChildStarts", {"VELMOR_REGISTRY=" + reg, "VELMOR_DEBUG_OUTPUT=" + out}), 0);
    const std::string said = ReadAll(out);
    if (c.report) {
      EXPECT_NE(said.find("VPLAT: registry file " + reg + " " + c.report), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("VPLAT: registry file"), std::string::npos) << said;
    }
    unlink(reg.c_str());
    unlink(out.c_str());
  }
  const std::string out = TempWithText("");
  EXPECT_EQ(RunChild("RegistryEnv.ChildStarts",
                     {"VELMOR_REGISTRY=/nonexistent/velmor.reg", "VELMOR_DEBUG_OUTPUT=" + out}),
            0);
  EXPECT_NE(ReadAll(out).find("VPLAT: registry file /nonexistent/velmor.reg not loaded: "), std::string::npos);
  unlink(out.c_str());
}

// A program that sets a debug sink after the platform's load still gets the
// line of a registry file that was not loaded, once, and can ask for it;
// with VELMOR_DEBUG_OUTPUT unset the line had gone nowhere before.
TEST(RegistryEnv, ChildGetsTheKeptLineInItsSink) {
  if (!std::getenv(kChildMark)) GTEST_SKIP() << "runs only in the child of LineOfAFileNotLoaded...";
  std::vector<vt::String> lines;
  auto sink = [](void* context, LPCWSTR text) { static_cast<std::vector<vt::String>*>(context)->push_back(text); };
  PlatSetDebugSink(sink, &lines);
  PlatSetDebugSink(sink, &lines);  // given to the first sink only
  PlatSetDebugSink(nullptr, nullptr);
  ASSERT_EQ(lines.size(), 1u);
  const std::string path = std::getenv("VELMOR_REGISTRY");
  EXPECT_EQ(lines[0], vt::FromUtf8("VPLAT: registry file " + path + " not loaded: line 2 is not a REGEDIT4 line it "
                                   "can take\n"));
  char file[256], why[256];
  ASSERT_TRUE(PlatGetSettingsFile(PLAT_PORT_FROM_REGISTRY, file, sizeof file, why, sizeof why));
  EXPECT_EQ(file, path);
  EXPECT_STREQ(why, "line 2 is not a REGEDIT4 line it can take");
}

TEST(RegistryEnv, LineOfAFileNotLoadedReachesASinkSetLater) {
  if (std::getenv(kChildMark)) GTEST_SKIP();
  const std::string reg = TempWithText("REGEDIT4\nnonsense\n");
  EXPECT_EQ(RunChild("RegistryEnv.ChildGetsTheKeptLineInItsSink", {"VELMOR_REGISTRY=" + reg}), 0);
  unlink(reg.c_str());
}

// Only a regular file of at most 4 MiB is read: a file without end, a FIFO
// that no one writes and an oversized file are each named as not loaded,
// and the program runs.
TEST(RegistryEnv, FilesWithoutEndAreNotRead) {
  if (std::getenv(kChildMark)) GTEST_SKIP();
  char dir[] = "/tmp/velmor_env_reg_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo.reg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = std::string(dir) + "/big.reg";
  const int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (4 << 20) + 1), 0);
  close(fd);
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {"/dev/zero", "it is not a regular file"},
      {"/dev/urandom", "it is not a regular file"},
      {fifo, "it is not a regular file"},
      {big, "it is larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    const std::string out = TempWithText("");
    EXPECT_EQ(RunChild("RegistryEnv.ChildStarts", {"VELMOR_REGISTRY=" + c.path, "VELMOR_DEBUG_OUTPUT=" + out}), 0)
        << c.path;
    const std::string said = ReadAll(out);
    EXPECT_NE(said.find("VPLAT: registry file " + c.path + " not loaded: " + c.why + "\n"), std::string::npos)
        << c.path << ": " << said;
    unlink(out.c_str());
  }
  unlink(fifo.c_str());
  unlink(big.c_str());
  rmdir(dir);
}

}  // namespace
