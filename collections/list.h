// UnsafeList growth and NativeList creation: the one place where lists
// allocate, grow and give back their elements. Templates over the element
// type; only sizeof(T) matters, T must be trivially copyable.
//
// Capacities follow one rule: the smallest power of two that holds the
// requested count and at least one 64-byte cache line of elements.
#pragma once
#include "allocator.h"

SKARP_BEGIN_VARIANT

// Releases of list elements report alignment 4 to a table allocator; the
// elements were allocated at 64.
inline constexpr uint8_t kListElementsReleaseAlignmentLog2 = 2;
inline constexpr uint64_t kMaxNativeListCapacity = uint64_t{1} << 30;

// Elements in one cache line, at least one.
template <class T>
constexpr uint32_t MinListCapacity() {
  return sizeof(T) >= 64 ? 1u : static_cast<uint32_t>(64 / sizeof(T));
}

inline uint64_t CeilPowerOfTwo(uint32_t x) {
  return x <= 1 ? 1 : uint64_t{1} << (64 - __builtin_clzll(x - 1));
}

// The capacity rule c(n). The count is compared unsigned, so a negative
// count asks for more than any list can hold.
template <class T>
int32_t ListCapacityFor(int32_t count) {
  return static_cast<int32_t>(CeilPowerOfTwo(Max(static_cast<uint32_t>(count), MinListCapacity<T>())));
}

// Reallocates to exactly newCapacity elements from the list's own
// allocator, keeping the leading elements that still fit.
template <class T>
void ResizeExact(UnsafeList<T>& list, int32_t newCapacity) {
  newCapacity = Max(newCapacity, 0);
  const AllocatorHandle allocator = list.allocator;
  T* elements = nullptr;
  if (newCapacity > 0) {
    elements = static_cast<T*>(Allocate(HostIndexOnly(allocator), newCapacity, sizeof(T), kContainerAlignment));
    if (list.data != nullptr && list.capacity > 0) {
      const uint32_t kept = Min(static_cast<uint32_t>(newCapacity), static_cast<uint32_t>(list.capacity));
      __builtin_memcpy(elements, list.data, static_cast<uint64_t>(kept) * sizeof(T));
    }
  }
  if (list.data != nullptr) {
    FreeSkipNone(allocator, list.data, sizeof(T), list.capacity, kListElementsReleaseAlignmentLog2);
  }
  list.data = elements;
  list.capacity = newCapacity;
  list.length = Min(list.length, newCapacity);
}

template <class T>
void SetCapacity(UnsafeList<T>& list, int32_t count) {
  const int32_t capacity = ListCapacityFor<T>(count);
  if (capacity != list.capacity) ResizeExact(list, capacity);
}

// New elements are left uninitialised.
template <class T>
void Resize(UnsafeList<T>& list, int32_t length) {
  if (list.capacity < length) SetCapacity(list, length);
  list.length = length;
}

template <class T>
void Add(UnsafeList<T>& list, const T& value) {
  if (list.length >= list.capacity) SetCapacity(list, list.length + 1);
  list.data[list.length] = value;
  ++list.length;
}

// A fresh header and elements, both from `allocator`. A capacity beyond
// 2^30 elements gives an empty list without elements.
template <class T>
void CreateNativeList(NativeList<T>& reference, int32_t initialCapacity, AllocatorHandle allocator) {
  reference.list = nullptr;
  const AllocatorHandle host = HostIndexOnly(allocator);
  auto* header = static_cast<UnsafeList<T>*>(Allocate(host, 1, sizeof(UnsafeList<T>), kContainerAlignment));
  // The header is the caller's before the elements are asked for: when that
  // request aborts, the caller can still give the header back.
  *header = UnsafeList<T>{nullptr, 0, 0, allocator, 0};
  reference.list = header;
  const uint32_t wanted = Max(static_cast<uint32_t>(Max(initialCapacity, 1)), MinListCapacity<T>());
  const uint64_t powerOfTwo = CeilPowerOfTwo(wanted);
  const int32_t capacity = powerOfTwo > kMaxNativeListCapacity ? 0 : static_cast<int32_t>(powerOfTwo);
  if (capacity > 0) header->data = static_cast<T*>(Allocate(host, capacity, sizeof(T), kContainerAlignment));
  header->capacity = capacity;
}

// Gives the elements back as the disposal of a list does: only a list that
// owns its storage releases it (`None` reaches no allocator) and forgets its
// allocator afterwards; the header is emptied either way. Returns the
// handle as it was, for releasing the header.
template <class T>
AllocatorHandle DisposeListElements(UnsafeList<T>& list, uint8_t alignmentLog2) {
  const AllocatorHandle allocator = list.allocator;
  if (list.data != nullptr) {
    if (OwnsStorage(allocator)) {
      FreeSkipNone(allocator, list.data, sizeof(T), list.capacity, alignmentLog2);
      list.allocator = kInvalidAllocator;
    }
    list.data = nullptr;
    list.length = 0;
    list.capacity = 0;
  }
  return allocator;
}

SKARP_END_VARIANT
