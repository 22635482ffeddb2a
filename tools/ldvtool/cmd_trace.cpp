// cmd_trace.cpp - ldvtool trace: a trace log as text, or its serial exchanges as a
// ladder or an HTML page.
#include <vplat/win32.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "capture.h"
#include "commands.h"
#include "options.h"
#include "tracelog.h"

namespace ldvtool {
namespace {

// Turns a trace log into dated text, a ladder of its serial exchanges, an HTML page or a capture
// file. Run reads the whole file, converts it from UTF-16 to UTF-8 and parses the lines it
// recognizes. Without an output option it prints the text, and with --follow goes on polling for
// growth, carrying the file offset, the undecoded rest and the date state from one read to the
// next. The other outputs work on the parsed lines and may be combined in one run; they need a
// protocol, which is settled first.
const char kHelp[] =
    "usage: ldvtool trace FILE [--follow] [--ladder] [--html OUT.html] [--pcapng OUT]\n"
    "                    [--protocol slta|lps]\n"
    "Reads the library's trace log: UTF-16LE text with the time of day of each event, the\n"
    "way to read it (an editor shows it only with the right encoding, and without dates).\n"
    "Prints it as UTF-8 text, each day's lines after a line with the date ('=== 2026-12-24\n"
    "==='): the last line's is that of the file's modification time, and each time the\n"
    "time of day goes back, a day has begun. --follow keeps printing as it grows.\n"
    "--ladder shows its serial byte lines ('>' host wrote, '<' host read) as a ladder of the\n"
    "exchanges between host and adapter; --html writes that ladder as an HTML page.\n"
    "--pcapng OUT writes its messages and serial bytes as a capture for Wireshark\n"
    "(tools/wireshark/velmor.lua dissects it), with those dates.\n"
    "The protocol is taken from the log's open line unless --protocol gives it.\n";

// The date lines of the text: a line's date from its time of day, a day
// later each time the time of day goes back.
class Dates {
 public:
  // Begin must be called before the first line if its date is to come from the log; until then the
  // first day is the one given here. The object has to live as long as the output goes on, because
  // it remembers the previous time.
  explicit Dates(double lastMidnight = 0) : midnight_(lastMidnight) {}
  // Sets the date of the first line (a midnight in ms since 1970).
  void Begin(double midnight) { midnight_ = midnight, begun_ = false; }
  // The date line to print before a line of this time of day, or "".
  std::string Before(double timeMs) {
    std::string out;
    // After a line at 23:59:59 (86399000 ms), one at 00:00:01 (1000 ms) is smaller and moves the
    // date on by one day. Equal times stay on the same day.
    if (begun_ && timeMs < previous_) midnight_ = LocalMidnightMs(static_cast<std::time_t>(midnight_ / 1000), 1);
    // Noon is used for the text, as it stays within the day even where a clock change shifts
    // midnight by an hour.
    if (!begun_ || timeMs < previous_) out = "=== " + DateText(midnight_ + 12 * 3600 * 1000.0) + " ===\n";
    begun_ = true;
    previous_ = timeMs;
    return out;
  }

 private:
  double midnight_;
  double previous_ = 0;
  bool begun_ = false;
};

// Prints text lines with their dates.
void PrintDated(const std::string& text, Dates& dates) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // The end lies behind the newline, so the line is printed with it; a last line without one is
    // printed as it stands.
    const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    const std::string line = text.substr(start, end - start);
    std::string bare = line;
    if (!bare.empty() && bare.back() == '\n') bare.pop_back();
    // Lines that are no trace lines are printed too, but neither get a date line nor change the
    // remembered time.
    if (const auto t = ParseTraceLine(bare)) out += dates.Before(t->timeMs);
    out += line;
    start = end;
  }
  std::fputs(out.c_str(), stdout);
}

// Reads a file from `offset` to its end; false with errno set when it cannot
// be read (a directory opens as a stream, but holds no log).
bool ReadFrom(const std::string& path, std::uint64_t offset, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // The open succeeded, so errno says nothing yet; it is set here because the caller prints
    // strerror(errno).
    errno = EISDIR;
    return false;
  }
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Nothing behind the offset gives an empty text and true, not an error.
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

struct Options {
  Args words;
  Value html, protocol, pcapng;
  bool follow = false, ladder = false;
};

