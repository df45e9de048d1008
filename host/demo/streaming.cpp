/*
 * Keeps a moving window of small cities in the world to exercise adding and removing renderers.
 * Each Frame call first streams out the oldest wave if the window is full, then builds a new one
 * and registers its LOD groups, renderers, transforms and draw batches in that order. What the
 * wave will need for its removal is kept in a queue, so the city itself can be dropped at once.
 * Lights, probes and decals are changed afterwards, and the totals are added up along the way.
 */
#include "streaming.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_map>

#include "city.h"
#include "integration/vector_operations.h"

namespace skarp::host::demo {

namespace {

// A wave lives this many frames, so this many are in the world at once.
constexpr int32_t kWaveFrames = 4;
// Identifiers of the waves' renderer groups and LOD groups, apart from the
// city's (which count from 1 and from 1'000'000): a block of identifiers per
// wave, reused after kWaveBlocks waves.
constexpr EntityId kFirstWaveGroupID = 0x40000000, kFirstWaveLodGroupID = 0x60000000;
// 1024 blocks of 0x80000 span 0x20000000 identifiers, exactly the distance between the two first
// identifiers above, so renderer groups end below 0x60000000 where the LOD groups begin. A wave
// may hold at most 0x80000 of either, or it would run into the next block.
constexpr int32_t kWaveBlocks = 1024, kWaveBlockSize = 0x80000;

// What a wave needs when it streams out.
struct Wave {
  std::vector<InstanceHandle> handles;   // per instance slot
  std::vector<int32_t> rendererOfSlot;   // per instance slot
  std::vector<EntityId> rendererGroups;  // per renderer
  std::vector<EntityId> lodGroups;
  // Summed over the renderers on the way in and handed to FindDrawInstances on the way out.
  int64_t mostDrawInstances = 0;
};

// A small city of its own, its identifiers moved into the wave's block and
// its blocks to `origin`.
City WaveCity(int32_t instances, uint32_t seed, const std::vector<ConvertedMesh>& meshes, int32_t wave, float3 origin) {
  City city = BuildCity(instances, seed, meshes);
  // Wave 1025 gets block 1 again, which is free by then because waves live far fewer than 1024
  // frames.
  const EntityId block = (wave % kWaveBlocks) * kWaveBlockSize;
  std::unordered_map<EntityId, EntityId> lodGroupID;
  for (size_t g = 0; g < city.groups.size(); ++g) {
    LodGroup& group = city.groups[g];
    // The inner assignment runs first, so the map is keyed by the old identifier before group.id
    // is overwritten.
    group.id = lodGroupID[group.id] = kFirstWaveLodGroupID + block + static_cast<EntityId>(g);
    group.referencePoint = group.referencePoint + origin;
  }
  for (size_t r = 0; r < city.scene.renderers.size(); ++r) {
    SceneRenderer& renderer = city.scene.renderers[r];
    renderer.group = kFirstWaveGroupID + block + static_cast<EntityId>(r);
    // 0 means no LOD group and stays 0. Any other identifier must belong to a group of this city,
    // as at() throws on one the loop above has not entered.
    if (renderer.lodGroup != 0) renderer.lodGroup = lodGroupID.at(renderer.lodGroup);
    // Only the translation column moves; rotation and scale stay as built.
    for (float4x4& m : renderer.instances) m.c3 = {m.c3.x + origin.x, m.c3.y + origin.y, m.c3.z + origin.z, 1};
  }
  return city;
}

}  // namespace

struct ChurnStage::State {
  int32_t waveInstances;
  uint32_t seed;
  // The references are kept for the life of the stage, so what they refer to must outlive it.
  const std::vector<ConvertedMesh>& meshes;
  InstanceWorld& world;
  BatchingState& batching;
  CityDecals& decals;
  std::vector<LightRecord>& lights;
  std::vector<ProbeRecord>& probes;
  // Copies taken at construction, one per light and probe. The live vectors must not grow later,
  // since they are walked with the same index.
  const std::vector<LightRecord> lightsAtStart;
  const std::vector<ProbeRecord> probesAtStart;
  std::deque<Wave> waves;
  int32_t nextWave = 0;
  ChurnCounts counts;

