// The NET kind's link: the daemon's socket, its reader thread, and the
// service that speaks net/wire.h's frames on the message thread.
#include "net/link.h"

#include <vplat/hooks.h>
#include <vplat/vtext.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "conn/connection.h"
#include "net/tls.h"
#include "net/wire.h"
#include "trace/threadtag.h"
#include "trace/trace.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

namespace {

// Received bytes that wait for the service; the reader stops reading while
// it is full, so a client that does not read holds its daemon off (which
// in the end cuts it off) instead of losing messages here.
constexpr DWORD kRxBufferBytes = 16384;
// How long the open waits for the daemon's hello; a remote daemon answers a
// refused token only after its delay (at most 30 s).
constexpr DWORD kHelloLimitMs = 5000;
constexpr DWORD kRemoteHelloLimitMs = kHelloLimitMs + 30000;
// How long a remote open waits for the TCP connection and for the TLS
// handshake.
constexpr DWORD kConnectLimitMs = 5000;
// While a frame waits for room in the socket, the service tries again this
// often.
constexpr DWORD kSendRetryMs = 5;

LPCWSTR const kDirVariable = VTEXT("VELMOR_LDVD_DIR");
LPCWSTR const kTokenVariable = VTEXT("VELMOR_LDVD_TOKEN");
LPCWSTR const kTokenFileVariable = VTEXT("VELMOR_LDVD_TOKEN_FILE");
LPCWSTR const kCaVariable = VTEXT("VELMOR_LDVD_CA");

// A remote name's parts: "HOST:PORT/NAME" (HOST a DNS name, an IPv4
// address or [IPv6]).
struct sRemote {
  WCHAR szHost[64] = {};  // without brackets
  WORD nPort = 0;
  WCHAR szName[NET_MAX_NAME + 1] = {};
};

bool IsNameChar(WCHAR c) {
  return (c >= VTEXT('A') && c <= VTEXT('Z')) || (c >= VTEXT('a') && c <= VTEXT('z')) ||
         (c >= VTEXT('0') && c <= VTEXT('9')) || c == VTEXT('_') || c == VTEXT('.') || c == VTEXT('-');
}

// An interface name of the daemon's form, copied into name.
bool ValidName(LPCWSTR text, WCHAR* name) {
  const size_t n = vtLen(text);
  if (n == 0 || n > NET_MAX_NAME || text[0] == VTEXT('.')) return false;
  for (size_t i = 0; i < n; ++i)
    if (!IsNameChar(text[i])) return false;
  vtCopyN(name, NET_MAX_NAME + 1, text);
  return true;
}

#if defined(_WIN32)
// A TCP connection to host:port within limitMs, as a non-blocking socket's
// handle; INVALID_HANDLE_VALUE when none is made. Winsock stays started for
// the connection (cNetLink::Release ends it).
HANDLE ConnectTcp(LPCWSTR host, WORD port, DWORD limitMs) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return INVALID_HANDLE_VALUE;
  WCHAR service[8];
  vtFormat(service, 8, VTEXT("%u"), unsigned(port));
  ADDRINFOW hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  ADDRINFOW* found = nullptr;
  if (GetAddrInfoW(host, service, &hints, &found) != 0) {
    WSACleanup();
    return INVALID_HANDLE_VALUE;
  }
  const DWORD start = GetTickCount();
  SOCKET made = INVALID_SOCKET;
  for (ADDRINFOW* a = found; a != nullptr && made == INVALID_SOCKET; a = a->ai_next) {
    const SOCKET s = WSASocketW(a->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    const int rc = connect(s, a->ai_addr, int(a->ai_addrlen));
    if (rc == 0) {
      made = s;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      const LONG left = LONG(start + limitMs - GetTickCount());
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_SET(s, &writable);
      FD_ZERO(&failed);
      FD_SET(s, &failed);
      timeval limit{left / 1000, (left % 1000) * 1000};
      int error = 0;
      int len = sizeof error;
      if (left > 0 && select(0, nullptr, &writable, &failed, &limit) == 1 && FD_ISSET(s, &writable) &&
          getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 && error == 0)
        made = s;
    }
    if (made == INVALID_SOCKET) closesocket(s);
  }
  FreeAddrInfoW(found);
  if (made == INVALID_SOCKET) {
    WSACleanup();
    return INVALID_HANDLE_VALUE;
  }
  BOOL noDelay = TRUE;
  setsockopt(made, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  return reinterpret_cast<HANDLE>(made);
}
#endif

// (Windows has no local daemon: there only its identify is reachable.)
class cNetLink final : public cLink {
 public:
  // name: the interface's name; remote: its daemon's host and port (null
  // for the local daemon), with the TLS session and token to use.
  [[maybe_unused]] cNetLink(HANDLE socket, LPCWSTR name, const sRemote* remote, sNetTls* tls, const std::string& token);
  ~cNetLink() override;
  cNetLink(const cNetLink&) = delete;
  cNetLink& operator=(const cNetLink&) = delete;

  bool Ready() const {
#if defined(_WIN32)
    if (hSocketEvent == WSA_INVALID_EVENT) return false;
#endif
    return hRxEvent != nullptr && hRoomEvent != nullptr;
  }
  // On the opener's thread, before the service: starts the reader, sends
  // the client's hello and waits for the daemon's. LDV_OK, or the open's
  // failure traced.
  [[maybe_unused]] LONG Greet(LPCWSTR path);
  // On the opener's thread after the reader started: the TLS handshake.
  // LDV_OK, or the open's failure traced.
  [[maybe_unused]] LONG Secure();

  BYTE Serve(cLdvHandle* connection) override;
  BYTE ServeLoop(cLdvHandle* connection);
  LONG Write(cLdvHandle* connection, const BYTE* data, DWORD length) override;
  bool Describe(WCHAR* text, size_t chars) override;
  void Release() override;

  // The identify: the hello's Neuron ID while the daemon's interface is open.
  LONG Identify(cLdvHandle* connection);

 private:
  static DWORD WINAPI ReaderThread(LPVOID object);
  void StopReader();
  // The reader's blocking read of the socket: false at its end, when it
  // broke, or when the reader is asked to stop.
  bool ReadSocket(BYTE* buffer, DWORD want, DWORD* got);
  // A write of what the socket takes now (maybe nothing); false when it broke.
  bool WriteSocket(const BYTE* data, DWORD n, DWORD* written);
  // Moves received bytes from the receive buffer into Chunk; false when
  // there were none.
  bool Refill();
  // Moves received bytes from the receive buffer into the TLS session;
  // false when there were none.
  bool FeedTls();
  // Encrypted bytes of the TLS session into Out, when Out is free.
  void TakeTlsOutput();
  // Out has bytes the socket has not taken yet.
  bool Backlog() const { return nOut != 0; }
  // Decodes and handles what has arrived, as far as RxQueue has room.
  void Pump(cLdvHandle* c);
  void Handle(cLdvHandle* c, const sNetFrame& frame);
  // Sends what is pending, then queued messages and the keepalive.
  void SendPending();
  bool QueueFrame(const sNetFrame& frame);
  void SendQueued(cLdvHandle* c);
  // The stream is over (text: why, for the trace): a device error once.
  void Lose(cLdvHandle* c, LPCWSTR why);
  void LoseText(cLdvHandle* c, const char* why);
  DWORD WaitLimit() const;

  HANDLE hSocket;
  HANDLE hRxEvent;    // manual reset: bytes in the buffer, or the stream ended
  HANDLE hRoomEvent;  // auto reset: the service took bytes from the buffer
  HANDLE hReader = nullptr;
#if defined(_WIN32)
  // The socket's readiness (FD_READ, FD_CLOSE) for the reader, which waits
  // for it and for hRoomEvent (set by StopReader too).
  WSAEVENT hSocketEvent = WSA_INVALID_EVENT;
#endif
  std::atomic<bool> bStopReader{false};
  std::atomic<bool> bStreamEnded{false};  // set by the reader (then hRxEvent)
  CRITICAL_SECTION csRx;
  BYTE RxBuffer[kRxBufferBytes];
  DWORD nRxStart = 0, nRxBytes = 0;  // guarded by csRx

  // Message thread (and the opener before the service) only.
  cNetDecoder Decoder{NET_FROM_DAEMON};
  BYTE Chunk[4096];
  DWORD nChunk = 0, nChunkTaken = 0;
  BYTE Held[NET_MAX_MESSAGE];  // an arrival waiting for room in RxQueue
  WORD nHeld = 0;
  // Bytes that the socket has not taken whole: a frame, or on a remote
  // connection what TLS made of frames (records, alerts).
  BYTE Out[NET_MAX_FRAME + 512];
  DWORD nOut = 0, nOutSent = 0;
  DWORD dwLastSent = 0, dwLastHeard = 0;
  bool bLost = false;

  // From the hello; constant once the open has read it.
  WORD nMaxMessage = 0;
  BYTE NeuronId[6] = {};
  std::atomic<BYTE> nState{0};
  WCHAR szName[NET_MAX_NAME + 1] = {};  // the interface name
  WCHAR szDevice[80] = {};              // "NET/" and the rest of the name, for the trace
  // A remote connection: " on HOST:PORT" for the description, its TLS
  // session and the token of its hello.
  WCHAR szWhere[80] = {};
  sNetTls* pTls = nullptr;
  std::string Token;
};

cNetLink::cNetLink(HANDLE socket, LPCWSTR name, const sRemote* remote, sNetTls* tls, const std::string& token)
    : hSocket(socket),
      hRxEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      hRoomEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      pTls(tls),
      Token(token) {
  InitializeCriticalSection(&csRx);
#if defined(_WIN32)
  hSocketEvent = WSACreateEvent();
  if (hSocketEvent != WSA_INVALID_EVENT &&
      WSAEventSelect(SOCKET(hSocket), hSocketEvent, FD_READ | FD_CLOSE) == SOCKET_ERROR) {
    WSACloseEvent(hSocketEvent);
    hSocketEvent = WSA_INVALID_EVENT;
  }
#endif
  vtCopyN(szName, NET_MAX_NAME + 1, name);
  if (remote == nullptr) {
    vtFormat(szDevice, 80, VTEXT("NET/%s"), szName);
  } else {
    const bool v6 = vtChr(remote->szHost, VTEXT(':')) != nullptr;
    vtFormat(szWhere, 80, v6 ? VTEXT(" on [%s]:%u") : VTEXT(" on %s:%u"), remote->szHost, unsigned(remote->nPort));
    vtFormat(szDevice, 80, VTEXT("NET/%s/%s"), szWhere + 4, szName);
  }
}

cNetLink::~cNetLink() {
  Release();
  NetTlsFree(pTls);
  if (hRxEvent != nullptr) CloseHandle(hRxEvent);
  if (hRoomEvent != nullptr) CloseHandle(hRoomEvent);
  DeleteCriticalSection(&csRx);
}

DWORD cNetLink::ReaderThread(LPVOID object) {
  cNetLink* link = static_cast<cNetLink*>(object);
  WCHAR tag[32] = {};
  vtCopyN(tag, 32, VTEXT("NetReaderThread"));
  RegisterQuenThread(tag);
  BYTE buffer[4096];
  while (!link->bStopReader.load(std::memory_order_acquire)) {
    EnterCriticalSection(&link->csRx);
    const DWORD room = kRxBufferBytes - link->nRxBytes;
    LeaveCriticalSection(&link->csRx);
    if (room == 0) {
      WaitForSingleObject(link->hRoomEvent, INFINITE);
      continue;
    }
    DWORD got = 0;
    const DWORD want = room < sizeof buffer ? room : DWORD(sizeof buffer);
    if (!link->ReadSocket(buffer, want, &got)) {
      // Not asked to end: the daemon went away or broke the stream.
      if (!link->bStopReader.load(std::memory_order_acquire)) {
        link->bStreamEnded.store(true, std::memory_order_release);
        SetEvent(link->hRxEvent);
      }
      break;
    }
    EnterCriticalSection(&link->csRx);
    for (DWORD i = 0; i < got; ++i)
      link->RxBuffer[(link->nRxStart + link->nRxBytes + i) % kRxBufferBytes] = buffer[i];
    link->nRxBytes += got;
    LeaveCriticalSection(&link->csRx);
    SetEvent(link->hRxEvent);
  }
  UnRegisterQuenThread(GetCurrentThreadId());
  return 0;
}

bool cNetLink::ReadSocket(BYTE* buffer, DWORD want, DWORD* got) {
#if defined(_WIN32)
  const SOCKET s = SOCKET(hSocket);
  for (;;) {
    const int n = recv(s, reinterpret_cast<char*>(buffer), int(want), 0);
    if (n > 0) {
      *got = DWORD(n);
      return true;
    }
    if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) return false;
    HANDLE both[2] = {hSocketEvent, hRoomEvent};
    WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (bStopReader.load(std::memory_order_acquire)) return false;
    WSANETWORKEVENTS events;
    WSAEnumNetworkEvents(s, hSocketEvent, &events);  // resets the event; recv tells the rest
  }
#else
  return ReadFile(hSocket, buffer, want, got, nullptr) && *got != 0;
#endif
}

bool cNetLink::WriteSocket(const BYTE* data, DWORD n, DWORD* written) {
#if defined(_WIN32)
  const int sent = send(SOCKET(hSocket), reinterpret_cast<const char*>(data), int(n), 0);
  *written = sent > 0 ? DWORD(sent) : 0;
  return sent >= 0 || WSAGetLastError() == WSAEWOULDBLOCK;
#else
  return WriteFile(hSocket, data, n, written, nullptr);
#endif
}

void cNetLink::StopReader() {
  if (hReader == nullptr) return;
  bStopReader.store(true, std::memory_order_release);
#if !defined(_WIN32)
  CancelIo(hSocket);
#endif
  SetEvent(hRoomEvent);
  WaitForSingleObject(hReader, INFINITE);
  CloseHandle(hReader);
  hReader = nullptr;
}

bool cNetLink::FeedTls() {
  BYTE raw[4096];
  EnterCriticalSection(&csRx);
  const DWORD n = nRxBytes < sizeof raw ? nRxBytes : DWORD(sizeof raw);
  for (DWORD i = 0; i < n; ++i) raw[i] = RxBuffer[(nRxStart + i) % kRxBufferBytes];
  nRxStart = (nRxStart + n) % kRxBufferBytes;
  nRxBytes -= n;
  LeaveCriticalSection(&csRx);
  if (n == 0) return false;
  SetEvent(hRoomEvent);
  dwLastHeard = GetTickCount();
  NetTlsFeed(pTls, raw, n);
  return true;
}

void cNetLink::TakeTlsOutput() {
  if (pTls == nullptr || nOut != 0) return;
  nOut = DWORD(NetTlsTakeOutput(pTls, Out, sizeof Out));
  nOutSent = 0;
}

bool cNetLink::Refill() {
  if (pTls != nullptr) {
    for (;;) {
      const long got = NetTlsRead(pTls, Chunk, sizeof Chunk);
      TakeTlsOutput();
      if (got > 0) {
        nChunk = DWORD(got);
        nChunkTaken = 0;
        return true;
      }
      if (got < 0) {
        // The daemon ended the session (or broke it): as a closed socket.
        bStreamEnded.store(true, std::memory_order_release);
        return false;
      }
      if (!FeedTls()) return false;
    }
  }
  EnterCriticalSection(&csRx);
  DWORD n = nRxBytes < sizeof Chunk ? nRxBytes : DWORD(sizeof Chunk);
  for (DWORD i = 0; i < n; ++i) Chunk[i] = RxBuffer[(nRxStart + i) % kRxBufferBytes];
  nRxStart = (nRxStart + n) % kRxBufferBytes;
  nRxBytes -= n;
  LeaveCriticalSection(&csRx);
  if (n == 0) return false;
  SetEvent(hRoomEvent);
  nChunk = n;
  nChunkTaken = 0;
  dwLastHeard = GetTickCount();
  return true;
}

bool cNetLink::QueueFrame(const sNetFrame& frame) {
  if (pTls != nullptr) {
    BYTE plain[NET_MAX_FRAME];
    const size_t n = NetEncode(frame, plain, sizeof plain);
    if (n == 0) return false;
    if (!NetTlsWrite(pTls, plain, n)) {
      bStreamEnded.store(true, std::memory_order_release);
      SetEvent(hRxEvent);
      return false;
    }
    TakeTlsOutput();
  } else {
    nOut = DWORD(NetEncode(frame, Out, sizeof Out));
    nOutSent = 0;
    if (nOut == 0) return false;
  }
  SendPending();
  return true;
}

void cNetLink::SendPending() {
  TakeTlsOutput();
  while (nOutSent != nOut) {
    DWORD written = 0;
    if (!WriteSocket(Out + nOutSent, nOut - nOutSent, &written)) {
      bStreamEnded.store(true, std::memory_order_release);
      SetEvent(hRxEvent);
      nOut = nOutSent = 0;
      return;
    }
    nOutSent += written;
    if (written != 0) dwLastSent = GetTickCount();
    if (nOutSent != nOut) return;  // the socket is full: the rest waits
    nOut = nOutSent = 0;
    TakeTlsOutput();  // more of what TLS made, if any
  }
}

LONG cNetLink::Secure() {
  char reason[200] = {};
  WCHAR why[300];
  const DWORD start = GetTickCount();
  for (;;) {
    const int r = NetTlsHandshake(pTls, reason, sizeof reason);
    SendPending();
    if (r > 0) return LDV_OK;
    if (r < 0) break;
    // Waits for the server's answer (or for room for our own bytes).
    const LONG left = LONG(start + kConnectLimitMs - GetTickCount());
    if (left <= 0) {
      vtFormatA(reason, sizeof reason, "NO TLS ANSWER");
      break;
    }
    if (nOut != 0) {
      Sleep(1);
      continue;
    }
    if (FeedTls()) continue;
    if (bStreamEnded.load(std::memory_order_acquire)) {
      vtFormatA(reason, sizeof reason, "CONNECTION CLOSED IN THE HANDSHAKE");
      break;
    }
    ResetEvent(hRxEvent);
    EnterCriticalSection(&csRx);
    const bool waiting = nRxBytes != 0;
    LeaveCriticalSection(&csRx);
    if (!waiting && !bStreamEnded.load(std::memory_order_acquire)) WaitForSingleObject(hRxEvent, DWORD(left));
  }
  WCHAR text[200];
  vtFromUtf8(text, 200, reason);
  vtFormat(why, 300, VTEXT("SERVER NOT TRUSTED: %s"), text);
  TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
  return LDV_OPEN_FAILED;
}

LONG cNetLink::Greet(LPCWSTR path) {
  char name[NET_MAX_NAME + 1] = {};
  vtToUtf8(name, sizeof name, szName);
  hReader = CreateThread(nullptr, 0, ReaderThread, this, 0, nullptr);
  if (hReader == nullptr) {
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, szDevice);
    return LDV_OPEN_FAILED;
  }
  SetThreadPriority(hReader, THREAD_PRIORITY_HIGHEST);
  if (pTls != nullptr && Secure() != LDV_OK) return LDV_OPEN_FAILED;
  sNetFrame hello;
  hello.nType = NET_CLIENT_HELLO;
  hello.szName = name;
  hello.szToken = Token;
  // The socket of a new connection is empty: the hello fits at once.
  if (!QueueFrame(hello) || nOut != 0) {
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, szDevice);
    return LDV_OPEN_FAILED;
  }
  WCHAR why[300];
  const DWORD start = GetTickCount();
  const DWORD limit = pTls != nullptr ? kRemoteHelloLimitMs : kHelloLimitMs;
  for (;;) {
    sNetFrame frame;
    eNetNext next = Decoder.Next(&frame);
    if (next == NET_NEED_MORE && nChunkTaken < nChunk) {
      nChunkTaken += DWORD(Decoder.Feed(Chunk + nChunkTaken, nChunk - nChunkTaken));
      continue;
    }
    if (next == NET_NEED_MORE && Refill()) continue;
    if (next == NET_NEED_MORE && bStreamEnded.load(std::memory_order_acquire)) next = Decoder.End();
    if (next == NET_FRAME && frame.nType == NET_SERVER_HELLO) {
      nMaxMessage = frame.nMaxMessage;
      std::memcpy(NeuronId, frame.NeuronId, 6);
      nState.store(frame.nState);
      return LDV_OK;
    }
    if (next == NET_FRAME && frame.nType == NET_REFUSED) {
      // The daemon's own reason, as it gave it.
      char reason[NET_MAX_REASON + 1] = {};
      std::memcpy(reason, frame.szText.data(), frame.szText.size());
      if (reason[0] != 0) vtFromUtf8(why, 300, reason);
      else vtFormat(why, 300, VTEXT("REFUSED %u"), unsigned(frame.nCode));
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
      return LDV_OPEN_FAILED;
    }
    if (next == NET_BROKEN) {
      vtFromUtf8(why, 300, Decoder.Reason());
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
      return LDV_OPEN_FAILED;
    }
    // (Any other frame first would have broken the stream.) Waits for more,
    // until the stream ends without a hello or the daemon is too slow.
    const LONG left = LONG(start + limit - GetTickCount());
    if (next == NET_NEED_MORE && bStreamEnded.load(std::memory_order_acquire)) break;
    if (left <= 0) break;
    ResetEvent(hRxEvent);
    EnterCriticalSection(&csRx);
    const bool waiting = nRxBytes != 0;
    LeaveCriticalSection(&csRx);
    if (!waiting && !bStreamEnded.load(std::memory_order_acquire)) WaitForSingleObject(hRxEvent, DWORD(left));
  }
  vtFormat(why, 300, VTEXT("NO DAEMON AT %s"), path);
  TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
  return LDV_OPEN_FAILED;
}

