// cmd_demo.cpp - ldvtool demo: a simulated adapter in this process, opened
// through the library, with the exchange on the line shown decoded.
#include <vplat/settings.h>
#include <vplat/win32.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "adapters.h"
#include "commands.h"
#include "device.h"
#include "options.h"

namespace ldvtool {
namespace {

// Runs a complete exchange between the library and a simulated adapter in one process. Run starts
// the adapter, maps the COM port to its pseudo-terminal, opens the device through the library, and
// sends the messages one at a time, waiting for each reply. It then stops the adapter and prints
// its record of the line as a ladder, followed by its counters. The first failure is kept in rc,
// which picks the closing line and is the exit code.
const char kHelp[] =
    "usage: ldvtool demo [--lps]\n"
    "Starts a simulated SLTA/2 adapter (with --lps an LPS one) on a pseudo-terminal in this\n"
    "process, maps serial port COM9 to it, opens SLTA/9 (LPS/9) through the library, prints\n"
    "the description and the Neuron ID, sends three messages, shows the replies (the\n"
    "simulated interface loops them back) and the exchange on the line, decoded.\n"
    "Needs no hardware, no root and no configuration.\n";

int Run(bool lps) {
  constexpr DWORD kPort = 9;
  auto model = std::make_shared<sim::NiModel>();
  auto adapter = MakeAdapter(lps, model);
  if (!adapter->Start()) {
    std::fprintf(stderr, "ldvtool: the simulated adapter could not start: no pseudo-terminal (%s)\n",
                 std::strerror(errno));
    return kSimFailed;
  }
  const std::string device = std::string(lps ? "LPS" : "SLTA") + "/" + std::to_string(kPort);
  // Has to come before OpenDevice, which is given only the device name and finds the
  // pseudo-terminal through this mapping.
  PlatSetComPort(kPort, adapter->SlavePath().c_str());
  std::printf("== Simulated %s adapter on %s, serial port COM%u mapped to it\n", lps ? "LPS" : "SLTA/2",
              adapter->SlavePath().c_str(), kPort);
  std::printf("== Opening %s\n", device.c_str());
  std::fflush(stdout);
  velmor::interface ni;
  int rc = OpenDevice(device, ni);
  if (rc == kOk) {
    PrintIdentity(ni);
    HANDLE data = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ni.set_event(data);
    const std::vector<Bytes> messages = {
        {0x12, 0x03, 0x01, 0xAA, 0xBB},        // a message on the tx queue: announced first on SLTA/2
        {0x70, 0x02, 0x55, 0x66},              // another command: sent at once
        {0x14, 0x04, 0xDE, 0xAD, 0xBE, 0xEF},  // non-tx queue
    };
    std::printf("== Sending %zu messages; the simulated interface sends each one back\n", messages.size());
    for (const Bytes& m : messages) {
      std::printf("sent      %s\n", MessageLine(m).c_str());
      if (std::error_code ec = ni.write(m)) {
        rc = WriteExit(device, ec, m);
        break;
      }
      // The next message is not sent until something has arrived for this one; after 2000 ms
      // without an arrival the demo gives up.
      if (WaitForSingleObject(data, 2000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "ldvtool: no reply within 2 s\n");
        rc = kNoAnswer;
        break;
      }
      if (Drain(ni, device, "received  ", false) < 0) {
        rc = kNoAnswer;
        break;
      }
    }
    ni.close();
    CloseHandle(data);
  }
  // Reached after a failure too, even if the device did not open, so the ladder below still shows
  // how far the exchange got.
  adapter->Stop();
  PlatSetComPort(kPort, nullptr);
  std::printf("\n== The exchange on the line (%s), as the adapter saw it\n", lps ? "LPS" : "SLTA/2");
  std::printf("%s", LadderText(ParseUnits(lps ? Protocol::kLps : Protocol::kSlta, ChunksOf(adapter->Record()))).c_str());
  PrintCounters(adapter->Counters(), lps);
  std::printf(rc == kOk ? "== Demo done.\n" : "== Demo FAILED.\n");
  return rc;
}

Runner Define(toolcli::Options& options) {
  // The option parser gets a bare pointer, so the runner's copy of the shared_ptr keeps the flag
  // alive until the command runs.
  auto lps = std::make_shared<bool>(false);
  options.Flag("--lps", lps.get());
  return [lps](StopSignals&) { return Run(*lps); };
}

}  // namespace

const Command kDemoCommand = {"demo", kHelp, Define};

}  // namespace ldvtool
