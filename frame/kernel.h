// What every kernel source includes. Kernel sources are compiled twice, once
// per CPU variant; everything they define lives in skarp::sse2 or
// skarp::avx2 so that no code of one variant can be merged into the other.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "exports.h"
#include "registry.h"
#include "skarp/entry.h"
#include "skarp/types.h"

#if defined(SKARP_VARIANT_AVX2)
#define SKARP_ISA avx2
#define SKARP_VARIANT_SUFFIX "_avx2"
#elif defined(SKARP_VARIANT_SSE2)
#define SKARP_ISA sse2
#define SKARP_VARIANT_SUFFIX "_x64_sse2"
#else
#error "kernel sources are compiled once per CPU variant"
#endif

#define SKARP_CAT_(a, b) a##b
#define SKARP_CAT(a, b) SKARP_CAT_(a, b)
// C-level name of a per-variant function; the exported name is its asm label.
#define SKARP_VARIANT_NAME(name) SKARP_CAT(skarp_, SKARP_CAT(SKARP_ISA, _##name))

#define SKARP_BEGIN_VARIANT \
  namespace skarp {         \
  namespace SKARP_ISA {
#define SKARP_END_VARIANT \
  }                       \
  }

// Defines the variant entry of a registry row, exported as
// "<id>_x64_sse2" or "<id>_avx2". Usage: SKARP_ENTRY(Row, int32_t, (int a)) { ... }
#define SKARP_ENTRY(identifier, result, params)                           \
  extern "C" SKARP_EXPORT result SKARP_VARIANT_NAME(identifier) params    \
      SKARP_SYMBOL(SKARP_ID_##identifier SKARP_VARIANT_SUFFIX);           \
  extern "C" result SKARP_VARIANT_NAME(identifier) params

// Parallel, single and transform jobs.
#define SKARP_JOB(identifier)                                                                   \
  SKARP_ENTRY(identifier, void,                                                                  \
              (void* jobData, [[maybe_unused]] void* extra, [[maybe_unused]] void* reserved, \
               [[maybe_unused]] void* ranges, [[maybe_unused]] int32_t jobIndex))

// Allocator functions: (state, block) -> status.
#define SKARP_ALLOCATOR(identifier) SKARP_ENTRY(identifier, int32_t, (void* state, ::skarp::Block* block))

SKARP_BEGIN_VARIANT

template <class Fn>
inline Fn Host(void* slot) {
  return reinterpret_cast<Fn>(slot);
}

// The parallel loop: pull work ranges until the host has none left. The
// slot is read once; an empty range processes nothing.
template <class Body>
inline void ForEachWorkRange(void* ranges, int32_t jobIndex, Body&& body) {
  const auto nextRange = Host<hostfn::GetWorkStealingRange>(skarp_slot_GetWorkStealingRange);
  int32_t begin = 0, end = 0;
  while (nextRange(ranges, jobIndex, &begin, &end)) {
    if (begin < end) body(begin, end);
  }
}

// Ends the kernel: the host's abort does not return.
[[noreturn]] inline void AbortInvalidOperation(const char* message) {
  Host<hostfn::Abort>(skarp_slot_Abort)(skarp_string_InvalidOperationException, message);
  __builtin_trap();
}

inline void LogWarning(const char* text) {
  Host<hostfn::RuntimeLog>(skarp_slot_RuntimeLog)(nullptr, 1, text, nullptr, 0);
}

template <class T>
constexpr T Min(T a, T b) {
  return b < a ? b : a;
}
template <class T>
constexpr T Max(T a, T b) {
  return a < b ? b : a;
}

SKARP_END_VARIANT