void cNetLink::LoseText(cLdvHandle* c, const char* why) {
  WCHAR text[NET_MAX_REASON + 1];
  vtFromUtf8(text, NET_MAX_REASON + 1, why);
  Lose(c, text);
}

void cNetLink::Lose(cLdvHandle* c, LPCWSTR why) {
  if (bLost) return;
  bLost = true;
  nState.store(NET_STATE_DEVICE_ERROR);
  // A close that came first is no device error.
  if (!c->IsOpen()) return;
  WCHAR text[400];
  vtFormat(text, 400, VTEXT("%s: %s"), szDevice, why);
  TraceText(LDV_TRACE_OPEN, LDV_DEVICE_ERROR, text);
  c->MarkDeviceError();  // the exports answer -3 from here on
  BYTE message[MAX_RX_MESSAGE];
  while (const WORD n = c->TakeTx(message, sizeof message)) c->CountDrop(LDV_DROP_TX_GIVEN_UP, message, n);
  c->NotifyApplication();
}

void cNetLink::Handle(cLdvHandle* c, const sNetFrame& frame) {
  char reason[NET_MAX_REASON + 16] = {};
  switch (frame.nType) {
    case NET_MESSAGE:
      if (c->RxHeldOff()) {
        std::memcpy(Held, frame.pMessage, frame.nMessage);
        nHeld = WORD(frame.nMessage);
      } else {
        c->DeliverMessage(frame.pMessage, WORD(frame.nMessage));
      }
      break;
    case NET_STATE:
      if (frame.nState == NET_STATE_DEVICE_ERROR) {
        vtFormatA(reason, sizeof reason, "INTERFACE FAILED%s%.*s", frame.szText.empty() ? "" : ": ",
                  int(frame.szText.size()), frame.szText.data());
        LoseText(c, reason);
      } else if (frame.nState == NET_STATE_CLOSING) {
        // The daemon ends this client ("CUT OFF: TOO SLOW", or why else).
        const bool cut = frame.szText.substr(0, 7) == "CUT OFF";
        vtFormatA(reason, sizeof reason, "%s%.*s", cut ? "" : "CUT OFF: ", int(frame.szText.size()),
                  frame.szText.data());
        if (frame.szText.empty()) vtFormatA(reason, sizeof reason, "CUT OFF: CLOSED BY THE DAEMON");
        LoseText(c, reason);
      } else {
        nState.store(frame.nState);
      }
      break;
    default:  // KEEPALIVE: its arrival is all it says
      break;
  }
}

