// Binding and statics steps of every registry row for this CPU variant, and
// the table skarp.initialize walks.
#include "kernel.h"
#include "steps.h"

// Generates, for one CPU variant, a binding step and a statics step per registry row, and collects
// them with the row's entry address in a table. Binding steps go through Bind, which stores host
// functions in slots shared by the rows; statics steps go through RunStatics, which calls the host
// through those slots and fills global variables. A row's slots must therefore be bound before its
// statics step runs.
SKARP_BEGIN_VARIANT
namespace {

// Indexed by HostFunction, like kHostNames below: all three expand host_functions.def in the same
// order.
void** const kHostSlots[] = {
#define SKARP_HOST_FUNCTION(id, name) &skarp_slot_##id,
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION
};

const char* const kHostNames[] = {
#define SKARP_HOST_FUNCTION(id, name) skarp_host_name_##id,
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION
};

// For AbortMalloc this looks up Abort, then Malloc, and writes their two slots. Rows that name the
// same host function write the same slot again.
void Bind(LookupFn lookup, registry::Binding binding) {
  const registry::BindingList& list = registry::kBindingLists[static_cast<int>(binding)];
  for (int i = 0; i < list.count; ++i) {
    const int function = static_cast<int>(list.functions[i]);
    *kHostSlots[function] = lookup(kHostNames[function]);
  }
}

// The allocator table is one block shared with the host under a fixed key.
void FetchAllocatorTable() {
  // The slot is read at call time, so GetOrCreateSharedMemory must already be bound.
  const auto getShared = Host<hostfn::GetOrCreateSharedMemory>(skarp_slot_GetOrCreateSharedMemory);
  skarp_allocator_table =
      static_cast<TableEntry*>(getShared(kAllocatorTableKey, kAllocatorTableSize * sizeof(TableEntry), 16));
}

void WriteAllocatorStatics() {
  skarp_allocator_invalid = {kAllocatorInvalid, 0};
  skarp_allocator_none = {kAllocatorNone, 0};
  skarp_allocator_temp = {kAllocatorTemp, 0};
  skarp_allocator_temp_job = {kAllocatorTempJob, 0};
  skarp_allocator_persistent = {kAllocatorPersistent, 0};
  skarp_allocator_audio_kernel = {kAllocatorAudioKernel, 0};
  const auto threadIndexCount = Host<hostfn::GetThreadIndexCount>(skarp_slot_GetThreadIndexCount);
  // Both counts come from the same host function and are narrowed to 16 bits.
  skarp_num_global_scratch_allocators = static_cast<uint16_t>(threadIndexCount());
  skarp_max_num_global_allocators = static_cast<uint16_t>(threadIndexCount());
  // Places the base so that base plus count is 32768: a count of 16 gives 32752. This holds for
  // counts up to 32768; above that the unsigned subtraction would wrap.
  const uint32_t base = 32768u - skarp_max_num_global_allocators;
  skarp_global_allocator_base_index = base;
  skarp_first_global_scratchpad_allocator_index = base;
  // This kind includes the work of AllocatorTable, so a row needs just one of the two.
  FetchAllocatorTable();
}

void RunStatics(registry::Statics kind) {
  switch (kind) {
    case registry::Statics::Empty:
      break;
    case registry::Statics::AllocatorTable:
      FetchAllocatorTable();
      break;
    case registry::Statics::AllocatorStatics:
      WriteAllocatorStatics();
      break;
    case registry::Statics::DecalConstant: {
      // (-sqrt(1/2), 0, 0, sqrt(1/2)) as exact bit patterns.
      const uint32_t bits[4] = {0xBF3504F3u, 0, 0, 0x3F3504F3u};
      // Copying the words avoids any rounding; the first and last differ only in the sign bit.
      __builtin_memcpy(&skarp_minus_y_to_z_rotation, bits, sizeof bits);
      break;
    }
  }
}

}  // namespace

extern "C" {
// The last declaration carries the kernel entry's own symbol, so its address is that of the entry.
// Its void() type is a placeholder: take the address, but don't call through it.
#define SKARP_JOB_ROW(identifier, name, kind, binding, statics, takes, source)                              \
  SKARP_EXPORT void SKARP_VARIANT_NAME(bind_##identifier)(LookupFn)                                 \
      SKARP_SYMBOL("skarp.initialize.externals." SKARP_ID_##identifier SKARP_VARIANT_SUFFIX);       \
  void SKARP_VARIANT_NAME(bind_##identifier)(LookupFn lookup) { Bind(lookup, registry::Binding::binding); } \
  SKARP_EXPORT void SKARP_VARIANT_NAME(statics_##identifier)()                                      \
      SKARP_SYMBOL("skarp.initialize.statics." SKARP_ID_##identifier SKARP_VARIANT_SUFFIX);         \
  void SKARP_VARIANT_NAME(statics_##identifier)() { RunStatics(registry::Statics::statics); }       \
  void SKARP_VARIANT_NAME(entry_address_##identifier)() SKARP_SYMBOL(SKARP_ID_##identifier SKARP_VARIANT_SUFFIX);
#include "registry.def"
#undef SKARP_JOB_ROW
}

// The table below sits at global scope under the name initialize.cpp declares, such as
// skarp_avx2_steps. Its rows follow registry.def, so index i matches dispatch slot i.
SKARP_END_VARIANT

extern "C" SKARP_HIDDEN const skarp::JobSteps SKARP_VARIANT_NAME(steps)[SKARP_JOB_COUNT] = {
#define SKARP_JOB_ROW(identifier, name, kind, binding, statics, takes, source)                   \
  {&skarp::SKARP_ISA::SKARP_VARIANT_NAME(bind_##identifier), &skarp::SKARP_ISA::SKARP_VARIANT_NAME(statics_##identifier), \
   reinterpret_cast<void*>(&skarp::SKARP_ISA::SKARP_VARIANT_NAME(entry_address_##identifier))},
#include "registry.def"
#undef SKARP_JOB_ROW
};
