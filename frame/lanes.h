// The one SIMD layer of the kernels, in the manner of Google Highway: a
// descriptor Simd<T, N> names N lanes of T, and free functions take it
// wherever the lane count matters (loads, stores, constants, conversions).
// Vectors are GCC vector types, so +, -, *, /, &, |, ^, ~, shifts by a
// constant and comparisons work lane by lane with their plain IEEE and
// integer meaning; the functions here cover what the operators do not.
//
// Compiled per variant like the kernels: Full<T> fills a 32-byte register
// in the AVX2 build and a 16-byte one in the SSE2 build, and each function
// picks its instructions from the variant's flags. A kernel written against
// Full<T> is written once for both. A descriptor of at most 16 bytes lives
// in an SSE register in both builds, its lanes at the bottom. Everything is
// inside the variant namespace, so an AVX2 instance of a function can never
// be merged into the SSE2 build.
#pragma once
#include <immintrin.h>

#include <type_traits>
#include <utility>

#include "kernel.h"

SKARP_BEGIN_VARIANT
namespace lanes {

#if defined(SKARP_VARIANT_AVX2)
inline constexpr int kMaxBytes = 32;
#else
inline constexpr int kMaxBytes = 16;
#endif

template <class T, int N>
struct Simd {
  using Lane = T;
  static constexpr int kLanes = N;
  static constexpr int kBytes = N * static_cast<int>(sizeof(T));
  static_assert(N >= 1 && kBytes <= kMaxBytes);
};
template <class T>
using Full = Simd<T, kMaxBytes / static_cast<int>(sizeof(T))>;
template <class T>
using Full128 = Simd<T, 16 / static_cast<int>(sizeof(T))>;

namespace detail {
template <class T, int Bytes>
struct Register {
  typedef T type __attribute__((vector_size(Bytes)));
};
template <int Bytes>
using SignedOfSize = std::conditional_t<
    Bytes == 1, int8_t, std::conditional_t<Bytes == 2, int16_t, std::conditional_t<Bytes == 4, int32_t, int64_t>>>;
}  // namespace detail

template <class D>
using Vec = typename detail::Register<typename D::Lane, (D::kBytes <= 16 ? 16 : 32)>::type;
// What a comparison gives: all-ones lanes where it holds.
template <class D>
using Mask = Vec<Simd<detail::SignedOfSize<sizeof(typename D::Lane)>, D::kLanes>>;
template <class V>
using LaneOf = std::remove_cvref_t<decltype(std::declval<V&>()[0])>;

namespace detail {
template <class V>
inline constexpr bool kWide = sizeof(V) == 32;
template <class V>
inline __m128i Int128(V v) {
  static_assert(sizeof(V) == 16);
  return reinterpret_cast<__m128i>(v);
}
template <class V, int... kLane>
inline V Broadcast(LaneOf<V> x, std::integer_sequence<int, kLane...>) {
  return V{(static_cast<void>(kLane), x)...};
}
}  // namespace detail

template <class D, class V>
inline Vec<D> BitCast(D, V v) {
  static_assert(sizeof(V) == sizeof(Vec<D>));
  return reinterpret_cast<Vec<D>>(v);
}

template <class D>
inline Vec<D> Zero(D) {
  return Vec<D>{};
}

template <class D>
inline Vec<D> Set(D, typename D::Lane x) {
  return detail::Broadcast<Vec<D>>(x, std::make_integer_sequence<int, sizeof(Vec<D>) / sizeof(x)>{});
}

// --- memory -----------------------------------------------------------------------

// From memory aligned to the register's size.
template <class D>
inline Vec<D> Load(D, const typename D::Lane* aligned) {
  static_assert(D::kBytes == sizeof(Vec<D>));
  Vec<D> v;
  __builtin_memcpy(&v, __builtin_assume_aligned(aligned, sizeof v), sizeof v);
  return v;
}

// D::kBytes bytes from anywhere; lanes past N are zero.
template <class D>
inline Vec<D> LoadU(D d, const void* p) {
  if constexpr (D::kBytes == sizeof(Vec<D>)) {
    Vec<D> v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
  } else if constexpr (D::kBytes == 8) {
    return BitCast(d, _mm_loadl_epi64(static_cast<const __m128i*>(p)));
  } else {
    static_assert(D::kBytes == 4);
    int32_t bits;
    __builtin_memcpy(&bits, p, 4);
    return BitCast(d, _mm_cvtsi32_si128(bits));
  }
}

// Block k of the result from p + k * blockStride bytes, 16 bytes each.
template <class D>
inline Vec<D> LoadBlocks(D d, const void* p, int64_t blockStride) {
  static_assert(D::kBytes == sizeof(Vec<D>));
  const auto* bytes = static_cast<const uint8_t*>(p);
  if constexpr (D::kBytes == 32) {
    return BitCast(d, _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(bytes + blockStride),
                                          reinterpret_cast<const __m128i*>(bytes)));
  } else {
    return LoadU(d, bytes);
  }
}

