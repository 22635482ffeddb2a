// explain.cpp - the reasons of a failed open or write, each found by looking
// at the machine as it is now.
#include "explain.h"

#include <velmor/ldv.h>
#include <velmor/ldvkinds.h>
#include <vplat/win32.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdlib>
#include <mutex>

#include "drivers.h"
#include "ports.h"

namespace diagnose {

// Turns a failed open or write into a reason code and a text by examining the machine at the
// moment of the call. ExplainOpen splits the device name at its first '/', looks the kind up in
// the ldv_kinds table and hands the rest to the explainer for that form of name. Each explainer
// runs its checks from the name outward to the device and returns at the first that fails, so a
// later check may rely on the earlier ones. ExplainWrite does the same for a message. Tries on
// serial ports share one mutex within the process, and Say builds the results.
const ldv_kind* FindKind(const std::string& prefix) {
  for (const ldv_kind& k : ldv_kinds)
    if (prefix == k.prefix) return &k;
  return nullptr;
}

// False for an unknown prefix as well as for a kind of another form. A true result therefore also
// proves that FindKind(kind) is not null, which NoAnswerText relies on.
bool IsSerialKind(const std::string& kind) {
  const ldv_kind* k = FindKind(kind);
  return k != nullptr && k->form == LDV_NAME_PORT;
}

namespace {

// "SLTA, LPS, LDV and MIP": every kind, for the message that names them.
std::string KindList() {
  std::string list;
  for (int i = 0; i < LDV_KIND_COUNT; ++i) {
    // The separator goes before each prefix but the first, and the last one gets " and ". With a
    // count of 4, i = 1 and 2 add ", " and i = 3 adds " and ".
    if (i > 0) list += i + 1 == LDV_KIND_COUNT ? " and " : ", ";
    list += ldv_kinds[i].prefix;
  }
  return list;
}

// A decimal number of at most 10 digits, nothing else, not above max.
bool ParseDecimal(const std::string& s, std::uint64_t max, std::uint64_t& out) {
  if (s.empty() || s.size() > 11) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + std::uint64_t(c - '0');
  }
  // The range is checked on the 64-bit value, before anything is narrowed. With max 0xFFFFFFFF,
  // "4294967296" is refused here instead of wrapping to 0 in a caller's 32-bit variable. out is
  // written on success alone, so a caller's default survives a failure.
  if (n > max) return false;
  out = n;
  return true;
}

// Drops trailing newlines, because some texts end in MissingPortAdvice, which closes with one,
// while Explanation::text promises none.
Explanation Say(int reason, std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {reason, std::move(text)};
}

std::string Com(unsigned long port) { return "COM" + std::to_string(port); }

// What opening "COMn:" for a moment shows: the port's own answer, without
// disturbing a port that another program holds.
enum class Try { kDidNotOpen, kRefused, kTaken };

// Tries of this process are made one at a time: two at once on one port
// would see each other as its holder.
std::mutex& TryLock() {
  static std::mutex* m = new std::mutex;  // never destroyed: explanations may run at exit
  return *m;
}

// Opens the port, sets the rate, reads it back, restores the old settings and closes the port
// again. error is written just for kDidNotOpen, so a caller must look at it with that result
// alone. The lock is held until the function returns, which covers the restore and the close too.
Try TryPort(unsigned long port, unsigned long baud, DWORD& error) {
  std::lock_guard<std::mutex> one(TryLock());
  const std::string name = Com(port) + ":";
  // Widening char by char is exact here because the name is plain ASCII, such as "COM5:".
  const std::basic_string<WCHAR> wide(name.begin(), name.end());
  // Share mode 0 asks for the port exclusively, so a port held elsewhere fails to open instead of
  // having its settings changed under its holder.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return Try::kDidNotOpen;
  }
  DCB before{};
  // DCBlength tells the call which size of structure it gets and must be set before GetCommState;
  // the same goes for now below.
  before.DCBlength = sizeof before;
  // A handle that opens but has no comm state counts as not opened. The error is fetched before
  // CloseHandle, which could overwrite it.
  if (!GetCommState(h, &before)) {
    error = GetLastError();
    CloseHandle(h);
    return Try::kDidNotOpen;
  }
  // want starts as a copy of the current state, so the rate is the single setting that differs and
  // a refusal can be put down to it.
  DCB want = before, now{};
  want.BaudRate = static_cast<DWORD>(baud);
  now.DCBlength = sizeof now;
  // Success of SetCommState alone is not trusted: the rate is read back and compared, so a driver
  // that accepts the call but keeps another rate counts as refusing it. The && chain also keeps
  // now from being compared when either call failed.
  const bool taken = SetCommState(h, &want) && GetCommState(h, &now) && now.BaudRate == want.BaudRate;
  // Puts the port's earlier settings back while the handle is still open, whether or not the new
  // rate was taken.
  SetCommState(h, &before);
  CloseHandle(h);
  return taken ? Try::kTaken : Try::kRefused;
}

