// Native round trips through the public interface only: ldv_write of a
// 20-byte message to the simulated driver library ("MIP/SIMn", a device of
// its own per connection), which sends it back through its data event, the
// library's message thread, the application's event and ldv_read.
//
//   bench_native_roundtrip [latency|scaling|switches] [--cpus LIST] [--reps N] [--count N]
//
// latency   (default) the round trip's p50 and p99 beside a futex ping-pong
//           between two threads of the same run (the floor of any design
//           that hands a message to another thread and back), as ratios,
//           with CPU µs and context switches per round trip.
// scaling   1, 2, 4, 8, 16 and 32 connections (the 32nd on handle 0), each
//           with its own round-trip thread and device, for --ms milliseconds each repetition: total
//           round trips per second, p50/p99 and CPU µs per round trip;
//           beside them as many futex ping-pong pairs on the same CPUs (the
//           machine's own scaling of two-thread hand-offs), each as a
//           multiple of its one-connection (one-pair) figure.
// switches  --count round trips (default 100000) on one connection: the
//           process's context switches (ru_nvcsw + ru_nivcsw) per round trip;
//           run it under `strace -f -c -e trace=futex` with --count 10000 to
//           count futex calls.
// Without --cpus, latency and scaling run themselves once on the first two
// CPUs this process may use and once on the first alone; the placement is
// printed. Every figure is given as min/median/max over the repetitions.
#include <linux/futex.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <velmor/ldv.h>
#include <vplat/win32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../pingpong.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode = "latency";
  std::string cpus;  // empty: both placements, each in a child process
  int reps = 5;
  int count = 20000;
  int ms = 1000;
};

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

long Switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

double Micros(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(double(v.size()) * q))];
}

// "min/median/max" of a figure over the repetitions.
std::string Spread(std::vector<double> v, const char* format = "%.2f") {
  std::sort(v.begin(), v.end());
  char a[32], b[32], c[32];
  snprintf(a, sizeof a, format, v.front());
  snprintf(b, sizeof b, format, v[v.size() / 2]);
  snprintf(c, sizeof c, format, v.back());
  return std::string(a) + "/" + b + "/" + c;
}

// The CPUs this process may use, in order.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

