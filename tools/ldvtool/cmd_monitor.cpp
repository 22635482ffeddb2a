// cmd_monitor.cpp - ldvtool monitor: prints every arriving message until stopped.
#include <vplat/win32.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "capture.h"
#include "commands.h"
#include "device.h"
#include "options.h"

namespace ldvtool {
namespace {

const char kHelp[] =
    "usage: ldvtool monitor DEVICE [--pcapng OUT]\n"
    "Opens DEVICE and prints every arriving message with a time stamp and its command\n"
    "decoded, until Ctrl-C (SIGINT), SIGTERM or SIGHUP; then closes the interface.\n"
    "--pcapng OUT writes the messages and the serial bytes to OUT as they go, for\n"
    "Wireshark (tools/wireshark/velmor.lua dissects them).\n";

struct Options {
  Args words;
  Value pcapng;
};

int Run(const Options& o, StopSignals& stop) {
  const Args& args = o.words;
  if (args.size() != 1) return Usage("monitor takes one DEVICE", "monitor");
  if (o.pcapng && o.pcapng->empty()) return Usage("--pcapng needs an output file", "monitor");
  // Only a capture needs the trace.
  std::optional<LiveTrace> trace;
  if (o.pcapng) {
    trace.emplace();
    if (int rc = trace->Start(*o.pcapng, ProtocolOfDevice(args[0]))) return rc;
  }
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
    const DWORD w = WaitForMultipleObjects(2, list, FALSE, trace ? 100 : INFINITE);
    if (trace) trace->Poll();
    if (w == WAIT_TIMEOUT) continue;
    if (w != WAIT_OBJECT_0 + 1) break;
    if (Drain(ni, args[0], "", true) < 0) {
      rc = kNoAnswer;
      break;
    }
  }
  ni.close();
  CloseHandle(data);
  std::printf("closed %s\n", args[0].c_str());
  if (trace && !trace->Stop() && rc == kOk) rc = kFileError;
  return rc;
}

Runner Define(toolcli::Options& options) {
  auto o = std::make_shared<Options>();
  options.Value("--pcapng", &o->pcapng, "needs an output file").Arguments(&o->words);
  return [o](StopSignals& stop) { return Run(*o, stop); };
}

}  // namespace

const Command kMonitorCommand = {"monitor", kHelp, Define};

}  // namespace ldvtool
