#!/usr/bin/env bash
# Benchmark, not part of the test suite: how the frame's cost grows with the
# city. Runs the demo's frame at 100k, 250k, 500k, 1M and 2M instances
# (1024 lights and 64 probes per million) on one and on two workers, the two
# alternating frame by frame, and prints a line per size and worker count
# (median ms per frame, ns per instance, the frame's memory floor, the load
# average), then the time per instance at 2M over that at 250k (the limit is
# 1.25) and each stage's share of it. Writes out/scaling.png (ms per frame
# and ns per instance against the instance count), out/scaling.json and
# out/scaling.csv. The machine is shared: the load average is printed with
# the figures; run it on a quiet machine to compare runs.
# Usage: scripts/bench-frame.sh [skarp-host scaling flags, e.g. --frames 20]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target skarp-host
uptime
build/skarp-host scaling --out out "$@"
