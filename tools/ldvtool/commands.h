// commands.h - the commands of ldvtool, one source file each (cmd_*.cpp),
// and what the dispatcher in main.cpp needs of them.
#pragma once

#include <string>
#include <vector>

#include "stop.h"

namespace ldvtool {

using Args = std::vector<std::string>;

struct Command {
  const char* name;
  const char* help;  // the text of "ldvtool NAME --help"
  // Runs with the arguments after the command's name, once the global
  // options are applied; returns the exit code.
  int (*run)(const Args& args, StopSignals& stop);
};

extern const Command kDemoCommand;
extern const Command kInfoCommand;
extern const Command kSendCommand;
extern const Command kMonitorCommand;
extern const Command kSimulateCommand;
extern const Command kTraceCommand;
extern const Command kListCommand;
extern const Command kProbeCommand;

}  // namespace ldvtool
