// ladder.cpp - protocol units from line chunks, and their text and HTML forms.
#include "ladder.h"

#include <velmor/ldvtrace.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace ldvtool {
namespace {

// A partial unit that has not completed yet waits at most this long for the
// rest of its bytes before it is shown as cut off (both protocols drop a
// frame that is not complete within 100 ms).
constexpr double kCutOffMs = 150.0;

// Adds the bytes from `from` up to but not including `to`, modulo 256. A range that ends with its
// checksum gives 0 when intact: C0 + 40 = 100 hex, which leaves 00.
std::uint8_t Sum8(const Bytes& b, std::size_t from, std::size_t to) {
  std::uint8_t s = 0;
  for (std::size_t i = from; i < to; ++i) s = static_cast<std::uint8_t>(s + b[i]);
  return s;
}

// The format must take exactly one unsigned argument; a result over 63 characters is cut.
std::string Fmt(const char* format, unsigned a) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a);
  return buf;
}

// Null means that the low digit has no queue name, and CommandName then leaves that part out.
const char* QueueName(std::uint8_t low) {
  switch (low) {
    case 0x2: return "tx queue";
    case 0x3: return "priority tx queue";
    case 0x4: return "non-tx queue";
    case 0x5: return "priority non-tx queue";
    case 0x6: return "response";
    case 0x8: return "incoming";
    case 0x9: return "incoming priority";
    default: return nullptr;
  }
}

// The size test comes first so that index 20 exists. Length byte 13 hex is 19, and with command
// and length that makes the 21 bytes asked for.
bool IsNeuronIdQuery(const Bytes& m) {
  return m.size() >= 21 && m[0] == 0x22 && m[1] == 0x13 && m[16] == 0x6D && m[17] == 0x01 && m[20] == 0x06;
}

// The 23 bytes required here are what lets DescribeMessage read m[16] and slice up to m[22]
// without a check of its own.
bool IsNeuronIdResponse(const Bytes& m) { return m.size() >= 23 && m[0] == 0x16 && m[1] == 0x15; }

// One direction's parser state.
struct Stream {
  Bytes buf;            // bytes of a unit not yet complete (always starts a unit)
  double timeMs = 0;    // when buf[0] arrived
  std::string stamp;
  bool expectFrame = false;  // SLTA: the other side sent its go-ahead
};

// Keeps a byte buffer and a run of stray bytes for each direction. Add appends a chunk, lets Slta
// or Lps cut complete units off the front and leaves an unfinished rest for the next chunk. Units
// gather in units_ in the order they complete, until Take or Finish hands them over. Chunks must
// come in time order, because the cut-off test compares their times.
class Parser {
 public:
  explicit Parser(Protocol p) : protocol_(p) {}

