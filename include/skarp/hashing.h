// Long-input XXH3 hashing: direct-call entries the host uses for inputs of
// more than 240 bytes, with an optional copy of the input made in the same
// pass.
#pragma once
#include <stdint.h>

namespace skarp {

struct uint4 {
  uint32_t x, y, z, w;
};
static_assert(sizeof(uint4) == 16);

// Secrets are at least this long; the stripe and merge offsets are those of
// a secret of exactly this size.
inline constexpr int kXxHash3SecretSize = 192;

// "xxHash3.Hash64Long": input of `length` (> 240) bytes; dest null or
// `length` writable bytes that receive a copy of the input.
using XxHash3Hash64LongFn = uint64_t (*)(const void* input, void* dest, int64_t length, const void* secret);
// "xxHash3.Hash128Long": low 64 bits in result.x/y (low word first), high
// 64 bits in result.z/w.
using XxHash3Hash128LongFn = void (*)(const void* input, void* dest, int64_t length, const void* secret,
                                      uint4* result);

}  // namespace skarp