void cNetLink::Pump(cLdvHandle* c) {
  while (!bLost) {
    if (nHeld != 0) {
      if (c->RxHeldOff()) return;  // RxRoomEvent comes with the next ldv_read
      c->DeliverMessage(Held, nHeld);
      nHeld = 0;
      // The daemon's silence while held off was this side's doing.
      dwLastHeard = GetTickCount();
    }
    sNetFrame frame;
    const eNetNext next = Decoder.Next(&frame);
    if (next == NET_FRAME) {
      Handle(c, frame);
      continue;
    }
    if (next == NET_BROKEN) {
      LoseText(c, Decoder.Reason());
      return;
    }
    if (nChunkTaken < nChunk) {
      nChunkTaken += DWORD(Decoder.Feed(Chunk + nChunkTaken, nChunk - nChunkTaken));
      continue;
    }
    if (Refill()) continue;
    if (!bStreamEnded.load(std::memory_order_acquire)) return;
    if (Decoder.End() == NET_BROKEN) LoseText(c, Decoder.Reason());
    else Lose(c, VTEXT("DAEMON GONE"));
    return;
  }
}

void cNetLink::SendQueued(cLdvHandle* c) {
  // Reset before the queue is emptied: a message queued meanwhile sets it
  // again.
  ResetEvent(c->TxPendingEvent());
  BYTE message[MAX_RX_MESSAGE];
  while (nOut == 0 && !bLost) {
    const WORD n = c->TakeTx(message, sizeof message);
    if (n == 0) return;
    sNetFrame frame;
    frame.nType = NET_MESSAGE;
    frame.pMessage = message;
    frame.nMessage = n;
    QueueFrame(frame);
  }
  // The socket is full: the rest waits for the next try.
  if (nOut != 0) SetEvent(c->TxPendingEvent());
}

