// ldvtool - open, use, watch and simulate LON network interfaces through
// libvelmor.so, and read its trace log. Uses only what an application can
// use (the twelve exports through <velmor/ldv.hpp>), the platform's port map
// and debugger output (vplat/hooks.h), and the simulated adapters.
#include <velmor/ldv.hpp>
#include <vplat/hooks.h>
#include <vplat/win32.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ladder.h"
#include "sim/lps_adapter.h"
#include "sim/slta_adapter.h"
#include "stop.h"
#include "tracelog.h"

namespace ldvtool {
namespace {

// Exit codes (README "ldvtool").
enum Exit : int {
  kOk = 0,
  kUsage = 1,        // bad command line
  kOpenFailed = 2,   // bad device name, port or driver missing
  kNoAnswer = 3,     // the interface did not answer, or a device error
  kWriteFailed = 4,  // a message was not written
  kFileError = 5,    // a trace log or HTML file could not be read or written
  kSimFailed = 6,    // the simulated adapter could not start
};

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
    "  help [COMMAND]            this text, or a command's own\n"
    "\n"
    "DEVICE is a kind, '/', and the rest: SLTA/1 (COM1, 19200 baud), LPS/2:38400,\n"
    "LDV/LON1: (stream driver), MIP/LON1 (driver library LDV_VNI).\n"
    "Serial port COMn is the device in VELMOR_COMn, else /dev/ttyS(n-1).\n"
    "\n"
    "Global options:\n"
    "  --trace FILE   write the library's trace log to FILE (UTF-16LE), with serial bytes\n"
    "  --debug        the library's debugger output (and its trace lines) on stderr\n"
    "\n"
    "Exit codes: 0 ok, 1 usage, 2 open failed, 3 no answer / device error,\n"
    "4 write failed, 5 file error, 6 simulator failed.\n";

const std::map<std::string, std::string> kHelp = {
    {"demo",
     "usage: ldvtool demo [--lps]\n"
     "Starts a simulated SLTA/2 adapter (with --lps an LPS one) on a pseudo-terminal in this\n"
     "process, maps serial port COM9 to it, opens SLTA/9 (LPS/9) through the library, prints\n"
     "the description and the Neuron ID, sends three messages, shows the replies (the\n"
     "simulated interface loops them back) and the exchange on the line, decoded.\n"
     "Needs no hardware, no root and no configuration.\n"},
    {"info",
     "usage: ldvtool info DEVICE\n"
     "Opens DEVICE, prints the library's description of it and its Neuron ID, closes it.\n"
     "Exit 2 when it does not open, 3 when the interface does not answer.\n"},
    {"send",
     "usage: ldvtool send DEVICE HEX... [--wait MS] [--count N]\n"
     "Writes one message per HEX argument (command, length L, L bytes), e.g. 120301AABB or\n"
     "12:03:01:AA:BB. --wait MS prints what arrives within MS milliseconds after the last\n"
     "write; --count N ends the wait once N messages arrived. Without --wait, a serial\n"
     "interface is kept open 300 ms so that the queued messages leave before the close.\n"
     "Exit 4 when a message was not written.\n"},
    {"monitor",
     "usage: ldvtool monitor DEVICE\n"
     "Opens DEVICE and prints every arriving message with a time stamp and its command\n"
     "decoded, until Ctrl-C (SIGINT), SIGTERM or SIGHUP; then closes the interface.\n"},
    {"simulate",
     "usage: ldvtool simulate slta|lps [--port N] [--neuron-id HEX12] [--baud B]\n"
     "                         [--fault NAME[=COUNT]]... [--ladder]\n"
     "Runs a simulated adapter on a pseudo-terminal until Ctrl-C, and prints the setting\n"
     "that another program needs (export VELMOR_COMn=/dev/pts/N) and its device name.\n"
     "  --port N          the COM port number to print (default 1)\n"
     "  --neuron-id HEX12 the interface's Neuron ID (default 050123456789)\n"
     "  --baud B          pace the adapter's bytes as a line of B baud would\n"
     "  --ladder          print the whole exchange as a ladder when stopped\n"
     "  --fault NAME      mute (the interface never answers), wrong-id, no-loopback,\n"
     "                    checksum, header; SLTA: silence, split, no-room;\n"
     "                    LPS: nak, no-ack, lose-ack. COUNT: a number or 'always'.\n"},
    {"trace",
     "usage: ldvtool trace FILE [--follow] [--ladder] [--html OUT.html] [--protocol slta|lps]\n"
     "Prints a trace log (UTF-16LE) as UTF-8 text; --follow keeps printing as it grows.\n"
     "--ladder shows its serial byte lines ('>' host wrote, '<' host read) as a ladder of the\n"
     "exchanges between host and adapter; --html writes that ladder as an HTML page.\n"
     "The protocol is taken from the log's open line unless --protocol gives it.\n"},
};

// ---------------------------------------------------------------------------
// helpers

int Usage(const std::string& message, const char* command = nullptr) {
  std::fprintf(stderr, "ldvtool: %s\n", message.c_str());
  std::fprintf(stderr, "Run 'ldvtool %s--help' for the usage.\n",
               command ? (std::string(command) + " ").c_str() : "");
  return kUsage;
}

std::string NeuronIdText(const velmor::neuron_id& id) { return Hex(Bytes(id.begin(), id.end()), 6); }

std::string Clock() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                ts.tv_nsec / 1000000);
  return buf;
}

