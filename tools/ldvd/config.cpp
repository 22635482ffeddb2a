// config.cpp - reading and checking ldvd's configuration; see config.h.
#include "config.h"

#include <ini.h>
#include <velmor/ldvkinds.h>
#include <vplat/settings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "net/wire.h"
#include "tls.h"

namespace ldvd {
namespace {

// Compares against '0' and '9' directly, so the locale, signs and spaces play no part; an empty
// text is no number.
bool Digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal number within [low, high]; no sign, no leading zero.
bool ParseNumber(const std::string& s, unsigned long long low, unsigned long long high, unsigned long long* out) {
  // Nineteen digits reach at most 9999999999999999999, below 2^64, so strtoull cannot overflow.
  // "0" passes this line but "08" does not. On failure *out keeps its old value.
  if (!Digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
  const unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
  if (n < low || n > high) return false;
  *out = n;
  return true;
}

// One [section] of the file as read so far.
struct Section {
  // An empty string means that the key was not given; OnKey refuses empty values, so the two
  // cannot be confused.
  std::string device, protocol, path, baud;
  int line = 0;  // of its first key
};

// Shared by both parser callbacks: ReadLine counts lines in it and OnKey uses that count in its
// messages.
struct FileReader {
  std::FILE* file = nullptr;
  int line = 0;
  std::string error;  // the first problem, with its line
  std::map<std::string, Section> sections;
  // Section names in the order of the file, since the map sorts them by name; ReadFile builds the
  // interfaces in this order.
  std::vector<std::string> order;
};

// Stands in for fgets in the ini parser. The count goes up before the parser hands the line to
// OnKey, so OnKey sees the number of the line it is working on.
char* ReadLine(char* str, int num, void* stream) {
  auto* r = static_cast<FileReader*>(stream);
  char* got = std::fgets(str, num, r->file);
  if (got != nullptr) ++r->line;
  return got;
}

// Called by the parser for each key; returns 1 to accept and 0 to report an error, as the parser
// expects. It checks names, keys and repetition only; what the values mean is checked in ReadFile
// and BuildSettings.
int OnKey(void* user, const char* section, const char* name, const char* value) {
  auto* r = static_cast<FileReader*>(user);
  const auto fail = [&](const std::string& what) {
    // The parser may go on after an error, so only the first message is kept; later ones are often
    // its consequence.
    if (r->error.empty()) r->error = "line " + std::to_string(r->line) + ": " + what;
    return 0;
  };
  const std::string s = section, key = name;
  if (s.empty()) return fail("'" + key + "' stands before any [NAME] section");
  if (!NetValidName(s))
    return fail("[" + s + "] is no interface name: 1 to 32 of A-Z a-z 0-9 _ . -, not starting with '.'");
  // A section that appears again further down continues the first one: its keys are merged, and
  // the line number and place in the order stay those of the first key.
  auto [it, fresh] = r->sections.try_emplace(s);
  if (fresh) {
    it->second.line = r->line;
    r->order.push_back(s);
  }
  Section& sec = it->second;
  std::string* field = key == "device" ? &sec.device
                       : key == "protocol" ? &sec.protocol
                       : key == "path" ? &sec.path
                       : key == "baud" ? &sec.baud
                                       : nullptr;
  if (field == nullptr) return fail("unknown key '" + key + "' in [" + s + "] (keys: device, or protocol, path and baud)");
  // A non-empty field is the mark of an earlier value. This works only because the next check
  // keeps empty values out.
  if (!field->empty()) return fail("'" + key + "' given twice in [" + s + "]");
  if (*value == '\0') return fail("'" + key + "' in [" + s + "] is empty");
  *field = value;
  return 1;
}

// The file's sections as interfaces; false with a message.
bool ReadFile(const std::string& path, std::vector<InterfaceConfig>* out, std::string* error) {
  FileReader r;
  r.file = std::fopen(path.c_str(), "r");
  if (r.file == nullptr) {
    *error = "cannot read the configuration file " + path + ": " + std::strerror(errno);
    return false;
  }
  // The reader is passed twice, as the stream for ReadLine and as the user data for OnKey. The
  // result is 0, or the number of the first line in error.
  const int rc = ini_parse_stream(ReadLine, &r, OnKey, &r);
  std::fclose(r.file);
  // With r.error set, OnKey found the problem and has already named the line; without it the
  // line's syntax was wrong, and rc supplies the number.
  if (rc != 0 || !r.error.empty()) {
    *error = path + ", " + (r.error.empty() ? "line " + std::to_string(rc) + ": not a key = value line or [NAME]" : r.error);
    return false;
  }
  for (const std::string& name : r.order) {
    const Section& sec = r.sections[name];
    InterfaceConfig entry;
    entry.name = name;
    entry.from = path + ":" + std::to_string(sec.line);
    const std::string where = path + ", [" + name + "]: ";
    // A section takes one of two forms: a complete device name, or a protocol with the path of a
    // device file. A mixture is refused rather than one form silently winning.
    if (!sec.device.empty()) {
      if (!sec.protocol.empty() || !sec.path.empty() || !sec.baud.empty()) {
        *error = where + "give either 'device' or 'protocol' and 'path' (with 'baud'), not both";
        return false;
      }
      entry.device = sec.device;
    } else {
      if (sec.protocol.empty() || sec.path.empty()) {
        *error = where + "needs 'device', or 'protocol' and 'path'";
        return false;
      }
      std::string kind;
      // Upper-cases ASCII letters, so "slta" and "Slta" both become "SLTA", the spelling that the
      // kind lookup compares with.
      for (char c : sec.protocol) kind += char(c >= 'a' && c <= 'z' ? c - 32 : c);
      if (kind != "SLTA" && kind != "LPS") {
        *error = where + "protocol '" + sec.protocol + "' is not slta or lps";
        return false;
      }
      unsigned long long baud = 0;
      // Only the range is checked; the number is dropped and the text itself goes into the device
      // name.
      if (!sec.baud.empty() && !ParseNumber(sec.baud, 1, 0xFFFFFFFFull, &baud)) {
        *error = where + "baud '" + sec.baud + "' is no baud rate (plain decimal digits, e.g. 38400)";
        return false;
      }
      // The path is known to be non-empty here, so its first character may be read.
      if (sec.path[0] != '/') {
        *error = where + "path '" + sec.path + "' is not an absolute path";
        return false;
      }
      // The port number is chosen once every interface is known (MapPaths).
      entry.device = kind + (sec.baud.empty() ? "" : ":" + sec.baud);
      // A non-empty path marks an entry whose device is still incomplete, such as "SLTA:38400"
      // without a slash or a port. BuildSettings skips DeviceProblem for it, and MapPaths fills in
      // the port.
      entry.path = sec.path;
    }
    out->push_back(entry);
  }
  return true;
}

}  // namespace

namespace {

// The kind of a device name (the text before its '/'), or null.
const ldv_kind* KindOf(const std::string& device) {
  // Matches the whole prefix, upper and lower case distinct. A name without a slash has no kind,
  // which is also the state of a path entry before MapPaths.
  const auto slash = device.find('/');
  if (slash == std::string::npos) return nullptr;
  for (const ldv_kind& k : ldv_kinds)
    if (device.compare(0, slash, k.prefix) == 0 && std::strlen(k.prefix) == slash) return &k;
  return nullptr;
}

// The kinds a daemon opens: every kind but the shared one.
std::string KindList() {
  // Collected first, because " and " goes before the last name and the loop must know which one
  // that is: three kinds read "A, B and C".
  std::vector<std::string> kinds;
  for (const ldv_kind& k : ldv_kinds)
    if (k.form != LDV_NAME_SHARED) kinds.push_back(k.prefix);
  std::string out;
  for (std::size_t i = 0; i < kinds.size(); ++i)
    out += (i == 0 ? "" : i + 1 == kinds.size() ? " and " : ", ") + kinds[i];
  return out;
}

}  // namespace

// Gives the COM number of a serial device, or 0 when the kind is not serial or the number is
// malformed or outside 1..255. "SLTA/5:38400" gives 5; the baud rate is not looked at,
// DeviceProblem does that.
unsigned SerialPort(const std::string& device) {
  const ldv_kind* kind = KindOf(device);
  if (kind == nullptr || kind->form != LDV_NAME_PORT) return 0;
  const std::string rest = device.substr(device.find('/') + 1);
  unsigned long long n = 0;
  if (!ParseNumber(rest.substr(0, rest.find(':')), 1, 255, &n)) return 0;
  return unsigned(n);
}

// An unknown kind also gets the fallback. A path entry has no known kind until MapPaths has
// completed its name, so ask after that step.
unsigned MaxMessage(const std::string& device) {
  const ldv_kind* kind = KindOf(device);
  // A native driver takes what it takes; it hands over at most 273 bytes.
  return kind != nullptr && kind->max_message != 0 ? kind->max_message : 273;
}

// Returns an empty text when the form of the name is right, else a sentence for the user. Nothing
// is opened, so the device itself may still be absent.
std::string DeviceProblem(const std::string& device) {
  const auto slash = device.find('/');
  if (slash == std::string::npos)
    return "'" + device + "' is not a device name: a kind, '/', and the rest, e.g. SLTA/1, LPS/2:38400, MIP/LON1";
  const std::string prefix = device.substr(0, slash), rest = device.substr(slash + 1);
  // Tested ahead of the kind lookup, so that a NET name gets its own explanation.
  if (prefix == "NET") return "'" + device + "' is a NET/ name: ldvd shares interfaces, it does not take them from another daemon";
  const ldv_kind* kind = KindOf(device);
  if (kind == nullptr)
    return "unknown interface kind '" + prefix + "' in '" + device + "': the kinds are " + KindList() + " (upper case)";
  switch (kind->form) {
    case LDV_NAME_PORT: {
      const auto colon = rest.find(':');
      unsigned long long n = 0;
      if (SerialPort(device) == 0)
        return "'" + device + "' names no serial port: after '" + prefix + "/' comes a port number 1..255 (no leading zero)";
      if (colon != std::string::npos && !ParseNumber(rest.substr(colon + 1), 1, 0xFFFFFFFFull, &n))
        return "'" + device + "': the baud rate after ':' is plain decimal digits, e.g. " + prefix + "/1:38400";
      return "";
    }
    case LDV_NAME_STREAM: {
      const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
      // The length is tested first, so the indexes 0 to 4 below exist. "LON1:" passes; "LON1" is
      // one character short, and "LON12:" one too long.
      if (rest.size() != 5 || !letter(rest[0]) || !letter(rest[1]) || !letter(rest[2]) || rest[3] < '0' ||
          rest[3] > '9' || rest[4] != ':')
        return "'" + device + "' names no stream device: after '" + prefix +
               "/' come three letters, a digit and a colon, e.g. " + prefix + "/LON1:";
      return "";
    }
    // These kinds have no fixed form here; the check after the switch only asks that something
    // follows the slash.
    case LDV_NAME_LIBRARY:
    case LDV_NAME_SHARED:  // (refused above)
      break;
  }
  if (rest.empty()) return "'" + device + "' names no device after '" + prefix + "/'";
  return "";
}

namespace {

// --listen and what it needs: a certificate, its key and the token file,
// each readable now, so that a mistake shows at the start.
bool RemoteSettings(const CommandLine& line, Settings* s, std::string* error) {
  unsigned long long n = 0;
  // Handled before the test for --listen, so the delay is checked, and accepted, without remote
  // access too.
  if (line.authDelay) {
    if (!ParseNumber(*line.authDelay, 1, kMaxAuthDelayMs, &n)) {
      *error = "--auth-delay needs a number of milliseconds from 1 to " + std::to_string(kMaxAuthDelayMs) + ", not '" +
               *line.authDelay + "'";
      return false;
    }
    s->authDelayMs = unsigned(n);
  }
  if (!line.listen) {
    // Refused instead of ignored, so that nobody believes remote access is on because a
    // certificate was given.
    for (const auto* given : {&line.cert, &line.key, &line.tokens})
      if (*given) {
        *error = "--cert, --key and --tokens belong to --listen [ADDR:]PORT (remote clients)";
        return false;
      }
    return true;
  }
  std::vector<ListenAddress> addresses;
  // Parsed here only to find mistakes early; the addresses are dropped, and the text as given is
  // kept in the settings.
  if (!ParseListen(*line.listen, &addresses, error)) return false;
  if (!line.cert || !line.key || !line.tokens) {
    *error = "--listen needs --cert FILE, --key FILE and --tokens FILE (remote clients are always TLS with tokens)";
    return false;
  }
  // Only whether each file can be read is tested, not what it holds. The three options are known
  // to be present after the check above, so they may be dereferenced.
  for (const auto& [option, file] : {std::pair{"--cert", *line.cert}, {"--key", *line.key}, {"--tokens", *line.tokens}})
    if (access(file.c_str(), R_OK) != 0) {
      *error = std::string(option) + " " + file + ": " + std::strerror(errno);
      return false;
    }
  s->listen = *line.listen;
  s->cert = *line.cert;
  s->key = *line.key;
  s->tokens = *line.tokens;
  return true;
}

}  // namespace

// Everything is gathered in a local copy and handed over at the very end, so on failure *settings
// is unchanged and *error holds the message. Path entries leave here without a port; MapPaths must
// follow before their devices can be opened.
bool BuildSettings(const CommandLine& line, Settings* settings, std::string* error) {
  Settings s;
  // The command line wins over the environment, and that over the built-in default; an empty
  // variable counts as unset.
  if (line.socketDir) s.socketDir = *line.socketDir;
  else if (const char* env = std::getenv("VELMOR_LDVD_DIR"); env != nullptr && *env != '\0') s.socketDir = env;
  else s.socketDir = kDefaultSocketDir;
  s.group = line.socketGroup ? *line.socketGroup : kDefaultGroup;
  if (s.group.empty()) {
    *error = "--socket-group needs a GROUP (or '-' to keep the daemon's own group)";
    return false;
  }
  unsigned long long n = 0;
  if (line.reopenInterval) {
    if (!ParseNumber(*line.reopenInterval, 10, 3600000, &n)) {
      *error = "--reopen-interval needs a number of milliseconds from 10 to 3600000, not '" + *line.reopenInterval + "'";
      return false;
    }
    s.reopenMs = unsigned(n);
  }
  if (line.clientQueue) {
    // 64 << 20 is 67108864, the upper limit named in the message; change both together.
    if (!ParseNumber(*line.clientQueue, 4096, 64ull << 20, &n)) {
      *error = "--client-queue needs a number of bytes from 4096 to 67108864, not '" + *line.clientQueue + "'";
      return false;
    }
    s.clientQueue = std::size_t(n);
  }
  if (!RemoteSettings(line, &s, error)) return false;

  std::vector<InterfaceConfig> list;
  if (line.config) {
    // A file named with --config must be readable, while the default file may be absent: it is
    // read only when stat finds it, and then its errors count as well.
    if (!ReadFile(*line.config, &list, error)) return false;
  } else {
    struct stat st {};
    if (stat(kDefaultConfig, &st) == 0 && !ReadFile(kDefaultConfig, &list, error)) return false;
  }
  std::set<std::string> given;
  for (const std::string& word : line.interfaces) {
    // The first '=' splits the word, so any later one belongs to the device: "lon1=SLTA/5:38400"
    // gives the name lon1 and the device SLTA/5:38400.
    const auto eq = word.find('=');
    if (eq == std::string::npos) {
      *error = "'" + word + "' is not NAME=DEVICE (e.g. lon1=SLTA/5:38400)";
      return false;
    }
    InterfaceConfig entry{word.substr(0, eq), word.substr(eq + 1), "", 0, "the command line"};
    if (!NetValidName(entry.name)) {
      *error = "'" + entry.name + "' is no interface name: 1 to 32 of A-Z a-z 0-9 _ . -, not starting with '.'";
      return false;
    }
    // This set holds command line names only: a repeat there is an error, whereas a name from the
    // file may be overridden.
    if (!given.insert(entry.name).second) {
      *error = "interface '" + entry.name + "' is given twice on the command line";
      return false;
    }
    bool replaced = false;
    // The command line entry replaces the file's entry as a whole, path included, and takes over
    // its place in the list.
    for (InterfaceConfig& old : list)
      if (old.name == entry.name) old = entry, replaced = true;
    if (!replaced) list.push_back(entry);
  }
  if (list.empty()) {
    *error = std::string("no interface to serve: give NAME=DEVICE or a configuration file (--config FILE, or ") +
             kDefaultConfig + ")";
    return false;
  }
  // Counted after the merge, so an interface given in both the file and the command line counts
  // once.
  if (list.size() > kMaxInterfaces) {
    *error = std::to_string(list.size()) + " interfaces given; one daemon serves at most " +
             std::to_string(kMaxInterfaces);
    return false;
  }
  std::map<unsigned, std::string> ports;
  std::map<std::string, std::string> devices, paths;
  // Device names are checked after the merge, so a wrong device in the file does no harm when the
  // command line replaces it.
  for (InterfaceConfig& entry : list) {
    if (entry.path.empty()) {
      const std::string problem = DeviceProblem(entry.device);
      if (!problem.empty()) {
        *error = entry.name + " (" + entry.from + "): " + problem;
        return false;
      }
      entry.port = SerialPort(entry.device);
    }
    // One device serves one interface: a second open of a port is refused.
    std::string key = entry.device;
    // Kind and baud rate drop out of the key for a serial port: SLTA/5 and LPS/5:38400 both become
    // "COM5" and collide.
    if (entry.port != 0) key = "COM" + std::to_string(entry.port);
    if (!entry.path.empty()) key = entry.path;
    auto& seen = entry.path.empty() ? devices : paths;
    // try_emplace keeps the first owner of the key, so the message can name both interfaces.
    if (auto [it, fresh] = seen.try_emplace(key, entry.name); !fresh) {
      *error = "interfaces " + it->second + " and " + entry.name + " both name " +
               (entry.path.empty() ? entry.device : entry.path) + "; one device serves one interface";
      return false;
    }
  }
  s.interfaces = std::move(list);
  *settings = std::move(s);
  return true;
}

// Gives each path entry a COM number, maps that number to the path in the platform and completes
// the device name. Call it once, after BuildSettings: entries keep their path, so a second run
// would take another number and turn "SLTA/255" into "SLTA/255/254".
bool MapPaths(Settings* settings, std::string* error) {
  std::set<unsigned> used;
  // All numbers named in the settings are collected before any is handed out; otherwise an early
  // path entry could take the port of a later interface.
  for (const InterfaceConfig& entry : settings->interfaces)
    if (entry.port != 0) used.insert(entry.port);
  // Counts down from the top and never back up. If COM255 is named by an interface and nothing
  // else is mapped, the first path gets 254 and the next 253.
  unsigned next = 255;
  for (InterfaceConfig& entry : settings->interfaces) {
    if (entry.path.empty()) continue;
    // A free number: not named by another interface, and mapped by nothing
    // else (no VELMOR_COMn, no registry value).
    char path[4096];
    // Only the source returned matters here, the path buffer is not read. Testing next > 0 first
    // stops the search before number 0 is asked for.
    while (next > 0 && (used.count(next) != 0 || PlatGetComPort(next, path, sizeof path, nullptr) != PLAT_PORT_FROM_DEFAULT))
      --next;
    if (next == 0) {
      *error = entry.name + ": no free COM number left for " + entry.path;
      return false;
    }
    PlatSetComPort(next, entry.path.c_str());
    used.insert(next);
    entry.port = next;
    // "SLTA:38400" splits at index 4 and becomes "SLTA/255:38400"; without a baud rate the whole
    // text is the kind, and "SLTA" becomes "SLTA/255".
    const auto colon = entry.device.find(':');
    entry.device = entry.device.substr(0, colon) + "/" + std::to_string(next) +
                  (colon == std::string::npos ? "" : entry.device.substr(colon));
  }
  return true;
}

}  // namespace ldvd
