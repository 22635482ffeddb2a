// mqtt.cpp - ldvd's bridge to an MQTT broker; see mqtt.h and ldvd(8).
//
// Three threads meet here. The daemon's loop calls Arrival, State,
// TakeWrite, Written and NotWritten; they only touch the queues under
// mutex_. The network thread runs libmosquitto (mosquitto_loop) and its
// callbacks, and reconnects with back-off; it is ours rather than
// mosquitto_loop_start's because that loop ends for good on a TLS failure
// and its back-off sleep cannot be cut short at a stop. The pump thread
// publishes what waits (in order), the info documents, and the reports of
// what overflowed, keeping at most kInFlight messages unacknowledged.
#include "mqtt.h"
#include "log.h"

#include <mosquitto.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "ldvtool/ladder.h"

namespace ldvd {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Bounds the pump's batches and is also handed to libmosquitto as its own in-flight limit, so a
// message the pump publishes does not wait behind others inside the library.
constexpr std::size_t kInFlight = 256;             // published, not yet acknowledged
// Once this many reports wait, Report discards further ones; the bound is separate from the buffer
// for arrivals, so a flood of refusals cannot push out messages of the interfaces.
constexpr std::size_t kErrorsKept = 1000;          // error reports waiting for the broker
// Applies to counter changes only: a state change sends the info document at once, with whatever
// the counters are by then.
constexpr auto kInfoEvery = std::chrono::seconds(10);
constexpr auto kBackoffFirst = std::chrono::milliseconds(500);
constexpr auto kBackoffMax = std::chrono::seconds(30);
constexpr auto kStopFlush = std::chrono::seconds(2);
constexpr auto kDrainMax = std::chrono::seconds(10);  // then new messages go out all the same
constexpr std::size_t kIdsKept = 1000;
constexpr auto kIdsTime = std::chrono::seconds(60);
constexpr std::size_t kIdsMax = 100000;  // bound at very high rates

// The attribute makes the compiler check the arguments against the format. It sits on a
// declaration of its own because GCC does not accept it in this place on a definition.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogLine("mqtt: ", format, args);
  va_end(args);
}

std::string ShortHostName() {
  // gethostname may leave a truncated name unterminated. The zeroed array and the size of one less
  // keep a final NUL in any case.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  std::string h = host;
  return h.substr(0, h.find('.'));
}

// Takes plain decimal numbers only: no sign, no blank, no leading zero ("0" itself is fine, "080"
// is not). Nine digits at most means strtoull cannot overflow. *out is left alone on failure.
bool ParseSmall(const std::string& s, unsigned long long low, unsigned long long high, unsigned long long* out) {
  if (s.empty() || s.size() > 9 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  const unsigned long long n = std::strtoull(s.c_str(), nullptr, 10);
  if (n < low || n > high) return false;
  *out = n;
  return true;
}

// A topic level given by the user: no wildcards, no empty levels.
bool ValidTopic(const std::string& t) {
  if (t.empty() || t.front() == '/' || t.back() == '/' || t.find("//") != std::string::npos) return false;
  return t.find_first_of("+#") == std::string::npos && t.find('\0') == std::string::npos;
}

std::string HexText(const std::uint8_t* p, std::size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) s += kDigits[p[i] >> 4], s += kDigits[p[i] & 15];
  return s;
}

// Hex digits, blanks between bytes allowed; false on anything else.
bool ParseHex(const std::string& text, std::vector<std::uint8_t>* out) {
  const auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  out->clear();
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    // Blanks are skipped only between pairs: "7F 0A" gives two bytes, while "7 F" fails because
    // the digit after 7 is a blank, and "7F0" fails for want of a second digit. On failure out may
    // hold the bytes read so far. An empty text succeeds with no bytes, and MessageProblem then
    // refuses it as too short.
    if (i + 1 >= text.size() || digit(text[i]) < 0 || digit(text[i + 1]) < 0) return false;
    out->push_back(std::uint8_t(digit(text[i]) << 4 | digit(text[i + 1])));
    i += 2;
  }
  return true;
}

// RFC 3339, UTC, milliseconds.
std::string TimeNow() {
  // Wall-clock time, for readers of the reports; every interval in the bridge is measured with the
  // steady Clock instead, so setting the system time does not upset back-off or id expiry.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, int(ts.tv_nsec / 1000000));
  return text;
}

const char* StateText(MqttState s) {
  switch (s) {
    case MqttState::kOpen: return "open";
    case MqttState::kDeviceError: return "device error";
    case MqttState::kStopped: return "stopped";
    case MqttState::kReopening: break;
  }
  return "reopening";
}

// Why a message from the broker cannot go to the interface, or "".
std::string MessageProblem(const std::vector<std::uint8_t>& m, unsigned max) {
  // This test has to come first, since the length check below reads m[1]. A length byte of 2 goes
  // with a message of 4 bytes: command, length and two data bytes.
  if (m.size() < 2) return "too short: a message is a command byte, a length byte and its data";
  if (m.size() > max) return "longer than the interface's " + std::to_string(max) + " bytes";
  if (std::size_t(m[1]) + 2 != m.size())
    return "its length byte says " + std::to_string(std::size_t(m[1]) + 2) + " bytes, it has " +
           std::to_string(m.size());
  return "";
}

// One publication waiting its turn. The flag message decides which of outMessages_ and outErrors_
// counts it while it is in out_; PumpThread recognises an info document by retain being set
// without message.
struct Outgoing {
  std::string topic, payload;
  int qos = 1;
  bool retain = false;
  bool message = false;  // a message of rx (counts against the buffer)
};