// The vector whose bytes are these little-endian words, put together in
// registers (a store and a wider reload would stall the load).
template <class D>
inline Vec<D> FromWords(D d, const uint64_t* words) {
  const auto w = [&](int k) { return static_cast<int64_t>(words[k]); };
  if constexpr (D::kBytes == 32) {
    return BitCast(d, _mm256_set_epi64x(w(3), w(2), w(1), w(0)));
  } else if constexpr (D::kBytes == 16) {
    return BitCast(d, _mm_set_epi64x(w(1), w(0)));
  } else {
    return BitCast(d, _mm_cvtsi64_si128(w(0)));
  }
}

// The first D::kBytes bytes of v: a whole register, 12 bytes of floats, or 4
// or 8 bytes of integers.
template <class D>
inline void StoreU(Vec<D> v, D, void* p) {
  auto* bytes = static_cast<uint8_t*>(p);
  if constexpr (D::kBytes == sizeof(Vec<D>)) {
    __builtin_memcpy(bytes, &v, sizeof v);
  } else if constexpr (__is_same(typename D::Lane, float)) {
    static_assert(D::kBytes == 12);
    _mm_storel_pi(reinterpret_cast<__m64*>(bytes), v);
    _mm_store_ss(reinterpret_cast<float*>(bytes + 8), _mm_movehl_ps(v, v));
  } else if constexpr (D::kBytes == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes), detail::Int128(v));
  } else {
    static_assert(D::kBytes == 4);
    const int32_t bits = _mm_cvtsi128_si32(detail::Int128(v));
    __builtin_memcpy(bytes, &bits, 4);
  }
}

// --- arithmetic and logic the operators do not cover ---------------------------------

// a < b ? a : b lane by lane, so a NaN in either gives b. (Written as that
// expression, the SSE2 build would get a compare and three logic
// operations instead of minps.)
template <class V>
inline V Min(V a, V b) {
  static_assert(__is_same(LaneOf<V>, float));
  if constexpr (detail::kWide<V>) {
    return _mm256_min_ps(a, b);
  } else {
    return _mm_min_ps(a, b);
  }
}

// a > b ? a : b lane by lane, so a NaN in either gives b.
template <class V>
inline V Max(V a, V b) {
  static_assert(__is_same(LaneOf<V>, float));
  if constexpr (detail::kWide<V>) {
    return _mm256_max_ps(a, b);
  } else {
    return _mm_max_ps(a, b);
  }
}

template <class V>
inline V Sqrt(V a) {
  static_assert(__is_same(LaneOf<V>, float));
  if constexpr (detail::kWide<V>) {
    return _mm256_sqrt_ps(a);
  } else {
    return _mm_sqrt_ps(a);
  }
}

// Bitwise operations on any lanes, floats included.
namespace detail {
template <class V>
inline auto AsBits(V v) {
  return reinterpret_cast<typename Register<int64_t, sizeof(V)>::type>(v);
}
}  // namespace detail
template <class V>
inline V And(V a, V b) {
  return reinterpret_cast<V>(detail::AsBits(a) & detail::AsBits(b));
}
template <class V>
inline V Or(V a, V b) {
  return reinterpret_cast<V>(detail::AsBits(a) | detail::AsBits(b));
}
template <class V>
inline V Xor(V a, V b) {
  return reinterpret_cast<V>(detail::AsBits(a) ^ detail::AsBits(b));
}
// ~a & b in one instruction, in the floating-point domain for floats.
template <class V>
inline V AndNot(V a, V b) {
  if constexpr (__is_same(LaneOf<V>, float)) {
    if constexpr (detail::kWide<V>) {
      return _mm256_andnot_ps(a, b);
    } else {
      return _mm_andnot_ps(a, b);
    }
  } else if constexpr (detail::kWide<V>) {
    return reinterpret_cast<V>(_mm256_andnot_si256(reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(b)));
  } else {
    return reinterpret_cast<V>(_mm_andnot_si128(detail::Int128(a), detail::Int128(b)));
  }
}

