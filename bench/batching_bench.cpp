// Draw batching: CreateDrawBatches over renderers with two material slots on
// meshes with two sub-meshes and three mesh-LOD levels (six draw instances
// per renderer), then RemoveDrawInstanceIndices of a random 10% of the draw
// instances. Thread CPU time per draw instance from 10k to 1M renderers,
// against the same grouping written with std::unordered_map and std::vector
// (reference_ns, and ratio = kernel / reference).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <cstring>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "integration/batching_state.h"

namespace {

using namespace skarp;
using host::BatchingState;
using host::RendererGroupArrays;
using host::Scene;

// Renderers share meshes and materials, as in a level: the batch count
// levels off and the cost per draw instance is the cost of grouping it.
constexpr int kMeshes = 50, kMaterials = 16, kLayers = 2;

// The fixed seed makes the scene depend on the renderer count alone. Renderers refer to meshes and
// materials by position, not by id.
Scene BenchScene(int renderers) {
  Scene scene;
  for (int m = 0; m < kMeshes; ++m) scene.meshes.push_back({.id = 1 + m, .subMeshCount = 2, .lodLevels = 3});
  for (int j = 0; j < kMaterials; ++j) {
    // Materials 0 and 8 get 6 and the rest 4: bit 2 is set in all, so Reference::Create keeps
    // indirectCapable at 1, and bit 1 varies the draw flags.
    scene.materials.push_back({.id = 1000 + j, .packed = j % 8 == 0 ? 4u | 2u : 4u});
  }
  std::mt19937 random(42);
  for (int i = 0; i < renderers; ++i) {
    const int material = int(random() % kMaterials);
    scene.renderers.push_back({.group = 1 + i,
                               .mesh = int(random() % kMeshes),
                               .materials = {material, (material + 1) % kMaterials},
                               .layer = int(random() % kLayers),
                               .instances = {host::Translation(float(i), 0, 0)}});
  }
  return scene;
}

struct Fixture {
  Scene scene;
  std::unique_ptr<RendererGroupArrays> arrays;
  std::vector<int32_t> removals;  // ascending positions, 10% of the draw instances
};

// Builds the input for a size once and keeps it, since the library may call a benchmark function
// several times. The map has no lock, so calls must come from one thread at a time.
const Fixture& FixtureFor(int renderers) {
  static std::unordered_map<int, std::unique_ptr<Fixture>> fixtures;
  auto& fixture = fixtures[renderers];
  if (!fixture) {
    fixture = std::make_unique<Fixture>();
    fixture->scene = BenchScene(renderers);
    fixture->arrays = std::make_unique<RendererGroupArrays>(fixture->scene);
    std::mt19937 random(7);
    std::bernoulli_distribution take(0.1);
    // Two slots times three levels give six positions per renderer, 6,000,000 at the largest size,
    // which fits an int. Counting up leaves the list ascending and free of duplicates, as
    // Reference::Remove requires.
    for (int32_t p = 0; p < 6 * renderers; ++p) {
      if (take(random)) fixture->removals.push_back(p);
    }
  }
  return *fixture;
}

// The benchmark thread's CPU time: the machine is shared, and every timed
// call runs on this thread alone.
double ThreadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// --- the same grouping with the standard containers ------------------------------------

uint32_t Step(uint32_t h, uint32_t v) { return h * 23 + v; }

struct RangeKeyHash {
  size_t operator()(const RangeKey& k) const {
    uint32_t h = 13;
    for (uint32_t v : {uint32_t(k.layer), k.rangeMask, uint32_t(k.motionMode), uint32_t(k.shadowCastingMode),
                       uint32_t(k.rangeFlag), uint32_t(k.rangeValue), uint32_t(k.indirectCapable)}) {
      h = Step(h, v);
    }
    return h;
  }
};
struct DrawKeyHash {
  size_t operator()(const DrawKey& k) const {
    uint32_t h = 13;
    for (uint32_t v : {k.meshID, uint32_t(k.subMeshIndex), uint32_t(k.meshLod), k.materialID, uint32_t(k.drawFlags),
                       uint32_t(k.exclusiveGroupID), uint32_t(RangeKeyHash()(k.range)), uint32_t(k.batchKey),
                       uint32_t(k.lightmapIndex)}) {
      h = Step(h, v);
    }
    return h;
  }
};
template <class Key>
struct BytesEqual {
  // Compares the whole object, any padding included, while the hashes read named fields. Keys with
  // equal bytes therefore hash alike, as unordered_map needs.
  bool operator()(const Key& a, const Key& b) const { return std::memcmp(&a, &b, sizeof(Key)) == 0; }
};

// The two hashes map a key to its position in ranges or batches, and must change together with
// those vectors. A range's drawCount is its number of batches, a batch's instanceCount its number
// of draw instances.
struct Reference {
  std::unordered_map<EntityId, uint32_t> meshes, materials;
  std::unordered_map<RangeKey, int32_t, RangeKeyHash, BytesEqual<RangeKey>> rangeHash;
  std::unordered_map<DrawKey, int32_t, DrawKeyHash, BytesEqual<DrawKey>> batchHash;
  std::vector<DrawRange> ranges;
  std::vector<DrawBatch> batches;
  std::vector<DrawInstance> instances;