// The text for an open that got as far as the device but had no reply from the interface. Serial
// kinds get advice on protocol and baud rate, other kinds on driver and attachment.
std::string NoAnswerText(const std::string& device, const std::string& kind, const std::string& rest) {
  if (!IsSerialKind(kind))
    return "cannot open " + device + ": it opened, but the network interface did not answer the Neuron-ID query.\n"
           "  Check the driver and that the network interface is attached.";
  // FindKind cannot return null here, since IsSerialKind has just found the kind. The example rate
  // uses the port part of rest: "2:9600" gives "2", and without a ':' find returns npos and the
  // whole of rest is used.
  return "cannot open " + device + ": it opened, but the interface did not answer the Neuron-ID query.\n"
         "  Check that the adapter is connected and powered, that it speaks the " +
         std::string(FindKind(kind)->protocol) + " protocol,\n  and the baud rate (e.g. " + kind + "/" +
         rest.substr(0, rest.find(':')) + ":38400).";
}

// The checks run in the order name, reply, rate, existence, permission, device type, trial open.
// Moving one changes the answer: a trial open before the permission check, for instance, would
// report missing rights as a port in use.
Explanation ExplainSerial(const std::string& name, const std::string& kind, const std::string& rest,
                          std::int32_t result) {
  const std::string number = rest.substr(0, rest.find(':'));
  std::uint32_t n = 0;
  // n is filled in for kLeadingZero too, so the text can show the right spelling: "SLTA/05" leads
  // to the example SLTA/5. For kBad it stays 0 and is not used.
  const PortForm form = ParsePortNumber(number, n);
  if (form == PortForm::kLeadingZero)
    return Say(VELMOR_REASON_BAD_NAME, "'" + name + "' names no serial port: the port number is written without a "
                                       "leading\n  zero, e.g. " + kind + "/" + std::to_string(n) + ".");
  if (form == PortForm::kBad)
    return Say(VELMOR_REASON_BAD_NAME, "'" + name + "' names no serial port: after '" + kind +
                                           "/' comes the port number 1..255,\n  optionally ':' and the baud rate, "
                                           "e.g. " + kind + "/1 or " + kind + "/1:38400.");
  const unsigned long port = n;
  const std::string example = kind + "/" + std::to_string(port) + ":38400";
  // LDV_DEVICE_ERROR is taken to mean that the port opened and the interface stayed silent, so
  // looking at rate, path and permissions would add nothing.
  if (result == LDV_DEVICE_ERROR) return Say(VELMOR_REASON_NO_ANSWER, NoAnswerText(name, kind, rest));
  // The library refuses a badly written rate before it touches the port.
  const std::size_t colon = rest.find(':');
  // The rate for a name without ':'. It is also the rate TryPort tests, so it must agree with the
  // 19200 that the text below names.
  unsigned long baud = 19200;
  if (colon != std::string::npos) {
    const std::string text = rest.substr(colon + 1);
    std::uint64_t v = 0;
    // For "1:38400" the text after the colon is "38400". "1:" leaves an empty text, which gets its
    // own wording, and "1:0" parses but is refused because of v == 0.
    if (!ParseDecimal(text, 0xFFFFFFFFull, v) || v == 0) {
      const std::string what = text.empty() ? "no baud rate follows the ':'" : "'" + text + "' is no baud rate";
      return Say(VELMOR_REASON_BAD_RATE,
                 "cannot open " + name + ": " + what + ".\n"
                 "  The rate after ':' is plain decimal digits, a rate the port runs, e.g. " + example + ";\n"
                 "  without ':' the line runs at 19200 baud.");
    }
    baud = static_cast<unsigned long>(v);
  }
  // The mapping is read once and then used for the checks and the sentences, so path and from
  // describe the same state of the settings.
  const PortMapping mapping = ComPortMapping(port);
  const std::string& path = mapping.path;
  const std::string from = SourceSentence(port, mapping);
  const std::string head = "cannot open " + name + ": ";
  std::string fix;
  if (!PortExists(path)) {
    // A settings file that did not load may be why the port is not the one
    // meant: that is the first thing to fix.
    const std::vector<SettingsProblem> problems = ProblemsBefore(mapping);
    // problems holds just the failed files that would have ranked before the source in use. They
    // come in the order of the map, so problems[0] is the one with the highest precedence and the
    // others follow as "Also" lines.
    if (!problems.empty()) {
      std::string text = head + ProblemSentence(problems[0]) + ".\n";
      for (std::size_t i = 1; i < problems.size(); ++i) text += "  Also " + ProblemSentence(problems[i]) + ".\n";
      return Say(VELMOR_REASON_NO_SUCH_PORT,
                 text + "  Without it, serial port " + Com(port) + " is " + path + ", which does not exist.\n  " + from +
                     "\n  Correct the file; 'ldvtool --debug list' shows what the platform says of it.");
    }
    return Say(VELMOR_REASON_NO_SUCH_PORT, head + "serial port " + Com(port) + " is " + path +
                                               ", which does not exist.\n  " + from + "\n" +
                                               MissingPortAdvice(port, kind));
  }
  // Existence was checked first because MayOpen also returns false, with fix left empty, when it
  // cannot stat the path.
  if (!MayOpen(path, fix))
    return Say(VELMOR_REASON_NO_PERMISSION, head + "no permission to read and write " + path + " (" + Com(port) +
                                                ").\n  " + from + "\n  To fix it: " + fix + ".");
  // Tested before TryPort, so that a regular file or a directory gets this clear answer and not a
  // general failure to open.
  if (IsNoTerminal(path))
    return Say(VELMOR_REASON_NOT_A_PORT, head + path + " (" + Com(port) + ") is no terminal device, so no serial port.\n  " +
                                             from + "\n" + MissingPortAdvice(port, kind));
  DWORD error = 0;
  const Try tried = TryPort(port, baud, error);
  // MayOpen has already granted read and write, so access denied at this point is read as a port
  // held by someone, like a sharing violation, and not as missing file rights. Other errors fall
  // through to the last return.
  if (tried == Try::kDidNotOpen && (error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED)) {
    unsigned long pid = 0;
    std::string command;
    const std::string where = Com(port) + " (" + path + ")";
    // A holder with our own process id gets separate advice, since "end that program" would mean
    // this one. If PortHolder finds no holder, both ifs fail and the general text is used.
    if (PortHolder(port, pid, command) && pid == GetCurrentProcessId())
      return Say(VELMOR_REASON_PORT_IN_USE,
                 head + where + " is in use by this program: an interface of this process has it open.\n"
                 "  A port takes one interface at a time; close the other one first.");
    if (PortHolder(port, pid, command))
      return Say(VELMOR_REASON_PORT_IN_USE, head + where + " is in use by process " + std::to_string(pid) + " (" +
                                                command + ").\n  A port serves one program at a time; end that "
                                                "program or use another port.");
    return Say(VELMOR_REASON_PORT_IN_USE, head + where + " is in use by another program.\n"
                                              "  A port serves one program at a time; end that program or use "
                                              "another port.");
  }
  if (tried == Try::kRefused)
    return Say(VELMOR_REASON_RATE_REFUSED,
               head + path + " (" + Com(port) + ") does not take the baud rate " + std::to_string(baud) + ".\n  " +
                   from + "\n  Use a rate that the port runs, e.g. " + example +
                   " (on Linux the standard rates\n  from 50 to 4000000 baud).");
  // Port and rate work now, so the cause has passed or lies with the interface. The text offers
  // both possibilities and the reason stays NONE_FOUND.
  if (tried == Try::kTaken)
    return Say(VELMOR_REASON_NONE_FOUND,
               head + "nothing wrong is found with " + path + " (" + Com(port) + ") now: it opens and takes " +
                   std::to_string(baud) + " baud.\n  It may have been missing or in use at the moment of the open; "
                   "or, for a further handle\n  (ldv_openex, which reports every failure alike), the interface did "
                   "not answer:\n  check that the adapter is connected and powered, and the baud rate (e.g. " +
                   example + ").");
  // Reached when the trial failed with an error that does not point to a holder, for example when
  // the port opened but GetCommState failed.
  return Say(VELMOR_REASON_NONE_FOUND, head + path + " (" + Com(port) + ") did not open as a serial port.\n  " + from +
                                           "\n  Check that it is a terminal device and not in use by another program.");
}