DWORD cNetLink::WaitLimit() const {
  if (nOut != 0) return kSendRetryMs;
  const DWORD now = GetTickCount();
  const LONG toKeepalive = LONG(dwLastSent + NET_KEEPALIVE_MS - now);
  const LONG toDead = LONG(dwLastHeard + NET_DEAD_PEER_MS - now);
  const LONG limit = toKeepalive < toDead ? toKeepalive : toDead;
  return limit <= 0 ? 0 : DWORD(limit);
}

BYTE cNetLink::Serve(cLdvHandle* c) {
  const BYTE result = ServeLoop(c);
  // The message thread outlives the service: the state that TLS keeps per
  // thread goes with the service.
  if (pTls != nullptr) NetTlsThreadDone();
  return result;
}

BYTE cNetLink::ServeLoop(cLdvHandle* c) {
  c->ClearQueues();
  dwLastSent = dwLastHeard = GetTickCount();
  c->Serving();
  // Bytes that came with the hello are already waiting.
  SetEvent(hRxEvent);
  const HANDLE list[5] = {c->TerminateEvent(), c->CloseEvent(), hRxEvent, c->RxRoomEvent(), c->TxPendingEvent()};
  for (;;) {
    if (bLost) {
      // Nothing more to serve: wait for the close.
      const DWORD r = WaitForMultipleObjects(2, list, FALSE, INFINITE);
      if (r != WAIT_OBJECT_0 + 1) return 0;
      c->ServiceClosed();
      return 1;
    }
    // The transmit queue waits while a frame waits for the socket.
    const DWORD count = nOut != 0 ? 4 : 5;
    const DWORD r = WaitForMultipleObjects(count, list, FALSE, WaitLimit());
    switch (r) {
      case WAIT_OBJECT_0 + 1:
        c->ServiceClosed();
        return 1;
      case WAIT_OBJECT_0 + 2:
        ResetEvent(hRxEvent);
        Pump(c);
        break;
      case WAIT_OBJECT_0 + 3:
        Pump(c);
        break;
      case WAIT_OBJECT_0 + 4:
        SendQueued(c);
        break;
      case WAIT_TIMEOUT:
        break;
      default:
        return 0;
    }
    if (bLost) continue;
    SendPending();
    if (nOut == 0 && WaitForSingleObject(c->TxPendingEvent(), 0) == WAIT_OBJECT_0) SendQueued(c);
    const DWORD now = GetTickCount();
    // While an arrival waits for room, the socket is not read: no silence
    // of the daemon's counts then.
    if (nHeld == 0 && LONG(now - dwLastHeard) >= LONG(NET_DEAD_PEER_MS)) {
      // Bytes that came just now count: look before calling it dead.
      Pump(c);
      if (!bLost && LONG(GetTickCount() - dwLastHeard) >= LONG(NET_DEAD_PEER_MS)) Lose(c, VTEXT("DAEMON GONE"));
    } else if (nOut == 0 && LONG(now - dwLastSent) >= LONG(NET_KEEPALIVE_MS)) {
      sNetFrame keepalive;
      keepalive.nType = NET_KEEPALIVE;
      QueueFrame(keepalive);
    }
  }
}