  void Add(const Chunk& c) {
    // A dropped message was not on the line, so it bypasses the stream buffers and leaves a
    // half-received frame undisturbed. It is put on the host's side whatever c.from says.
    if (c.dropped) {
      Emit(Side::kHost, c.timeMs, c.stamp, "drop",
           "dropped, " + DropReasonText(c.reason) + ": " + DescribeMessage(c.bytes), c.bytes, true, true);
      return;
    }
    Stream& s = streams_[Index(c.from)];
    // The age counts from the first byte of the waiting unit, not from the latest chunk: a unit
    // begun at 1000 ms still takes bytes at 1150 ms but is cut off by a chunk at 1151 ms.
    if (!s.buf.empty() && c.timeMs - s.timeMs > kCutOffMs) Flush(c.from);
    // SLTA/2 is half duplex: once the other side speaks, a frame still
    // incomplete will not be finished.
    if (protocol_ == Protocol::kSlta && !streams_[Index(Other(c.from))].buf.empty()) Flush(Other(c.from));
    // Offsets below `old` hold bytes of earlier chunks, which is how the loop tells which time a
    // unit gets.
    const std::size_t old = s.buf.size();
    if (old == 0) s.timeMs = c.timeMs, s.stamp = c.stamp;
    s.buf.insert(s.buf.end(), c.bytes.begin(), c.bytes.end());
    std::size_t pos = 0;
    while (pos < s.buf.size()) {
      // A unit that starts in this chunk carries this chunk's time.
      const bool fresh = pos >= old;
      const double t = fresh ? c.timeMs : s.timeMs;
      const std::string& stamp = fresh ? c.stamp : s.stamp;
      const std::size_t used = protocol_ == Protocol::kSlta ? Slta(c.from, s, pos, t, stamp)
                                                           : Lps(c.from, s, pos, t, stamp);
      if (used == 0) break;  // incomplete: wait for more bytes
      pos += used;
    }
    if (pos > 0) {
      const bool fresh = pos >= old;
      // Erased once after the loop, since pos and old are offsets into the unshortened buffer.
      s.buf.erase(s.buf.begin(), s.buf.begin() + static_cast<std::ptrdiff_t>(pos));
      // The rest takes this chunk's time if it began here; a unit begun earlier keeps its first
      // time, so that its age goes on counting.
      if (fresh && !s.buf.empty()) s.timeMs = c.timeMs, s.stamp = c.stamp;
    }
    // Ends a run of stray bytes with its chunk, so one stray unit does not span two chunks.
    FlushStray(c.from);
  }

  // The units complete so far, in the order they completed.
  std::vector<Unit> Take() {
    std::vector<Unit> out = std::move(units_);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly before reuse.
    units_.clear();
    return out;
  }

  // Cuts off what still waits, then sorts, because completion order can differ from start order: a
  // host frame begun at 10 ms and completed at 30 ms is stored after an adapter unit of 20 ms. The
  // stable sort keeps units of equal time in their stored order. Units already given out by Take
  // are not part of it.
  std::vector<Unit> Finish() {
    Flush(Side::kHost);
    Flush(Side::kAdapter);
    std::stable_sort(units_.begin(), units_.end(),
                     [](const Unit& a, const Unit& b) { return a.timeMs < b.timeMs; });
    return std::move(units_);
  }

 private:
  static int Index(Side s) { return s == Side::kHost ? 0 : 1; }
  static Side Other(Side s) { return s == Side::kHost ? Side::kAdapter : Side::kHost; }

  // The sender's pending stray bytes go out first, because they came before this unit.
  void Emit(Side from, double t, const std::string& stamp, std::string kind, std::string text, Bytes bytes,
            bool fault = false, bool note = false) {
    FlushStray(from);
    units_.push_back(Unit{from, t, stamp, std::move(kind), std::move(text), std::move(bytes), fault, note});
  }

  // Collects neighbouring stray bytes into one unit that carries the time of the first. Empty
  // bytes mean that no run is open.
  void Stray(Side from, double t, const std::string& stamp, std::uint8_t b) {
    Unit& u = stray_[Index(from)];
    if (u.bytes.empty()) u = Unit{from, t, stamp, "stray", "", {}, true};
    u.bytes.push_back(b);
  }
  void FlushStray(Side from) {
    Unit& u = stray_[Index(from)];
    if (u.bytes.empty()) return;
    u.text = u.bytes.size() == 1 ? "1 stray byte" : std::to_string(u.bytes.size()) + " stray bytes";
    units_.push_back(std::move(u));
    // Reset after the move so that bytes is surely empty and the next stray byte opens a new run.
    u = Unit{};
  }

  // Whatever waits in the stream is shown as a unit that never completed.
  void Flush(Side from) {
    Stream& s = streams_[Index(from)];
    if (!s.buf.empty())
      Emit(from, s.timeMs, s.stamp, "cut-off frame",
           "frame cut off after " + std::to_string(s.buf.size()) + " bytes", s.buf, true);
    s.buf.clear();
    // With the frame given up, later bytes of this side are read as request or go-ahead again
    // until the other side sends a new go-ahead.
    s.expectFrame = false;
    FlushStray(from);
  }

  // at + n must lie within b; the callers compare with the bytes left before they slice.
  static Bytes Slice(const Bytes& b, std::size_t at, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
  }

