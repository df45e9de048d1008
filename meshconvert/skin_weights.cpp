// Skin-weight records sorted by descending weight (joints move with their
// weights) and renormalised so that the first influenceCount weights sum to
// one. A record is worked on in a local copy and stored back only when it
// changed, so records already in shape cause no writes.
#include "kernel.h"
#include "skarp/meshconvert.h"

SKARP_BEGIN_VARIANT
namespace {

void SortAndNormalize(SkinWeight* record, int32_t influenceCount) {
  SkinWeight local;
  __builtin_memcpy(&local, record, sizeof local);
  float* const w = local.weights;
  bool changed = false;
  // Ordered comparisons: a NaN never makes a record out of order.
  const bool outOfOrder = w[1] > w[0] || w[2] > w[1] || w[3] > w[2];
  if (influenceCount <= 0) return;
  // A record holds four weights; a larger count must not reach past them.
  const int n = Min(influenceCount, 4);
  if (outOfOrder) {
    // Selection sort over all four weights for the first n positions; the
    // earliest of equal weights wins. Position 3 has nothing left to pick.
    // Written without branches on the weights: swapping a position with
    // itself changes nothing.
    for (int s = 0; s < n && s <= 2; ++s) {
      int largest = s;
      float best = w[s];
      for (int k = s + 1; k < 4; ++k) {
        const bool greater = w[k] > best;
        largest = greater ? k : largest;
        best = greater ? w[k] : best;
      }
      const float held = w[s];
      const int32_t heldJoint = local.joints[s];
      w[s] = best;
      local.joints[s] = local.joints[largest];
      w[largest] = held;
      local.joints[largest] = heldJoint;
    }
    changed = true;
  }
  float sum = 0.0f;
  for (int k = 0; k < n; ++k) sum += w[k];
  const float deviation = sum - 1.0f;
  if ((deviation < 0.0f ? -deviation : deviation) > 2.0e-7f && sum > 0.0f) {
    for (int k = 0; k < n; ++k) w[k] = w[k] / sum;
    changed = true;
  }
  if (changed) __builtin_memcpy(record, &local, sizeof local);
}

}  // namespace

SKARP_JOB(SortAndNormalizeSkinWeightsJob) {
  const auto& data = *static_cast<const SortAndNormalizeSkinWeightsJobData*>(jobData);
  SkinWeight* const records = data.skinWeights.data;
  const int32_t influenceCount = data.influenceCount;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) SortAndNormalize(records + i, influenceCount);
  });
}

SKARP_END_VARIANT
