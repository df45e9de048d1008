#pragma once
#include "skarp/entry.h"

namespace skarp {

// Per job and CPU variant: binding step, statics step and entry address.
struct JobSteps {
  BindingStepFn bind;
  StaticsStepFn statics;
  void* entry;
};

}  // namespace skarp
