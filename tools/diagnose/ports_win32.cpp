// ports_win32.cpp - the serial ports explained on Windows: COMn is the
// system's port \\.\COMn, there is no map to explain and no group to join.
#include "ports.h"

#include <vplat/win32.h>

namespace diagnose {

PortMapping ComPortMapping(unsigned long n) {
  PortMapping m;
  if (n < 1 || n > 255) return m;
  m.path = "\\\\.\\COM" + std::to_string(n);
  m.source = PLAT_PORT_FROM_DEFAULT;
  return m;
}

std::string SourceName(const PortMapping& mapping) {
  return mapping.source == PLAT_PORT_FROM_DEFAULT ? "system" : "none";
}

// Windows has no settings files of ours.
std::vector<SettingsProblem> SettingsProblems() { return {}; }
std::string ProblemSentence(const SettingsProblem& problem) { return problem.path + ": " + problem.why; }
std::vector<SettingsProblem> ProblemsBefore(const PortMapping&) { return {}; }

std::string SourceSentence(unsigned long n, const PortMapping& mapping) {
  const std::string com = "COM" + std::to_string(n);
  if (mapping.source == 0) return com + " is no serial port (the numbers are 1..255).";
  return "On Windows " + com + " is always the system's port of that name.";
}

bool PortExists(const std::string& path) {
  const vt::String wide(path.begin(), path.end());
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  const DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;  // in use, say: it is there
}

// COMn on Windows is the system's serial port: opening it tells all.
bool IsNoTerminal(const std::string&) { return false; }

std::string MissingPortAdvice(unsigned long, const std::string&) {
  return "  Check that the adapter is plugged in, and which COM number Windows gave it\n"
         "  (Device Manager, \"Ports (COM & LPT)\").\n";
}

const char kPortMapHelp[] = "Serial port COMn is the system's port COMn.\n";

bool MayOpen(const std::string&, std::string& fix) {
  fix.clear();  // Windows grants serial ports to every user
  return true;
}

// Windows does not say which process holds a port.
bool PortHolder(unsigned long, unsigned long&, std::string&) { return false; }

}  // namespace diagnose
