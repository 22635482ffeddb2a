// cmd_trace.cpp - ldvtool trace: a trace log as text, or its serial exchanges as a
// ladder or an HTML page.
#include <vplat/win32.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "commands.h"
#include "options.h"
#include "tracelog.h"

namespace ldvtool {
namespace {

const char kHelp[] =
    "usage: ldvtool trace FILE [--follow] [--ladder] [--html OUT.html] [--protocol slta|lps]\n"
    "Prints a trace log (UTF-16LE) as UTF-8 text; --follow keeps printing as it grows.\n"
    "--ladder shows its serial byte lines ('>' host wrote, '<' host read) as a ladder of the\n"
    "exchanges between host and adapter; --html writes that ladder as an HTML page.\n"
    "The protocol is taken from the log's open line unless --protocol gives it.\n";

// Reads a file from `offset` to its end; false with errno set when it cannot
// be read (a directory opens as a stream, but holds no log).
bool ReadFrom(const std::string& path, std::uint64_t offset, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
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

struct Options {
  Args words;
  Value html, protocol;
  bool follow = false, ladder = false;
};

int Run(const Options& o, StopSignals& stop) {
  const bool follow = o.follow, ladder = o.ladder;
  const std::string html = o.html.value_or("");
  if (o.html && html.empty()) return Usage("--html needs an output file", "trace");
  std::optional<Protocol> protocol;
  if (o.protocol) {
    if (*o.protocol != "slta" && *o.protocol != "lps")
      return Usage("--protocol needs slta or lps" + toolcli::DidYouMean(*o.protocol, {"slta", "lps"}), "trace");
    protocol = *o.protocol == "lps" ? Protocol::kLps : Protocol::kSlta;
  }
  if (o.words.size() > 1) return Usage("trace takes one FILE", "trace");
  const std::string file = o.words.empty() ? "" : o.words[0];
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
      if (!c.dropped && c.from == Side::kHost && c.bytes.size() >= 6 && c.bytes[0] == 0x01 &&
          static_cast<std::uint8_t>(c.bytes[3] ^ 0xFF) == c.bytes[2])
        protocol = Protocol::kLps;
  }
  if (std::none_of(chunks.begin(), chunks.end(), [](const Chunk& c) { return !c.dropped; })) {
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

Runner Define(toolcli::Options& options) {
  auto o = std::make_shared<Options>();
  options.Flag("--follow", &o->follow)
      .Flag("--ladder", &o->ladder)
      .Value("--html", &o->html, "needs an output file")
      .Value("--protocol", &o->protocol, "needs slta or lps")
      .Arguments(&o->words);
  return [o](StopSignals& stop) { return Run(*o, stop); };
}

}  // namespace

const Command kTraceCommand = {"trace", kHelp, Define};

}  // namespace ldvtool
