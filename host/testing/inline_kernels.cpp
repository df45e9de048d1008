#include "inline_kernels.h"

#include "integration/host_functions.h"

// This binary's own definitions of the exported data the kernel headers
// refer to; the loaded library keeps its own.
extern "C" {
#define SKARP_HOST_FUNCTION(id, name) void* skarp_slot_##id = nullptr;
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION
#define SKARP_STRING(id, text) const char skarp_string_##id[sizeof(text)] = text;
#define SKARP_LOG_STRING(id, text)
#include "strings.def"
#undef SKARP_STRING
#undef SKARP_LOG_STRING
skarp::TableEntry* skarp_allocator_table = nullptr;
}

namespace skarp::host {

void BindInlineKernels() {
#define SKARP_HOST_FUNCTION(id, name) skarp_slot_##id = HostFunctions::Lookup(name);
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION
  skarp_allocator_table = HostFunctions::Instance().AllocatorTable();
}

}  // namespace skarp::host
