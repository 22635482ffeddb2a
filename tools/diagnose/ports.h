// ports.h - serial ports explained (ports.cpp; on Windows, where COMn is the
// system's own port, ports_win32.cpp): the platform's port map (which device
// file COMn is, and which setting says so), whether this user may open a
// device, with the fix when not, and which process holds a port.
#pragma once

#include <vplat/settings.h>

#include <string>
#include <vector>

namespace diagnose {

struct PortMapping {
  std::string path;
  DWORD source = 0;  // PLAT_PORT_FROM_*, 0 for a port number outside 1..255
  std::string file;  // the port-map file, for PLAT_PORT_FROM_*_FILE
};

// What the platform opens for "COMn:" right now.
PortMapping ComPortMapping(unsigned long n);

// "setting", "environment", "registry", "file:PATH" or "default".
std::string SourceName(const PortMapping& mapping);

// A settings file that the platform did not load: the registry file or a
// port-map file, its path and why.
struct SettingsProblem {
  DWORD source = 0;  // PLAT_PORT_FROM_REGISTRY or PLAT_PORT_FROM_*_FILE
  std::string path, why;
};

// Every settings file that is not loaded now (none on Windows).
std::vector<SettingsProblem> SettingsProblems();

// "the registry file PATH was not loaded: WHY" and the like.
std::string ProblemSentence(const SettingsProblem& problem);

// The problems of the files that come before the mapping's source: those
// that may have named the port otherwise.
std::vector<SettingsProblem> ProblemsBefore(const PortMapping& mapping);

// Where the mapping of COMn comes from, as a sentence, e.g. "That mapping
// comes from the environment: VELMOR_COM7=/dev/ttyUSB0."
std::string SourceSentence(unsigned long n, const PortMapping& mapping);

// Whether the device of a port is there.
bool PortExists(const std::string& path);

// Whether the device is known to be no terminal, so no serial port: not a
// character device (a FIFO, a file), or one that says it is none when asked
// (/dev/null). A device that cannot be opened to ask is not known to be none.
bool IsNoTerminal(const std::string& path);

// What to do when serial port COMn does not exist: indented lines, each
// ending in a newline, for the message of an open of this kind that failed.
std::string MissingPortAdvice(unsigned long n, const std::string& kind);

// The line of the main help that says what serial port COMn is.
extern const char kPortMapHelp[];

// Whether this user may read and write the device. When not, `fix` says what
// to do (the group that owns it, or a new login); empty when nothing helps.
bool MayOpen(const std::string& path, std::string& fix);

// Which process holds serial port COMn at this moment: its process id and
// command name. False when none is found (on Windows the holder is not named).
bool PortHolder(unsigned long n, unsigned long& pid, std::string& command);

}  // namespace diagnose
