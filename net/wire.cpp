// The frame codec of wire.h.
#include "net/wire.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr std::uint8_t kMagic[4] = {'V', 'N', 'E', 'T'};

// The longest body of each type; hellos of any version may use the whole
// frame, so that a later version's longer hello is refused by its version.
std::size_t MaxBody(std::uint8_t type) {
  switch (type) {
    case NET_CLIENT_HELLO:
    case NET_SERVER_HELLO:
      return NET_MAX_BODY;
    case NET_MESSAGE:
      return NET_MAX_MESSAGE;
    case NET_STATE:
    case NET_REFUSED:
      return 2 + NET_MAX_REASON;
    case NET_KEEPALIVE:
      return 0;
    default:
      return 0;
  }
}

// Direction is part of the type check: a known type from the wrong side returns false just like an
// unknown one. A client that reads a CLIENT HELLO therefore breaks with "UNKNOWN FRAME TYPE 0x01".
bool SentBy(std::uint8_t type, eNetSender sender) {
  switch (type) {
    case NET_CLIENT_HELLO:
      return sender == NET_FROM_CLIENT;
    case NET_SERVER_HELLO:
    case NET_STATE:
    case NET_REFUSED:
      return sender == NET_FROM_DAEMON;
    case NET_MESSAGE:
    case NET_KEEPALIVE:
      return true;
    default:
      return false;
  }
}

// REFUSED counts as a hello because it may be the daemon's first frame. It follows that a REFUSED
// after a SERVER HELLO breaks the stream as a second hello.
bool IsHello(std::uint8_t type) { return type == NET_CLIENT_HELLO || type == NET_SERVER_HELLO || type == NET_REFUSED; }

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = std::uint8_t(s[i]);
    std::size_t more;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      // C0 and C1 match none of the lead ranges below, which rules out overlong two-byte forms
      // before decoding; longer forms need the check on cp after the loop.
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1, cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, cp = c & 0x07u;
    } else {
      return false;
    }
    if (s.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      const auto cc = std::uint8_t(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
      cp = cp << 6 | (cc & 0x3Fu);
    }
    // E0 80 80 decodes to 0 and is overlong, ED A0 80 to the surrogate 0xD800, and F4 90 80 80 to
    // 0x110000, past the last code point.
    if ((more == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (more == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += more + 1;
  }
  return true;
}

bool ValidToken(std::string_view s) {
  // Bytes from 0x80 up fail whether char is signed (negative, so <= 0x20) or unsigned (>= 0x7F).
  // An empty token passes.
  for (char c : s)
    if (c <= 0x20 || c >= 0x7F) return false;  // printable ASCII, no space
  return true;
}

// Writes fields in order into a bounded buffer; a field that does not fit
// spoils the whole frame.
struct Writer {
  std::uint8_t* p;
  std::size_t cap;
  std::size_t n = 0;
  bool ok = true;
  void Byte(std::uint8_t b) {
    if (n >= cap) {
      ok = false;
      return;
    }
    p[n++] = b;
  }
  void Word(std::uint16_t w) {
    Byte(std::uint8_t(w >> 8));
    Byte(std::uint8_t(w));
  }
  void Bytes(const void* data, std::size_t len) {
    // n never exceeds cap, so cap - n cannot wrap, whereas n + len could for a huge len. A null
    // pointer is accepted only with length 0.
    if (len > cap - n || (len != 0 && data == nullptr)) {
      ok = false;
      return;
    }
    if (len != 0) std::memcpy(p + n, data, len);
    n += len;
  }
};

// Reads fields in order; reading past the body fails for good.
struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::size_t at = 0;
  bool ok = true;
  std::uint8_t Byte() {
    // A failed read yields 0 and leaves ok false, so callers can read all fields in a row and test
    // once at the end.
    if (at >= n) return ok = false, 0;
    return p[at++];
  }
  std::uint16_t Word() {
    // The high byte is read in its own statement because the operands of | have no fixed order of
    // evaluation.
    const std::uint16_t hi = Byte();
    return std::uint16_t(hi << 8 | Byte());
  }
  std::string_view Text(std::size_t len) {
    if (len > n - at) return ok = false, std::string_view();
    std::string_view s(reinterpret_cast<const char*>(p + at), len);
    at += len;
    return s;
  }
  bool AtEnd() const { return ok && at == n; }
};

}  // namespace