LONG cNetLink::Write(cLdvHandle* c, const BYTE* data, DWORD length) {
  // The message proper, as the shared interface takes it: its two header
  // bytes and L bytes, within the longest message of the daemon's hello.
  if (length < 2 || DWORD(data[1]) + 2 > length || DWORD(data[1]) + 2 > nMaxMessage) return 0;
  return c->QueueTx(data, WORD(data[1] + 2)) ? 1 : 0;
}

bool cNetLink::Describe(WCHAR* text, size_t chars) {
  vtFormat(text, chars, VTEXT(" : shared %s%s"), szName, szWhere);
  return true;
}

void cNetLink::Release() {
  StopReader();
  if (hSocket != INVALID_HANDLE_VALUE) {
#if defined(_WIN32)
    closesocket(SOCKET(hSocket));
    WSACleanup();
#else
    CloseHandle(hSocket);
#endif
    hSocket = INVALID_HANDLE_VALUE;
  }
#if defined(_WIN32)
  if (hSocketEvent != WSA_INVALID_EVENT) {
    WSACloseEvent(hSocketEvent);
    hSocketEvent = WSA_INVALID_EVENT;
  }
#endif
}

LONG cNetLink::Identify(cLdvHandle* c) {
  const BYTE state = nState.load();
  if (bStreamEnded.load(std::memory_order_acquire) ||
      (state != NET_STATE_OPEN && state != NET_STATE_REOPENED))
    return LDV_DEVICE_ERROR;
  c->SetNeuronId(NeuronId);
  return LDV_OK;
}

