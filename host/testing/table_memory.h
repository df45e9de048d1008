// An allocator of the host's own behind the allocator table (index 64 and
// up), as an engine registers its allocators: it serves blocks from the
// host's memory (AllocationSource::Table, so that tracking and refusal see
// them) and, when that memory has none, answers -1 with a null block, as a
// full allocator does. A block that brings a pointer and no items is a
// release.
//
//   skarp::host::TableMemory table(70);
//   auto maps = skarp::host::BatchingState({.allocator = table.Handle()});
#pragma once
#include <cstdint>

#include "skarp/types.h"

namespace skarp::host {

class TableMemory {
 public:
  explicit TableMemory(uint16_t index);  // registers the function; unregisters on destruction
  ~TableMemory();
  TableMemory(const TableMemory&) = delete;
  TableMemory& operator=(const TableMemory&) = delete;

  AllocatorHandle Handle() const { return handle_; }

 private:
  AllocatorHandle handle_;
};

}  // namespace skarp::host
