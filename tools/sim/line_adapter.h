// sim/line_adapter.h - the skeleton that both simulated serial adapters
// share: the pseudo-terminal, the adapter thread, pacing, the line record,
// counters, turnarounds, the adapter clock and the hand-over of messages.
// SltaAdapter and LpsAdapter add only their link protocol's rules.
//
// Life: construct (optionally with a shared NiModel), set options, Start();
// the host opens SlavePath(); Stop() (or the destructor) ends the thread and
// closes the pseudo-terminal. Start() may be called once.
//
// Threads: one adapter thread per Start(). It waits in ppoll() on the master
// and on a wake-up pipe with the next protocol deadline as its limit; it never
// polls in a loop. Every public method may be called from any thread; calls
// that change the protocol's behaviour (faults, SendToHost) take effect when
// the adapter thread next wakes, which they cause.
#ifndef VELMOR_SIM_LINE_ADAPTER_H
#define VELMOR_SIM_LINE_ADAPTER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/ni_model.h"
#include "sim/sim_common.h"
#include "sim/traffic.h"

namespace sim {

class LineAdapter {
 public:
  LineAdapter(const LineAdapter&) = delete;
  LineAdapter& operator=(const LineAdapter&) = delete;
  virtual ~LineAdapter();

  // Creates the pseudo-terminal (raw mode on the slave), keeps a slave
  // descriptor open so that the line stays up while the host closes and
  // reopens it, and starts the adapter thread. False when any step failed
  // (errno tells which); nothing is left open then.
  bool Start();
  // Ends the thread (interrupting a paced write) and closes the
  // pseudo-terminal. Idempotent; called by the destructor.
  void Stop();
  bool Running() const;

  // Path of the slave side, e.g. "/dev/pts/7"; empty before Start().
  std::string SlavePath() const;

  NiModel& Model();
  std::shared_ptr<NiModel> SharedModel();

  // --- pacing ----------------------------------------------------------
  // 0 (default): every write goes out at once and the host's bytes are acted
  // on as soon as they are read. Otherwise the line runs at `baud`, 10 bit
  // times per byte (115200 baud: ~86.8 µs), each direction on its own
  // CLOCK_MONOTONIC schedule that carries over from one chunk to the next:
  //   * to the host, each byte leaves when its last bit would have left the
  //     line, one byte per write;
  //   * from the host, each byte read is taken to have started on the line
  //     when it was read (or when the bytes before it were through) and is
  //     handed to the protocol only once its last bit would have arrived, so
  //     the adapter answers no sooner than a real one could. While kRxBacklog
  //     bytes or more wait for their time, the adapter reads no more: the
  //     host's writes then wait as on a real line.
  // May be changed at any time; bytes already read keep the rate they came at.
  void SetBaudRate(unsigned baud);
  static constexpr std::size_t kRxBacklog = 4096;
  // Off (default): the adapter takes every byte the host writes. On, with a
  // baud rate set: the adapter reads the speed that the host set on its side
  // of the pseudo-terminal at each arrival, and bytes that arrive while it
  // differs from the adapter's rate are lost as a real line loses them (a
  // UART at another rate sees only framing errors): not recorded, not
  // handled, counted in Counters().wrongRateBytes.
  void SetLineRateCheck(bool on);

  // --- sending ----------------------------------------------------------
  // Queues a network-interface message (command, L, L bytes) to be sent to
  // the host in this protocol's way, behind the model's answers already
  // queued. False when it cannot be framed (shorter than 2 bytes, or L too
  // large for the protocol's frame).
  bool SendToHost(const Bytes& message);

  // --- messages of the network side (sim/traffic.h) -------------------------
  // Set before Start(). The adapter takes the host's first open to be the
  // first byte it reads from the host (an open begins with the Neuron-ID
  // request); both schedules run on the adapter clock from then on, also
  // across the host's later closes and opens. A traffic message finds room
  // while fewer than kOriginRoom messages wait to be sent to the host;
  // otherwise it is lost (Counters().originDropped) and its sequence number
  // skipped, as an interface whose buffer is full loses it.
  void SetTraffic(const TrafficPlan& plan);
  void SetScript(std::vector<ScriptEntry> script);
  static constexpr std::size_t kOriginRoom = 64;
  // The longest message (command, L, L bytes) that this kind carries.
  virtual std::size_t LongestMessage() const = 0;

  // --- what reached the model --------------------------------------------
  // Shorthands for Model().TakeReceived / WaitReceived / Received.
  std::optional<Bytes> TakeHostMessage(std::chrono::milliseconds timeout);
  bool WaitHostMessages(std::size_t count, std::chrono::milliseconds timeout) const;
  std::vector<Bytes> HostMessages() const;

  // --- the record of the line ----------------------------------------------
  std::vector<LineChunk> Record() const;
  Bytes HostBytes() const;     // everything read from the host, joined
  Bytes AdapterBytes() const;  // everything written to the host, joined
  void ClearRecord();          // record, turnarounds and counters
  // On (default): every chunk and turnaround is kept until ClearRecord().
  // Off: none is kept (the byte counts of WaitAdapterBytes/WaitHostBytes and
  // the counters go on), so that a long run with traffic does not grow.
  void SetRecording(bool on);
  // Waits until the adapter has written at least `count` bytes in all (since
  // the last ClearRecord) / read `count` bytes and acted on them (answers to
  // them have been written by then, time-outs started).
  bool WaitAdapterBytes(std::size_t count, std::chrono::milliseconds timeout) const;
  bool WaitHostBytes(std::size_t count, std::chrono::milliseconds timeout) const;

