// Fuzz target: a trace log as `ldvtool trace` reads it (UTF-16LE text, its
// lines, the serial byte lines and drops) and the ladder of both protocols as
// text and HTML. Also checks that a log converted in two pieces, as --follow
// reads a growing file, gives the same text as when converted whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ladder.h"
#include "tracelog.h"

using namespace ldvtool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  std::string carry;
  std::string text = Utf16LeToUtf8(raw, carry);

  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  std::string carry2;
  std::string pieces = Utf16LeToUtf8(raw.substr(0, cut), carry2);
  pieces += Utf16LeToUtf8(raw.substr(cut), carry2);
  if (pieces != text || carry2 != carry) {
    std::fprintf(stderr, "converted in two pieces at %zu, the text differs\n", cut);
    std::abort();
  }

  std::string noCr;
  for (char c : text)
    if (c != '\r') noCr += c;
  std::vector<TraceLine> lines;
  std::istringstream in(noCr);
  for (std::string line; std::getline(in, line);)
    if (auto t = ParseTraceLine(line)) lines.push_back(std::move(*t));
  std::optional<Protocol> named;
  const std::vector<Chunk> chunks = SerialChunks(lines, named);
  for (Protocol p : {Protocol::kSlta, Protocol::kLps}) {
    const std::vector<Unit> units = ParseUnits(p, chunks);
    LadderText(units);
    LadderHtml(units, "fuzz");
  }
  return 0;
}
