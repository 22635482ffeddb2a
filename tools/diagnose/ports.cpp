// ports.cpp - the port map, device access and a port's holder, explained.
#include "ports.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace diagnose {

// Answers questions about a serial port: which device it maps to and why, whether that device
// exists, may be opened and is a terminal, and who holds it. ComPortMapping supplies the path and
// its source, which the sentence and ranking functions then put into words or compare with
// settings files that failed to load. The device checks take the path itself and look at the file
// system afresh on each call. Nothing is cached, so two answers can differ if the machine changes
// in between.
PortMapping ComPortMapping(unsigned long n) {
  PortMapping m;
  std::vector<char> buffer(256);
  DWORD needed = 0;
  const DWORD port = static_cast<DWORD>(n);
  m.source = PlatGetComPort(port, buffer.data(), static_cast<DWORD>(buffer.size()), &needed);
  // Source 0 alone can mean that there is no such port; together with needed above the buffer's
  // size it means that the path did not fit. The second call then has room for it.
  if (m.source == 0 && needed > buffer.size()) {
    buffer.resize(needed);
    m.source = PlatGetComPort(port, buffer.data(), static_cast<DWORD>(buffer.size()), &needed);
  }
  // With source 0 the path stays empty and the buffer is not read.
  if (m.source != 0) m.path = buffer.data();
  if (m.source == PLAT_PORT_FROM_USER_FILE || m.source == PLAT_PORT_FROM_SYSTEM_FILE) {
    std::vector<char> file(4096), why(4096);
    // The file name is kept for the two port-map sources alone, since SourceName and
    // SourceSentence print it just for them. It stays empty if the call fails.
    if (PlatGetSettingsFile(m.source, file.data(), DWORD(file.size()), why.data(), DWORD(why.size())))
      m.file = file.data();
  }
  return m;
}

std::string SourceName(const PortMapping& mapping) {
  switch (mapping.source) {
    case PLAT_PORT_FROM_SETTING: return "setting";
    case PLAT_PORT_FROM_ENVIRONMENT: return "environment";
    case PLAT_PORT_FROM_REGISTRY: return "registry";
    case PLAT_PORT_FROM_USER_FILE:
    case PLAT_PORT_FROM_SYSTEM_FILE: return "file:" + mapping.file;
    case PLAT_PORT_FROM_DEFAULT: return "default";
  }
  // Reached for source 0, a number that has no mapping.
  return "none";
}

std::vector<SettingsProblem> SettingsProblems() {
  std::vector<SettingsProblem> out;
  // Listed in order of precedence. ProblemsBefore keeps this order, and ExplainSerial reports the
  // first element as the main cause.
  for (DWORD source : {DWORD(PLAT_PORT_FROM_REGISTRY), DWORD(PLAT_PORT_FROM_USER_FILE),
                       DWORD(PLAT_PORT_FROM_SYSTEM_FILE)}) {
    std::vector<char> path(4096), why(4096);
    // An empty why means there is nothing to report about that file, so it is left out.
    if (PlatGetSettingsFile(source, path.data(), DWORD(path.size()), why.data(), DWORD(why.size())) && why[0])
      out.push_back({source, path.data(), why.data()});
  }
  return out;
}

std::string ProblemSentence(const SettingsProblem& problem) {
  const char* what = problem.source == PLAT_PORT_FROM_REGISTRY    ? "the registry file "
                     : problem.source == PLAT_PORT_FROM_USER_FILE ? "your port-map file "
                                                                  : "the system's port-map file ";
  return what + problem.path + " was not loaded: " + problem.why;
}

namespace {

// Where a source stands in the order of the map (vplat/settings.h).
int Rank(DWORD source) {
  // A lower number wins. The default falls to 6, behind each configured source, so with a default
  // mapping a problem in any of the three files counts as coming before it.
  switch (source) {
    case PLAT_PORT_FROM_SETTING: return 1;
    case PLAT_PORT_FROM_ENVIRONMENT: return 2;
    case PLAT_PORT_FROM_REGISTRY: return 3;
    case PLAT_PORT_FROM_USER_FILE: return 4;
    case PLAT_PORT_FROM_SYSTEM_FILE: return 5;
  }
  return 6;
}

}  // namespace

std::vector<SettingsProblem> ProblemsBefore(const PortMapping& mapping) {
  std::vector<SettingsProblem> out;
  // Strictly less: for a mapping from the user's file (4), a failed registry file (3) could have
  // changed the result, but a failed system file (5) could not.
  for (const SettingsProblem& p : SettingsProblems())
    if (Rank(p.source) < Rank(mapping.source)) out.push_back(p);
  return out;
}

std::string SourceSentence(unsigned long n, const PortMapping& mapping) {
  const std::string com = "COM" + std::to_string(n);
  switch (mapping.source) {
    case PLAT_PORT_FROM_SETTING:
      return "That mapping was set by this program (PlatSetComPort).";
    case PLAT_PORT_FROM_ENVIRONMENT:
      return "That mapping comes from the environment: VELMOR_" + com + "=" + mapping.path + ".";
    case PLAT_PORT_FROM_REGISTRY: {
      std::string s = "That mapping comes from the registry: value " + com + " under HKLM\\Software\\Velmor\\Ports";
      if (const char* file = std::getenv("VELMOR_REGISTRY"); file && *file)
        s += std::string(" (VELMOR_REGISTRY=") + file + ")";
      return s + ".";
    }
    case PLAT_PORT_FROM_USER_FILE:
    case PLAT_PORT_FROM_SYSTEM_FILE:
      return "That mapping comes from the port-map file " + mapping.file + ": " + com + " = " + mapping.path + ".";
    case PLAT_PORT_FROM_DEFAULT:
      return "That mapping is the default: neither VELMOR_" + com + ", the registry nor a port-map file names a "
             "device for " + com + ".";
  }
  // No source matched, as for port 0 or 256.
  return com + " is no serial port (the numbers are 1..255).";
}