#ifndef _WIN32
std::string RegistrySentence() {
  std::string s = "the registry is the REGEDIT4 file named by VELMOR_REGISTRY";
  // A variable that is set but empty counts as not set, as for the other environment variables
  // read here.
  if (const char* file = std::getenv("VELMOR_REGISTRY"); file && *file) return s + " (" + file + ")";
  return s + ", which is not set";
}

// "the registry file PATH was not loaded: WHY", when it was not.
std::string RegistryProblem() {
  // Looks for the registry's problem alone; port-map files have no bearing on stream drivers. An
  // empty string means no problem is recorded.
  for (const SettingsProblem& p : SettingsProblems())
    if (p.source == PLAT_PORT_FROM_REGISTRY) return ProblemSentence(p);
  return "";
}
#endif

// On Windows the device itself is opened and the error judged. Elsewhere the registered stream
// drivers are searched for the prefix and index in the name, and the state of the first match
// decides the answer.
Explanation ExplainStream(const std::string& name, const std::string& rest) {
  const std::string head = "cannot open " + name + ": ";
#ifdef _WIN32
  // Removes one closing ':' from the name, so "LON1:" becomes "\\.\LON1". The test for an empty
  // rest comes first because back() on an empty string is undefined.
  const std::string path = "\\\\.\\" + (rest.empty() || rest.back() != ':' ? rest : rest.substr(0, rest.size() - 1));
  const std::basic_string<WCHAR> wide(path.begin(), path.end());
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return Say(VELMOR_REASON_NONE_FOUND, head + "nothing wrong is found now: " + path + " opens.");
  }
  const DWORD error = GetLastError();
  // Not found is read as no driver being registered; other errors mean that something was there
  // and did not open.
  return Say(error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? VELMOR_REASON_NOT_REGISTERED
                                                                             : VELMOR_REASON_DRIVER_REFUSED,
             head + "the device " + path + " did not open (error " + std::to_string(error) +
                 ").\n  Check that its driver is installed and the network interface attached.");
