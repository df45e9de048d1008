// The loaded library: libskarp.so opened with dlopen, its job manifest, the
// exported entries by name and CPU variant, and skarp.initialize.
//
//   skarp::host::Library& library = skarp::host::Library::Instance();  // loaded and initialised
//   auto job = library.Entry<skarp::JobFn>("ByteHistogramJob");         // the dispatching entry
//   auto sse2 = library.Entry<skarp::JobFn>("ByteHistogramJob", skarp::host::Variant::Sse2);
#pragma once
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "skarp/entry.h"

namespace skarp::host {

// Which build of an entry to call: the dispatching entry, or one variant.
enum class Variant { Dispatch, Sse2, Avx2 };
const char* VariantName(Variant variant);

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
  // its installed tree. Throws std::runtime_error when either is missing.
  // The library is never closed.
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
  const ManifestEntry* Find(std::string_view jobName) const;
  // Throws std::runtime_error for a name the manifest does not list.
  void* EntryAddress(std::string_view jobName, Variant variant = Variant::Dispatch) const;
  template <class Fn>
  Fn Entry(std::string_view jobName, Variant variant = Variant::Dispatch) const {
    return reinterpret_cast<Fn>(EntryAddress(jobName, variant));
  }

  // What skarp.initialize chooses on this processor.
  int FeatureLevel() const;
  Variant SelectedVariant() const;
  bool Avx2Supported() const;  // the processor can run the AVX2 variant

 private:
  void LoadManifest(const std::string& manifest);

  void* handle_ = nullptr;
  std::vector<ManifestEntry> manifest_;
  std::unordered_map<std::string, size_t> byName_;
};

}  // namespace skarp::host
