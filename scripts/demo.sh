#!/usr/bin/env bash
# Builds the library and the reference host, then runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
build/skarp-host info
build/skarp-host histogram --keys 16777216 --threads 2
build/skarp-host lights --lights 512 --probes 64
build/skarp-host decals --frames 4
