// Plain records shared by the library, the host, tests and benchmarks.
// Every layout here is part of the binary interface: the host fills these
// records by byte offset, so each one is pinned with static_asserts.
#pragma once
#include <stddef.h>
#include <stdint.h>

namespace skarp {

// Allocator index in the low 16 bits, registration version in the high 16.
struct AllocatorHandle {
  uint16_t index;
  uint16_t version;
};
static_assert(sizeof(AllocatorHandle) == 4);

// Host allocator indices (version 0).
enum : uint16_t {
  kAllocatorInvalid = 0,
  kAllocatorNone = 1,
  kAllocatorTemp = 2,
  kAllocatorTempJob = 3,
  kAllocatorPersistent = 4,
  kAllocatorAudioKernel = 5,
  kFirstCustomAllocatorIndex = 64,
  kAllocatorTableSize = 32768,
};

// Request record passed to a custom allocator function.
struct Block {
  void* pointer;
  int32_t itemCount;  // 0 means release
  AllocatorHandle allocator;
  int32_t itemSize;
  int32_t allocatedItemCount;
  uint8_t alignmentLog2;
  uint8_t padding[7];
};
static_assert(sizeof(Block) == 32);
static_assert(offsetof(Block, itemCount) == 8);
static_assert(offsetof(Block, allocator) == 12);
static_assert(offsetof(Block, itemSize) == 16);
static_assert(offsetof(Block, allocatedItemCount) == 20);
static_assert(offsetof(Block, alignmentLog2) == 24);

using AllocatorTryFn = int32_t (*)(void* state, Block* block);

// One entry of the shared allocator table; index i lives at byte 16 * i.
struct TableEntry {
  AllocatorTryFn function;
  void* state;
};
static_assert(sizeof(TableEntry) == 16);

// The 128-bit key under which the library asks the host's shared memory
// for the allocator table (kAllocatorTableSize entries).
inline constexpr uint64_t kAllocatorTableKey[2] = {0xEDFCCB8B263B8F83ull, 0};

// Array view.
template <class T>
struct NativeArray {
  T* data;
  int32_t length;
  AllocatorHandle allocator;
};
static_assert(sizeof(NativeArray<int32_t>) == 16);
static_assert(offsetof(NativeArray<int32_t>, length) == 8);
static_assert(offsetof(NativeArray<int32_t>, allocator) == 12);

// List header: elements live in one 64-byte aligned allocation of
// capacity * sizeof(T) bytes from the list's own allocator.
template <class T>
struct UnsafeList {
  T* data;
  int32_t length;
  int32_t capacity;
  AllocatorHandle allocator;
  uint32_t padding;
};
static_assert(sizeof(UnsafeList<int32_t>) == 24);
static_assert(offsetof(UnsafeList<int32_t>, length) == 8);
static_assert(offsetof(UnsafeList<int32_t>, capacity) == 12);
static_assert(offsetof(UnsafeList<int32_t>, allocator) == 16);

// List reference: a pointer to a list header.
template <class T>
struct NativeList {
  UnsafeList<T>* list;
};
static_assert(sizeof(NativeList<int32_t>) == 8);

// 32-bit identifier of an engine object; 0 means none. Sorted as signed.
using EntityId = int32_t;

struct float2 {
  float x, y;
};
struct float3 {
  float x, y, z;
};
struct float4 {
  float x, y, z, w;
};
struct quaternion {
  float x, y, z, w;
};
static_assert(sizeof(float2) == 8 && sizeof(float3) == 12 && sizeof(float4) == 16 && sizeof(quaternion) == 16);

// Column-major: c3 holds the translation of an affine transform.
struct float4x4 {
  float4 c0, c1, c2, c3;
};
static_assert(sizeof(float4x4) == 64);

}  // namespace skarp