// The low 32 bits of each 64-bit lane of a times those of b, as 64-bit products.
template <class V>
inline V MulLower32(V a, V b) {
  static_assert(__is_same(LaneOf<V>, uint64_t));
  if constexpr (detail::kWide<V>) {
    return reinterpret_cast<V>(_mm256_mul_epu32(reinterpret_cast<__m256i>(a), reinterpret_cast<__m256i>(b)));
  } else {
    return reinterpret_cast<V>(_mm_mul_epu32(reinterpret_cast<__m128i>(a), reinterpret_cast<__m128i>(b)));
  }
}

// --- masks --------------------------------------------------------------------------

// Bit i set where lane i of a 32-bit mask is set.
template <class M>
inline uint32_t BitsFromMask(M mask) {
  static_assert(sizeof(LaneOf<M>) == 4);
  if constexpr (detail::kWide<M>) {
    return static_cast<uint32_t>(_mm256_movemask_ps(reinterpret_cast<__m256>(mask)));
  } else {
    return static_cast<uint32_t>(_mm_movemask_ps(reinterpret_cast<__m128>(mask)));
  }
}

// Whether every bit of v is zero, whatever its lanes.
template <class V>
inline bool AllZero(V v) {
  if constexpr (detail::kWide<V>) {
    const __m256i bits = reinterpret_cast<__m256i>(v);
    return _mm256_testz_si256(bits, bits) != 0;
  } else {
    return _mm_movemask_epi8(_mm_cmpeq_epi8(detail::Int128(v), _mm_setzero_si128())) == 0xFFFF;
  }
}

// mask ? yes : no lane by lane; mask lanes are all ones or all zeros.
template <class M, class V>
inline V IfThenElse(M mask, V yes, V no) {
  static_assert(sizeof(M) == sizeof(V));
#if defined(SKARP_VARIANT_AVX2)
  if constexpr (detail::kWide<V>) {
    return reinterpret_cast<V>(_mm256_blendv_epi8(reinterpret_cast<__m256i>(no), reinterpret_cast<__m256i>(yes),
                                                  reinterpret_cast<__m256i>(mask)));
  } else {
    return reinterpret_cast<V>(_mm_blendv_epi8(detail::Int128(no), detail::Int128(yes), detail::Int128(mask)));
  }
#else
  const V m = reinterpret_cast<V>(mask);
  return Or(And(m, yes), AndNot(m, no));
#endif
}

// mask ? 0 : no lane by lane.
template <class M, class V>
inline V IfThenZeroElse(M mask, V no) {
  return AndNot(reinterpret_cast<V>(mask), no);
}

// --- rearranging lanes --------------------------------------------------------------

namespace detail {
template <int k0, int k1, int k2, int k3>
inline constexpr int kShuffle = k0 | k1 << 2 | k2 << 4 | k3 << 6;
}

// Within every 16-byte block of 32-bit lanes: lane j takes lane k_j.
template <int k0, int k1, int k2, int k3, class V>
inline V Shuffle(V v) {
  static_assert(sizeof(LaneOf<V>) == 4);
  constexpr int kImm = detail::kShuffle<k0, k1, k2, k3>;
  if constexpr (__is_same(LaneOf<V>, float)) {
    if constexpr (detail::kWide<V>) {
      return _mm256_shuffle_ps(v, v, kImm);
    } else {
      return _mm_shuffle_ps(v, v, kImm);
    }
  } else if constexpr (detail::kWide<V>) {
    return reinterpret_cast<V>(_mm256_shuffle_epi32(reinterpret_cast<__m256i>(v), kImm));
  } else {
    return reinterpret_cast<V>(_mm_shuffle_epi32(detail::Int128(v), kImm));
  }
}

