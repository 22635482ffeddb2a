// ldvd's MQTT bridge: messages per second from one and from ten simulated
// native interfaces (MIP/SIMn, a device of its own each) through a real
// Mosquitto broker to a subscriber, the daemon's CPU per message, the
// latency adapter -> subscriber beside adapter -> local client for the same
// messages, and a local client's round trip with the broker up and stopped
// (the bridge must not slow the local clients).
//
// Placement: the daemon, the broker and this program (its client threads
// and its subscriber) each run on CPUs of their own, set with
// sched_setaffinity before each is started (children inherit the mask):
// VELMOR_BENCH_CPUS=DAEMON/BROKER/BENCH, e.g. "2,3/4/5,6"; without it the
// first five CPUs this process may use, two, one and two. Every benchmark
// runs three times; figures are min/median/max.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>

#include "bench_common.h"
#include "mqtt/broker.h"

using namespace mqtttest;
using ldvdtest::Numbered;
using ldvdtest::SeqOf;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t CpuNs(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    std::uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

double Micros(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

// ---- placement ------------------------------------------------------------------------

struct Placement {
  std::vector<int> daemon, broker, bench;
};

std::vector<int> CpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) cpus.push_back(std::atoi(item.c_str()));
  return cpus;
}

std::string CpuText(const std::vector<int>& cpus) {
  std::string s;
  for (int c : cpus) s += (s.empty() ? "" : ",") + std::to_string(c);
  return s;
}

const Placement& ThePlacement() {
  static const Placement p = [] {
    Placement p;
    if (const char* env = std::getenv("VELMOR_BENCH_CPUS"); env && *env) {
      std::string text = env;
      const auto a = text.find('/'), b = text.find('/', a == std::string::npos ? a : a + 1);
      if (a != std::string::npos && b != std::string::npos) {
        p.daemon = CpuList(text.substr(0, a));
        p.broker = CpuList(text.substr(a + 1, b - a - 1));
        p.bench = CpuList(text.substr(b + 1));
      }
      return p;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::vector<int> all;
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &set)) all.push_back(i);
    if (all.size() >= 5) p.daemon = {all[0], all[1]}, p.broker = {all[2]}, p.bench = {all[3], all[4]};
    return p;
  }();
  return p;
}

bool PlacementOk() {
  const Placement& p = ThePlacement();
  return !p.daemon.empty() && !p.broker.empty() && !p.bench.empty();
}

std::string PlacementText() {
  const Placement& p = ThePlacement();
  return "daemon " + CpuText(p.daemon) + ", broker " + CpuText(p.broker) + ", bench " + CpuText(p.bench);
}

using bench::Pinned;

// True when every thread of `pid` may run only on `cpus`.
bool RunsOn(pid_t pid, const std::vector<int>& cpus) {
  std::error_code ec;
  bool any = false;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(pid_t(std::stoi(t.path().filename().string())), sizeof set, &set) != 0) continue;
    any = true;
    if (CPU_COUNT(&set) != int(cpus.size())) return false;
    for (int c : cpus)
      if (!CPU_ISSET(c, &set)) return false;
  }
  return any;
}

// The broker and the daemon, each started on its own CPUs.
struct Site {
  explicit Site(const std::string& broker = "") : broker(broker) { StartBroker(); }
  void StartBroker() {
    Pinned pin(ThePlacement().broker);
    broker.Start();
  }
  // A daemon on the broker under velmor/<base> with `count` interfaces
  // ni1..niN on MIP/SIM1..N.
  bool StartDaemon(const std::string& base, unsigned count, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--mqtt", broker.Url(), "--mqtt-base", "velmor/" + base, "--mqtt-client-id",
                                     "bench-" + base};
    args.insert(args.end(), more.begin(), more.end());
    for (unsigned i = 1; i <= count; ++i) args.push_back("ni" + std::to_string(i) + "=MIP/SIM" + std::to_string(i));
    {
      Pinned pin(ThePlacement().daemon);
      daemon = std::make_unique<ldvdtest::Daemon>(args);
    }
    if (!daemon->WaitLog("connected to the broker")) return false;
    for (unsigned i = 1; i <= count; ++i)
      if (!daemon->WaitLog("ni" + std::to_string(i) + ": MIP/SIM" + std::to_string(i) + " open")) return false;
    return RunsOn(daemon->Pid(), ThePlacement().daemon);
  }
  std::unique_ptr<Client> Subscriber(const std::string& id, const std::string& topic, int qos) {
    Pinned pin(ThePlacement().bench);
    auto c = std::make_unique<Client>(broker.Port(), id);
    c->Subscribe(topic, qos);
    return c;
  }
  Broker broker;
  std::unique_ptr<ldvdtest::Daemon> daemon;
};

