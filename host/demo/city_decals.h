// The city's decals: marks on sixteen squares, half of them on turntables
// that turn every frame, kept by the kit's decal system (UpdateTransformsJob
// re-caches the moved ones, PrepareDecalDrawsJob culls them into batches).
#pragma once
#include <cstdint>
#include <random>

#include "city_meshes.h"
#include "integration/decal_system.h"

namespace skarp::host::demo {

class CityDecals {
 public:
  // Squares on a 4 x 4 grid over the ground rectangle from `origin`.
  CityDecals(int32_t count, float3 origin, float sizeX, float sizeZ, uint32_t seed, const StageSettings& settings);

  struct FrameCounts {
    int32_t rebuilt = 0, drawn = 0, batches = 0;
  };
  // Turns the turntables, re-caches the transforms and prepares the draws
  // for a camera at `camera`.
  FrameCounts Frame(int32_t frame, float3 camera);
  // Removes `count` decals (the last one takes each one's place, as an
  // engine's decal system removes) and adds as many new ones, dirty.
  void Replace(int32_t frame, int32_t count);
  int32_t Count() const { return system_.Count(); }

 private:
  void Add();
  float4x4 Square(int square, float angle) const;

  DecalSystem system_;
  float3 origin_;
  float sizeX_, sizeZ_, reach_;
  std::mt19937 random_;
};

}  // namespace skarp::host::demo