// Pins the process (every thread made from here on) to the listed CPUs:
// numbers and ranges separated by commas ("2,5-8").
bool Pin(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t at = 0;
  while (at < list.size()) {
    const size_t comma = list.find(',', at);
    const std::string item = list.substr(at, comma - at);
    const size_t dash = item.find('-');
    const int first = std::atoi(item.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(item.c_str() + dash + 1);
    for (int c = first; c <= last && c < CPU_SETSIZE; ++c) CPU_SET(c, &set);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// ---- the floor: a futex ping-pong between two threads ---------------------

using benchfloor::PingPong;

// ---- one connection ---------------------------------------------------------

class Connection {
 public:
  explicit Connection(int device) {
    const std::u16string name = u"MIP/SIM" + [&] {
      std::u16string s;
      for (char c : std::to_string(device)) s += char16_t(c);
      return s;
    }();
    // Handle 0 is ldv_open's, 1 to 31 ldv_openex's: 32 connections in all.
    if (device == 32) {
      handle_ = ldv_open(name.c_str()) == LDV_OK ? 0 : -1;
    } else {
      handle_ = ldv_openex(name.c_str());
    }
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (handle_ >= 0) ldv_registerevent(handle_, event_);
    message_[0] = 0x22;  // sent back by the simulated interface
    message_[1] = 18;
    for (int i = 2; i < 20; ++i) message_[i] = uint8_t(i);
  }
  ~Connection() {
    if (handle_ >= 0) ldv_close(handle_);
    CloseHandle(event_);
  }
  bool ok() const { return handle_ >= 0; }
  double RoundTrip() {
    const auto t0 = Clock::now();
    ldv_write(handle_, message_, sizeof message_);
    uint8_t reply[300];
    while (ldv_read(handle_, reply, sizeof reply) != LDV_OK) WaitForSingleObject(event_, 10000);
    return Micros(t0, Clock::now());
  }

 private:
  int32_t handle_ = -1;
  HANDLE event_ = nullptr;
  uint8_t message_[20];
};

// ---- the modes --------------------------------------------------------------

struct Sample {
  double p50, p99, cpuUs, switches;
};

template <class F>
Sample Measure(int count, F roundTrip) {
  std::vector<double> lat;
  lat.reserve(size_t(count));
  const double c0 = CpuSeconds();
  const long s0 = Switches();
  for (int i = 0; i < count; ++i) lat.push_back(roundTrip());
  const double cpu = CpuSeconds() - c0;
  const long sw = Switches() - s0;
  return {Percentile(lat, 0.5), Percentile(lat, 0.99), cpu * 1e6 / count, double(sw) / count};
}

int Latency(const Options& o) {
  Connection c(1);
  if (!c.ok()) {
    fprintf(stderr, "MIP/SIM1 did not open\n");
    return 1;
  }
  PingPong floor;
  for (int i = 0; i < 1000; ++i) c.RoundTrip(), floor.RoundTrip();  // warm-up
  std::vector<double> p50, p99, cpu, sw, b50, b99, bcpu, bsw, r50, r99;
  for (int r = 0; r < o.reps; ++r) {
    const Sample b = Measure(o.count, [&] { return floor.RoundTrip(); });
    const Sample n = Measure(o.count, [&] { return c.RoundTrip(); });
    b50.push_back(b.p50), b99.push_back(b.p99), bcpu.push_back(b.cpuUs), bsw.push_back(b.switches);
    p50.push_back(n.p50), p99.push_back(n.p99), cpu.push_back(n.cpuUs), sw.push_back(n.switches);
    r50.push_back(n.p50 / b.p50), r99.push_back(n.p99 / b.p99);
  }
  printf("  futex ping-pong  p50 %s us  p99 %s us  cpu %s us/rt  switches %s /rt\n", Spread(b50).c_str(),
         Spread(b99).c_str(), Spread(bcpu).c_str(), Spread(bsw).c_str());
  printf("  native (MIP)     p50 %s us  p99 %s us  cpu %s us/rt  switches %s /rt\n", Spread(p50).c_str(),
         Spread(p99).c_str(), Spread(cpu).c_str(), Spread(sw).c_str());
  printf("  ratio to floor   p50 %sx  p99 %sx   (%d reps of %d round trips, min/median/max)\n", Spread(r50).c_str(),
         Spread(r99).c_str(), o.reps, o.count);
  return 0;
}

// Round trips per second of n futex ping-pong pairs side by side for ms
// milliseconds: the baseline of n connections on the same CPUs.
double PairsRate(int n, int ms) {
  std::vector<std::unique_ptr<PingPong>> pairs;
  for (int i = 0; i < n; ++i) pairs.push_back(std::make_unique<PingPong>());
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      long done = 0;
      while (!stop.load()) pairs[size_t(i)]->RoundTrip(), ++done;
      total.fetch_add(done);
    });
  const auto t0 = Clock::now();
  go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  stop.store(true);
  for (auto& t : threads) t.join();
  return double(total.load()) / (Micros(t0, Clock::now()) / 1e6);
}

int Scaling(const Options& o) {
  printf("  %5s %26s %22s %22s %20s %26s\n", "conns", "round trips/s", "p50 us", "p99 us", "cpu us/rt",
         "ping-pong pairs rt/s");
  double one = 0, pairsOne = 0;
  for (int n : {1, 2, 4, 8, 16, 32}) {
    std::vector<double> rate, p50, p99, cpu, pairs;
    for (int r = 0; r < o.reps; ++r) {
      pairs.push_back(PairsRate(n, o.ms));
      std::vector<Connection*> conns;
      for (int i = 0; i < n; ++i) conns.push_back(new Connection(i + 1));
      for (auto* c : conns)
        if (!c->ok()) {
          fprintf(stderr, "a connection did not open\n");
          return 1;
        }
      std::atomic<bool> go{false}, stop{false};
      std::vector<std::vector<double>> lat(static_cast<size_t>(n));
      std::vector<std::thread> threads;
      for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
          while (!go.load()) std::this_thread::yield();
          while (!stop.load()) lat[size_t(i)].push_back(conns[size_t(i)]->RoundTrip());
        });
      const double c0 = CpuSeconds();
      const auto t0 = Clock::now();
      go.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(o.ms));
      stop.store(true);
      for (auto& t : threads) t.join();
      const double seconds = Micros(t0, Clock::now()) / 1e6;
      const double cpuS = CpuSeconds() - c0;
      std::vector<double> all;
      for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
      rate.push_back(double(all.size()) / seconds);
      p50.push_back(Percentile(all, 0.5));
      p99.push_back(Percentile(all, 0.99));
      cpu.push_back(cpuS * 1e6 / double(all.size()));
      for (auto* c : conns) delete c;
    }
    std::vector<double> sorted = rate, pairsSorted = pairs;
    std::sort(sorted.begin(), sorted.end());
    std::sort(pairsSorted.begin(), pairsSorted.end());
    const double median = sorted[sorted.size() / 2], pairsMedian = pairsSorted[pairsSorted.size() / 2];
    if (n == 1) one = median, pairsOne = pairsMedian;
    printf("  %5d %26s %22s %22s %20s %26s  (%.2f x one; pairs %.2f x one pair)\n", n, Spread(rate, "%.0f").c_str(),
           Spread(p50, "%.1f").c_str(), Spread(p99, "%.1f").c_str(), Spread(cpu, "%.1f").c_str(),
           Spread(pairs, "%.0f").c_str(), one > 0 ? median / one : 0, pairsOne > 0 ? pairsMedian / pairsOne : 0);
  }
  return 0;
}

