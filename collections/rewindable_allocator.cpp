// RewindableAllocator.Try: a bump allocator over a chain of memory blocks
// that grows until the host rewinds it. Any number of threads allocate at
// once: a block's bump offset and live count share one 64-bit word that
// changes only by compare-and-swap, and the spin lock is taken only to
// append a block.
#include "allocator.h"
#include "skarp/containers.h"

SKARP_BEGIN_VARIANT
namespace {

constexpr int64_t kMaxBlockStep = int64_t{64} << 20;
constexpr int32_t kBlockAlignment = 16384;
constexpr uint64_t kOneAllocation = uint64_t{1} << kRewindableCurrentBits;

struct Request {
  int64_t alignment;  // working alignment, a multiple of 64
  int64_t bytes;      // what the caller asked for
  int64_t reserve;    // what the block gives up: the bytes plus any pad, rounded to the alignment
};

int64_t RoundUp(int64_t value, int64_t multiple) { return (value + multiple - 1) & -multiple; }

// Bumps block's offset for the request; the offset of the memory, or -1
// when it does not fit. The offset is aligned as an address, so memory
// stays aligned for requests beyond the blocks' own 16 KiB alignment; for
// alignments above 64 the pad in the reservation lets a fresh block of the
// reserved size hold the request wherever its memory starts.
int64_t TryBlock(RewindableMemoryBlock& block, const Request& request) {
  const auto base = reinterpret_cast<uint64_t>(block.pointer);
  uint64_t word = __atomic_load_n(&block.word, __ATOMIC_RELAXED);
  for (;;) {
    const uint64_t current = word & kRewindableCurrentMask;
    const int64_t begin = static_cast<int64_t>(RoundUp(static_cast<int64_t>(base + current), request.alignment) - base);
    if (begin + request.bytes > block.bytes) return -1;
    const uint64_t end = static_cast<uint64_t>(Min(begin + request.reserve, block.bytes));
    const uint64_t next = ((word & ~kRewindableCurrentMask) + kOneAllocation) | end;
    if (__atomic_compare_exchange_n(&block.word, &word, next, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return begin;
  }
}

// First fit over blocks first..last, in order. Sets *index to the block.
int64_t TryBlocks(RewindableAllocatorState& state, int32_t first, int32_t last, const Request& request,
                  int32_t* index) {
  for (int32_t i = first; i <= last; ++i) {
    const int64_t begin = TryBlock(state.blocks[i], request);
    if (begin >= 0) {
      *index = i;
      return begin;
    }
  }
  return -1;
}

void Lock(int32_t& spinLock) {
  for (;;) {
    int32_t expected = 0;
    if (__atomic_compare_exchange_n(&spinLock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    while (__atomic_load_n(&spinLock, __ATOMIC_RELAXED) == 1) __builtin_ia32_pause();
  }
}

void Unlock(int32_t& spinLock) { __atomic_store_n(&spinLock, 0, __ATOMIC_RELEASE); }

// Appends a block that holds the request and serves it from there; -1 when
// the block array is full or the host has no memory. Under the lock.
// Threads outside the lock see the new block as soon as it is counted and
// may take its room first; then another block is appended rather than
// refusing a request that growth can serve.
int64_t Grow(RewindableAllocatorState& state, const Request& request, int32_t* index) {
  for (;;) {
    const int32_t last = __atomic_load_n(&state.last, __ATOMIC_RELAXED);
    if (last + 1 >= state.blockCapacity) return -1;
    const int64_t previous = state.blocks[last].bytes;
    int64_t size = state.reachedMaxBlockSize ? previous + kMaxBlockStep : 2 * previous;
    if (size <= request.reserve) size = request.reserve;
    state.reachedMaxBlockSize = size >= kMaxBlockStep;
    auto* memory = static_cast<uint8_t*>(
        Host<hostfn::MallocTracked>(skarp_slot_MallocTracked)(size, kBlockAlignment, kPersistentAllocator, 1, 0));
    if (memory == nullptr) return -1;
    state.blocks[last + 1] = RewindableMemoryBlock{memory, size, 0};
    __atomic_fetch_add(&state.last, 1, __ATOMIC_RELEASE);
    const int64_t begin = TryBlocks(state, last + 1, last + 1, request, index);
    if (begin >= 0) return begin;
  }
}

// With block freeing on, a release counts down the live allocations of the
// block that holds the pointer; the last one resets the block to empty.
int32_t Release(RewindableAllocatorState& state, const uint8_t* pointer) {
  if (!state.enableBlockFree) return 0;
  const int32_t last = __atomic_load_n(&state.last, __ATOMIC_ACQUIRE);
  for (int32_t i = 0; i <= last; ++i) {
    RewindableMemoryBlock& block = state.blocks[i];
    uint64_t word = __atomic_load_n(&block.word, __ATOMIC_RELAXED);
    for (;;) {
      const uint64_t current = word & kRewindableCurrentMask;
      if (pointer < block.pointer || pointer >= block.pointer + current) break;
      const uint64_t next = (word >> kRewindableCurrentBits) == 1 ? 0 : word - kOneAllocation;
      if (__atomic_compare_exchange_n(&block.word, &word, next, true, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return 0;
    }
  }
  return 0;
}

}  // namespace

SKARP_ALLOCATOR(RewindableAllocator_Try) {
  auto& allocator = *static_cast<RewindableAllocatorState*>(state);
  if (block->pointer != nullptr) {
    if (block->itemCount != 0) return -1;  // no resizing
    return Release(allocator, static_cast<const uint8_t*>(block->pointer));
  }

  const int64_t requested = int64_t{1} << block->alignmentLog2;
  Request request;
  request.alignment = requested <= kContainerAlignment ? kContainerAlignment : RoundUp(requested, kContainerAlignment);
  const int64_t pad = requested <= kContainerAlignment ? 0 : request.alignment;
  request.bytes = static_cast<int64_t>(block->itemCount) * block->itemSize;
  request.reserve = RoundUp(request.bytes + pad, request.alignment);

  int32_t index = -1;
  const int32_t seenLast = __atomic_load_n(&allocator.last, __ATOMIC_ACQUIRE);
  int64_t begin = TryBlocks(allocator, 0, seenLast, request, &index);
  if (begin < 0) {
    Lock(allocator.spinLock);
    // Blocks appended since the first pass, and the one it ended on.
    const int32_t last = __atomic_load_n(&allocator.last, __ATOMIC_RELAXED);
    if (seenLast <= last) begin = TryBlocks(allocator, seenLast, last, request, &index);
    if (begin < 0) begin = Grow(allocator, request, &index);
    Unlock(allocator.spinLock);
    if (begin < 0) return -1;
  }

  block->pointer = allocator.blocks[index].pointer + begin;
  block->allocatedItemCount = block->itemCount;
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  int32_t used = __atomic_load_n(&allocator.used, __ATOMIC_RELAXED);
  while (used < index &&
         !__atomic_compare_exchange_n(&allocator.used, &used, index, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return 0;
}

SKARP_END_VARIANT
