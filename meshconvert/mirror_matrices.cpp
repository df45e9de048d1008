// 4x4 column-major matrices mirrored across the x axis: the sign bits of
// positions 1, 2 (rows 1 and 2 of column 0) and 4, 8, 12 (row 0 of columns
// 1 to 3) flip; the other eleven values are copied bit for bit.
#include "lanes.h"
#include "skarp/meshconvert.h"

SKARP_BEGIN_VARIANT
namespace {

using FloatLanes = lanes::Full<float>;
constexpr int kLanes = FloatLanes::kLanes;

constexpr bool Flipped(int position) {
  return position == 1 || position == 2 || position == 4 || position == 8 || position == 12;
}

struct alignas(32) MirrorSigns {
  uint32_t bits[16];
};

constexpr MirrorSigns MakeSigns() {
  MirrorSigns signs{};
  for (int p = 0; p < 16; ++p) signs.bits[p] = Flipped(p) ? 0x80000000u : 0u;
  return signs;
}

// Matrix i of input to matrix i of result; the two may be the same memory.
void Mirror(const float* input, float* result, int64_t begin, int64_t end) {
  static constexpr MirrorSigns kSigns = MakeSigns();
  constexpr int kChunks = 16 / kLanes;
  for (int64_t i = begin; i < end; ++i) {
    lanes::Vec<FloatLanes> columns[kChunks];
    for (int c = 0; c < kChunks; ++c) columns[c] = lanes::LoadU(FloatLanes(), input + 16 * i + c * kLanes);
    for (int c = 0; c < kChunks; ++c) {
      const auto signs = lanes::BitCast(FloatLanes(), lanes::Load(lanes::Full<uint32_t>(), kSigns.bits + c * kLanes));
      lanes::StoreU(lanes::Xor(columns[c], signs), FloatLanes(), result + 16 * i + c * kLanes);
    }
  }
}

}  // namespace

SKARP_JOB(MirrorMatricesXJob) {
  const auto& data = *static_cast<const MirrorMatricesXJobData*>(jobData);
  ForEachWorkRange(ranges, jobIndex,
                   [&](int32_t begin, int32_t end) { Mirror(data.input.data, data.result.data, begin, end); });
}

SKARP_JOB(MirrorMatricesXInPlaceJob) {
  float* const matrices = static_cast<const MirrorMatricesXInPlaceJobData*>(jobData)->matrices.data;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) { Mirror(matrices, matrices, begin, end); });
}

SKARP_END_VARIANT
