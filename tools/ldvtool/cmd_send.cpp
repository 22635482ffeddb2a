// cmd_send.cpp - ldvtool send: writes messages, optionally prints what arrives.
#include <vplat/win32.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "commands.h"
#include "device.h"
#include "options.h"

namespace ldvtool {
namespace {

// Writes the messages of the command line to a device, then keeps it open for a while and prints
// arrivals if asked to. Numbers and messages are checked before the device is opened, so one
// malformed argument means that nothing is sent. One loop serves both kinds of wait: with --wait
// it prints and counts, without it it only lets time pass. A failed write skips the remaining
// messages and the wait, and its code is returned after the close.
const char kHelp[] =
    "usage: ldvtool send DEVICE HEX... [-w|--wait MS] [-n|--count N]\n"
    "Writes one message per HEX argument (command, length L, L bytes), e.g. 120301AABB or\n"
    "12:03:01:AA:BB. --wait MS prints what arrives within MS milliseconds after the last\n"
    "write; --count N ends the wait once N messages arrived. Without --wait, a serial\n"
    "interface is kept open 300 ms so that the queued messages leave before the close.\n"
    "Exit 4 when a message was not written.\n";

struct Options {
  Args words;
  Value wait, count;
};

int Run(const Options& o, StopSignals& stop) {
  std::optional<unsigned long> waitMs;
  unsigned long count = 0;
  // The pairs hold pointers to the options, so the address tells below which one is being read.
  // Both share the upper limit of 3600000, which is an hour in milliseconds.
  for (const auto& [name, value] : {std::pair{"--wait", &o.wait}, std::pair{"--count", &o.count}}) {
    if (!*value) continue;
    std::uint32_t v = 0;
    if (!ParseUnsigned(**value, 3600000, v))
      return Usage(std::string(name) + " needs a number" + (name == std::string("--wait") ? " of milliseconds" : ""),
                   "send");
    if (value == &o.wait) waitMs = v;
    else count = v;
  }
  std::string device;
  std::vector<Bytes> messages;
  for (const std::string& a : o.words) {
    if (device.empty()) {
      device = a;
    } else {
      auto m = ParseHex(a);
      if (!m) return Usage("'" + a + "' is not a message in hex (e.g. 120301AABB or 12:03:01:AA:BB)", "send");
      // The size is tested first because byte 1 is read next. 120301AABB has 5 bytes and the
      // length byte 3, and 2 + 3 = 5 passes; 1203AA has 3 bytes and is refused, with 3 announced
      // and 1 following.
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
      rc = WriteExit(device, ec, m);
      break;
    }
    std::printf("sent      %s\n", MessageLine(m).c_str());
  }
  std::fflush(stdout);
  // SLTA/1:19200 gives SLTA; without a slash, find returns npos and the whole name is taken.
  const bool serial = IsSerialKind(device.substr(0, device.find('/')));
  const unsigned long limit = waitMs ? *waitMs : (serial ? 300 : 0);
  const bool print = waitMs.has_value();
  unsigned long got = 0;
  const DWORD start = GetTickCount();
  while (rc == kOk) {
    const DWORD elapsed = GetTickCount() - start;
    // A count of 0 sets no limit. One Drain may bring several messages, so got can pass count
    // without ever equalling it.
    if (elapsed >= limit || (count && got >= count)) break;
    HANDLE list[2] = {stop.Event(), data};
    const DWORD w = WaitForMultipleObjects(2, list, FALSE, limit - elapsed);
    if (w != WAIT_OBJECT_0 + 1) break;
    if (!print) {
      // The event is manual-reset: left set, it would end each further wait at once and the loop
      // would spin until the limit.
      ResetEvent(data);  // arrivals are not asked for: only the time counts
      continue;
    }
    const int n = Drain(ni, device, "received  ", false);
    if (n < 0) rc = kNoAnswer;
    else got += static_cast<unsigned long>(n);
  }
  ni.close();
  CloseHandle(data);
  return rc;
}

Runner Define(toolcli::Options& options) {
  auto o = std::make_shared<Options>();
  options.Value("-w,--wait", &o->wait, "needs a number of milliseconds")
      .Value("-n,--count", &o->count, "needs a number")
      .Arguments(&o->words);
  return [o](StopSignals& stop) { return Run(*o, stop); };
}

}  // namespace

const Command kSendCommand = {"send", kHelp, Define};

}  // namespace ldvtool
