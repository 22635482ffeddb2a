// device.cpp - opening interfaces and printing their messages for ldvtool.
#include "device.h"

#include <velmor/ldvkinds.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "options.h"
#include "ports.h"

namespace ldvtool {

std::string NeuronIdText(const velmor::neuron_id& id) { return Hex(Bytes(id.begin(), id.end()), 6); }

std::string Clock() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", unsigned(now.wHour), unsigned(now.wMinute),
                unsigned(now.wSecond), unsigned(now.wMilliseconds));
  return buf;
}

const ldv_kind* FindKind(const std::string& prefix) {
  for (const ldv_kind& k : ldv_kinds)
    if (prefix == k.prefix) return &k;
  return nullptr;
}

bool IsSerialKind(const std::string& kind) {
  const ldv_kind* k = FindKind(kind);
  return k != nullptr && k->form == LDV_NAME_PORT;
}

namespace {

// "SLTA, LPS, LDV and MIP": every kind, for the message that names them.
std::string KindList() {
  std::string list;
  for (int i = 0; i < LDV_KIND_COUNT; ++i) {
    if (i > 0) list += i + 1 == LDV_KIND_COUNT ? " and " : ", ";
    list += ldv_kinds[i].prefix;
  }
  return list;
}

// The rate part of a serial device name as the library reads it: decimal
// digits only, not empty, not 0, within 32 bits.
bool ParseRate(const std::string& text, unsigned long& baud) {
  if (text.empty()) return false;
  unsigned long long n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + unsigned(c - '0');
    if (n > 0xFFFFFFFFull) return false;
  }
  if (n == 0) return false;
  baud = static_cast<unsigned long>(n);
  return true;
}

enum class RateTry { kPortDidNotOpen, kRefused, kTaken };

// Sets the rate on "COMn:" as the library's open does and reads it back,
// then puts the port's settings back as they were.
RateTry TryRate(unsigned long port, unsigned long baud) {
  const std::string name = "COM" + std::to_string(port) + ":";
  const vt::String wide(name.begin(), name.end());
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return RateTry::kPortDidNotOpen;
  DCB before{};
  before.DCBlength = sizeof before;
  if (!GetCommState(h, &before)) {
    CloseHandle(h);
    return RateTry::kPortDidNotOpen;
  }
  DCB want = before, now{};
  want.BaudRate = static_cast<DWORD>(baud);
  now.DCBlength = sizeof now;
  const bool taken = SetCommState(h, &want) && GetCommState(h, &now) && now.BaudRate == want.BaudRate;
  SetCommState(h, &before);
  CloseHandle(h);
  return taken ? RateTry::kTaken : RateTry::kRefused;
}

// Why a NET name did not open, as far as the name and its socket show.
std::string SharedOpenFailure(const std::string& name) {
  if (name.size() > 63) return "the name is longer than the 63 characters a device name may have";
  const std::string rest = name.substr(name.find('/') + 1);
  bool valid = !rest.empty() && rest.size() <= 32 && rest[0] != '.';
  for (char c : rest)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') valid = false;
  if (!valid) return "'" + rest + "' is no interface name of the daemon";
#if defined(_WIN32)
  return "the daemon ldvd runs on Linux only; there is no local one here";
#else
  const char* dir = std::getenv("VELMOR_LDVD_DIR");
  const std::string path = std::string(dir != nullptr && *dir ? dir : "/run/velmor") + "/" + rest;
  return "no daemon answered at " + path + " (the library's trace log says why)";
#endif
}

}  // namespace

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
  if (FindKind(kind) == nullptr) {
    std::fprintf(stderr,
                 "ldvtool: unknown interface kind '%s' in '%s': the kinds are %s\n"
                 "  (upper case), e.g. SLTA/1.\n",
                 kind.c_str(), name.c_str(), KindList().c_str());
    return kOpenFailed;
  }
  unsigned long port = 0;
  if (IsSerialKind(kind)) {
    const std::string number = rest.substr(0, rest.find(':'));
    std::uint32_t n = 0;
    const PortForm form = ParsePortNumber(number, n);
    if (form == PortForm::kLeadingZero) {
      std::fprintf(stderr,
                   "ldvtool: '%s' names no serial port: the port number is written without a leading\n"
                   "  zero, e.g. %s/%lu.\n",
                   name.c_str(), kind.c_str(), static_cast<unsigned long>(n));
      return kOpenFailed;
    }
    if (form == PortForm::kBad) {
      std::fprintf(stderr,
                   "ldvtool: '%s' names no serial port: after '%s/' comes the port number 1..255,\n"
                   "  optionally ':' and the baud rate, e.g. %s/1 or %s/1:38400.\n",
                   name.c_str(), kind.c_str(), kind.c_str(), kind.c_str());
      return kOpenFailed;
    }
    port = n;
  }
  std::error_code ec;
  ni = velmor::interface::open(name, ec);
  if (!ec) return kOk;
  if (ec == velmor::errc::device_error && FindKind(kind)->form == LDV_NAME_SHARED) {
    std::fprintf(stderr,
                 "ldvtool: %s reached the daemon ldvd, but its interface %s is not open at the moment\n"
                 "  (its adapter failed or is being reopened; see the daemon's log).\n",
                 name.c_str(), rest.c_str());
    return kNoAnswer;
  }
  if (ec == velmor::errc::device_error) {
    std::fprintf(stderr,
                 "ldvtool: %s opened, but the interface did not answer the Neuron-ID query.\n"
                 "  Check that the adapter is connected and powered, that it speaks the %s protocol,\n"
                 "  and the baud rate (e.g. %s/%s:38400).\n",
                 name.c_str(), FindKind(kind)->protocol,
                 kind.c_str(), IsSerialKind(kind) ? rest.substr(0, rest.find(':')).c_str() : "1");
    return kNoAnswer;
  }
  if (ec != velmor::errc::open_failed) {
    std::fprintf(stderr, "ldvtool: cannot open %s: %s\n", name.c_str(), ec.message().c_str());
    return kOpenFailed;
  }
  return ExplainOpenFailure(name, kind, port);
}

