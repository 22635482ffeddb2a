// portfile.cpp - the port-map files: the user's and the system's INI file of
// "COMn = /dev/..." lines (vplat/settings.h), read with inih.
//
// A file is read again whenever it changes (its inode, size or modification
// time), so a program that runs for long sees an edit at its next open. A
// file with any line it cannot take is not used at all, and says why once
// per change on the debugger channel; a file that is not there is no
// problem.
#include "portmap.h"

#include <vplat/vtext.h>

#include <ini.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace vplat {
namespace {

constexpr std::size_t kMaxPortFileBytes = 64 * 1024;

struct FileState {
  std::string path;    // as last looked at; empty: no file is looked for
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  std::map<DWORD, std::string> ports;  // only when the whole file was taken
  std::string problem;                 // why the file was not loaded
};

std::mutex g_filesLock;
FileState g_files[2];  // user's, system's

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  passwd pwd{};
  passwd* pw = nullptr;
  if (getpwuid_r(geteuid(), &pwd, buf.data(), buf.size(), &pw) == 0 && pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string FilePath(PortFile which) {
  // The overrides are for tests, so that they never read the real files;
  // set but empty means no file.
  const char* override = std::getenv(which == PortFile::kUser ? "VELMOR_PORTS_USER_FILE" : "VELMOR_PORTS_SYSTEM_FILE");
  if (override) return override;
  if (which == PortFile::kSystem) return "/etc/velmor/ports.conf";
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return std::string(config) + "/velmor/ports.conf";
  const std::string home = HomeDirectory();
  return home.empty() ? "" : home + "/.config/velmor/ports.conf";
}

// inih's reader over the file's bytes, counting physical lines so that the
// handler knows the line it is called for.
struct Reader {
  std::string_view rest;
  int line = 0;
  int tooLong = 0;  // the first line longer than inih takes
};

char* ReadLine(char* str, int num, void* stream) {
  auto* r = static_cast<Reader*>(stream);
  if (r->rest.empty()) return nullptr;
  ++r->line;
  std::size_t end = r->rest.find('\n');
  const std::size_t take = end == std::string_view::npos ? r->rest.size() : end + 1;
  std::size_t copy = take;
  if (copy > std::size_t(num - 1)) {
    if (!r->tooLong) r->tooLong = r->line;
    copy = std::size_t(num - 1);
  }
  std::memcpy(str, r->rest.data(), copy);
  str[copy] = 0;
  r->rest.remove_prefix(take);
  return str;
}

struct Parse {
  Reader* reader;
  std::map<DWORD, std::string> ports;
  std::map<DWORD, int> lineOf;
  int badLine = 0;
  std::string why;
};

// "COMn" with n in 1..255 written without a leading zero, any case.
DWORD PortNumber(const char* name) {
  if (strncasecmp(name, "COM", 3) != 0) return 0;
  const char* digits = name + 3;
  if (!*digits || *digits == '0' || std::strlen(digits) > 3) return 0;
  DWORD n = 0;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    n = n * 10 + DWORD(*p - '0');
  }
  return n <= kMaxComPort ? n : 0;
}

int OnValue(void* user, const char* section, const char* name, const char* value) {
  auto* p = static_cast<Parse*>(user);
  const int line = p->reader->line;
  auto fail = [&](std::string why) {
    if (!p->badLine) {
      p->badLine = line;
      p->why = std::move(why);
    }
    return 0;
  };
  if (section && *section)
    return fail("'" + std::string(name) + "' is in a section [" + section + "]; the file has no sections");
  const DWORD n = PortNumber(name);
  if (!n) return fail("'" + std::string(name) + "' is no port name COM1..COM255");
  if (!value || !*value) return fail(std::string(name) + " names no device");
  if (auto it = p->lineOf.find(n); it != p->lineOf.end())
    return fail("COM" + std::to_string(n) + " is named again (first on line " + std::to_string(it->second) + ")");
  p->lineOf[n] = line;
  p->ports[n] = value;
  return 1;
}

// Reads and parses the file at state.path; fills ports or problem.
void Load(FileState& state) {
  state.ports.clear();
  state.problem.clear();
  // Without blocking, should a FIFO take the file's place meanwhile (a device
  // is never opened on purpose: opening a serial line may move its lines).
  const int fd = open(state.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat st{};
  if (fd < 0) {
    state.problem = std::strerror(errno);
    return;
  }
  std::string bytes;
  bool failed = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  if (failed) state.problem = "it is not a regular file";
  char buf[4096];
  while (!failed && bytes.size() <= kMaxPortFileBytes) {
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failed = true;
      state.problem = std::string("it could not be read: ") + std::strerror(errno);
    }
    if (got <= 0) break;
    bytes.append(buf, std::size_t(got));
  }
  close(fd);
  if (failed) return;
  if (bytes.size() > kMaxPortFileBytes) {
    state.problem = "it is larger than " + std::to_string(kMaxPortFileBytes / 1024) + " KiB";
    return;
  }
  ParsePortMap(bytes, &state.ports, &state.problem);
}

// Brings a file's state up to date; returns the debugger line to write for a
// file that changed and is not loaded, else "".
std::string Refresh(FileState& state, PortFile which) {
  const std::string path = FilePath(which);
  struct stat st{};
  const bool present = !path.empty() && ::stat(path.c_str(), &st) == 0;
  if (!present && errno != ENOENT && errno != ENOTDIR && !path.empty()) {
    // There, but not to be looked at (a folder without search permission).
    const std::string problem = std::strerror(errno);
    const bool changed = state.path != path || state.problem != problem;
    state = FileState{};
    state.path = path;
    state.problem = problem;
    return changed ? "VPLAT: port-map file " + path + " not loaded: " + problem + "\n" : "";
  }
  if (!present) {
    state = FileState{};
    state.path = path;
    return "";
  }
  if (state.present && state.path == path && state.dev == st.st_dev && state.ino == st.st_ino &&
      state.size == st.st_size && state.mtime.tv_sec == st.st_mtim.tv_sec &&
      state.mtime.tv_nsec == st.st_mtim.tv_nsec)
    return "";
  state.path = path;
  state.present = true;
  state.dev = st.st_dev;
  state.ino = st.st_ino;
  state.size = st.st_size;
  state.mtime = st.st_mtim;
  if (S_ISREG(st.st_mode)) {
    Load(state);
  } else {
    state.ports.clear();
    state.problem = "it is not a regular file";
  }
  return state.problem.empty() ? "" : "VPLAT: port-map file " + path + " not loaded: " + state.problem + "\n";
}

void Say(const std::string& line) {
  if (!line.empty()) OutputDebugStringW(vt::FromUtf8(line).c_str());
}

}  // namespace

