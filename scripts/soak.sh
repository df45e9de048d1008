#!/usr/bin/env bash
# Soak run, not part of the test suite: the frame demo on a city of a
# million instances for 300 frames while content streams in and out every
# frame (skarp-host frame --churn). Prints the tracked memory peak and the
# mean frame time of every 100 frames; fails when the memory keeps growing,
# a kernel aborts or a checked frame draws other than the reference.
# Usage: scripts/soak.sh [instances] [frames]
set -euo pipefail
cd "$(dirname "$0")/.."
instances="${1:-1000000}"
frames="${2:-300}"
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target skarp-host
build/skarp-host frame --instances "$instances" --frames "$frames" --churn --out out/soak
