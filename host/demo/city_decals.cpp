/*
 * Scatters decals over a grid of squares and drives the decal system frame by frame. A new decal's
 * index picks its square, scale mode and layer. Each frame sets the parents of the odd squares
 * first, then updates, then prepares the draws, because the draws are culled from the transforms
 * the update caches.
 */
#include "city_decals.h"

#include <algorithm>
#include <cmath>

namespace skarp::host::demo {

namespace {

// Square lays these out 4 by 4, so both have to change together.
constexpr int kSquares = 16;

}  // namespace

CityDecals::CityDecals(int32_t count, float3 origin, float sizeX, float sizeZ, uint32_t seed,
                       const StageSettings& settings)
    : system_({.variant = settings.variant, .threads = settings.threads}),
      origin_(origin),
      sizeX_(sizeX),
      sizeZ_(sizeZ),
      reach_(std::min(60.0f, std::min(sizeX, sizeZ) / 8)),
      random_(seed) {
  // Add draws from random_ and uses reach_, half a grid cell but at most 60: a ground of 400 by
  // 800 gives 50.
  for (int32_t i = 0; i < count; ++i) Add();
  system_.Transforms().ShuffleSortedOrder(seed + 1);
}

// A mark somewhere around one of the squares, dirty.
void CityDecals::Add() {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // The count before adding is the new decal's index: 35 gets square 3, scale mode 1 and layer 3.
  const int32_t i = system_.Count();
  SceneTransform t;
  t.parent = Square(i % kSquares, 0);
  t.localPosition = {reach_ * unit(random_), 0.05f, reach_ * unit(random_)};
  const float half = 0.5f * unit(random_);
  t.localRotation = {0, std::sin(half), 0, std::cos(half)};
  t.localScale = {1.5f + unit(random_), 1, 1.5f + unit(random_)};
  system_.Add(t);
  DecalArrays& decals = system_.Arrays();
  decals.scaleModes[i] = i % 2;
  decals.layers[i] = i % 8;
  decals.drawDistances[i] = {250 + 100 * unit(random_), 0.8f};
}

float4x4 CityDecals::Square(int square, float angle) const {
  const float c = std::cos(angle), s = std::sin(angle);
  const float x = origin_.x + (static_cast<float>(square % 4) + 0.5f) * sizeX_ / 4;
  const float z = origin_.z + (static_cast<float>(square / 4) + 0.5f) * sizeZ_ / 4;
  return {{c, 0, -s, 0}, {0, 1, 0, 0}, {s, 0, c, 0}, {x, 0, z, 1}};
}

void CityDecals::Replace(int32_t frame, int32_t count) {
  for (int32_t k = 0; k < count && system_.Count() > 0; ++k) {
    // The modulus shrinks with each removal, so the index stays in range, and the ll factors keep
    // the products in 64 bits. In frame 1, 100 decals lose index 19, then 85 of the remaining 99.
    system_.RemoveAtSwapBack(static_cast<int32_t>((frame * 7919ll + k * 104729ll) % system_.Count()));
  }
  for (int32_t k = 0; k < count; ++k) Add();
}

CityDecals::FrameCounts CityDecals::Frame(int32_t frame, float3 camera) {
  TransformScene& transforms = system_.Transforms();
  for (int32_t i = 0; i < transforms.Count(); ++i) {
    const int square = i % kSquares;
    if (square % 2 == 1) transforms[i].parent = Square(square, 0.05f * static_cast<float>(frame));
  }
  FrameCounts counts;
  counts.rebuilt = system_.Update();
  // The mask has bits 0 to 6 set while Add hands out layers 0 to 7, so layer 7 is left out.
  const DecalDraws& draws = system_.Prepare({.position = camera, .cullingLayerMask = 0x7F});
  counts.batches = std::max(0, draws.batchCount);
  counts.drawn = draws.Drawn();
  return counts;
}

}  // namespace skarp::host::demo
