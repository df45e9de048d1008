// Custom allocators as an engine keeps them: the host creates,
// rewinds and destroys the state records that the library's
// RewindableAllocator.Try and SlabAllocator.Try work on, and registers
// them in the shared allocator table (index 64 and up) so that kernels can
// allocate through their handles.
//
//   skarp::host::RewindableAllocator scratch({.initialBlockBytes = 1 << 20});
//   skarp::AllocatorHandle handle = scratch.Register(100);
//   ... kernels allocate through `handle` ...
//   scratch.Rewind();  // between frames, while no kernel uses it
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "skarp/containers.h"
#include "library.h"

namespace skarp::host {

// Puts an allocator function into the table at index (64 or more) and
// returns its handle; every registration at an index gets a new version.
AllocatorHandle RegisterCustomAllocator(uint16_t index, AllocatorTryFn function, void* state);

struct RewindableOptions {
  int64_t initialBlockBytes = 1 << 20;
  int32_t blockCapacity = 64;  // blocks the chain may grow to
  bool enableBlockFree = false;
};

// Owns its state record, block array and blocks; destruction unregisters
// it and gives every block back to the host.
class RewindableAllocator {
 public:
  explicit RewindableAllocator(const RewindableOptions& options = {});
  ~RewindableAllocator();
  RewindableAllocator(const RewindableAllocator&) = delete;
  RewindableAllocator& operator=(const RewindableAllocator&) = delete;

  RewindableAllocatorState& State() { return state_; }
  std::span<RewindableMemoryBlock> Blocks() { return {blocks_.data(), static_cast<size_t>(state_.last + 1)}; }
  // Keeps the newest (largest) block, emptied, and gives the others back.
  void Rewind();
  AllocatorHandle Register(uint16_t index, Variant variant = Variant::Dispatch);

 private:
  RewindableAllocatorState state_{};
  std::vector<RewindableMemoryBlock> blocks_;
  int registeredIndex_ = -1;
};

struct SlabOptions {
  int32_t log2SlabSize = 10;
  int32_t slabCount = 64;  // at most 32 * 1023
  int64_t budgetBytes = INT64_MAX;
};

// Owns its state record and storage block.
class SlabAllocator {
 public:
  explicit SlabAllocator(const SlabOptions& options = {});
  ~SlabAllocator();
  SlabAllocator(const SlabAllocator&) = delete;
  SlabAllocator& operator=(const SlabAllocator&) = delete;

  SlabAllocatorState& State() { return *state_; }
  uint8_t* Storage() const { return static_cast<uint8_t*>(state_->storage.pointer); }
  AllocatorHandle Register(uint16_t index, Variant variant = Variant::Dispatch);

 private:
  std::unique_ptr<SlabAllocatorState> state_;
  int registeredIndex_ = -1;
};

}  // namespace skarp::host
