// skarp-host decals: decals on a few moving platforms seen by a camera that
// flies over them. Each frame the platforms turn, the decal transforms are
// re-cached (only moved decals are rebuilt) and the decals are culled into
// draw batches.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "commands.h"
#include "flags.h"
#include "integration/decal_system.h"

namespace skarp::host::demo {

namespace {

// Platforms stand on a grid four to a row, 40 units apart: platform 6 lands at x = 80, z = 40. The
// first three columns turn about y and the last holds the translation, so turning a platform
// leaves its centre in place.
float4x4 PlatformMatrix(int platform, float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  const float x = static_cast<float>(platform % 4) * 40.0f, z = static_cast<float>(platform / 4) * 40.0f;
  return {{c, 0, -s, 0}, {0, 1, 0, 0}, {s, 0, c, 0}, {x, 0, z, 1}};
}

int RunDecals(Library& library, const Command& command, int argc, char** argv) {
  long decalCount = 10000, frames = 8, threads = 2;
  Variant variant = Variant::Dispatch;
  Flags flags(command);
  flags.Number("--decals", 0, 1 << 22, &decalCount)
      .Number("--frames", 1, 100000, &frames)
      .Number("--threads", 1, kThreadIndexCount, &threads)
      .Choice("--variant", &variant);
  if (!flags.Parse(argc, argv)) return 2;
  if (!VariantRunsHere(library, command, variant)) return 1;
  // The flag's upper limit, 1 << 22, fits in 32 bits, so the cast loses nothing; zero decals is
  // accepted and skips the filling loops.
  const int32_t count = static_cast<int32_t>(decalCount);
  constexpr int kPlatforms = 16;

  DecalSystem system({.variant = variant, .threads = static_cast<int>(threads)});
  // The fixed seed repeats the same scene from run to run, which keeps timings comparable.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int32_t i = 0; i < count; ++i) {
    SceneTransform t;
    t.parent = PlatformMatrix(i % kPlatforms, 0);
    t.localPosition = {15 * unit(random), 0.5f * unit(random), 15 * unit(random)};
    // Half the turn angle, as a quaternion about y needs: the turn stays within one radian either
    // way.
    const float half = 0.5f * unit(random);
    t.localRotation = {0, std::sin(half), 0, std::cos(half)};
    // Scales along x and z run from 0.5 to 2.5, so they never reach zero or flip sign.
    t.localScale = {1.5f + unit(random), 1, 1.5f + unit(random)};
    system.Add(t);
    DecalArrays& decals = system.Arrays();
    decals.scaleModes[i] = i % 2;
    decals.layers[i] = i % 8;
    decals.drawDistances[i] = {40 + 20 * unit(random), 0.8f};
  }
  system.Transforms().ShuffleSortedOrder(1);

  std::printf("%d decals on %d platforms, %ld threads, variant %s\n", count, kPlatforms, threads, VariantName(variant));
  std::printf("frame  rebuilt  update ms  drawn  batches  prepare ms\n");
  for (long frame = 0; frame < frames; ++frame) {
    // Every other platform turns; the rest stand still and cost no rebuild.
    TransformScene& scene = system.Transforms();
    // Parents are written before the clock starts, so update ms leaves this loop out. In frame 0
    // the angle is 0 and the odd platforms get the same matrices as at setup.
    for (int32_t i = 0; i < count; ++i) {
      const int platform = i % kPlatforms;
      if (platform % 2 == 1) scene[i].parent = PlatformMatrix(platform, 0.05f * static_cast<float>(frame));
    }
    auto start = std::chrono::steady_clock::now();
    const int32_t rebuilt = system.Update();
    const double updateMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const float t = 0.1f * static_cast<float>(frame);
    start = std::chrono::steady_clock::now();
    // The camera circles the grid's centre (60, 60) at radius 50. Layers run from 0 to 7 but the
    // mask sets only bits 0 to 6, leaving out layer 7's bit.
    const DecalDraws& draws =
        system.Prepare({.position = {60 + 50 * std::cos(t), 30, 60 + 50 * std::sin(t)}, .cullingLayerMask = 0x7F});
    const double prepareMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%5ld  %7d  %9.3f  %5d  %7d  %10.3f\n", frame, rebuilt, updateMs, draws.Drawn(), draws.batchCount,
                prepareMs);
  }
  return 0;
}

}  // namespace

// The extern declaration in commands.h gives this const object external linkage; without it the
// name would be local to this source file.
const Command kDecalsCommand = {"decals", "[--decals N] [--frames F] [--threads T] [--variant auto|sse2|avx2]",
                                &RunDecals};

}  // namespace skarp::host::demo
