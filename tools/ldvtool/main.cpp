// ldvtool - open, use, watch and simulate LON network interfaces through
// libvelmor.so, and read its trace log. Uses only what an application can
// use (the twelve exports through <velmor/ldv.hpp>, the Win32 calls of
// vplat/win32.h), the platform's settings (the port map of vplat/settings.h,
// the debugger output of vplat/hooks.h), and the simulated adapters (on
// Windows: the commands without them, see CMakeLists.txt).
//
// This file is the dispatcher: the global options, the help, and the table
// of commands; each command is a file of its own (cmd_*.cpp).
#include <velmor/ldv.hpp>
#include <vplat/win32.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "commands.h"
#include "debugout.h"
#include "options.h"
#include "ports.h"
#include "stop.h"

namespace ldvtool {

using namespace diagnose;  // the ports as explained
namespace {

const char kMainHelp[] =
    "usage: ldvtool [--trace FILE] [--debug] COMMAND [ARGS]\n"
    "       ldvtool --version | --help | COMMAND --help\n"
    "\n"
    "Commands:\n"
    "  demo [--lps]              open a simulated adapter in this process, show the exchange\n"
    "  info DEVICE               print the description and the Neuron ID of an interface\n"
    "  send DEVICE HEX...        write messages given in hex; -w/--wait MS prints the answers\n"
    "  monitor DEVICE            print every arriving message until Ctrl-C; --count-gaps\n"
    "                            checks numbered traffic for losses\n"
    "  console DEVICE            type messages in hex, see the answers and arrivals\n"
    "  simulate slta|lps         run a simulated adapter on a pseudo-terminal for another program\n"
    "  trace FILE                print a trace log; --ladder / --html show its serial exchanges\n"
    "  replay LOG DEVICE         write a trace log's messages to DEVICE again, with their spacing\n"
    "  list                      show the serial ports, the COMn map and the drivers of this machine\n"
    "  probe PORT                find the protocol and baud rate of the adapter on a serial port\n"
    "  help [COMMAND]            this text, or a command's own\n"
    "\n"
    "DEVICE is a kind, '/', and the rest: SLTA/1 (COM1, 19200 baud), LPS/2:38400,\n"
    "LDV/LON1: (stream driver), MIP/LON1 (driver library LDV_VNI).\n";
// Then the line on serial ports (kPortMapHelp), then these.
const char kMainHelpOptions[] =
    "\n"
    "Global options (before or after the command):\n"
    "  --trace FILE   write the library's trace log to FILE (UTF-16LE), with serial bytes\n"
    "  --debug        the library's debugger output (and its trace lines) on stderr\n"
    "  --version      print the version of ldvtool and of the library\n"
    "  -h, --help     this text; after a command, the command's own\n"
    "An option's value follows it as the next word or after '=': --wait 500, --wait=500,\n"
    "-w 500, -w500.\n"
    "\n"
    "Exit codes: 0 ok, 1 usage, 2 open failed, 3 no answer / device error,\n"
    "4 write failed, 5 file error, 6 simulator failed; 128 + the signal's number (130 SIGINT,\n"
    "143 SIGTERM, 129 SIGHUP) when a second stop signal, or the first after 5 s, ends it.\n";

const Command* const kCommands[] = {&kDemoCommand,     &kInfoCommand,  &kSendCommand,  &kMonitorCommand,
                                    &kConsoleCommand,  &kSimulateCommand, &kTraceCommand, &kReplayCommand, &kListCommand,  &kProbeCommand};

const Command* FindCommand(const std::string& name) {
  for (const Command* c : kCommands)
    if (name == c->name) return c;
  return nullptr;
}

}  // namespace
}  // namespace ldvtool

int main(int argc, char** argv) {
  using namespace ldvtool;
  StopSignals stop;  // before any other thread
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

  toolcli::Program program("ldvtool");
  std::optional<std::string> traceFile;
  bool debug = false, ignored = false;
  program.Global()
      .Value("--trace", &traceFile, "needs a FILE")
      .Flag("--debug", &debug)
      .Flag("--version", &ignored)
      .Flag("-h,--help", &ignored);
  std::vector<std::pair<const Command*, Runner>> runners;
  for (const Command* c : kCommands) runners.emplace_back(c, c->define(program.Command(c->name)));
  const toolcli::Parsed parsed = program.Parse(std::vector<std::string>(argv + 1, argv + argc));
  const Command* const run = FindCommand(parsed.command);
  if (parsed.version) {
    std::printf("ldvtool %s\n%s\n", VELMOR_TOOL_VERSION, velmor::version().c_str());
    return kOk;
  }
  if (parsed.help) {
    if (run) {
      std::fputs(run->help, stdout);
    } else {
      std::fputs(kMainHelp, stdout);
      std::fputs(kPortMapHelp, stdout);
      std::fputs(kMainHelpOptions, stdout);
    }
    return kOk;
  }
  if (!parsed.error.empty()) return Usage(parsed.error, run ? run->name : nullptr);

  if (debug) {
    if (const auto child = DebugOutputToStderr(true)) return *child;
  }
  const std::string trace = traceFile.value_or("");
  if (traceFile && trace.empty()) return Usage("--trace needs a FILE");
  if (!trace.empty() || debug) {
    const std::uint32_t flags = (trace.empty() ? 0 : LDV_TRACE_FILE) | (debug ? LDV_TRACE_DEBUGGER : 0) |
                                LDV_TRACE_SERIAL;
    if (velmor::debug_mode(trace, flags)) {
      std::fprintf(stderr, "ldvtool: cannot open the trace log %s for writing\n", trace.c_str());
      return kFileError;
    }
  }
  GlobalTrace() = TraceSettings{trace, debug};
  int rc = kUsage;
  for (const auto& [c, runner] : runners)
    if (c == run) rc = runner(stop);
  if (!trace.empty() || debug) ldv_debugmode(nullptr, 0);
  if (debug) DebugOutputToStderr(false);
  return rc;
}