// How many times `text` is in the daemon's log.
std::size_t LogCount(ldvdtest::Daemon& d, const std::string& text) {
  const std::string log = d.Log();
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// Waits until `text` is in the daemon's log more than `seen` times.
bool WaitMore(ldvdtest::Daemon& d, const std::string& text, std::size_t seen) {
  const auto end = Clock::now() + std::chrono::seconds(40);
  while (LogCount(d, text) <= seen)
    if (Clock::now() > end) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}

// Waits until the daemon has used less than 1 ms of CPU in 50 ms (what
// the bridge held for the broker has gone out).
void WaitIdle(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t before = CpuNs(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (CpuNs(pid) - before < 1000000) return;
  }
}

// ---- throughput -------------------------------------------------------------------------

// Each interface has a local client that keeps 32 messages in flight; the
// simulated device answers each with itself, and the answers reach the
// client and the broker's subscriber (which must get every one, in order
// per interface).
void BM_ThroughBroker(benchmark::State& state) {
  if (!PlacementOk()) return state.SkipWithError("needs five CPUs (or VELMOR_BENCH_CPUS=DAEMON/BROKER/BENCH)");
  const int qos = int(state.range(0));
  const unsigned count = unsigned(state.range(1));
  // (the broker's default keeps at most 1000 QoS 1 messages for a subscriber)
  Site site("allow_anonymous true\nmax_queued_messages 0\n");
  auto sub = site.Subscriber("bench-sub", "velmor/b/+/rx", qos);
  // A buffer for the whole run: the interfaces answer faster than the
  // broker acknowledges, and what the default buffer cannot hold would be
  // counted as overflow rather than measured.
  if (!site.StartDaemon("b", count, {"--mqtt-qos-rx", std::to_string(qos), "--mqtt-buffer", "1000000"}))
    return state.SkipWithError("no daemon, or not on its CPUs");
  Pinned pin(ThePlacement().bench);
  std::vector<std::unique_ptr<ldvdtest::RawClient>> clients;
  for (unsigned i = 1; i <= count; ++i) clients.push_back(site.daemon->Connect("ni" + std::to_string(i)));
  const std::uint32_t perIface = 20000 / count;
  std::uint64_t messages = 0, cpu = 0;
  double seconds = 0;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    constexpr std::uint32_t kWindow = 32;
    std::size_t base = 0;
    sub->WaitFor([&](const auto& all) { return base = all.size(), true; });
    const std::uint64_t before = CpuNs(site.daemon->Pid());
    const auto start = Clock::now();
    std::atomic<bool> lost{false};
    std::vector<std::thread> threads;
    for (auto& c : clients)
      threads.emplace_back([&, client = c.get()] {
        std::uint32_t sent = 0, got = 0;
        while (got < perIface && !lost) {
          while (sent < perIface && sent - got < kWindow) client->SendMessage(Numbered(1, seq + sent++, 22));
          if (!client->NextNotKeepalive()) lost = true;
          ++got;
        }
      });
    for (auto& t : threads) t.join();
    if (lost) return state.SkipWithError("a local client lost its answers");
    const std::size_t total = std::size_t(perIface) * count;
    if (!sub->WaitFor([&](const auto& all) { return all.size() >= base + total; }, std::chrono::seconds(20)))
      return state.SkipWithError("the subscriber did not get them all");
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += CpuNs(site.daemon->Pid()) - before;
    messages += total;
    // In order and complete on each interface's topic.
    for (unsigned i = 1; i <= count; ++i) {
      const auto got = sub->On("velmor/b/ni" + std::to_string(i) + "/rx");
      std::uint32_t next = seq;
      for (const auto& m : got)
        if (m.payload.size() == 22 && SeqOf(m.payload) >= seq) {
          if (SeqOf(m.payload) != next) return state.SkipWithError("out of order or lost on the broker");
          ++next;
        }
      if (next != seq + perIface) return state.SkipWithError("lost on the broker");
    }
    seq += perIface;
  }
  state.counters["msg_per_s"] = double(messages) / seconds;
  state.counters["daemon_cpu_us_per_msg"] = double(cpu) / 1000.0 / double(messages);
  state.SetLabel(PlacementText());
}
BENCHMARK(BM_ThroughBroker)
    ->ArgsProduct({{0, 1}, {1, 10}})
    ->ArgNames({"qos", "ifaces"})
    ->Iterations(1)
    ->Apply(bench::MinMedianMax)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- latency ------------------------------------------------------------------------------

