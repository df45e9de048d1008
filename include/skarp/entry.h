// Signatures of the library's exported entries and of the host functions
// the library binds by name at initialisation.
#pragma once
#include <stdint.h>

#include "skarp/types.h"

namespace skarp {

// Host lookup: NUL-terminated name -> function address, or null.
using LookupFn = void* (*)(const char* name);
using InitializeFn = void (*)(LookupFn lookup);
using BindingStepFn = void (*)(LookupFn lookup);
using StaticsStepFn = void (*)();

// Parallel, single and transform jobs share one signature. A single job only
// reads jobData; a transform job reads extra (TransformAccessArrayRecord).
using JobFn = void (*)(void* jobData, void* extra, void* reserved, void* ranges, int32_t jobIndex);

// The record a transform job receives through `extra`.
struct TransformAccessArrayRecord {
  int64_t handle;
  int32_t runsOverSortedTable;  // 1: pull work ranges; otherwise one range per job index
  int32_t padding;
};
static_assert(sizeof(TransformAccessArrayRecord) == 16);

namespace hostfn {
using GetWorkStealingRange = bool (*)(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end);
using GetThreadIndexCount = int32_t (*)();
using MallocTracked = void* (*)(int64_t size, int32_t alignment, AllocatorHandle handle,
                                int32_t callstacksToSkip, int32_t options);
using FreeTracked = void (*)(void* pointer, AllocatorHandle handle);
using Malloc = void* (*)(int64_t size, int32_t alignment, AllocatorHandle handle, int32_t options);
using GetOrCreateSharedMemory = void* (*)(const void* key16, uint32_t size, uint32_t alignment);
using RuntimeLog = void (*)(void* context, int32_t level, const char* message, void* file, int32_t line);
using Abort = void (*)(const char* typeName, const char* message);
using GetSortedToUserIndex = int32_t* (*)(int64_t arrayHandle);
using GetSortedTransformAccess = void* (*)(int64_t arrayHandle);
using TransformRead = void (*)(const void* transformRecord, void* out);
using GetMatrixRotation = void (*)(const float* matrix4x4, float* quaternionOut);
using InterpolateLightProbes = void (*)(void* query, const void* positions, int32_t* tetrahedronIndices,
                                        void* lightProbes, void* occlusionProbes, int32_t count);
using OcclusionTestAABB = int32_t (*)(void* occlusionBuffer, const void* aabb);
using ClassifyMaterials = int32_t (*)(void* materialIds, void* unsupported, void* changed, void* packed);
}  // namespace hostfn

}  // namespace skarp
