/*
 * Reduces CPUID and XGETBV results to a feature word, and that word to a level from 0 to 6.
 * ProcessorFeatureLevel calls Probe, which gathers the raw words and caches FeatureWord's result
 * on the first call. FeatureLevel then ranks the cached word on every call.
 */
#include "cpu_features.h"

#include <cpuid.h>

namespace skarp::cpu {

uint32_t FeatureWord(const CpuidWords& w) {
  if (w.maxStandardLeaf == 0) return 0;
  uint32_t word = 0;
  if (w.leaf1Ecx & (1u << 23)) word |= kPopcnt;
  if (w.leaf1Edx & (1u << 26)) word |= kSse2;
  if (w.leaf1Ecx & (1u << 0)) word |= kSse3;
  if (w.leaf1Ecx & (1u << 19)) word |= kSse41;
  if (w.leaf1Ecx & (1u << 20)) word |= kSse42;
  if (w.leaf1Ecx & (1u << 12)) word |= kFma;
  if (w.leaf1Ecx & (1u << 29)) word |= kF16c;
  const bool osxsave = w.leaf1Ecx & (1u << 27);
  const bool avx = w.leaf1Ecx & (1u << 28);
  // The OS must save both SSE (bit 1) and AVX (bit 2) register state.
  if (osxsave && avx && (w.xcr0 & 6) == 6) word |= kAvx;
  // Building on kAvx carries the OS state check over to AVX2.
  if ((word & kAvx) && w.maxStandardLeaf >= 7 && (w.leaf7Ebx & (1u << 5))) word |= kAvx2;
  return word;
}

int FeatureLevel(uint32_t word) {
  auto has = [word](uint32_t mask) { return (word & mask) == mask; };
  // Each mask contains the next one down, so the first full match is the highest level. Word
  // 0x87B4, which lacks only kFma, fails here and gets 5.
  if (has(0xC7B4)) return 6;
  if (has(0x03B4)) return 5;
  if (has(0x01B4)) return 4;
  if (has(0x00B0)) return 3;
  if (has(0x0030)) return 2;
  if (has(kSse2)) return 1;
  return 0;
}

namespace {

// Filled by the first probe; a non-zero vendor code marks it as done.
uint32_t g_vendorCode;
uint32_t g_featureWord;

void Probe() {
  if (g_vendorCode != 0) return;
  unsigned eax, ebx, ecx, edx;
  __cpuid(0, eax, ebx, ecx, edx);
  CpuidWords words = {};
  words.maxStandardLeaf = eax;
  const uint32_t vendor = ebx;
  if (words.maxStandardLeaf >= 1) {
    __cpuid(1, eax, ebx, ecx, edx);
    words.leaf1Ecx = ecx;
    words.leaf1Edx = edx;
    // XGETBV raises an invalid-opcode fault unless OSXSAVE is set.
    if (ecx & (1u << 27)) {
      uint32_t lo, hi;
      __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      words.xcr0 = (static_cast<uint64_t>(hi) << 32) | lo;
    }
  }
  if (words.maxStandardLeaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    words.leaf7Ebx = ebx;
  }
  g_featureWord = FeatureWord(words);
  // A zero vendor word is stored as 1, since zero means not yet probed.
  g_vendorCode = vendor ? vendor : 1;
}

}  // namespace

int ProcessorFeatureLevel() {
  Probe();
  return FeatureLevel(g_featureWord);
}

}  // namespace skarp::cpu
