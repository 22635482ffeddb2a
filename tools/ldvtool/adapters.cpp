// adapters.cpp - the simulated adapters for ldvtool's demo and simulate.
#include "adapters.h"

#include <cstdio>

#include "sim/lps_adapter.h"
#include "sim/slta_adapter.h"

namespace ldvtool {

// Ties the simulated adapters to ldvtool: builds one of two kinds behind a common base, turns
// recorded line traffic into chunks and prints the counters. Chunks keep the record's order, with
// times changed from microseconds to milliseconds as fractions, so 1500 becomes 1.5.
std::vector<Chunk> ChunksOf(const std::vector<sim::LineChunk>& record) {
  std::vector<Chunk> out;
  for (const auto& c : record)
    out.push_back(Chunk{c.direction == sim::Direction::kHostToAdapter ? Side::kHost : Side::kAdapter,
                        static_cast<double>(c.timeUs) / 1000.0, "", c.bytes});
  return out;
}

// The caller owns the adapter. The same lps value must go to PrintCounters, which cannot tell the
// kind from the counters.
std::unique_ptr<sim::LineAdapter> MakeAdapter(bool lps, std::shared_ptr<sim::NiModel> model) {
  if (lps) return std::make_unique<sim::LpsAdapter>(std::move(model));
  return std::make_unique<sim::SltaAdapter>(std::move(model));
}

void PrintCounters(const sim::LineCounters& c, bool lps) {
  std::printf("Adapter counters: %llu bytes in, %llu bytes out, %llu frames received, %llu sent",
              static_cast<unsigned long long>(c.bytesIn), static_cast<unsigned long long>(c.bytesOut),
              static_cast<unsigned long long>(c.framesReceived), static_cast<unsigned long long>(c.framesSent));
  // The line begun above has no newline yet; each branch adds the counters of its kind and ends
  // it.
  if (lps)
    std::printf(", %llu ACK / %llu NAK sent, %llu resends\n", static_cast<unsigned long long>(c.acksSent),
                static_cast<unsigned long long>(c.naksSent), static_cast<unsigned long long>(c.resends));
  else
    std::printf(", %llu requests received, %llu go-aheads sent, %llu announcements\n",
                static_cast<unsigned long long>(c.requestsReceived), static_cast<unsigned long long>(c.goAheadsSent),
                static_cast<unsigned long long>(c.announcements));
}

}  // namespace ldvtool
