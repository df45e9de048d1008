// EmptyJob: a single job that does nothing, for the host to schedule where a
// job is needed only as a dependency.
#include "kernel.h"

SKARP_BEGIN_VARIANT

SKARP_JOB(EmptyJob) { (void)jobData; }

SKARP_END_VARIANT
