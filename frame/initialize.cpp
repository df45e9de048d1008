// skarp.initialize: probe the processor, pick one CPU variant for the whole
// library, run every binding step, then every statics step, then point
// every job entry's dispatch slot at the chosen variant.
//
// Each exported job entry is a single indirect jump through its dispatch
// slot, so it forwards every argument (stack arguments included) unchanged
// and costs no test on the hot path.
#include "cpu_features.h"
#include "exports.h"
#include "steps.h"

extern "C" {

#define SKARP_JOB_ROW(identifier, name, kind, binding, statics, takes, source) SKARP_HIDDEN void* skarp_dispatch_##identifier = nullptr;
#include "registry.def"
#undef SKARP_JOB_ROW

extern SKARP_HIDDEN const skarp::JobSteps skarp_sse2_steps[SKARP_JOB_COUNT];
extern SKARP_HIDDEN const skarp::JobSteps skarp_avx2_steps[SKARP_JOB_COUNT];

SKARP_EXPORT void skarp_initialize(skarp::LookupFn lookup) SKARP_SYMBOL("skarp.initialize");

}  // extern "C"

#define SKARP_JOB_ROW(identifier, name, kind, binding, statics, takes, source)                        \
  __asm__(".pushsection .text\n"                                                               \
          ".globl \"" SKARP_ID_##identifier "\"\n"                                             \
          ".type \"" SKARP_ID_##identifier "\", @function\n"                                   \
          ".p2align 4\n"                                                                       \
          "\"" SKARP_ID_##identifier "\":\n"                                                   \
          "\tjmp *skarp_dispatch_" #identifier "(%rip)\n"                                      \
          ".size \"" SKARP_ID_##identifier "\", . - \"" SKARP_ID_##identifier "\"\n"           \
          ".popsection\n");
#include "registry.def"
#undef SKARP_JOB_ROW

namespace {

void** const kDispatchSlots[SKARP_JOB_COUNT] = {
#define SKARP_JOB_ROW(identifier, name, kind, binding, statics, takes, source) &skarp_dispatch_##identifier,
#include "registry.def"
#undef SKARP_JOB_ROW
};

}  // namespace

void skarp_initialize(skarp::LookupFn lookup) {
  const bool avx2 = skarp::cpu::ProcessorFeatureLevel() == skarp::cpu::kAvx2Level;
  const skarp::JobSteps* steps = avx2 ? skarp_avx2_steps : skarp_sse2_steps;
  // Statics steps call the host through slots that binding steps fill.
  for (int i = 0; i < SKARP_JOB_COUNT; ++i) steps[i].bind(lookup);
  for (int i = 0; i < SKARP_JOB_COUNT; ++i) steps[i].statics();
  for (int i = 0; i < SKARP_JOB_COUNT; ++i) *kDispatchSlots[i] = steps[i].entry;
}