// What the bridge keeps for one interface; its position in ifaces_ is the index the daemon's loop
// passes in. The topics and config are fixed by the constructor and may be read without mutex_;
// everything else here needs it.
struct Iface {
  MqttInterface config;
  std::string rxTopic, rxJsonTopic, txTopic, txJsonTopic, infoTopic, errorTopic;
  MqttState state = MqttState::kReopening;
  std::string description, neuronId;
  std::uint64_t rx = 0, tx = 0, dropped = 0, refused = 0, overflow = 0;
  // Counts since the last report, next to the running totals above. They let the pump send one
  // report for a whole outage instead of one for each lost message, and it zeroes them as it does
  // so.
  std::uint64_t overflowUnreported = 0, droppedUnreported = 0;
  // stateChanged starts true so that the first connection publishes an info document even for an
  // interface that has not reported any state yet.
  bool stateChanged = true, countersChanged = false;
  Clock::time_point lastInfo{};
  std::deque<std::vector<std::uint8_t>> waiting;  // from the broker, for the interface
  // tx/json ids seen: the last kIdsKept, and any of the last kIdsTime.
  std::deque<std::pair<std::string, Clock::time_point>> ids;
  // How often each id occurs in ids, so that a repeat is found without searching the deque. The
  // two must change together, or an id would stay refused after it had expired.
  std::unordered_map<std::string, unsigned> idCount;
};

// ifaces_ never grows or shrinks after construction, so references into it stay valid across
// unlocks. mutex_ is not recursive: the private helpers Refuse and Report expect it held, while
// Publish takes it itself and must be called without it.
class Bridge final : public MqttBridge {
 public:
  // Only prepares the topics; nothing runs until Begin. With the base velmor/node7 an interface
  // named x gets velmor/node7/x/rx, velmor/node7/x/rx/json and so on.
  Bridge(const MqttSettings& s, const std::vector<MqttInterface>& list, int wakeFd) : s_(s), wakeFd_(wakeFd) {
    for (const MqttInterface& i : list) {
      Iface f;
      f.config = i;
      const std::string t = s_.base + "/" + i.name;
      f.rxTopic = t + "/rx";
      f.rxJsonTopic = t + "/rx/json";
      f.txTopic = t + "/tx";
      f.txJsonTopic = t + "/tx/json";
      f.infoTopic = t + "/info";
      f.errorTopic = t + "/error";
      ifaces_.push_back(std::move(f));
    }
    stateTopic_ = s_.base + "/state";
  }
  // Destroying a joinable std::thread ends the program, so the threads are joined here if the
  // owner has not called Stop. After an earlier Stop this does nothing.
  ~Bridge() override { Stop(); }

  bool Begin(std::string* error);

  void Arrival(unsigned index, const std::uint8_t* m, std::size_t n) override;
  void EndTurn() override;
  void State(unsigned index, MqttState state, const std::string& description, const std::uint8_t* neuronId) override;
  bool TakeWrite(unsigned index, std::vector<std::uint8_t>* message) override;
  void Written(unsigned index) override;
  void NotWritten(unsigned index, const std::vector<std::uint8_t>& message, const std::string& reason) override;
  void Stop() override;

 private:
  // libmosquitto takes plain C function pointers; self is the this pointer given to mosquitto_new.
  // The methods behind these lock mutex_ themselves, so the library must not be entered with it
  // held where a callback could run.
  static void OnConnect(mosquitto*, void* self, int rc) { static_cast<Bridge*>(self)->Connected(rc); }
  static void OnDisconnect(mosquitto*, void* self, int rc) { static_cast<Bridge*>(self)->Disconnected(rc); }
  static void OnPublish(mosquitto*, void* self, int mid) { static_cast<Bridge*>(self)->Published(mid); }
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m) { static_cast<Bridge*>(self)->Received(m); }

  void Connected(int rc);
  void Disconnected(int rc);
  void Published(int mid);
  void Received(const mosquitto_message* m);
  void Refuse(Iface& f, const std::string& reason, const std::vector<std::uint8_t>& bytes);
  void Report(Iface& f, const char* what, const std::string& reason, const std::vector<std::uint8_t>* bytes);
  std::string InfoJson(const Iface& f) const;
  void NetworkThread();
  void PumpThread();
  bool Publish(const Outgoing& o);  // without mutex_
  void Wake();

  MqttSettings s_;
  int wakeFd_;
  std::string stateTopic_;
  mosquitto* mosq_ = nullptr;
  std::thread network_, pump_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Iface> ifaces_;
  std::deque<Outgoing> out_;
  // outMessages_ is the number of entries in out_ with message set, outErrors_ the number of the
  // others. Whoever pushes to or pops from out_ has to adjust the right one, or the limits in
  // Arrival and Report drift.
  std::size_t outMessages_ = 0, outErrors_ = 0;
  // The QoS is kept because a closed connection ends the wait for QoS 0 entries, whereas QoS 1
  // entries stay until they are acknowledged after a reconnect.
  std::unordered_map<int, int> inFlight_;  // mid -> qos
  std::unordered_set<int> acked_;          // acknowledged before Publish counted it
  bool lost_ = false;                      // the connection closed under us
  // After a reconnect libmosquitto sends the messages that were in flight
  // again; new ones wait until those are acknowledged, to keep the order.
  bool draining_ = false;
  Clock::time_point drainUntil_{};
  // stopping_ ends the pump and forbids reconnecting; quit_ ends the network thread, later, since
  // that thread is still needed to send the last messages; stopped_ makes a second Stop return at
  // once.
  bool connected_ = false, everConnected_ = false, stopping_ = false, stopped_ = false, quit_ = false;
  std::string lastProblem_;  // the last failure logged, so that each is logged once
  // Touched by the daemon's loop alone: arrivals queued in this turn.
  bool turnArrivals_ = false;
  // Messages from the broker waiting for any interface: the loop asks
  // TakeWrite every turn, and takes mutex_ only when one waits.
  std::atomic<std::size_t> waitingWrites_{0};
};

