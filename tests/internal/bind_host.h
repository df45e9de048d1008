// Points the library's host function slots and allocator table at the
// reference host, as skarp.initialize would, for code that runs the
// library's internal functions directly (white-box tests and benchmarks).
#pragma once
#include "exports.h"
#include "skarp_host.h"

namespace skarp::test {

inline void BindLibraryToHost() {
  host::Host& host = host::Host::Instance();
#define SKARP_HOST_FUNCTION(id, name) skarp_slot_##id = host::Host::Lookup(name);
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION
  skarp_allocator_table = host.AllocatorTable();
}

}  // namespace skarp::test