#else
  // The size test must come first, as it makes rest[3] and rest[4] valid. "LON1:" passes and
  // yields prefix "LON" and index 1; "LON1" and "LON12:" do not.
  const bool formed = rest.size() == 5 && rest[4] == ':' && rest[3] >= '0' && rest[3] <= '9';
  if (!formed)
    return Say(VELMOR_REASON_BAD_NAME, head + "'" + rest + "' names no stream device: after 'LDV/' come three "
                                           "letters, a digit and ':',\n  e.g. LDV/LON1:.");
  const std::string prefix = rest.substr(0, 3);
  const long index = rest[3] - '0';
  for (const StreamDriver& d : StreamDrivers()) {
    // Skipping prefixes that are not three characters long also keeps the d.prefix[i] accesses
    // below within the string.
    if (d.index != index || d.prefix.size() != 3) continue;
    // Setting bit 0x20 on both sides ignores letter case: 'L' (0x4C) and 'l' (0x6C) both give
    // 0x6C, so LON matches lon.
    bool same = true;
    for (int i = 0; i < 3; ++i)
      same = same && (d.prefix[i] | 0x20) == (prefix[i] | 0x20);
    if (!same) continue;
    const std::string key = "HKLM\\Drivers\\BuiltIn\\" + d.key;
    // From here each branch returns, so the first matching entry settles the answer. The order is
    // no Dll value, does not load, lacks entry points, refused; missing is only meaningful once
    // loads is true.
    if (d.dll.empty())
      return Say(VELMOR_REASON_NOT_REGISTERED, head + "its registry entry " + key + " has no \"Dll\" value.\n  " +
                                                   "Name the driver's shared object there; " + RegistrySentence() + ".");
    const DriverLoad& load = d.load;
    if (!load.loads)
      return Say(VELMOR_REASON_DRIVER_NOT_LOADED,
                 head + "the stream driver could not be loaded: " + LoadFailure(load) + ".\n  " + key + " names \"" +
                     d.dll + "\"; put the shared object where it is looked for\n  (LD_LIBRARY_PATH or "
                     "VELMOR_LIBRARY_PATH).");
    if (!load.missing.empty()) {
      std::string list;
      for (const std::string& m : load.missing) list += " " + m;
      return Say(VELMOR_REASON_DRIVER_INCOMPLETE, head + "the stream driver " + load.file +
                                                      " loads, but lacks the entry points" + list +
                                                      ".\n  Is it a stream driver with the prefix " + d.prefix + "?");
    }
    // Name, registration, loading and entry points have all passed, which leaves the driver's own
    // initialisation or open as the cause.
    return Say(VELMOR_REASON_DRIVER_REFUSED,
               head + "the stream driver " + load.file + " loads, but refused to open " + rest + "\n  (its " +
                   d.prefix + "_Init or " + d.prefix + "_Open failed). Check that the network interface is attached.");
  }
  // No entry matched. A registry file that failed to load explains that better than a missing
  // entry would, so it is reported first; otherwise the user would be told to register a driver
  // that the file may already name.
  if (const std::string problem = RegistryProblem(); !problem.empty())
    return Say(VELMOR_REASON_NOT_REGISTERED, head + problem + ",\n  so no stream driver is registered for " + rest +
                                                 ". Correct the file; 'ldvtool --debug list' shows what the\n"
                                                 "  platform says of it.");
  return Say(VELMOR_REASON_NOT_REGISTERED, head + "no stream driver is registered for " + rest +
                                               " under HKLM\\Drivers\\BuiltIn.\n  Register one (Prefix \"" + prefix +
                                               "\", Index " + std::to_string(index) + ", Dll); " + RegistrySentence() +
                                               ".\n  ('ldvtool list' shows the registered drivers.)");
