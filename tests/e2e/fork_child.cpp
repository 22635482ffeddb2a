// A child of a process with open interfaces ends by itself, however it ends,
// and leaves the parent's interfaces working: the program of
// tests/fixtures/fork checks both for each way of ending.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/child_run.h"

namespace {

// This process's environment, with two sanitizer options for a forked child
// of a process with threads: LeakSanitizer's check off (what the parent's
// threads' stacks held looks leaked, since the check sees only the child's
// own thread), and ThreadSanitizer letting the child start threads.
std::vector<std::string> ForkEnvironment() {
  const std::pair<std::string, std::string> extra[] = {{"ASAN_OPTIONS", "detect_leaks=0"},
                                                       {"TSAN_OPTIONS", "die_after_fork=0"}};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const auto& [name, value] : extra)
      replaced = replaced || std::strncmp(*e, (name + "=").c_str(), name.size() + 1) == 0;
    if (!replaced) env.emplace_back(*e);
  }
  for (const auto& [name, value] : extra) {
    const char* old = std::getenv(name.c_str());
    env.push_back(name + "=" + (old ? std::string(old) + ":" : "") + value);
  }
  return env;
}

class ForkedChild : public ::testing::TestWithParam<const char*> {};

TEST_P(ForkedChild, EndsAndLeavesTheParentsInterfacesWorking) {
  // The program's adapter process is reparented here when the program ends.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::vector<std::string> env = ForkEnvironment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const ChildRun r = RunChild({(TestBinDir() / "forkfix_host").string(), GetParam()}, envp.data());
  while (waitpid(-1, nullptr, 0) > 0) {
  }
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.out;
  EXPECT_NE(r.out.find("done\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Endings, ForkedChild, ::testing::Values("return", "exit", "close", "reopen"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
