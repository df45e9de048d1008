// The parallel hash map and the HashMapHelper set.
//
// A parallel hash map keeps values, keys, chain links and buckets in one
// storage block; chains are linked through entry indices and new entries go
// to the front of their chain. Single-threaded edits use thread 0's free
// list and grow the map; concurrent inserts (TryAddAtomic) never grow it and
// take entries from per-thread free lists, refilled 16 fresh entries at a
// time with one atomic add on allocatedCount.
#pragma once
#include "allocator.h"
#include "kernel.h"
#include "skarp/hash_map.h"

SKARP_BEGIN_VARIANT

// Hash and equality per key type; a key type used by a map specialises this.
template <class Key>
struct KeyTraits;

template <>
struct KeyTraits<int32_t> {
  static uint32_t Hash(int32_t key) { return static_cast<uint32_t>(key); }
  static bool Equal(int32_t a, int32_t b) { return a == b; }
};

inline int32_t ThreadIndexCount() { return Host<hostfn::GetThreadIndexCount>(skarp_slot_GetThreadIndexCount)(); }

inline int32_t* FreeListHead(UnsafeParallelHashMapData* data, int32_t thread) {
  return reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(data) + kFreeListLineBytes * (1 + thread));
}

inline int64_t RoundUp64(int64_t bytes) { return (bytes + 63) & ~int64_t{63}; }

inline uint32_t NextPowerOfTwo(uint32_t value) {
  return value <= 1 ? 1 : 1u << (32 - __builtin_clz(value - 1));
}

template <class Key, class Value>
struct ParallelHashMap {
  static_assert(sizeof(Value) == 4, "map values are 4 bytes");
  using Data = UnsafeParallelHashMapData;
  using Traits = KeyTraits<Key>;

  static Key* Keys(const Data* data) { return reinterpret_cast<Key*>(data->keys); }
  static Value* Values(const Data* data) { return reinterpret_cast<Value*>(data->values); }
  static int32_t BucketOf(const Data* data, const Key& key) {
    return static_cast<int32_t>(Traits::Hash(key) & static_cast<uint32_t>(data->bucketMask));
  }

  // Walks the chain from `first`; entry index or -1. Bucket heads are read
  // with acquire so that entries linked by concurrent writers are complete.
  static int32_t FindInChain(const Data* data, int32_t first, const Key& key) {
    const Key* keys = Keys(data);
    for (int32_t i = first; i >= 0 && i < data->entryCapacity; i = __atomic_load_n(&data->next[i], __ATOMIC_RELAXED)) {
      if (Traits::Equal(keys[i], key)) return i;
    }
    return -1;
  }

  static int32_t Find(const Data* data, const Key& key) {
    if (__atomic_load_n(&data->allocatedCount, __ATOMIC_RELAXED) <= 0) return -1;
    return FindInChain(data, __atomic_load_n(&data->buckets[BucketOf(data, key)], __ATOMIC_ACQUIRE), key);
  }

  static bool TryGetValue(const Data* data, const Key& key, Value* item) {
    const int32_t i = Find(data, key);
    *item = i >= 0 ? Values(data)[i] : Value{};
    return i >= 0;
  }

  // Multi-map iteration: the values of one key in chain order (newest first).
  static bool TryGetFirstValue(const Data* data, const Key& key, Value* item, int32_t* iterator) {
    *iterator = Find(data, key);
    *item = *iterator >= 0 ? Values(data)[*iterator] : Value{};
    return *iterator >= 0;
  }
  static bool TryGetNextValue(const Data* data, const Key& key, Value* item, int32_t* iterator) {
    *iterator = *iterator >= 0 && *iterator < data->entryCapacity ? FindInChain(data, data->next[*iterator], key) : -1;
    *item = *iterator >= 0 ? Values(data)[*iterator] : Value{};
    return *iterator >= 0;
  }