// One message at a time: the same arrival timed at the local client and at
// the subscriber.
void BM_AddedLatency(benchmark::State& state) {
  if (!PlacementOk()) return state.SkipWithError("needs five CPUs (or VELMOR_BENCH_CPUS=DAEMON/BROKER/BENCH)");
  Site site;
  auto sub = site.Subscriber("bench-lat", "velmor/l/ni1/rx", 1);
  if (!site.StartDaemon("l", 1)) return state.SkipWithError("no daemon, or not on its CPUs");
  Pinned pin(ThePlacement().bench);
  auto c = site.daemon->Connect("ni1");
  std::vector<double> local, viaBroker;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    std::size_t base = 0;
    sub->WaitFor([&](const auto& all) { return base = all.size(), true; });
    const auto t0 = Clock::now();
    c->SendMessage(Numbered(1, seq++, 22));
    if (!c->NextNotKeepalive()) return state.SkipWithError("lost");
    const auto t1 = Clock::now();
    if (!sub->WaitFor([&](const auto& all) { return all.size() > base; }, std::chrono::seconds(10)))
      return state.SkipWithError("lost on the broker");
    const auto t2 = Clock::now();
    local.push_back(Micros(t0, t1));
    viaBroker.push_back(Micros(t0, t2));
  }
  state.counters["local_p50_us"] = Percentile(local, 0.5);
  state.counters["broker_p50_us"] = Percentile(viaBroker, 0.5);
  state.counters["broker_p99_us"] = Percentile(viaBroker, 0.99);
  state.counters["added_p50_us"] = Percentile(viaBroker, 0.5) - Percentile(local, 0.5);
  state.SetLabel(PlacementText());
}
BENCHMARK(BM_AddedLatency)->Iterations(2000)->Apply(bench::MinMedianMax)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A local client's round trip with the broker up and stopped, in
// alternating blocks on the same daemon (so that the load of the machine
// falls on both alike): up, stopped, up, stopped. After each restart of
// the broker the blocks wait until the daemon has reconnected and sent
// what it kept. A subscriber takes the messages while the broker is up.
void BM_LocalRoundTrip(benchmark::State& state) {
  if (!PlacementOk()) return state.SkipWithError("needs five CPUs (or VELMOR_BENCH_CPUS=DAEMON/BROKER/BENCH)");
  constexpr int kBlocks = 4, kPerBlock = 1500;
  Site site;
  if (!site.StartDaemon("p", 1)) return state.SkipWithError("no daemon, or not on its CPUs");
  std::vector<double> up, down;
  for (auto _ : state) {
    std::uint32_t seq = 0;
    for (int block = 0; block < kBlocks; ++block) {
      auto sub = site.Subscriber("bench-rtt", "velmor/p/ni1/rx", 1);
      WaitIdle(site.daemon->Pid());
      for (int arm = 0; arm < 2; ++arm) {
        std::vector<double>& into = arm == 0 ? up : down;
        Pinned pin(ThePlacement().bench);
        auto c = site.daemon->Connect("ni1");
        for (int i = 0; i < kPerBlock; ++i) {
          const auto t0 = Clock::now();
          c->SendMessage(Numbered(1, seq++, 22));
          if (!c->NextNotKeepalive()) return state.SkipWithError("lost");
          into.push_back(Micros(t0, Clock::now()));
        }
        if (arm == 0) {
          sub.reset();
          const std::size_t lost = LogCount(*site.daemon, "lost the broker");
          site.broker.Stop();
          if (!WaitMore(*site.daemon, "lost the broker", lost)) return state.SkipWithError("the daemon did not see the broker go");
        }
      }
      const std::size_t again = LogCount(*site.daemon, "connected again");
      site.StartBroker();
      if (!WaitMore(*site.daemon, "connected again", again))
        return state.SkipWithError("the daemon did not reconnect");
    }
  }
  const double upP50 = Percentile(up, 0.5), downP50 = Percentile(down, 0.5);
  state.counters["up_p50_us"] = upP50;
  state.counters["up_p99_us"] = Percentile(up, 0.99);
  state.counters["stopped_p50_us"] = downP50;
  state.counters["stopped_p99_us"] = Percentile(down, 0.99);
  // Below 1: faster with the broker stopped (goal: at least 0.9).
  state.counters["stopped_over_up_p50"] = downP50 / upP50;
  state.SetLabel(PlacementText());
}
BENCHMARK(BM_LocalRoundTrip)->Iterations(1)->Apply(bench::MinMedianMax)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::AddPlacement();
  benchmark::AddCustomContext("placement", PlacementText());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