  // Returns the bytes used from s.buf[pos...], 0 when the unit is incomplete.
  std::size_t Slta(Side from, Stream& s, std::size_t pos, double t, const std::string& stamp) {
    const Bytes& b = s.buf;
    const std::size_t left = b.size() - pos;
    // The same byte means different things by state: after the other side's go-ahead 01 is a frame
    // length, otherwise it is a request.
    if (s.expectFrame) {
      if (left < 2) return 0;
      const std::uint8_t n = b[pos];
      // N and its complement must match, as in 05 FA. On a mismatch just these two bytes are used
      // up, and the following ones are read outside a frame.
      if (static_cast<std::uint8_t>(b[pos + 1] ^ 0xFF) != n) {
        s.expectFrame = false;
        Emit(from, t, stamp, "bad frame", Fmt("frame header wrong: N=%u without its complement", n), Slice(b, pos, 2),
             true);
        return 2;
      }
      // N counts command and payload; the 3 are N, its complement and the checksum. N = 1 gives a
      // frame of 4 bytes.
      const std::size_t total = std::size_t{n} + 3;
      if (left < total) return 0;
      s.expectFrame = false;
      Bytes frame = Slice(b, pos, total);
      // The sum starts at the command, so the two header bytes are not part of it.
      const bool sumOk = Sum8(frame, 2, total) == 0;
      // N = 0: the frame is N, ~N and a checksum, with no command.
      Bytes message;
      // Rebuilds the form DescribeMessage expects: command, L, payload. N = 5 gives the command, L
      // = 4 and four payload bytes, without the checksum.
      if (n != 0) {
        message.push_back(frame[2]);
        message.push_back(static_cast<std::uint8_t>(n - 1));
        message.insert(message.end(), frame.begin() + 3, frame.end() - 1);
      }
      std::string text;
      // The specific one-byte cases must precede the general n == 1. From the host, 01 FE 12 EE
      // reads as "announce 12 message, tx queue"; the same bytes from the adapter are a
      // command-only frame.
      if (n == 0) {
        text = "frame N=0";
      } else if (n == 1 && frame[2] >= 0x10 && frame[2] <= 0x2F && from == Side::kHost) {
        text = "announce " + CommandName(frame[2]);
      } else if (n == 1 && frame[2] == 0xC0) {
        text = "C0 room: send the frame";
      } else if (n == 1 && frame[2] == 0xC1) {
        text = "C1 no room: announce again";
      } else if (n == 1) {
        text = "command-only frame " + CommandName(frame[2]);
      } else {
        text = "frame " + DescribeMessage(message);
      }
      if (!sumOk) text += " - CHECKSUM WRONG";
      Emit(from, t, stamp, sumOk ? "frame" : "bad frame", text, std::move(frame), !sumOk);
      return total;
    }
    const std::uint8_t c = b[pos];
    if (c == 0x01) {
      Emit(from, t, stamp, "request", "request", {c});
    } else if (c == 0xFE) {
      Emit(from, t, stamp, "go-ahead", "go-ahead", {c});
      // The permission is for the opposite direction: the other side's next bytes are parsed as a
      // frame.
      streams_[Index(Other(from))].expectFrame = true;
    } else {
      Stray(from, t, stamp, c);
    }
    return 1;
  }