  static void Reallocate(Data* data, int32_t newCapacity, int32_t newBucketCapacity, AllocatorHandle label) {
    const int32_t bucketCount = static_cast<int32_t>(NextPowerOfTwo(static_cast<uint32_t>(newBucketCapacity)));
    if (data->entryCapacity == newCapacity && data->bucketMask == bucketCount - 1) return;
    const int64_t valueBytes = RoundUp64(int64_t{newCapacity} * sizeof(Value));
    const int64_t keyBytes = RoundUp64(int64_t{newCapacity} * sizeof(Key));
    const int64_t nextBytes = RoundUp64(int64_t{newCapacity} * 4);
    const int64_t bucketBytes = RoundUp64(int64_t{bucketCount} * 4);
    auto* block = static_cast<uint8_t*>(
        Allocate(label, 1, static_cast<int32_t>(valueBytes + keyBytes + nextBytes + bucketBytes), 64));
    auto* values = block;
    auto* keys = block + valueBytes;
    auto* next = reinterpret_cast<int32_t*>(keys + keyBytes);
    auto* buckets = reinterpret_cast<int32_t*>(reinterpret_cast<uint8_t*>(next) + nextBytes);

    const int32_t oldCapacity = data->entryCapacity;
    // A parallel writer claims fresh entries 16 at a time, which can leave
    // allocatedCount past the capacity; entries from the capacity on were
    // never handed out, and once the map is larger they must be, rather than
    // skipped (lost to TryAddAtomic) or taken past the new storage (TryAdd).
    if (data->allocatedCount > oldCapacity) data->allocatedCount = oldCapacity;
    // A smaller capacity keeps only the entries that still fit.
    const int32_t kept = Min(oldCapacity, newCapacity);
    if (data->values != nullptr && kept > 0) {
      __builtin_memcpy(values, data->values, size_t(kept) * sizeof(Value));
      __builtin_memcpy(keys, data->keys, size_t(kept) * sizeof(Key));
      __builtin_memcpy(next, data->next, size_t(kept) * 4);
    }
    for (int32_t i = kept; i < newCapacity; ++i) next[i] = -1;
    for (int32_t b = 0; b < bucketCount; ++b) buckets[b] = -1;

    if (data->values != nullptr) {
      const Key* newKeys = reinterpret_cast<const Key*>(keys);
      const int32_t newMask = bucketCount - 1;
      for (int32_t b = 0; b <= data->bucketMask; ++b) {
        for (int32_t i = data->buckets[b]; i >= 0 && i < kept;) {
          const int32_t following = next[i];
          const int32_t target = static_cast<int32_t>(Traits::Hash(newKeys[i]) & static_cast<uint32_t>(newMask));
          next[i] = buckets[target];
          buckets[target] = i;
          i = following;
        }
      }
      Free(label, data->values, 1, 1, 6);
    }
    data->values = values;
    data->keys = keys;
    data->next = next;
    data->buckets = buckets;
    data->entryCapacity = newCapacity;
    data->bucketMask = bucketCount - 1;
  }

  // Single-threaded insert into thread 0's free list; grows the map.
  static bool TryAdd(Data* data, const Key& key, const Value& item, bool isMultiHashMap, AllocatorHandle allocation) {
    if (!isMultiHashMap && Find(data, key) >= 0) return false;
    int32_t* const ownHead = FreeListHead(data, 0);
    if (data->allocatedCount >= data->entryCapacity && *ownHead < 0) {
      const int32_t threads = ThreadIndexCount();
      bool borrowed = false;
      for (int32_t t = 1; t < threads && !borrowed; ++t) {
        int32_t* head = FreeListHead(data, t);
        const int32_t h = *head;
        if (h >= 0) {
          *head = data->next[h];
          data->next[h] = -1;
          *ownHead = h;
          borrowed = true;
        }
      }
      if (!borrowed) {
        const int32_t capacity = data->entryCapacity == 0 ? 1 : 2 * data->entryCapacity;
        Reallocate(data, capacity, 2 * capacity, allocation);
      }
    }
    int32_t i = *ownHead;
    if (i >= 0) {
      *ownHead = data->next[i];
    } else {
      i = data->allocatedCount++;
    }
    Link(data, i, key, item);
    return true;
  }

  static void Link(Data* data, int32_t i, const Key& key, const Value& item) {
    Keys(data)[i] = key;
    Values(data)[i] = item;
    const int32_t b = BucketOf(data, key);
    data->next[i] = data->buckets[b];
    data->buckets[b] = i;
  }

  static void MultiAdd(UnsafeParallelHashMap* map, const Key& key, const Value& item) {
    TryAdd(map->data, key, item, true, map->allocator);
  }

  static void SetItem(UnsafeParallelHashMap* map, const Key& key, const Value& item) {
    const int32_t i = Find(map->data, key);
    if (i >= 0) {
      Values(map->data)[i] = item;
    } else {
      TryAdd(map->data, key, item, false, map->allocator);
    }
  }

  // What RemoveWhere does with one entry of the key.
  struct EntryDecision {
    bool remove;  // unlink it and return it to thread 0's free list
    bool stop;    // visit no further entry
  };

