// Strip and fan index buffers expanded into triangle lists inside their own
// buffer, with reversed winding. The buffer's length n counts the slots of
// the finished list; on entry its first n / 3 + 2 slots hold the strip or
// fan. Triangles are written from the last one down, so every slot a
// triangle reads (k .. k+2) still holds its strip or fan entry: everything
// already written lies at 3k + 3 or above.
#include "index_blocks.h"
#include "kernel.h"
#include "skarp/meshconvert.h"

SKARP_BEGIN_VARIANT
namespace {

template <class T>
void Swap(T* slots, int a, int b) {
  const T held = slots[a];
  slots[a] = slots[b];
  slots[b] = held;
}

// Triangle k = (s[k], s[k+2], s[k+1]) for even k, (s[k], s[k+1], s[k+2]) for odd k.
struct Strip {
  static constexpr bool kHub = false;
  template <class T>
  static void Triangle(T* s, uint32_t k, T) {
    const T a = s[k], b = s[k + 1], c = s[k + 2];
    s[3 * k] = a;
    s[3 * k + 1] = (k & 1) == 0 ? c : b;
    s[3 * k + 2] = (k & 1) == 0 ? b : c;
  }
  // Entry (relative to an even first triangle) at position p of a block.
  static constexpr int Source(int p) {
    const int t = p / 3, j = p % 3;
    return j == 0 ? t : t + ((j == 1) == (t % 2 == 0) ? 2 : 1);
  }
  static constexpr int kFinalSwap[2] = {1, 2};
};

// Triangle k = (s[k+2], s[k+1], s[0]).
struct Fan {
  static constexpr bool kHub = true;
  template <class T>
  static void Triangle(T* s, uint32_t k, T hub) {
    const T b = s[k + 1], c = s[k + 2];
    s[3 * k] = c;
    s[3 * k + 1] = b;
    s[3 * k + 2] = hub;
  }
  static constexpr int Source(int p) {
    const int t = p / 3, j = p % 3;
    return j == 0 ? t + 2 : j == 1 ? t + 1 : -1;  // -1: the hub s[0]
  }
  static constexpr int kFinalSwap[2] = {0, 2};
};

template <class Pattern, class T>
void Expand(T* s, uint32_t n) {
  const uint32_t triangles = n / 3;
  const T hub = s[0];
  int64_t k = static_cast<int64_t>(triangles) - 1;
  // StripToTrianglesInPlaceUInt32Job/avx2: 1.57x memcpy with the block plans, 0.48x without (skarp-bench).
#if defined(SKARP_VARIANT_AVX2)
  // Blocks of eight triangles [k0, k0 + 8) with k0 even, from the top down.
  // A block reads entries k0 .. k0+15 (the last six unused), all below the
  // slots written so far (3 k0 + 24 and up), then writes 3 k0 .. 3 k0 + 23.
  static_assert(blocks::kHub == -1);
  static constexpr auto kPlan = blocks::MakePlan<3>(Pattern::Source);
  static_assert(kPlan.twoSourcesAtMost);
  if (k >= 1 && (k & 1) == 0) Pattern::Triangle(s, static_cast<uint32_t>(k--), hub);
  const blocks::Indices hubs = lanes::Set(blocks::Lanes(), static_cast<int32_t>(hub));
  for (; k - 7 >= 8; k -= 8) {
    const int64_t k0 = k - 7;
    const blocks::Indices in[2] = {blocks::LoadWidened<T>(s + k0), blocks::LoadWidened<T>(s + k0 + 8)};
    for (int v = 0; v < 3; ++v) blocks::StoreNarrowed<T>(s + 3 * k0 + 8 * v, blocks::Apply(in, kPlan.vectors[v], hubs));
  }
#endif
  for (; k >= 1; --k) Pattern::Triangle(s, static_cast<uint32_t>(k), hub);
  Swap(s, Pattern::kFinalSwap[0], Pattern::kFinalSwap[1]);
}

template <class Pattern, class T>
void ExpandJob(const void* jobData) {
  const auto& indices = static_cast<const InPlaceIndicesJobData*>(jobData)->indices;
  // Fewer than three slots hold no triangle: the buffer is left alone rather
  // than reordered past its end.
  if (indices.length < 3) return;
  Expand<Pattern>(reinterpret_cast<T*>(indices.data), static_cast<uint32_t>(indices.length));
}

}  // namespace

SKARP_JOB(StripToTrianglesInPlaceUInt16Job) { ExpandJob<Strip, uint16_t>(jobData); }
SKARP_JOB(StripToTrianglesInPlaceUInt32Job) { ExpandJob<Strip, uint32_t>(jobData); }
SKARP_JOB(FanToTrianglesInPlaceUInt16Job) { ExpandJob<Fan, uint16_t>(jobData); }
SKARP_JOB(FanToTrianglesInPlaceUInt32Job) { ExpandJob<Fan, uint32_t>(jobData); }

SKARP_END_VARIANT
