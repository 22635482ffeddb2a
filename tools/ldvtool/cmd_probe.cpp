// cmd_probe.cpp - ldvtool probe: which link protocol and baud rate the adapter
// on a serial port speaks, found by opening it each way until one answers.
#include <velmor/ldvkinds.h>
#include <vplat/settings.h>
#include <vplat/win32.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "device.h"
#include "json_out.h"
#include "options.h"
#include "ports.h"

namespace ldvtool {

using namespace diagnose;  // the ports as explained
namespace {

const char kHelp[] =
    "usage: ldvtool probe PORT [-b|--baud B]... [--all] [--json]\n"
    "Finds the link protocol and the baud rate of the adapter on a serial port: opens it\n"
    "as SLTA/2 and as LPS at 19200, 38400, 57600 and 115200 baud, rate by rate, and\n"
    "reports the first that answers with a Neuron ID as the device name to use, e.g.\n"
    "SLTA/3:38400. PORT is a COM number (3) or a device path (/dev/ttyUSB0,\n"
    "/dev/serial/by-id/...); for a path it also prints the VELMOR_COMn setting to use.\n"
    "Each try that gets no answer waits out the open's time-out, about 2 seconds, so a\n"
    "search of all 8 tries takes up to about 20 seconds.\n"
    "  -b, --baud B  try only this rate (may be given more than once)\n"
    "  --all         go on after the first answer and report every one\n"
    "  --json        the result as one JSON object on stdout, for scripts\n"
    "On a terminal, a progress line per try goes to stderr.\n"
    "Exit 0 when an adapter answered, 3 when none did, 2 when the port does not open.\n";

constexpr unsigned long kUsualRates[] = {19200, 38400, 57600, 115200};

struct Try {
  std::string device, protocol;
  unsigned long baud = 0;
  std::string result;  // "answered", "no answer", "not opened", or the error
  std::string neuronId, description;
};

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return a == b;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The COM number for a device path: one that the port map already gives
// it, else the lowest one that maps to nothing that exists, set for this
// process. 0 when every number is taken.
unsigned long PortForPath(const std::string& path, bool& set) {
  set = false;
  for (unsigned long n = 1; n <= 255; ++n)
    if (SameFile(ComPortMapping(n).path, path)) return n;
  for (unsigned long n = 1; n <= 255; ++n) {
    const PortMapping m = ComPortMapping(n);
    struct stat st{};
    if (m.source == PLAT_PORT_FROM_DEFAULT && stat(m.path.c_str(), &st) != 0) {
      PlatSetComPort(static_cast<DWORD>(n), path.c_str());
      set = true;
      return n;
    }
  }
  return 0;
}

std::string NoBlanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

std::string RatesText(const std::vector<unsigned long>& rates) {
  std::string s;
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (i) s += i + 1 == rates.size() ? " and " : ", ";
    s += std::to_string(rates[i]);
  }
  return s;
}

struct Options {
  Args words;
  std::vector<std::string> bauds;
  bool all = false, json = false;
};

int Run(const Options& o, StopSignals& stop) {
  std::vector<unsigned long> rates;
  const bool all = o.all, json = o.json;
  for (const std::string& text : o.bauds) {
    std::uint32_t b = 0;
    if (!ParseUnsigned(text, 4000000, b) || b == 0) return Usage("--baud needs a baud rate, e.g. 38400", "probe");
    rates.push_back(b);
  }
  if (o.words.size() > 1) return Usage("probe takes one PORT", "probe");
  const std::string portArg = o.words.empty() ? "" : o.words[0];
  if (portArg.empty()) return Usage("probe needs a PORT: a COM number (3) or a device path (/dev/ttyUSB0)", "probe");
  if (rates.empty()) rates.assign(std::begin(kUsualRates), std::end(kUsualRates));

  unsigned long port = 0;
  bool mapped = false;
  if (portArg.find('/') != std::string::npos) {
    port = PortForPath(portArg, mapped);
    if (port == 0) {
      std::fprintf(stderr, "ldvtool: every COM number 1..255 is mapped already; none is left for %s\n",
                   portArg.c_str());
      return kOpenFailed;
    }
  } else if (std::uint32_t n = 0; ParseUnsigned(portArg, 255, n) && n > 0) {
    port = n;
  } else {
    return Usage("'" + portArg + "' is no PORT: a COM number 1..255 (3) or a device path (/dev/ttyUSB0)", "probe");
  }
  const PortMapping mapping = ComPortMapping(port);
  const std::string exportLine = mapped ? "VELMOR_COM" + std::to_string(port) + "=" + portArg : "";
  struct stat st{};
  std::string fix;
  if (stat(mapping.path.c_str(), &st) != 0 || !MayOpen(mapping.path, fix))
    return ExplainOpenFailure("SLTA/" + std::to_string(port), LDV_OPEN_FAILED);

  if (!json) {
    if (mapped)
      std::printf("%s is COM%lu for this search; in the environment of your program set\n  export %s\n",
                  portArg.c_str(), port, exportLine.c_str());
    else
      std::printf("COM%lu is %s. %s\n", port, mapping.path.c_str(), SourceSentence(port, mapping).c_str());
    std::fflush(stdout);
  }
  const bool progress = isatty(STDERR_FILENO) == 1;
  std::vector<Try> tries;
  bool found = false, stopped = false;
  for (unsigned long baud : rates) {
    for (const ldv_kind& kind : ldv_kinds) {
      if (kind.form != LDV_NAME_PORT) continue;
      if (stop.Stopped()) {
        stopped = true;
        break;
      }
      Try t;
      t.device = std::string(kind.prefix) + "/" + std::to_string(port) + ":" + std::to_string(baud);
      t.protocol = kind.protocol;
      t.baud = baud;
      if (progress) std::fprintf(stderr, "trying %-14s ... ", t.device.c_str());
      const DWORD start = GetTickCount();
      std::error_code ec;
      velmor::interface ni = velmor::interface::open(t.device, ec);
      if (!ec) {
        velmor::neuron_id id{};
        ni.get_neuron_id(id);
        t.neuronId = NeuronIdText(id);
        t.description = ni.description();
        ni.close();
        t.result = "answered";
        found = true;
      } else if (ec == velmor::errc::device_error) {
        t.result = "no answer";
      } else if (ec == velmor::errc::open_failed) {
        t.result = "not opened";
      } else {
        t.result = ec.message();
      }
      if (progress) std::fprintf(stderr, "%s (%.1f s)\n", t.result.c_str(), (GetTickCount() - start) / 1000.0);
      tries.push_back(t);
      if (found && !all) break;
    }
    if (stopped || (found && !all)) break;
  }

  std::vector<const Try*> answers;
  bool anyOpened = false;
  for (const Try& t : tries) {
    if (t.result == "answered") answers.push_back(&t);
    if (t.result != "not opened") anyOpened = true;
  }
  if (json) {
    toolcli::Json tryValues = toolcli::Json::array(), answerValues = toolcli::Json::array();
    for (const Try& t : tries)
      tryValues.push_back({{"device", t.device}, {"protocol", t.protocol}, {"baud", t.baud}, {"result", t.result}});
    for (const Try* t : answers)
      answerValues.push_back({{"device", t->device},
                              {"protocol", t->protocol},
                              {"baud", t->baud},
                              {"neuron_id", NoBlanks(t->neuronId)},
                              {"description", t->description}});
    toolcli::Json out = {{"port", port},
                         {"path", mapping.path},
                         {"mapping", mapped ? "setting" : SourceName(mapping)},
                         {"export", toolcli::StringOrNull(exportLine)},
                         {"device", answers.empty() ? toolcli::Json(nullptr) : toolcli::Json(answers[0]->device)},
                         {"found", answerValues},
                         {"tries", tryValues}};
    std::fputs(toolcli::JsonText(out).c_str(), stdout);
  } else {
    for (const Try* t : answers)
      std::printf("%s answers: %s at %lu baud, Neuron ID %s\n  %s\n", t->device.c_str(), t->protocol.c_str(),
                  t->baud, t->neuronId.c_str(), t->description.c_str());
    if (!answers.empty())
      std::printf("Use the device name %s%s\n", answers[0]->device.c_str(),
                  mapped ? (" with " + exportLine).c_str() : "");
  }
  if (!answers.empty()) return kOk;
  if (!anyOpened && !tries.empty()) return ExplainOpenFailure(tries[0].device, LDV_OPEN_FAILED);
  if (stopped) {
    std::fprintf(stderr, "ldvtool: stopped before an adapter answered\n");
    return kNoAnswer;
  }
  std::fprintf(stderr,
               "ldvtool: no adapter answered on COM%lu (%s): tried SLTA/2 and LPS at %s baud.\n"
               "  Check that the adapter is connected and powered and that the cable is right;\n"
               "  'ldvtool --trace t.log probe ...' and 'ldvtool trace t.log' show what went over the line.\n",
               port, mapping.path.c_str(), RatesText(rates).c_str());
  return kNoAnswer;
}

Runner Define(toolcli::Options& options) {
  auto o = std::make_shared<Options>();
  options.Values("-b,--baud", &o->bauds, "needs a baud rate, e.g. 38400")
      .Flag("--all", &o->all)
      .Flag("--json", &o->json)
      .Arguments(&o->words);
  return [o](StopSignals& stop) { return Run(*o, stop); };
}

}  // namespace

const Command kProbeCommand = {"probe", kHelp, Define};

}  // namespace ldvtool