  // Visits the key's entries in chain order, unlinking those `decide(value)`
  // asks for; returns the number removed.
  template <class Decide>
  static int32_t RemoveWhere(Data* data, const Key& key, Decide&& decide) {
    if (data->entryCapacity == 0) return 0;
    const int32_t b = BucketOf(data, key);
    if (data->buckets[b] < 0) return 0;
    int32_t* const ownHead = FreeListHead(data, 0);
    const Key* keys = Keys(data);
    int32_t removed = 0;
    int32_t previous = -1;
    for (int32_t i = data->buckets[b]; i >= 0 && i < data->entryCapacity;) {
      const int32_t following = data->next[i];
      if (!Traits::Equal(keys[i], key)) {
        previous = i;
        i = following;
        continue;
      }
      const EntryDecision decision = decide(Values(data)[i]);
      if (decision.remove) {
        if (previous < 0) {
          data->buckets[b] = following;
        } else {
          data->next[previous] = following;
        }
        data->next[i] = *ownHead;
        *ownHead = i;
        ++removed;
      } else {
        previous = i;
      }
      if (decision.stop) break;
      i = following;
    }
    return removed;
  }

  // Removes the key (every entry of it in a multi-map); returns the count.
  static int32_t Remove(Data* data, const Key& key, bool isMultiHashMap) {
    return RemoveWhere(data, key, [&](const Value&) { return EntryDecision{true, !isMultiHashMap}; });
  }

  // Hands out one free entry to thread t; see the free-list markers.
  static int32_t AllocEntry(Data* data, int32_t t) {
    int32_t* const head = FreeListHead(data, t);
    for (;;) {
      const int32_t h = WaitWhileLocked(head);
      if (h >= 0) {
        if (TakeHead(data, head, h)) return h;
        continue;
      }
      break;
    }
    __atomic_exchange_n(head, kFreeListRefilling, __ATOMIC_ACQ_REL);
    const int32_t capacity = data->entryCapacity;
    if (__atomic_load_n(&data->allocatedCount, __ATOMIC_RELAXED) < capacity) {
      const int32_t i = __atomic_fetch_add(&data->allocatedCount, 16, __ATOMIC_RELAXED);
      if (i < capacity - 1) {
        const int32_t k = Min(16, capacity - i);
        for (int32_t j = 1; j < k - 1; ++j) __atomic_store_n(&data->next[i + j], i + j + 1, __ATOMIC_RELAXED);
        __atomic_store_n(&data->next[i + k - 1], -1, __ATOMIC_RELAXED);
        __atomic_store_n(&data->next[i], -1, __ATOMIC_RELAXED);
        __atomic_exchange_n(head, i + 1, __ATOMIC_ACQ_REL);
        return i;
      }
      if (i == capacity - 1) {
        __atomic_exchange_n(head, kFreeListEmpty, __ATOMIC_ACQ_REL);
        return i;
      }
    }
    __atomic_exchange_n(head, kFreeListEmpty, __ATOMIC_ACQ_REL);
    const int32_t threads = ThreadIndexCount();
    for (;;) {
      bool someoneRefilling = false;
      for (int32_t u = (t + 1) % threads; u != t; u = (u + 1) % threads) {
        int32_t* const other = FreeListHead(data, u);
        for (;;) {
          const int32_t h = WaitWhileLocked(other);
          if (h == kFreeListRefilling) someoneRefilling = true;
          if (h < 0) break;
          if (TakeHead(data, other, h)) return h;
        }
      }
      if (!someoneRefilling) return -1;
    }
  }

  static int32_t WaitWhileLocked(int32_t* head) {
    int32_t h;
    while ((h = __atomic_load_n(head, __ATOMIC_ACQUIRE)) == kFreeListLocked) __builtin_ia32_pause();
    return h;
  }

