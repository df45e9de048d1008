// The long XXH3 hashes (inputs over 240 bytes) against libxxhash, with the
// default secret or one taken from the input, with and without the copy,
// at any alignment, on every CPU variant.
//
// Input: a flag byte (secret choice, alignment, copy), then the bytes to
// hash (a 192-byte secret first when the flag asks for one).
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstring>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "skarp/hashing.h"

using namespace skarp;
using namespace skarp::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1) return 0;
  TestHost& host = TestHost::Instance();
  const uint8_t flags = bytes[0];
  const uint8_t* rest = bytes + 1;
  size_t restSize = size - 1;
  const uint8_t* secret = XXH3_kSecret;
  std::vector<uint8_t> ownSecret;
  if ((flags & 1) && restSize >= kXxHash3SecretSize) {
    ownSecret.assign(rest, rest + kXxHash3SecretSize);
    secret = ownSecret.data();
    rest += kXxHash3SecretSize;
    restSize -= kXxHash3SecretSize;
  }
  // Short inputs are repeated up to the long-hash threshold.
  std::vector<uint8_t> message(rest, rest + restSize);
  if (message.empty()) message.push_back(flags);
  while (message.size() <= 240) message.insert(message.end(), message.begin(), message.end());
  const size_t length = message.size();
  const uint64_t expected64 = secret == XXH3_kSecret ? XXH3_64bits(message.data(), length)
                                                     : XXH3_64bits_withSecret(message.data(), length, secret, kXxHash3SecretSize);
  const XXH128_hash_t expected128 = secret == XXH3_kSecret
                                        ? XXH3_128bits(message.data(), length)
                                        : XXH3_128bits_withSecret(message.data(), length, secret, kXxHash3SecretSize);
  // The input at an offset of 0..31 bytes in a heap block of its own size,
  // so that ASan sees any read past it.
  const size_t offset = (flags >> 1) & 31;
  std::vector<uint8_t> shifted(offset + length);
  std::memcpy(shifted.data() + offset, message.data(), length);
  const uint8_t* input = shifted.data() + offset;
  const bool copy = flags & 0x40;
  static const auto entries = [](Variant v) {
    const host::Library& library = TestHost::Instance().library;
    return std::pair(skarp::host::entries::xxHash3_Hash64Long.Function(v),
                     skarp::host::entries::xxHash3_Hash128Long.Function(v));
  };
  static const std::pair<XxHash3Hash64LongFn, XxHash3Hash128LongFn> byVariant[] = {entries(Variant::Sse2),
                                                                                   entries(Variant::Avx2)};
  for (Variant variant : Variants()) {
    const auto [hash64, hash128] = byVariant[variant == Variant::Avx2];
    std::vector<uint8_t> dest(copy ? length : 0, 0xA5);
    FUZZ_CHECK(hash64(input, copy ? dest.data() : nullptr, static_cast<int64_t>(length), secret) == expected64);
    if (copy) FUZZ_CHECK(std::memcmp(dest.data(), message.data(), length) == 0);
    std::vector<uint8_t> dest128(copy ? length : 0, 0xA5);
    uint4 result{};
    hash128(input, copy ? dest128.data() : nullptr, static_cast<int64_t>(length), secret, &result);
    FUZZ_CHECK((result.x | uint64_t{result.y} << 32) == expected128.low64);
    FUZZ_CHECK((result.z | uint64_t{result.w} << 32) == expected128.high64);
    if (copy) FUZZ_CHECK(dest128 == dest);
  }
  Settle(host);
  return 0;
}