  // Returns the bytes used, or 0 to wait for more. Unlike Slta it needs no state from the other
  // direction, since a frame announces itself with 01.
  std::size_t Lps(Side from, Stream& s, std::size_t pos, double t, const std::string& stamp) {
    const Bytes& b = s.buf;
    const std::size_t left = b.size() - pos;
    const std::uint8_t c = b[pos];
    if (c == 0x06) {
      Emit(from, t, stamp, "ACK", "ACK", {c});
      return 1;
    }
    if (c == 0x15) {
      // Marked as a fault, although the byte itself is well formed, so that the HTML page shows it
      // in the fault colours.
      Emit(from, t, stamp, "NAK", "NAK: send again", {c}, true);
      return 1;
    }
    if (c != 0x01) {
      Stray(from, t, stamp, c);
      return 1;
    }
    if (left < 4) return 0;
    const std::uint8_t seq = b[pos + 1];
    const std::uint8_t n = b[pos + 2];
    // A wrong header gives up the 01 alone. Parsing goes on at the very next byte, so a real frame
    // start among the following bytes is still found.
    if (static_cast<std::uint8_t>(b[pos + 3] ^ 0xFF) != n) {
      Stray(from, t, stamp, c);
      return 1;
    }
    // The 5 are 01, the sequence number, N, its complement and the checksum.
    const std::size_t total = std::size_t{n} + 5;
    if (left < total) return 0;
    Bytes frame = Slice(b, pos, total);
    // Summing starts at the command, so a damaged sequence number does not show as a wrong
    // checksum.
    const bool sumOk = Sum8(frame, 4, total) == 0;
    std::string text = "frame seq " + std::to_string(seq) + ": ";
    // With N = 0 frame[4] is already the checksum, so no message may be built from it.
    if (n == 0) {
      text += "N=0";
    } else {
      Bytes message;
      message.push_back(frame[4]);
      message.push_back(static_cast<std::uint8_t>(n - 1));
      message.insert(message.end(), frame.begin() + 5, frame.end() - 1);
      text += DescribeMessage(message);
    }
    if (!sumOk) text += " - CHECKSUM WRONG";
    Emit(from, t, stamp, sumOk ? "frame" : "bad frame", text, std::move(frame), !sumOk);
    return total;
  }

  Protocol protocol_;
  Stream streams_[2];
  Unit stray_[2];
  std::vector<Unit> units_;
};

// Works character by character, so the & of an inserted entity is not escaped again. Quotes are
// covered because LadderHtml also puts the result inside double-quoted attributes.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Right-aligned in ten characters, so 12.5 becomes four blanks and "12.500"; the columns of the
// text ladder rely on this width.
std::string Ms(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%10.3f", ms);
  return buf;
}

}  // namespace

// Goes through Finish, so the result is sorted by time and includes cut-off units.
std::vector<Unit> ParseUnits(Protocol protocol, const std::vector<Chunk>& chunks) {
  Parser p(protocol);
  for (const Chunk& c : chunks) p.Add(c);
  return p.Finish();
}

// Holds the Parser, which is local to this source file, behind the type that the header merely
// declares.
struct UnitParser::Impl {
  explicit Impl(Protocol p) : parser(p) {}
  Parser parser;
};

UnitParser::UnitParser(Protocol protocol) : impl_(std::make_unique<Impl>(protocol)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
UnitParser::~UnitParser() = default;
void UnitParser::Add(const Chunk& chunk) { impl_->parser.Add(chunk); }
std::vector<Unit> UnitParser::Take() { return impl_->parser.Take(); }
std::vector<Unit> UnitParser::Finish() { return impl_->parser.Finish(); }

// Splits the byte into a high digit for the kind and a low digit for the queue: 22 becomes "22
// net-mgmt, tx queue", while 17 has no queue name and stays "17 message". A command without a name
// is shown as its hex alone.
std::string CommandName(std::uint8_t command) {
  std::string hex = Fmt("%02X", command);
  const std::uint8_t high = command & 0xF0, low = command & 0x0F;
  if (high == 0x10 || high == 0x20) {
    const char* q = QueueName(low);
    return hex + (high == 0x10 ? " message" : " net-mgmt") + (q ? std::string(", ") + q : std::string());
  }
  switch (command) {
    case 0x00: return hex + " null";
    case 0x50: return hex + " reset";
    case 0x60: return hex + " flush-cancel";
    case 0xC0: return hex + " room";
    case 0xC1: return hex + " no room";
    default: return hex;
  }
}

// L is shown as the message states it, without comparing it to the real size; a lone command byte
// gets no L.
std::string DescribeMessage(const Bytes& m) {
  if (m.empty()) return "(empty)";
  std::string s = "cmd " + CommandName(m[0]);
  if (m.size() >= 2) s += ", L=" + std::to_string(m[1]);
  if (IsNeuronIdQuery(m)) s += ", Neuron-ID query (read memory)";
  if (IsNeuronIdResponse(m)) {
    // 2D at index 16 marks the successful response, whose six ID bytes are at 17 to 22.
    s += m[16] == 0x2D ? ", Neuron-ID response: " + Hex(Bytes(m.begin() + 17, m.begin() + 23))
                       : ", Neuron-ID response (failed)";
  }
  return s;
}

// A code without words here is shown by its number, so nothing is hidden.
std::string DropReasonText(int reason) {
  switch (reason) {
    case LDV_DROP_RX_QUEUE_FULL: return "receive queue full";
    case LDV_DROP_TX_GIVEN_UP: return "given up by the link";
    case LDV_DROP_EMPTY_FRAME: return "frame too short for a message";
    default: return "reason " + std::to_string(reason);
  }
}

std::string Hex(const Bytes& bytes, std::size_t max) {
  std::string s;
  const std::size_t n = std::min(bytes.size(), max);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += Fmt("%02X", bytes[i]);
  }
  // The mark is added when bytes were left out; exactly `max` bytes are shown without it.
  if (bytes.size() > max) s += " ...";
  return s;
}

