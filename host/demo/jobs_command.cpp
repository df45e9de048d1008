// skarp-host jobs: the job manifest, one <id> <name> <kind> line per entry.
#include <cstdio>

#include "commands.h"
#include "flags.h"

namespace skarp::host::demo {

namespace {

int RunJobs(Library& library, const Command& command, int argc, char** argv) {
  if (!Flags(command).Parse(argc, argv)) return 2;
  for (const ManifestEntry& entry : library.Manifest()) {
    std::printf("%s\t%s\t%s\n", entry.id.c_str(), entry.name.c_str(), entry.kind.c_str());
  }
  return 0;
}

}  // namespace

const Command kJobsCommand = {"jobs", "", &RunJobs};

}  // namespace skarp::host::demo