// Splits "HOST:PORT/NAME"; false when rest is not of that form.
bool SplitRemote(LPCWSTR rest, sRemote* r) {
  const LPCWSTR slash = vtChr(rest, VTEXT('/'));
  if (slash == nullptr) return false;
  const size_t hostPort = size_t(slash - rest);
  LPCWSTR host = rest, hostEnd, port;
  if (rest[0] == VTEXT('[')) {
    host = rest + 1;
    hostEnd = vtChr(rest, VTEXT(']'));
    if (hostEnd == nullptr || hostEnd > slash || hostEnd[1] != VTEXT(':')) return false;
    port = hostEnd + 2;
  } else {
    hostEnd = nullptr;
    for (size_t i = 0; i < hostPort; ++i)
      if (rest[i] == VTEXT(':')) {
        if (hostEnd != nullptr) return false;  // an IPv6 address goes in brackets
        hostEnd = rest + i;
      }
    if (hostEnd == nullptr) return false;
    port = hostEnd + 1;
  }
  const size_t hostLen = size_t(hostEnd - host);
  if (hostLen == 0 || hostLen >= 64) return false;
  for (size_t i = 0; i < hostLen; ++i) {
    const WCHAR c = host[i];
    const bool ok = IsNameChar(c) || (rest[0] == VTEXT('[') && c == VTEXT(':'));
    if (!ok || c == VTEXT('_')) return false;
  }
  DWORD number = 0;
  if (port >= slash || port[0] == VTEXT('0')) return false;
  for (LPCWSTR p = port; p < slash; ++p) {
    if (*p < VTEXT('0') || *p > VTEXT('9') || p - port >= 5) return false;
    number = number * 10 + DWORD(*p - VTEXT('0'));
  }
  if (number == 0 || number > 65535) return false;
  for (size_t i = 0; i < hostLen; ++i) r->szHost[i] = host[i];
  r->szHost[hostLen] = 0;
  r->nPort = WORD(number);
  return ValidName(slash + 1, r->szName);
}

