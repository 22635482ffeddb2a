// The frames between the NET link and the daemon: every frame type survives
// encoding and decoding byte for byte, fed whole or one byte at a time, and
// every broken stream ends with its reason.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "net/wire.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Encodes into the largest buffer a frame can need, then cuts it to the length NetEncode returns.
// A frame that NetEncode refuses returns 0 and so becomes an empty vector, not an error.
Bytes Encode(const sNetFrame& f) {
  Bytes out(NET_MAX_FRAME);
  out.resize(NetEncode(f, out.data(), out.size()));
  return out;
}

// Joins the parts without anything between them, as frames follow one another in a stream.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

sNetFrame ClientHello(std::string_view name, std::string_view token = {}) {
  sNetFrame f;
  f.nType = NET_CLIENT_HELLO;
  f.szName = name;
  f.szToken = token;
  return f;
}

// The six bytes of the id all differ, so one that is lost or swapped shows when the frame is
// compared. The state and the 254 are values that DecodedFieldsAreThoseSent expects back.
sNetFrame ServerHello(std::string_view description) {
  sNetFrame f;
  f.nType = NET_SERVER_HELLO;
  f.nState = NET_STATE_OPEN;
  f.nMaxMessage = 254;
  const std::uint8_t id[6] = {0x01, 0x02, 0x03, 0xA4, 0xB5, 0xFF};
  std::memcpy(f.NeuronId, id, 6);
  f.szText = description;
  return f;
}

// The frame borrows the bytes of m through a pointer, so m must live until the frame is encoded. A
// temporary does so within one expression, as in Encode(Message({0x70, 0x02})).
sNetFrame Message(const Bytes& m) {
  sNetFrame f;
  f.nType = NET_MESSAGE;
  f.pMessage = m.data();
  f.nMessage = m.size();
  return f;
}

// The value goes into both nState and nCode, so one helper builds state changes and refusals
// alike. A keepalive leaves both at 0 and the text empty.
sNetFrame Simple(eNetFrameType type, std::uint8_t value = 0, std::string_view text = {}) {
  sNetFrame f;
  f.nType = type;
  f.nState = value;
  f.nCode = value;
  f.szText = text;
  return f;
}

// Decodes a whole stream fed in pieces of `step` bytes; each frame is
// encoded again, so the result compares byte for byte with what was sent.
struct Decoded {
  std::vector<Bytes> frames;
  // NET_NEED_MORE after a stream that ended between two frames, NET_BROKEN after any that did not
  // decode.
  eNetNext last = NET_NEED_MORE;
  std::string reason;
};

// Takes every frame that is ready before it feeds the next piece, until the bytes are used up and
// Next wants more. With step 3, a keepalive of four bytes gives NET_NEED_MORE after the first
// piece and NET_FRAME after the second. The step must not be 0, or a stream with bytes left would
// never advance.
Decoded DecodeAll(eNetSender sender, const Bytes& stream, std::size_t step) {
  cNetDecoder d(sender);
  Decoded out;
  std::size_t at = 0;
  for (;;) {
    sNetFrame f;
    const eNetNext r = d.Next(&f);
    if (r == NET_FRAME) {
      // Encoded at once, because f only points at its message bytes and the decoder is used again
      // in the next round.
      out.frames.push_back(Encode(f));
      continue;
    }
    if (r == NET_BROKEN) {
      out.last = r;
      out.reason = d.Reason();
      return out;
    }
    if (at == stream.size()) break;
    const std::size_t n = std::min(step, stream.size() - at);
    // Feed may take fewer bytes than offered, so the position moves by what it took; the rest is
    // offered again once Next has run.
    at += d.Feed(stream.data() + at, n);
  }
  // Only End can tell a finished stream from one cut inside a frame: to Next, both just need more
  // bytes.
  out.last = d.End();
  out.reason = d.Reason();
  return out;
}

