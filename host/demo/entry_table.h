// The README's table of entries: one markdown row per entry of the
// library's manifest, with the job-data record and its size for job
// entries and the call signature for the others, from the kit's typed
// entries (`skarp-host entries --markdown`, scripts/readme-entries.sh).
#pragma once
#include <string>

#include "integration/library.h"

namespace skarp::host::demo {

std::string EntryTableMarkdown(const Library& library);

}  // namespace skarp::host::demo