bool ParseUnsigned(const std::string& s, unsigned long max, unsigned long& out) {
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  out = std::stoul(s);
  return out <= max;
}

// "120301AABB", "12:03:01:AA:BB", "12 03 01" -> bytes; nullopt when malformed.
std::optional<Bytes> ParseHex(const std::string& s) {
  std::string digits;
  for (char c : s) {
    if (c == ':' || c == ' ' || c == '-' || c == ',') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += c;
  }
  if (digits.empty() || digits.size() % 2) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

void DebugToStderr(void*, LPCWSTR text) {
  if (text == nullptr) return;
  const std::string s = velmor::to_utf8(text);
  std::fputs(s.c_str(), stderr);
}

// The device path that the platform maps COMn to, when nothing but the
// environment is set (as in a separate program).
std::string PortPath(unsigned long n) {
  const std::string var = "VELMOR_COM" + std::to_string(n);
  if (const char* v = std::getenv(var.c_str()); v && *v) return v;
  return "/dev/ttyS" + std::to_string(n - 1);
}

bool IsSerialKind(const std::string& kind) { return kind == "SLTA" || kind == "LPS"; }

// Opens a device by name and says, when it fails, what went wrong and what to
// do. Returns kOk or the exit code.
int OpenDevice(const std::string& name, velmor::interface& ni) {
  const auto slash = name.find('/');
  if (slash == std::string::npos) {
    std::fprintf(stderr,
                 "ldvtool: '%s' is not a device name: it needs a kind, a '/' and the rest,\n"
                 "  e.g. SLTA/1, LPS/2:38400, LDV/LON1: or MIP/LON1.\n",
                 name.c_str());
    return kOpenFailed;
  }
  const std::string kind = name.substr(0, slash), rest = name.substr(slash + 1);
  if (kind != "SLTA" && kind != "LPS" && kind != "LDV" && kind != "MIP") {
    std::fprintf(stderr,
                 "ldvtool: unknown interface kind '%s' in '%s': the kinds are SLTA, LPS, LDV and MIP\n"
                 "  (upper case), e.g. SLTA/1.\n",
                 kind.c_str(), name.c_str());
    return kOpenFailed;
  }
  unsigned long port = 0;
  if (IsSerialKind(kind)) {
    const std::string number = rest.substr(0, rest.find(':'));
    if (!ParseUnsigned(number, 255, port) || port == 0) {
      std::fprintf(stderr,
                   "ldvtool: '%s' names no serial port: after '%s/' comes the port number 1..255,\n"
                   "  optionally ':' and the baud rate, e.g. %s/1 or %s/1:38400.\n",
                   name.c_str(), kind.c_str(), kind.c_str(), kind.c_str());
      return kOpenFailed;
    }
  }
  std::error_code ec;
  ni = velmor::interface::open(name, ec);
  if (!ec) return kOk;
  if (ec == velmor::errc::device_error) {
    std::fprintf(stderr,
                 "ldvtool: %s opened, but the interface did not answer the Neuron-ID query.\n"
                 "  Check that the adapter is connected and powered, that it speaks the %s protocol,\n"
                 "  and the baud rate (e.g. %s/%s:38400).\n",
                 name.c_str(), kind == "LPS" ? "LPS" : kind == "SLTA" ? "SLTA/2" : "LDV",
                 kind.c_str(), IsSerialKind(kind) ? rest.substr(0, rest.find(':')).c_str() : "1");
    return kNoAnswer;
  }
  if (ec != velmor::errc::open_failed) {
    std::fprintf(stderr, "ldvtool: cannot open %s: %s\n", name.c_str(), ec.message().c_str());
    return kOpenFailed;
  }
  if (IsSerialKind(kind)) {
    const std::string path = PortPath(port);
    const std::string var = "VELMOR_COM" + std::to_string(port);
    struct stat st{};
    if (stat(path.c_str(), &st) != 0) {
      std::fprintf(stderr,
                   "ldvtool: cannot open %s: serial port COM%lu is %s, which does not exist.\n"
                   "  Set %s to the adapter's device (e.g. export %s=/dev/ttyUSB0),\n"
                   "  or start a simulated adapter: ldvtool simulate %s --port %lu\n",
                   name.c_str(), port, path.c_str(), var.c_str(), var.c_str(), kind == "LPS" ? "lps" : "slta",
                   port);
    } else if (access(path.c_str(), R_OK | W_OK) != 0) {
      std::fprintf(stderr,
                   "ldvtool: cannot open %s: no permission to read and write %s (COM%lu).\n"
                   "  Add your user to the device's group (often 'dialout') and log in again.\n",
                   name.c_str(), path.c_str(), port);
    } else {
      std::fprintf(stderr,
                   "ldvtool: cannot open %s: %s (COM%lu) did not open as a serial port.\n"
                   "  Check that it is a terminal device and not in use by another program.\n",
                   name.c_str(), path.c_str(), port);
    }
  } else {
    std::fprintf(stderr,
                 "ldvtool: cannot open %s: the %s could not be loaded or opened.\n"
                 "  Check the driver's registry entry (a REGEDIT4 file named by VELMOR_REGISTRY)\n"
                 "  and that its shared object is found (LD_LIBRARY_PATH or VELMOR_LIBRARY_PATH).\n",
                 name.c_str(), kind == "LDV" ? "stream driver" : "driver library LDV_VNI");
  }
  return kOpenFailed;
}

void PrintIdentity(const velmor::interface& ni) {
  velmor::neuron_id id{};
  ni.get_neuron_id(id);
  std::printf("Description: %s\n", ni.description().c_str());
  std::printf("Neuron ID:   %s\n", NeuronIdText(id).c_str());
}

std::string MessageLine(const Bytes& m) { return Hex(m, 64) + "   (" + DescribeMessage(m) + ")"; }

// Reads everything waiting; prints each with a prefix. Returns the number
// read, or -1 on a device error.
int Drain(const velmor::interface& ni, const char* prefix, bool stamps) {
  int count = 0;
  std::uint8_t buffer[300];
  for (;;) {
    std::size_t n = 0;
    const std::error_code ec = ni.read(buffer, n);
    if (ec == velmor::errc::no_message) return count;
    if (ec) {
      std::fprintf(stderr, "ldvtool: reading failed: %s\n", ec.message().c_str());
      return -1;
    }
    ++count;
    const Bytes m(buffer, buffer + n);
    if (stamps)
      std::printf("%s  %s%s\n", Clock().c_str(), prefix, MessageLine(m).c_str());
    else
      std::printf("%s%s\n", prefix, MessageLine(m).c_str());
    std::fflush(stdout);
  }
}

int WriteExit(const std::error_code& ec, const Bytes& m) {
  std::fprintf(stderr, "ldvtool: message %s was not written: %s\n", Hex(m).c_str(), ec.message().c_str());
  return ec == velmor::errc::device_error ? kNoAnswer : kWriteFailed;
}

// ---------------------------------------------------------------------------
// info, send, monitor

int CmdInfo(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("info takes one DEVICE", "info");
  velmor::interface ni;
  if (int rc = OpenDevice(args[0], ni)) return rc;
  std::printf("Device:      %s\n", args[0].c_str());
  PrintIdentity(ni);
  ni.close();
  return kOk;
}

int CmdSend(const std::vector<std::string>& args, StopSignals& stop) {
  std::string device;
  std::vector<Bytes> messages;
  std::optional<unsigned long> waitMs;
  unsigned long count = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--wait" || a == "--count") {
      unsigned long v = 0;
      if (i + 1 >= args.size() || !ParseUnsigned(args[i + 1], 3600000, v))
        return Usage(a + " needs a number" + (a == "--wait" ? " of milliseconds" : ""), "send");
      if (a == "--wait") waitMs = v; else count = v;
      ++i;
    } else if (a.rfind("--", 0) == 0) {
      return Usage("unknown option " + a, "send");
    } else if (device.empty()) {
      device = a;
    } else {
      auto m = ParseHex(a);
      if (!m) return Usage("'" + a + "' is not a message in hex (e.g. 120301AABB or 12:03:01:AA:BB)", "send");
      if (m->size() < 2 || m->size() != std::size_t{2} + (*m)[1])
        return Usage("message " + Hex(*m) + ": its length byte says " +
                         (m->size() < 2 ? std::string("nothing") : std::to_string((*m)[1]) + " bytes follow") +
                         ", but " + std::to_string(m->size() < 2 ? 0 : m->size() - 2) + " do",
                     "send");
      messages.push_back(*m);
    }
  }
  if (device.empty() || messages.empty()) return Usage("send needs a DEVICE and at least one message", "send");
  velmor::interface ni;
  if (int rc = OpenDevice(device, ni)) return rc;
  HANDLE data = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ni.set_event(data);
  int rc = kOk;
  for (const Bytes& m : messages) {
    if (std::error_code ec = ni.write(m)) {
      rc = WriteExit(ec, m);
      break;
    }
    std::printf("sent      %s\n", MessageLine(m).c_str());
  }
  std::fflush(stdout);
  const bool serial = IsSerialKind(device.substr(0, device.find('/')));
  const unsigned long limit = waitMs ? *waitMs : (serial ? 300 : 0);
  const bool print = waitMs.has_value();
  unsigned long got = 0;
  const DWORD start = GetTickCount();
  while (rc == kOk) {
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= limit || (count && got >= count)) break;
    HANDLE list[2] = {stop.Event(), data};
    const DWORD w = WaitForMultipleObjects(2, list, FALSE, limit - elapsed);
    if (w != WAIT_OBJECT_0 + 1) break;
    if (!print) {
      ResetEvent(data);  // arrivals are not asked for: only the time counts
      continue;
    }
    const int n = Drain(ni, "received  ", false);
    if (n < 0) rc = kNoAnswer;
    else got += static_cast<unsigned long>(n);
  }
  ni.close();
  CloseHandle(data);
  return rc;
}

