// adapters.h - the simulated adapters as demo and simulate use them.
#pragma once

#include <memory>
#include <vector>

#include "ladder.h"
#include "sim/line_adapter.h"

namespace ldvtool {

// The adapter's line record as ladder chunks.
std::vector<Chunk> ChunksOf(const std::vector<sim::LineChunk>& record);

std::unique_ptr<sim::LineAdapter> MakeAdapter(bool lps, std::shared_ptr<sim::NiModel> model);

// One "Adapter counters: ..." line.
void PrintCounters(const sim::LineCounters& c, bool lps);

}  // namespace ldvtool
