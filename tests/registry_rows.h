// The job registry as the tests see it: every row's manifest name, kind,
// binding list and statics kind, and the lookup name of every host
// function, straight from the tables the library is generated from.
#pragma once
#include <string>
#include <vector>

#include "registry.h"

namespace skarp::test {

struct RegistryRow {
  const char* name;
  registry::Kind kind;
  registry::Binding binding;
  registry::Statics statics;
};

inline constexpr RegistryRow kRegistryRows[] = {
#define SKARP_JOB_ROW(identifier, name, kind, binding, statics, takes, source) \
  {name, registry::Kind::kind, registry::Binding::binding, registry::Statics::statics},
#include "registry.def"
#undef SKARP_JOB_ROW
};

inline constexpr const char* kHostFunctionNames[] = {
#define SKARP_HOST_FUNCTION(id, name) name,
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION
};

inline const char* HostFunctionName(registry::HostFunction function) {
  return kHostFunctionNames[static_cast<int>(function)];
}

// The lookup names a row's binding step asks for, in order.
inline std::vector<std::string> BindingNames(registry::Binding binding) {
  const registry::BindingList& list = registry::kBindingLists[static_cast<int>(binding)];
  std::vector<std::string> names;
  for (int i = 0; i < list.count; ++i) names.push_back(HostFunctionName(list.functions[i]));
  return names;
}

inline const RegistryRow* FindRow(const std::string& name) {
  for (const RegistryRow& row : kRegistryRows) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

}  // namespace skarp::test