bool ParsePortMap(std::string_view bytes, std::map<DWORD, std::string>* ports, std::string* problem) {
  ports->clear();
  problem->clear();
  if (bytes.find('\0') != std::string_view::npos) {
    *problem = "it is no text file (it holds a zero byte)";
    return false;
  }
  Reader reader{bytes, 0, 0};
  Parse parse{&reader, {}, {}, 0, {}};
  const int error = ini_parse_stream(ReadLine, &reader, OnValue, &parse);
  // inih reports the first line it could not take, the handler's own or a
  // syntax error; a line cut at inih's limit makes one of its own.
  const int line = error > 0 ? error : 0;
  if (reader.tooLong && (!line || reader.tooLong <= line)) {
    *problem = "line " + std::to_string(reader.tooLong) + " is too long";
  } else if (line && line == parse.badLine) {
    *problem = "line " + std::to_string(line) + ": " + parse.why;
  } else if (line) {
    *problem = "line " + std::to_string(line) + " is not a line 'COMn = DEVICE'";
  } else if (error < 0) {
    *problem = "it could not be read";
  }
  if (!problem->empty()) return false;
  *ports = std::move(parse.ports);
  return true;
}

bool PortFromFile(PortFile which, DWORD n, std::string* path) {
  std::string line;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(g_filesLock);
    FileState& state = g_files[int(which)];
    line = Refresh(state, which);
    if (auto it = state.ports.find(n); it != state.ports.end()) {
      *path = it->second;
      found = true;
    }
  }
  Say(line);  // outside the lock: a debug sink may ask the map itself
  return found;
}

PortFileState PortFileNow(PortFile which) {
  std::string line;
  PortFileState out;
  {
    std::lock_guard<std::mutex> lock(g_filesLock);
    FileState& state = g_files[int(which)];
    line = Refresh(state, which);
    out.path = state.path;
    out.problem = state.problem;
  }
  Say(line);
  return out;
}

}  // namespace vplat