// The token of a remote open: VELMOR_LDVD_TOKEN, else the first line of the
// file VELMOR_LDVD_TOKEN_FILE names, which only its owner may read; "" when
// neither is set. False with the trace text in why.
bool ReadToken(std::string* token, WCHAR* why, size_t cap) {
  WCHAR value[NET_MAX_TOKEN + 2];
  const DWORD got = GetEnvironmentVariableW(kTokenVariable, value, NET_MAX_TOKEN + 2);
  char text[4 * (NET_MAX_TOKEN + 2)];
  if (got != 0) {
    if (got > NET_MAX_TOKEN) return vtFormat(why, cap, VTEXT("TOKEN TOO LONG")), false;
    vtToUtf8(text, sizeof text, value);
    *token = text;
    return true;
  }
  WCHAR file[300];
  const DWORD named = GetEnvironmentVariableW(kTokenFileVariable, file, 300);
  if (named == 0) return true;
  if (named >= 300) return vtFormat(why, cap, VTEXT("TOKEN FILE NAME TOO LONG")), false;
  char path[1200];
  vtToUtf8(path, sizeof path, file);
  std::error_code error;
  const auto perms = std::filesystem::status(path, error).permissions();
  if (error) return vtFormat(why, cap, VTEXT("CANNOT READ TOKEN FILE %s"), file), false;
  using std::filesystem::perms;
  if ((perms & (perms::group_read | perms::others_read)) != perms::none)
    return vtFormat(why, cap, VTEXT("TOKEN FILE %s IS READABLE BY OTHERS"), file), false;
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return vtFormat(why, cap, VTEXT("CANNOT READ TOKEN FILE %s"), file), false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.size() > NET_MAX_TOKEN) return vtFormat(why, cap, VTEXT("TOKEN TOO LONG")), false;
  *token = line;
  return true;
}

}  // namespace

