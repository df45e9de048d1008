// Hand-built instance tables, bit sets, draw instances and entity sets for
// the query kernels: shared by their tests and the variant differential run.
#pragma once
#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "integration/array_view.h"
#include "skarp/queries.h"

namespace skarp::test::queries {

using host::ArrayView;

// The list borrows the vector's buffer, so the vector must outlive it and must not be resized
// while it is in use. With the default length of 0 the list starts empty over storage.size()
// elements of room; pass a length to present elements that are already filled in.
template <class T>
UnsafeList<T> ListOf(std::vector<T>& storage, int32_t length = 0) {
  return {storage.data(), length, static_cast<int32_t>(storage.size()), {}, 0};
}

// Borrows the words as well. Capacity counts whole words, so two words give 128 bits even when
// fewer rows exist.
inline InstanceBitSet BitSetOf(std::vector<uint64_t>& words) {
  InstanceBitSet set{};
  set.bitCapacity = static_cast<int32_t>(64 * words.size());
  set.words = ArrayView(words);
  return set;
}

// Expects 0 <= i < 64 * words.size(), with no range check. For i = 70 it reads bit 6 of word 1.
inline bool Bit(const std::vector<uint64_t>& words, int32_t i) { return (words[i / 64] >> (i % 64)) & 1; }

inline std::vector<uint64_t> RandomWords(std::mt19937& rng, size_t count) {
  std::vector<uint64_t> words(count);
  for (auto& w : words) w = (uint64_t{rng()} << 32) | rng();
  return words;
}

// Tables built by hand: instance rows with handles and shared handles,
// shared rows with group ids, meshes and reference counts. Handle-to-row
// lists are indexed by raw handle value.
struct Tables {
  // The views and list pointers below refer to these vectors and to the two list members of this
  // same object. Keep a Tables where it was built: a copy or a move would still point into the
  // source.
  std::vector<InstanceHandle> instances;
  std::vector<SharedInstanceHandle> sharedInstances;
  std::vector<int32_t> instanceIndices;
  std::vector<int32_t> tetrahedronIndices;
  std::vector<uint64_t> auxiliaryWords;
  std::vector<int32_t> sharedIndices;
  std::vector<EntityId> rendererGroupIDs;
  std::vector<EntityId> meshIDs;
  std::vector<int32_t> refCounts;
  UnsafeList<int32_t> instanceIndexList{}, sharedIndexList{};
  CPUInstanceData table{};
  CPUSharedInstanceData shared{};

