// AddressSanitizer settings linked into every fuzz target. An input makes a
// few hundred small allocations at most, so a 16 MB quarantine still holds
// the frees of hundreds of inputs while keeping freed pages warm, and five
// frames per allocation stack are enough to find the owner; with the
// defaults, page faults and stack recording take most of an execution.
// ASAN_OPTIONS overrides them (malloc_context_size=30 for full stacks when
// reproducing a report).
extern "C" __attribute__((used)) const char* __asan_default_options() {
  return "quarantine_size_mb=16:malloc_context_size=5";
}