bool PortExists(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link in /dev whose target is gone counts as missing.
  return stat(path.c_str(), &st) == 0;
}

// True needs proof that the path is no terminal. If it cannot be examined the answer is false, and
// the caller goes on to its trial open.
bool IsNoTerminal(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISCHR(st.st_mode)) return true;
  // Without blocking (a modem line waiting for carrier) and without becoming
  // the controlling terminal; read-only when this user may not write.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios t{};
  // tcgetattr fails on a character device that is not a terminal, such as /dev/null. It changes no
  // settings.
  const bool terminal = tcgetattr(fd, &t) == 0;
  close(fd);
  return !terminal;
}

// Each line is indented and the text ends in a newline, so callers add none after it. LPS gets the
// "lps" simulator, other kinds get "slta".
std::string MissingPortAdvice(unsigned long n, const std::string& kind) {
  const std::string var = "VELMOR_COM" + std::to_string(n);
  return "  Set " + var + " to the adapter's device (e.g. export " + var + "=/dev/ttyUSB0),\n"
         "  or add the line 'COM" + std::to_string(n) + " = /dev/ttyUSB0' to ~/.config/velmor/ports.conf,\n"
         "  or start a simulated adapter: ldvtool simulate " + (kind == "LPS" ? "lps" : "slta") + " --port " +
         std::to_string(n) + "\n"
         "  ('ldvtool list' shows the serial ports of this machine.)\n";
}

// The default counts from 0 where COM counts from 1: COM1 is /dev/ttyS0.
const char kPortMapHelp[] =
    "Serial port COMn is the device in VELMOR_COMn, else the registry's, else the line 'COMn = PATH'\n"
    "of ~/.config/velmor/ports.conf, else of /etc/velmor/ports.conf, else /dev/ttyS(n-1).\n";

namespace {

bool InGroupNow(gid_t gid) {
  // Checked separately because getgroups need not include the effective group.
  if (getegid() == gid) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // If the second call fails, got is -1, the loop does not run and the answer is no.
  const int got = getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<std::size_t>(i)] == gid) return true;
  return false;
}

// Whether the group database lists the user as a member (a login after
// `usermod -aG` brings the group into the process).
bool ListedInGroup(const group& g, const char* user) {
  // user is null when the user id has no entry in the password database.
  if (!user) return false;
  for (char** m = g.gr_mem; m && *m; ++m)
    if (std::strcmp(*m, user) == 0) return true;
  return false;
}

}  // namespace

// On false, fix holds advice that completes "To fix it: ", without a final dot. It is empty on
// success and when the path cannot be examined.
bool MayOpen(const std::string& path, std::string& fix) {
  fix.clear();
  if (access(path.c_str(), R_OK | W_OK) == 0) return true;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return false;
  // The reentrant forms: the explanation may run on several threads at once.
  std::vector<char> pwBuf(16384), grBuf(65536);
  // The entries point into pwBuf and grBuf, so user and g are valid just as long as those buffers
  // live.
  passwd pwd{};
  passwd* pw = nullptr;
  getpwuid_r(geteuid(), &pwd, pwBuf.data(), pwBuf.size(), &pw);
  const char* user = pw ? pw->pw_name : nullptr;
  group grp{};
  group* g = nullptr;
  getgrgid_r(st.st_gid, &grp, grBuf.data(), grBuf.size(), &g);
  const bool groupMayWrite = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
  // Joining the group helps only if its mode bits give both read and write. Group 0 is left out,
  // so nobody is told to join root's group.
  if (g && groupMayWrite && st.st_gid != 0) {
    const std::string name = g->gr_name;
    // The process's own groups are asked first and the database second: being listed but not in
    // the process means that the login predates the change.
    if (InGroupNow(st.st_gid))
      fix = "the group '" + name + "' may use it, and so should you: check its mode (ls -l " + path + ")";
    else if (ListedInGroup(*g, user))
      fix = "you are in the group '" + name + "' now, but not in this session: log out and in again";
    else
      fix = "add your user to the group '" + name + "' (sudo usermod -aG " + name + " " +
            (user ? user : "$USER") + ") and log in again";
  } else {
    fix = "only its owner may use it (ls -l " + path + "); ask the administrator for a group or a udev rule";
  }
  return false;
}

// pid and command are written on success alone; on false they keep the caller's values.
bool PortHolder(unsigned long n, unsigned long& pid, std::string& command) {
  DWORD id = 0;
  char name[64] = {};
  if (!PlatGetComPortHolder(static_cast<DWORD>(n), &id, name, sizeof name)) return false;
  pid = id;
  command = name;
  return true;
}

}  // namespace diagnose
