// Pieces shared by the instance bit-set kernels and the filters: the work
// range checks, the sorted search and the buffered append.
#pragma once
#include "kernel.h"
#include "skarp/types.h"

SKARP_BEGIN_VARIANT

// A range builds one whole 64-bit word; a misaligned or longer range would
// overwrite bits that another range owns.
inline void RequireWordRange(int32_t begin, int32_t end) {
  if ((begin & 63) != 0 || end - begin > 64) AbortInvalidOperation(skarp_string_WordRangeMisaligned);
}

inline constexpr int32_t kAppendBufferLength = 128;

// A longer range could overrun the stack buffer.
inline void RequireAppendRange(int32_t begin, int32_t end) {
  if (end - begin > kAppendBufferLength) AbortInvalidOperation(skarp_string_AppendRangeTooLong);
}

// Halving search over an ascending array; T's own comparison decides the
// order (uint32 for material ids, int32 otherwise).
template <class T>
bool SortedContains(const T* values, int32_t length, T key) {
  int32_t offset = 0;
  for (int32_t l = length; l != 0; l >>= 1) {
    const int32_t mid = offset + (l >> 1);
    if (values[mid] == key) return true;
    if (values[mid] < key) {
      offset = mid + 1;
      l -= 1;
    }
  }
  return false;
}

// Per-range output buffer, published with one reservation on the list.
struct AppendBuffer {
  int32_t items[kAppendBufferLength];
  int32_t count = 0;
  void Push(int32_t value) { items[count++] = value; }
};

template <class T>
int32_t Reserve(UnsafeList<T>& list, int32_t n) {
  return __atomic_fetch_add(&list.length, n, __ATOMIC_SEQ_CST);
}

// A range that found nothing reserves nothing: an add of 0 changes no list,
// but it still takes the length's cache line from the core that last
// wrote it, and with short ranges of few picks that move was most of the
// work of two workers.
template <class T>
void Publish(UnsafeList<T>& list, const AppendBuffer& buffer) {
  if (buffer.count == 0) return;
  const int32_t first = Reserve(list, buffer.count);
  __builtin_memcpy(list.data + first, buffer.items, sizeof(int32_t) * buffer.count);
}

SKARP_END_VARIANT
