// cmd_console.cpp - ldvtool console: messages typed in hex, arrivals shown as
// they come.
//
// An input thread reads the lines (LineInput) and hands each to the main
// thread, which writes it, and waits until it is done, so that the next
// prompt follows the answer to the line. The main thread waits for the
// lines, the interface's event and the stop signals together, and follows
// the trace (LiveTrace) for :ladder and --pcapng.
#include <vplat/win32.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "capture.h"
#include "commands.h"
#include "device.h"
#include "lineinput.h"
#include "options.h"

namespace ldvtool {
namespace {

const char kHelp[] =
    "usage: ldvtool console DEVICE [--pcapng OUT]\n"
    "Opens DEVICE and writes each line typed in hex as a message (command, length L,\n"
    "L bytes): 70 02 55 66, 70:02:55:66 or 70025566. Every message written and every\n"
    "arrival is shown with a time stamp and its command decoded, as monitor shows it.\n"
    "  :ladder   the serial line's exchange since the open, as a ladder\n"
    "  :quit     close and end (so do Ctrl-D and the end of piped input)\n"
    "At a terminal the line can be edited and earlier lines recalled (cursor keys);\n"
    "from a pipe the lines are read plainly, without a prompt (for scripts).\n"
    "--pcapng OUT writes the messages and the serial bytes to OUT as they go, for\n"
    "Wireshark (tools/wireshark/velmor.lua dissects them).\n"
    "At the end a serial interface stays open 300 ms, as with send, showing what arrives.\n"
    "Exit 0 on :quit or Ctrl-D, 130 on Ctrl-C, 3 on a device error (as monitor).\n";

const char* const kConsoleCommands[] = {":ladder", ":quit"};
constexpr DWORD kCloseGraceMs = 300;

struct Options {
  Args words;
  Value pcapng;
};

// The lines between the input thread and the main thread.
class LineQueue {
 public:
  LineQueue() : ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~LineQueue() { CloseHandle(ready_); }
  HANDLE Ready() const { return ready_; }

  // Input thread: hands a line over (nullopt: the input ended) and waits
  // until the main thread has dealt with it; false once it wants no more.
  bool Hand(std::optional<std::string> line) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    line_ = std::move(line);
    full_ = true;
    SetEvent(ready_);
    done_.wait(lock, [this] { return !full_ || closed_; });
    return !closed_;
  }
  // Main thread: the line handed over, if any.
  bool Take(std::optional<std::string>& line) {
    std::lock_guard lock(mutex_);
    ResetEvent(ready_);
    if (!full_) return false;
    line = std::move(line_);
    return true;
  }
  void Done() {
    std::lock_guard lock(mutex_);
    full_ = false;
    done_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    done_.notify_all();
  }

