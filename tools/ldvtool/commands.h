// commands.h - the commands of ldvtool, one source file each (cmd_*.cpp),
// and what the dispatcher in main.cpp needs of them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "stop.h"

namespace ldvtool {

using Args = std::vector<std::string>;
using Value = std::optional<std::string>;
using Runner = std::function<int(StopSignals& stop)>;

struct Command {
  const char* name;
  const char* help;  // the text of "ldvtool NAME --help"
  // Declares the command's options and arguments; the runner it returns
  // runs the command once the line is parsed and the global options are
  // applied, and returns the exit code. Its values are what the user wrote:
  // the runner checks them.
  Runner (*define)(toolcli::Options& options);
};

extern const Command kDemoCommand;
extern const Command kInfoCommand;
extern const Command kSendCommand;
extern const Command kMonitorCommand;
extern const Command kConsoleCommand;
extern const Command kSimulateCommand;
extern const Command kTraceCommand;
extern const Command kReplayCommand;
extern const Command kListCommand;
extern const Command kProbeCommand;

// The serial ports that `list` shows, as probe's PORT arguments: the COM
// numbers whose device exists and is a terminal, then the paths of the ports
// present that no COM number names (cmd_list.cpp).
std::vector<std::string> ListedPorts();

}  // namespace ldvtool
