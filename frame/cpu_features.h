// Processor feature word and feature level. The reduction from raw CPUID
// and XGETBV words is a pure function so that every processor shape can be
// fed to it in tests.
#pragma once
#include <stdint.h>

namespace skarp::cpu {

// Bits of the feature word that take part in the level.
enum : uint32_t {
  kPopcnt = 1u << 2,
  kSse2 = 1u << 4,
  kSse3 = 1u << 5,
  kSse41 = 1u << 7,
  kSse42 = 1u << 8,
  kAvx = 1u << 9,
  kAvx2 = 1u << 10,
  kFma = 1u << 14,
  kF16c = 1u << 15,
};

struct CpuidWords {
  uint32_t maxStandardLeaf;  // leaf 0, EAX
  uint32_t leaf1Ecx;
  uint32_t leaf1Edx;
  uint32_t leaf7Ebx;         // leaf 7 subleaf 0; ignored below leaf 7
  uint64_t xcr0;             // XGETBV(0); ignored without OSXSAVE
};

uint32_t FeatureWord(const CpuidWords& words);
int FeatureLevel(uint32_t featureWord);  // 0..6

// The level of the processor running this code; probes once per process.
int ProcessorFeatureLevel();

// Level 6 is the only one that selects the AVX2 variant.
constexpr int kAvx2Level = 6;

}  // namespace skarp::cpu
