// native_device.h - the device state shared by the two simulated native
// interfaces: a queue of messages for the host behind a named data event.
#pragma once

#include <vplat/win32.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "sim/traffic.h"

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
  // false: SIM_FAULT_OPEN_FAILS, or VELMOR_SIM_TRAFFIC / VELMOR_SIM_SCRIPT
  // are wrong (said on stderr: a driver has no other way to say it).
  bool Open(LPCWSTR eventName);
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
  // The network side's own messages (sim/traffic.h), from the environment
  // at the first open: VELMOR_SIM_TRAFFIC=RATE[:SIZE], VELMOR_SIM_SCRIPT=FILE.
  // Their schedule runs on the platform's tick count from the first open's
  // first write (its Neuron-ID request); a thread of their own queues them
  // while the device is open (messages due
  // while it is closed are lost, script messages excepted).
  bool LoadOriginLocked();  // false: the settings are wrong (said on stderr)
  void StartOriginLocked();
  // A running origin thread: its wake-up event and generation.
  struct OriginRun {
    std::thread thread;
    HANDLE wake = nullptr;
  };
  // Ends the thread's run; the caller joins it once the lock is released
  // (FinishOrigin), so that an open meanwhile starts a run of its own.
  OriginRun StopOriginLocked();
  static void FinishOrigin(OriginRun& run);
  void OriginMain(unsigned generation, HANDLE wake);
  std::uint64_t TickUsLocked();
  static constexpr std::size_t kLongest = 257;  // command, L = 255, and its bytes
  static constexpr std::size_t kOriginRoom = 64;  // messages waiting for the host
  sim::NetworkOrigin origin_;
  bool originLoaded_ = false;
  OriginRun origin_run_;
  unsigned originGeneration_ = 0;
  DWORD lastTick_ = 0;
  std::uint64_t tickUs_ = 0;
  bool tickStarted_ = false;
  std::uint32_t faults_ = 0;
  std::uint32_t writeError_ = ERROR_GEN_FAILURE;
  unsigned opens_ = 0;
};

// The device that every open shares, and the devices of their own, 1 to
// kSimOwnDevices (null outside), made at their first use.
NativeDevice& TheDevice();
NativeDevice* OwnDevice(unsigned number);
