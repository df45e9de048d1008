// Allocations from the C++ heap, counted by replacing the global operator
// new of the program (as a program may). The count covers every new in the
// process; a build under a sanitizer keeps the sanitizer's operator new and
// counts nothing.
#pragma once
#include <cstdint>

namespace skarp::host::demo {

// Every operator new so far, or -1 where they are not counted.
int64_t HeapAllocations();

// Bytes the C library's allocator has handed out and not had back (every
// allocation of the process: the library's through the host, the kit's, the
// demo's).
int64_t HeapBytesInUse();

}  // namespace skarp::host::demo
