// child_run.h - runs a test's helper program as a child process: its
// stdout captured whole, its exit status waited for.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

// The folder of the running test program (the build's bin/).
inline std::filesystem::path TestBinDir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::filesystem::path(std::string(buf, n > 0 ? size_t(n) : 0)).parent_path();
}

// The build's lib/, where the library's shared objects are.
inline std::filesystem::path TestLibDir() {
  const char* d = std::getenv("VELMOR_TEST_LIBDIR");
  return d ? std::filesystem::path(d) : TestBinDir().parent_path() / "lib";
}

struct ChildRun {
  int status = -1;  // as waitpid reports it; -1 when the program did not start
  std::string out;  // all it wrote to stdout
};

// Runs args[0] with args, in the environment envp (null: this process's).
inline ChildRun RunChild(const std::vector<std::string>& args, char** envp = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp ? envp : environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) run.out.append(buf, size_t(n));
    waitpid(pid, &run.status, 0);
  }
  close(fds[0]);
  return run;
}
