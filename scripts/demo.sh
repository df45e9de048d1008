#!/usr/bin/env bash
# Builds the library and the reference host (nothing else: no tests, no
# benchmarks), then runs the main job: the demo frame over a generated city,
# every frame checked against the references and timed on one and on two
# workers (pictures and figures land in out/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target skarp-host
build/skarp-host info
build/skarp-host frame --check --compare-threads --out out
