// libxxhash's XXH3, built twice as a benchmark reference: once for AVX2 and
// once for the x86-64 baseline (SSE2).
#pragma once
#include <cstddef>
#include <cstdint>

namespace skarp::bench {

struct Xxh3Reference {
  uint64_t (*hash64)(const void* input, size_t length, const void* secret, size_t secretSize);
  void (*hash128)(const void* input, size_t length, const void* secret, size_t secretSize, uint64_t out[2]);
};

extern const Xxh3Reference kXxh3Avx2;
extern const Xxh3Reference kXxh3Sse2;

}  // namespace skarp::bench
