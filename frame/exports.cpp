// Definitions of the exported data declared in exports.h. Compiled once,
// outside the CPU variants.
#include "exports.h"

extern "C" {

#define SKARP_HOST_FUNCTION(id, name) void* skarp_slot_##id = nullptr;
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION

#define SKARP_HOST_FUNCTION(id, name) const char skarp_host_name_##id[sizeof(name)] = name;
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION

#define SKARP_STRING(id, text) const char skarp_string_##id[sizeof(text)] = text;
#define SKARP_LOG_STRING(id, text) \
  const skarp_log_##id##_t skarp_log_##id = {static_cast<uint16_t>(sizeof(text) - 1), text};
#include "strings.def"
#undef SKARP_STRING
#undef SKARP_LOG_STRING

skarp::AllocatorHandle skarp_allocator_invalid;
skarp::AllocatorHandle skarp_allocator_none;
skarp::AllocatorHandle skarp_allocator_temp;
skarp::AllocatorHandle skarp_allocator_temp_job;
skarp::AllocatorHandle skarp_allocator_persistent;
skarp::AllocatorHandle skarp_allocator_audio_kernel;
uint16_t skarp_max_num_global_allocators;
uint16_t skarp_num_global_scratch_allocators;
uint32_t skarp_first_global_scratchpad_allocator_index;
uint32_t skarp_global_allocator_base_index;
skarp::TableEntry* skarp_allocator_table;

const uint32_t skarp_decal_max_batch_size = 250;
skarp::quaternion skarp_minus_y_to_z_rotation;

// Unit cube corners; corner n has x = +1 for bit 2, y for bit 1, z for bit 0.
const skarp_cube_points_t skarp_cube_points = {
    skarp_cube_points.elements,
    8,
    {{-1, -1, -1}, {-1, -1, 1}, {-1, 1, -1}, {-1, 1, 1}, {1, -1, -1}, {1, -1, 1}, {1, 1, -1}, {1, 1, 1}},
};
// Each of the cube's 12 edges once: a corner and its three neighbours.
const skarp_cube_line_indices_t skarp_cube_line_indices = {
    skarp_cube_line_indices.elements,
    4,
    {0, 4, 2, 1, 3, 7, 1, 2, 5, 1, 7, 4, 6, 2, 4, 7},
};

const uint32_t skarp_instance_handle_invalid = 0xFFFFFFFFu;
const uint32_t skarp_shared_instance_handle_invalid = 0xFFFFFFFFu;
const uint32_t skarp_gpu_instance_index_invalid = 0xFFFFFFFFu;
const skarp::quaternion skarp_quaternion_identity = {0, 0, 0, 1};
const skarp::float3 skarp_float3_zero = {0, 0, 0};
const skarp::float4 skarp_float4_zero = {0, 0, 0, 0};
const void* const skarp_null_pointer = nullptr;

}  // extern "C"
