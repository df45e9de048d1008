// skarp-host batching: a streamed level. Each round a wave of renderers
// (props on meshes with sub-meshes and mesh-LOD chains, some lightmapped,
// some on their own layer) is registered and batched, the oldest wave still
// loaded is unloaded again, and the batches are laid out for drawing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "commands.h"
#include "flags.h"
#include "integration/batching_state.h"

namespace skarp::host::demo {

namespace {

constexpr int kMeshes = 60, kMaterials = 24;

// Meshes and materials come out the same for each wave, ids included; just the renderers depend on
// the random numbers. The generator is passed by reference and runs on from wave to wave, so waves
// differ while a fixed seed keeps a run repeatable.
Scene Wave(std::mt19937& random, int renderers, EntityId firstGroup, int32_t wave) {
  Scene scene;
  for (int m = 0; m < kMeshes; ++m) {
    scene.meshes.push_back({.id = 100 + m, .subMeshCount = 1 + m % 3, .lodLevels = m % 2 == 0 ? 3 : 0});
  }
  for (int j = 0; j < kMaterials; ++j) {
    // By j % 6: remainders 0 to 3 give 4, remainder 4 gives 5 and remainder 5 gives 0.
    const uint32_t packed = j % 6 == 5 ? 0u : j % 6 == 4 ? 4u | 1u : 4u;  // some not indirect, some per group
    scene.materials.push_back({.id = 500 + j, .packed = packed});
  }
  for (int i = 0; i < renderers; ++i) {
    const int mesh = int(random() % kMeshes);
    SceneRenderer r{.group = firstGroup + i, .mesh = mesh};
    // One material per sub-mesh, so this count has to follow subMeshCount above: mesh 5 gets 1 + 5
    // % 3 = 3.
    for (int k = 0; k < 1 + mesh % 3; ++k) r.materials.push_back(int(random() % kMaterials));
    r.layer = random() % 10 == 0 ? 8 : 0;
    // The wave number is the tag by which RunBatching finds a wave's draw instances again to
    // unload them.
    r.rangeValue = wave;
    r.lightmapIndex = random() % 4 == 0 ? int32_t(random() % 16) : 0xFFFF;
    r.packed = (1u << 10) | (1u << 12);
    // The limit is drawn anew at each test: the first test passes for any draw and the fourth for
    // none, which gives 1 to 3 instances.
    for (int n = 0; n < 1 + int(random() % 3); ++n) r.instances.push_back(Translation(float(i), 0, float(n)));
    scene.renderers.push_back(std::move(r));
  }
  return scene;
}

double Milliseconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

int RunBatching(Library& library, const Command& command, int argc, char** argv) {
  long renderers = 20000, rounds = 6, loaded = 3;
  Variant variant = Variant::Dispatch;
  Flags flags(command);
  flags.Number("--renderers", 1, 1 << 20, &renderers)
      .Number("--rounds", 1, 1000, &rounds)
      .Number("--loaded", 1, 1000, &loaded)
      .Choice("--variant", &variant);
  if (!flags.Parse(argc, argv)) return 2;
  if (!VariantRunsHere(library, command, variant)) return 1;
  std::mt19937 random(3);
  // The material messages of draw batch construction, counted and not printed.
  MessageCounter messages(false);
  BatchingState state({.registrationCapacity = 256, .variant = variant});
  // A wave of zero renderers carries just the meshes and materials, whose ids the later waves
  // repeat, and takes nothing from the generator.
  state.Register(Wave(random, 0, 0, 0));
  std::printf("%ld renderers per wave, %ld waves loaded at most, variant %s\n", renderers, loaded, VariantName(variant));
  std::printf("round  draw instances  batches  ranges  create ms  unload ms  layout ms  logged\n");
  InstanceHandle nextHandle = 0;
  for (long round = 0; round < rounds; ++round) {
    const int32_t wave = int32_t(round);
    // Group ids of different waves do not overlap: with 20000 renderers, round 2 starts at 40001.
    const Scene scene = Wave(random, int(renderers), EntityId(1 + renderers * round), wave);
    RendererGroupArrays arrays(scene);
    std::vector<InstanceHandle> handles(arrays.InstanceSlotCount());
    // Even handles, counted on across rounds, so an unloaded wave's handles are not given out
    // again.
    for (InstanceHandle& h : handles) h = 2 * nextHandle++;
    auto start = std::chrono::steady_clock::now();
    state.CreateDrawBatches(arrays, handles);
    const double createMs = Milliseconds(start);

    // Unload the oldest wave: its draw instances are those in its draw range(s).
    double unloadMs = 0;
    // The new wave is already in, so with 3 loaded, round 3 holds four waves until wave 0 goes.
    if (round >= loaded) {
      const int32_t unloaded = wave - int32_t(loaded);
      std::vector<int32_t> positions;
      // Positions are collected in ascending order and before the clock starts, so the scan is not
      // part of the unload time.
      for (int32_t p = 0; p < state.drawInstances.Length(); ++p) {
        if (state.drawInstances[p].key.range.rangeValue == unloaded) positions.push_back(p);
      }
      start = std::chrono::steady_clock::now();
      state.RemoveDrawInstanceIndices(positions);
      unloadMs = Milliseconds(start);
    }
    start = std::chrono::steady_clock::now();
    const std::vector<int32_t> order = state.AssignDrawOffsets();
    const double layoutMs = Milliseconds(start);
    // Reading and resetting in one step makes the count per round.
    const int32_t logged = std::exchange(messages.logs, 0);
    std::printf("%5ld  %14d  %7d  %6d  %9.2f  %9.2f  %9.2f  %6d\n", round, state.drawInstances.Length(),
                state.drawBatches.Length(), state.drawRanges.Length(), createMs, unloadMs, layoutMs, logged);
    // The batch laid out last must end where the draw instances end: offset 90 and count 10 fit a
    // total of 100.
    const DrawBatch* last = order.empty() ? nullptr : &state.drawBatches[order.back()];
    if (last && last->instanceOffset + last->instanceCount != state.drawInstances.Length()) {
      std::fprintf(stderr, "skarp-host: the batches' instance runs do not cover the draw instances\n");
      return 1;
    }
  }
  return 0;
}

}  // namespace

const Command kBatchingCommand = {"batching", "[--renderers N] [--rounds R] [--loaded W] [--variant auto|sse2|avx2]",
                                  &RunBatching};

}  // namespace skarp::host::demo
