// native_device.h - the device state shared by the two simulated native
// interfaces: a queue of messages for the host behind a named data event.
#pragma once

#include <vplat/win32.h>

#include <deque>
#include <mutex>

#include "sim_native.h"

class NativeDevice final : public SimNativeDevice {
 public:
  sim::NiModel& Model() override { return model_; }
  void Arrive(const std::uint8_t* message, std::size_t length) override;
  void SetFaults(std::uint32_t faults) override;
  void SetWriteError(std::uint32_t error) override;
  std::string EventName() override;
  unsigned Opens() override;
  void Reset() override;

  // Driver side.
  bool Open(LPCWSTR eventName);  // false: SIM_FAULT_OPEN_FAILS
  void Close();
  // One message into buffer: its length; 0 with last error 997 when none;
  // -1 with last error 995 for SIM_FAULT_READ_ABORT.
  int Read(void* buffer, DWORD capacity);
  // false with the set error for SIM_FAULT_WRITE_ERROR.
  bool Write(const void* data, DWORD length);
  // The description into out (wide, zero-terminated); false when faulted.
  bool Describe(bool second, void* out, DWORD outBytes);
  void SetEvent(LPCWSTR name);

 private:
  // Queues a message for the host; returns the data event to set once the
  // lock is released.
  HANDLE QueueLocked(sim::Bytes message);
  static void Signal(HANDLE event);
  std::mutex mutex_;
  sim::NiModel model_;
  std::deque<sim::Bytes> toHost_;
  HANDLE event_ = nullptr;
  vt::String eventName_;  // the platform's wide text
  std::uint32_t faults_ = 0;
  std::uint32_t writeError_ = ERROR_GEN_FAILURE;
  unsigned opens_ = 0;
};

// The device that every open shares, and the devices of their own, 1 to
// kSimOwnDevices (null outside), made at their first use.
NativeDevice& TheDevice();
NativeDevice* OwnDevice(unsigned number);
