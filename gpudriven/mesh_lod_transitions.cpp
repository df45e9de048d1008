// Moves every running mesh-LOD transition forward by the frame's time. A
// transition runs about a third of a second: from 1 (towards a coarser
// level) it ends where it would reach 127, from 128 (towards a finer
// level) where it would reach 255; bit 7 keeps the direction meanwhile.
#include "lanes.h"
#include "skarp/culling.h"

SKARP_BEGIN_VARIANT
namespace {

constexpr float kTransitionSeconds = 0.333f;

inline uint8_t Advance(uint8_t state, uint32_t step) {
  const uint8_t next = static_cast<uint8_t>(state + step);
  // The transition is over once the step carries the state across its
  // half of the byte (the next state's successor has the other top bit).
  const bool over = ((static_cast<uint8_t>(next + 1) ^ state) & 0x80) != 0;
  return state == kMeshLodNoTransition || over ? uint8_t{kMeshLodNoTransition} : next;
}

}  // namespace

SKARP_JOB(AdvanceMeshLodTransitionsJob) {
  const auto& data = *static_cast<const AdvanceMeshLodTransitionsJobData*>(jobData);
  const uint32_t step = static_cast<uint32_t>(lanes::TruncateToInt32(data.deltaTime / kTransitionSeconds * 127.0f));
  uint8_t* const states = data.states;
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) states[i] = Advance(states[i], step);
  });
}

SKARP_END_VARIANT