  void StreamIn(float3 ahead, TransformUploadList& uploads);
  void StreamOut(const Wave& wave);
  void MoveLightsAndProbes(int32_t frame);
};

void ChurnStage::State::StreamIn(float3 ahead, TransformUploadList& uploads) {
  const int32_t number = nextWave++;
  // The wave's number shifts the seed, so a run with the same seed builds the same sequence of
  // waves.
  const City city = WaveCity(waveInstances, seed + 7919u * static_cast<uint32_t>(number), meshes, number, ahead);
  const RendererGroupArrays arrays(city.scene);
  Wave wave;
  wave.rendererOfSlot = city.rendererOfSlot;
  for (const SceneRenderer& r : city.scene.renderers) {
    wave.rendererGroups.push_back(r.group);
    wave.mostDrawInstances += MostDrawInstances(city.scene, r);
  }
  for (const LodGroup& g : city.groups) wave.lodGroups.push_back(g.id);
  // The LOD groups go in before the renderers that name them.
  world.AddLodGroups(city.groups);
  wave.handles = world.AddRenderers(arrays);
  // The GPU has not seen these instances: (current, previous) pairs.
  world.UploadTransforms(wave.handles, arrays.localToWorldMatrices, uploads, true);
  batching.CreateDrawBatches(arrays, wave.handles);
  counts.wavesIn += 1;
  counts.renderersIn += arrays.RendererCount();
  counts.instancesIn += arrays.InstanceSlotCount();
  counts.lodGroupsIn += static_cast<int64_t>(city.groups.size());
  waves.push_back(std::move(wave));
}

// Takes the wave out in the reverse direction: draw instances first, while the handles still
// belong to the wave, then the instances, and last the LOD groups they referred to.
void ChurnStage::State::StreamOut(const Wave& wave) {
  const std::vector<int32_t> positions = batching.FindDrawInstances(wave.handles, wave.mostDrawInstances);
  const int32_t batchesBefore = batching.drawBatches.Length();
  batching.RemoveDrawInstanceIndices(positions);
  counts.drawInstancesRemoved += static_cast<int64_t>(positions.size());
  counts.drawBatchesRemoved += batchesBefore - batching.drawBatches.Length();

  // The first half of the renderers go instance by instance, the others as groups.
  const int32_t half = static_cast<int32_t>(wave.rendererGroups.size() / 2);
  std::vector<InstanceHandle> oneByOne;
  for (size_t slot = 0; slot < wave.handles.size(); ++slot) {
    if (wave.rendererOfSlot[slot] < half) oneByOne.push_back(wave.handles[slot]);
  }
  world.FreeInstances(oneByOne);
  const std::vector<EntityId> groups(wave.rendererGroups.begin() + half, wave.rendererGroups.end());
  world.FreeRendererGroups(groups);
  world.FreeLodGroups(wave.lodGroups);
  counts.wavesOut += 1;
  counts.instancesFreedOneByOne += static_cast<int64_t>(oneByOne.size());
  counts.renderersFreedByGroup += static_cast<int64_t>(groups.size());
  counts.lodGroupsFreed += static_cast<int64_t>(wave.lodGroups.size());
}

// Lights circle around where they started, probes bob up and down.
void ChurnStage::State::MoveLightsAndProbes(int32_t frame) {
  // Positions come from the frame number and the starting records, not from the last position, so
  // rounding errors do not add up. The index shifts the phase to keep neighbours from moving in
  // step.
  const float t = static_cast<float>(frame);
  for (size_t i = 0; i < lights.size(); ++i) {
    const float phase = 0.1f * t + static_cast<float>(i);
    const float4& start = lightsAtStart[i].localToWorld[3];
    lights[i].localToWorld[3] = {start.x + 3 * std::sin(phase), start.y, start.z + 3 * std::cos(phase), 1};
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    const float lift = std::sin(0.05f * t + static_cast<float>(i));
    const ProbeRecord& start = probesAtStart[i];
    probes[i].center = {start.center.x, start.center.y + lift, start.center.z};
    // The centre and the matrix get the same lift, so the two stay in agreement.
    probes[i].localToWorld[3] = {start.localToWorld[3].x, start.localToWorld[3].y + lift, start.localToWorld[3].z, 1};
  }
}

// The lists below follow the order of State's members: lights and probes appear twice, first bound
// as references to the live vectors, then copied as the starting records.
ChurnStage::ChurnStage(int32_t waveInstances, uint32_t seed, const std::vector<ConvertedMesh>& meshes,
                       InstanceWorld& world, BatchingState& batching, CityDecals& decals,
                       std::vector<LightRecord>& lights, std::vector<ProbeRecord>& probes)
    : state_(new State{std::max(waveInstances, 1), seed, meshes, world, batching, decals, lights, probes, lights, probes}) {}

ChurnStage::~ChurnStage() = default;

void ChurnStage::Frame(int32_t frame, float3 ahead, TransformUploadList& uploads) {
  State& s = *state_;
  // Frames 0 to 3 only add waves; the fifth call removes the first one before adding its own, so
  // at most four are present.
  if (static_cast<int32_t>(s.waves.size()) >= kWaveFrames) {
    s.StreamOut(s.waves.front());
    s.waves.pop_front();
  }
  s.StreamIn(ahead, uploads);
  s.MoveLightsAndProbes(frame);
  // About one in fifty, but at least one while there are any: 500 decals replace 10, 10 replace 1,
  // and 0 replace none.
  const int32_t replaced = std::min(s.decals.Count(), std::max(1, s.decals.Count() / 50));
  s.decals.Replace(frame, replaced);
  s.counts.decalsReplaced += replaced;
}

const ChurnCounts& ChurnStage::Counts() const { return state_->counts; }

}  // namespace skarp::host::demo
