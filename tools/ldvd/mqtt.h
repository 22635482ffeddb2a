// mqtt.h - ldvd's bridge to an MQTT broker (libmosquitto): every message
// that arrives from an interface is published on <base>/<NAME>/rx, what is
// published on <base>/<NAME>/tx (and tx/json) is written to the interface,
// and <base>/state and <base>/<NAME>/info tell who is there. See ldvd(8).
//
// The broker side runs on libmosquitto's own thread and on one thread of
// the bridge, handing over through bounded queues: the daemon's loop only
// takes a mutex for a moment, so a broker that is away or slow never blocks
// or slows the interfaces or the local clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ldvd {

constexpr std::size_t kDefaultMqttBuffer = 10000;
// Messages from the broker that wait in the bridge while the interface's
// transmit queue is full; more are refused as "interface busy".
constexpr std::size_t kMqttTxWaiting = 100;

// The options as given (text as typed), from the command line or [mqtt].
struct MqttOptions {
  std::optional<std::string> url, ca, cert, key, credentials, base, clientId, qosRx, qosTx, buffer;
  bool rxJson = false;
};

struct MqttSettings {
  bool enabled = false;
  std::string url;  // as given, for the log
  std::string host;
  int port = 1883;
  bool tls = false;
  std::string ca, cert, key;
  std::string username, password;  // never logged
  std::string base, clientId;
  int qosRx = 1, qosTx = 1;
  std::size_t buffer = kDefaultMqttBuffer;
  bool rxJson = false;
};

// Checks the options and reads the credentials (file of mode 0600, else
// VELMOR_MQTT_USERNAME/VELMOR_MQTT_PASSWORD). False with a message.
bool BuildMqttSettings(const MqttOptions& options, MqttSettings* out, std::string* error);

// Merges an [mqtt] key of the configuration file into options the command
// line has not set; false with a message for an unknown key.
bool MqttConfigKey(const std::string& key, const std::string& value, MqttOptions* fromFile, std::string* error);
// The command line's options over the file's.
MqttOptions MergeMqttOptions(const MqttOptions& line, const MqttOptions& file);

// One interface as the bridge knows it.
struct MqttInterface {
  std::string name, device;
  unsigned maxMessage = 273;
};

// An interface's state as published in info.
enum class MqttState { kReopening, kOpen, kDeviceError, kStopped };

class MqttBridge {
 public:
  // Starts the connection (it completes, and is retried with back-off, on
  // the bridge's threads). wakeFd is an eventfd written when messages wait
  // for an interface (TakeWrite).
  static std::unique_ptr<MqttBridge> Start(const MqttSettings& settings, const std::vector<MqttInterface>& interfaces,
                                           int wakeFd, std::string* error);
  virtual ~MqttBridge() = default;

  // From the daemon's loop: a message that arrived (raw bytes).
  virtual void Arrival(unsigned index, const std::uint8_t* message, std::size_t size) = 0;
  // From the daemon's loop, at the end of its turn, after the local
  // clients were served: the turn's arrivals go to the broker. One wake of
  // the bridge's thread for all of them, and none while the loop still has
  // clients to serve, which a woken thread on the loop's CPU would delay.
  virtual void EndTurn() = 0;
  // From the daemon's loop: the interface's state changed.
  virtual void State(unsigned index, MqttState state, const std::string& description, const std::uint8_t* neuronId) = 0;
  // From the daemon's loop: the next message from the broker for the
  // interface, already checked; false when none waits.
  virtual bool TakeWrite(unsigned index, std::vector<std::uint8_t>* message) = 0;
  // From the daemon's loop: the message taken was written, or not (reason).
  virtual void Written(unsigned index) = 0;
  virtual void NotWritten(unsigned index, const std::vector<std::uint8_t>& message, const std::string& reason) = 0;
  // A clean stop: info "stopped", state "offline", then disconnects.
  virtual void Stop() = 0;
};

}  // namespace ldvd