#endif
}

Explanation ExplainLibrary(const std::string& name, const std::string& rest) {
  const std::string head = "cannot open " + name + ": ";
  // The prefix is empty because the library's entry names are looked up as they stand, without a
  // driver prefix.
  const DriverLoad load = TryLoadDriver("LDV_VNI.DLL", "", VniEntries());
  if (!load.loads)
    return Say(VELMOR_REASON_DRIVER_NOT_LOADED,
               head + "the driver library LDV_VNI could not be loaded: " + LoadFailure(load) + ".\n  " +
#ifdef _WIN32
                   "Put LDV_VNI.DLL beside the program or on the PATH."
#else
                   "Put it where it is looked for (LD_LIBRARY_PATH or VELMOR_LIBRARY_PATH)."
#endif
    );
  if (!load.missing.empty()) {
    std::string list;
    for (const std::string& m : load.missing) list += " " + m;
    return Say(VELMOR_REASON_DRIVER_INCOMPLETE,
               head + "the driver library " + load.file + " loads, but lacks the entry points" + list + ".");
  }
  return Say(VELMOR_REASON_DRIVER_REFUSED, head + "the driver library " + load.file + " loads, but refused to open '" +
                                               rest + "'.\n  Check the device name and that the network interface "
                                               "is attached.");
}

}  // namespace

// port is written for kOk and kLeadingZero but left alone for kBad. "05" gives 5 with
// kLeadingZero, "0" and "00" are kBad because the value is 0, and "256" is kBad as above 255. s[0]
// is valid at the end because ParseDecimal refuses an empty string.
PortForm ParsePortNumber(const std::string& s, std::uint32_t& port) {
  std::uint64_t n = 0;
  if (s.size() > 10 || !ParseDecimal(s, 255, n) || n == 0) return PortForm::kBad;
  port = static_cast<std::uint32_t>(n);
  return s[0] == '0' ? PortForm::kLeadingZero : PortForm::kOk;
}