// Each row keeps 63 characters between the two bars, for arrows and notes alike, so that the
// lifelines stay straight. Over-long texts are shortened to fit.
std::string LadderText(const std::vector<Unit>& units) {
  constexpr std::size_t kWidth = 64;  // between the two lifelines
  // One unit with a clock text is enough to give every row the clock column.
  const bool stamps = std::any_of(units.begin(), units.end(), [](const Unit& u) { return !u.stamp.empty(); });
  std::string out = std::string("      time ms  ") + (stamps ? "clock         " : "") + "HOST" +
                    std::string(kWidth - 1, ' ') + "ADAPTER\n";
  // Times are relative to the first unit in the list, so a list not sorted by time would show
  // negative ones.
  const double t0 = units.empty() ? 0 : units.front().timeMs;
  for (const Unit& u : units) {
    // The 14 blanks replace a 12-character clock such as "12:03:04.567" and its two separating
    // blanks.
    std::string stamp = !stamps ? "" : u.stamp.empty() ? std::string(14, ' ') : u.stamp + "  ";
    if (u.note) {
      // "| ! text      |" on the sender's side, as wide as an arrow.
      std::string text = " ! " + u.text + " ";
      // 59 characters kept and 4 for the dots make exactly 63, which leaves a pad of 0 and not an
      // unsigned wrap.
      if (text.size() > kWidth - 1) text = text.substr(0, kWidth - 5) + "... ";
      const std::string pad(kWidth - 1 - text.size(), ' ');
      out += Ms(u.timeMs - t0) + "  " + stamp + "|" + (u.from == Side::kHost ? text + pad : pad + text) + "|" +
             (u.bytes.empty() ? "" : "  " + Hex(u.bytes, 16)) + "\n";
      continue;
    }
    std::string label = " " + u.text + " ";
    // A shortened label has 55 + 4 = 59 characters.
    if (label.size() > kWidth - 6) label = label.substr(0, kWidth - 9) + "... ";
    std::string arrow;
    // At least 2, given the cut above, so fill - 1 below cannot wrap. " request " has 9
    // characters: fill is 52, and 51 dashes are drawn.
    const std::size_t fill = kWidth - 3 - label.size();
    if (u.from == Side::kHost)
      arrow = "|--" + label + std::string(fill - 1, '-') + ">|";
    else
      arrow = "|<" + std::string(fill - 1, '-') + label + "--|";
    out += Ms(u.timeMs - t0) + "  " + stamp + arrow + "  " + Hex(u.bytes, 16) + "\n";
  }
  return out;
}

