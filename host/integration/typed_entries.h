// The handle types of the typed entries. entries.h, generated from the job
// registry, holds one handle per entry in manifest order; its type says
// what calling the entry takes, so a misspelled entry or a wrong job-data
// record is a compile error, not a crash:
//
//   jobs.Run(entries::CullingJob, cullingData, rows, {.batch = 256});       // CullingJobData& only
//   jobs.Run(entries::LayoutDrawOutputJob, layoutData);                      // a single job
//   entries::FreeInstances.Function(Variant::Sse2)(&handles, ...);           // a direct call, one variant
//
// A handle is the entry's index; the address behind it comes from the
// process's Library, resolved once when the library is loaded.
#pragma once
#include <cstdint>

#include "skarp/entry.h"

namespace skarp::host {

// Which build of an entry to call: the dispatching entry, or one variant.
enum class Variant { Dispatch, Sse2, Avx2 };
const char* VariantName(Variant variant);

enum class EntryKind : uint8_t { Parallel, Single, Transform, Direct, Allocator };
const char* EntryKindName(EntryKind kind);  // as the manifest writes it

// One row of the job registry as the kit was built with it.
struct EntryInfo {
  const char* name;       // the manifest name
  EntryKind kind;
  const char* dataType;   // job entries: the job-data record; empty when none
  int32_t dataSize;       // sizeof the record; 0 when none
  const char* signature;  // direct and allocator entries: "(arguments) -> result"
  const char* source;     // the kernel's source file
};

// Row `index` of the generated table, and the address of its entry (or of
// one variant) in the process's library.
const EntryInfo& EntryInfoAt(int32_t index);
void* EntryAddressAt(int32_t index, Variant variant);

struct EntryHandle {
  int32_t index;
  const EntryInfo& Info() const { return EntryInfoAt(index); }
  const char* Name() const { return Info().name; }
  void* Address(Variant variant = Variant::Dispatch) const { return EntryAddressAt(index, variant); }
  bool operator==(const EntryHandle&) const = default;
};

// Job entries: the kernel as the job runner calls it. `Data` is the record
// the kernel reads (void when it reads none).
template <class Data>
struct ParallelJob : EntryHandle {
  JobFn Function(Variant variant = Variant::Dispatch) const { return reinterpret_cast<JobFn>(Address(variant)); }
};
template <class Data>
struct SingleJob : EntryHandle {
  JobFn Function(Variant variant = Variant::Dispatch) const { return reinterpret_cast<JobFn>(Address(variant)); }
};
// Run over an engine's transforms (see transform_source.h).
template <class Data>
struct TransformJob : EntryHandle {
  JobFn Function(Variant variant = Variant::Dispatch) const { return reinterpret_cast<JobFn>(Address(variant)); }
};

// Direct calls and allocator functions: `Fn` is the function pointer type.
template <class Fn>
struct DirectCall : EntryHandle {
  Fn Function(Variant variant = Variant::Dispatch) const { return reinterpret_cast<Fn>(Address(variant)); }
};

}  // namespace skarp::host
