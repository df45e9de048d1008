// The skarp-host commands. Each reads its own flags (see flags.h) and
// returns the exit status: 0 on success, 1 when the work failed, 2 for a
// bad flag.
#pragma once
#include "integration/library.h"
#include "integration/entries.h"
#include "integration/job_runner.h"

namespace skarp::host::demo {

struct Command {
  const char* name;
  const char* flags;  // the usage line after the command's name
  int (*run)(Library& library, const Command& command, int argc, char** argv);
};

extern const Command kInfoCommand, kJobsCommand, kEntriesCommand, kHistogramCommand, kDecalsCommand, kLightsCommand,
    kBatchingCommand, kFrameCommand, kScalingCommand, kImportCommand;

// Whether this processor runs the variant asked for; says so on stderr
// when it does not.
bool VariantRunsHere(const Library& library, const Command& command, Variant variant);

}  // namespace skarp::host::demo