int Run(const Options& o, StopSignals& stop) {
  const bool follow = o.follow, ladder = o.ladder;
  const std::string html = o.html.value_or("");
  // An empty name is refused here, so that html.empty() means "not asked for" in the rest of Run;
  // the same goes for pcapng.
  if (o.html && html.empty()) return Usage("--html needs an output file", "trace");
  const std::string pcapng = o.pcapng.value_or("");
  if (o.pcapng && pcapng.empty()) return Usage("--pcapng needs an output file", "trace");
  std::optional<Protocol> protocol;
  if (o.protocol) {
    if (*o.protocol != "slta" && *o.protocol != "lps")
      return Usage("--protocol needs slta or lps" + toolcli::DidYouMean(*o.protocol, {"slta", "lps"}), "trace");
    protocol = *o.protocol == "lps" ? Protocol::kLps : Protocol::kSlta;
  }
  if (o.words.size() > 1) return Usage("trace takes one FILE", "trace");
  const std::string file = o.words.empty() ? "" : o.words[0];
  if (file.empty()) return Usage("trace needs the FILE of a trace log", "trace");
  if (follow && (ladder || !html.empty() || !pcapng.empty()))
    return Usage("--follow prints text only; drop --ladder/--html/--pcapng", "trace");
  std::string raw;
  if (!ReadFrom(file, 0, raw)) {
    std::fprintf(stderr, "ldvtool: cannot read trace log %s: %s\n", file.c_str(), std::strerror(errno));
    return kFileError;
  }
  struct stat st{};
  const std::time_t modified = stat(file.c_str(), &st) == 0 ? st.st_mtime : std::time(nullptr);
  // Keeps what the conversion could not yet decode, for example half of a two-byte unit when the
  // log was read in the middle of a write. Following hands it to the next conversion.
  std::string carry;
  const std::string text = WithoutCr(Utf16LeToUtf8(raw, carry));
  std::vector<TraceLine> lines;
  {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (auto t = ParseTraceLine(line)) lines.push_back(std::move(*t));
  }
  if (!ladder && html.empty() && pcapng.empty()) {
    // The first line's date: the dates of the whole log.
    std::vector<TraceLine> dated = lines;
    DateLines(dated, modified);
    Dates dates;
    // The same line with and without its date differs by the midnight of its day: a line at
    // 01:00:00 is 3600000 in one list and midnight + 3600000 in the other.
    if (!dated.empty()) dates.Begin(dated.front().timeMs - lines.front().timeMs);
    PrintDated(text, dates);
    std::fflush(stdout);
    if (!follow) return kOk;
    // The offset counts raw bytes of the file, not characters of the converted text.
    std::uint64_t offset = raw.size();
    while (WaitForSingleObject(stop.Event(), 100) == WAIT_TIMEOUT) {
      struct stat st{};
      if (stat(file.c_str(), &st) != 0) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // The carried bytes belong to the old contents and would spoil the first character of the
      // new ones.
      if (size < offset) offset = 0, carry.clear();  // the log was cut: read it anew
      if (size == offset) continue;
      std::string more;
      if (!ReadFrom(file, offset, more)) continue;
      // Advances by what was read, not by the size from stat: the log may have grown between the
      // two, and those bytes would be printed twice.
      offset += more.size();
      PrintDated(WithoutCr(Utf16LeToUtf8(more, carry)), dates);
      std::fflush(stdout);
    }
    return kOk;
  }
  std::optional<Protocol> named;
  const std::vector<Chunk> chunks = SerialChunks(lines, named);
  // The option wins over the log's open line, and that over the guess below.
  if (!protocol) protocol = named;
  if (!protocol) {
    // No open line: LPS frames carry their header behind the start byte.
    protocol = Protocol::kSlta;
    for (const Chunk& c : chunks)
      if (!c.dropped && c.from == Side::kHost && c.bytes.size() >= 6 && c.bytes[0] == 0x01 &&
          static_cast<std::uint8_t>(c.bytes[3] ^ 0xFF) == c.bytes[2])
        protocol = Protocol::kLps;
  }
  // This is only a notice, and the run goes on: a capture can still hold the log's messages.
  // Dropped chunks do not count as serial bytes.
  if (std::none_of(chunks.begin(), chunks.end(), [](const Chunk& c) { return !c.dropped; })) {
    std::fprintf(stderr,
                 "ldvtool: %s has no serial byte lines ('<', '>'). Record them with\n"
                 "  ldvtool --trace FILE ... (or ldv_debugmode with flag 0x004 and a serial interface).\n",
                 file.c_str());
  }
  if (!pcapng.empty()) {
    std::vector<TraceLine> dated = lines;
    DateLines(dated, modified);
    PcapngWriter pcap;
    bool ok = pcap.Open(pcapng);
    if (ok) {
      TraceRecorder recorder(&pcap, *protocol, true);
      for (const TraceLine& t : dated) recorder.Add(t);
      recorder.Finish();
      // Close belongs to the result, since buffered data may fail to reach the disk only then.
      ok = pcap.Close();
    }
    if (!ok) {
      std::fprintf(stderr, "ldvtool: cannot write %s: %s\n", pcapng.c_str(), std::strerror(errno));
      return kFileError;
    }
    std::printf("wrote %s\n", pcapng.c_str());
  }
  const std::vector<Unit> units = ParseUnits(*protocol, chunks);
  if (ladder) std::fputs(LadderText(units).c_str(), stdout);
  if (!html.empty()) {
    std::ofstream out(html, std::ios::binary | std::ios::trunc);
    out << LadderHtml(units, std::string(*protocol == Protocol::kLps ? "LPS" : "SLTA/2") + " exchange: " + file);
    // Closing flushes the stream, so a full disk shows in the test below and not after the success
    // line.
    out.close();
    if (!out) {
      std::fprintf(stderr, "ldvtool: cannot write %s: %s\n", html.c_str(), std::strerror(errno));
      return kFileError;
    }
    std::printf("wrote %s (%zu units)\n", html.c_str(), units.size());
  }
  return kOk;
}

Runner Define(toolcli::Options& options) {
  auto o = std::make_shared<Options>();
  options.Flag("--follow", &o->follow)
      .Flag("--ladder", &o->ladder)
      .Value("--html", &o->html, "needs an output file")
      .Value("--protocol", &o->protocol, "needs slta or lps")
      .Value("--pcapng", &o->pcapng, "needs an output file")
      .Arguments(&o->words);
  return [o](StopSignals& stop) { return Run(*o, stop); };
}

}  // namespace

const Command kTraceCommand = {"trace", kHelp, Define};

}  // namespace ldvtool
