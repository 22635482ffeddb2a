// ldvd's MQTT bridge: messages per second from one simulated native
// interface through a real Mosquitto broker to a subscriber, the daemon's
// CPU per message, the latency adapter -> subscriber beside adapter ->
// local client for the same messages, and a local client's round trip with
// the broker up and stopped (the bridge must not slow the local clients).
// Daemon, broker and this program share the machine; pin them with taskset
// to state a placement.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "mqtt/broker.h"

using namespace mqtttest;
using ldvdtest::Numbered;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t CpuNs(pid_t pid) {
  std::uint64_t total = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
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

std::size_t RxCount(Client& sub, const std::string& topic) { return sub.On(topic).size(); }

void BM_ThroughBroker(benchmark::State& state) {
  // (the broker's default keeps at most 1000 QoS 1 messages for a subscriber)
  Broker broker("allow_anonymous true\nmax_queued_messages 0\n");
  broker.Start();
  Client sub(broker.Port(), "bench-sub");
  sub.Subscribe("velmor/b/lon1/rx", int(state.range(0)));
  ldvdtest::Daemon d(SiteArgs(broker.Url(), "b", {"--mqtt-qos-rx", std::to_string(state.range(0))}));
  if (!d.WaitLog("connected to the broker") || !d.WaitLog("open (Neuron ID")) return state.SkipWithError("no daemon");
  auto c = d.Connect("lon1");
  std::uint64_t messages = 0, cpu = 0;
  double seconds = 0;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    constexpr std::uint32_t kBatch = 5000, kWindow = 32;
    const std::size_t base = RxCount(sub, "velmor/b/lon1/rx");
    const std::uint64_t before = CpuNs(d.Pid());
    const auto start = Clock::now();
    std::uint32_t sent = 0, got = 0;
    while (got < kBatch) {
      while (sent < kBatch && sent - got < kWindow) c->SendMessage(Numbered(1, seq + sent++, 22));
      if (!c->NextNotKeepalive()) return state.SkipWithError("lost");
      ++got;
    }
    if (!sub.WaitFor([&](const auto& all) { return all.size() >= base + kBatch; }, std::chrono::seconds(60)))
      return state.SkipWithError("the subscriber did not get them all");
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    cpu += CpuNs(d.Pid()) - before;
    messages += kBatch;
    seq += kBatch;
  }
  state.counters["msg_per_s"] = double(messages) / seconds;
  state.counters["daemon_cpu_us_per_msg"] = double(cpu) / 1000.0 / double(messages);
}
BENCHMARK(BM_ThroughBroker)->Arg(0)->Arg(1)->ArgName("qos")->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One message at a time: the same arrival timed at the local client and at
// the subscriber.
void BM_AddedLatency(benchmark::State& state) {
  Broker broker;
  broker.Start();
  Client sub(broker.Port(), "bench-lat");
  sub.Subscribe("velmor/l/lon1/rx", 1);
  ldvdtest::Daemon d(SiteArgs(broker.Url(), "l"));
  if (!d.WaitLog("connected to the broker") || !d.WaitLog("open (Neuron ID")) return state.SkipWithError("no daemon");
  auto c = d.Connect("lon1");
  std::vector<double> local, viaBroker;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    const std::size_t base = RxCount(sub, "velmor/l/lon1/rx");
    const auto t0 = Clock::now();
    c->SendMessage(Numbered(1, seq++, 22));
    if (!c->NextNotKeepalive()) return state.SkipWithError("lost");
    const auto t1 = Clock::now();
    if (!sub.WaitFor([&](const auto& all) { return all.size() > base; }, std::chrono::seconds(10)))
      return state.SkipWithError("lost on the broker");
    const auto t2 = Clock::now();
    local.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    viaBroker.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
  }
  state.counters["local_p50_us"] = Percentile(local, 0.5);
  state.counters["broker_p50_us"] = Percentile(viaBroker, 0.5);
  state.counters["broker_p99_us"] = Percentile(viaBroker, 0.99);
  state.counters["added_p50_us"] = Percentile(viaBroker, 0.5) - Percentile(local, 0.5);
}
BENCHMARK(BM_AddedLatency)->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A local client's round trip with the broker up (arg 1) and stopped (0).
void BM_LocalRoundTrip(benchmark::State& state) {
  Broker broker;
  broker.Start();
  ldvdtest::Daemon d(SiteArgs(broker.Url(), "p"));
  if (!d.WaitLog("connected to the broker") || !d.WaitLog("open (Neuron ID")) return state.SkipWithError("no daemon");
  if (state.range(0) == 0) {
    broker.Stop();
    d.WaitLog("lost the broker");
  }
  auto c = d.Connect("lon1");
  std::vector<double> rtt;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    c->SendMessage(Numbered(1, seq++, 22));
    if (!c->NextNotKeepalive()) return state.SkipWithError("lost");
    rtt.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.counters["p50_us"] = Percentile(rtt, 0.5);
  state.counters["p99_us"] = Percentile(rtt, 0.99);
}
BENCHMARK(BM_LocalRoundTrip)->Arg(1)->Arg(0)->ArgName("broker_up")->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