  // `rows` instances over `groups` shared rows; handles are distinct, their
  // kinds mixed, rows and shared rows in shuffled order.
  Tables(std::mt19937& rng, int32_t rows, int32_t groups) {
    // Drawing from twice as many handles as rows, plus 8, leaves gaps. With 4 rows the handles
    // come from 0 to 15, and the other 12 keep row -1 in instanceIndices.
    std::vector<InstanceHandle> handles(2 * rows + 8);
    std::iota(handles.begin(), handles.end(), 0);
    std::shuffle(handles.begin(), handles.end(), rng);
    handles.resize(rows);
    instanceIndices.assign(2 * rows + 8, -1);
    sharedIndices.assign(groups + 3, -1);
    std::vector<int32_t> sharedHandles(groups + 3);
    std::iota(sharedHandles.begin(), sharedHandles.end(), 0);
    std::shuffle(sharedHandles.begin(), sharedHandles.end(), rng);
    for (int32_t r = 0; r < groups; ++r) {
      sharedIndices[sharedHandles[r]] = r;
      // Derived from the shared handle, so group ids are distinct and do not follow row order:
      // handle 4 gives 1028.
      rendererGroupIDs.push_back(1000 + 7 * sharedHandles[r]);
      // Ids fall in -10 to 29, so negative ids, zero and repeats between groups can all occur.
      meshIDs.push_back(static_cast<EntityId>(rng() % 40) - 10);
      refCounts.push_back(0);
    }
    for (int32_t d = 0; d < rows; ++d) {
      instances.push_back(handles[d]);
      instanceIndices[handles[d]] = d;
      // Needs groups > 0 when there are rows. A group that is never drawn keeps a reference count
      // of 0.
      const int32_t r = static_cast<int32_t>(rng() % groups);
      sharedInstances.push_back(sharedHandles[r]);
      ++refCounts[r];
    }
    tetrahedronIndices.assign(rows, -1);
    // One word more than the rows need: 64 rows give 1 + 1 = 2 words.
    auxiliaryWords = RandomWords(rng, (rows + 63) / 64 + 1);
    // Lists and views are taken only now, because an earlier push_back could have moved the
    // buffers under them.
    instanceIndexList = ListOf(instanceIndices, static_cast<int32_t>(instanceIndices.size()));
    sharedIndexList = ListOf(sharedIndices, static_cast<int32_t>(sharedIndices.size()));
    table.instanceIndices.list = &instanceIndexList;
    table.instances = ArrayView(instances);
    table.sharedInstances = ArrayView(sharedInstances);
    table.tetrahedronIndices = ArrayView(tetrahedronIndices);
    table.auxiliaryBits = BitSetOf(auxiliaryWords);
    shared.instanceIndices.list = &sharedIndexList;
    shared.rendererGroupIDs = ArrayView(rendererGroupIDs);
    shared.meshIDs = ArrayView(meshIDs);
    shared.refCounts = ArrayView(refCounts);
  }
  int32_t Rows() const { return static_cast<int32_t>(instances.size()); }
  // Takes a row, not a handle, and goes from the row's shared handle to its shared row.
  int32_t SharedRow(int32_t d) const { return sharedIndices[sharedInstances[d]]; }
};

inline std::vector<DrawInstance> RandomDrawInstances(std::mt19937& rng, int32_t count, const std::vector<uint32_t>& materials) {
  std::vector<DrawInstance> draws(count);
  for (auto& d : draws) {
    // Gives fields that are not set below, and any padding, a fixed nonzero pattern, so bytewise
    // comparisons are repeatable.
    std::memset(&d, 0x5A, sizeof d);
    d.key.materialID = materials[rng() % materials.size()];
    // Ranges from -100 to 499, so negative handles are included.
    d.instance = static_cast<InstanceHandle>(rng() % 600) - 100;
  }
  return draws;
}

// A HashMapHelper set built by hand: chains through next, ending at -1.
struct EntitySet {
  std::vector<int32_t> keys, next, buckets;
  HashMapHelper set{};
  // bucketCount must be a power of two because the hash is a mask. With 8 buckets, value -1 lands
  // in bucket 7.
  EntitySet(const std::vector<EntityId>& values, int32_t bucketCount) {
    keys = values;
    next.assign(values.size(), -1);
    buckets.assign(bucketCount, -1);
    for (size_t i = 0; i < values.size(); ++i) {
      const uint32_t b = static_cast<uint32_t>(values[i]) & (bucketCount - 1);
      // New entries go to the head of the chain. Values 1 and 9 in 8 buckets leave bucket 1 at
      // entry 1, then entry 0, then -1. Duplicates are not merged.
      next[i] = buckets[b];
      buckets[b] = static_cast<int32_t>(i);
    }
    set.keys = keys.data();
    set.next = next.data();
    set.buckets = buckets.data();
    set.count = set.entryCapacity = set.allocatedCount = static_cast<int32_t>(values.size());
    set.bucketCount = bucketCount;
    set.firstFree = -1;
    set.valueSize = 0;
  }
};

inline SmallEntityIdArray MaterialsOf(const std::vector<EntityId>& values, std::vector<std::vector<EntityId>>& owned) {
  SmallEntityIdArray a{};
  a.length = static_cast<int32_t>(values.size());
  a.isCreated = 1;
  if (values.size() <= 7) {
    a.isEmbedded = 1;
    a.inlineLength = static_cast<uint16_t>(values.size());
    std::copy(values.begin(), values.end(), a.inlineValues);
  } else {
    // Growing owned moves the inner vectors but keeps their buffers, so lists handed out earlier
    // stay valid as long as owned lives.
    owned.push_back(values);
    a.list = ListOf(owned.back(), a.length);
  }
  return a;
}

}  // namespace skarp::test::queries
