// probe_os.h - what ldvtool probe needs of the system (probe_os.cpp on
// Linux, probe_os_win32.cpp on Windows).
#pragma once

#include <string>
#include <vector>

#include "stop.h"

namespace ldvtool {

// The COM number for a device path: one that the port map already gives it,
// else the lowest one that maps to nothing that exists, set for this process
// (`set` says so). 0, having said why on stderr, when every number is taken,
// and always on Windows, where a PORT is a COM number.
unsigned long PortForPath(const std::string& path, bool& set);

// Whether stderr is a terminal (for the progress lines).
bool StderrIsTerminal();

// One port's search: "ldvtool probe PORT OPTIONS..." as a process of its own,
// so that each has its own serial trace; what it wrote and its exit code
// (-1 when it did not exit, or did not start: `err` says why).
struct PortSearch {
  std::string port, out, err;
  int exitCode = -1;
};

// Runs the search of every port at once and waits for all of them. On a
// stop signal the searches end: on Linux each with what it has (it gets the
// signal), on Windows at once.
std::vector<PortSearch> RunSearches(const std::vector<std::string>& ports, const std::vector<std::string>& options,
                                    StopSignals& stop);

}  // namespace ldvtool
