// Hashing and equality of draw keys and range keys, which index the batch
// and range maps, and the map instantiations of draw batching.
#pragma once
#include "../collections/hash_map.h"
#include "kernel.h"
#include "skarp/batching.h"

SKARP_BEGIN_VARIANT

// h = h * 23 + value from 13, wrapping: the host hashes the keys the same way.
inline constexpr uint32_t kKeyHashSeed = 13;
inline uint32_t HashStep(uint32_t h, uint32_t value) { return h * 23u + value; }
inline uint32_t Bool01(uint8_t flag) { return flag != 0 ? 1u : 0u; }

// Only the seven fields take part; the padding bytes do not.
template <>
struct KeyTraits<RangeKey> {
  static uint32_t Hash(const RangeKey& key) {
    uint32_t h = kKeyHashSeed;
    h = HashStep(h, key.layer);
    h = HashStep(h, key.rangeMask);
    h = HashStep(h, static_cast<uint32_t>(key.motionMode));
    h = HashStep(h, static_cast<uint32_t>(key.shadowCastingMode));
    h = HashStep(h, Bool01(key.rangeFlag));
    h = HashStep(h, static_cast<uint32_t>(key.rangeValue));
    return HashStep(h, Bool01(key.indirectCapable));
  }
  static bool Equal(const RangeKey& a, const RangeKey& b) {
    return a.layer == b.layer && a.rangeMask == b.rangeMask && a.motionMode == b.motionMode &&
           a.shadowCastingMode == b.shadowCastingMode && Bool01(a.rangeFlag) == Bool01(b.rangeFlag) &&
           a.rangeValue == b.rangeValue && Bool01(a.indirectCapable) == Bool01(b.indirectCapable);
  }
};

template <>
struct KeyTraits<DrawKey> {
  static uint32_t Hash(const DrawKey& key) {
    uint32_t h = kKeyHashSeed;
    h = HashStep(h, key.meshID);
    h = HashStep(h, static_cast<uint32_t>(key.subMeshIndex));
    h = HashStep(h, static_cast<uint32_t>(key.meshLod));
    h = HashStep(h, key.materialID);
    h = HashStep(h, static_cast<uint32_t>(key.drawFlags));
    h = HashStep(h, static_cast<uint32_t>(key.exclusiveGroupID));
    h = HashStep(h, KeyTraits<RangeKey>::Hash(key.range));
    h = HashStep(h, static_cast<uint32_t>(key.batchKey));
    return HashStep(h, static_cast<uint32_t>(key.lightmapIndex));
  }
  static bool Equal(const DrawKey& a, const DrawKey& b) {
    return a.meshID == b.meshID && a.subMeshIndex == b.subMeshIndex && a.meshLod == b.meshLod &&
           a.materialID == b.materialID && a.drawFlags == b.drawFlags && a.exclusiveGroupID == b.exclusiveGroupID &&
           a.batchKey == b.batchKey && a.lightmapIndex == b.lightmapIndex &&
           KeyTraits<RangeKey>::Equal(a.range, b.range);
  }
};

using RangeIndexMap = ParallelHashMap<RangeKey, int32_t>;  // RangeKey -> index in drawRanges
using BatchIndexMap = ParallelHashMap<DrawKey, int32_t>;   // DrawKey -> index in drawBatches
using EntityValueMap = ParallelHashMap<EntityId, uint32_t>;  // registrations and packed material data

SKARP_END_VARIANT
