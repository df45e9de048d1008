// A request's draws read back, and what they must be: the debug check an
// engine runs on a culling request's output in a checking build. Reading
// back turns every direct and indirect command and its visible list into
// the instances it draws; the reference computes the same list straight
// from the culling bytes, the draw instances and the batch rules, without
// the bins, the layout or the emission. The two lists must be equal.
//
//   if (DrawnInstances(sources, result) != ReferenceDrawnInstances(sources, tables, result)) ...
#pragma once
#include <compare>
#include <cstdint>
#include <vector>

#include "culling_requests.h"
#include "draw_pipeline.h"

namespace skarp::host {

// One drawn instance as the commands say it: the instance, the batch, and
// what its command carries (flags, split mask) and the GPU instance word.
struct DrawnInstance {
  InstanceHandle instance;
  int32_t batch;
  int32_t flags;
  int32_t splitMask;
  int32_t gpuWord;
  auto operator<=>(const DrawnInstance&) const = default;
};

// The batch of every direct and every indirect command, from the layout's
// numbering.
struct CommandBatches {
  std::vector<int32_t> direct, indirect;
};
CommandBatches BatchesOfCommands(const DrawSources& sources, const DrawResult& result);

// Every instance the result's commands draw, read back from the commands
// and visible lists (GPU index -> handle through kindBaseIndices), sorted.
std::vector<DrawnInstance> DrawnInstances(const DrawSources& sources, const DrawResult& result);

// What the commands must draw, computed straight from the culling bytes,
// the draw instances and the batch rules, sorted.
std::vector<DrawnInstance> ReferenceDrawnInstances(const DrawSources& sources, const CullingTables& tables,
                                                   const DrawResult& result);

// The split statistics of a request made with statistics on, added up
// from what its commands draw (`drawn`, as DrawnInstances reads it): per
// split, the commands whose split mask names it, the instances drawn into
// it and their primitives by each batch's topology and index count
// (wrapping like the library's 32-bit counters).
std::vector<SplitStatistics> ReferenceSplitStatistics(const DrawSources& sources, const DrawResult& result,
                                                      const std::vector<DrawnInstance>& drawn);

}  // namespace skarp::host
