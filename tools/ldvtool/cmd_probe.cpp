// cmd_probe.cpp - ldvtool probe: which link protocol and baud rate the adapter
// on a serial port speaks, found by opening it each way until one answers.
#include <velmor/ldvkinds.h>
#include <vplat/settings.h>
#include <vplat/win32.h>


#include <algorithm>
#include <memory>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "commands.h"
#include "device.h"
#include "json_out.h"
#include "options.h"
#include "ports.h"
#include "probe_os.h"

namespace ldvtool {

using namespace diagnose;  // the ports as explained
namespace {

// Finds the adapter on a serial port by opening the port under each protocol and rate until one
// open succeeds. Given a port, Run resolves it to a COM number, makes the tries in order, and
// reports them as text or JSON. Without a port, Run hands over to SearchAll, which takes the ports
// from ListedPorts, has RunSearches search them at once, and reads each search's output back as
// the JSON object that Run prints. The keys of that object are therefore a contract between the
// two functions: renaming one in Run means changing SearchAll too.
const char kHelp[] =
    "usage: ldvtool probe [PORT] [-b|--baud B]... [--all] [--json]\n"
    "Finds the link protocol and the baud rate of the adapter on a serial port: opens it\n"
    "as SLTA/2 and as LPS at 19200, 38400, 57600 and 115200 baud, rate by rate, and\n"
    "reports the first that answers with a Neuron ID as the device name to use, e.g.\n"
    "SLTA/3:38400. PORT is a COM number (3) or a device path (/dev/ttyUSB0,\n"
    "/dev/serial/by-id/...); for a path it also prints the VELMOR_COMn setting to use.\n"
    "Each try that gets no answer waits out the open's time-out, about 2 seconds, so a\n"
    "search of all 8 tries takes up to about 20 seconds.\n"
    "Without PORT it searches every serial port that 'ldvtool list' shows, all ports at\n"
    "once (one rate at a time on each), and reports a port from which no byte at all came\n"
    "back during its first try as silent after that try, unless --all.\n"
    "  -b, --baud B  try only this rate (may be given more than once)\n"
    "  --all         go on after the first answer and report every one; without PORT,\n"
    "                also go on with a silent port\n"
    "  --stop-if-silent  end after the first try when no byte came back (what the search\n"
    "                without PORT does on each port)\n"
    "  --json        the result as one JSON object on stdout, for scripts (without PORT:\n"
    "                {\"ports\": [...]}, one object of a port's search each)\n"
    "On a terminal, a progress line per try goes to stderr.\n"
    "Exit 0 when an adapter answered, 3 when none did, 2 when the port does not open\n"
    "(without PORT: when no port opened).\n";

// Used when no --baud is given; the order here is the order of the tries.
constexpr unsigned long kUsualRates[] = {19200, 38400, 57600, 115200};

// One attempt to open the port. The neuronId and description stay empty unless the result is
// "answered".
struct Try {
  std::string device, protocol;
  unsigned long baud = 0;
  // Run compares these texts later to pick the answers and to tell whether the port opened, so a
  // changed wording must be changed there as well.
  std::string result;  // "answered", "no answer", "not opened", or the error
  std::string neuronId, description;
};

std::string NoBlanks(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// Joins the rates for a sentence: 19200, 38400 and 57600 become "19200, 38400 and 57600". A single
// rate stands alone, and an empty list gives an empty text.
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
  // Kept as typed: Run checks and converts them, while SearchAll passes the same texts on to the
  // search of each port.
  std::vector<std::string> bauds;
  bool all = false, json = false, stopIfSilent = false;
};

int SearchAll(const Options& o, StopSignals& stop);

// Whether the adapter's side of the line sent any byte, by the trace so far.
bool AnyByteArrived(LiveTrace& trace) {
  // Polling first brings the trace up to date, so that bytes of the try that has just ended are
  // counted.
  trace.Poll();
  for (const Chunk& c : trace.Chunks())
    if (c.from == Side::kAdapter && !c.dropped && !c.bytes.empty()) return true;
  return false;
}

int Run(const Options& o, StopSignals& stop) {
  std::vector<unsigned long> rates;
  const bool all = o.all, json = o.json;
  // The rates are checked before the branch to SearchAll, so a bad one is refused once here and
  // not by the search of each port.
  for (const std::string& text : o.bauds) {
    std::uint32_t b = 0;
    if (!ParseUnsigned(text, 4000000, b) || b == 0) return Usage("--baud needs a baud rate, e.g. 38400", "probe");
    rates.push_back(b);
  }
  if (o.words.size() > 1) return Usage("probe takes one PORT", "probe");
  if (o.words.empty()) return SearchAll(o, stop);
  const std::string portArg = o.words[0];
  if (portArg.empty()) return Usage("probe needs a PORT: a COM number (3) or a device path (/dev/ttyUSB0)", "probe");
  if (rates.empty()) rates.assign(std::begin(kUsualRates), std::end(kUsualRates));

  unsigned long port = 0;
  bool mapped = false;
  // A slash is what tells a device path from a COM number; anything without one must parse as 1 to
  // 255.
  if (portArg.find('/') != std::string::npos) {
    if (!PortExists(portArg)) {
      std::fprintf(stderr, "ldvtool: %s does not exist.\n  ('ldvtool list' shows the serial ports of this machine.)\n",
                   portArg.c_str());
      return kOpenFailed;
    }
    port = PortForPath(portArg, mapped);
    if (port == 0) return kOpenFailed;
  } else if (std::uint32_t n = 0; ParseUnsigned(portArg, 255, n) && n > 0) {
    port = n;
  } else {
    return Usage("'" + portArg + "' is no PORT: a COM number 1..255 (3) or a device path (/dev/ttyUSB0)", "probe");
  }
  const PortMapping mapping = ComPortMapping(port);
  // For port 9 mapped from /dev/ttyUSB0 this is "VELMOR_COM9=/dev/ttyUSB0". It stays empty when no
  // mapping was made, which later becomes null in the JSON.
  const std::string exportLine = mapped ? "VELMOR_COM" + std::to_string(port) + "=" + portArg : "";
  std::string fix;
  // Checked once before the tries, so a port that is absent or may not be opened is explained at
  // once instead of failing at every rate. No try has been made yet, so an SLTA name stands for
  // the port in the explanation.
  if (!PortExists(mapping.path) || !MayOpen(mapping.path, fix))
    return ExplainOpenFailure("SLTA/" + std::to_string(port), LDV_OPEN_FAILED);

  if (!json) {
    if (mapped)
      std::printf("%s is COM%lu for this search; in the environment of your program set\n  export %s\n",
                  portArg.c_str(), port, exportLine.c_str());
    else
      std::printf("COM%lu is %s. %s\n", port, mapping.path.c_str(), SourceSentence(port, mapping).c_str());
    std::fflush(stdout);
  }
  const bool progress = StderrIsTerminal();
  // The serial trace tells whether anything at all came back.
  LiveTrace trace;
  // The trace runs only for the silence test, and must start before the first open, or the bytes
  // of that try would be missed.
  if (o.stopIfSilent) {
    if (const int rc = trace.Start("", std::nullopt); rc != kOk) return rc;
  }
  std::vector<Try> tries;
  bool found = false, stopped = false, silent = false;
  // The rate is the outer loop, so every port-type protocol is tried at one rate before the next
  // rate begins. For COM3 with the usual rates, the names ending in /3:19200 come before those
  // ending in /3:38400.
  for (unsigned long baud : rates) {
    for (const ldv_kind& kind : ldv_kinds) {
      if (kind.form != LDV_NAME_PORT) continue;
      // A stop is noticed between tries; an open that is already waiting for its time-out returns
      // first.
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
      // With an error code passed in, a failed open is an ordinary outcome to record, and the loop
      // goes on to the next try.
      std::error_code ec;
      velmor::interface ni = velmor::interface::open(t.device, ec);
      if (!ec) {
        velmor::neuron_id id{};
        ni.get_neuron_id(id);
        t.neuronId = NeuronIdText(id);
        t.description = ni.description();
        // The ID and description are read while the interface is open; it is then closed because
        // with --all the next try opens the same port.
        ni.close();
        t.result = "answered";
        found = true;
      } else if (ec == velmor::errc::device_error) {
        // This error counts as a port that opened without an adapter answering, unlike open_failed
        // below. The difference decides the final message and exit code.
        t.result = "no answer";
      } else if (ec == velmor::errc::open_failed) {
        t.result = "not opened";
      } else {
        t.result = ec.message();
      }
      // Unsigned subtraction keeps the elapsed time right even when the tick counter wraps during
      // a try. From 5000 to 7040 ticks it prints 2.0 s.
      if (progress) std::fprintf(stderr, "%s (%.1f s)\n", t.result.c_str(), (GetTickCount() - start) / 1000.0);
      tries.push_back(t);
      if (found && !all) break;
      // Silence is judged after the first try alone. A port that did not open is excepted, because
      // no bytes could be expected from it and that says nothing about the adapter.
      if (o.stopIfSilent && tries.size() == 1 && t.result != "not opened" && !AnyByteArrived(trace)) {
        silent = true;
        break;
      }
    }
    // The breaks above leave only the protocol loop, so the same conditions are tested again to
    // leave the rate loop.
    if (stopped || silent || (found && !all)) break;
  }
  if (o.stopIfSilent) trace.Stop();

  // These point into tries, which must not grow or be reordered from here on.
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
    // SearchAll reads path, export, silent, found and tries from this object. The device is that
    // of the first answer, or null without one.
    toolcli::Json out = {{"port", port},
                         {"path", mapping.path},
                         {"mapping", mapped ? "setting" : SourceName(mapping)},
                         {"export", toolcli::StringOrNull(exportLine)},
                         {"device", answers.empty() ? toolcli::Json(nullptr) : toolcli::Json(answers[0]->device)},
                         {"silent", silent},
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
  // Answers are tested first, so a search with --all that is stopped after an answer still
  // succeeds. The test for empty tries below matters when a stop came before the first try: there
  // is then no tries[0] to explain.
  if (!answers.empty()) return kOk;
  if (!anyOpened && !tries.empty()) return ExplainOpenFailure(tries[0].device, LDV_OPEN_FAILED);
  if (stopped) {
    std::fprintf(stderr, "ldvtool: stopped before an adapter answered\n");
    return kNoAnswer;
  }
  if (silent) {
    std::fprintf(stderr,
                 "ldvtool: COM%lu (%s) is silent: no byte at all came back during the first try (%s);\n"
                 "  the other tries were left out ('ldvtool probe %lu' makes them all).\n",
                 port, mapping.path.c_str(), tries[0].device.c_str(), port);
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
      .Flag("--stop-if-silent", &o->stopIfSilent)
      .Flag("--json", &o->json)
      .Arguments(&o->words);
  return [o](StopSignals& stop) { return Run(*o, stop); };
}

// The first line of what a search said, without the tool's name.
std::string FirstLine(const std::string& text) {
  // Without a line break, find gives npos and substr takes the whole text.
  std::string line = text.substr(0, text.find('\n'));
  // Searching backward from position 0 can match only at the start, so this is a prefix test; the
  // prefix is 9 characters long.
  if (line.rfind("ldvtool: ", 0) == 0) line = line.substr(9);
  return line;
}

// Reached from Run only when no port is named. One port's failure does not end the loop: it is
// reported in its place and the remaining ports follow.
int SearchAll(const Options& o, StopSignals& stop) {
  const std::vector<std::string> ports = ListedPorts();
  if (ports.empty()) {
    std::fprintf(stderr, "ldvtool: 'ldvtool list' shows no serial port to probe; name one: ldvtool probe PORT\n");
    return kOpenFailed;
  }
  if (!o.json) {
    std::printf("Probing %zu serial port%s at once, one rate at a time on each:", ports.size(),
                ports.size() == 1 ? "" : "s");
    for (const std::string& p : ports) std::printf(" %s%s", p.find('/') == std::string::npos ? "COM" : "", p.c_str());
    std::printf("\n");
    std::fflush(stdout);
  }
  // JSON is always asked for, whatever the user chose, because the results are parsed below.
  // Either --all or --stop-if-silent is passed, so --all also turns off the early end on silent
  // ports. A user's --baud 9600 gives --json --stop-if-silent --baud 9600.
  std::vector<std::string> args = {"--json", o.all ? "--all" : "--stop-if-silent"};
  for (const std::string& b : o.bauds) args.insert(args.end(), {"--baud", b});
  const std::vector<PortSearch> searches = RunSearches(ports, args, stop);

  toolcli::Json all = toolcli::Json::array();
  bool anyAnswer = false, anyOpened = false;
  for (const PortSearch& s : searches) {
    const std::string name = s.port.find('/') == std::string::npos ? "COM" + s.port : s.port;
    // The false argument makes bad or empty output come back as a discarded value instead of an
    // exception, so that it can be handled per port.
    toolcli::Json result = toolcli::Json::parse(s.out, nullptr, false);
    if (result.is_discarded() || !result.is_object()) {
      // No search result: the port did not open, and the search said why.
      const std::string why = s.err.empty() ? "the search ended without a result" : s.err;
      if (o.json) all.push_back({{"port", s.port}, {"error", FirstLine(why)}});
      else std::printf("%s: %s\n", name.c_str(), FirstLine(why).c_str());
      continue;
    }
    anyOpened = true;
    const std::string path = result.value("path", "");
    // A missing key yields null here, which is why is_array is tested before the answers are used.
    const toolcli::Json& found = result["found"];
    const bool silent = result.value("silent", false);
    if (found.is_array() && !found.empty()) anyAnswer = true;
    if (o.json) {
      all.push_back(result);
      continue;
    }
    // Port 3 with the path /dev/ttyS2 is shown as "COM3 (/dev/ttyS2)"; a path that equals the
    // port's own text is not repeated.
    const std::string where = name + (path.empty() || path == s.port ? "" : " (" + path + ")");
    if (found.is_array() && !found.empty()) {
      for (const toolcli::Json& f : found)
        std::printf("%s: %s answers: %s at %lu baud, Neuron ID %s\n  %s\n", where.c_str(),
                    f.value("device", "").c_str(), f.value("protocol", "").c_str(), f.value("baud", 0ul),
                    f.value("neuron_id", "").c_str(), f.value("description", "").c_str());
      if (result.contains("export") && result["export"].is_string())
        std::printf("  (with %s)\n", result["export"].get<std::string>().c_str());
    } else if (silent) {
      const toolcli::Json& tries = result["tries"];
      const std::string first = tries.is_array() && !tries.empty() ? tries[0].value("device", "") : "";
      std::printf("%s: silent: no byte came back during the first try (%s); --all makes every try\n", where.c_str(),
                  first.c_str());
    } else {
      // The JSON carries no sentence for this case, so the reason is taken from the first line
      // that the search wrote to stderr.
      std::printf("%s: no adapter answered: %s\n", where.c_str(), FirstLine(s.err).c_str());
    }
  }
  if (o.json) std::fputs(toolcli::JsonText({{"ports", all}}).c_str(), stdout);
  // One answer on any port is enough for success. Otherwise kNoAnswer needs at least one search
  // that gave a result object; with none, the code is kOpenFailed.
  if (anyAnswer) return kOk;
  return anyOpened ? kNoAnswer : kOpenFailed;
}

}  // namespace

const Command kProbeCommand = {"probe", kHelp, Define};

}  // namespace ldvtool