// Within every 16-byte block of floats: lanes 0 and 1 from a (lanes k0,
// k1), lanes 2 and 3 from b (lanes k2, k3).
template <int k0, int k1, int k2, int k3, class V>
inline V Shuffle(V a, V b) {
  static_assert(__is_same(LaneOf<V>, float));
  constexpr int kImm = detail::kShuffle<k0, k1, k2, k3>;
  if constexpr (detail::kWide<V>) {
    return _mm256_shuffle_ps(a, b, kImm);
  } else {
    return _mm_shuffle_ps(a, b, kImm);
  }
}

// 16-byte block k of v.
template <int k, class V>
inline auto ExtractBlock(V v) {
  using Block = typename detail::Register<LaneOf<V>, 16>::type;
  if constexpr (!detail::kWide<V>) {
    static_assert(k == 0);
    return v;
  } else if constexpr (__is_same(LaneOf<V>, float)) {
    static_assert(k == 0 || k == 1);
    return k == 0 ? _mm256_castps256_ps128(v) : _mm256_extractf128_ps(v, 1);
  } else {
    static_assert(k == 0 || k == 1);
    const __m256i bits = reinterpret_cast<__m256i>(v);
    return reinterpret_cast<Block>(k == 0 ? _mm256_castsi256_si128(bits) : _mm256_extracti128_si256(bits, 1));
  }
}

// The sum of the 64-bit lanes of v, wrapping.
template <class V>
inline uint64_t SumOfLanes(V v) {
  static_assert(__is_same(LaneOf<V>, uint64_t));
  if constexpr (detail::kWide<V>) {
    const auto block = ExtractBlock<0>(v) + ExtractBlock<1>(v);
    return block[0] + block[1];
  } else {
    return v[0] + v[1];
  }
}

#if defined(SKARP_VARIANT_AVX2)
// Lane j of the result is lane indices[j] of v, across the whole register.
template <class V, class I>
inline V TableLookupLanes(V v, I indices) {
  static_assert(sizeof(V) == 32 && sizeof(LaneOf<V>) == 4 && sizeof(LaneOf<I>) == 4);
  return reinterpret_cast<V>(
      _mm256_permutevar8x32_epi32(reinterpret_cast<__m256i>(v), reinterpret_cast<__m256i>(indices)));
}
#endif

// --- conversions ----------------------------------------------------------------------

// int32 lanes to the nearest float (in the current rounding mode).
template <class D, class V>
inline Vec<D> ConvertTo(D, V v) {
  static_assert(__is_same(typename D::Lane, float) && __is_same(LaneOf<V>, int32_t));
  return __builtin_convertvector(v, Vec<D>);
}

// The first D::kLanes lanes of v, sign- or zero-extended by their type to
// D's wider lanes.
template <class D, class V>
inline Vec<D> PromoteTo(D d, V v) {
  using From = LaneOf<V>;
  using To = typename D::Lane;
  constexpr bool kSigned = static_cast<From>(-1) < 0;
  static_assert(sizeof(To) > sizeof(From) && sizeof(V) == 16);
  const __m128i x = detail::Int128(v);
#if defined(SKARP_VARIANT_AVX2)
  if constexpr (D::kBytes == 32) {
    if constexpr (sizeof(From) == 1 && sizeof(To) == 2) {
      return BitCast(d, kSigned ? _mm256_cvtepi8_epi16(x) : _mm256_cvtepu8_epi16(x));
    } else if constexpr (sizeof(From) == 1 && sizeof(To) == 4) {
      return BitCast(d, kSigned ? _mm256_cvtepi8_epi32(x) : _mm256_cvtepu8_epi32(x));
    } else {
      static_assert(sizeof(From) == 2 && sizeof(To) == 4);
      return BitCast(d, kSigned ? _mm256_cvtepi16_epi32(x) : _mm256_cvtepu16_epi32(x));
    }
  } else if constexpr (sizeof(From) == 1 && sizeof(To) == 4) {
    return BitCast(d, kSigned ? _mm_cvtepi8_epi32(x) : _mm_cvtepu8_epi32(x));
  } else {
    static_assert(sizeof(From) == 2 && sizeof(To) == 4);
    return BitCast(d, kSigned ? _mm_cvtepi16_epi32(x) : _mm_cvtepu16_epi32(x));
  }
#else
  const __m128i zero = _mm_setzero_si128();
  if constexpr (sizeof(From) == 1 && sizeof(To) == 2) {
    static_assert(!kSigned);
    return BitCast(d, _mm_unpacklo_epi8(x, zero));
  } else if constexpr (sizeof(From) == 1 && sizeof(To) == 4) {
    if constexpr (kSigned) {
      const __m128i bytes = _mm_unpacklo_epi8(x, x);
      return BitCast(d, _mm_srai_epi32(_mm_unpacklo_epi16(bytes, bytes), 24));
    } else {
      return BitCast(d, _mm_unpacklo_epi16(_mm_unpacklo_epi8(x, zero), zero));
    }
  } else {
    static_assert(sizeof(From) == 2 && sizeof(To) == 4);
    return BitCast(d, kSigned ? _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16) : _mm_unpacklo_epi16(x, zero));
  }
