// cmd_replay.cpp - ldvtool replay: sends the messages of a trace log to an
// interface again, with their original spacing.
#include <vplat/win32.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "commands.h"
#include "device.h"
#include "options.h"
#include "tracelog.h"

namespace ldvtool {
namespace {

// Sends the written messages of a recorded log to one device again, at the times they had in the
// log. The log is read whole and turned into a plan before the device is opened, so a log that
// cannot be read or planned never touches the interface. Run then alternates between sending what
// is due and waiting on two events, stop and arrival, and at the end gives late replies a short
// time. The first failed write or read ends the loops and sets the exit code.
const char kHelp[] =
    "usage: ldvtool replay LOG DEVICE\n"
    "Opens DEVICE and writes to it the messages that the trace log LOG shows written and\n"
    "taken ('w' lines with code 1), in order and with their original spacing (from the\n"
    "lines' times of day; a log that runs past midnight goes on into the next day). The\n"
    "Neuron-ID request that each open of the log sent of its own is left out: the\n"
    "replay's own open sends its own. Messages that arrive meanwhile are printed as\n"
    "monitor prints them. A log whose opens overlap (several interfaces or handles at\n"
    "once) is refused: one device cannot replay it. Ctrl-C stops.\n";

struct Options {
  Args words;
};

// Binary mode keeps the UTF-16 bytes as they stand in the file. An empty file is no failure here:
// raw is left empty and the result is true.
bool ReadLog(const std::string& path, std::string& raw) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  raw = ss.str();
  return !in.bad();
}

int Run(const Options& o, StopSignals& stop) {
  if (o.words.size() != 2) return Usage("replay takes a LOG and a DEVICE", "replay");
  const std::string& log = o.words[0];
  const std::string& device = o.words[1];
  std::string raw;
  if (!ReadLog(log, raw)) {
    std::fprintf(stderr, "ldvtool: cannot read trace log %s: %s\n", log.c_str(), std::strerror(errno));
    return kFileError;
  }
  std::string carry, error;
  const auto plan = ReplayPlan(ParseTraceText(Utf16LeToUtf8(raw, carry)), error);
  if (!plan) {
    std::fprintf(stderr, "ldvtool: %s cannot be replayed: %s\n", log.c_str(), error.c_str());
    return kFileError;
  }
  if (plan->empty()) {
    std::fprintf(stderr, "ldvtool: %s shows no message written to an interface ('w' lines with code 1)\n",
                 log.c_str());
    return kFileError;
  }
  velmor::interface ni;
  if (int rc = OpenDevice(device, ni)) return rc;
  HANDLE data = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ni.set_event(data);
  std::printf("replaying %zu messages of %s to %s over %.3f s; Ctrl-C stops\n", plan->size(), log.c_str(),
              device.c_str(), plan->back().atMs / 1000.0);
  std::fflush(stdout);
  int rc = kOk;
  std::size_t sent = 0;
  const DWORD start = GetTickCount();
  bool stopped = false;
  // Due times count from start and not from the last send, so a slow write delays the messages
  // after it without shifting the whole schedule.
  while (rc == kOk && sent < plan->size() && !stopped) {
    const ReplayMessage& next = (*plan)[sent];
    const DWORD due = static_cast<DWORD>(next.atMs);
    // Unsigned subtraction stays right when the tick count wraps: with start 0xFFFFFFF0 and the
    // count now 0x10, elapsed is 0x20, or 32 ms.
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed >= due) {
      if (std::error_code ec = ni.write(next.message)) {
        rc = WriteExit(device, ec, next.message);
        break;
      }
      std::printf("%s  sent (log %s, line %u)  %s\n", Clock().c_str(), next.stamp.c_str(), next.line,
                  MessageLine(next.message).c_str());
      std::fflush(stdout);
      ++sent;
      continue;
    }
    HANDLE list[2] = {stop.Event(), data};
    // Here elapsed is below due, so the timeout cannot wrap to a huge value. With due 1500 and
    // elapsed 1200 the wait is at most 300 ms; an arrival ends it sooner and the next pass works
    // out the rest. Stop stands first in the list, so it wins when both events are set.
    const DWORD w = WaitForMultipleObjects(2, list, FALSE, due - elapsed);
    if (w == WAIT_OBJECT_0) stopped = true;
    else if (w == WAIT_OBJECT_0 + 1 && Drain(ni, device, "", true) < 0) rc = kNoAnswer;
  }
  // What the last messages brought back, briefly (a serial link answers
  // within a few hundred ms).
  const DWORD end = GetTickCount();
  while (rc == kOk && !stopped) {
    const DWORD elapsed = GetTickCount() - end;
    if (elapsed >= 300) break;
    HANDLE list[2] = {stop.Event(), data};
    const DWORD w = WaitForMultipleObjects(2, list, FALSE, 300 - elapsed);
    // A timeout and a stop both end this phase and leave rc as it is.
    if (w != WAIT_OBJECT_0 + 1) break;
    if (Drain(ni, device, "", true) < 0) rc = kNoAnswer;
  }
  ni.close();
  CloseHandle(data);
  std::printf("replayed %zu of %zu messages to %s\n", sent, plan->size(), device.c_str());
  return rc;
}

Runner Define(toolcli::Options& options) {
  // The parser fills these values after Define has returned, so the runner shares ownership to
  // keep them alive.
  auto o = std::make_shared<Options>();
  options.Arguments(&o->words);
  return [o](StopSignals& stop) { return Run(*o, stop); };
}

}  // namespace

const Command kReplayCommand = {"replay", kHelp, Define};

}  // namespace ldvtool
