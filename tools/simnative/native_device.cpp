#include "native_device.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

NativeDevice& TheDevice() {
  // Never destroyed: a library thread may still call in at process exit.
  static NativeDevice* device = new NativeDevice;
  return *device;
}

NativeDevice* OwnDevice(unsigned number) {
  // Made under the lock at the first use, looked up without it on every
  // read and write, so that the devices share nothing.
  static std::mutex lock;
  static std::atomic<NativeDevice*> devices[kSimOwnDevices] = {};  // never destroyed, as the shared one
  if (number == 0 || number > kSimOwnDevices) return nullptr;
  std::atomic<NativeDevice*>& d = devices[number - 1];
  if (NativeDevice* made = d.load(std::memory_order_acquire)) return made;
  std::lock_guard<std::mutex> g(lock);
  if (d.load(std::memory_order_relaxed) == nullptr) d.store(new NativeDevice, std::memory_order_release);
  return d.load(std::memory_order_relaxed);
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

std::uint64_t NativeDevice::TickUsLocked() {
  // The tick count widened to 64 bits: it follows the platform's test clock.
  const DWORD now = GetTickCount();
  if (!tickStarted_) tickStarted_ = true, lastTick_ = now;
  tickUs_ += std::uint64_t(DWORD(now - lastTick_)) * 1000u;
  lastTick_ = now;
  return tickUs_;
}

bool NativeDevice::LoadOriginLocked() {
  if (originLoaded_) return true;
  std::string error;
  if (const char* traffic = std::getenv("VELMOR_SIM_TRAFFIC"); traffic != nullptr && *traffic != 0) {
    const auto plan = sim::ParseTraffic(traffic, kLongest, error);
    if (!plan) {
      std::fprintf(stderr, "simulated interface: VELMOR_SIM_TRAFFIC: %s\n", error.c_str());
      return false;
    }
    origin_.SetTraffic(*plan, kLongest);
  }
  if (const char* script = std::getenv("VELMOR_SIM_SCRIPT"); script != nullptr && *script != 0) {
    auto entries = sim::LoadScript(script, kLongest, error);
    if (!entries) {
      std::fprintf(stderr, "simulated interface: VELMOR_SIM_SCRIPT: the script %s\n", error.c_str());
      return false;
    }
    origin_.SetScript(std::move(*entries));
  }
  originLoaded_ = true;
  return true;
}

void NativeDevice::StartOriginLocked() {
  if (!origin_.Active() || origin_run_.thread.joinable()) return;
  // What fell due while the device was closed is lost (not the script's).
  std::uint64_t lost = 0;
  for (auto& item : origin_.Due(TickUsLocked(), 0, lost)) toHost_.push_back(std::move(item.message));
  origin_run_.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // this run's alone
  if (origin_run_.wake == nullptr) return;
  const unsigned generation = originGeneration_;
  const HANDLE wake = origin_run_.wake;
  origin_run_.thread = std::thread([this, generation, wake] { OriginMain(generation, wake); });
}

NativeDevice::OriginRun NativeDevice::StopOriginLocked() {
  ++originGeneration_;
  if (origin_run_.wake != nullptr) ::SetEvent(origin_run_.wake);
  OriginRun run = std::move(origin_run_);
  origin_run_ = OriginRun{};
  return run;
}

void NativeDevice::FinishOrigin(OriginRun& run) {
  if (run.thread.joinable()) run.thread.join();
  if (run.wake != nullptr) CloseHandle(run.wake);
}

void NativeDevice::OriginMain(unsigned generation, HANDLE wake) {
  for (;;) {
    DWORD waitMs = INFINITE;
    HANDLE event = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (originGeneration_ != generation) return;
      const std::uint64_t now = TickUsLocked();
      const std::size_t room = toHost_.size() < kOriginRoom ? kOriginRoom - toHost_.size() : 0;
      std::uint64_t lost = 0;
      auto due = origin_.Due(now, room, lost);
      for (auto& item : due) event = QueueLocked(std::move(item.message));
      const std::uint64_t next = origin_.NextUs();
      if (next != UINT64_MAX) waitMs = next > now ? DWORD((next - now + 999) / 1000) : 0;
    }
    Signal(event);
    WaitForSingleObject(wake, waitMs);
  }
}

bool NativeDevice::Open(LPCWSTR eventName) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (faults_ & SIM_FAULT_OPEN_FAILS) {
    faults_ &= ~SIM_FAULT_OPEN_FAILS;
    return false;
  }
  if (!LoadOriginLocked()) return false;
  ++opens_;
  toHost_.clear();
  if (eventName != nullptr) {
    if (event_ != nullptr) CloseHandle(event_);
    eventName_ = eventName;
    event_ = CreateEventW(nullptr, TRUE, FALSE, eventName);
  }
  StartOriginLocked();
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
  OriginRun origin;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (opens_ > 0) --opens_;
    if (opens_ != 0) return;
    origin = StopOriginLocked();
  }
  // Joined before the data event is closed: the thread may be about to set it.
  FinishOrigin(origin);
  std::lock_guard<std::mutex> lock(mutex_);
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
  HANDLE event = nullptr, wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& a : answers) event = QueueLocked(std::move(a));
    // The first open's first write (its Neuron-ID request) starts the
    // network side's schedule, behind the answer to it, as on the serial
    // kinds (whose adapters see the open only by its first bytes).
    if (origin_.Active() && !origin_.Begun()) {
      origin_.Begin(TickUsLocked());
      wake = origin_run_.wake;
    }
  }
  Signal(event);
  if (wake != nullptr) ::SetEvent(wake);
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
