// The loaded library: libskarp.so opened with dlopen, its job manifest
// checked against the entries the kit was built with (entries.h), every
// entry's three addresses (dispatching, SSE2, AVX2) resolved once, and
// skarp.initialize. Entries are called through their typed handles
// (typed_entries.h); this is the one place that reads the manifest.
//
//   skarp::host::Library& library = skarp::host::Library::Instance();  // loaded and initialised
//   JobFn sse2 = skarp::host::entries::ByteHistogramJob.Function(skarp::host::Variant::Sse2);
#pragma once
#include <array>
#include <string>
#include <vector>

#include "skarp/entry.h"
#include "typed_entries.h"

namespace skarp::host {

// One line of skarp-jobs.tsv.
struct ManifestEntry {
  std::string id;
  std::string name;
  std::string kind;
};

// Reads the manifest file (<id>\t<name>\t<kind> per line).
std::vector<ManifestEntry> ReadManifest(const std::string& path);

class Library {
 public:
  // Opens `library` with dlopen (a bare file name is searched for as the
  // dynamic loader does: LD_LIBRARY_PATH, the program's RUNPATH, the system
  // directories) and reads the manifest at `manifest`, or else the one
  // beside the loaded library (a build directory) or in the share/skarp of
  // its installed tree. Throws std::runtime_error when either is missing,
  // when the manifest lists other entries than the kit was built with (a
  // library of another version), or when an entry is not exported. The
  // library is never closed.
  explicit Library(const std::string& library, const std::string& manifest = "");
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The process's library, libskarp.so under its SONAME from
  // $SKARP_LIBRARY_DIR or else wherever the dynamic loader finds it, loaded
  // and initialised with HostFunctions::Lookup on first use.
  static Library& Instance();

  // Calls skarp.initialize (again, if it ran before).
  void Initialize(LookupFn lookup);

  void* Symbol(const std::string& name) const;  // any exported symbol, or null
  const std::vector<ManifestEntry>& Manifest() const { return manifest_; }
  // Entry `index` of the manifest (an entries:: handle's index).
  void* EntryAddress(int32_t index, Variant variant = Variant::Dispatch) const {
    return addresses_[static_cast<size_t>(index)][static_cast<size_t>(variant)];
  }

  // What skarp.initialize chooses on this processor.
  int FeatureLevel() const;
  Variant SelectedVariant() const;
  bool Avx2Supported() const;  // the processor can run the AVX2 variant

 private:
  void LoadManifest(const std::string& manifest);
  void ResolveEntries();

  void* handle_ = nullptr;
  std::vector<ManifestEntry> manifest_;
  std::vector<std::array<void*, 3>> addresses_;  // per entry, by Variant
};

}  // namespace skarp::host