// Everything is configured before the threads start, because the will, the credentials and the TLS
// options must be in place when the connection is made. After a failure the client may exist
// already; Stop, called by the destructor, releases it.
bool Bridge::Begin(std::string* error) {
  mosquitto_lib_init();
  // The true asks for a clean session: the broker forgets the subscriptions at each disconnect,
  // which is why Connected subscribes every time.
  mosq_ = mosquitto_new(s_.clientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = "cannot set up the MQTT client: " + std::string(std::strerror(errno));
    return false;
  }
  // Needed because the pump publishes while another thread is inside mosquitto_loop, without
  // mosquitto_loop_start having told the library about threads.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_disconnect_callback_set(mosq_, OnDisconnect);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  mosquitto_message_callback_set(mosq_, OnMessage);
  // The broker's own queue of unacknowledged messages follows ours.
  mosquitto_max_inflight_messages_set(mosq_, unsigned(kInFlight));
  if (!s_.username.empty() && mosquitto_username_pw_set(mosq_, s_.username.c_str(), s_.password.c_str()) != MOSQ_ERR_SUCCESS) {
    *error = "the MQTT user name or password is not valid UTF-8";
    return false;
  }
  static const char kOffline[] = "offline";
  // The broker publishes this retained text by itself when the connection breaks without a proper
  // disconnect. The size less one leaves the terminating NUL out of the payload.
  mosquitto_will_set(mosq_, stateTopic_.c_str(), int(sizeof kOffline - 1), kOffline, 1, true);
  if (s_.tls) {
    // Without a CA file of the user's the system's certificates are used; mosquitto_tls_set needs
    // either a file or a directory, hence the path passed below in that case.
    if (s_.ca.empty()) mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    const int rc = mosquitto_tls_set(mosq_, s_.ca.empty() ? nullptr : s_.ca.c_str(), s_.ca.empty() ? "/etc/ssl/certs" : nullptr,
                                     s_.cert.empty() ? nullptr : s_.cert.c_str(), s_.key.empty() ? nullptr : s_.key.c_str(),
                                     nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      *error = "cannot use the TLS files for the broker (--mqtt-ca, --mqtt-cert, --mqtt-key): " +
               std::string(mosquitto_strerror(rc));
      return false;
    }
    // The 1 demands that the broker's certificate is verified; the null leaves the choice of
    // ciphers to the library.
    mosquitto_tls_opts_set(mosq_, 1, "tlsv1.2", nullptr);
  }
  Log("bridging %zu interface%s to %s under %s as client id %s (rx QoS %d, tx QoS %d, buffer %zu)", ifaces_.size(),
      ifaces_.size() == 1 ? "" : "s", s_.url.c_str(), s_.base.c_str(), s_.clientId.c_str(), s_.qosRx, s_.qosTx,
      s_.buffer);
  network_ = std::thread([this] { NetworkThread(); });
  pump_ = std::thread([this] { PumpThread(); });
  return true;
}

void Bridge::Wake() {
  // Eight bytes, the size an eventfd requires. The result is not used: should the write fail, the
  // message stays in waiting and a later TakeWrite still finds it.
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
}

// ---- the network thread --------------------------------------------------------

void Bridge::NetworkThread() {
  // Doubles after each failed round: 500 ms, 1 s, 2 s, 4 s, 8 s, 16 s, then 30 s for good. It
  // returns to 500 ms as soon as a pass of the loop finds the connection accepted, not merely the
  // socket opened.
  auto backoff = std::chrono::milliseconds(kBackoffFirst);
  bool first = true;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) return;
    }
    // The first call stores host, port and the keepalive of 30 seconds in the client; later rounds
    // reuse them through the reconnect call, even if the first attempt failed.
    int rc = first ? mosquitto_connect_async(mosq_, s_.host.c_str(), s_.port, 30)
                   : mosquitto_reconnect_async(mosq_);
    first = false;
    while (rc == MOSQ_ERR_SUCCESS) {
      // Returns after at most about 100 ms without traffic, which bounds how long quit_ goes
      // unseen. Callbacks run inside this call, so mutex_ is taken only after it.
      rc = mosquitto_loop(mosq_, 100, 1);
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) return;
      if (connected_) backoff = kBackoffFirst;
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (quit_) return;
      // The connection ended during a stop. Reconnecting now would make Connected publish "online"
      // over the "offline" that Stop has sent, so the thread only waits to be dismissed.
      if (stopping_) {
        cv_.wait(lock, [this] { return quit_; });
        return;
      }
      // Disconnected has usually cleared connected_ by now and left lost_ as the trace of it;
      // either one means that this was a working connection and not a failed attempt.
      const bool wasConnected = connected_ || lost_;
      connected_ = lost_ = false;
      // Disconnected has swept these already, but the pump may have recorded a QoS 0 message just
      // after that. Left in, it would occupy a place in the window without ever being
      // acknowledged.
      for (auto it = inFlight_.begin(); it != inFlight_.end();) it = it->second == 0 ? inFlight_.erase(it) : std::next(it);
      std::string problem = rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno)) : mosquitto_strerror(rc);
      if (rc == MOSQ_ERR_TLS) problem = "TLS failed (the broker's certificate not trusted, or its name not matching " +
                                        s_.host + ")";
      // A refused connection was logged with its reason (Connected).
      if (rc == MOSQ_ERR_CONN_REFUSED && !wasConnected) problem = lastProblem_;
      if (problem != lastProblem_ || wasConnected) {
        if (wasConnected)
          Log("lost the broker %s: %s (a second client with the id %s makes the broker drop this one); reconnecting "
              "with back-off (up to %lld s)",
              s_.url.c_str(), problem.c_str(), s_.clientId.c_str(), static_cast<long long>(kBackoffMax.count()));
        else
          Log("cannot reach the broker %s: %s; trying again with back-off (up to %lld s)", s_.url.c_str(),
              problem.c_str(), static_cast<long long>(kBackoffMax.count()));
        lastProblem_ = problem;
      }
      // Waiting on cv_ rather than sleeping lets Stop end a back-off of 30 seconds at once.
      cv_.wait_for(lock, backoff, [this] { return quit_; });
      if (quit_) return;
    }
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, kBackoffMax);
  }
}

