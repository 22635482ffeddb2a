// cmd_monitor.cpp - ldvtool monitor: prints every arriving message until stopped.
#include <vplat/win32.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "capture.h"
#include "commands.h"
#include "device.h"
#include "gaps.h"
#include "options.h"

namespace ldvtool {
namespace {

// Prints the messages of one device until a stop signal, a message limit or a failed read ends the
// loop. Run checks the arguments, starts the optional capture, opens the device and then waits on
// two events, stop and data; on data, Drain hands the messages to the lambda seen, which feeds the
// gap counter and counts toward the limit. The capture starts before the open and stops after the
// close, so it spans the whole session. The summary follows once the interface is closed.
const char kHelp[] =
    "usage: ldvtool monitor DEVICE [--pcapng OUT] [-n|--count N] [--count-gaps] [--json]\n"
    "Opens DEVICE and prints every arriving message with a time stamp and its command\n"
    "decoded, until Ctrl-C (SIGINT), SIGTERM or SIGHUP; then closes the interface.\n"
    "--pcapng OUT writes the messages and the serial bytes to OUT as they go, for\n"
    "Wireshark (tools/wireshark/velmor.lua dissects them).\n"
    "--count N stops after N messages.\n"
    "--count-gaps checks the sequence numbers of numbered messages (command 0x70, data\n"
    "bytes 0-3 a 32-bit big-endian number, as 'simulate --traffic' and VELMOR_SIM_TRAFFIC\n"
    "send them): a line for each gap (messages lost) and each repeat, counted from the\n"
    "first number seen, and a summary line at the end.\n"
    "--json (with or without --count-gaps) prints no line per message: only the summary,\n"
    "as one JSON object (messages, numbered, first, last, lost, gaps, repeated).\n";

struct Options {
  Args words;
  Value pcapng, count;
  bool countGaps = false, json = false;
};

int Run(const Options& o, StopSignals& stop) {
  const Args& args = o.words;
  if (args.size() != 1) return Usage("monitor takes one DEVICE", "monitor");
  if (o.pcapng && o.pcapng->empty()) return Usage("--pcapng needs an output file", "monitor");
  std::uint32_t limit = 0;
  // Zero is refused because a limit of 0 means "no limit" in the code below.
  if (o.count && (!ParseUnsigned(*o.count, 0xFFFFFFFFu, limit) || limit == 0))
    return Usage("--count needs a number of messages, 1 or more", "monitor");
  const bool counting = o.countGaps || o.json;
  GapCounter gaps;
  std::uint64_t taken = 0;
  // Every message: its gap or repeat said, and the count checked.
  const auto seen = [&](const Bytes& m) {
    if (counting) {
      const std::string note = gaps.Take(m);
      if (!note.empty() && !o.json) std::printf("  %s\n", note.c_str());
    }
    // With a limit of 3, taken goes 1, 2, 3 and the third call returns false; without a limit,
    // taken stays 0.
    return limit == 0 || ++taken < limit;
  };
  // With --json, stdout carries the JSON only.
  FILE* const info = o.json ? stderr : stdout;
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
  std::fprintf(info, "monitoring %s (Neuron ID %s); Ctrl-C stops\n", args[0].c_str(), NeuronIdText(id).c_str());
  std::fflush(info);
  int rc = kOk;
  for (;;) {
    HANDLE list[2] = {stop.Event(), data};
    // The stop event is first in the list because the wait reports the lowest signaled index, so a
    // steady flow of messages cannot hide a stop. The 100 ms time-out exists only to poll the
    // trace while the line is quiet; without a trace the wait is unlimited.
    const DWORD w = WaitForMultipleObjects(2, list, FALSE, trace ? 100 : INFINITE);
    if (trace) trace->Poll();
    if (w == WAIT_TIMEOUT) continue;
    if (w != WAIT_OBJECT_0 + 1) break;
    if (Drain(ni, args[0], "", true, seen, !o.json) < 0) {
      rc = kNoAnswer;
      break;
    }
    if (limit != 0 && taken >= limit) break;
  }
  // The interface is closed before the event handle, since set_event gave it that handle to
  // signal.
  ni.close();
  CloseHandle(data);
  std::fprintf(info, "closed %s\n", args[0].c_str());
  if (o.json) {
    toolcli::Json j;
    j["device"] = args[0];
    gaps.AddTo(j);
    std::fputs(toolcli::JsonText(j).c_str(), stdout);
  } else if (o.countGaps) {
    std::printf("%s\n", gaps.Summary().c_str());
  }
  // Stop is called before rc is looked at, so the capture is ended after an error too; an earlier
  // error code is kept in preference to kFileError.
  if (trace && !trace->Stop() && rc == kOk) rc = kFileError;
  return rc;
}

Runner Define(toolcli::Options& options) {
  auto o = std::make_shared<Options>();
  options.Value("--pcapng", &o->pcapng, "needs an output file")
      .Value("-n,--count", &o->count, "needs a number")
      .Flag("--count-gaps", &o->countGaps)
      .Flag("--json", &o->json)
      .Arguments(&o->words);
  return [o](StopSignals& stop) { return Run(*o, stop); };
}

}  // namespace

const Command kMonitorCommand = {"monitor", kHelp, Define};

}  // namespace ldvtool
