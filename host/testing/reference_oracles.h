// Straightforward references the kernels' results are checked against,
// and the readers that turn a request's output back into drawn instances.
// Tests and the demo compare the two.
//
//   const std::vector<DrawnInstance> drawn = DrawnInstances(sources, result);
//   EXPECT_EQ(drawn, ReferenceDrawnInstances(sources, tables, result));
#pragma once
#include <compare>
#include <cstdint>
#include <vector>

#include "integration/culling_requests.h"
#include "integration/draw_pipeline.h"

namespace skarp::host {

// The split mask of one box, evaluated plane by plane and split by split
// from the request's own planes and the set-up's receiver planes and
// cascade spheres: a straightforward reference for CullingJob.
uint32_t ReferenceSplitMask(const CullingRequest& request, const CullingSetup& setup, const AABB& box,
                            bool withSpheres = true);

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

}  // namespace skarp::host
