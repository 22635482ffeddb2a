// wire.h - the frames between the library's NET link and the sharing daemon
// ldvd, one codec for both ends (the library, ldvd and ldvtool use this one).
//
// A stream carries frames. Each frame is a 4-byte header and a body:
//
//   byte 0      frame type (eNetFrameType)
//   byte 1      0 (reserved; anything else breaks the stream)
//   bytes 2-3   body length, high byte first, at most the type's limit
//
// Bodies, field by field (texts are UTF-8, counted, never terminated):
//
//   CLIENT HELLO  "VNET", version, name length (1..32), name,
//                 token length (0..128), token
//   SERVER HELLO  "VNET", version, state, longest message (2 bytes),
//                 Neuron ID (6 bytes), description length (2 bytes), text
//   MESSAGE       the network-interface message, 2 to NET_MAX_MESSAGE bytes
//   STATE         state, reason length, reason
//   KEEPALIVE     nothing
//   REFUSED       refusal code, reason length, reason
//
// A client sends CLIENT HELLO first, then MESSAGE and KEEPALIVE frames. The
// daemon answers with SERVER HELLO (or REFUSED, and closes), then sends
// MESSAGE, STATE and KEEPALIVE frames. Either side sends a KEEPALIVE when it
// has sent nothing for NET_KEEPALIVE_MS, and counts a peer silent for
// NET_DEAD_PEER_MS as gone. A frame that is too long, cut short, of an
// unknown type or out of order ends the stream: the decoder says why, and the
// side that reads it closes that connection and nothing else.
//
// Pure code, no platform calls, no allocation, no exceptions: safe on any
// thread, one decoder per stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr std::uint8_t NET_VERSION = 1;
constexpr std::size_t NET_HEADER_BYTES = 4;
// The longest message a frame carries; an interface's own limit is in its
// SERVER HELLO and is never more.
constexpr std::size_t NET_MAX_MESSAGE = 1024;
constexpr std::size_t NET_MAX_NAME = 32;
constexpr std::size_t NET_MAX_TOKEN = 128;
constexpr std::size_t NET_MAX_DESCRIPTION = 1024;
constexpr std::size_t NET_MAX_REASON = 255;
// The longest body of any frame type, and so of any frame.
constexpr std::size_t NET_MAX_BODY = 4 + 1 + 1 + 1 + 2 + 6 + 2 + NET_MAX_DESCRIPTION;
constexpr std::size_t NET_MAX_FRAME = NET_HEADER_BYTES + NET_MAX_BODY;

constexpr std::uint32_t NET_KEEPALIVE_MS = 3000;
constexpr std::uint32_t NET_DEAD_PEER_MS = 9000;

enum eNetFrameType : std::uint8_t {
  NET_CLIENT_HELLO = 1,
  NET_SERVER_HELLO = 2,
  NET_MESSAGE = 3,
  NET_STATE = 4,
  NET_KEEPALIVE = 5,
  NET_REFUSED = 6,
};

// The shared interface's state, in SERVER HELLO and STATE frames.
enum eNetState : std::uint8_t {
  NET_STATE_OPEN = 1,          // messages flow
  NET_STATE_DEVICE_ERROR = 2,  // the interface failed; the daemon reopens it
  NET_STATE_REOPENED = 3,      // open again after a device error
  NET_STATE_CLOSING = 4,       // the daemon ends this connection (reason says why)
};

// Why a daemon refused a client, in REFUSED frames.
enum eNetRefusal : std::uint8_t {
  NET_REFUSED_NO_INTERFACE = 1,  // no interface of that name
  NET_REFUSED_TOKEN = 2,         // token missing or wrong (never which part)
  NET_REFUSED_VERSION = 3,       // protocol version not spoken
  NET_REFUSED_BUSY = 4,          // no room for another client
};

// Who sent the frames a decoder reads: the client's frames are read by the
// daemon, the daemon's by the client.
enum eNetSender : std::uint8_t { NET_FROM_CLIENT, NET_FROM_DAEMON };

// One frame, decoded or to be encoded. Only the fields of its type count.
// The views of a decoded frame point into the decoder's buffer and hold
// until the decoder's next Feed or Next.
struct sNetFrame {
  eNetFrameType nType = NET_KEEPALIVE;
  std::uint8_t nVersion = NET_VERSION;       // hellos
  std::uint8_t nState = 0;                   // SERVER HELLO, STATE (eNetState)
  std::uint8_t nCode = 0;                    // REFUSED (eNetRefusal)
  std::uint16_t nMaxMessage = 0;             // SERVER HELLO
  std::uint8_t NeuronId[6] = {};             // SERVER HELLO
  std::string_view szName;                   // CLIENT HELLO
  std::string_view szToken;                  // CLIENT HELLO
  std::string_view szText;                   // SERVER HELLO description; STATE, REFUSED reason
  const std::uint8_t* pMessage = nullptr;    // MESSAGE
  std::size_t nMessage = 0;                  // MESSAGE
};

// An interface name: 1 to 32 of [A-Za-z0-9_.-], not starting with a dot.
bool NetValidName(std::string_view name);

// Writes the frame into out (room for cap bytes) and returns its length, or
// 0 when a field is outside its limits (then nothing usable is written).
// NET_MAX_FRAME bytes are always enough.
std::size_t NetEncode(const sNetFrame& frame, std::uint8_t* out, std::size_t cap);

enum eNetNext {
  NET_NEED_MORE,  // no whole frame yet
  NET_FRAME,      // *frame holds the next frame
  NET_BROKEN,     // the stream is broken: Reason() says why, for good
};

class cNetDecoder {
 public:
  explicit cNetDecoder(eNetSender sender) : nSender(sender) {}

  // Takes up to n bytes and returns how many it took: fewer than n only while
  // a whole frame waits to be taken by Next (call Next, then feed the rest).
  std::size_t Feed(const std::uint8_t* data, std::size_t n);
  // The next whole frame. Checks the header, the body's fields and the order
  // (the hello first and once).
  eNetNext Next(sNetFrame* frame);
  // The stream has ended: NET_BROKEN when it ended inside a frame.
  eNetNext End();
  // Why the stream broke, as an upper-case text for a trace or log line
  // ("FRAME TOO LONG", "PROTOCOL VERSION 2 NOT SUPPORTED", ...); "" while not.
  const char* Reason() const { return szReason; }
  // The version a peer's hello asked for when it broke the stream with
  // "PROTOCOL VERSION n NOT SUPPORTED" (so a daemon can refuse it), else 0.
  std::uint8_t RefusedVersion() const { return nRefusedVersion; }

 private:
  eNetNext Break(const char* reason);
  bool ParseBody(std::uint8_t type, const std::uint8_t* body, std::size_t n, sNetFrame* frame);

  eNetSender nSender;
  std::uint8_t Buffer[NET_MAX_FRAME] = {};
  std::size_t nHave = 0;
  std::size_t nTaken = 0;  // bytes of the frame last returned, dropped at the next call
  bool bHelloSeen = false;
  bool bRefused = false;  // a REFUSED frame ends what a daemon may send
  bool bBroken = false;
  std::uint8_t nRefusedVersion = 0;
  const char* szReason = "";
  char ReasonText[48] = {};
};
