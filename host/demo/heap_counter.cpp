/*
 * Replaces the global operator new and delete so that each new passes through Counted, which bumps
 * one atomic counter and allocates with malloc or aligned_alloc. Under a sanitizer
 * SKARP_COUNT_HEAP is 0, the replacements are not compiled and HeapAllocations returns -1.
 */
#include "heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKARP_COUNT_HEAP 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define SKARP_COUNT_HEAP 0
#endif
#endif
#ifndef SKARP_COUNT_HEAP
#define SKARP_COUNT_HEAP 1
#endif

namespace skarp::host::demo {

namespace {
// Constant-initialised, so allocations made by other files' static initialisers are counted too.
std::atomic<int64_t> g_allocations{0};
}  // namespace

int64_t HeapAllocations() { return SKARP_COUNT_HEAP ? g_allocations.load(std::memory_order_relaxed) : -1; }

// Adds the blocks malloc maps separately (hblkhd) to those in its arenas (uordblks); large
// allocations would be missed without them.
int64_t HeapBytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

}  // namespace skarp::host::demo

#if SKARP_COUNT_HEAP

namespace {

void* Counted(std::size_t size, std::size_t alignment) {
  skarp::host::demo::g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken for a failure below.
  if (size == 0) size = 1;
  // aligned_alloc gets a size rounded up to a multiple of the alignment: 100 bytes at 64 become
  // 128. Plain new passes alignment 0 and so takes malloc.
  void* p = alignment <= alignof(std::max_align_t) ? std::malloc(size)
                                                   : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) { return Counted(size, 0); }
void* operator new[](std::size_t size) { return Counted(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) { return Counted(size, static_cast<std::size_t>(alignment)); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return Counted(size, static_cast<std::size_t>(alignment));
}
// The exception must be caught here, since leaving a noexcept function would end the program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Counted(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Counted(size, 0);
  } catch (...) {
    return nullptr;
  }
}
// Memory from both malloc and aligned_alloc goes back through free, so size and alignment are
// ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

#endif
