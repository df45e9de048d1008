// libxxhash's XXH3 inlined into this translation unit, which the build
// compiles for the x86-64 baseline so that XXH3 picks its SSE2 path.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "xxh3_reference.h"

static_assert(XXH_VECTOR == XXH_SSE2);

namespace skarp::bench {

const Xxh3Reference kXxh3Sse2 = {
    [](const void* input, size_t length, const void* secret, size_t secretSize) -> uint64_t {
      return XXH3_64bits_withSecret(input, length, secret, secretSize);
    },
    [](const void* input, size_t length, const void* secret, size_t secretSize, uint64_t out[2]) {
      const XXH128_hash_t hash = XXH3_128bits_withSecret(input, length, secret, secretSize);
      out[0] = hash.low64;
      out[1] = hash.high64;
    },
};

}  // namespace skarp::bench
