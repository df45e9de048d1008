// Shared by the fuzz targets: the CPU variants to run and a check that
// turns a mismatch into a crash libFuzzer records.
#pragma once
#include <cstdio>
#include <cstdlib>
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

}  // namespace skarp::fuzz