TEST(NetWire, EveryFrameRoundTripsWholeAndByteByByte) {
  // The message and the description are as long as their limits allow, so the largest bodies go
  // through the decoder too.
  const Bytes longest(NET_MAX_MESSAGE, 0x5A);
  const std::string description(NET_MAX_DESCRIPTION, 'd');
  const std::vector<Bytes> fromClient = {Encode(ClientHello("lon1", "site.QUJDREVGR0g")),
                                         Encode(Message({0x70, 0x02, 0x55, 0x66})), Encode(Message(longest)),
                                         Encode(Simple(NET_KEEPALIVE))};
  const std::vector<Bytes> fromDaemon = {
      Encode(ServerHello(description)), Encode(Message({0x12, 0x00})),
      Encode(Simple(NET_STATE, NET_STATE_DEVICE_ERROR, "DEVICE ERROR")),
      Encode(Simple(NET_STATE, NET_STATE_REOPENED)), Encode(Simple(NET_KEEPALIVE)),
      Encode(Simple(NET_STATE, NET_STATE_CLOSING, "CUT OFF: TOO SLOW \xC3\xA4"))};
  // The sender decides which frame types the decoder accepts, so each direction has its own list.
  // Both begin with a hello, since anything else in first place breaks the stream.
  for (const auto& [sender, frames] : {std::pair{NET_FROM_CLIENT, fromClient}, std::pair{NET_FROM_DAEMON, fromDaemon}}) {
    Bytes stream;
    for (const Bytes& f : frames) {
      // A refused frame encodes to nothing; stopping here points at the encoder and not at a later
      // mismatch of the lists.
      ASSERT_GE(f.size(), NET_HEADER_BYTES);
      stream.insert(stream.end(), f.begin(), f.end());
    }
    // Steps of 1 and 3 are shorter than the four-byte header, so headers and bodies are cut at
    // shifting places; the last step feeds everything at once.
    for (std::size_t step : {std::size_t(1), std::size_t(3), stream.size()}) {
      const Decoded d = DecodeAll(sender, stream, step);
      EXPECT_EQ(d.last, NET_NEED_MORE) << d.reason;
      EXPECT_EQ(d.frames, frames) << "step " << step;
    }
  }
  // The header: type, 0, body length high byte first.
  EXPECT_EQ(Encode(Message({0x70, 0x02, 0x55, 0x66})), (Bytes{3, 0, 0, 4, 0x70, 0x02, 0x55, 0x66}));
  // A keepalive has no body, so it is the bare header with length 0.
  EXPECT_EQ(Encode(Simple(NET_KEEPALIVE)), (Bytes{5, 0, 0, 0}));
}

// Reads the decoded fields themselves, which DecodeAll sees only through a second encoding.
TEST(NetWire, DecodedFieldsAreThoseSent) {
  const Bytes stream = Cat({Encode(ServerHello("Velmor : shared lon1")), Encode(Message({0x70, 0x01, 0x42}))});
  cNetDecoder d(NET_FROM_DAEMON);
  // One Feed takes both frames here, before either has been fetched with Next.
  ASSERT_EQ(d.Feed(stream.data(), stream.size()), stream.size());
  sNetFrame f;
  ASSERT_EQ(d.Next(&f), NET_FRAME);
  EXPECT_EQ(f.nType, NET_SERVER_HELLO);
  EXPECT_EQ(f.nVersion, NET_VERSION);
  EXPECT_EQ(f.nState, NET_STATE_OPEN);
  EXPECT_EQ(f.nMaxMessage, 254);
  EXPECT_EQ(f.NeuronId[5], 0xFF);
  EXPECT_EQ(f.szText, "Velmor : shared lon1");
  ASSERT_EQ(d.Next(&f), NET_FRAME);
  ASSERT_EQ(f.nMessage, 3u);
  EXPECT_EQ(Bytes(f.pMessage, f.pMessage + f.nMessage), (Bytes{0x70, 0x01, 0x42}));
  EXPECT_EQ(d.Next(&f), NET_NEED_MORE);
}

// Offers 400 messages of eight bytes and a hello in one go and takes the frames out between calls
// of Feed. No byte may be lost or read twice where Feed stops short.
TEST(NetWire, FeedStopsAtAWholeFrameUntilItIsTaken) {
  Bytes stream;
  for (int i = 0; i < 400; ++i) {
    const Bytes f = Encode(Message({0x70, 0x02, std::uint8_t(i), std::uint8_t(i >> 8)}));
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Built last but put in front, since the decoder wants the hello first.
  const Bytes hello = Encode(ClientHello("a"));
  stream.insert(stream.begin(), hello.begin(), hello.end());
  cNetDecoder d(NET_FROM_CLIENT);
  std::size_t at = 0, frames = 0;
  sNetFrame f;
  while (at < stream.size()) {
    const std::size_t took = d.Feed(stream.data() + at, stream.size() - at);
    at += took;
    while (d.Next(&f) == NET_FRAME) ++frames;
    // With all whole frames taken out, Feed must accept something again; a 0 here would keep the
    // loop running for ever.
    ASSERT_TRUE(took > 0 || at == stream.size());
  }
  // The 400 messages and the hello.
  EXPECT_EQ(frames, 401u);
  EXPECT_EQ(d.End(), NET_NEED_MORE);
}

// One row of the table: a stream with a single fault, who sent it, and the exact reason the
// decoder must give.
struct BrokenCase {
  const char* what;
  eNetSender sender;
  Bytes stream;
  const char* reason;
};
// GoogleTest finds this by the argument's type and prints the case's name instead of the bytes of
// the struct.
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.what; }

