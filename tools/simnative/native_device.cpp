#include "native_device.h"

#include <cstring>

NativeDevice& TheDevice() {
  // Never destroyed: a library thread may still call in at process exit.
  static NativeDevice* device = new NativeDevice;
  return *device;
}

NativeDevice* OwnDevice(unsigned number) {
  static std::mutex lock;
  static NativeDevice* devices[kSimOwnDevices] = {};  // never destroyed, as the shared one
  if (number == 0 || number > kSimOwnDevices) return nullptr;
  std::lock_guard<std::mutex> g(lock);
  NativeDevice*& d = devices[number - 1];
  if (d == nullptr) d = new NativeDevice;
  return d;
}

// The event is set after the lock is released, so that the woken reader
// does not meet it held. No arrival is missed: every message is queued
// before its set, and the reader resets the event only under the lock and
// only when the queue is empty; a set that comes late wakes a read that
// finds nothing, which the library takes as "no message".
HANDLE NativeDevice::QueueLocked(sim::Bytes message) {
  toHost_.push_back(std::move(message));
  return event_;
}

void NativeDevice::Signal(HANDLE event) {
  if (event != nullptr) ::SetEvent(event);
}

void NativeDevice::Arrive(const std::uint8_t* message, std::size_t length) {
  HANDLE event;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    event = QueueLocked(sim::Bytes(message, message + length));
  }
  Signal(event);
}

void NativeDevice::SetFaults(std::uint32_t faults) {
  HANDLE event = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_ = faults;
    // A read-abort is reported by the next read: wake the reader for it.
    if (faults & SIM_FAULT_READ_ABORT) event = event_;
  }
  Signal(event);
}

void NativeDevice::SetWriteError(std::uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeError_ = error;
}

std::string NativeDevice::EventName() {
  std::lock_guard<std::mutex> lock(mutex_);
  return vt::ToUtf8(eventName_);
}

unsigned NativeDevice::Opens() {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}

void NativeDevice::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = 0;
  writeError_ = ERROR_GEN_FAILURE;
  toHost_.clear();
  model_.ClearFaults();
  model_.ClearReceived();
  model_.SetLoopback(true);
  model_.SetNeuronId(sim::NiModel::kDefaultNeuronId);
  model_.SetDescription(sim::NiModel::kDefaultDescription);
}

bool NativeDevice::Open(LPCWSTR eventName) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (faults_ & SIM_FAULT_OPEN_FAILS) {
    faults_ &= ~SIM_FAULT_OPEN_FAILS;
    return false;
  }
  ++opens_;
  toHost_.clear();
  if (eventName != nullptr) {
    if (event_ != nullptr) CloseHandle(event_);
    eventName_ = eventName;
    event_ = CreateEventW(nullptr, TRUE, FALSE, eventName);
  }
  return true;
}

void NativeDevice::SetEvent(LPCWSTR name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (event_ != nullptr) CloseHandle(event_);
  eventName_ = name;
  // The library made the event under this name; opening it by name gives the
  // same object.
  event_ = CreateEventW(nullptr, TRUE, FALSE, name);
}

void NativeDevice::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (opens_ > 0) --opens_;
  if (opens_ == 0) {
    if (event_ != nullptr) CloseHandle(event_);
    event_ = nullptr;
    eventName_.clear();
    toHost_.clear();
  }
}

int NativeDevice::Read(void* buffer, DWORD capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (faults_ & SIM_FAULT_READ_ABORT) {
    faults_ &= ~SIM_FAULT_READ_ABORT;
    SetLastError(ERROR_OPERATION_ABORTED);
    return -1;
  }
  if (toHost_.empty()) {
    if (event_ != nullptr) ResetEvent(event_);
    SetLastError(ERROR_IO_PENDING);
    return 0;
  }
  sim::Bytes m = std::move(toHost_.front());
  toHost_.pop_front();
  if (toHost_.empty() && event_ != nullptr) ResetEvent(event_);
  const DWORD n = m.size() < capacity ? DWORD(m.size()) : capacity;
  if (n != 0) std::memcpy(buffer, m.data(), n);  // an empty message has no data to copy
  return int(n);
}

bool NativeDevice::Write(const void* data, DWORD length) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (faults_ & SIM_FAULT_WRITE_ERROR) {
      SetLastError(writeError_);
      return false;
    }
  }
  const auto* b = static_cast<const std::uint8_t*>(data);
  auto answers = model_.HandleFromHost(sim::Bytes(b, b + length));
  HANDLE event = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& a : answers) event = QueueLocked(std::move(a));
  }
  Signal(event);
  return true;
}

bool NativeDevice::Describe(bool second, void* out, DWORD outBytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (faults_ & SIM_FAULT_NO_DESCRIPTION) return false;
  if (!second && (faults_ & SIM_FAULT_ONLY_FIRST_DESCRIPTION)) return false;
  const std::u16string text = model_.GetDescription();
  const size_t units = outBytes / 2;
  if (units == 0) return false;
  const size_t n = text.size() < units - 1 ? text.size() : units - 1;
  auto* w = static_cast<char16_t*>(out);
  std::memcpy(w, text.data(), n * 2);
  w[n] = 0;
  return true;
}
