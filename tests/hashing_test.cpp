// Long-input XXH3 hashes against libxxhash, with XXH3's default secret and
// with random 192-byte secrets, and the copy made in the same pass.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstring>
#include <random>
#include <vector>

#include "skarp/hashing.h"
#include "test_support.h"

namespace skarp::test {
namespace {

// Keeps the low byte of each draw. The same count and seed give the same bytes, so failures can be
// repeated.
std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

struct Expected {
  uint64_t hash64;
  XXH128_hash_t hash128;
};

// Holds the two entries of the variant under test and compares them with libxxhash, which is
// compiled into this file.
class XxHash3LongTest : public VariantTest {
 protected:
  XxHash3Hash64LongFn hash64 = entries::xxHash3_Hash64Long.Function(GetParam());
  XxHash3Hash128LongFn hash128 = entries::xxHash3_Hash128Long.Function(GetParam());
  const std::vector<uint8_t> randomSecret = RandomBytes(kXxHash3SecretSize, 7);

  static Expected Reference(const uint8_t* input, size_t length, const uint8_t* secret) {
    // Compares the address, not the contents: only a caller passing XXH3_kSecret itself gets the
    // functions that use the built-in secret.
    if (secret == XXH3_kSecret) return {XXH3_64bits(input, length), XXH3_128bits(input, length)};
    return {XXH3_64bits_withSecret(input, length, secret, kXxHash3SecretSize),
            XXH3_128bits_withSecret(input, length, secret, kXxHash3SecretSize)};
  }

  // Both hashes of input[0, length), without and with a copy to dest.
  void ExpectMatches(const uint8_t* input, int64_t length, const uint8_t* secret) {
    const Expected expected = Reference(input, static_cast<size_t>(length), secret);
    // A null destination asks for the hash without a copy.
    ASSERT_EQ(hash64(input, nullptr, length, secret), expected.hash64) << "length " << length;
    uint4 result{};
    hash128(input, nullptr, length, secret, &result);
    // The 128-bit result comes as four 32-bit words, lowest first: x and y form the low half, z
    // and w the high half. Each upper word is widened before the shift, as shifting a 32-bit value
    // by 32 is undefined.
    ASSERT_EQ(result.x | uint64_t{result.y} << 32, expected.hash128.low64) << "length " << length;
    ASSERT_EQ(result.z | uint64_t{result.w} << 32, expected.hash128.high64) << "length " << length;
  }

  void ExpectCopyMatches(const uint8_t* input, int64_t length, const uint8_t* secret) {
    const Expected expected = Reference(input, static_cast<size_t>(length), secret);
    // Guard bytes on both sides catch a store outside [dest, dest + length).
    std::vector<uint8_t> dest(static_cast<size_t>(length) + 128, 0xA5);
    // The copy starts 64 bytes in, which leaves 64 guard bytes before it and 64 after it.
    ASSERT_EQ(hash64(input, dest.data() + 64, length, secret), expected.hash64) << "length " << length;
    ASSERT_EQ(std::memcmp(dest.data() + 64, input, length), 0) << "length " << length;
    std::vector<uint8_t> copy128(dest.size(), 0xA5);
    uint4 result{};
    hash128(input, copy128.data() + 64, length, secret, &result);
    ASSERT_EQ(result.x | uint64_t{result.y} << 32, expected.hash128.low64) << "length " << length;
    ASSERT_EQ(result.z | uint64_t{result.w} << 32, expected.hash128.high64) << "length " << length;
    // Compares the whole buffers, guards included. Together with the loop below, which checks the
    // guards of dest, this covers both copies.
    ASSERT_EQ(copy128, dest) << "length " << length;
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(dest[i], 0xA5);
      ASSERT_EQ(dest[dest.size() - 1 - i], 0xA5);
    }
  }
};

// XXH3 treats inputs of up to 240 bytes by other methods, so 241 is the shortest length for the
// long form.
TEST_P(XxHash3LongTest, EveryLengthFrom241To4200MatchesXxh3) {
  // The extra byte leaves room for the longest input when it starts at offset 1.
  const std::vector<uint8_t> input = RandomBytes(4200 + 1, 1);
  for (const uint8_t* secret : {XXH3_kSecret, randomSecret.data()}) {
    for (int64_t length = 241; length <= 4200; ++length) {
      ExpectMatches(input.data(), length, secret);
      ExpectMatches(input.data() + 1, length, secret);  // unaligned input
    }
  }
}

TEST_P(XxHash3LongTest, BlockBoundariesAndLargeInputsMatchXxh3) {
  const int64_t kMiB = 1 << 20;
  const std::vector<uint8_t> input = RandomBytes(kMiB + 1, 2);
  std::vector<int64_t> lengths = {kMiB - 1, kMiB, kMiB + 1};
  for (int64_t blocks : {1, 2, 3, 15, 16, 17, 64, 1000}) {
    // With a 192-byte secret XXH3 works in blocks of 1024 bytes. Three blocks, for example, give
    // the lengths 3071, 3072 and 3073, one on each side of the boundary and one on it.
    for (int64_t delta : {-1, 0, 1}) lengths.push_back(blocks * 1024 + delta);
  }
  for (uint32_t seed = 10; seed < 14; ++seed) {
    const std::vector<uint8_t> secret = RandomBytes(kXxHash3SecretSize, seed);
    for (int64_t length : lengths) {
      ExpectMatches(input.data(), length, secret.data());
      ExpectCopyMatches(input.data(), length, secret.data());
    }
  }
  for (int64_t length : lengths) ExpectMatches(input.data(), length, XXH3_kSecret);
}

TEST_P(XxHash3LongTest, CopyEqualsInputAndLeavesHashUnchanged) {
  const std::vector<uint8_t> input = RandomBytes(4200 + 1, 3);
  // Takes each length up to 1100, past the first block boundary, then steps by 7, which shares no
  // factor with the 64-byte stripe and so varies the size of the tail. The last length is 4194, so
  // the read from offset 3 ends at 4197 of 4201 bytes.
  for (int64_t length = 241; length <= 4200; length += (length < 1100 ? 1 : 7)) {
    ExpectCopyMatches(input.data(), length, randomSecret.data());
    ExpectCopyMatches(input.data() + 3, length, XXH3_kSecret);
  }
}

SKARP_INSTANTIATE_VARIANTS(XxHash3LongTest);

}  // namespace
}  // namespace skarp::test