// Runs on the network thread, inside mosquitto_loop, when the broker answers the connection
// request. A refusal only logs and remembers its reason; NetworkThread then sees the loop fail and
// backs off.
void Bridge::Connected(int rc) {
  if (rc != 0) {
    std::string why = mosquitto_connack_string(rc);
    if (!why.empty() && why.back() == '.') why.pop_back();
    // In MQTT 3.1.1, which Begin selects, 4 stands for a bad user name or password and 5 for not
    // authorized.
    if (rc == 4 || rc == 5)
      why += ": check the credentials (--mqtt-credentials FILE, or VELMOR_MQTT_USERNAME and VELMOR_MQTT_PASSWORD)";
    std::lock_guard<std::mutex> lock(mutex_);
    if (why != lastProblem_) Log("the broker %s refused the connection: %s; trying again with back-off", s_.url.c_str(), why.c_str());
    lastProblem_ = why;
    return;
  }
  static const char kOnline[] = "online";
  int mid = 0;
  // (its acknowledgement is handled on this thread, after this callback)
  if (mosquitto_publish(mosq_, &mid, stateTopic_.c_str(), int(sizeof kOnline - 1), kOnline, 1, true) == MOSQ_ERR_SUCCESS) {
    std::lock_guard<std::mutex> lock(mutex_);
    inFlight_[mid] = 1;
  }
  // Read without mutex_, since the topics do not change after construction; the library is not
  // called under the lock.
  for (const Iface& f : ifaces_) {
    mosquitto_subscribe(mosq_, nullptr, f.txTopic.c_str(), s_.qosTx);
    mosquitto_subscribe(mosq_, nullptr, f.txJsonTopic.c_str(), s_.qosTx);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Log("%s to the broker %s as client id %s", everConnected_ ? "connected again" : "connected", s_.url.c_str(),
      s_.clientId.c_str());
  connected_ = everConnected_ = true;
  lastProblem_.clear();
  // The "online" recorded above counts as well, so even on a first connection the queue waits for
  // that acknowledgement, or for kDrainMax. Info documents are not held back by this.
  draining_ = std::any_of(inFlight_.begin(), inFlight_.end(), [](const auto& m) { return m.second != 0; });
  drainUntil_ = Clock::now() + kDrainMax;
  // Has every info document published again, so that what the broker retains is current after an
  // outage.
  for (Iface& f : ifaces_) f.stateChanged = true;
  cv_.notify_all();
}

void Bridge::Disconnected(int rc) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool was = connected_;
  connected_ = false;
  // QoS 0 messages not yet written are gone with the connection.
  for (auto it = inFlight_.begin(); it != inFlight_.end();) it = it->second == 0 ? inFlight_.erase(it) : std::next(it);
  // A code of 0 is the disconnect that Stop asked for; it must not look like a loss, which
  // NetworkThread would log.
  if (was && rc != 0) lost_ = true;
  cv_.notify_all();
}

void Bridge::Published(int mid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A known id frees its place in the window and wakes the pump or Stop. An unknown one was
  // acknowledged before Publish got the lock to record it; it is parked in acked_, where Publish
  // finds it.
  if (inFlight_.erase(mid) != 0) cv_.notify_all();
  else acked_.insert(mid);
}

// ---- from the broker ------------------------------------------------------------

void Bridge::Received(const mosquitto_message* m) {
  const std::string topic = m->topic ? m->topic : "";
  const auto* bytes = static_cast<const std::uint8_t*>(m->payload);
  // An empty payload gives an empty range, so its pointer is not read; on the tx topic it is then
  // refused as too short.
  const std::vector<std::uint8_t> payload(bytes, bytes + (m->payloadlen > 0 ? m->payloadlen : 0));
  std::lock_guard<std::mutex> lock(mutex_);
  for (Iface& f : ifaces_) {
    const bool json = topic == f.txJsonTopic;
    if (!json && topic != f.txTopic) continue;
    std::vector<std::uint8_t> message = payload;
    std::string id;
    if (json) {
      // Parsing with exceptions switched off, as one thrown here would have to pass through the C
      // library that called us. Bad input comes back as a discarded value.
      const Json doc = Json::parse(payload.begin(), payload.end(), nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) return Refuse(f, "tx/json: not a JSON object", {});
      const auto hex = doc.find("hex");
      if (hex == doc.end() || !hex->is_string()) return Refuse(f, "tx/json: no \"hex\" text", {});
      if (!ParseHex(hex->get<std::string>(), &message))
        return Refuse(f, "tx/json: \"hex\" is not hex digits (blanks between bytes allowed)", {});
      if (const auto i = doc.find("id"); i != doc.end()) {
        if (!i->is_string() && !i->is_number_integer()) return Refuse(f, "tx/json: \"id\" is not a text or an integer", message);
        // The dumped form keeps types apart: the text "7" retains its quotes and differs from the
        // integer 7. It is also never empty, even for an empty text, so an empty id below means
        // that none was given.
        id = i->dump();
      }
    }
    if (const std::string problem = MessageProblem(message, f.config.maxMessage); !problem.empty())
      return Refuse(f, problem, message);
    if (!id.empty()) {
      const auto now = Clock::now();
      // The oldest id goes when it is both beyond the last 1000 and older than 60 s, or when more
      // than kIdsMax are held. With 1500 ids from the last 10 s all stay; if the oldest 500 of
      // them are two minutes old, those 500 are removed.
      while (!f.ids.empty() && ((f.ids.size() > kIdsKept && now - f.ids.front().second > kIdsTime) || f.ids.size() > kIdsMax)) {
        if (--f.idCount[f.ids.front().first] == 0) f.idCount.erase(f.ids.front().first);
        f.ids.pop_front();
      }
      if (f.idCount.count(id) != 0) return Refuse(f, "repeat of id " + id + " (seen in the last 1000 messages or 60 s)", message);
    }
    if (f.waiting.size() >= kMqttTxWaiting) return Refuse(f, "interface busy", message);
    // The id is recorded only once the message is accepted, so a sender told "interface busy" or
    // refused for a bad length may try again with the same id.
    if (!id.empty()) {
      f.ids.emplace_back(id, Clock::now());
      ++f.idCount[id];
    }
    // Queue first, then the count, then the wake: the loop, once woken, finds the count already
    // raised and so does not skip the queue in TakeWrite.
    f.waiting.push_back(std::move(message));
    waitingWrites_.fetch_add(1);
    Wake();
    return;
  }
}

