// capture.cpp - following the trace log, dating its lines, and its lines as
// pcapng packets.
#include "capture.h"

#include <velmor/ldv.hpp>
#include <velmor/ldvkinds.h>
#include <velmor/ldvtrace.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace ldvtool {
namespace {

// Follows the library's trace log as it grows and turns its lines into dated events, serial chunks
// and pcapng packets. LiveTrace::Start switches the trace on and fixes where reading begins, Poll
// reads what is new, gives each parsed line an absolute time and passes it to TraceRecorder::Add,
// and Stop polls once more before it closes the capture. The recorder joins the lines of one
// event; it writes messages as they are, but serial bytes go through a UnitParser first. DateLines
// does the dating for a complete list of lines instead, working back from the last one.
constexpr double kDayMs = 24 * 3600 * 1000.0;
constexpr std::size_t kBytesPerLine = 32;  // of one trace line (velmor/ldvtrace.h)

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

// Rounds to the nearest microsecond; a plain cast would cut off a value that the double holds
// slightly too low.
std::int64_t Micros(double epochMs) { return static_cast<std::int64_t>(std::llround(epochMs * 1000.0)); }

}  // namespace

std::optional<Protocol> ProtocolOfDevice(const std::string& text) {
  for (const ldv_kind& k : ldv_kinds) {
    // The slash is part of the comparison, so a longer word that merely begins with a kind's
    // prefix does not match.
    if (k.form != LDV_NAME_PORT || text.rfind(std::string(k.prefix) + "/", 0) != 0) continue;
    return std::string(k.protocol) == "LPS" ? Protocol::kLps : Protocol::kSlta;
  }
  return std::nullopt;
}

TraceSettings& GlobalTrace() {
  static TraceSettings settings;
  return settings;
}

double LocalMidnightMs(std::time_t t, int days) {
  std::tm tm = LocalTime(t);
  tm.tm_mday += days;  // mktime carries into the month and year
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime work out whether summer time holds at that midnight. The flag copied from t may
  // be wrong there when the clocks change in between.
  tm.tm_isdst = -1;
  return static_cast<double>(std::mktime(&tm)) * 1000.0;
}

std::string DateText(double epochMs) {
  const std::tm tm = LocalTime(static_cast<std::time_t>(std::floor(epochMs / 1000.0)));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

void DateLines(std::vector<TraceLine>& lines, std::time_t last) {
  int day = 0;
  std::vector<int> days(lines.size(), 0);
  // Compares times of day, so no timeMs may change before this loop is through; the dates are
  // added in a second pass. Example: 23:59, 00:01, 00:05 gives the days -1, 0, 0.
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (i + 1 < lines.size() && lines[i].timeMs > lines[i + 1].timeMs) --day;
    days[i] = day;
  }
  for (std::size_t i = 0; i < lines.size(); ++i) lines[i].timeMs += LocalMidnightMs(last, days[i]);
}

TraceRecorder::TraceRecorder(PcapngWriter* pcap, std::optional<Protocol> protocol, bool fixed)
    : pcap_(pcap), protocol_(protocol), fixed_(fixed) {}

TraceRecorder::~TraceRecorder() = default;

void TraceRecorder::Add(const TraceLine& t) {
  // A line continues the waiting event only if kind and stamp agree and its offset is the number
  // of bytes gathered so far: after one full line of 32 bytes, the next must say 32.
  if (event_ && t.hasBytes && t.offset != 0 && t.kind == event_->kind && t.stamp == event_->stamp &&
      t.offset == event_->bytes.size()) {
    event_->bytes.insert(event_->bytes.end(), t.bytes.begin(), t.bytes.end());
    // A line that is not full ends its event. An event whose length is a multiple of 32 waits for
    // the next unrelated line or for Finish.
    if (t.bytes.size() < kBytesPerLine) FlushEvent();
    return;
  }
  FlushEvent();
  if (t.kind == LDV_TRACE_OPEN && !t.hasBytes) {
    if (const auto p = ProtocolOfDevice(t.text); p && !fixed_) {
      // The old units go out before protocol_ changes, because WriteUnits takes the packet kind
      // from protocol_.
      if (units_) WriteUnits(units_->Finish());
      units_.reset();
      protocol_ = p;
    }
    return;
  }
  const bool wanted = t.kind == LDV_TRACE_WRITE || t.kind == LDV_TRACE_READ || t.kind == LDV_TRACE_SERIAL_OUT ||
                      t.kind == LDV_TRACE_SERIAL_IN || t.kind == LDV_TRACE_DROPPED;
  if (!wanted || !t.hasBytes) return;
  event_ = t;
  if (t.bytes.size() < kBytesPerLine) FlushEvent();
}

