// The select-reserve-write pattern of the kernels that append items to a
// shared output: a work range is taken in blocks of up to 64 indices; each
// block builds a 64-bit selection mask, reserves as many output slots as it
// has bits with one atomic add on the shared counter, and writes the
// selected items into them in ascending order.
#pragma once
#include "kernel.h"

SKARP_BEGIN_VARIANT

inline constexpr int32_t kSelectionBlock = 64;

// Blocks of at most 64 indices. Hosts schedule these kernels in batches of
// 64; a longer range is split rather than overflowing the 64-bit mask.
template <class Body>
inline void ForEachSelectionBlock(int32_t begin, int32_t end, Body&& body) {
  for (int32_t first = begin; first < end; first += kSelectionBlock) body(first, Min(end - first, kSelectionBlock));
}

// Calls write(bit, slot) for every set bit of `selected`, lowest first.
// Nothing is reserved for an empty selection.
template <class Write>
inline void WriteSelected(uint64_t selected, int32_t* counter, int32_t slotBase, Write&& write) {
  if (selected == 0) return;
  const int32_t count = __builtin_popcountll(selected);
  int32_t slot = __atomic_fetch_add(counter, count, __ATOMIC_RELAXED) + slotBase;
  for (; selected != 0; selected &= selected - 1, ++slot) write(__builtin_ctzll(selected), slot);
}

SKARP_END_VARIANT