class NetWireBroken : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(NetWireBroken, EndsTheStreamWithItsReason) {
  const BrokenCase& c = GetParam();
  // The reason must not depend on how the bytes arrive. One more than the size feeds the stream in
  // a single piece and stays above 0 even for an empty one.
  for (std::size_t step : {std::size_t(1), c.stream.size() + 1}) {
    const Decoded d = DecodeAll(c.sender, c.stream, step);
    EXPECT_EQ(d.last, NET_BROKEN) << "step " << step;
    EXPECT_EQ(d.reason, c.reason) << "step " << step;
  }
}

// Put in front of a case whose fault lies behind the hello. Cases without one break in the first
// frame.
const Bytes kHello = Encode(ClientHello("lon1"));
const Bytes kServerHello = Encode(ServerHello("x"));

// In frames written out by hand the fourth byte must match the body, or the case fails for another
// reason. The description case has 17: magic 4, version 1, state 1, longest message 2, id 6, text
// length 2, text 1. The long message gives only a header with length 0x0401, 1025, so it must be
// refused before its body arrives. In the later version the 0xEE is never judged, as the version
// is checked first.
INSTANTIATE_TEST_SUITE_P(
    Table, NetWireBroken,
    ::testing::Values(
        BrokenCase{"message before hello", NET_FROM_CLIENT, Encode(Message({0x70, 0x00})), "HELLO EXPECTED"},
        BrokenCase{"second hello", NET_FROM_CLIENT, Cat({kHello, kHello}), "SECOND HELLO"},
        BrokenCase{"daemon's frame from a client", NET_FROM_CLIENT, Cat({kHello, Encode(Simple(NET_STATE, 1))}),
                   "UNKNOWN FRAME TYPE 0x04"},
        BrokenCase{"client's hello from the daemon", NET_FROM_DAEMON, kHello, "UNKNOWN FRAME TYPE 0x01"},
        BrokenCase{"unknown type", NET_FROM_CLIENT, Cat({kHello, Bytes{0x7F, 0, 0, 0}}), "UNKNOWN FRAME TYPE 0x7F"},
        BrokenCase{"reserved byte set", NET_FROM_CLIENT, Cat({kHello, Bytes{5, 1, 0, 0}}), "BAD FRAME HEADER"},
        BrokenCase{"message too long", NET_FROM_CLIENT, Cat({kHello, Bytes{3, 0, 0x04, 0x01}}), "FRAME TOO LONG"},
        BrokenCase{"keepalive with a body", NET_FROM_DAEMON, Cat({kServerHello, Bytes{5, 0, 0, 1, 0}}),
                   "FRAME TOO LONG"},
        BrokenCase{"one-byte message", NET_FROM_CLIENT, Cat({kHello, Bytes{3, 0, 0, 1, 0x70}}), "FRAME TRUNCATED"},
        BrokenCase{"stream ends inside a frame", NET_FROM_CLIENT, Cat({kHello, Bytes{3, 0, 0, 4, 0x70, 0x02}}),
                   "FRAME TRUNCATED"},
        BrokenCase{"stream ends inside a header", NET_FROM_CLIENT, Cat({kHello, Bytes{3, 0}}), "FRAME TRUNCATED"},
        BrokenCase{"name longer than its body", NET_FROM_CLIENT, Bytes{1, 0, 0, 7, 'V', 'N', 'E', 'T', 1, 9, 'a'},
                   "FRAME TRUNCATED"},
        BrokenCase{"bytes behind the token", NET_FROM_CLIENT,
                   Bytes{1, 0, 0, 9, 'V', 'N', 'E', 'T', 1, 1, 'a', 0, 0}, "FRAME TOO LONG"},
        BrokenCase{"not our magic", NET_FROM_CLIENT, Bytes{1, 0, 0, 5, 'G', 'E', 'T', ' ', '/'}, "NOT A VELMOR PEER"},
        BrokenCase{"later version", NET_FROM_CLIENT, Bytes{1, 0, 0, 6, 'V', 'N', 'E', 'T', 2, 0xEE},
                   "PROTOCOL VERSION 2 NOT SUPPORTED"},
        BrokenCase{"name with a slash", NET_FROM_CLIENT, Bytes{1, 0, 0, 9, 'V', 'N', 'E', 'T', 1, 2, '.', '/', 0},
                   "BAD FIELD"},
        BrokenCase{"token with a space", NET_FROM_CLIENT,
                   Bytes{1, 0, 0, 10, 'V', 'N', 'E', 'T', 1, 1, 'a', 2, 'x', ' '}, "BAD FIELD"},
        BrokenCase{"description not UTF-8", NET_FROM_DAEMON,
                   Bytes{2, 0, 0, 17, 'V', 'N', 'E', 'T', 1, 1, 0, 254, 1, 2, 3, 4, 5, 6, 0, 1, 0xFF}, "BAD FIELD"},
        BrokenCase{"unknown state", NET_FROM_DAEMON, Cat({kServerHello, Bytes{4, 0, 0, 2, 9, 0}}), "BAD FIELD"},
        BrokenCase{"a frame after a refusal", NET_FROM_DAEMON,
                   Cat({Encode(Simple(NET_REFUSED, NET_REFUSED_TOKEN, "TOKEN REFUSED")), Encode(Simple(NET_KEEPALIVE))}),
                   "FRAME AFTER REFUSAL"}));

