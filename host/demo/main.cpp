// skarp-host: the reference host as a command.
//   skarp-host info                 version, feature level, chosen variant, entry count
//   skarp-host jobs                 the job manifest
//   skarp-host entries --markdown   every entry with its job-data size or call signature, as a table
//   skarp-host histogram            the radix histogram on the worker pool
//   skarp-host decals               decals on moving platforms
//   skarp-host lights               tiled light culling of a random scene, with a map of lights per tile
//   skarp-host batching             a streamed level through draw batching
//   skarp-host frame                the main demo: a city driven through the library frame by frame
//   skarp-host scaling              the frame's cost at growing city sizes on 1 and 2 workers
//   skarp-host import FILE...       a real model through the importer: streams, entries, bytes per primitive
#include <cstdio>
#include <cstring>
#include <exception>

#include "commands.h"

namespace {

using skarp::host::demo::Command;

const Command* const kCommands[] = {
    &skarp::host::demo::kInfoCommand,   &skarp::host::demo::kJobsCommand,      &skarp::host::demo::kEntriesCommand,
    &skarp::host::demo::kHistogramCommand, &skarp::host::demo::kDecalsCommand, &skarp::host::demo::kLightsCommand,
    &skarp::host::demo::kBatchingCommand,  &skarp::host::demo::kFrameCommand, &skarp::host::demo::kScalingCommand,
    &skarp::host::demo::kImportCommand,
};

int Usage() {
  const char* lead = "usage:";
  for (const Command* command : kCommands) {
    std::fprintf(stderr, "%-6s skarp-host %s%s%s\n", lead, command->name, *command->flags ? " " : "", command->flags);
    lead = "";
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  for (const Command* command : kCommands) {
    if (std::strcmp(argv[1], command->name) != 0) continue;
    try {
      return command->run(skarp::host::Library::Instance(), *command, argc - 2, argv + 2);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "skarp-host: %s\n", error.what());
      return 1;
    }
  }
  return Usage();
}
