#!/usr/bin/env bash
# Soak run, not part of the test suite: the frame demo on a streaming city
# (skarp-host frame --churn) for many frames. Prints, per 100 frames, the
# peak memory in use and the mean and 95th percentile of the frame and of
# every stage; fails when the memory keeps growing, a kernel aborts or a
# checked frame draws other than the reference. The picture is drawn every
# 100 frames. Run it on an idle machine: the time figures are the point.
# Usage: scripts/soak.sh [instances] [frames] [threads]   (default 1000000 1000 2)
set -euo pipefail
cd "$(dirname "$0")/.."
instances="${1:-1000000}"
frames="${2:-1000}"
threads="${3:-2}"
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target skarp-host
build/skarp-host frame --instances "$instances" --frames "$frames" --threads "$threads" --churn --render-every 100 \
  --out "out/soak-$instances"
