// Shared by the fuzz targets: the CPU variants to run and a check that
// turns a mismatch into a crash libFuzzer records.
#pragma once
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "testing/test_host.h"

namespace skarp::fuzz {

using host::TestHost;
using host::Variant;

inline const std::vector<Variant>& Variants() {
  static const std::vector<Variant> variants = [] {
    std::vector<Variant> v = {Variant::Sse2};
    if (TestHost::Instance().library.Avx2Supported()) v.push_back(Variant::Avx2);
    return v;
  }();
  return variants;
}

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

// Aborts on a false condition; also when the kernel aborted through the host
// or left tracked allocations or allocation errors behind, see Settle.
#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::skarp::fuzz::Fail(__FILE__, __LINE__, #condition))

// What a container allocation that the allocator refused aborts with.
inline constexpr const char* kAllocationFailed =
    "The allocator could not serve a container allocation: it returned no memory.";

// Call at the end of each input: nothing aborted, nothing freed twice.
inline void Settle(TestHost& host) {
  const auto aborts = host.messages.TakeAborts();
  for (const auto& a : aborts) std::fprintf(stderr, "abort: %s: %s\n", a.typeName.c_str(), a.message.c_str());
  FUZZ_CHECK(aborts.empty());
  const auto errors = host.memory.TakeAllocationErrors();
  for (const auto& e : errors) std::fprintf(stderr, "allocation error: %s\n", e.c_str());
  FUZZ_CHECK(errors.empty());
  host.messages.TakeLogs();
}

// A hash of the whole input, set by InputBegins at the top of a target.
inline uint32_t& InputHash() {
  static uint32_t hash = 0;
  return hash;
}
inline void InputBegins(const uint8_t* bytes, size_t size) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 16777619u;
  InputHash() = hash;
}

// Workers for an input's parallel runs: one, and two or three for one input
// in sixteen. On two shared cores waking a worker costs more than a small
// input; the concurrency tests race the kernels under ThreadSanitizer.
// The choice mixes the byte it reads with the hash of the whole input (in
// targets that call InputBegins): were it that byte alone, every mutation
// of a several-worker input would keep its workers, and since thread timing
// makes such inputs look new to the fuzzer, a third of all executions ended
// up waking workers.
inline int Workers(FuzzedDataProvider& in) {
  const int pick = in.ConsumeIntegralInRange(0, 15);
  return (pick + InputHash()) % 16 == 0 ? in.ConsumeIntegralInRange(2, 3) : 1;
}

// Values hostile records are made of: NaN, infinities, signed zeros, tiny,
// huge and denormal magnitudes, and full and half turns in degrees.
inline const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),  std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), 0.0f,
                                 -0.0f,                                   1e-30f,
                                 -1e-30f,                                 1e30f,
                                 -1e30f,                                  std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::denorm_min(), 180.0f,
                                 360.0f,                                  1.0f};

// A value in [lo, hi] for well-formed records; otherwise any bits, a
// special value or a value of the usual range.
inline float Value(FuzzedDataProvider& in, bool wellFormed, float lo, float hi) {
  if (wellFormed) return in.ConsumeFloatingPointInRange(lo, hi);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      const uint32_t bits = in.ConsumeIntegral<uint32_t>();
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case 1: return kSpecial[in.ConsumeIntegralInRange<size_t>(0, std::size(kSpecial) - 1)];
    default: return in.ConsumeFloatingPointInRange(lo, hi);
  }
}

inline float3 Vector(FuzzedDataProvider& in, bool wellFormed, float lo, float hi) {
  const float x = Value(in, wellFormed, lo, hi), y = Value(in, wellFormed, lo, hi);
  return {x, y, Value(in, wellFormed, lo, hi)};
}

}  // namespace skarp::fuzz
