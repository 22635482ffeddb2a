// sim/ni_model.h - a small model of one LON network interface, shared by
// every simulated transport (the serial adapters, later the native drivers).
//
// The model is given each network-interface message that a transport
// received from the host (command byte, length byte L, L bytes) and returns
// the messages that the interface sends back. It answers:
//   * the Neuron-ID query (local read-memory request of the first 6 bytes of
//     the read-only data, exactly the 21 bytes of NeuronIdRequest()) with the
//     23-byte response of NeuronIdResponse();
//   * every other message with itself, unchanged, as arriving traffic
//     (loop-back; can be switched off).
// Faults on command change the next answers. Every method is thread-safe.
#ifndef VELMOR_SIM_NI_MODEL_H
#define VELMOR_SIM_NI_MODEL_H

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_common.h"

namespace sim {

using NeuronId = std::array<std::uint8_t, 6>;

enum class NiFault : std::uint8_t {
  kSilence,        // answer nothing (the message is still recorded)
  kWrongResponse,  // Neuron-ID response with code 0x0D in place of 0x2D (byte 16)
};

class NiModel {
 public:
  // Default Neuron ID of a new model: 05 01 23 45 67 89.
  static constexpr NeuronId kDefaultNeuronId = {0x05, 0x01, 0x23, 0x45, 0x67, 0x89};
  // Default description text of a new model.
  static const std::u16string kDefaultDescription;

  NiModel();

  void SetNeuronId(const NeuronId& id);
  NeuronId GetNeuronId() const;

  // Description text as a native driver would return it (UTF-16, no zero).
  void SetDescription(std::u16string text);
  std::u16string GetDescription() const;

  // Loop-back of messages other than the Neuron-ID query (default on).
  void SetLoopback(bool on);

  // The next `count` messages are answered with the fault (kAlways: until
  // ClearFaults). A later call for the same fault replaces the count.
  // kWrongResponse counts Neuron-ID queries only; kSilence counts every message.
  void InjectFault(NiFault fault, unsigned count = kAlways);
  void ClearFaults();
  // Messages sent just before each Neuron-ID response, in this order, as
  // traffic that arrives while the host waits for its answer (none by
  // default; ClearFaults forgets them).
  void SetBeforeNeuronId(std::vector<Bytes> messages);

  // Called by a transport, on its own thread, for each message from the host.
  // Records the message and returns the answers in the order they are to be
  // sent (possibly none).
  std::vector<Bytes> HandleFromHost(const Bytes& message);

  // --- what the model received (for tests) --------------------------------
  // Every message handed to HandleFromHost, in order (never consumed).
  std::vector<Bytes> Received() const;
  std::size_t ReceivedCount() const;
  std::size_t NeuronIdQueries() const;  // of those, Neuron-ID queries
  std::size_t AnswersGiven() const;     // messages returned by HandleFromHost
  // Takes the oldest message not yet taken; waits up to `timeout` for one.
  std::optional<Bytes> TakeReceived(std::chrono::milliseconds timeout);
  // Waits until at least `count` messages have been received in all.
  bool WaitReceived(std::size_t count, std::chrono::milliseconds timeout) const;
  // Forgets what was received (records, queue and counters).
  void ClearReceived();

  // --- message helpers -----------------------------------------------------
  // 22 13 70 08 05 7F 00*10 6D 01 00 00 06
  static Bytes NeuronIdRequest();
  static bool IsNeuronIdRequest(const Bytes& message);
  // 16 15 70 01 07 7F 00*10 2D id[0..5] (23 bytes): response command,
  // 21 bytes follow, the request's first header byte, 0x01 (response),
  // 7 bytes of network-management message, the request's address field,
  // 0x2D (read memory succeeded; 0x0D when `wrong`), the Neuron ID.
  static Bytes NeuronIdResponse(const NeuronId& id, bool wrong = false);

 private:
  bool TakeFault(NiFault fault);  // caller holds mutex_

  mutable std::mutex mutex_;
  mutable std::condition_variable received_cv_;
  NeuronId id_;
  std::u16string description_;
  bool loopback_ = true;
  unsigned silence_left_ = 0;
  unsigned wrong_left_ = 0;
  std::vector<Bytes> before_neuron_id_;
  std::vector<Bytes> received_;
  std::deque<Bytes> untaken_;
  std::size_t neuron_id_queries_ = 0;
  std::size_t answers_given_ = 0;
};

}  // namespace sim

#endif  // VELMOR_SIM_NI_MODEL_H
