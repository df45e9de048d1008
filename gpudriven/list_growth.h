// List growth for the instance tables' handle-to-row lists and free lists.
// Interim: the container layer's list code replaces this header.
//
// Capacities follow one rule: the smallest power of two that holds the
// requested count and at least one 64-byte cache line of elements.
#pragma once
#include "../collections/allocator.h"

SKARP_BEGIN_VARIANT

template <class T>
constexpr uint32_t MinListCapacity() {
  return sizeof(T) >= 64 ? 1u : static_cast<uint32_t>(64 / sizeof(T));
}

inline uint64_t CeilPowerOfTwo(uint32_t x) { return x <= 1 ? 1 : uint64_t{1} << (64 - __builtin_clzll(x - 1)); }

template <class T>
int32_t ListCapacityFor(int32_t count) {
  return static_cast<int32_t>(CeilPowerOfTwo(Max(static_cast<uint32_t>(count), MinListCapacity<T>())));
}

template <class T>
void ResizeExact(UnsafeList<T>& list, int32_t newCapacity) {
  newCapacity = Max(newCapacity, 0);
  AllocatorHandle allocator = list.allocator;
  if (allocator.index < kFirstCustomAllocatorIndex) allocator.version = 0;
  T* elements = nullptr;
  if (newCapacity > 0) {
    elements = static_cast<T*>(Allocate(allocator, newCapacity, sizeof(T), 64));
    if (list.data != nullptr && list.capacity > 0) {
      const uint32_t kept = Min(static_cast<uint32_t>(newCapacity), static_cast<uint32_t>(list.capacity));
      __builtin_memcpy(elements, list.data, uint64_t{kept} * sizeof(T));
    }
  }
  if (list.data != nullptr) FreeSkipNone(list.allocator, list.data, sizeof(T), list.capacity, 2);
  list.data = elements;
  list.capacity = newCapacity;
  list.length = Min(list.length, newCapacity);
}

template <class T>
void SetCapacity(UnsafeList<T>& list, int32_t count) {
  const int32_t capacity = ListCapacityFor<T>(count);
  if (capacity != list.capacity) ResizeExact(list, capacity);
}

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

SKARP_END_VARIANT
