// cmd_simulate.cpp - ldvtool simulate: a simulated adapter on a pseudo-terminal
// for another program.
#include <vplat/win32.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "adapters.h"
#include "commands.h"
#include "options.h"
#include "sim/lps_adapter.h"
#include "sim/slta_adapter.h"
#include "sim/traffic.h"

namespace ldvtool {
namespace {

// Runs a simulated serial adapter that another program can open, until the user stops it. Run
// builds a model of the interface, wraps it in an SLTA or LPS adapter, and applies faults,
// traffic, script and line rate before the adapter starts. A table maps each fault name to the
// adapter that has it and to a function that injects it. Once started, the adapter works while Run
// merely waits for the stop event; the counters and the optional ladder are read after it has been
// stopped.
const char kHelp[] =
    "usage: ldvtool simulate slta|lps [--port N] [--neuron-id HEX12] [-b|--baud B]\n"
    "                         [--fault NAME[=COUNT]]... [--ladder]\n"
    "                         [--traffic RATE[:SIZE]] [--script FILE]\n"
    "Runs a simulated adapter on a pseudo-terminal until Ctrl-C, and prints the setting\n"
    "that another program needs (export VELMOR_COMn=/dev/pts/N) and its device name.\n"
    "  --port N          the COM port number to print (default 1)\n"
    "  --neuron-id HEX12 the interface's Neuron ID (default 050123456789)\n"
    "  -b, --baud B      the line's rate: the adapter's bytes are paced as at B baud, and\n"
    "                    what the host sends is lost unless the host's port is set to B\n"
    "  --ladder          print the whole exchange as a ladder when stopped\n"
    "  --traffic RATE[:SIZE]  RATE messages per second from the network side, from the\n"
    "                    host's first open: command 0x70, data bytes 0-3 a sequence number\n"
    "                    (big-endian, from 0) that 'monitor --count-gaps' checks; SIZE the\n"
    "                    whole message in bytes (default: random from 6 to the kind's longest).\n"
    "                    Messages the host does not take in time are lost (counted).\n"
    "  --script FILE     send the messages of FILE, lines 'MS HEX' (milliseconds since the\n"
    "                    host's first open, not decreasing; '#' starts a comment line)\n"
    "  --fault NAME      mute (the interface never answers), wrong-id, no-loopback,\n"
    "                    checksum, header; SLTA: silence, split, no-room;\n"
    "                    LPS: nak, no-ack, lose-ack. COUNT: a number or 'always'.\n";

// The faults of --fault: which adapter has each, and what it does to it.
enum class For { kBoth, kSlta, kLps };
// One row of the fault table. A name may stand in two rows when both adapters have the fault but
// inject it through different classes, so a lookup has to match the adapter as well as the name.
struct Fault {
  const char* name;
  For adapter;
  // Applies it `count` times (sim::kAlways for ever); `given` is false when
  // no count was written.
  void (*apply)(sim::LineAdapter& adapter, sim::NiModel& model, unsigned count, bool given);
};

// The cast is unchecked: the adapter must really be an SLTA one. ApplyFault ensures this by
// calling only rows that fit the chosen protocol; the same holds for Lps below.
sim::SltaAdapter& Slta(sim::LineAdapter& a) { return static_cast<sim::SltaAdapter&>(a); }
sim::LpsAdapter& Lps(sim::LineAdapter& a) { return static_cast<sim::LpsAdapter&>(a); }

// Rows for both adapters act on the model, the others on the adapter itself. A new row that casts
// with Slta or Lps must carry the matching For value, or the cast would be applied to the wrong
// class.
const Fault kFaults[] = {
    {"mute", For::kBoth,
     [](sim::LineAdapter&, sim::NiModel& m, unsigned n, bool given) {
       // A bare "mute" lasts for ever, while "mute=2" is passed on as 2. The adapter faults ignore
       // `given`, so a bare "nak" happens once, which is ApplyFault's default count.
       m.InjectFault(sim::NiFault::kSilence, given ? n : sim::kAlways);
     }},
    {"wrong-id", For::kBoth,
     [](sim::LineAdapter&, sim::NiModel& m, unsigned n, bool given) {
       m.InjectFault(sim::NiFault::kWrongResponse, given ? n : sim::kAlways);
     }},
    {"no-loopback", For::kBoth, [](sim::LineAdapter&, sim::NiModel& m, unsigned, bool) { m.SetLoopback(false); }},
    {"checksum", For::kSlta, [](sim::LineAdapter& a, sim::NiModel&, unsigned n, bool) { Slta(a).FaultWrongChecksum(n); }},
    {"checksum", For::kLps, [](sim::LineAdapter& a, sim::NiModel&, unsigned n, bool) { Lps(a).FaultWrongChecksum(n); }},
    {"header", For::kSlta, [](sim::LineAdapter& a, sim::NiModel&, unsigned n, bool) { Slta(a).FaultWrongHeader(n); }},
    {"header", For::kLps, [](sim::LineAdapter& a, sim::NiModel&, unsigned n, bool) { Lps(a).FaultWrongHeader(n); }},
    {"silence", For::kSlta, [](sim::LineAdapter& a, sim::NiModel&, unsigned n, bool) { Slta(a).FaultSilence(n); }},
    {"split", For::kSlta, [](sim::LineAdapter& a, sim::NiModel&, unsigned n, bool) { Slta(a).FaultSplitFrame(n); }},
    {"no-room", For::kSlta, [](sim::LineAdapter& a, sim::NiModel&, unsigned n, bool) { Slta(a).FaultNoRoomFirst(n); }},
    {"nak", For::kLps, [](sim::LineAdapter& a, sim::NiModel&, unsigned n, bool) { Lps(a).FaultNak(n); }},
    {"no-ack", For::kLps, [](sim::LineAdapter& a, sim::NiModel&, unsigned n, bool) { Lps(a).FaultNoAnswer(n); }},
    {"lose-ack", For::kLps, [](sim::LineAdapter& a, sim::NiModel&, unsigned n, bool) { Lps(a).FaultLoseAck(n); }},
};

// Lists the names valid for one protocol, with the same filter as the lookup in ApplyFault, so
// that the error text never suggests a fault the chosen adapter lacks.
std::vector<std::string> FaultNames(bool lps) {
  std::vector<std::string> names;
  for (const Fault& f : kFaults)
    if (f.adapter == For::kBoth || f.adapter == (lps ? For::kLps : For::kSlta)) names.push_back(f.name);
  return names;
}

// Applies "--fault NAME[=COUNT]"; false with a message when unknown.
bool ApplyFault(const std::string& fault, bool lps, sim::LineAdapter& adapter, sim::NiModel& model) {
  // "nak=3" splits into the name "nak" and the count 3. Without '=' find gives npos, and substr(0,
  // npos) is the whole text.
  const auto eq = fault.find('=');
  const std::string name = fault.substr(0, eq);
  unsigned count = 1;
  if (eq != std::string::npos) {
    const std::string c = fault.substr(eq + 1);
    std::uint32_t v = 0;
    // The word "always" is tested before the number. A count of 0 is refused, since it would ask
    // for a fault that never happens; the largest number taken is 1000000.
    if (c == "always") count = sim::kAlways;
    else if (ParseUnsigned(c, 1000000, v) && v > 0) count = static_cast<unsigned>(v);
    else return Usage("fault count '" + c + "' is neither a number nor 'always'", "simulate"), false;
  }
  for (const Fault& f : kFaults)
    if (name == f.name && (f.adapter == For::kBoth || f.adapter == (lps ? For::kLps : For::kSlta))) {
      // The last argument tells a written count from the default 1, which the number alone cannot:
      // "mute=1" and "mute" both arrive with a count of 1.
      f.apply(adapter, model, count, eq != std::string::npos);
      return true;
    }
  const std::vector<std::string> names = FaultNames(lps);
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  const std::string kind = lps ? "LPS" : "SLTA";
  Usage("unknown fault '" + name + "' for the " + kind + " adapter" + toolcli::DidYouMean(name, names) +
            "\n  The " + kind + " adapter's faults: " + list + ".",
        "simulate");
  return false;
}

struct Options {
  Args words;
  Value port, baud, neuronId, traffic, script;
  std::vector<std::string> faults;
  bool ladder = false;
};

int Run(const Options& o, StopSignals& stop) {
  const Args& args = o.words;
  // The empty test must come first, because args[0] is read right after it. A misspelt protocol
  // gets a suggestion, a missing one does not.
  if (args.empty() || (args[0] != "slta" && args[0] != "lps"))
    return Usage("simulate needs the protocol: slta or lps" + (args.empty() ? "" : toolcli::DidYouMean(args[0], {"slta", "lps"})),
                 "simulate");
  if (args.size() > 1) return Usage("unknown argument " + args[1], "simulate");
  const bool lps = args[0] == "lps";
  std::uint32_t port = 1, baud = 0;
  const bool ladder = o.ladder;
  sim::NeuronId id = sim::NiModel::kDefaultNeuronId;
  // An option left out keeps the value set above: port 1, and baud 0, which stands for no set rate
  // from here on. A written 0 is refused for both.
  if (o.port && (!ParseUnsigned(*o.port, 255, port) || port == 0))
    return Usage("--port needs a COM port number 1..255", "simulate");
  if (o.baud && (!ParseUnsigned(*o.baud, 4000000, baud) || baud == 0))
    return Usage("--baud needs a baud rate, e.g. 19200", "simulate");
  if (o.neuronId) {
    auto b = ParseHex(*o.neuronId);
    // The size test guards the copy below, which writes as many bytes as were parsed. 050123456789
    // gives the six bytes 05 01 23 45 67 89.
    if (!b || b->size() != 6) return Usage("--neuron-id needs 12 hex digits, e.g. 050123456789", "simulate");
    std::copy(b->begin(), b->end(), id.begin());
  }
  const std::vector<std::string>& faults = o.faults;
  // The model is shared with the adapter, so a fault set on it here shows in what the adapter does
  // later.
  auto model = std::make_shared<sim::NiModel>();
  model->SetNeuronId(id);
  auto adapter = MakeAdapter(lps, model);
  // Faults are applied in the order written, and the first bad one ends the command before any
  // pseudo-terminal is asked for. ApplyFault has then already printed the reason.
  for (const auto& f : faults)
    if (!ApplyFault(f, lps, *adapter, *model)) return kUsage;
  if (o.traffic) {
    std::string error;
    // The longest message depends on the protocol, so traffic and script can be checked only once
    // the adapter exists.
    const auto plan = sim::ParseTraffic(*o.traffic, adapter->LongestMessage(), error);
    if (!plan) return Usage(error, "simulate");
    adapter->SetTraffic(*plan);
  }
  if (o.script) {
    std::string error;
    auto script = sim::LoadScript(*o.script, adapter->LongestMessage(), error);
    if (!script) {
      std::fprintf(stderr, "ldvtool: the script %s\n", error.c_str());
      // A bad script is a file error, while a bad --traffic value is a usage error.
      return kFileError;
    }
    adapter->SetScript(std::move(*script));
  }
  // Only the ladder needs the record, which grows with every exchange.
  adapter->SetRecording(ladder);
  // Pacing and the check of the host's rate are switched on together, and only by --baud;
  // otherwise neither is set.
  if (baud) {
    adapter->SetBaudRate(static_cast<unsigned>(baud));
    adapter->SetLineRateCheck(true);
  }
  if (!adapter->Start()) {
    std::fprintf(stderr, "ldvtool: the simulated adapter could not start: no pseudo-terminal (%s)\n",
                 std::strerror(errno));
    return kSimFailed;
  }
  const std::string kind = lps ? "LPS" : "SLTA";
  // With port 3 and baud 19200 this gives "SLTA/3:19200", and without a baud rate "SLTA/3". The
  // number must be the one in the export line below, as that variable ties the port to the
  // pseudo-terminal.
  const std::string device = kind + "/" + std::to_string(port) + (baud ? ":" + std::to_string(baud) : "");
  std::printf("Simulated %s adapter on %s (Neuron ID %s).\n", lps ? "LPS" : "SLTA/2", adapter->SlavePath().c_str(),
              Hex(Bytes(id.begin(), id.end())).c_str());
  std::printf("In the program that is to use it:\n");
  std::printf("  export VELMOR_COM%lu=%s\n", static_cast<unsigned long>(port), adapter->SlavePath().c_str());
  std::printf("  ldvtool info %s\n", device.c_str());
  std::printf("Ctrl-C stops the adapter.\n");
  // Run blocks next. When stdout is a pipe or a file it is buffered, and without the flush a
  // script waiting for the export line would not see it.
  std::fflush(stdout);
  WaitForSingleObject(stop.Event(), INFINITE);
  // The adapter is stopped before its counters and record are read, so the report covers the
  // finished run.
  adapter->Stop();
  std::printf("stopped\n");
  const sim::LineCounters counters = adapter->Counters();
  PrintCounters(counters, lps);
  if (o.traffic || o.script)
    std::printf("Network side: %llu messages sent to the host, %llu lost for want of room\n",
                static_cast<unsigned long long>(counters.originated),
                static_cast<unsigned long long>(counters.originDropped));
  // The record goes through the same parser and ladder text as a trace log. It was kept only if
  // SetRecording was given true before the start.
  if (ladder) std::printf("%s", LadderText(ParseUnits(lps ? Protocol::kLps : Protocol::kSlta,
                                                      ChunksOf(adapter->Record()))).c_str());
  return kOk;
}

Runner Define(toolcli::Options& options) {
  auto o = std::make_shared<Options>();
  options.Value("--port", &o->port, "needs a COM port number 1..255")
      .Value("-b,--baud", &o->baud, "needs a baud rate, e.g. 19200")
      .Value("--neuron-id", &o->neuronId, "needs 12 hex digits, e.g. 050123456789")
      .Values("--fault", &o->faults, "needs a NAME")
      .Flag("--ladder", &o->ladder)
      .Value("--traffic", &o->traffic, "needs RATE[:SIZE], e.g. 100 or 100:20")
      .Value("--script", &o->script, "needs a FILE")
      .Arguments(&o->words);
  return [o](StopSignals& stop) { return Run(*o, stop); };
}

}  // namespace

const Command kSimulateCommand = {"simulate", kHelp, Define};

}  // namespace ldvtool
