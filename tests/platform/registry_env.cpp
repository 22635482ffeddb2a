// The file named by VELMOR_REGISTRY is loaded when the platform library is
// loaded: the test runs itself again as a child process with the variable
// set, and the child looks at its registry before doing anything else.
#include <vplat/hooks.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(RegistryEnv, LoadsFileAtStart) {
  if (std::getenv(kChildMark)) GTEST_SKIP();
  char path[] = "/tmp/velmor_env_reg_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string text =
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\Software\\Velmor\\Ports]\n\"Marker\"=dword:00001234\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);

  auto run = [&](const char* registryFile) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("VELMOR_REGISTRY=", 0) != 0) env.emplace_back(*e);
    env.push_back(std::string(kChildMark) + "=1");
    if (registryFile) env.push_back(std::string("VELMOR_REGISTRY=") + registryFile);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=RegistryEnv.ChildSeesTheFile";
    char* argv[] = {self.data(), filter.data(), nullptr};
    // The child's own report is not ours: only its exit status counts.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", &quiet, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&quiet);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(run(path), 0);
  // Without the variable the child finds nothing, so the check is real.
  EXPECT_NE(run(nullptr), 0);
  unlink(path);
}

}  // namespace
