// probe_os.cpp - what ldvtool probe needs of Linux: a COM number for a device
// path, and the searches of several ports run at once as child processes.
#include "probe_os.h"

#include <vplat/settings.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ports.h"

extern char** environ;

namespace ldvtool {

using namespace diagnose;  // the ports as explained
namespace {

// Compares device and inode, so a symbolic link matches the device node it leads to. When either
// path cannot be examined, only identical text counts as the same.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

unsigned long PortForPath(const std::string& path, bool& set) {
  set = false;
  // The whole map is searched before any number is assigned, so a device that already has a high
  // number does not get a second, lower one.
  for (unsigned long n = 1; n <= 255; ++n)
    if (SameFile(ComPortMapping(n).path, path)) return n;
  for (unsigned long n = 1; n <= 255; ++n) {
    const PortMapping m = ComPortMapping(n);
    struct stat st{};
    // Only a default entry whose device does not exist may be taken over. A mapping from any other
    // source is kept, even when its device is absent at the moment.
    if (m.source == PLAT_PORT_FROM_DEFAULT && stat(m.path.c_str(), &st) != 0) {
      PlatSetComPort(static_cast<DWORD>(n), path.c_str());
      set = true;
      return n;
    }
  }
  std::fprintf(stderr, "ldvtool: every COM number 1..255 is mapped already; none is left for %s\n", path.c_str());
  return 0;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

namespace {

// One port's search as a child process, with its output's pipes.
struct Child {
  // Points into the results vector of RunSearches, which must not be resized while searches run.
  PortSearch* result;
  // Stays -1 until the spawn succeeds. The users test for a positive value, because kill() and
  // waitpid() give -1 a meaning of its own: every process, or any child.
  pid_t pid = -1;
  int out = -1, err = -1;
};

bool StartSearch(Child& s, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"/proc/self/exe", "probe", s.result->port};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // argv holds pointers into the strings of args, so it is filled only once args is complete;
  // growing args later would leave them dangling.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the searches started later. A sibling holding a
  // write end would delay the end of file that Collect waits for. The copies made by dup2 below do
  // not carry the flag, so the child keeps its stdout and stderr.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const int rc = posix_spawn(&s.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own write ends, or its reads would not reach end of file after the
  // child exits.
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    s.pid = -1;
    return false;
  }
  s.out = out[0];
  s.err = err[0];
  return true;
}

// Reads every search's output until all have ended; a stop signal is passed
// on to the searches, which end with what they have.
void Collect(std::vector<Child>& searches, StopSignals& stop) {
  bool forwarded = false;
  for (;;) {
    std::vector<pollfd> fds;
    // Runs parallel to fds: entry i tells whose pipe fds[i] is. Both are rebuilt each round, since
    // finished pipes drop out.
    std::vector<std::pair<Child*, bool>> owner;  // search, is stdout
    for (Child& s : searches) {
      if (s.out >= 0) fds.push_back({s.out, POLLIN, 0}), owner.emplace_back(&s, true);
      if (s.err >= 0) fds.push_back({s.err, POLLIN, 0}), owner.emplace_back(&s, false);
    }
    if (fds.empty()) break;
    if (!forwarded && stop.Stopped()) {
      for (Child& s : searches)
        if (s.pid > 0) kill(s.pid, SIGTERM);
      forwarded = true;
    }
    // The 100 ms limit lets the loop notice a stop signal while the searches are silent.
    if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A pipe whose writer has gone may report POLLHUP without POLLIN; it must still be read to
      // find its end.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      auto& [s, isOut] = owner[i];
      if (n > 0) {
        (isOut ? s->result->out : s->result->err).append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // End of file or a read error retires this pipe; the outer loop ends when none is left.
      close(fds[i].fd);
      (isOut ? s->out : s->err) = -1;
    }
  }
  // Children are reaped after their pipes are drained. Waiting first could hang on a child blocked
  // on a full pipe.
  for (Child& s : searches) {
    int status = 0;
    while (s.pid > 0 && waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (s.pid > 0) s.result->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
}

}  // namespace

std::vector<PortSearch> RunSearches(const std::vector<std::string>& ports, const std::vector<std::string>& options,
                                    StopSignals& stop) {
  // Sized in full beforehand, so the pointers given to the children stay valid, and the results
  // keep the order of ports even when a search does not start.
  std::vector<PortSearch> results(ports.size());
  std::vector<Child> children;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    results[i].port = ports[i];
    Child c;
    c.result = &results[i];
    if (StartSearch(c, options)) children.push_back(c);
    else results[i].err = "ldvtool: could not start the search: " + std::string(std::strerror(errno)) + "\n";
  }
  Collect(children, stop);
  return results;
}

}  // namespace ldvtool