// Counts and reports one message of the broker that goes no further; the caller holds mutex_.
// Empty bytes mean that nothing was decoded, and the report then has no "hex".
void Bridge::Refuse(Iface& f, const std::string& reason, const std::vector<std::uint8_t>& bytes) {
  ++f.refused;
  f.countersChanged = true;
  Report(f, "refused", reason, bytes.empty() ? nullptr : &bytes);
}

// An error report to <base>/<NAME>/error (under mutex_).
void Bridge::Report(Iface& f, const char* what, const std::string& reason, const std::vector<std::uint8_t>* bytes) {
  if (outErrors_ >= kErrorsKept) return;  // the counters in info still tell
  Json doc = Json::object();
  doc["time"] = TimeNow();
  doc["what"] = what;
  doc["reason"] = reason;
  if (bytes != nullptr) doc["hex"] = HexText(bytes->data(), bytes->size());
  out_.push_back({f.errorTopic, doc.dump(), 1, false, false});
  ++outErrors_;
  cv_.notify_all();
}

// ---- from the daemon's loop ---------------------------------------------------------

void Bridge::Arrival(unsigned index, const std::uint8_t* m, std::size_t n) {
  // The JSON is built before mutex_ is taken, so that decoding does not hold up the other threads.
  // It reads m[0], so n must be at least 1 when rxJson is on.
  std::string json;
  if (s_.rxJson) {
    Json doc = Json::object();
    doc["time"] = TimeNow();
    doc["hex"] = HexText(m, n);
    doc["command"] = m[0];
    doc["decoded"] = ldvtool::DescribeMessage(std::vector<std::uint8_t>(m, m + n));
    json = doc.dump();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  Iface& f = ifaces_[index];
  ++f.rx;
  f.countersChanged = true;
  // The buffer is given in messages, but with rxJson each fills two entries. With a buffer of 100
  // the limit is 200 entries: at 198 both copies still fit, at 199 neither is queued, so a message
  // is never buffered with one copy missing.
  const std::size_t copies = s_.rxJson ? 2 : 1;
  if (s_.qosRx == 0 && !connected_) {
    // Not buffered: counted, and reported once the broker is back.
    ++f.dropped;
    ++f.droppedUnreported;
    return;
  }
  if (outMessages_ + copies > s_.buffer * copies) {
    ++f.overflow;
    ++f.overflowUnreported;
    return;
  }
  out_.push_back({f.rxTopic, std::string(reinterpret_cast<const char*>(m), n), s_.qosRx, false, true});
  if (s_.rxJson) out_.push_back({f.rxJsonTopic, std::move(json), s_.qosRx, false, true});
  outMessages_ += copies;
  turnArrivals_ = true;  // the pump is woken at the end of the turn
}

// Has to follow the arrivals of a turn. They queue without waking the pump, which with nothing
// else to do may sleep for up to an hour; one wake for the whole turn replaces one for each
// message.
void Bridge::EndTurn() {
  if (!turnArrivals_) return;
  turnArrivals_ = false;
  // (the pump checks under mutex_ what Arrival queued under it: no wake is lost)
  cv_.notify_all();
}

void Bridge::State(unsigned index, MqttState state, const std::string& description, const std::uint8_t* neuronId) {
  std::lock_guard<std::mutex> lock(mutex_);
  Iface& f = ifaces_[index];
  // Compares with the old state, so it must precede the assignment below. Only the step from open
  // to device error is reported; repeated failures while reopening add no reports.
  if (state == MqttState::kDeviceError && f.state == MqttState::kOpen)
    Report(f, "device error", "the interface failed; the daemon reopens it", nullptr);
  f.state = state;
  // An empty description or a null id means no news: the last known values remain in the info
  // document while the interface is away.
  if (!description.empty()) f.description = description;
  if (neuronId != nullptr) {
    char text[20];
    std::snprintf(text, sizeof text, "%02X %02X %02X %02X %02X %02X", neuronId[0], neuronId[1], neuronId[2], neuronId[3],
                  neuronId[4], neuronId[5]);
    f.neuronId = text;
  }
  f.stateChanged = true;
  cv_.notify_all();
}

bool Bridge::TakeWrite(unsigned index, std::vector<std::uint8_t>* message) {
  // Saves the lock in turns with nothing to write. The count covers all interfaces, so the queue
  // of this one is still checked under mutex_. A message queued just after this test is not lost,
  // for Received wakes the loop after counting it.
  if (waitingWrites_.load() == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Iface& f = ifaces_[index];
  if (f.waiting.empty()) return false;
  *message = std::move(f.waiting.front());
  f.waiting.pop_front();
  waitingWrites_.fetch_sub(1);
  return true;
}

void Bridge::Written(unsigned index) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++ifaces_[index].tx;
  ifaces_[index].countersChanged = true;
}

void Bridge::NotWritten(unsigned index, const std::vector<std::uint8_t>& message, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  Iface& f = ifaces_[index];
  // The same counter also takes arrivals lost to QoS 0 while the broker is away, so "dropped"
  // covers both directions. Here the report is made at once, with the bytes, and not gathered for
  // later.
  ++f.dropped;
  f.countersChanged = true;
  Report(f, "dropped", reason, &message);
}

// ---- to the broker ------------------------------------------------------------------

std::string Bridge::InfoJson(const Iface& f) const {
  Json doc = Json::object();
  doc["device"] = f.config.device;
  // The part of the device name before the first '/', or all of it if there is none, because
  // substr then runs to the end.
  doc["kind"] = f.config.device.substr(0, f.config.device.find('/'));
  doc["description"] = f.description;
  // JSON null until State has supplied an id, so that readers can tell unknown from empty.
  doc["neuron_id"] = f.neuronId.empty() ? Json(nullptr) : Json(f.neuronId);
  doc["state"] = StateText(f.state);
  Json c = Json::object();
  c["rx"] = f.rx;
  c["tx"] = f.tx;
  c["dropped"] = f.dropped;
  c["refused"] = f.refused;
  c["overflow"] = f.overflow;
  doc["counters"] = std::move(c);
  return doc.dump();
}

bool Bridge::Publish(const Outgoing& o) {
  int mid = 0;
  const int rc = mosquitto_publish(mosq_, &mid, o.topic.c_str(), int(o.payload.size()), o.payload.data(), o.qos, o.retain);
  if (rc == MOSQ_ERR_SUCCESS) {
    // (the acknowledgement may have come already: then it is not counted)
    std::lock_guard<std::mutex> lock(mutex_);
    // The network thread can handle the acknowledgement before this line. If it comes for id 17,
    // Published parks 17 in acked_, and erasing it here settles the matter; recording it in
    // inFlight_ instead would take up a place in the window for nothing.
    if (!acked_.erase(mid)) inFlight_[mid] = o.qos;
  }
  return rc == MOSQ_ERR_SUCCESS;
}

// Each round gathers a batch under mutex_, releases it to publish, and takes it again. While the
// broker is away nothing is gathered and the queues simply fill up to their limits.
void Bridge::PumpThread() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    // The latest time to wake without being notified. An hour stands for no timed work; a pending
    // counter update or the end of draining brings it forward.
    auto next = now + std::chrono::hours(1);
    std::vector<Outgoing> batch;
    if (connected_) {
      for (Iface& f : ifaces_) {
        // The report joins the end of out_, behind messages that were kept before the overflow,
        // and may leave in this same round if there is room.
        if (f.overflowUnreported != 0) {
          Report(f, "overflow",
                 std::to_string(f.overflowUnreported) + " message" + (f.overflowUnreported == 1 ? "" : "s") +
                     " from the interface not kept: the bridge's buffer of " + std::to_string(s_.buffer) +
                     " was full while the broker was away or slow",
                 nullptr);
          f.overflowUnreported = 0;
        }
        if (f.droppedUnreported != 0) {
          Report(f, "dropped",
                 std::to_string(f.droppedUnreported) + " message" + (f.droppedUnreported == 1 ? "" : "s") +
                     " from the interface not published while the broker was away (QoS 0 is not buffered)",
                 nullptr);
          f.droppedUnreported = 0;
        }
        // With the last document at 100 s, a counter change at 103 s waits until 110 s. A state
        // change at 104 s sends at once, takes the counters along, and moves the next counter
        // update to 114 s at the earliest.
        const bool due = f.countersChanged && now - f.lastInfo >= kInfoEvery;
        if (f.stateChanged || due) {
          batch.push_back({f.infoTopic, InfoJson(f), 1, true, false});
          f.stateChanged = f.countersChanged = false;
          f.lastInfo = now;
        } else if (f.countersChanged) {
          next = std::min(next, f.lastInfo + kInfoEvery);
        }
      }
      if (draining_ && (inFlight_.empty() || now >= drainUntil_)) draining_ = false;
      if (draining_) next = std::min(next, drainUntil_);
      // The batch counts too, as its messages are not in inFlight_ until published. With 250 in
      // flight and 2 info documents in the batch, 4 more are taken from the queue.
      while (!draining_ && !out_.empty() && inFlight_.size() + batch.size() < kInFlight) {
        Outgoing& o = out_.front();
        (o.message ? outMessages_ : outErrors_) -= 1;
        batch.push_back(std::move(o));
        out_.pop_front();
      }
    }
    if (batch.empty()) {
      // The condition covers what other threads bring about. Counter updates and the drain
      // deadline are absent from it on purpose of timing alone: they are met by the timeout in
      // next.
      cv_.wait_until(lock, next, [this] {
        if (stopping_) return true;
        if (!connected_) return false;
        if (!out_.empty() && inFlight_.size() < kInFlight && (!draining_ || inFlight_.empty())) return true;
        for (const Iface& f : ifaces_)
          if (f.stateChanged || f.overflowUnreported || f.droppedUnreported) return true;
        return false;
      });
      continue;
    }
    // Publish locks mutex_ itself, and the callbacks on the network thread need it as well while
    // the batch goes out.
    lock.unlock();
    std::size_t failed = 0;
    for (std::size_t i = 0; i < batch.size(); ++i)
      if (!Publish(batch[i])) {
        failed = batch.size() - i;
        // Not taken (the connection went): back to the front, in order.
        lock.lock();
        // Backwards, because each goes to the front: if the third of five fails, the fifth, fourth
        // and third are pushed in turn and out_ begins with the third again. Their counters rise
        // again to match.
        for (std::size_t j = batch.size(); j-- > i;) {
          if (!batch[j].message && batch[j].retain) {  // an info document: sent afresh
            // Marking the state as changed makes the next round build a new document, with the
            // counters of that time, instead of sending a stale one.
            for (Iface& f : ifaces_)
              if (f.infoTopic == batch[j].topic) f.stateChanged = true;
            continue;
          }
          (batch[j].message ? outMessages_ : outErrors_) += 1;
          out_.push_front(std::move(batch[j]));
        }
        lock.unlock();
        break;
      }
    lock.lock();
    // connected_ may still be true for a moment after a publish has failed; without this pause the
    // loop would retry the same batch at full speed until the network thread notices.
    if (failed != 0 && !stopping_) cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stopping_; });
  }
}

