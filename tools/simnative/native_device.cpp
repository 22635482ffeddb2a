#include "native_device.h"

#include <cstring>

NativeDevice& TheDevice() {
  // Never destroyed: a library thread may still call in at process exit.
  static NativeDevice* device = new NativeDevice;
  return *device;
}

void NativeDevice::QueueLocked(sim::Bytes message) {
  toHost_.push_back(std::move(message));
  // Set and reset under the same lock as the queue, so no arrival is missed.
  if (event_ != nullptr) ::SetEvent(event_);
}

void NativeDevice::Arrive(const std::uint8_t* message, std::size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  QueueLocked(sim::Bytes(message, message + length));
}

void NativeDevice::SetFaults(std::uint32_t faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
  // A read-abort is reported by the next read: wake the reader for it.
  if ((faults & SIM_FAULT_READ_ABORT) && event_ != nullptr) ::SetEvent(event_);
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
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& a : answers) QueueLocked(std::move(a));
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