bool NetValidName(std::string_view name) {
  if (name.empty() || name.size() > NET_MAX_NAME || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::size_t NetEncode(const sNetFrame& f, std::uint8_t* out, std::size_t cap) {
  if (out == nullptr || cap < NET_HEADER_BYTES) return 0;
  // The body goes in behind the space for the header, which is filled in last, once the body's
  // length is known.
  Writer w{out + NET_HEADER_BYTES, cap - NET_HEADER_BYTES};
  switch (f.nType) {
    case NET_CLIENT_HELLO:
      if (!NetValidName(f.szName) || f.szToken.size() > NET_MAX_TOKEN || !ValidToken(f.szToken)) return 0;
      w.Bytes(kMagic, 4);
      w.Byte(f.nVersion);
      w.Byte(std::uint8_t(f.szName.size()));
      w.Bytes(f.szName.data(), f.szName.size());
      w.Byte(std::uint8_t(f.szToken.size()));
      w.Bytes(f.szToken.data(), f.szToken.size());
      break;
    case NET_SERVER_HELLO:
      if (f.szText.size() > NET_MAX_DESCRIPTION || !ValidUtf8(f.szText) || f.nMaxMessage < 2 ||
          f.nMaxMessage > NET_MAX_MESSAGE)
        return 0;
      w.Bytes(kMagic, 4);
      w.Byte(f.nVersion);
      w.Byte(f.nState);
      w.Word(f.nMaxMessage);
      w.Bytes(f.NeuronId, 6);
      w.Word(std::uint16_t(f.szText.size()));
      w.Bytes(f.szText.data(), f.szText.size());
      break;
    case NET_MESSAGE:
      if (f.nMessage < 2 || f.nMessage > NET_MAX_MESSAGE) return 0;
      w.Bytes(f.pMessage, f.nMessage);
      break;
    case NET_STATE:
    case NET_REFUSED:
      if (f.szText.size() > NET_MAX_REASON || !ValidUtf8(f.szText)) return 0;
      w.Byte(f.nType == NET_STATE ? f.nState : f.nCode);
      w.Byte(std::uint8_t(f.szText.size()));
      w.Bytes(f.szText.data(), f.szText.size());
      break;
    case NET_KEEPALIVE:
      break;
    default:
      return 0;
  }
  if (!w.ok) return 0;
  // A 300-byte message has w.n = 0x012C, so the length bytes are 01 and 2C and the result is 304.
  out[0] = f.nType;
  out[1] = 0;
  out[2] = std::uint8_t(w.n >> 8);
  out[3] = std::uint8_t(w.n);
  return NET_HEADER_BYTES + w.n;
}

// Keeps the pointer, not a copy, so reason must be a literal or the decoder's own ReasonText.
// Callers test bBroken first, so the first reason stays.
eNetNext cNetDecoder::Break(const char* reason) {
  bBroken = true;
  szReason = reason;
  return NET_BROKEN;
}

std::size_t cNetDecoder::Feed(const std::uint8_t* data, std::size_t n) {
  // Claiming all n bytes lets a caller that loops until everything is taken finish on a broken
  // stream.
  if (bBroken || data == nullptr) return bBroken ? n : 0;  // a broken stream's bytes go nowhere
  if (nTaken != 0) {
    std::memmove(Buffer, Buffer + nTaken, nHave - nTaken);
    nHave -= nTaken;
    nTaken = 0;
  }
  // Buffer holds the longest frame MaxBody allows, so when room is 0 Next returns a frame or
  // breaks, and never asks for more.
  const std::size_t room = sizeof Buffer - nHave;
  const std::size_t take = n < room ? n : room;
  std::memcpy(Buffer + nHave, data, take);
  nHave += take;
  return take;
}

eNetNext cNetDecoder::Next(sNetFrame* frame) {
  if (bBroken) return NET_BROKEN;
  // One Feed may bring several frames, so the last one returned is dropped here too. This move is
  // what invalidates its views.
  if (nTaken != 0) {
    std::memmove(Buffer, Buffer + nTaken, nHave - nTaken);
    nHave -= nTaken;
    nTaken = 0;
  }
  if (nHave < NET_HEADER_BYTES) return NET_NEED_MORE;
  const std::uint8_t type = Buffer[0];
  const std::size_t length = std::size_t(Buffer[2]) << 8 | Buffer[3];
  // The header checks need only four bytes, so a bad frame breaks the stream before its body
  // arrives. MaxBody and the order rules then see only types this sender may use.
  if (!SentBy(type, nSender)) {
    std::snprintf(ReasonText, sizeof ReasonText, "UNKNOWN FRAME TYPE 0x%02X", unsigned(type));
    return Break(ReasonText);
  }
  if (Buffer[1] != 0) return Break("BAD FRAME HEADER");
  if (length > MaxBody(type)) return Break("FRAME TOO LONG");
  if (bRefused) return Break("FRAME AFTER REFUSAL");
  // Equal values are the two errors: both true is a hello after the first, both false is another
  // frame before any hello.
  if (bHelloSeen == IsHello(type)) return Break(bHelloSeen ? "SECOND HELLO" : "HELLO EXPECTED");
  if (nHave < NET_HEADER_BYTES + length) return NET_NEED_MORE;
  *frame = sNetFrame();
  if (!ParseBody(type, Buffer + NET_HEADER_BYTES, length, frame)) return NET_BROKEN;
  bHelloSeen = true;
  bRefused = type == NET_REFUSED;
  // The frame's bytes stay in place until the next Feed or Next, because the views in *frame point
  // at them.
  nTaken = NET_HEADER_BYTES + length;
  return NET_FRAME;
}

eNetNext cNetDecoder::End() {
  if (bBroken) return NET_BROKEN;
  // A whole frame not yet fetched also counts as left over, so call Next until it returns
  // NET_NEED_MORE before End. A stream that ends between frames gives NET_NEED_MORE.
  if (nHave > nTaken) return Break("FRAME TRUNCATED");
  return NET_NEED_MORE;
}

// Fills *f with views into body and returns false only after Break has recorded the reason. The
// Reader collects length errors, which are sorted out after the switch; value errors are reported
// in each case.
bool cNetDecoder::ParseBody(std::uint8_t type, const std::uint8_t* body, std::size_t n, sNetFrame* f) {
  Reader r{body, n};
  f->nType = eNetFrameType(type);
  if (type == NET_CLIENT_HELLO || type == NET_SERVER_HELLO) {
    // Magic and version first: a later version's body may differ after them.
    if (r.Text(4) != std::string_view("VNET", 4)) return Break("NOT A VELMOR PEER"), false;
    f->nVersion = r.Byte();
    if (!r.ok) return Break("FRAME TRUNCATED"), false;
    if (f->nVersion != NET_VERSION) {
      nRefusedVersion = f->nVersion;
      std::snprintf(ReasonText, sizeof ReasonText, "PROTOCOL VERSION %u NOT SUPPORTED", unsigned(f->nVersion));
      return Break(ReasonText), false;
    }
  }
  switch (type) {
    case NET_CLIENT_HELLO:
      f->szName = r.Text(r.Byte());
      f->szToken = r.Text(r.Byte());
      // Values are judged only when the lengths add up; otherwise the checks after the switch
      // report the frame as truncated or too long instead of "BAD FIELD".
      if (r.AtEnd() && (!NetValidName(f->szName) || f->szToken.size() > NET_MAX_TOKEN || !ValidToken(f->szToken)))
        return Break("BAD FIELD"), false;
      break;
    case NET_SERVER_HELLO:
      f->nState = r.Byte();
      f->nMaxMessage = r.Word();
      for (std::uint8_t& b : f->NeuronId) b = r.Byte();
      f->szText = r.Text(r.Word());
      // The fixed fields take 16 bytes and NET_MAX_BODY is 1041, so a text of 1025 bytes can get
      // this far and is refused here.
      if (r.AtEnd() && (f->szText.size() > NET_MAX_DESCRIPTION || !ValidUtf8(f->szText) || f->nMaxMessage < 2 ||
                        f->nMaxMessage > NET_MAX_MESSAGE || f->nState < NET_STATE_OPEN || f->nState > NET_STATE_CLOSING))
        return Break("BAD FIELD"), false;
      break;
    case NET_MESSAGE:
      if (n < 2) return Break("FRAME TRUNCATED"), false;
      f->pMessage = body;
      f->nMessage = n;
      // Marks the body as read, since the message is passed on without the Reader; otherwise AtEnd
      // would fail below. MaxBody has already limited n to NET_MAX_MESSAGE.
      r.at = n;
      break;
    case NET_STATE:
    case NET_REFUSED: {
      const std::uint8_t value = r.Byte();
      // The length is a single byte, so the reason cannot exceed NET_MAX_REASON and needs no size
      // check.
      f->szText = r.Text(r.Byte());
      if (type == NET_STATE) {
        f->nState = value;
        if (r.AtEnd() && (value < NET_STATE_OPEN || value > NET_STATE_CLOSING)) return Break("BAD FIELD"), false;
      } else {
        f->nCode = value;
        if (r.AtEnd() && (value < NET_REFUSED_NO_INTERFACE || value > NET_REFUSED_BUSY))
          return Break("BAD FIELD"), false;
      }
      if (r.AtEnd() && !ValidUtf8(f->szText)) return Break("BAD FIELD"), false;
      break;
    }
    case NET_KEEPALIVE:
      break;
  }
  // A field that ran past the body means truncated; bytes left after the last field mean too long.
  // The order matters because AtEnd is false in both cases.
  if (!r.ok) return Break("FRAME TRUNCATED"), false;
  if (!r.AtEnd()) return Break("FRAME TOO LONG"), false;
  return true;
}
