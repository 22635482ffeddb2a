// The shut-down soak: the program of tests/fixtures/soak opens a connection
// of every kind, puts traffic on them and ends by exit(), by dlclose, or by
// closes from the callbacks followed by new opens and dlclose, again and
// again. Every run must end by itself with status 0: no hang (the program's
// alarm), no sanitizer report (the sanitizers' exit status), no thread of
// the library left after the unload (the program checks).
// VELMOR_SHUTDOWN_SOAK_RUNS sets the number of runs (the ways take turns).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path BinDir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return fs::path(std::string(buf, n > 0 ? size_t(n) : 0)).parent_path();
}

fs::path LibDir() {
  const char* d = std::getenv("VELMOR_TEST_LIBDIR");
  return d ? fs::path(d) : BinDir().parent_path() / "lib";
}

struct HostRun {
  int status = -1;
  std::string out;
};

HostRun RunHost(const std::string& mode) {
  const std::string host = (BinDir() / "soakfix_host").string();
  const std::string lib = (LibDir() / "libvelmor.so.7").string();
  std::vector<char*> argv = {const_cast<char*>(host.c_str()), const_cast<char*>(lib.c_str()),
                             const_cast<char*>(mode.c_str()), nullptr};
  HostRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, host.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, size_t(n));
    waitpid(pid, &run.status, 0);
    // The program's adapter process ends once the program has gone; it is
    // this process's to reap (see the subreaper below).
    while (waitpid(-1, nullptr, 0) > 0) {
    }
  }
  close(fds[0]);
  return run;
}

TEST(ShutdownSoak, EveryWayOfEndingEndsCleanly) {
  const char* env = std::getenv("VELMOR_SHUTDOWN_SOAK_RUNS");
  const int runs = env ? std::atoi(env) : 6;
  // Orphaned descendants come to this process, so that each run is over,
  // with nothing left running, before the next begins.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const char* const modes[] = {"exit", "unload", "callback"};
  for (int i = 0; i < runs; ++i) {
    const std::string mode = modes[i % 3];
    const HostRun r = RunHost(mode);
    const bool clean = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
    ASSERT_TRUE(clean) << "run " << i << " (" << mode << "): status " << r.status << "\n" << r.out;
    ASSERT_NE(r.out.find(mode == "exit" ? "exiting\n" : "done\n"), std::string::npos) << r.out;
  }
}

}  // namespace