  LineCounters Counters() const;

  // Answered units, oldest first; see Turnaround in sim_common.h.
  std::vector<Turnaround> Turnarounds() const;
  std::optional<Turnaround> LastTurnaround() const;

  // --- adapter clock ----------------------------------------------------
  // Moves the clock of the protocol time-outs forward: a time-out whose limit
  // has now passed fires at once. Stamps of the record are not moved.
  void AdvanceClock(std::chrono::microseconds delta);
  // The adapter clock in µs (CLOCK_MONOTONIC plus the advances).
  std::uint64_t ClockUs() const;

 protected:
  explicit LineAdapter(std::shared_ptr<NiModel> model);

  // --- hooks for the protocol, all called on the adapter thread, with no
  //     lock of this class held ---
  // Bytes read from the host (already recorded and counted).
  virtual void OnHostBytes(const std::uint8_t* data, std::size_t length) = 0;
  // Called after every wake-up (bytes, API call, deadline): check time-outs,
  // start sending. `now` is ClockUs().
  virtual void OnTick(std::uint64_t now) = 0;
  // The next deadline on the adapter clock, or UINT64_MAX for none.
  virtual std::uint64_t NextDeadline() const = 0;
  // Whether `message` can be framed by this protocol.
  virtual bool CanFrame(const Bytes& message) const = 0;

  // --- services for the protocol (adapter thread) ---
  struct WriteOptions {
    bool expectsAnswer = false;  // start a Turnaround at the end of this write
    bool split = false;          // one byte per write, `gap` between them
    std::chrono::microseconds gap{2000};
  };
  // Writes the bytes (paced when a baud rate is set), records them. False when
  // the adapter is stopping or the line failed.
  bool WriteToHost(const Bytes& bytes, const WriteOptions& options);
  bool WriteToHost(const Bytes& bytes) { return WriteToHost(bytes, WriteOptions{}); }
  // Oldest message queued by SendToHost, if any.
  std::optional<Bytes> TakeOutgoing();
  bool HasOutgoing() const;
  // Hands a message to the model; returns its answers.
  std::vector<Bytes> DeliverToModel(const Bytes& message);
  // Counters, under the class's lock.
  template <typename F>
  void Count(F&& update) {
    std::lock_guard<std::mutex> lock(mutex_);
    update(counters_);
  }
  // Wakes the adapter thread (from any thread).
  void Wake();
  // Lock for protocol state that API calls of the derived class share with
  // the adapter thread (fault counters and the like).
  std::mutex& FaultMutex() const { return fault_mutex_; }

 private:
  void ThreadMain();
  bool WaitUntilMonotonic(std::uint64_t deadlineNs);  // false when stopping
  // Host bytes just read at `readNs`: queued with the times they arrive on
  // the line. HandOverDue gives the protocol every byte whose time has come.
  void TakeIn(const std::uint8_t* data, std::size_t length, std::uint64_t readNs);
  void HandOverDue();
  std::uint64_t NextDueNs() const;  // UINT64_MAX when nothing waits
  bool WriteRaw(const std::uint8_t* data, std::size_t length, std::uint64_t* stamp);
  void CloseAll();
  // Queues what the network side has due now (adapter thread).
  void PumpOrigin();
  // The speed the host set on the slave side (adapter thread), 0 unknown.
  unsigned HostRate() const;

  std::shared_ptr<NiModel> model_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> clock_offset_us_{0};
  std::atomic<unsigned> baud_{0};
  std::atomic<bool> rate_check_{false};
  int master_fd_ = -1;
  int slave_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  std::string slave_path_;
  std::uint64_t line_free_us_ = 0;  // adapter thread: end of the last paced byte
  // Host bytes read and not yet handed over (adapter thread). Byte i of a
  // chunk arrives at startNs + (i + 1) * byteNs.
  struct Arrival {
    Bytes bytes;
    std::uint64_t startNs = 0;
    std::uint64_t byteNs = 0;
    std::size_t handed = 0;
  };
  std::deque<Arrival> arrivals_;
  std::size_t arrival_bytes_ = 0;      // bytes in arrivals_ not yet handed over
  std::uint64_t rx_line_free_ns_ = 0;  // end of the last host byte on the line
  bool answer_pending_ = false;     // adapter thread: a Turnaround is open
  Bytes answer_unit_;
  std::uint64_t answer_sent_us_ = 0;

  mutable std::mutex mutex_;  // record, counters, turnarounds, outgoing
  mutable std::condition_variable_any record_cv_;
  bool recording_ = true;
  std::vector<LineChunk> record_;
  std::size_t host_bytes_ = 0;
  std::size_t adapter_bytes_ = 0;
  LineCounters counters_;
  std::vector<Turnaround> turnarounds_;
  std::deque<Bytes> outgoing_;
  NetworkOrigin origin_;  // set before Start(), then the adapter thread's
  mutable std::mutex fault_mutex_;
};

}  // namespace sim

#endif  // VELMOR_SIM_LINE_ADAPTER_H
