// Records of the library core's utility entries: the stack allocator
// function and the floating-point control register.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "skarp/types.h"

namespace skarp {

// State of the stack allocator served by StackAllocatorTry.
struct StackAllocatorState {
  AllocatorHandle handle;
  uint32_t padding;
  Block storage;  // pointer, itemCount and itemSize are read
  int64_t top;    // bytes in use from storage.pointer
};
static_assert(sizeof(StackAllocatorState) == 48);
static_assert(offsetof(StackAllocatorState, storage) == 8);
static_assert(offsetof(StackAllocatorState, top) == 40);

using ReturnOneFn = int32_t (*)();
using SetFloatingPointControlWordFn = void (*)(uint32_t mxcsr);
using GetFloatingPointControlWordFn = uint32_t (*)();

}  // namespace skarp