#endif
}

// The low 16 bits of each 32-bit lane of v, in the first D::kLanes lanes.
template <class D, class V>
inline Vec<D> TruncateTo(D d, V v) {
  static_assert(sizeof(typename D::Lane) == 2 && sizeof(LaneOf<V>) == 4);
  if constexpr (detail::kWide<V>) {
    // Masked first, so the pack never saturates.
    const __m256i low = _mm256_and_si256(reinterpret_cast<__m256i>(v), _mm256_set1_epi32(0xFFFF));
    return BitCast(d, _mm_packus_epi32(_mm256_castsi256_si128(low), _mm256_extracti128_si256(low, 1)));
  } else {
    static_assert(D::kLanes == 4);
    __m128i x = _mm_shufflelo_epi16(detail::Int128(v), _MM_SHUFFLE(3, 1, 2, 0));
    x = _mm_shufflehi_epi16(x, _MM_SHUFFLE(3, 1, 2, 0));
    return BitCast(d, _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 1, 2, 0)));
  }
}

// binary16 lanes (as uint16) to float without F16C, matching its results
// bit for bit: subnormal halves become normal floats (exactly code x 2^-24),
// infinities stay infinite, NaNs keep their payload and come out quiet.
template <class D, class V>
inline Vec<D> HalfToFloatEmulated(D df, V halves) {
  const Simd<int32_t, D::kLanes> di;
  const Vec<decltype(di)> h = BitCast(di, PromoteTo(Simd<uint32_t, D::kLanes>(), halves));
  const auto sign = (h & 0x8000) << 16;
  const auto magnitude = h & 0x7FFF;
  // Rebias the exponent from 15 to 127; infinities and NaNs to 255.
  auto bits = (magnitude << 13) + 0x38000000;
  bits += (magnitude > 0x7BFF) & 0x38000000;
  bits |= (magnitude > 0x7C00) & 0x00400000;
  // Zeros and subnormals: the code times 2^-24, exact in single precision.
  const auto small = magnitude < 0x0400;
  const auto scaled = BitCast(di, ConvertTo(df, magnitude) * Set(df, 0x1p-24f));
  bits = (~small & bits) | (small & scaled);
  return BitCast(df, bits | sign);
}

// binary16 lanes (as uint16) to float.
template <class D, class V>
inline Vec<D> HalfToFloat([[maybe_unused]] D df, V halves) {
  static_assert(__is_same(LaneOf<V>, uint16_t) && sizeof(V) == 16);
  // ConvertVector2HalfFlipYJob/avx2: 1.37x memcpy with F16C, 0.86x with the emulation (skarp-bench).
#if defined(SKARP_VARIANT_AVX2)
  if constexpr (D::kBytes == 32) {
    return _mm256_cvtph_ps(detail::Int128(halves));
  } else {
    return _mm_cvtph_ps(detail::Int128(halves));
  }
#else
  return HalfToFloatEmulated(df, halves);
#endif
}

// Truncation toward zero as the processor does it: NaN, infinities and
// values beyond int32 give -2^31.
inline int32_t TruncateToInt32(float x) { return _mm_cvttss_si32(_mm_set_ss(x)); }

}  // namespace lanes
SKARP_END_VARIANT
