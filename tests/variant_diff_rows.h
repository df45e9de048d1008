// Small helpers shared by the differential rows over instance tables:
// output bytes, seeded sizes, and how a row runs a job.
#pragma once
#include <random>

#include "variant_diff_support.h"

namespace skarp::test::diff {

template <class T>
std::vector<uint8_t> Bytes(const T* values, size_t count) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(values);
  return std::vector<uint8_t>(bytes, bytes + count * sizeof(T));
}
template <class T>
std::vector<uint8_t> Bytes(const std::vector<T>& values) {
  return Bytes(values.data(), values.size());
}
template <class T>
std::vector<uint8_t> Value(const T& value) {
  return Bytes(&value, 1);
}

inline int32_t Between(std::mt19937& rng, int32_t lo, int32_t hi) {  // inclusive
  return lo + static_cast<int32_t>(rng() % static_cast<uint32_t>(hi - lo + 1));
}

inline JobFn Job(host::EntryHandle entry, Variant variant) { return reinterpret_cast<JobFn>(entry.Address(variant)); }

// Kernels that write disjoint outputs may run on several threads.
inline void Parallel(TestHost& host, host::EntryHandle entry, Variant variant, void* data, int32_t count, std::mt19937& rng,
              int32_t batch = 0) {
  const host::ParallelOptions options{.threads = Workers(Between(rng, 1, 4)),
                                      .batch = batch ? batch : Between(rng, 1, 97),
                                      .emptyRanges = Between(rng, 0, 2)};
  EXPECT_TRUE(host.jobs.RunParallel(Job(entry, variant), data, count, options)) << entry.Name();
}

// An entry of a sequence: under the variant when it is the entry under
// test, under SSE2 otherwise, so a difference points at that entry.
template <class Handle>
auto Under(Handle handle, host::EntryHandle entry, Variant variant) {
  return handle.Function(handle == entry ? variant : Variant::Sse2);
}

// Appending kernels run on one worker: ranges are then appended in order.
inline void Appending(TestHost& host, host::EntryHandle entry, Variant variant, void* data, int32_t count, int32_t batch) {
  EXPECT_TRUE(host.jobs.RunParallel(Job(entry, variant), data, count, {.threads = 1, .batch = batch})) << entry.Name();
}

}  // namespace skarp::test::diff
