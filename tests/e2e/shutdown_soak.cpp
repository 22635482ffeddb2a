// The shut-down soak: the program of tests/fixtures/soak opens a connection
// of every kind, puts traffic on them and ends by exit(), by dlclose, or by
// closes from the callbacks followed by new opens and dlclose, again and
// again. Every run must end by itself with status 0: no hang (the program's
// alarm), no sanitizer report (the sanitizers' exit status), no thread of
// the library left after the unload (the program checks).
// VELMOR_SHUTDOWN_SOAK_RUNS sets the number of runs (the ways take turns).
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/child_run.h"

namespace {

// One run of the program, with its stdout.
ChildRun RunHost(const std::string& mode) {
  ChildRun run =
      RunChild({(TestBinDir() / "soakfix_host").string(), (TestLibDir() / "libvelmor.so.7").string(), mode});
  // The program's adapter process ends once the program has gone; it is
  // this process's to reap (see the subreaper below).
  while (waitpid(-1, nullptr, 0) > 0) {
  }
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
    const ChildRun r = RunHost(mode);
    const bool clean = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
    ASSERT_TRUE(clean) << "run " << i << " (" << mode << "): status " << r.status << "\n" << r.out;
    ASSERT_NE(r.out.find(mode == "exit" ? "exiting\n" : "done\n"), std::string::npos) << r.out;
  }
}

}  // namespace
