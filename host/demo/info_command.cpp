// skarp-host info: the version, the processor's feature level, the variant
// skarp.initialize chose, and the number of job entries.
#include <cstdio>

#include "commands.h"
#include "flags.h"

namespace skarp::host::demo {

namespace {

int RunInfo(Library& library, const Command& command, int argc, char** argv) {
  if (!Flags(command).Parse(argc, argv)) return 2;
  std::printf("version: %s\n", SKARP_VERSION);
  std::printf("feature level: %d\n", library.FeatureLevel());
  std::printf("variant: %s\n", VariantName(library.SelectedVariant()));
  std::printf("job entries: %zu\n", library.Manifest().size());
  return 0;
}

}  // namespace

const Command kInfoCommand = {"info", "", &RunInfo};

}  // namespace skarp::host::demo