int SwitchCount(const Options& o) {
  Connection c(1);
  if (!c.ok()) return 1;
  for (int i = 0; i < 1000; ++i) c.RoundTrip();
  const long s0 = Switches();
  const auto t0 = Clock::now();
  for (int i = 0; i < o.count; ++i) c.RoundTrip();
  const double us = Micros(t0, Clock::now());
  printf("  %d round trips: %.2f context switches per round trip, %.1f us each\n", o.count,
         double(Switches() - s0) / o.count, us / o.count);
  return 0;
}

std::string Placement() {
  std::string s;
  for (int c : AllowedCpus()) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool countGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--cpus" && i + 1 < argc) {
      o.cpus = argv[++i];
    } else if (a == "--reps" && i + 1 < argc) {
      o.reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--count" && i + 1 < argc) {
      o.count = std::max(1, std::atoi(argv[++i]));
      countGiven = true;
    } else if (a == "--ms" && i + 1 < argc) {
      o.ms = std::max(10, std::atoi(argv[++i]));
    } else if (a == "latency" || a == "scaling" || a == "switches") {
      o.mode = a;
    } else {
      fprintf(stderr, "usage: %s [latency|scaling|switches] [--cpus LIST] [--reps N] [--count N] [--ms N]\n",
              argv[0]);
      return 2;
    }
  }
  if (o.mode == "switches" && !countGiven) o.count = 100000;
  if (o.mode == "scaling" && o.reps == 5) o.reps = 3;
  if (o.cpus.empty()) {
    // Each placement in a process of its own, so that every thread of the
    // library is made under it.
    const std::vector<int> cpus = AllowedCpus();
    std::vector<std::string> placements;
    if (cpus.size() >= 2) placements.push_back(std::to_string(cpus[0]) + "," + std::to_string(cpus[1]));
    placements.push_back(std::to_string(cpus[0]));
    for (const auto& p : placements) {
      fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) {
        std::vector<std::string> args(argv, argv + argc);
        args.push_back("--cpus");
        args.push_back(p);
        std::vector<char*> v;
        for (auto& s : args) v.push_back(s.data());
        v.push_back(nullptr);
        execv("/proc/self/exe", v.data());
        _exit(127);
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    }
    return 0;
  }
  if (!Pin(o.cpus)) {
    perror("sched_setaffinity");
    return 1;
  }
  printf("%s on CPUs %s (%u online)\n", o.mode.c_str(), Placement().c_str(), unsigned(sysconf(_SC_NPROCESSORS_ONLN)));
  if (o.mode == "scaling") return Scaling(o);
  if (o.mode == "switches") return SwitchCount(o);
  return Latency(o);
}