 private:
  HANDLE ready_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::string> line_;
  bool full_ = false, closed_ = false;
};

std::string Trim(const std::string& s) {
  const auto a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  const auto b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

enum class Step { kGoOn, kQuit, kDeviceError };

Step Handle(const std::string& raw, const std::string& device, velmor::interface& ni, LiveTrace& trace) {
  const std::string line = Trim(raw);
  if (line.empty()) return Step::kGoOn;
  if (line[0] == ':') {
    if (line == ":quit") return Step::kQuit;
    if (line == ":ladder") {
      if (!IsSerialKind(device.substr(0, device.find('/')))) {
        std::printf("%s is no serial interface: it has no line to show\n", device.c_str());
        return Step::kGoOn;
      }
      trace.Poll();
      const Protocol protocol = trace.CurrentProtocol().value_or(Protocol::kSlta);
      std::fputs(LadderText(ParseUnits(protocol, trace.Chunks())).c_str(), stdout);
      return Step::kGoOn;
    }
    std::fprintf(stderr, "ldvtool: '%s' is no console command%s; they are :ladder and :quit\n", line.c_str(),
                 toolcli::DidYouMean(line, {std::begin(kConsoleCommands), std::end(kConsoleCommands)}).c_str());
    return Step::kGoOn;
  }
  const auto m = ParseHex(line);
  if (!m) {
    std::fprintf(stderr, "ldvtool: '%s' is not a message in hex (e.g. 70 02 55 66, 70:02:55:66 or 70025566)\n",
                 line.c_str());
    return Step::kGoOn;
  }
  if (m->size() < 2 || m->size() != std::size_t{2} + (*m)[1]) {
    std::fprintf(stderr, "ldvtool: message %s: its length byte says %s, but %zu do\n", Hex(*m).c_str(),
                 m->size() < 2 ? "nothing" : (std::to_string((*m)[1]) + " bytes follow").c_str(),
                 m->size() < 2 ? std::size_t{0} : m->size() - 2);
    return Step::kGoOn;
  }
  if (const std::error_code ec = ni.write(*m)) {
    if (WriteExit(device, ec, *m) == kNoAnswer) return Step::kDeviceError;
    return Step::kGoOn;
  }
  std::printf("%s  sent %s\n", Clock().c_str(), MessageLine(*m).c_str());
  return Step::kGoOn;
}

int Run(const Options& o, StopSignals& stop) {
  if (o.words.size() != 1) return Usage("console takes one DEVICE", "console");
  const std::string& device = o.words[0];
  if (o.pcapng && o.pcapng->empty()) return Usage("--pcapng needs an output file", "console");
  LiveTrace trace;
  if (int rc = trace.Start(o.pcapng.value_or(""), ProtocolOfDevice(device))) return rc;
  velmor::interface ni;
  if (int rc = OpenDevice(device, ni)) return rc;
  HANDLE data = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ni.set_event(data);
  velmor::neuron_id id{};
  ni.get_neuron_id(id);

  // Shared with the input thread, which may outlive this function (see below).
  const auto input = std::make_shared<LineInput>("ldv> ");
  const auto lines = std::make_shared<LineQueue>();
  if (input->Interactive())
    std::printf("console on %s (Neuron ID %s): type a message in hex, :ladder, :quit or Ctrl-D\n", device.c_str(),
                NeuronIdText(id).c_str());
  std::fflush(stdout);
  std::thread reader([input, lines] {
    std::string line;
    while (input->Next(line))
      if (!lines->Hand(line)) return;
    lines->Hand(std::nullopt);
  });

  int rc = kOk;
  for (bool running = true; running;) {
    HANDLE list[3] = {stop.Event(), data, lines->Ready()};
    const DWORD w = WaitForMultipleObjects(3, list, FALSE, 100);
    trace.Poll();
    if (w == WAIT_OBJECT_0) {
      rc = ExitCodeOf(stop.Signal() ? stop.Signal() : 2);
      break;
    }
    if (w == WAIT_OBJECT_0 + 1 || w == WAIT_OBJECT_0 + 2) {
      if (Drain(ni, device, "", true) < 0) {
        rc = kNoAnswer;
        break;
      }
    }
    std::optional<std::string> line;
    if (w == WAIT_OBJECT_0 + 2 && lines->Take(line)) {
      const Step step = line ? Handle(*line, device, ni, trace) : Step::kQuit;
      std::fflush(stdout);
      if (step == Step::kDeviceError) rc = kNoAnswer;
      if (step != Step::kGoOn) running = false;
      // Answers that came at once are shown before the next prompt.
      if (running && WaitForSingleObject(data, 0) == WAIT_OBJECT_0 && Drain(ni, device, "", true) < 0) {
        rc = kNoAnswer;
        running = false;
      }
      lines->Done();
    }
  }
  // As send does: a serial interface stays open a moment, so that what was
  // queued leaves before the close; what arrives meanwhile is shown.
  if (rc == kOk && IsSerialKind(device.substr(0, device.find('/')))) {
    const DWORD start = GetTickCount();
    for (DWORD elapsed = 0; elapsed < kCloseGraceMs; elapsed = GetTickCount() - start) {
      HANDLE list[2] = {stop.Event(), data};
      if (WaitForMultipleObjects(2, list, FALSE, kCloseGraceMs - elapsed) != WAIT_OBJECT_0 + 1) break;
      if (Drain(ni, device, "", true) < 0) {
        rc = kNoAnswer;
        break;
      }
    }
    if (stop.Stopped()) rc = ExitCodeOf(stop.Signal() ? stop.Signal() : 2);
  }
  lines->Close();
  input->Wake();
  if (LineInput::CanWake()) reader.join();
  else reader.detach();  // a console read that cannot be ended; the process ends after it
  ni.close();
  CloseHandle(data);
  if (!trace.Stop() && rc == kOk) rc = kFileError;
  if (input->Interactive()) std::printf("closed %s\n", device.c_str());
  std::fflush(stdout);
  return rc;
}

Runner Define(toolcli::Options& options) {
  auto o = std::make_shared<Options>();
  options.Value("--pcapng", &o->pcapng, "needs an output file").Arguments(&o->words);
  return [o](StopSignals& stop) { return Run(*o, stop); };
}

}  // namespace

const Command kConsoleCommand = {"console", kHelp, Define};

}  // namespace ldvtool
