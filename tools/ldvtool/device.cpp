// device.cpp - opening interfaces and printing their messages for ldvtool.
#include "device.h"

#include <cstdio>

#include <velmor/diagnose.h>
#include <vplat/win32.h>

#include "options.h"

namespace ldvtool {

// Opens interfaces by name, prints what they deliver and turns library errors into text on stderr
// plus an exit code. OpenDevice hands a failed open to ExplainOpenFailure, which gets its wording
// and reason from the library's explain call. Drain reads from an already open interface until
// nothing waits, formatting each message it prints through MessageLine. WriteExit does for a
// failed write what ExplainOpenFailure does for a failed open.
std::string NeuronIdText(const velmor::neuron_id& id) { return Hex(Bytes(id.begin(), id.end()), 6); }

std::string Clock() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", unsigned(now.wHour), unsigned(now.wMinute),
                unsigned(now.wSecond), unsigned(now.wMilliseconds));
  return buf;
}

namespace {

// Hands back two results: the text as return value and the library's reason code through `reason`,
// which the caller needs to choose the exit code.
std::string OpenReason(const std::string& name, std::int32_t result, int& reason) {
  char text[VELMOR_EXPLAIN_TEXT_SIZE];
  reason = velmor_explain_open(name.c_str(), result, text, sizeof text);
  return text;
}

}  // namespace

int OpenDevice(const std::string& name, velmor::interface& ni) {
  std::error_code ec;
  // ni is assigned before ec is looked at, so a failed open also replaces what the caller held in
  // it.
  ni = velmor::interface::open(name, ec);
  if (!ec) return kOk;
  return ExplainOpenFailure(name, ec.value());
}

int ExplainOpenFailure(const std::string& name, std::int32_t result) {
  int reason = 0;
  const std::string text = OpenReason(name, result, reason);
  std::fprintf(stderr, "ldvtool: %s\n", text.c_str());
  return reason == VELMOR_REASON_NO_ANSWER ? kNoAnswer : kOpenFailed;
}

void PrintIdentity(const velmor::interface& ni) {
  velmor::neuron_id id{};
  ni.get_neuron_id(id);
  std::printf("Description: %s\n", ni.description().c_str());
  std::printf("Neuron ID:   %s\n", NeuronIdText(id).c_str());
}

std::string MessageLine(const Bytes& m) { return Hex(m, 64) + "   (" + DescribeMessage(m) + ")"; }

// The count includes the message at which `seen` stopped the reading. On an error it is given up
// for -1, even if messages were already printed or handed over.
int Drain(const velmor::interface& ni, const std::string& device, const char* prefix, bool stamps,
          const std::function<bool(const Bytes&)>& seen, bool print) {
  int count = 0;
  std::uint8_t buffer[300];
  for (;;) {
    std::size_t n = 0;
    const std::error_code ec = ni.read(buffer, n);
    // An empty queue arrives as an error code too, so it is tested before the general error
    // branch.
    if (ec == velmor::errc::no_message) return count;
    if (ec == velmor::errc::device_error) {
      std::fprintf(stderr,
                   "ldvtool: %s has failed: the adapter went away or stopped answering (unplugged?).\n"
                   "  Check its cable and power, and open it again.\n",
                   device.c_str());
      return -1;
    }
    if (ec) {
      std::fprintf(stderr, "ldvtool: reading %s failed: %s\n", device.c_str(), ec.message().c_str());
      return -1;
    }
    ++count;
    const Bytes m(buffer, buffer + n);
    if (!print) {
      if (seen && !seen(m)) return count;
      continue;
    }
    if (stamps)
      std::printf("%s  %s%s\n", Clock().c_str(), prefix, MessageLine(m).c_str());
    else
      std::printf("%s%s\n", prefix, MessageLine(m).c_str());
    // Flushed per message so that a line shows at once even when stdout is a pipe or a file.
    std::fflush(stdout);
    if (seen && !seen(m)) return count;
  }
}

int WriteExit(const std::string& device, const std::error_code& ec, const Bytes& m) {
  char text[VELMOR_EXPLAIN_TEXT_SIZE];
  velmor_explain_write(device.c_str(), ec.value(), m.data(), m.size(), text, sizeof text);
  std::fprintf(stderr, "ldvtool: %s\n", text);
  return ec == velmor::errc::device_error ? kNoAnswer : kWriteFailed;
}

}  // namespace ldvtool