void TraceRecorder::FlushEvent() {
  if (!event_) return;
  const TraceLine t = std::move(*event_);
  // Moving from an optional leaves it engaged, so without the reset the next line could be added
  // to an event already handled.
  event_.reset();
  if (t.kind == LDV_TRACE_WRITE || t.kind == LDV_TRACE_READ) {
    if (pcap_)
      pcap_->Write(PcapRecord::kMessage, t.kind == LDV_TRACE_WRITE ? Side::kHost : Side::kAdapter, Micros(t.timeMs),
                   t.bytes);
    return;
  }
  const bool drop = t.kind == LDV_TRACE_DROPPED;
  // The chunk is kept even while no protocol is known; only the cutting into units below needs
  // one.
  chunks_.push_back(
      Chunk{t.kind == LDV_TRACE_SERIAL_IN ? Side::kAdapter : Side::kHost, t.timeMs, t.stamp, t.bytes, drop, t.code});
  if (!protocol_) return;
  if (!units_) units_ = std::make_unique<UnitParser>(*protocol_);
  units_->Add(chunks_.back());
  WriteUnits(units_->Take());
}

void TraceRecorder::WriteUnits(std::vector<Unit> units) {
  if (!pcap_ || !protocol_) return;
  const PcapRecord kind = *protocol_ == Protocol::kLps ? PcapRecord::kLpsSerial : PcapRecord::kSltaSerial;
  for (const Unit& u : units)
    if (!u.note) pcap_->Write(kind, u.from, Micros(u.timeMs), u.bytes);
}

void TraceRecorder::Finish() {
  FlushEvent();
  if (units_) WriteUnits(units_->Finish());
  units_.reset();
}

LiveTrace::~LiveTrace() { Stop(); }

int LiveTrace::Start(const std::string& pcapng, std::optional<Protocol> protocol) {
  const TraceSettings& settings = GlobalTrace();
  std::error_code ec;
  if (settings.file.empty()) {
#ifdef _WIN32
    const int pid = _getpid();
#else
    const int pid = getpid();
#endif
    temporary_ = (std::filesystem::temp_directory_path(ec) / ("ldvtool-" + std::to_string(pid) + ".trace")).string();
    // Removes what an earlier process with the same number may have left, since reading starts at
    // offset 0.
    std::filesystem::remove(temporary_, ec);
    file_ = temporary_;
    offset_ = 0;
  } else {
    file_ = settings.file;
    const auto size = std::filesystem::file_size(file_, ec);
    // A log that already exists is read from its present end, so lines of earlier runs stay out.
    // If there is no file yet, reading starts at 0.
    offset_ = ec ? 0 : size;
  }
  const std::uint32_t flags = LDV_TRACE_FILE | LDV_TRACE_SERIAL | (settings.debug ? LDV_TRACE_DEBUGGER : 0);
  if (velmor::debug_mode(file_, flags)) {
    std::fprintf(stderr, "ldvtool: cannot open the trace log %s for writing\n", file_.c_str());
    return 5;
  }
  // Set before the capture file is opened: Stop does nothing unless running_ is true, and the
  // failure branch below relies on it to switch the trace off again.
  running_ = true;
  midnight_ = LocalMidnightMs(std::time(nullptr), 0);
  if (!pcapng.empty()) {
    if (!pcap_.Open(pcapng)) {
      std::fprintf(stderr, "ldvtool: cannot write %s: %s\n", pcapng.c_str(), std::strerror(errno));
      Stop();
      return 5;
    }
    pcapPath_ = pcapng;
  }
  recorder_ = std::make_unique<TraceRecorder>(pcapng.empty() ? nullptr : &pcap_, protocol, protocol.has_value());
  return 0;
}

void LiveTrace::Poll() {
  if (!running_) return;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string more = ss.str();
  if (more.empty()) return;
  offset_ += more.size();
  // A read can end in the middle of a line; partial_ keeps the text after the last newline until a
  // later call completes it.
  partial_ += Utf16LeToUtf8(more, carry_);
  std::size_t start = 0;
  for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = partial_.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto t = ParseTraceLine(line);
    if (!t) continue;
    // The log holds only times of day, so a step back means midnight has passed: 86399000 followed
    // by 500 moves midnight_ on by 86400000. previous_ must keep the time of day, before midnight_
    // is added.
    if (previous_ >= 0 && t->timeMs < previous_) midnight_ += kDayMs;
    previous_ = t->timeMs;
    t->timeMs += midnight_;
    recorder_->Add(*t);
  }
  partial_.erase(0, start);
}

bool LiveTrace::Stop() {
  if (!running_) return true;
  // There is no recorder when Start failed at the capture file.
  if (recorder_) {
    Poll();
    recorder_->Finish();
  }
  running_ = false;
  bool ok = true;
  if (!pcapPath_.empty() && !pcap_.Close()) {
    std::fprintf(stderr, "ldvtool: cannot write %s: %s\n", pcapPath_.c_str(), std::strerror(errno));
    ok = false;
  }
  const TraceSettings& settings = GlobalTrace();
  if (!temporary_.empty()) {
    // Points the library away from the temporary file before that is removed. With --debug the
    // debugger output goes on.
    if (settings.debug) velmor::debug_mode("", LDV_TRACE_DEBUGGER | LDV_TRACE_SERIAL);
    else ldv_debugmode(nullptr, 0);
    std::error_code ec;
    std::filesystem::remove(temporary_, ec);
  }
  return ok;
}

}  // namespace ldvtool
