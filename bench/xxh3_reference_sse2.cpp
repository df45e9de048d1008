// XXH3 for the x86-64 baseline, so that it picks its SSE2 path.
#define SKARP_XXH3_REFERENCE kXxh3Sse2
#define SKARP_XXH3_VECTOR XXH_SSE2
#include "xxh3_reference.inc"
