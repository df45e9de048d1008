// The demo's streaming (skarp-host frame --churn), as an engine
// streams a world while the player moves: every frame a wave of renderers
// streams in ahead of the camera (LOD groups registered, instances
// allocated, renderer data written, draw batches created) and the wave that
// has lived its frames streams out (its draw instances removed, which
// removes the batches left empty; half its instances freed one by one, the
// rest by renderer group; its LOD groups freed). Lights and probes move,
// and decals are added and removed.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "city_decals.h"
#include "city_meshes.h"
#include "integration/batching_state.h"
#include "integration/instance_world.h"
#include "skarp/lighting.h"

namespace skarp::host::demo {

// Totals over the run.
struct ChurnCounts {
  int32_t wavesIn = 0, wavesOut = 0;
  int64_t renderersIn = 0, instancesIn = 0, lodGroupsIn = 0;
  int64_t instancesFreedOneByOne = 0, renderersFreedByGroup = 0, lodGroupsFreed = 0;
  int64_t drawInstancesRemoved = 0, drawBatchesRemoved = 0;
  int64_t decalsReplaced = 0;
};

class ChurnStage {
 public:
  // Waves of about `waveInstances` instances over the city's meshes; the
  // stage moves the lights and probes in place and replaces decals of the
  // decal stage.
  ChurnStage(int32_t waveInstances, uint32_t seed, const std::vector<ConvertedMesh>& meshes, InstanceWorld& world,
             BatchingState& batching, CityDecals& decals, std::vector<LightRecord>& lights,
             std::vector<ProbeRecord>& probes);
  ~ChurnStage();
  ChurnStage(const ChurnStage&) = delete;
  ChurnStage& operator=(const ChurnStage&) = delete;

  // The oldest wave streams out once it has lived its frames, a new one
  // streams in around `ahead`; lights, probes and decals change. The draw
  // offsets must be assigned again afterwards.
  // `uploads` receives the first transform upload of the wave that streamed in.
  void Frame(int32_t frame, float3 ahead, TransformUploadList& uploads);

  const ChurnCounts& Counts() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace skarp::host::demo
