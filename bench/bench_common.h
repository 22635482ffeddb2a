// bench_common.h - what the Google Benchmark programs share: the placement
// they print and pin to, repetitions reported as min/median/max, and the
// process's CPU time.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// Pins the calling thread, and so every thread and process it starts from
// here on, to `cpus`; the old mask comes back at the end of the scope.
class Pinned {
 public:
  explicit Pinned(const std::vector<int>& cpus) {
    sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    ok_ = sched_setaffinity(0, sizeof set, &set) == 0;
  }
  ~Pinned() { sched_setaffinity(0, sizeof old_, &old_); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  bool ok() const { return ok_; }

 private:
  cpu_set_t old_;
  bool ok_ = false;
};

// The CPUs this process may run on, as "0,1,5".
inline std::string Placement() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (!CPU_ISSET(i, &set)) continue;
    if (!cpus.empty()) cpus += ',';
    cpus += std::to_string(i);
  }
  return cpus + " (" + std::to_string(CPU_COUNT(&set)) + " CPUs; pin with taskset -c LIST)";
}

// Printed in the context block above the results.
inline void AddPlacement() { benchmark::AddCustomContext("cpus", Placement()); }

// Three repetitions of a benchmark, each figure reported as min, median and
// max over them (beside Google Benchmark's mean and deviation); for
// BENCHMARK(...)->Apply(bench::MinMedianMax). --benchmark_repetitions=N
// changes the count.
inline void MinMedianMax(benchmark::internal::Benchmark* b) {
  b->Repetitions(3)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); })
      ->ReportAggregatesOnly(true);
}

inline double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The ids of this process's threads.
inline std::vector<pid_t> Tasks() {
  std::vector<pid_t> tasks;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') tasks.push_back(pid_t(std::atoi(e->d_name)));
    closedir(d);
  }
  std::sort(tasks.begin(), tasks.end());
  return tasks;
}

// The thread that `start` made (the first new one), or 0.
template <class F>
pid_t NewThreadOf(F&& start) {
  const std::vector<pid_t> before = Tasks();
  start();
  for (pid_t t : Tasks())
    if (!std::binary_search(before.begin(), before.end(), t)) return t;
  return 0;
}

// CPU seconds that thread `tid` of this process has run (0 when gone).
inline double ThreadCpuSeconds(pid_t tid) {
  if (tid == 0) return 0;
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  double ns = 0;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    if (std::fscanf(f, "%lf", &ns) != 1) ns = 0;
    std::fclose(f);
  }
  return ns / 1e9;
}

}  // namespace bench