  // Locks the head holding h, moves it to h's successor and detaches h.
  static bool TakeHead(Data* data, int32_t* head, int32_t h) {
    int32_t expected = h;
    if (!__atomic_compare_exchange_n(head, &expected, kFreeListLocked, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      return false;
    }
    __atomic_exchange_n(head, __atomic_load_n(&data->next[h], __ATOMIC_RELAXED), __ATOMIC_ACQ_REL);
    __atomic_store_n(&data->next[h], -1, __ATOMIC_RELAXED);
    return true;
  }

  static void GiveBack(Data* data, int32_t t, int32_t i) {
    int32_t* const head = FreeListHead(data, t);
    for (;;) {
      int32_t h = WaitWhileLocked(head);
      __atomic_store_n(&data->next[i], h, __ATOMIC_RELAXED);
      if (__atomic_compare_exchange_n(head, &h, i, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return;
    }
  }

  // Insert from any thread; refuses a present key and never grows. A map
  // without a free entry aborts rather than write past its storage.
  static bool TryAddAtomic(Data* data, const Key& key, const Value& item, int32_t t) {
    if (Find(data, key) >= 0) return false;
    const int32_t i = AllocEntry(data, t);
    if (i < 0) AbortInvalidOperation(skarp_string_HashMapFull);
    Keys(data)[i] = key;
    Values(data)[i] = item;
    int32_t* const bucket = &data->buckets[BucketOf(data, key)];
    int32_t expected = -1;
    if (__atomic_compare_exchange_n(bucket, &expected, i, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
    for (;;) {
      int32_t first = __atomic_load_n(bucket, __ATOMIC_ACQUIRE);
      __atomic_store_n(&data->next[i], first, __ATOMIC_RELAXED);
      if (__atomic_load_n(&data->allocatedCount, __ATOMIC_RELAXED) > 0 && FindInChain(data, first, key) >= 0) {
        GiveBack(data, t, i);
        return false;
      }
      if (__atomic_compare_exchange_n(bucket, &first, i, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
    }
  }
};

// The single-threaded set (or map) record; keys are EntityId.
struct HashSet {
  static int32_t* Keys(HashMapHelper* map) { return map->keys; }

  static void ResizeExact(HashMapHelper* map, int32_t capacity, int32_t bucketCount) {
    uint8_t* const oldData = map->data;
    const int32_t* const oldKeys = map->keys;
    const int32_t* const oldNext = map->next;
    const int32_t* const oldBuckets = map->buckets;
    const int32_t oldCapacity = map->entryCapacity;
    const int32_t oldBucketCount = map->bucketCount;
    const int32_t valueSize = map->valueSize;

    const int64_t bytes = int64_t{capacity} * (valueSize + 8) + int64_t{bucketCount} * 4;
    auto* block = static_cast<uint8_t*>(Allocate(map->allocator, 1, static_cast<int32_t>(bytes), 64));
    map->data = block;
    map->keys = reinterpret_cast<int32_t*>(block + int64_t{capacity} * valueSize);
    map->next = map->keys + capacity;
    map->buckets = map->next + capacity;
    map->entryCapacity = capacity;
    map->bucketCount = bucketCount;
    __builtin_memset(map->next, 0xFF, size_t(capacity) * 4);
    __builtin_memset(map->buckets, 0xFF, size_t(bucketCount) * 4);
    map->count = 0;
    map->allocatedCount = 0;
    map->firstFree = -1;

    for (int32_t b = 0; b < oldBucketCount && oldBuckets != nullptr; ++b) {
      for (int32_t i = oldBuckets[b]; static_cast<uint32_t>(i) < static_cast<uint32_t>(oldCapacity); i = oldNext[i]) {
        const int32_t at = TryAdd(map, oldKeys[i]);
        if (valueSize > 0 && at >= 0) {
          __builtin_memcpy(map->data + int64_t{at} * valueSize, oldData + int64_t{i} * valueSize, size_t(valueSize));
        }
      }
    }
    if (oldData != nullptr) Free(map->allocator, oldData, 1, 1, 6);
  }

  // Entry index of the new key, or -1 when it is present.
  static int32_t TryAdd(HashMapHelper* map, int32_t key) {
    if (map->allocatedCount > 0) {
      for (int32_t i = map->buckets[key & (map->bucketCount - 1)];
           static_cast<uint32_t>(i) < static_cast<uint32_t>(map->entryCapacity); i = map->next[i]) {
        if (map->keys[i] == key) return -1;
      }
    }
    if (map->allocatedCount >= map->entryCapacity && map->firstFree < 0) {
      const int32_t growth = 1 << map->minGrowthLog2;
      int32_t capacity = Max(map->entryCapacity + growth, map->count);
      capacity = Max(capacity, growth);
      if (capacity < 2) capacity = 1;
      capacity = static_cast<int32_t>(NextPowerOfTwo(static_cast<uint32_t>(capacity)));
      capacity = Max(capacity, map->count);
      const int32_t bucketCount = static_cast<int32_t>(NextPowerOfTwo(static_cast<uint32_t>(2 * capacity)));
      if (capacity != map->entryCapacity || bucketCount != map->bucketCount) ResizeExact(map, capacity, bucketCount);
    }
    int32_t i = map->firstFree;
    if (i >= 0) {
      map->firstFree = map->next[i];
    } else {
      i = map->allocatedCount++;
    }
    map->keys[i] = key;
    const int32_t b = key & (map->bucketCount - 1);
    map->next[i] = map->buckets[b];
    map->buckets[b] = i;
    ++map->count;
    return i;
  }
};

SKARP_END_VARIANT
