// cmd_linux_only.cpp - the commands that the Windows build of ldvtool leaves
// out: the simulated adapters run on pseudo-terminals. Each says so and
// exits 1.
#include <cstdio>

#include "commands.h"
#include "options.h"

namespace ldvtool {
namespace {

int LinuxOnly(const char* name, const char* instead) {
  std::fprintf(stderr, "ldvtool: '%s' runs on Linux only; this is the Windows build of ldvtool.\n  %s\n", name,
               instead);
  return kUsage;
}

// Takes whatever follows the command, and says it is not here.
template <int (*Say)()>
Runner Define(toolcli::Options& options) {
  options.Rest(nullptr);
  return [](StopSignals&) { return Say(); };
}

int Demo() {
  return LinuxOnly("demo", "Its simulated adapter needs a pseudo-terminal; try 'ldvtool info SLTA/1' with an adapter.");
}
int Simulate() { return LinuxOnly("simulate", "The simulated adapters need pseudo-terminals."); }

}  // namespace

const Command kDemoCommand = {"demo", "usage: ldvtool demo [--lps]\nLinux only (a simulated adapter in the process).\n",
                              Define<Demo>};
const Command kSimulateCommand = {
    "simulate", "usage: ldvtool simulate slta|lps ...\nLinux only (simulated adapters on pseudo-terminals).\n",
    Define<Simulate>};

}  // namespace ldvtool
