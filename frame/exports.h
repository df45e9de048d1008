// Exported data of the library: the host function slots, the allocator
// statics, published constants and the message strings. Declared once here
// with their exported names; defined in exports.cpp. Both CPU variants read
// and write the same objects.
#pragma once
#include <stdint.h>

#include "skarp/types.h"
#include "skarp_registry_ids.h"

#define SKARP_EXPORT __attribute__((visibility("default")))
#define SKARP_HIDDEN __attribute__((visibility("hidden")))
#if defined(__clang__)
// clang takes an asm label as the symbol name verbatim, dots and all.
#define SKARP_SYMBOL(name) __asm__(name)
#else
// GNU as reads the label as assembler text: names with dots must be quoted.
#define SKARP_SYMBOL(name) __asm__("\"" name "\"")
#endif

extern "C" {

// One slot per host function: "<lookup name>_Ptr".
#define SKARP_HOST_FUNCTION(id, name) extern SKARP_EXPORT void* skarp_slot_##id SKARP_SYMBOL(name "_Ptr");
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION

// Lookup names, passed to the host by the binding steps.
#define SKARP_HOST_FUNCTION(id, name) \
  extern SKARP_EXPORT const char skarp_host_name_##id[sizeof(name)] SKARP_SYMBOL(SKARP_HOST_NAME_SYMBOL_##id);
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION

// Messages. A log string is a 16-bit byte count followed by the bytes and a
// NUL; the log call receives the address of the first byte.
struct skarp_log_string_header {
  uint16_t length;
};
#define SKARP_STRING(id, text) extern SKARP_EXPORT const char skarp_string_##id[sizeof(text)] SKARP_SYMBOL(SKARP_STRING_SYMBOL_##id);
#define SKARP_LOG_STRING(id, text)                    \
  extern SKARP_EXPORT const struct skarp_log_##id##_t { \
    uint16_t length;                                  \
    char text_[sizeof(text)];                         \
  } skarp_log_##id SKARP_SYMBOL(SKARP_STRING_SYMBOL_##id);
#include "strings.def"
#undef SKARP_STRING
#undef SKARP_LOG_STRING

// Allocator statics.
extern SKARP_EXPORT skarp::AllocatorHandle skarp_allocator_invalid SKARP_SYMBOL("AllocatorManager::Invalid");
extern SKARP_EXPORT skarp::AllocatorHandle skarp_allocator_none SKARP_SYMBOL("AllocatorManager::None");
extern SKARP_EXPORT skarp::AllocatorHandle skarp_allocator_temp SKARP_SYMBOL("AllocatorManager::Temp");
extern SKARP_EXPORT skarp::AllocatorHandle skarp_allocator_temp_job SKARP_SYMBOL("AllocatorManager::TempJob");
extern SKARP_EXPORT skarp::AllocatorHandle skarp_allocator_persistent SKARP_SYMBOL("AllocatorManager::Persistent");
extern SKARP_EXPORT skarp::AllocatorHandle skarp_allocator_audio_kernel SKARP_SYMBOL("AllocatorManager::AudioKernel");
extern SKARP_EXPORT uint16_t skarp_max_num_global_allocators SKARP_SYMBOL("AllocatorManager::MaxNumGlobalAllocators");
extern SKARP_EXPORT uint16_t skarp_num_global_scratch_allocators SKARP_SYMBOL("AllocatorManager::NumGlobalScratchAllocators");
extern SKARP_EXPORT uint32_t skarp_first_global_scratchpad_allocator_index
    SKARP_SYMBOL("AllocatorManager::FirstGlobalScratchpadAllocatorIndex");
extern SKARP_EXPORT uint32_t skarp_global_allocator_base_index SKARP_SYMBOL("AllocatorManager::GlobalAllocatorBaseIndex");
extern SKARP_EXPORT skarp::TableEntry* skarp_allocator_table SKARP_SYMBOL("TableEntry::Ref");

// Constants of the kernels.
extern SKARP_EXPORT const uint32_t skarp_decal_max_batch_size SKARP_SYMBOL("DecalDrawSystem::MaxBatchSize");
extern SKARP_EXPORT skarp::quaternion skarp_minus_y_to_z_rotation SKARP_SYMBOL("UpdateTransformsJob::k_MinusYtoZRotation");

// An array reference {pointer, count} with its elements right behind it.
struct skarp_cube_points_t {
  const skarp::float3* data;
  int64_t count;
  skarp::float3 elements[8];
};
struct skarp_cube_line_indices_t {
  const int32_t* data;
  int64_t count;
  int32_t elements[16];  // 4 int4: corner, neighbour, neighbour, neighbour
};
extern SKARP_EXPORT const skarp_cube_points_t skarp_cube_points SKARP_SYMBOL("TilingJob::k_CubePoints");
extern SKARP_EXPORT const skarp_cube_line_indices_t skarp_cube_line_indices SKARP_SYMBOL("TilingJob::k_CubeLineIndices");

extern SKARP_EXPORT const uint32_t skarp_instance_handle_invalid SKARP_SYMBOL("InstanceHandle::Invalid");
extern SKARP_EXPORT const uint32_t skarp_shared_instance_handle_invalid SKARP_SYMBOL("SharedInstanceHandle::Invalid");
extern SKARP_EXPORT const uint32_t skarp_gpu_instance_index_invalid SKARP_SYMBOL("GPUInstanceIndex::Invalid");
extern SKARP_EXPORT const skarp::quaternion skarp_quaternion_identity SKARP_SYMBOL("quaternion::identity");
extern SKARP_EXPORT const skarp::float3 skarp_float3_zero SKARP_SYMBOL("float3::zero");
extern SKARP_EXPORT const skarp::float4 skarp_float4_zero SKARP_SYMBOL("float4::zero");
extern SKARP_EXPORT const void* const skarp_null_pointer SKARP_SYMBOL("IntPtr::Zero");

}  // extern "C"