  explicit Reference(const Scene& scene) {
    for (size_t m = 0; m < scene.meshes.size(); ++m) meshes[scene.meshes[m].id] = uint32_t(m + 1);
    for (size_t j = 0; j < scene.materials.size(); ++j) materials[scene.materials[j].id] = uint32_t(j + 1);
  }

  void Create(const RendererGroupArrays& a) {
    for (int32_t i = 0; i < a.RendererCount(); ++i) {
      const int32_t m = a.meshIndex[i];
      const int32_t levels = a.meshLodInfo[m].levelCount;
      RangeKey rangeKey{};
      rangeKey.layer = uint8_t(a.layer[i]);
      rangeKey.indirectCapable = 1;
      // The range key is part of each draw key, so all materials must be folded in before the
      // first batch lookup; one material without bit 2 clears the flag for the whole renderer.
      for (int32_t k = 0; k < a.materialsCount[i]; ++k) {
        rangeKey.indirectCapable &= (a.packedMaterialData[a.materialIndex[a.materialsOffset[i] + k]] >> 2) & 1;
      }
      auto [range, newRange] = rangeHash.try_emplace(rangeKey, int32_t(ranges.size()));
      if (newRange) ranges.push_back({rangeKey, 0, 0});
      for (int32_t k = 0; k < a.materialsCount[i]; ++k) {
        const int32_t material = a.materialIndex[a.materialsOffset[i] + k];
        const uint32_t packed = a.packedMaterialData[material];
        // A mesh with a level count of 0 still gets one draw instance per slot, at level 0.
        for (int32_t l = 0; l < std::max(1, levels); ++l) {
          DrawKey key{};
          key.meshID = meshes[a.meshID[m]];
          key.subMeshIndex = k;
          key.meshLod = l;
          key.materialID = materials[a.materialID[material]];
          key.drawFlags = 0x60 | (packed & 2 ? 2 : 0);
          key.batchKey = 1;
          key.range = rangeKey;
          key.lightmapIndex = a.lightmapIndex[i];
          auto [batch, newBatch] = batchHash.try_emplace(key, int32_t(batches.size()));
          if (newBatch) {
            batches.push_back({key, 0, 0, 0, 0, 0, 0});
            ++ranges[range->second].drawCount;
          }
          ++batches[batch->second].instanceCount;
          instances.push_back({key, 2 * a.instancesOffset[i]});
        }
      }
    }
  }

