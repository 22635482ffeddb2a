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
#include <string>
#include <vector>

#include "commands.h"
#include "debugout.h"
#include "options.h"
#include "ports.h"
#include "stop.h"

namespace ldvtool {
namespace {

const char kMainHelp[] =
    "usage: ldvtool [--trace FILE] [--debug] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  demo [--lps]              open a simulated adapter in this process, show the exchange\n"
    "  info DEVICE               print the description and the Neuron ID of an interface\n"
    "  send DEVICE HEX...        write messages given in hex; --wait MS prints the answers\n"
    "  monitor DEVICE            print every arriving message until Ctrl-C\n"
    "  simulate slta|lps         run a simulated adapter on a pseudo-terminal for another program\n"
    "  trace FILE                print a trace log; --ladder / --html show its serial exchanges\n"
    "  list                      show the serial ports, the COMn map and the drivers of this machine\n"
    "  probe PORT                find the protocol and baud rate of the adapter on a serial port\n"
    "  help [COMMAND]            this text, or a command's own\n"
    "\n"
    "DEVICE is a kind, '/', and the rest: SLTA/1 (COM1, 19200 baud), LPS/2:38400,\n"
    "LDV/LON1: (stream driver), MIP/LON1 (driver library LDV_VNI).\n";
// Then the line on serial ports (kPortMapHelp), then these.
const char kMainHelpOptions[] =
    "\n"
    "Global options:\n"
    "  --trace FILE   write the library's trace log to FILE (UTF-16LE), with serial bytes\n"
    "  --debug        the library's debugger output (and its trace lines) on stderr\n"
    "\n"
    "Exit codes: 0 ok, 1 usage, 2 open failed, 3 no answer / device error,\n"
    "4 write failed, 5 file error, 6 simulator failed; 128 + the signal's number (130 SIGINT,\n"
    "143 SIGTERM, 129 SIGHUP) when a second stop signal, or the first after 5 s, ends it.\n";

const Command* const kCommands[] = {&kDemoCommand,     &kInfoCommand,  &kSendCommand,  &kMonitorCommand,
                                    &kSimulateCommand, &kTraceCommand, &kListCommand,  &kProbeCommand};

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

  std::string traceFile;
  bool debug = false;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--trace" && rest.empty()) {
      if (i + 1 >= argc) return Usage("--trace needs a FILE");
      traceFile = argv[++i];
    } else if (a == "--debug" && rest.empty()) {
      debug = true;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) return Usage("no command given");
  const std::string command = rest[0];
  std::vector<std::string> args(rest.begin() + 1, rest.end());
  if (command == "--help" || command == "-h" || command == "help") {
    if (const Command* c = args.empty() ? nullptr : FindCommand(args[0])) {
      std::fputs(c->help, stdout);
      return kOk;
    }
    std::fputs(kMainHelp, stdout);
    std::fputs(kPortMapHelp, stdout);
    std::fputs(kMainHelpOptions, stdout);
    return kOk;
  }
  const Command* const run = FindCommand(command);
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      if (!run) break;
      std::fputs(run->help, stdout);
      return kOk;
    }
  if (!run) return Usage("unknown command '" + command + "'");

  if (debug) {
    if (const auto child = DebugOutputToStderr(true)) return *child;
  }
  if (!traceFile.empty() || debug) {
    const std::uint32_t flags = (traceFile.empty() ? 0 : LDV_TRACE_FILE) | (debug ? LDV_TRACE_DEBUGGER : 0) |
                                LDV_TRACE_SERIAL;
    if (velmor::debug_mode(traceFile, flags)) {
      std::fprintf(stderr, "ldvtool: cannot open the trace log %s for writing\n", traceFile.c_str());
      return kFileError;
    }
  }
  const int rc = run->run(args, stop);
  if (!traceFile.empty() || debug) ldv_debugmode(nullptr, 0);
  if (debug) DebugOutputToStderr(false);
  return rc;
}