// The order matters: the pump is joined first so that nothing else takes from out_, the network
// thread is kept running to send the last messages and receive their acknowledgements, and the
// client is destroyed only after both threads have ended.
void Bridge::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || mosq_ == nullptr) return;
    stopped_ = stopping_ = true;
    cv_.notify_all();
  }
  if (pump_.joinable()) pump_.join();
  std::unique_lock<std::mutex> lock(mutex_);
  if (connected_) {
    // What waits goes out first, then the final words; a short wait for
    // the broker to take them.
    std::vector<Outgoing> last(std::make_move_iterator(out_.begin()), std::make_move_iterator(out_.end()));
    out_.clear();
    // A retained "stopped" for each interface, then the bridge's own "offline" last. The will does
    // not cover this case, since a broker discards it on a proper disconnect.
    for (Iface& f : ifaces_) {
      f.state = MqttState::kStopped;
      last.push_back({f.infoTopic, InfoJson(f), 1, true, false});
    }
    last.push_back({stateTopic_, "offline", 1, true, false});
    lock.unlock();
    for (const Outgoing& o : last) Publish(o);
    lock.lock();
    // Published and Disconnected both notify, so this ends as soon as all is acknowledged or the
    // connection goes, and after two seconds at the latest.
    cv_.wait_for(lock, kStopFlush, [this] { return inFlight_.empty() || !connected_; });
    if (!inFlight_.empty()) Log("%zu message%s not acknowledged by the broker at the stop", inFlight_.size(),
                                inFlight_.size() == 1 ? "" : "s");
  } else if (everConnected_ || !out_.empty()) {
    std::size_t lost = outMessages_;
    if (lost != 0) Log("%zu message%s for the broker not sent: the broker is away", lost, lost == 1 ? "" : "s");
  }
  lock.unlock();
  mosquitto_disconnect(mosq_);
  lock.lock();
  // Leaves the network thread time to send the disconnect and run Disconnected; without a
  // connection it returns immediately.
  cv_.wait_for(lock, std::chrono::seconds(1), [this] { return !connected_; });
  quit_ = true;
  cv_.notify_all();
  lock.unlock();
  const bool started = network_.joinable();
  if (started) network_.join();
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  mosquitto_lib_cleanup();
  if (started) Log("stopped");
}

}  // namespace

