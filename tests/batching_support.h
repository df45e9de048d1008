// Test tools for draw batching: hashes of draw and range keys written from
// their definition, map readers, and the consistency checker of the batch
// containers.
#pragma once
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "integration/hash_maps.h"
#include "integration/batching_state.h"
#include "test_support.h"

namespace skarp::test {

inline const std::string kMessageMaterialCount =
    "Material count in the shared material list is higher than sub mesh count for the mesh. Object may be corrupted.";
inline const std::string kMessageNullMaterial =
    "Material in the shared materials list is null. Object will be partially rendered.";

inline uint32_t ExpectedRangeHash(const RangeKey& k) {
  const uint32_t fields[] = {k.layer,          k.rangeMask, uint32_t(k.motionMode), uint32_t(k.shadowCastingMode),
                             k.rangeFlag ? 1u : 0u, uint32_t(k.rangeValue), k.indirectCapable ? 1u : 0u};
  uint32_t h = 13;
  for (uint32_t f : fields) h = h * 23 + f;
  return h;
}

inline uint32_t ExpectedDrawHash(const DrawKey& k) {
  const uint32_t fields[] = {k.meshID,           uint32_t(k.subMeshIndex), uint32_t(k.meshLod),
                             k.materialID,       uint32_t(k.drawFlags),    uint32_t(k.exclusiveGroupID),
                             ExpectedRangeHash(k.range), uint32_t(k.batchKey), uint32_t(k.lightmapIndex)};
  uint32_t h = 13;
  for (uint32_t f : fields) h = h * 23 + f;
  return h;
}

// Keys compared as bytes: the library zeroes every padding byte it writes.
template <class Key>
std::string Bytes(const Key& key) {
  return std::string(reinterpret_cast<const char*>(&key), sizeof key);
}

// Map contents by key bytes; also checks that every entry sits in the
// bucket its hash names.
template <class Key>
std::map<std::string, int32_t> MapByKey(const UnsafeParallelHashMapData* data, uint32_t (*hash)(const Key&)) {
  std::map<std::string, int32_t> out;
  for (const auto& [key, value] : host::MapEntries<Key, int32_t>(data)) {
    EXPECT_TRUE(out.emplace(Bytes(key), value).second) << "key stored twice";
  }
  if (data && data->buckets) {
    for (int32_t b = 0; b <= data->bucketMask; ++b) {
      for (int32_t i = data->buckets[b]; i >= 0 && i < data->entryCapacity; i = data->next[i]) {
        Key key;
        std::memcpy(&key, data->keys + sizeof(Key) * i, sizeof(Key));
        EXPECT_EQ(hash(key) & static_cast<uint32_t>(data->bucketMask), static_cast<uint32_t>(b)) << "entry in a wrong bucket";
      }
    }
  }
  return out;
}

// Checks the invariants that hold after every CreateDrawBatches and
// RemoveDrawInstanceIndices: each draw instance's key names a batch that
// counts exactly the draw instances with that key; each range counts
// exactly its batches; both maps point at the records' current positions.
inline void ExpectConsistent(host::BatchingState& state) {
  const auto batchMap = MapByKey<DrawKey>(state.batchHash.data, ExpectedDrawHash);
  const auto rangeMap = MapByKey<RangeKey>(state.rangeHash.data, ExpectedRangeHash);
  ASSERT_EQ(batchMap.size(), static_cast<size_t>(state.drawBatches.Length()));
  ASSERT_EQ(rangeMap.size(), static_cast<size_t>(state.drawRanges.Length()));
  std::map<std::string, int32_t> instancesPerKey;
  for (int32_t i = 0; i < state.drawInstances.Length(); ++i) ++instancesPerKey[Bytes(state.drawInstances[i].key)];
  ASSERT_EQ(instancesPerKey.size(), batchMap.size()) << "batches without instances, or instances without a batch";
  std::map<std::string, int32_t> batchesPerRange;
  for (int32_t b = 0; b < state.drawBatches.Length(); ++b) {
    const DrawBatch& batch = state.drawBatches[b];
    const std::string key = Bytes(batch.key);
    auto found = batchMap.find(key);
    ASSERT_NE(found, batchMap.end());
    EXPECT_EQ(found->second, b) << "batch map entry not at the batch's position";
    EXPECT_EQ(batch.instanceCount, instancesPerKey[key]);
    ++batchesPerRange[Bytes(batch.key.range)];
  }
  for (int32_t r = 0; r < state.drawRanges.Length(); ++r) {
    const DrawRange& range = state.drawRanges[r];
    auto found = rangeMap.find(Bytes(range.key));
    ASSERT_NE(found, rangeMap.end());
    EXPECT_EQ(found->second, r) << "range map entry not at the range's position";
    EXPECT_EQ(range.drawCount, batchesPerRange[Bytes(range.key)]);
  }
}

// Checks the layout AssignDrawOffsetsJob gives: ranges in list order at
// the running sum of their draw counts, the batches of a range in
// ascending index, and instance runs that are disjoint and consecutive in
// that order.
inline void ExpectLaidOut(host::BatchingState& state, const std::vector<int32_t>& drawBatchIndices) {
  std::map<std::string, int32_t> rangeIndex;
  for (int32_t r = 0; r < state.drawRanges.Length(); ++r) rangeIndex[Bytes(state.drawRanges[r].key)] = r;
  std::vector<std::vector<int32_t>> batchesOfRange(state.drawRanges.Length());
  for (int32_t b = 0; b < state.drawBatches.Length(); ++b) {
    batchesOfRange[rangeIndex.at(Bytes(state.drawBatches[b].key.range))].push_back(b);
  }
  std::vector<int32_t> expectedOrder;
  int32_t drawOffset = 0;
  for (int32_t r = 0; r < state.drawRanges.Length(); ++r) {
    EXPECT_EQ(state.drawRanges[r].drawOffset, drawOffset);
    drawOffset += state.drawRanges[r].drawCount;
    expectedOrder.insert(expectedOrder.end(), batchesOfRange[r].begin(), batchesOfRange[r].end());
  }
  ASSERT_EQ(drawBatchIndices, expectedOrder);
  int32_t instanceOffset = 0;
  for (int32_t b : drawBatchIndices) {
    EXPECT_EQ(state.drawBatches[b].instanceOffset, instanceOffset);
    instanceOffset += state.drawBatches[b].instanceCount;
  }
  EXPECT_EQ(instanceOffset, state.drawInstances.Length());
}

}  // namespace skarp::test