// A NET name: what the name and the daemon's socket show.
Explanation ExplainShared(const std::string& name, const std::string& rest, std::int32_t result) {
  const std::string head = "cannot open " + name + ": ";
  // A further '/' marks the remote form HOST:PORT/NAME. Names over 63 characters are kept out of
  // this branch so that the length check below answers them, remote or local.
  if (rest.find('/') != std::string::npos && name.size() <= 63) {
#if defined(_WIN32)
    return Say(VELMOR_REASON_NO_DAEMON, head + "the daemon ldvd at " + rest.substr(0, rest.find('/')) +
                                            " did not let it in; the reason is the open's line of the trace\n"
                                            "  (run again with --debug, or read the trace log with ldvtool trace).");
#else
    return ExplainRemote(name, rest, result);
#endif
  }
  const std::string how =
      "\n  NET/NAME opens NAME of the local daemon ldvd through its socket DIR/NAME (DIR from\n"
      "  VELMOR_LDVD_DIR, else /run/velmor); NAME is 1 to 32 of letters, digits, '_', '.', '-'.";
  if (name.size() > 63)
    return Say(VELMOR_REASON_BAD_NAME, head + "the name is longer than the 63 characters a device name may have." + how);
  // The emptiness test guards rest[0]. The loop below then allows ASCII letters and digits by
  // explicit ranges, so the locale has no influence.
  bool valid = !rest.empty() && rest.size() <= 32 && rest[0] != '.';
  for (char c : rest)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
          c == '-'))
      valid = false;
  if (!valid)
    return Say(VELMOR_REASON_BAD_NAME, head + "'" + rest +
                                           "' is no interface name of the daemon: after 'NET/' comes a name of 1 to 32 "
                                           "letters, digits,\n  '_', '.' or '-', not starting with a dot, e.g. NET/lon1." + how);
#if defined(_WIN32)
  return Say(VELMOR_REASON_NO_DAEMON, head + "the daemon ldvd runs on Linux only; there is no local one here.");
#else
  // Comes after the checks of the name but before those of the socket: the result already shows
  // that the daemon was reached, so the socket need not be examined.
  if (result == LDV_DEVICE_ERROR)
    return Say(VELMOR_REASON_NO_ANSWER, head + "it reached the daemon ldvd, but its interface " + rest +
                                            " is not open at the moment\n  (its adapter failed or is being reopened; "
                                            "see the daemon's log).");
  const char* dir = std::getenv("VELMOR_LDVD_DIR");
  const std::string path = std::string(dir != nullptr && *dir ? dir : "/run/velmor") + "/" + rest;
  // Existence is tested separately, so a socket that is not there leads to the "no daemon" text
  // below and not to one about permissions.
  if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), R_OK | W_OK) != 0)
    return Say(VELMOR_REASON_NO_PERMISSION,
               head + "no permission to use " + path + " (the daemon's socket group is the access rule)." + how);
  return Say(VELMOR_REASON_NO_DAEMON, head + "no daemon ldvd answered at " + path + " (is it running, does it share " +
                                          rest + "?)." + how);
#endif
}

