#include "library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "cpu_features.h"
#include "host_functions.h"

#ifndef SKARP_DEFAULT_LIBRARY_DIR
#define SKARP_DEFAULT_LIBRARY_DIR "."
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

Library::Library(const std::string& directory) {
  const std::string path = directory + "/libskarp.so";
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("cannot load ") + path + ": " + dlerror());
  manifest_ = ReadManifest(directory + "/skarp-jobs.tsv");
  for (size_t i = 0; i < manifest_.size(); ++i) byName_[manifest_[i].name] = i;
}

Library& Library::Instance() {
  static Library* library = [] {
    const char* override = std::getenv("SKARP_LIBRARY_DIR");
    auto* loaded = new Library(override ? override : SKARP_DEFAULT_LIBRARY_DIR);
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

const ManifestEntry* Library::Find(std::string_view jobName) const {
  auto it = byName_.find(std::string(jobName));
  return it == byName_.end() ? nullptr : &manifest_[it->second];
}

void* Library::EntryAddress(std::string_view jobName, Variant variant) const {
  const ManifestEntry* entry = Find(jobName);
  if (!entry) throw std::runtime_error("no job entry named " + std::string(jobName));
  switch (variant) {
    case Variant::Dispatch: return Symbol(entry->id);
    case Variant::Sse2: return Symbol(entry->id + "_x64_sse2");
    case Variant::Avx2: return Symbol(entry->id + "_avx2");
  }
  return nullptr;
}

int Library::FeatureLevel() const { return cpu::ProcessorFeatureLevel(); }
Variant Library::SelectedVariant() const { return FeatureLevel() == cpu::kAvx2Level ? Variant::Avx2 : Variant::Sse2; }
bool Library::Avx2Supported() const { return FeatureLevel() == cpu::kAvx2Level; }

}  // namespace skarp::host
