#include "library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "cpu_features.h"
#include "entries.h"
#include "host_functions.h"

// The build sets both: the name the library's consumers load it by, and
// where an installed tree keeps the manifest relative to the library.
#ifndef SKARP_SONAME
#define SKARP_SONAME "libskarp.so"
#endif
#ifndef SKARP_MANIFEST_FROM_LIBRARY_DIR
#define SKARP_MANIFEST_FROM_LIBRARY_DIR "../share/skarp"
#endif

namespace skarp::host {

const char* VariantName(Variant variant) {
  switch (variant) {
    case Variant::Dispatch: return "dispatch";
    case Variant::Sse2: return "sse2";
    case Variant::Avx2: return "avx2";
  }
  return "?";
}

const char* EntryKindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::Parallel: return "parallel";
    case EntryKind::Single: return "single";
    case EntryKind::Transform: return "transform";
    case EntryKind::Direct: return "direct";
    case EntryKind::Allocator: return "allocator";
  }
  return "?";
}

const EntryInfo& EntryInfoAt(int32_t index) { return entries::kTable[index]; }

void* EntryAddressAt(int32_t index, Variant variant) { return Library::Instance().EntryAddress(index, variant); }

std::vector<ManifestEntry> ReadManifest(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read job manifest " + path);
  std::vector<ManifestEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const size_t tab1 = line.find('\t');
    const size_t tab2 = line.find('\t', tab1 + 1);
    if (tab1 == std::string::npos || tab2 == std::string::npos) throw std::runtime_error("bad manifest line: " + line);
    entries.push_back({line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1)});
  }
  return entries;
}

namespace {

// The manifest that belongs to a loaded library: beside it in a build
// directory, under share/skarp in an installed tree, wherever that was moved.
std::string ManifestOf(void* handle) {
  link_map* loaded = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &loaded) != 0) throw std::runtime_error(std::string("dlinfo: ") + dlerror());
  const std::filesystem::path directory = std::filesystem::path(loaded->l_name).parent_path();
  const std::filesystem::path beside = directory / "skarp-jobs.tsv";
  if (std::filesystem::exists(beside)) return beside;
  return directory / SKARP_MANIFEST_FROM_LIBRARY_DIR / "skarp-jobs.tsv";
}

// dlopen looks through the RUNPATH of the object that calls it. Under a
// sanitizer that caller is the sanitizer's runtime, not the program, so a
// library the program's RUNPATH would find is looked for here by hand.
void* OpenFromProgramSearchPath(const std::string& library) {
  void* program = dlopen(nullptr, RTLD_NOW);
  Dl_serinfo size;
  if (!program || dlinfo(program, RTLD_DI_SERINFOSIZE, &size) != 0) return nullptr;
  std::vector<std::max_align_t> storage(size.dls_size / sizeof(std::max_align_t) + 1);
  auto* paths = reinterpret_cast<Dl_serinfo*>(storage.data());
  *paths = size;
  if (dlinfo(program, RTLD_DI_SERINFO, paths) != 0) return nullptr;
  for (unsigned i = 0; i < paths->dls_cnt; ++i) {
    const std::filesystem::path candidate = std::filesystem::path(paths->dls_serpath[i].dls_name) / library;
    if (!std::filesystem::exists(candidate)) continue;
    if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
  }
  return nullptr;
}

}  // namespace

Library::Library(const std::string& library, const std::string& manifest) {
  handle_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const std::string error = dlerror();
    if (library.find('/') == std::string::npos) handle_ = OpenFromProgramSearchPath(library);
    if (!handle_) throw std::runtime_error("cannot load " + library + ": " + error);
  }
  LoadManifest(manifest);
}

void Library::LoadManifest(const std::string& manifest) {
  manifest_ = ReadManifest(manifest.empty() ? ManifestOf(handle_) : manifest);
  ResolveEntries();
}

// The kit calls entries by their index in the table it was generated with:
// a library whose manifest differs (another version) is refused here rather
// than called with the wrong records.
void Library::ResolveEntries() {
  if (manifest_.size() != static_cast<size_t>(entries::kCount)) {
    throw std::runtime_error("the job manifest lists " + std::to_string(manifest_.size()) + " entries, the kit knows " +
                             std::to_string(entries::kCount) + ": library and kit come from different versions");
  }
  static constexpr const char* kSuffixes[] = {"", "_x64_sse2", "_avx2"};  // by Variant
  addresses_.assign(manifest_.size(), {});
  for (size_t i = 0; i < manifest_.size(); ++i) {
    const ManifestEntry& row = manifest_[i];
    const EntryInfo& known = entries::kTable[i];
    if (row.name != known.name || row.kind != EntryKindName(known.kind)) {
      throw std::runtime_error("job manifest entry " + std::to_string(i + 1) + " is " + row.kind + " " + row.name +
                               ", the kit knows " + EntryKindName(known.kind) + " " + known.name +
                               ": library and kit come from different versions");
    }
    for (size_t v = 0; v < 3; ++v) {
      addresses_[i][v] = Symbol(row.id + kSuffixes[v]);
      if (!addresses_[i][v]) throw std::runtime_error("the library does not export " + row.name + kSuffixes[v]);
    }
  }
}

Library& Library::Instance() {
  static Library* library = [] {
    const char* directory = std::getenv("SKARP_LIBRARY_DIR");
    auto* loaded = new Library(directory ? std::string(directory) + "/" SKARP_SONAME : SKARP_SONAME);
    loaded->Initialize(&HostFunctions::Lookup);
    return loaded;
  }();
  return *library;
}

void Library::Initialize(LookupFn lookup) {
  auto initialize = reinterpret_cast<InitializeFn>(Symbol("skarp.initialize"));
  if (!initialize) throw std::runtime_error("libskarp.so exports no skarp.initialize");
  initialize(lookup);
}

void* Library::Symbol(const std::string& name) const { return dlsym(handle_, name.c_str()); }

int Library::FeatureLevel() const { return cpu::ProcessorFeatureLevel(); }
Variant Library::SelectedVariant() const { return FeatureLevel() == cpu::kAvx2Level ? Variant::Avx2 : Variant::Sse2; }
bool Library::Avx2Supported() const { return FeatureLevel() == cpu::kAvx2Level; }

}  // namespace skarp::host