  // Fills each hole with the last live instance, going from the highest position down so that the
  // instance moved in is never one still to be removed. With five instances and positions {1, 3},
  // instance 4 moves to 3, then from there to 1, leaving {0, 4, 2}. Positions must be ascending,
  // distinct and in range.
  void Remove(const std::vector<int32_t>& positions) {
    size_t last = instances.size() - 1;
    for (auto p = positions.rbegin(); p != positions.rend(); ++p) {
      auto batch = batchHash.find(instances[*p].key);
      const int32_t b = batch->second;
      if (--batches[b].instanceCount == 0) {
        auto range = rangeHash.find(batches[b].key.range);
        const int32_t r = range->second;
        if (--ranges[r].drawCount == 0) {
          // The moved range is re-pointed before the erase. When the emptied range is itself the
          // last, this writes its own entry, which the erase then drops; in the other order
          // operator[] would insert the dead key again.
          rangeHash[ranges.back().key] = r;
          rangeHash.erase(range);
          ranges[r] = ranges.back();
          ranges.pop_back();
        }
        // Runs after the range step, which still reads the key in batches[b].
        batchHash[batches.back().key] = b;
        batchHash.erase(batch);
        batches[b] = batches.back();
        batches.pop_back();
      }
      instances[*p] = instances[last--];
    }
    // If everything was removed, last has wrapped round and adding 1 gives 0.
    instances.resize(last + 1);
  }
};

// Each iteration times the kernel and then the reference on the same input,
// so that both see the same share of the machine; the iteration time is the
// kernel's.
struct Pair {
  double kernel = 0, reference = 0;
};

// With 0.06 s in total over 10 iterations of 60,000 draw instances, the result is 100 ns each. A
// ratio below 1 means the kernel took less time than the reference.
void Report(benchmark::State& state, const Pair& total, int64_t drawInstances) {
  const double n = double(state.iterations()) * double(drawInstances);
  state.counters["ns_per_draw_instance"] = 1e9 * total.kernel / n;
  state.counters["reference_ns"] = 1e9 * total.reference / n;
  state.counters["ratio"] = total.kernel / total.reference;
}

void CreateDrawBatches(benchmark::State& state) {
  const Fixture& fixture = FixtureFor(int(state.range(0)));
  Pair total;
  for (auto _ : state) {
    BatchingState batching({.registrationCapacity = 512});
    batching.Register(fixture.scene);
    double start = ThreadSeconds();
    batching.CreateDrawBatches(*fixture.arrays);
    const double kernel = ThreadSeconds() - start;
    // Built after the kernel's time is taken and before the clock is read again, so filling the id
    // maps is charged to neither.
    Reference reference(fixture.scene);
    start = ThreadSeconds();
    reference.Create(*fixture.arrays);
    total.reference += ThreadSeconds() - start;
    total.kernel += kernel;
    state.SetIterationTime(kernel);
  }
  Report(state, total, 6 * state.range(0));
}

// Removal uses up its input, so each iteration rebuilds both sides, with the building left
// untimed.
void RemoveDrawInstanceIndices(benchmark::State& state) {
  const Fixture& fixture = FixtureFor(int(state.range(0)));
  Pair total;
  for (auto _ : state) {
    BatchingState batching({.registrationCapacity = 512});
    batching.Register(fixture.scene);
    batching.CreateDrawBatches(*fixture.arrays);
    double start = ThreadSeconds();
    batching.RemoveDrawInstanceIndices(fixture.removals);
    const double kernel = ThreadSeconds() - start;
    Reference reference(fixture.scene);
    reference.Create(*fixture.arrays);
    start = ThreadSeconds();
    reference.Remove(fixture.removals);
    total.reference += ThreadSeconds() - start;
    total.kernel += kernel;
    state.SetIterationTime(kernel);
  }
  Report(state, total, int64_t(fixture.removals.size()));
}

// UseManualTime makes the library go by the SetIterationTime values, so the setup inside each
// iteration does not count.
#define BATCHING_SIZES ->Arg(10000)->Arg(100000)->Arg(1000000)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(CreateDrawBatches) BATCHING_SIZES;
BENCHMARK(RemoveDrawInstanceIndices) BATCHING_SIZES;

}  // namespace
