// NativeSortExtension's in-place comparison sort of int32 keys (EntityId
// keys compare the same way): introspective quicksort with a median-of-three
// pivot, insertion sort for runs of up to 16 keys and heap sort once the
// depth budget (2 * floor(log2 n) partitions) is spent. The partition and
// heap orders are fixed: callers may depend on the exact permutation.
#pragma once
#include "kernel.h"

SKARP_BEGIN_VARIANT

inline void SwapKeys(int32_t* a, int32_t i, int32_t j) {
  const int32_t t = a[i];
  a[i] = a[j];
  a[j] = t;
}

inline void SwapIfGreater(int32_t* a, int32_t i, int32_t j) {
  if (a[i] > a[j]) SwapKeys(a, i, j);
}

inline void InsertionSort(int32_t* a, int32_t lo, int32_t hi) {
  for (int32_t i = lo; i < hi; ++i) {
    const int32_t t = a[i + 1];
    int32_t j = i;
    while (j >= lo && a[j] > t) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = t;
  }
}

// Sift-down over one-based heap positions; position k is a[lo + k - 1].
inline void DownHeap(int32_t* a, int32_t k, int32_t m, int32_t lo) {
  int32_t* const heap = a + lo - 1;
  const int32_t d = heap[k];
  while (k <= m / 2) {
    int32_t c = 2 * k;
    if (c < m && heap[c] < heap[c + 1]) ++c;
    if (!(d < heap[c])) break;
    heap[k] = heap[c];
    k = c;
  }
  heap[k] = d;
}

inline void HeapSort(int32_t* a, int32_t lo, int32_t hi) {
  const int32_t n = hi - lo + 1;
  if (n < 2) return;
  for (int32_t k = n / 2; k >= 1; --k) DownHeap(a, k, n, lo);
  for (int32_t m = n; m >= 2; --m) {
    SwapKeys(a, lo, lo + m - 1);
    DownHeap(a, 1, m - 1, lo);
  }
}

// Median of three moved to hi - 1; returns the pivot's final position.
inline int32_t PickPivotAndPartition(int32_t* a, int32_t lo, int32_t hi) {
  const int32_t mid = lo + (hi - lo) / 2;
  SwapIfGreater(a, lo, mid);
  SwapIfGreater(a, lo, hi);
  SwapIfGreater(a, mid, hi);
  const int32_t pivot = a[mid];
  SwapKeys(a, mid, hi - 1);
  int32_t left = lo, right = hi - 1;
  for (;;) {
    while (left < hi) {
      if (a[++left] >= pivot) break;
    }
    while (right > left) {
      if (a[--right] <= pivot) break;
    }
    if (left >= right) break;
    SwapKeys(a, left, right);
  }
  SwapKeys(a, left, hi - 1);
  return left;
}

// Sorts a[lo..hi] (inclusive). Recursion goes to the upper part only, and
// at most `depth` deep.
inline void IntroSort_R(int32_t* a, int32_t lo, int32_t hi, int32_t depth) {
  while (hi > lo) {
    const int32_t n = hi - lo + 1;
    if (n <= 16) {
      if (n == 2) {
        SwapIfGreater(a, lo, hi);
      } else if (n == 3) {
        SwapIfGreater(a, lo, hi - 1);
        SwapIfGreater(a, lo, hi);
        SwapIfGreater(a, hi - 1, hi);
      } else {
        InsertionSort(a, lo, hi);
      }
      return;
    }
    if (depth == 0) {
      HeapSort(a, lo, hi);
      return;
    }
    --depth;
    const int32_t p = PickPivotAndPartition(a, lo, hi);
    IntroSort_R(a, p + 1, hi, depth);
    hi = p - 1;
  }
}

// The depth budget for n keys: 2 * floor(log2 n).
inline int32_t IntroSortDepth(int32_t n) { return n < 1 ? 0 : 2 * (31 - __builtin_clz(static_cast<uint32_t>(n))); }

SKARP_END_VARIANT