int CmdMonitor(const std::vector<std::string>& args, StopSignals& stop) {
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

// ---------------------------------------------------------------------------
// simulated adapters

std::vector<Chunk> ChunksOf(const std::vector<sim::LineChunk>& record) {
  std::vector<Chunk> out;
  for (const auto& c : record)
    out.push_back(Chunk{c.direction == sim::Direction::kHostToAdapter ? Side::kHost : Side::kAdapter,
                        static_cast<double>(c.timeUs) / 1000.0, "", c.bytes});
  return out;
}

std::unique_ptr<sim::LineAdapter> MakeAdapter(bool lps, std::shared_ptr<sim::NiModel> model) {
  if (lps) return std::make_unique<sim::LpsAdapter>(std::move(model));
  return std::make_unique<sim::SltaAdapter>(std::move(model));
}

// Applies "--fault NAME[=COUNT]"; false with a message when unknown.
bool ApplyFault(const std::string& fault, bool lps, sim::LineAdapter& adapter, sim::NiModel& model) {
  const auto eq = fault.find('=');
  const std::string name = fault.substr(0, eq);
  unsigned count = 1;
  if (eq != std::string::npos) {
    const std::string c = fault.substr(eq + 1);
    unsigned long v = 0;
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

void PrintCounters(const sim::LineCounters& c, bool lps) {
  std::printf("Adapter counters: %llu bytes in, %llu bytes out, %llu frames received, %llu sent",
              static_cast<unsigned long long>(c.bytesIn), static_cast<unsigned long long>(c.bytesOut),
              static_cast<unsigned long long>(c.framesReceived), static_cast<unsigned long long>(c.framesSent));
  if (lps)
    std::printf(", %llu ACK / %llu NAK sent, %llu resends\n", static_cast<unsigned long long>(c.acksSent),
                static_cast<unsigned long long>(c.naksSent), static_cast<unsigned long long>(c.resends));
  else
    std::printf(", %llu requests received, %llu go-aheads sent, %llu announcements\n",
                static_cast<unsigned long long>(c.requestsReceived), static_cast<unsigned long long>(c.goAheadsSent),
                static_cast<unsigned long long>(c.announcements));
}

int CmdSimulate(const std::vector<std::string>& args, StopSignals& stop) {
  if (args.empty() || (args[0] != "slta" && args[0] != "lps"))
    return Usage("simulate needs the protocol: slta or lps", "simulate");
  const bool lps = args[0] == "lps";
  unsigned long port = 1, baud = 0;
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
  if (baud) adapter->SetBaudRate(static_cast<unsigned>(baud));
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
  std::printf("  export VELMOR_COM%lu=%s\n", port, adapter->SlavePath().c_str());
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

int CmdDemo(const std::vector<std::string>& args) {
  bool lps = false;
  for (const auto& a : args) {
    if (a == "--lps") lps = true;
    else return Usage("unknown argument " + a, "demo");
  }
  constexpr DWORD kPort = 9;
  auto model = std::make_shared<sim::NiModel>();
  auto adapter = MakeAdapter(lps, model);
  if (!adapter->Start()) {
    std::fprintf(stderr, "ldvtool: the simulated adapter could not start: no pseudo-terminal (%s)\n",
                 std::strerror(errno));
    return kSimFailed;
  }
  const std::string device = std::string(lps ? "LPS" : "SLTA") + "/" + std::to_string(kPort);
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
        rc = WriteExit(ec, m);
        break;
      }
      if (WaitForSingleObject(data, 2000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "ldvtool: no reply within 2 s\n");
        rc = kNoAnswer;
        break;
      }
      if (Drain(ni, "received  ", false) < 0) {
        rc = kNoAnswer;
        break;
      }
    }
    ni.close();
    CloseHandle(data);
  }
  adapter->Stop();
  PlatSetComPort(kPort, nullptr);
  std::printf("\n== The exchange on the line (%s), as the adapter saw it\n", lps ? "LPS" : "SLTA/2");
  std::printf("%s", LadderText(ParseUnits(lps ? Protocol::kLps : Protocol::kSlta, ChunksOf(adapter->Record()))).c_str());
  PrintCounters(adapter->Counters(), lps);
  std::printf(rc == kOk ? "== Demo done.\n" : "== Demo FAILED.\n");
  return rc;
}

// ---------------------------------------------------------------------------
// trace

bool ReadFrom(const std::string& path, std::uint64_t offset, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

std::string WithoutCr(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (c != '\r') out += c;
  return out;
}

int CmdTrace(const std::vector<std::string>& args, StopSignals& stop) {
  std::string file, html;
  bool follow = false, ladder = false;
  std::optional<Protocol> protocol;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--follow") follow = true;
    else if (a == "--ladder") ladder = true;
    else if (a == "--html") {
      if (i + 1 >= args.size()) return Usage("--html needs an output file", "trace");
      html = args[++i];
    } else if (a == "--protocol") {
      if (i + 1 >= args.size() || (args[i + 1] != "slta" && args[i + 1] != "lps"))
        return Usage("--protocol needs slta or lps", "trace");
      protocol = args[++i] == "lps" ? Protocol::kLps : Protocol::kSlta;
    } else if (a.rfind("--", 0) == 0) return Usage("unknown option " + a, "trace");
    else if (file.empty()) file = a;
    else return Usage("trace takes one FILE", "trace");
  }
  if (file.empty()) return Usage("trace needs the FILE of a trace log", "trace");
  if (follow && (ladder || !html.empty())) return Usage("--follow prints text only; drop --ladder/--html", "trace");
  std::string raw;
  if (!ReadFrom(file, 0, raw)) {
    std::fprintf(stderr, "ldvtool: cannot read trace log %s: %s\n", file.c_str(), std::strerror(errno));
    return kFileError;
  }
  std::string carry;
  const std::string text = WithoutCr(Utf16LeToUtf8(raw, carry));
  if (!ladder && html.empty()) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    if (!follow) return kOk;
    std::uint64_t offset = raw.size();
    while (WaitForSingleObject(stop.Event(), 100) == WAIT_TIMEOUT) {
      struct stat st{};
      if (stat(file.c_str(), &st) != 0) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size < offset) offset = 0, carry.clear();  // the log was cut: read it anew
      if (size == offset) continue;
      std::string more;
      if (!ReadFrom(file, offset, more)) continue;
      offset += more.size();
      std::fputs(WithoutCr(Utf16LeToUtf8(more, carry)).c_str(), stdout);
      std::fflush(stdout);
    }
    return kOk;
  }
  std::vector<TraceLine> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (auto t = ParseTraceLine(line)) lines.push_back(std::move(*t));
  std::optional<Protocol> named;
  const std::vector<Chunk> chunks = SerialChunks(lines, named);
  if (!protocol) protocol = named;
  if (!protocol) {
    // No open line: LPS frames carry their header behind the start byte.
    protocol = Protocol::kSlta;
    for (const Chunk& c : chunks)
      if (c.from == Side::kHost && c.bytes.size() >= 6 && c.bytes[0] == 0x01 &&
          static_cast<std::uint8_t>(c.bytes[3] ^ 0xFF) == c.bytes[2])
        protocol = Protocol::kLps;
  }
  if (chunks.empty()) {
    std::fprintf(stderr,
                 "ldvtool: %s has no serial byte lines ('<', '>'). Record them with\n"
                 "  ldvtool --trace FILE ... (or ldv_debugmode with flag 0x004 and a serial interface).\n",
                 file.c_str());
  }
  const std::vector<Unit> units = ParseUnits(*protocol, chunks);
  if (ladder) std::fputs(LadderText(units).c_str(), stdout);
  if (!html.empty()) {
    std::ofstream out(html, std::ios::binary | std::ios::trunc);
    out << LadderHtml(units, std::string(*protocol == Protocol::kLps ? "LPS" : "SLTA/2") + " exchange: " + file);
    out.close();
    if (!out) {
      std::fprintf(stderr, "ldvtool: cannot write %s: %s\n", html.c_str(), std::strerror(errno));
      return kFileError;
    }
    std::printf("wrote %s (%zu units)\n", html.c_str(), units.size());
  }
  return kOk;
}

}  // namespace
}  // namespace ldvtool