int ExplainOpenFailure(const std::string& name, const std::string& kind, unsigned long port) {
  if (IsSerialKind(kind)) {
    // The library refuses a badly written rate before it touches the port.
    const std::string rest = name.substr(name.find('/') + 1);
    const std::size_t colon = rest.find(':');
    unsigned long baud = 19200;
    if (colon != std::string::npos && !ParseRate(rest.substr(colon + 1), baud)) {
      const std::string text = rest.substr(colon + 1);
      const std::string what = text.empty() ? "no baud rate follows the ':'" : "'" + text + "' is no baud rate";
      std::fprintf(stderr,
                   "ldvtool: cannot open %s: %s.\n"
                   "  The rate after ':' is plain decimal digits, a rate the port runs, e.g. %s/%lu:38400;\n"
                   "  without ':' the line runs at 19200 baud.\n",
                   name.c_str(), what.c_str(), kind.c_str(), port);
      return kOpenFailed;
    }
    const PortMapping mapping = ComPortMapping(port);
    const std::string& path = mapping.path;
    const std::string from = SourceSentence(port, mapping);
    std::string fix;
    if (!PortExists(path)) {
      std::fprintf(stderr,
                   "ldvtool: cannot open %s: serial port COM%lu is %s, which does not exist.\n"
                   "  %s\n"
                   "%s",
                   name.c_str(), port, path.c_str(), from.c_str(), MissingPortAdvice(port, kind).c_str());
    } else if (!MayOpen(path, fix)) {
      std::fprintf(stderr,
                   "ldvtool: cannot open %s: no permission to read and write %s (COM%lu).\n"
                   "  %s\n"
                   "  To fix it: %s.\n",
                   name.c_str(), path.c_str(), port, from.c_str(), fix.c_str());
    } else if (IsNoTerminal(path)) {
      std::fprintf(stderr,
                   "ldvtool: cannot open %s: %s (COM%lu) is no terminal device, so no serial port.\n"
                   "  %s\n"
                   "%s",
                   name.c_str(), path.c_str(), port, from.c_str(), MissingPortAdvice(port, kind).c_str());
    } else if (TryRate(port, baud) == RateTry::kRefused) {
      std::fprintf(stderr,
                   "ldvtool: cannot open %s: %s (COM%lu) does not take the baud rate %lu.\n"
                   "  %s\n"
                   "  Use a rate that the port runs, e.g. %s/%lu:38400 (on Linux the standard rates\n"
                   "  from 50 to 4000000 baud).\n",
                   name.c_str(), path.c_str(), port, baud, from.c_str(), kind.c_str(), port);
    } else {
      std::fprintf(stderr,
                   "ldvtool: cannot open %s: %s (COM%lu) did not open as a serial port.\n"
                   "  %s\n"
                   "  Check that it is a terminal device and not in use by another program.\n",
                   name.c_str(), path.c_str(), port, from.c_str());
    }
  } else if (FindKind(kind)->form == LDV_NAME_SHARED) {
    std::fprintf(stderr,
                 "ldvtool: cannot open %s: %s.\n"
                 "  NET/NAME opens NAME of the local daemon ldvd through its socket DIR/NAME (DIR from\n"
                 "  VELMOR_LDVD_DIR, else /run/velmor); NAME is 1 to 32 of letters, digits, '_', '.', '-'.\n",
                 name.c_str(), SharedOpenFailure(name).c_str());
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

}  // namespace ldvtool
