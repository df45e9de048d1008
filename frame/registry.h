// Vocabulary of the job registry (registry.def): entry kinds, the host
// function lists that binding steps look up, and the statics kinds.
// Shared by the library, the registry generator and the tests.
#pragma once
#include <stdint.h>

namespace skarp::registry {

// Ties each registry row to its setup work through compile-time tables. A row names a Binding and
// a Statics kind. The Binding value indexes kBindingLists, the entry found there gives the
// HostFunction values to look up, and each of those indexes the slot and name arrays in steps.cpp.
// The enums and the arrays they index are expanded from the same lists, so a new host function or
// binding list goes into its list and the numbering follows.
enum class HostFunction : uint8_t {
#define SKARP_HOST_FUNCTION(id, name) id,
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION
  Count
};

// The kind tells how an entry is called: parallel, single and transform jobs share the
// five-argument SKARP_JOB signature, while an allocator takes a state and a block and returns a
// status.
enum class Kind : uint8_t { Parallel, Single, Transform, Direct, Allocator };

inline constexpr const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Parallel: return "parallel";
    case Kind::Single: return "single";
    case Kind::Transform: return "transform";
    case Kind::Direct: return "direct";
    case Kind::Allocator: return "allocator";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new Kind lacks a name.
  return "";
}

// RunStatics in steps.cpp acts on these. Both allocator kinds call the host, so the slots they use
// must be bound first.
enum class Statics : uint8_t { Empty, AllocatorTable, AllocatorStatics, DecalConstant };

// Binding lists, named after what they bind; the order of names inside a
// list is the order of the lookups.
#define SKARP_BINDING_LISTS(X)                                                                    \
  X(None)                                                                                         \
  X(Range, GetWorkStealingRange)                                                                  \
  X(AbortRange, Abort, GetWorkStealingRange)                                                      \
  X(Abort, Abort)                                                                                 \
  X(AbortHeap, Abort, FreeTracked, MallocTracked, GetOrCreateSharedMemory)                        \
  X(AbortThreadsHeap, Abort, GetThreadIndexCount, FreeTracked, MallocTracked,                     \
    GetOrCreateSharedMemory)                                                                      \
  X(AbortRangeThreadsHeap, Abort, GetWorkStealingRange, GetThreadIndexCount, FreeTracked,         \
    MallocTracked, GetOrCreateSharedMemory)                                                       \
  X(AbortRangeThreads, Abort, GetWorkStealingRange, GetThreadIndexCount)                          \
  X(AbortThreadsHeapLog, Abort, GetThreadIndexCount, FreeTracked, MallocTracked,                  \
    GetOrCreateSharedMemory, RuntimeLog)                                                          \
  X(AbortThreadsHeapClassify, Abort, GetThreadIndexCount, FreeTracked, MallocTracked,             \
    GetOrCreateSharedMemory, ClassifyMaterials)                                                   \
  X(AbortRangeOcclusion, Abort, GetWorkStealingRange, OcclusionTestAABB)                          \
  X(AbortRangeTransforms, Abort, GetWorkStealingRange, GetSortedToUserIndex,                      \
    GetSortedTransformAccess, GetPosition, GetRotation, GetLocalScale, GetLocalToWorldMatrix)     \
  X(AbortRangeRotation, Abort, GetWorkStealingRange, GetMatrixRotation)                           \
  X(AbortRangeTrackedRotation, Abort, GetWorkStealingRange, FreeTracked, MallocTracked,           \
    GetMatrixRotation)                                                                            \
  X(AbortRangeProbes, Abort, GetWorkStealingRange, InterpolateLightProbes)                        \
  X(AbortRangeTracked, Abort, GetWorkStealingRange, FreeTracked, MallocTracked)                   \
  X(AbortTracked, Abort, FreeTracked, MallocTracked)                                              \
  X(AbortMalloc, Abort, Malloc)

// Enumerators follow the order of SKARP_BINDING_LISTS, which makes each value the index of its own
// list.
enum class Binding : uint8_t {
#define SKARP_BINDING_ENUM(name, ...) name,
  SKARP_BINDING_LISTS(SKARP_BINDING_ENUM)
#undef SKARP_BINDING_ENUM
      Count
};

// Only the first count elements are meaningful. The rest are zero, which is also a valid
// HostFunction value, so loops must stop at count. AbortRangeTransforms fills all eight places; a
// longer list needs a larger array.
struct BindingList {
  uint8_t count;
  HostFunction functions[8];
};

// Counts its arguments: None passes nothing and gets count 0, AbortMalloc passes two and gets
// count 2.
template <class... Functions>
constexpr BindingList MakeBindingList(Functions... functions) {
  return BindingList{static_cast<uint8_t>(sizeof...(functions)), {functions...}};
}

namespace binding_names {
using enum HostFunction;
// The names resolve to HostFunction here, through the using enum above; the separate namespace
// keeps them out of skarp::registry.
inline constexpr BindingList kLists[] = {
#define SKARP_BINDING_ENTRY(name, ...) MakeBindingList(__VA_ARGS__),
    SKARP_BINDING_LISTS(SKARP_BINDING_ENTRY)
#undef SKARP_BINDING_ENTRY
};
}  // namespace binding_names

// The array bound in this reference type makes the build fail unless there is exactly one list per
// Binding.
inline constexpr const BindingList (&kBindingLists)[static_cast<int>(Binding::Count)] = binding_names::kLists;

}  // namespace skarp::registry
