// The library's internal container templates compiled into a test or
// benchmark binary (as the SSE2 variant) and bound to the reference host,
// for code that no job entry exposes on its own, such as list growth for
// every element size the kernels use. Call BindInlineKernels() first.
#pragma once
#ifndef SKARP_VARIANT_SSE2
#define SKARP_VARIANT_SSE2 1
#endif
#include "../../collections/hash_map.h"
#include "../../collections/list.h"

namespace skarp::host {

// Points this binary's copies of the host function slots and the allocator
// table at the reference host.
void BindInlineKernels();

}  // namespace skarp::host

namespace skarp::inline_kernels {
using namespace skarp::sse2;
}
