// cmd_simulate.cpp - ldvtool simulate: a simulated adapter on a pseudo-terminal
// for another program.
#include <vplat/win32.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "adapters.h"
#include "commands.h"
#include "options.h"
#include "sim/lps_adapter.h"
#include "sim/slta_adapter.h"

namespace ldvtool {
namespace {

const char kHelp[] =
    "usage: ldvtool simulate slta|lps [--port N] [--neuron-id HEX12] [--baud B]\n"
    "                         [--fault NAME[=COUNT]]... [--ladder]\n"
    "Runs a simulated adapter on a pseudo-terminal until Ctrl-C, and prints the setting\n"
    "that another program needs (export VELMOR_COMn=/dev/pts/N) and its device name.\n"
    "  --port N          the COM port number to print (default 1)\n"
    "  --neuron-id HEX12 the interface's Neuron ID (default 050123456789)\n"
    "  --baud B          the line's rate: the adapter's bytes are paced as at B baud, and\n"
    "                    what the host sends is lost unless the host's port is set to B\n"
    "  --ladder          print the whole exchange as a ladder when stopped\n"
    "  --fault NAME      mute (the interface never answers), wrong-id, no-loopback,\n"
    "                    checksum, header; SLTA: silence, split, no-room;\n"
    "                    LPS: nak, no-ack, lose-ack. COUNT: a number or 'always'.\n";

// Applies "--fault NAME[=COUNT]"; false with a message when unknown.
bool ApplyFault(const std::string& fault, bool lps, sim::LineAdapter& adapter, sim::NiModel& model) {
  const auto eq = fault.find('=');
  const std::string name = fault.substr(0, eq);
  unsigned count = 1;
  if (eq != std::string::npos) {
    const std::string c = fault.substr(eq + 1);
    std::uint32_t v = 0;
    if (c == "always") count = sim::kAlways;
    else if (ParseUnsigned(c, 1000000, v) && v > 0) count = static_cast<unsigned>(v);
    else return Usage("fault count '" + c + "' is neither a number nor 'always'", "simulate"), false;
  }
  if (name == "mute") { model.InjectFault(sim::NiFault::kSilence, eq == std::string::npos ? sim::kAlways : count); return true; }
  if (name == "wrong-id") { model.InjectFault(sim::NiFault::kWrongResponse, eq == std::string::npos ? sim::kAlways : count); return true; }
  if (name == "no-loopback") { model.SetLoopback(false); return true; }
  if (lps) {
    auto& a = static_cast<sim::LpsAdapter&>(adapter);
    if (name == "checksum") { a.FaultWrongChecksum(count); return true; }
    if (name == "header") { a.FaultWrongHeader(count); return true; }
    if (name == "nak") { a.FaultNak(count); return true; }
    if (name == "no-ack") { a.FaultNoAnswer(count); return true; }
    if (name == "lose-ack") { a.FaultLoseAck(count); return true; }
  } else {
    auto& a = static_cast<sim::SltaAdapter&>(adapter);
    if (name == "checksum") { a.FaultWrongChecksum(count); return true; }
    if (name == "header") { a.FaultWrongHeader(count); return true; }
    if (name == "silence") { a.FaultSilence(count); return true; }
    if (name == "split") { a.FaultSplitFrame(count); return true; }
    if (name == "no-room") { a.FaultNoRoomFirst(count); return true; }
  }
  Usage("unknown fault '" + name + "' for the " + (lps ? "LPS" : "SLTA") + " adapter", "simulate");
  return false;
}

int Run(const Args& args, StopSignals& stop) {
  if (args.empty() || (args[0] != "slta" && args[0] != "lps"))
    return Usage("simulate needs the protocol: slta or lps", "simulate");
  const bool lps = args[0] == "lps";
  std::uint32_t port = 1, baud = 0;
  bool ladder = false;
  sim::NeuronId id = sim::NiModel::kDefaultNeuronId;
  std::vector<std::string> faults;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--port") {
      if (!hasValue || !ParseUnsigned(args[++i], 255, port) || port == 0)
        return Usage("--port needs a COM port number 1..255", "simulate");
    } else if (a == "--baud") {
      if (!hasValue || !ParseUnsigned(args[++i], 4000000, baud) || baud == 0)
        return Usage("--baud needs a baud rate, e.g. 19200", "simulate");
    } else if (a == "--neuron-id") {
      auto b = hasValue ? ParseHex(args[++i]) : std::nullopt;
      if (!b || b->size() != 6) return Usage("--neuron-id needs 12 hex digits, e.g. 050123456789", "simulate");
      std::copy(b->begin(), b->end(), id.begin());
    } else if (a == "--fault") {
      if (!hasValue) return Usage("--fault needs a NAME", "simulate");
      faults.push_back(args[++i]);
    } else if (a == "--ladder") {
      ladder = true;
    } else {
      return Usage("unknown argument " + a, "simulate");
    }
  }
  auto model = std::make_shared<sim::NiModel>();
  model->SetNeuronId(id);
  auto adapter = MakeAdapter(lps, model);
  for (const auto& f : faults)
    if (!ApplyFault(f, lps, *adapter, *model)) return kUsage;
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
  const std::string device = kind + "/" + std::to_string(port) + (baud ? ":" + std::to_string(baud) : "");
  std::printf("Simulated %s adapter on %s (Neuron ID %s).\n", lps ? "LPS" : "SLTA/2", adapter->SlavePath().c_str(),
              Hex(Bytes(id.begin(), id.end())).c_str());
  std::printf("In the program that is to use it:\n");
  std::printf("  export VELMOR_COM%lu=%s\n", static_cast<unsigned long>(port), adapter->SlavePath().c_str());
  std::printf("  ldvtool info %s\n", device.c_str());
  std::printf("Ctrl-C stops the adapter.\n");
  std::fflush(stdout);
  WaitForSingleObject(stop.Event(), INFINITE);
  adapter->Stop();
  std::printf("stopped\n");
  PrintCounters(adapter->Counters(), lps);
  if (ladder) std::printf("%s", LadderText(ParseUnits(lps ? Protocol::kLps : Protocol::kSlta,
                                                      ChunksOf(adapter->Record()))).c_str());
  return kOk;
}

}  // namespace

const Command kSimulateCommand = {"simulate", kHelp, Run};

}  // namespace ldvtool