// The body ends right after the version byte, so the version must be read and kept without any of
// the fields that follow it in a full hello.
TEST(NetWire, ALaterVersionIsNamedForTheRefusal) {
  const Bytes stream{1, 0, 0, 5, 'V', 'N', 'E', 'T', 7};
  cNetDecoder d(NET_FROM_CLIENT);
  d.Feed(stream.data(), stream.size());
  sNetFrame f;
  EXPECT_EQ(d.Next(&f), NET_BROKEN);
  EXPECT_EQ(d.RefusedVersion(), 7);
  // Broken for good: more bytes are swallowed, nothing more is decoded.
  EXPECT_EQ(d.Feed(kHello.data(), kHello.size()), kHello.size());
  EXPECT_EQ(d.Next(&f), NET_BROKEN);
}

// Each frame breaks one rule, the long ones by a single byte, and NetEncode must answer 0 for it.
TEST(NetWire, FieldsOutsideTheirLimitsAreNotEncoded) {
  const Bytes tooLong(NET_MAX_MESSAGE + 1, 0);
  const std::string longName(NET_MAX_NAME + 1, 'a');
  const std::string longToken(NET_MAX_TOKEN + 1, 'a');
  const std::string longReason(NET_MAX_REASON + 1, 'r');
  sNetFrame badMax = ServerHello("x");
  badMax.nMaxMessage = NET_MAX_MESSAGE + 1;
  // The bytes C0 80 are an overlong form of the zero character, which UTF-8 forbids. The one-byte
  // message is too short, as it is for the decoder.
  for (const sNetFrame& f : {Message(tooLong), Message({0x70}), ClientHello(longName), ClientHello(""),
                             ClientHello(".hidden"), ClientHello("a", longToken), ClientHello("a", "s p"),
                             Simple(NET_STATE, 1, longReason), Simple(NET_REFUSED, 1, "\xC0\x80"), badMax}) {
    // Room for the largest frame, so a 0 can only come from the field and not from the buffer.
    std::uint8_t out[NET_MAX_FRAME];
    EXPECT_EQ(NetEncode(f, out, sizeof out), 0u);
  }
  // The frame needs eight bytes, four of header and four of message. Six would hold the header,
  // but a frame is not written in part.
  std::uint8_t small[6];
  EXPECT_EQ(NetEncode(Message({0x70, 0x02, 0x55, 0x66}), small, sizeof small), 0u);
}

TEST(NetWire, InterfaceNames) {
  // The last name has 32 characters, the longest that passes; the same name with an X behind it
  // has 33 and is refused below.
  for (const char* good : {"lon1", "A", "site-2.plant_room", "0123456789abcdef0123456789abcdef"})
    EXPECT_TRUE(NetValidName(good)) << good;
  // A dot is refused only in first place. The letter in C3 A4 is valid UTF-8, which descriptions
  // may hold but names may not.
  for (const char* bad : {"", ".lon", "lon/1", "lon 1", "l\xC3\xA4", "0123456789abcdef0123456789abcdefX", "a:b"})
    EXPECT_FALSE(NetValidName(bad)) << bad;
}

}  // namespace
