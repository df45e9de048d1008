/*
 * Host code that creates the state records of a rewindable and a slab allocator, takes their
 * memory from the host's persistent allocator, and enters them in the allocator table by index.
 * Both classes allocate up front and point their record at that memory; Register then gives the
 * table a function and the record's address, so the record must stay put while it is registered.
 * The destructors therefore unregister before they free.
 */
#include "custom_allocators.h"

#include <mutex>
#include <stdexcept>

#include "entries.h"
#include "host_functions.h"

namespace skarp::host {

namespace {

constexpr AllocatorHandle kPersistent = {kAllocatorPersistent, 0};
constexpr int64_t kMaxBlockStep = int64_t{64} << 20;
constexpr int32_t kBlockAlignment = 16384;

// Guards the version counters alone; the table entry is written after the lock is released.
std::mutex g_versionMutex;
uint16_t g_versions[kAllocatorTableSize] = {};

}  // namespace

AllocatorHandle RegisterCustomAllocator(uint16_t index, AllocatorTryFn function, void* state) {
  uint16_t version;
  {
    std::lock_guard<std::mutex> lock(g_versionMutex);
    // Incremented before use, so the first registration at an index gets version 1 and the next
    // one 2. The index must be below kAllocatorTableSize.
    version = ++g_versions[index];
  }
  HostFunctions::Instance().RegisterAllocator(index, function, state);
  return {index, version};
}

// --- rewindable ---------------------------------------------------------------

RewindableAllocator::RewindableAllocator(const RewindableOptions& options) {
  if (options.initialBlockBytes <= 0 || options.blockCapacity < 1) throw std::invalid_argument("empty rewindable allocator");
  blocks_.resize(static_cast<size_t>(options.blockCapacity));
  auto* memory = static_cast<uint8_t*>(HostFunctions::Instance().Allocate(options.initialBlockBytes, kBlockAlignment, kPersistent));
  if (!memory) throw std::bad_alloc();
  blocks_[0] = {memory, options.initialBlockBytes, 0};
  // The record keeps a raw pointer into blocks_, which is sized once above and must not be resized
  // afterwards.
  state_.blocks = blocks_.data();
  state_.blockCapacity = options.blockCapacity;
  state_.last = 0;
  state_.used = 0;
  state_.enableBlockFree = options.enableBlockFree;
  state_.reachedMaxBlockSize = options.initialBlockBytes >= kMaxBlockStep;
}

RewindableAllocator::~RewindableAllocator() {
  if (registeredIndex_ >= 0) HostFunctions::Instance().UnregisterAllocator(static_cast<uint16_t>(registeredIndex_));
  for (const RewindableMemoryBlock& block : Blocks()) HostFunctions::Instance().Free(block.pointer, kPersistent);
}

void RewindableAllocator::Rewind() {
  // With last at 2, blocks 0 and 1 are freed and block 2 moves to slot 0. With last at 0 the loop
  // does nothing and the only block is just emptied.
  const int32_t last = state_.last;
  for (int32_t i = 0; i < last; ++i) HostFunctions::Instance().Free(blocks_[i].pointer, kPersistent);
  blocks_[0] = {blocks_[last].pointer, blocks_[last].bytes, 0};
  state_.last = 0;
  state_.used = 0;
  state_.reachedMaxBlockSize = blocks_[0].bytes >= kMaxBlockStep;
}

AllocatorHandle RewindableAllocator::Register(uint16_t index, Variant variant) {
  registeredIndex_ = index;
  return RegisterCustomAllocator(index, entries::RewindableAllocator_Try.Function(variant),
                                 &state_);
}

// --- slab -----------------------------------------------------------------------

SlabAllocator::SlabAllocator(const SlabOptions& options) : state_(std::make_unique<SlabAllocatorState>()) {
  if (options.slabCount < 1 || options.slabCount > 32 * kSlabOccupancyWords) {
    throw std::invalid_argument("slab count out of range");
  }
  const int64_t bytes = int64_t{options.slabCount} << options.log2SlabSize;
  state_->storage.pointer = HostFunctions::Instance().Allocate(bytes, 64, kPersistent);
  if (!state_->storage.pointer) throw std::bad_alloc();
  state_->storage.itemCount = options.slabCount;
  state_->storage.allocator = kPersistent;
  state_->storage.itemSize = 1 << options.log2SlabSize;
  state_->log2SlabSize = options.log2SlabSize;
  const int32_t words = (options.slabCount + 31) / 32;
  state_->occupiedWordCount = static_cast<uint16_t>(words);
  // Bits past the last slab read as occupied, so they are never handed out.
  const int32_t spare = words * 32 - options.slabCount;
  // For 40 slabs, words is 2 and spare is 24, so the last word becomes ~0u << 8: bits 0 to 7 stay
  // free for slabs 32 to 39.
  if (spare > 0) state_->occupied[words - 1] = ~0u << (32 - spare);
  state_->budgetBytes = options.budgetBytes;
}

SlabAllocator::~SlabAllocator() {
  if (registeredIndex_ >= 0) HostFunctions::Instance().UnregisterAllocator(static_cast<uint16_t>(registeredIndex_));
  HostFunctions::Instance().Free(state_->storage.pointer, kPersistent);
}

AllocatorHandle SlabAllocator::Register(uint16_t index, Variant variant) {
  registeredIndex_ = index;
  return RegisterCustomAllocator(index, entries::SlabAllocator_Try.Function(variant), state_.get());
}

}  // namespace skarp::host
