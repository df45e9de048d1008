#!/usr/bin/env bash
# Builds and runs the whole test suite: the release build and its installed
# tree taken by an outside project, the same suite under AddressSanitizer
# and UndefinedBehaviorSanitizer, and the concurrency tests under
# ThreadSanitizer; then the release build once more under QEMU as
# a processor without AVX, and each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure
scripts/install-test.sh build

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DSKARP_SANITIZE=address,undefined -DSKARP_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan -j"$jobs" --output-on-failure

# Concurrency tests (named *Concurrent*) once more under ThreadSanitizer.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKARP_SANITIZE=thread -DSKARP_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j"$jobs" --output-on-failure -R Concurrent

scripts/qemu-westmere.sh build
scripts/fuzz.sh "${SKARP_FUZZ_SECONDS:-30}"
