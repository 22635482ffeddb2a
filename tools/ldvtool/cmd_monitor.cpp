// cmd_monitor.cpp - ldvtool monitor: prints every arriving message until stopped.
#include <vplat/win32.h>

#include <cstdio>
#include <memory>

#include "commands.h"
#include "device.h"
#include "options.h"

namespace ldvtool {
namespace {

const char kHelp[] =
    "usage: ldvtool monitor DEVICE\n"
    "Opens DEVICE and prints every arriving message with a time stamp and its command\n"
    "decoded, until Ctrl-C (SIGINT), SIGTERM or SIGHUP; then closes the interface.\n";

int Run(const Args& args, StopSignals& stop) {
  if (args.size() != 1) return Usage("monitor takes one DEVICE", "monitor");
  velmor::interface ni;
  if (int rc = OpenDevice(args[0], ni)) return rc;
  HANDLE data = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ni.set_event(data);
  velmor::neuron_id id{};
  ni.get_neuron_id(id);
  std::printf("monitoring %s (Neuron ID %s); Ctrl-C stops\n", args[0].c_str(), NeuronIdText(id).c_str());
  std::fflush(stdout);
  int rc = kOk;
  for (;;) {
    HANDLE list[2] = {stop.Event(), data};
    const DWORD w = WaitForMultipleObjects(2, list, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0 + 1) break;
    if (Drain(ni, "", true) < 0) {
      rc = kNoAnswer;
      break;
    }
  }
  ni.close();
  CloseHandle(data);
  std::printf("closed %s\n", args[0].c_str());
  return rc;
}

Runner Define(toolcli::Options& options) {
  auto args = std::make_shared<Args>();
  options.Arguments(args.get());
  return [args](StopSignals& stop) { return Run(*args, stop); };
}

}  // namespace

const Command kMonitorCommand = {"monitor", kHelp, Define};

}  // namespace ldvtool