// ---- settings ------------------------------------------------------------------------

bool MqttConfigKey(const std::string& key, const std::string& value, MqttOptions* o, std::string* error) {
  // The long and the short spelling lead to the same field, so "mqtt-base" followed by "base"
  // counts as given twice. Values are stored unchecked; BuildMqttSettings judges them, after the
  // command line has been merged in.
  std::optional<std::string>* field = key == "mqtt" || key == "url" ? &o->url
                                      : key == "mqtt-ca" || key == "ca" ? &o->ca
                                      : key == "mqtt-cert" || key == "cert" ? &o->cert
                                      : key == "mqtt-key" || key == "key" ? &o->key
                                      : key == "mqtt-credentials" || key == "credentials" ? &o->credentials
                                      : key == "mqtt-base" || key == "base" ? &o->base
                                      : key == "mqtt-client-id" || key == "client-id" ? &o->clientId
                                      : key == "mqtt-qos-rx" || key == "qos-rx" ? &o->qosRx
                                      : key == "mqtt-qos-tx" || key == "qos-tx" ? &o->qosTx
                                      : key == "mqtt-buffer" || key == "buffer" ? &o->buffer
                                                                                : nullptr;
  // A plain flag with no optional behind it, hence handled apart from the fields above and checked
  // right here.
  if (key == "mqtt-rx-json" || key == "rx-json") {
    if (value != "true" && value != "false" && value != "yes" && value != "no" && value != "1" && value != "0") {
      *error = "'" + key + "' in [mqtt] is true or false, not '" + value + "'";
      return false;
    }
    o->rxJson = value == "true" || value == "yes" || value == "1";
    return true;
  }
  // Tested before the unknown-key case so that the user learns where credentials belong instead of
  // just being told that the key is unknown.
  if (key == "password" || key == "username" || key == "user") {
    *error = "'" + key + "' in [mqtt]: credentials are kept in a file of their own (credentials = FILE, mode 0600)";
    return false;
  }
  if (field == nullptr) {
    *error = "unknown key '" + key +
             "' in [mqtt] (keys: url, ca, cert, key, credentials, base, client-id, qos-rx, qos-tx, buffer, rx-json)";
    return false;
  }
  if (*field) {
    *error = "'" + key + "' given twice in [mqtt]";
    return false;
  }
  *field = value;
  return true;
}

// The command line wins field by field: qos-rx = 1 in the file and 0 on the line give 0. rxJson is
// the exception, as either side can switch it on and neither can switch it off for the other.
MqttOptions MergeMqttOptions(const MqttOptions& line, const MqttOptions& file) {
  MqttOptions o = file;
  for (auto [to, from] : {std::pair{&o.url, &line.url}, {&o.ca, &line.ca}, {&o.cert, &line.cert}, {&o.key, &line.key},
                          {&o.credentials, &line.credentials}, {&o.base, &line.base}, {&o.clientId, &line.clientId},
                          {&o.qosRx, &line.qosRx}, {&o.qosTx, &line.qosTx}, {&o.buffer, &line.buffer}})
    if (*from) *to = *from;
  o.rxJson = line.rxJson || file.rxJson;
  return o;
}