// The kind must be known before k->form is read, hence the null check ahead of the dispatch.
// Serial and shared names go to their explainers before LDV_DEVICE_ERROR is looked at, because
// those check the name first and word that result themselves.
Explanation ExplainOpen(const std::string& name, std::int32_t result) {
  const std::size_t slash = name.find('/');
  if (slash == std::string::npos)
    return Say(VELMOR_REASON_BAD_NAME, "'" + name + "' is not a device name: it needs a kind, a '/' and the rest,\n"
                                       "  e.g. SLTA/1, LPS/2:38400, LDV/LON1: or MIP/LON1.");
  // Splitting at the first '/' leaves later ones in rest, which remote names need:
  // "NET/HOST:PORT/NAME" gives kind "NET" and rest "HOST:PORT/NAME".
  const std::string kind = name.substr(0, slash), rest = name.substr(slash + 1);
  const ldv_kind* k = FindKind(kind);
  if (k == nullptr)
    return Say(VELMOR_REASON_BAD_NAME, "unknown interface kind '" + kind + "' in '" + name + "': the kinds are " +
                                           KindList() + "\n  (upper case), e.g. SLTA/1.");
  if (result == LDV_ALREADY_OPEN)
    return Say(VELMOR_REASON_NONE_FOUND, "cannot open " + name + ": handle 0 is open already.\n"
                                         "  Close it first, or open further interfaces with ldv_openex.");
  if (IsSerialKind(kind)) return ExplainSerial(name, kind, rest, result);
  if (k->form == LDV_NAME_SHARED) return ExplainShared(name, rest, result);
  if (result == LDV_DEVICE_ERROR) return Say(VELMOR_REASON_NO_ANSWER, NoAnswerText(name, kind, rest));
  return k->form == LDV_NAME_STREAM ? ExplainStream(name, rest) : ExplainLibrary(name, rest);
}

// Judges the handle's state first, then the message's own form and length, and after that the
// device and its queue. A malformed message is thus reported as such even when the device has
// failed as well.
Explanation ExplainWrite(const std::string& device, std::int32_t result, const std::uint8_t* m, std::size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string shown;
  // Shows at most the first 16 bytes as two hex digits each, high half first: 0x2A becomes "2A".
  // The test of m keeps a null message from being read.
  for (std::size_t i = 0; m && i < length && i < 16; ++i) {
    if (i) shown += ' ';
    shown += digits[m[i] >> 4];
    shown += digits[m[i] & 15];
  }
  if (length > 16) shown += " ...";
  const std::string head = "message " + (shown.empty() ? std::string("(none)") : shown) + " was not written";
  if (result == LDV_NOT_OPEN || result == LDV_NO_SUCH_HANDLE)
    return Say(VELMOR_REASON_NOT_OPEN, head + ": " + device + " is not open.");
  // Must stay ahead of the lines below: it makes m[1] readable and keeps length - 2 from wrapping
  // round.
  if (!m || length < 2)
    return Say(VELMOR_REASON_MALFORMED, head + ": a message is at least its command byte and its length byte.");
  // The message's full size is its two leading bytes plus the count in the second. With m[1] = 5,
  // own is 7; if length is 6, the text says 5 bytes follow but 4 do. Bytes beyond own are not
  // objected to.
  const std::size_t own = std::size_t{2} + m[1];
  if (own > length)
    return Say(VELMOR_REASON_MALFORMED, head + ": its length byte says " + std::to_string(m[1]) +
                                            " bytes follow, but " + std::to_string(length - 2) + " do.");
  const std::string kind = device.substr(0, device.find('/'));
  const ldv_kind* k = FindKind(kind);
  // 0 stands for no known limit, whether the kind is unknown or its table entry is 0. It skips the
  // length check and selects the last text below.
  const unsigned longest = k ? k->max_message : 0;
  // The limit counts the two leading bytes, so the largest L is 2 less: a limit of 100 would allow
  // L up to 98.
  if (longest && own > longest)
    return Say(VELMOR_REASON_TOO_LONG, head + ": it is " + std::to_string(own) + " bytes long, and the longest " +
                                           kind + " message is " + std::to_string(longest) + " bytes\n  (L at most " +
                                           std::to_string(longest - 2) + ").");
  if (result == LDV_DEVICE_ERROR)
    return Say(VELMOR_REASON_DEVICE_FAILED, head + ": " + device + " has failed (the adapter went away or stopped "
                                                                   "answering).\n  Close it and open it again.");
  // The form and length are in order and the device has not failed, so for a kind with a known
  // limit the refusal is put down to a full queue, which makes writing again worthwhile.
  if (longest)
    return Say(VELMOR_REASON_NOT_TAKEN, head + ": the transmit queue of " + device +
                                            " is full (the line has not yet sent what was\n  written before). "
                                            "Wait for arrivals or a moment, and write it again.");
  return Say(VELMOR_REASON_NOT_TAKEN, head + ": the driver of " + device + " did not take it.");
}

}  // namespace diagnose