int main(int argc, char** argv) {
  using namespace ldvtool;
  StopSignals stop;  // before any other thread
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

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
    if (!args.empty() && kHelp.count(args[0])) {
      std::fputs(kHelp.at(args[0]).c_str(), stdout);
      return kOk;
    }
    std::fputs(kMainHelp, stdout);
    return kOk;
  }
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      if (!kHelp.count(command)) break;
      std::fputs(kHelp.at(command).c_str(), stdout);
      return kOk;
    }
  if (!kHelp.count(command)) return Usage("unknown command '" + command + "'");

  if (debug) PlatSetDebugSink(DebugToStderr, nullptr);
  if (!traceFile.empty() || debug) {
    const std::uint32_t flags = (traceFile.empty() ? 0 : LDV_TRACE_FILE) | (debug ? LDV_TRACE_DEBUGGER : 0) |
                                LDV_TRACE_SERIAL;
    if (velmor::debug_mode(traceFile, flags)) {
      std::fprintf(stderr, "ldvtool: cannot open the trace log %s for writing\n", traceFile.c_str());
      return kFileError;
    }
  }
  int rc = kUsage;
  if (command == "demo") rc = CmdDemo(args);
  else if (command == "info") rc = CmdInfo(args);
  else if (command == "send") rc = CmdSend(args, stop);
  else if (command == "monitor") rc = CmdMonitor(args, stop);
  else if (command == "simulate") rc = CmdSimulate(args, stop);
  else if (command == "trace") rc = CmdTrace(args, stop);
  if (!traceFile.empty() || debug) ldv_debugmode(nullptr, 0);
  if (debug) PlatSetDebugSink(nullptr, nullptr);
  return rc;
}
