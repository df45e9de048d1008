// XXH3's long-input path (inputs of more than 240 bytes) with a 192-byte
// secret: the input is striped over eight 64-bit accumulators, 64 bytes per
// stripe, 16 stripes per 1024-byte block, and the accumulators are scrambled
// after every full block. The eight accumulators live in two 256-bit or four
// 128-bit registers for the whole input.
//
// With a destination, every stripe is stored to it straight from the register
// it was loaded into, so hash-and-copy reads the input once.
#include "lanes.h"
#include "skarp/hashing.h"

SKARP_BEGIN_VARIANT
namespace {

constexpr uint64_t kPrime32_1 = 0x9E3779B1u;
constexpr uint64_t kPrime32_2 = 0x85EBCA77u;
constexpr uint64_t kPrime32_3 = 0xC2B2AE3Du;
constexpr uint64_t kPrime64_1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime64_2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kPrime64_3 = 0x165667B19E3779F9ull;
constexpr uint64_t kPrime64_4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kPrime64_5 = 0x27D4EB2F165667C5ull;

constexpr int64_t kStripeBytes = 64;
constexpr int64_t kSecretBytesPerStripe = 8;
constexpr int64_t kStripesPerBlock = (kXxHash3SecretSize - kStripeBytes) / kSecretBytesPerStripe;
constexpr int64_t kBlockBytes = kStripesPerBlock * kStripeBytes;
// Secret offsets for a 192-byte secret.
constexpr int64_t kScrambleSecret = kXxHash3SecretSize - kStripeBytes;
constexpr int64_t kLastStripeSecret = kXxHash3SecretSize - kStripeBytes - 7;
constexpr int64_t kMergeLowSecret = 11;
constexpr int64_t kMergeHighSecret = kXxHash3SecretSize - kStripeBytes - 11;
static_assert(kStripesPerBlock == 16 && kLastStripeSecret == 121 && kMergeHighSecret == 117);

// Eight 64-bit accumulators in registers of this variant's width.
using D = lanes::Full<uint64_t>;
using Vec = lanes::Vec<D>;
inline Vec Load(const uint8_t* p) { return lanes::LoadU(D(), p); }
inline void Store(uint8_t* p, Vec v) { lanes::StoreU(v, D(), p); }
// The high 32 bits of each lane moved to its low half, by a shuffle, which
// runs beside the multiplies rather than on their ports as a shift would.
inline Vec HighHalves(Vec a) {
  return lanes::BitCast(D(), lanes::Shuffle<1, 0, 3, 0>(lanes::BitCast(lanes::Full<uint32_t>(), a)));
}
// 64-bit lanes 0<->1, 2<->3.
inline Vec SwapPairs(Vec a) {
  return lanes::BitCast(D(), lanes::Shuffle<2, 3, 0, 1>(lanes::BitCast(lanes::Full<uint32_t>(), a)));
}

constexpr int kVecBytes = sizeof(Vec);
constexpr int kRegisters = kStripeBytes / kVecBytes;

// acc[i ^ 1] += data[i] for every stripe is linear, so the stripe data is
// summed on its own and folded into the neighbouring accumulators only
// where the accumulators are mixed (before a scramble and at the end): the
// same sums modulo 2^64, with one shuffle per register and stripe less.
struct Accumulators {
  Vec value[kRegisters];        // the eight accumulators
  Vec pendingData[kRegisters];  // stripe data not yet added to the accumulators
};

// One stripe: acc[i] += lo32(k) * hi32(k) with k = data[i] ^ secret[i].
template <bool kCopy>
inline __attribute__((always_inline)) void AccumulateStripe(Accumulators& acc, const uint8_t* input, uint8_t* dest,
                                                            const uint8_t* secret) {
#pragma GCC unroll 4
  for (int l = 0; l < kRegisters; ++l) {
    const Vec data = Load(input + l * kVecBytes);
    if constexpr (kCopy) Store(dest + l * kVecBytes, data);
    const Vec key = data ^ Load(secret + l * kVecBytes);
    acc.value[l] += lanes::MulLower32(key, HighHalves(key));
    acc.pendingData[l] += data;
  }
}

inline void FoldData(Accumulators& acc) {
  for (int l = 0; l < kRegisters; ++l) {
    acc.value[l] += SwapPairs(acc.pendingData[l]);
    acc.pendingData[l] = lanes::Zero(D());
  }
}

// acc = (acc ^ (acc >> 47) ^ secret) * PRIME32_1, as a 64 x 32-bit product
// built from two 32 x 32-bit ones.
inline void Scramble(Accumulators& acc, const uint8_t* secret) {
  FoldData(acc);
  const Vec prime = lanes::Set(D(), kPrime32_1);
#pragma GCC unroll 4
  for (int l = 0; l < kRegisters; ++l) {
    const Vec a = acc.value[l] ^ (acc.value[l] >> 47) ^ Load(secret + l * kVecBytes);
    const Vec low = lanes::MulLower32(a, prime);
    const Vec high = lanes::MulLower32(a >> 32, prime);
    acc.value[l] = low + (high << 32);
  }
}

// The stripe loop shared by both widths. Positions are kept as offsets so
// that a null dest never takes part in pointer arithmetic.
template <bool kCopy>
inline void DefaultHashLongInternalLoop(Accumulators& acc, const uint8_t* input, uint8_t* dest, int64_t length,
                                        const uint8_t* secret) {
  const int64_t blockCount = (length - 1) / kBlockBytes;
  int64_t at = 0;
  for (int64_t b = 0; b < blockCount; ++b, at += kBlockBytes) {
    // Keep the secret loads inside the loop: hoisted, they would not fit in
    // the registers and push the stripe data out instead.
    __asm__("" : "+r"(secret));
#pragma GCC unroll 4
    for (int64_t s = 0; s < kStripesPerBlock; ++s) {
      const int64_t offset = at + s * kStripeBytes;
      AccumulateStripe<kCopy>(acc, input + offset, kCopy ? dest + offset : nullptr, secret + s * kSecretBytesPerStripe);
    }
    Scramble(acc, secret + kScrambleSecret);
  }
  const int64_t stripeCount = (length - 1 - at) / kStripeBytes;
  for (int64_t s = 0; s < stripeCount; ++s) {
    const int64_t offset = at + s * kStripeBytes;
    AccumulateStripe<kCopy>(acc, input + offset, kCopy ? dest + offset : nullptr, secret + s * kSecretBytesPerStripe);
  }
  // The last stripe ends at the last byte and overlaps the stripes before
  // it; storing it copies the bytes after the last full stripe.
  const int64_t last = length - kStripeBytes;
  AccumulateStripe<kCopy>(acc, input + last, kCopy ? dest + last : nullptr, secret + kLastStripeSecret);
  FoldData(acc);
}

inline uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

inline uint64_t Multiply128Fold64(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

inline uint64_t Avalanche(uint64_t h) {
  h ^= h >> 37;
  h *= 0x165667919E3779F9ull;
  return h ^ (h >> 32);
}

inline uint64_t MergeAccumulators(const uint64_t (&acc)[8], const uint8_t* secret, uint64_t start) {
  uint64_t result = start;
  for (int i = 0; i < 4; ++i) {
    result += Multiply128Fold64(acc[2 * i] ^ Read64(secret + 16 * i), acc[2 * i + 1] ^ Read64(secret + 16 * i + 8));
  }
  return Avalanche(result);
}

// Runs the stripe loop and returns the eight accumulators as integers.
inline void HashLong(const void* input, void* dest, int64_t length, const void* secret, uint64_t (&out)[8]) {
  alignas(64) static constexpr uint64_t kInitial[8] = {kPrime32_3, kPrime64_1, kPrime64_2, kPrime64_3,
                                                       kPrime64_4, kPrime32_2, kPrime64_5, kPrime32_1};
  Accumulators acc;
  for (int l = 0; l < kRegisters; ++l) {
    acc.value[l] = Load(reinterpret_cast<const uint8_t*>(kInitial) + l * kVecBytes);
    acc.pendingData[l] = lanes::Zero(D());
  }
  const auto* in = static_cast<const uint8_t*>(input);
  const auto* key = static_cast<const uint8_t*>(secret);
  if (dest) {
    DefaultHashLongInternalLoop<true>(acc, in, static_cast<uint8_t*>(dest), length, key);
  } else {
    DefaultHashLongInternalLoop<false>(acc, in, nullptr, length, key);
  }
  for (int l = 0; l < kRegisters; ++l) lanes::StoreU(acc.value[l], D(), out + l * (kVecBytes / 8));
}

}  // namespace

SKARP_ENTRY(xxHash3_Hash64Long, uint64_t, (const void* input, void* dest, int64_t length, const void* secret)) {
  uint64_t acc[8];
  HashLong(input, dest, length, secret, acc);
  return MergeAccumulators(acc, static_cast<const uint8_t*>(secret) + kMergeLowSecret,
                           static_cast<uint64_t>(length) * kPrime64_1);
}

SKARP_ENTRY(xxHash3_Hash128Long, void,
            (const void* input, void* dest, int64_t length, const void* secret, uint4* result)) {
  uint64_t acc[8];
  HashLong(input, dest, length, secret, acc);
  const auto* key = static_cast<const uint8_t*>(secret);
  const uint64_t low = MergeAccumulators(acc, key + kMergeLowSecret, static_cast<uint64_t>(length) * kPrime64_1);
  const uint64_t high = MergeAccumulators(acc, key + kMergeHighSecret, ~(static_cast<uint64_t>(length) * kPrime64_2));
  result->x = static_cast<uint32_t>(low);
  result->y = static_cast<uint32_t>(low >> 32);
  result->z = static_cast<uint32_t>(high);
  result->w = static_cast<uint32_t>(high >> 32);
}

SKARP_END_VARIANT