eNameResult ParseNetName(LPCWSTR rest, sDeviceName* out) {
  if (out->bTooLong) return NAME_TOO_LONG;
  vtCopyN(out->szDevice, 64, rest);
  WCHAR name[NET_MAX_NAME + 1];
  sRemote remote;
  return ValidName(out->szDevice, name) || SplitRemote(out->szDevice, &remote) ? NAME_OK : NAME_BAD_DEVICE;
}

LONG OpenNetLink(cLdvHandle*, const sDeviceName& name, eNameResult parse, std::unique_ptr<cLink>* link) {
  if (parse == NAME_TOO_LONG) {
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, VTEXT("NAME TOO LONG"));
    return LDV_OPEN_FAILED;
  }
  WCHAR device[80];
  vtFormat(device, 80, VTEXT("NET/%s"), name.szDevice);
  if (parse != NAME_OK) {
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, device);
    return LDV_OPEN_FAILED;
  }
  WCHAR why[340];
  sRemote remote;
  if (SplitRemote(name.szDevice, &remote)) {
    std::string token;
    if (!ReadToken(&token, why, 340)) {
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
      return LDV_OPEN_FAILED;
    }
    WCHAR ca[300];
    const DWORD got = GetEnvironmentVariableW(kCaVariable, ca, 300);
    char caPath[1200] = {}, host[256] = {}, reason[300] = {};
    if (got >= 300) {
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, VTEXT("SERVER NOT TRUSTED: CA FILE NAME TOO LONG"));
      return LDV_OPEN_FAILED;
    }
    if (got != 0) vtToUtf8(caPath, sizeof caPath, ca);
    vtToUtf8(host, sizeof host, remote.szHost);
    sNetTls* tls = NetTlsCreate(host, got != 0 ? caPath : nullptr, reason, sizeof reason);
    if (tls == nullptr) {
      WCHAR text[300];
      vtFromUtf8(text, 300, reason);
      vtFormat(why, 340, VTEXT("SERVER NOT TRUSTED: %s"), text);
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
      return LDV_OPEN_FAILED;
    }
    WCHAR where[80];
    const bool v6 = vtChr(remote.szHost, VTEXT(':')) != nullptr;
    vtFormat(where, 80, v6 ? VTEXT("[%s]:%u") : VTEXT("%s:%u"), remote.szHost, unsigned(remote.nPort));
#if defined(_WIN32)
    HANDLE socket = ConnectTcp(remote.szHost, remote.nPort, kConnectLimitMs);
#else
    HANDLE socket = PlatConnectTcpStream(remote.szHost, remote.nPort, kConnectLimitMs);
#endif
    if (socket == INVALID_HANDLE_VALUE) {
      NetTlsFree(tls);
      vtFormat(why, 340, VTEXT("NO DAEMON AT %s"), where);
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
      return LDV_OPEN_FAILED;
    }
    std::unique_ptr<cNetLink> made(new (std::nothrow) cNetLink(socket, remote.szName, &remote, tls, token));
    if (made == nullptr || !made->Ready()) {
      if (made == nullptr) {
#if defined(_WIN32)
        closesocket(SOCKET(socket));
        WSACleanup();
#else
        CloseHandle(socket);
#endif
        NetTlsFree(tls);
      }
      TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, device);
      return LDV_OPEN_FAILED;
    }
    if (made->Greet(where) != LDV_OK) return LDV_OPEN_FAILED;
    *link = std::move(made);
    return LDV_OK;
  }
#if defined(_WIN32)
  // The daemon runs on Linux only: there is no local one here.
  TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, device);
  return LDV_OPEN_FAILED;
#else
  WCHAR dir[200];
  const DWORD got = GetEnvironmentVariableW(kDirVariable, dir, 200);
  if (got == 0 || got >= 200) vtFromUtf8(dir, 200, NET_DEFAULT_DIR);
  WCHAR path[300];
  vtFormat(path, 300, VTEXT("%s/%s"), dir, name.szDevice);
  HANDLE socket = PlatConnectLocalStream(path);
  if (socket == INVALID_HANDLE_VALUE) {
    // A socket that exists but may not be used says so; every other
    // failure means nobody listens there.
    if (GetLastError() == ERROR_ACCESS_DENIED) vtFormat(why, 340, VTEXT("NO ACCESS TO %s"), path);
    else vtFormat(why, 340, VTEXT("NO DAEMON AT %s"), path);
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, why);
    return LDV_OPEN_FAILED;
  }
  std::unique_ptr<cNetLink> made(new (std::nothrow) cNetLink(socket, name.szDevice, nullptr, nullptr, std::string()));
  if (made == nullptr || !made->Ready()) {
    if (made == nullptr) CloseHandle(socket);
    TraceText(LDV_TRACE_OPEN, LDV_OPEN_FAILED, device);
    return LDV_OPEN_FAILED;
  }
  if (made->Greet(path) != LDV_OK) return LDV_OPEN_FAILED;
  *link = std::move(made);
  return LDV_OK;
#endif
}

LONG IdentifyNetLink(cLdvHandle* c, cLink* link) { return static_cast<cNetLink*>(link)->Identify(c); }