// Writes one table row per unit, with the unit's kind in the sender's column and its text and hex
// in the middle. The title and the units' texts go through HtmlEscape before they enter the
// markup.
std::string LadderHtml(const std::vector<Unit>& units, const std::string& title) {
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>" + HtmlEscape(title) +
       "</title>\n<style>\n"
       "body{font-family:sans-serif;margin:1.5em;color:#222}\n"
       "h1{font-size:1.3em}\n"
       "table{border-collapse:collapse;width:100%;max-width:1100px}\n"
       "th{text-align:left;border-bottom:2px solid #444;padding:4px 8px}\n"
       "td{padding:3px 8px;vertical-align:middle}\n"
       "td.time{font-family:monospace;white-space:nowrap;color:#555;text-align:right}\n"
       "td.line{width:60%;border-left:3px solid #446;border-right:3px solid #446;padding:6px 0}\n"
       "div.arrow{position:relative;margin:0 14px;border-bottom:2px solid #2a6;text-align:center;"
       "font-size:.92em;padding-bottom:1px}\n"
       "div.arrow.toadapter::after{content:'';position:absolute;right:-12px;bottom:-7px;"
       "border:6px solid transparent;border-left:12px solid #2a6}\n"
       "div.arrow.tohost{border-bottom-color:#36c}\n"
       "div.arrow.tohost::before{content:'';position:absolute;left:-12px;bottom:-7px;"
       "border:6px solid transparent;border-right:12px solid #36c}\n"
       "tr.fault div.arrow{border-bottom-color:#c33;color:#a00}\n"
       "tr.fault div.arrow.toadapter::after{border-left-color:#c33}\n"
       "tr.fault div.arrow.tohost::before{border-right-color:#c33}\n"
       "span.hex{display:block;font-family:monospace;font-size:.8em;color:#666}\n"
       "td.side{white-space:nowrap;font-size:.85em;color:#444}\n"
       "div.note{display:inline-block;margin:0 14px;padding:1px 6px;border:1px dashed #c33;"
       "background:#fff4f4;color:#a00;font-size:.92em}\n"
       "div.note.fromadapter{float:right}\n"
       "</style></head><body>\n<h1>" +
       HtmlEscape(title) + "</h1>\n<table>\n<tr><th>time (ms)</th><th>host</th><th></th><th>adapter</th></tr>\n";
  const double t0 = units.empty() ? 0 : units.front().timeMs;
  for (const Unit& u : units) {
    const bool toAdapter = u.from == Side::kHost;
    // The fault and note classes select the colours and boxes of the style block; the data
    // attributes carry kind and sender in a form that can be searched.
    h += std::string("<tr class=\"unit ") + (u.fault ? "fault" : "ok") + (u.note ? " note" : "") + "\" data-kind=\"" + HtmlEscape(u.kind) +
         "\" data-from=\"" + (toAdapter ? "host" : "adapter") + "\">";
    h += "<td class=\"time\">" + HtmlEscape(Ms(u.timeMs - t0)) +
         (u.stamp.empty() ? "" : "<br>" + HtmlEscape(u.stamp)) + "</td>";
    h += std::string("<td class=\"side\">") + (toAdapter ? HtmlEscape(u.kind) : "") + "</td>";
    // These class names must match the style block, which draws the arrow heads from toadapter and
    // tohost and moves a fromadapter note to the right.
    const std::string box = u.note ? std::string("note ") + (toAdapter ? "fromhost" : "fromadapter")
                                   : std::string("arrow ") + (toAdapter ? "toadapter" : "tohost");
    h += "<td class=\"line\"><div class=\"" + box + "\">" + HtmlEscape(u.text) + "<span class=\"hex\">" +
         HtmlEscape(Hex(u.bytes, 48)) + "</span></div></td>";
    h += std::string("<td class=\"side\">") + (toAdapter ? "" : HtmlEscape(u.kind)) + "</td></tr>\n";
  }
  h += "</table>\n<p>" + std::to_string(units.size()) + " units.</p>\n</body></html>\n";
  return h;
}

}  // namespace ldvtool