// Works on a local copy and fills *out only on success; on failure *error says why. Without a URL
// the result is the default settings, but any other option is then an error, so that a forgotten
// --mqtt does not pass unnoticed.
bool BuildMqttSettings(const MqttOptions& o, MqttSettings* out, std::string* error) {
  MqttSettings s;
  if (!o.url) {
    for (const auto* given : {&o.ca, &o.cert, &o.key, &o.credentials, &o.base, &o.clientId, &o.qosRx, &o.qosTx, &o.buffer})
      if (*given) {
        *error = "MQTT options given without --mqtt URL (the bridge is off unless a broker is named)";
        return false;
      }
    if (o.rxJson) {
      *error = "--mqtt-rx-json given without --mqtt URL";
      return false;
    }
    *out = s;
    return true;
  }
  s.enabled = true;
  s.url = *o.url;
  std::string rest;
  // The scheme sets the usual port, which an explicit one replaces further down, and decides on
  // TLS.
  if (s.url.rfind("mqtt://", 0) == 0) rest = s.url.substr(7), s.port = 1883;
  else if (s.url.rfind("mqtts://", 0) == 0) rest = s.url.substr(8), s.port = 8883, s.tls = true;
  else {
    *error = "--mqtt '" + s.url + "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string port;
  // The brackets keep the colons of an IPv6 address apart from the one before the port. For
  // [ADDRESS]:1884 the port begins two characters after the place of ']'.
  if (!rest.empty() && rest[0] == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) {
      *error = "--mqtt '" + s.url + "': an IPv6 address is written [ADDRESS]";
      return false;
    }
    s.host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        *error = "--mqtt '" + s.url + "': after ']' comes ':PORT' or nothing";
        return false;
      }
      port = rest.substr(close + 2);
    }
  } else {
    // Splits at the first colon, so an IPv6 address without brackets leaves more colons in port
    // and fails the number check below.
    const auto colon = rest.find(':');
    s.host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  unsigned long long n = 0;
  if (s.host.empty() || s.host.find_first_of("/@?# ") != std::string::npos) {
    *error = "--mqtt '" + s.url + "' names no host (mqtt://HOST[:PORT]; user names go in --mqtt-credentials)";
    return false;
  }
  // The second half catches "HOST:", where port is empty although a colon was written; it is
  // refused instead of quietly getting the default.
  if (!port.empty() || (rest.find(':') != std::string::npos && rest[0] != '[')) {
    if (!ParseSmall(port, 1, 65535, &n)) {
      *error = "--mqtt '" + s.url + "': the port is a number from 1 to 65535";
      return false;
    }
    s.port = int(n);
  }
  if (!s.tls && (o.ca || o.cert || o.key)) {
    *error = "--mqtt-ca, --mqtt-cert and --mqtt-key are for an mqtts:// broker";
    return false;
  }
  if (bool(o.cert) != bool(o.key)) {
    *error = "--mqtt-cert and --mqtt-key go together";
    return false;
  }
  // Checked here so that the message can name the file and the cause; the failure reported later
  // by Begin names all three options together.
  for (auto [file, what] : {std::pair{&o.ca, "--mqtt-ca"}, {&o.cert, "--mqtt-cert"}, {&o.key, "--mqtt-key"}})
    if (*file && access((*file)->c_str(), R_OK) != 0) {
      *error = std::string(what) + " " + **file + ": " + std::strerror(errno);
      return false;
    }
  if (o.ca) s.ca = *o.ca;
  // Reading *o.key is valid because the check above has made sure that cert and key are given
  // together.
  if (o.cert) s.cert = *o.cert, s.key = *o.key;

  const std::string host = ShortHostName();
  s.base = o.base ? *o.base : "velmor/" + host;
  if (!ValidTopic(s.base)) {
    *error = "--mqtt-base '" + s.base + "' is no topic: levels separated by '/', none empty, no '+' or '#'";
    return false;
  }
  // A broker keeps one connection for each client id, so two daemons on one host that both use the
  // default would keep displacing each other. The limit below is what the two-byte length of an
  // MQTT string can express.
  s.clientId = o.clientId ? *o.clientId : "velmor-" + host;
  if (s.clientId.empty() || s.clientId.size() > 65535) {
    *error = "--mqtt-client-id needs an ID";
    return false;
  }
  for (auto [text, value, what] : {std::tuple{&o.qosRx, &s.qosRx, "--mqtt-qos-rx"}, {&o.qosTx, &s.qosTx, "--mqtt-qos-tx"}})
    if (*text) {
      if (**text != "0" && **text != "1") {
        *error = std::string(what) + " is 0 or 1, not '" + **text + "'";
        return false;
      }
      *value = **text == "1";
    }
  if (o.buffer) {
    if (!ParseSmall(*o.buffer, 1, 10000000, &n)) {
      *error = "--mqtt-buffer needs a number of messages from 1 to 10000000, not '" + *o.buffer + "'";
      return false;
    }
    s.buffer = std::size_t(n);
  }
  s.rxJson = o.rxJson;

  if (o.credentials) {
    struct stat st {};
    if (stat(o.credentials->c_str(), &st) != 0) {
      *error = "--mqtt-credentials " + *o.credentials + ": " + std::strerror(errno);
      return false;
    }
    // Any permission for group or others is refused: 0640 & 077 leaves 040, whereas 0600 leaves 0.
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
      *error = "--mqtt-credentials " + *o.credentials + " has mode " + mode +
               ": others could read the password; make it 0600 (chmod 600 " + *o.credentials + ")";
      return false;
    }
    std::ifstream in(*o.credentials);
    std::string line;
    if (!in || !std::getline(in, line)) {
      *error = "--mqtt-credentials " + *o.credentials + ": cannot read it, or it is empty";
      return false;
    }
    // A file with CRLF line ends would otherwise add the carriage return to the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the first colon separates, so the password may contain colons: "user:a:b" gives the
    // password "a:b". It may be empty, the user name may not.
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      *error = "--mqtt-credentials " + *o.credentials + ": its first line is not USER:PASSWORD";
      return false;
    }
    s.username = line.substr(0, colon);
    s.password = line.substr(colon + 1);
  } else if (const char* user = std::getenv("VELMOR_MQTT_USERNAME"); user != nullptr && *user != '\0') {
    // Reached only without a credentials file, which therefore takes precedence over the
    // environment. A user name alone is accepted, with an empty password.
    s.username = user;
    const char* pass = std::getenv("VELMOR_MQTT_PASSWORD");
    s.password = pass ? pass : "";
  } else if (const char* pass = std::getenv("VELMOR_MQTT_PASSWORD"); pass != nullptr && *pass != '\0') {
    *error = "VELMOR_MQTT_PASSWORD is set without VELMOR_MQTT_USERNAME";
    return false;
  }
  *out = std::move(s);
  return true;
}

std::unique_ptr<MqttBridge> MqttBridge::Start(const MqttSettings& settings, const std::vector<MqttInterface>& interfaces,
                                              int wakeFd, std::string* error) {
  auto bridge = std::make_unique<Bridge>(settings, interfaces, wakeFd);
  // On failure the unique_ptr destroys the Bridge, whose Stop frees the client. The bridge never
  // closes wakeFd, so the caller keeps it and must leave it open as long as the bridge runs.
  if (!bridge->Begin(error)) return nullptr;
  return bridge;
}

}  // namespace ldvd
