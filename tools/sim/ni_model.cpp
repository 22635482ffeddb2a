// The simulated network interface: Neuron-ID query, loop-back, faults.
#include "sim/ni_model.h"

#include <algorithm>

namespace sim {

namespace {
// Models one network interface as a step from a host message to a list of answers, with a record
// of the traffic kept beside it. A transport calls HandleFromHost, which compares the message with
// one fixed query, lets a pending fault change the outcome, and hands back the answers for the
// transport to send. Tests steer those answers through the setters and read the records. One mutex
// guards all of this state, and a condition variable wakes the tests that wait for a message.
constexpr std::size_t kRequestSize = 21;
constexpr std::size_t kResponseSize = 23;
constexpr std::uint8_t kCmdResponse = 0x16;     // network-interface command: response
constexpr std::uint8_t kNmReadMemoryOk = 0x2D;  // read memory succeeded
constexpr std::uint8_t kNmReadMemoryFail = 0x0D;
}  // namespace

const std::u16string NiModel::kDefaultDescription = u"Velmor simulated network interface";

NiModel::NiModel() : id_(kDefaultNeuronId), description_(kDefaultDescription) {}

void NiModel::SetNeuronId(const NeuronId& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  id_ = id;
}

NeuronId NiModel::GetNeuronId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return id_;
}

void NiModel::SetDescription(std::u16string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  description_ = std::move(text);
}

std::u16string NiModel::GetDescription() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return description_;
}

void NiModel::SetLoopback(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  loopback_ = on;
}

// A count of 0 switches the fault off, and the other fault keeps its own count.
void NiModel::InjectFault(NiFault fault, unsigned count) {
  std::lock_guard<std::mutex> lock(mutex_);
  (fault == NiFault::kSilence ? silence_left_ : wrong_left_) = count;
}

void NiModel::SetBeforeNeuronId(std::vector<Bytes> messages) {
  std::lock_guard<std::mutex> lock(mutex_);
  before_neuron_id_ = std::move(messages);
}

void NiModel::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  silence_left_ = wrong_left_ = 0;
  before_neuron_id_.clear();
}

// Spends one use of the fault and tells whether there was one. It must not lock mutex_ itself,
// because HandleFromHost already holds it and std::mutex is not recursive.
bool NiModel::TakeFault(NiFault fault) {
  unsigned& left = fault == NiFault::kSilence ? silence_left_ : wrong_left_;
  if (left == 0) return false;
  if (left != kAlways) --left;
  return true;
}

std::vector<Bytes> NiModel::HandleFromHost(const Bytes& message) {
  std::vector<Bytes> answers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(message);
    untaken_.push_back(message);
    const bool query = IsNeuronIdRequest(message);
    if (query) ++neuron_id_queries_;
    // Silence is taken first, so a silenced query leaves the wrong-response count alone. With one
    // of each injected, the first query gets nothing, the second gets code 0x0D and the third gets
    // 0x2D.
    if (!TakeFault(NiFault::kSilence)) {
      if (query) {
        answers = before_neuron_id_;
        answers.push_back(NeuronIdResponse(id_, TakeFault(NiFault::kWrongResponse)));
      } else if (loopback_) {
        answers.push_back(message);
      }
    }
    answers_given_ += answers.size();
  }
  // Both TakeReceived and WaitReceived sleep on this variable with different conditions, so waking
  // just one thread could pick the wrong one.
  received_cv_.notify_all();
  return answers;
}

std::vector<Bytes> NiModel::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::size_t NiModel::ReceivedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_.size();
}

std::size_t NiModel::NeuronIdQueries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return neuron_id_queries_;
}

std::size_t NiModel::AnswersGiven() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_given_;
}

std::optional<Bytes> NiModel::TakeReceived(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is checked before sleeping, so a message already queued is returned even with a
  // zero time-out.
  if (!received_cv_.wait_for(lock, timeout, [this] { return !untaken_.empty(); }))
    return std::nullopt;
  Bytes m = std::move(untaken_.front());
  untaken_.pop_front();
  return m;
}

bool NiModel::WaitReceived(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Taking messages does not lower this total, but ClearReceived restarts it from 0.
  return received_cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

void NiModel::ClearReceived() {
  std::lock_guard<std::mutex> lock(mutex_);
  received_.clear();
  untaken_.clear();
  neuron_id_queries_ = 0;
  answers_given_ = 0;
}

Bytes NiModel::NeuronIdRequest() {
  Bytes m(kRequestSize, 0x00);
  m[0] = 0x22;  // network management to the interface itself, non-priority
  m[1] = 0x13;  // 19 bytes follow
  m[2] = 0x70;
  m[3] = 0x08;
  m[4] = 0x05;  // code and 4 data bytes
  m[5] = 0x7F;
  m[16] = 0x6D;  // read memory
  m[17] = 0x01;  // relative to the read-only data
  m[18] = 0x00;
  m[19] = 0x00;  // offset 0
  m[20] = 0x06;  // 6 bytes: the Neuron ID
  return m;
}

bool NiModel::IsNeuronIdRequest(const Bytes& message) {
  // Built once, on the first call. The comparison covers the length too, so the query with one
  // extra byte is an ordinary message.
  static const Bytes request = NeuronIdRequest();
  return message == request;
}

Bytes NiModel::NeuronIdResponse(const NeuronId& id, bool wrong) {
  const Bytes request = NeuronIdRequest();
  Bytes r(kResponseSize, 0x00);
  r[0] = kCmdResponse;
  r[1] = 0x15;        // 21 bytes follow
  r[2] = request[2];  // header of the request it answers
  r[3] = 0x01;        // response
  r[4] = 0x07;        // code and 6 data bytes
  std::copy(request.begin() + 5, request.begin() + 16, r.begin() + 5);  // address field
  r[16] = wrong ? kNmReadMemoryFail : kNmReadMemoryOk;
  // The six bytes fill 17 to 22, the end of the response, and are present in a wrong response as
  // well.
  std::copy(id.begin(), id.end(), r.begin() + 17);
  return r;
}

}  // namespace sim
