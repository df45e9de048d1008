// XXH3 compiled with -mavx2, so that it picks its AVX2 path.
#define SKARP_XXH3_REFERENCE kXxh3Avx2
#define SKARP_XXH3_VECTOR XXH_AVX2
#include "xxh3_reference.inc"
