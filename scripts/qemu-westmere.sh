#!/usr/bin/env bash
# Runs the reference host under user-mode QEMU as a Westmere processor (SSE4.2,
# no AVX): the library must report a feature level below 6, pick the SSE2
# variant, and run jobs through the dispatching entries, SLEEF's own
# dispatch included, without touching an instruction that processor lacks.
# Usage: scripts/qemu-westmere.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
if ! command -v qemu-x86_64 >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq qemu-user >/dev/null
fi
[ -x "$build/skarp-host" ] || { echo "qemu-westmere: $build/skarp-host is missing: build first" >&2; exit 1; }
run() { timeout 120 qemu-x86_64 -cpu Westmere "$build/skarp-host" "$@"; }

info="$(run info)"
echo "$info"
level="$(sed -n 's/^feature level: \([0-9]*\)$/\1/p' <<<"$info")"
variant="$(sed -n 's/^variant: //p' <<<"$info")"
fail=0
if [ -z "$level" ] || [ "$level" -ge 6 ]; then echo "qemu-westmere: feature level '$level' is not below 6" >&2; fail=1; fi
if [ "$variant" != "sse2" ]; then echo "qemu-westmere: variant '$variant' is not sse2" >&2; fail=1; fi
# Asking for the AVX2 variant must be refused, not attempted.
if run histogram --keys 1000 --variant avx2 >/dev/null 2>&1; then
  echo "qemu-westmere: the avx2 variant ran on a processor without AVX" >&2; fail=1
fi
# Jobs through the dispatching entries: the radix histogram, the lighting
# frame (SLEEF's sine, cosine and arctangent) and the decal frames.
run histogram --keys 1000000 --threads 2
run lights --lights 128 --probes 16 --threads 2 | tail -n 2
run decals --frames 2 --threads 2
if [ -x "$build/skarp-tests" ]; then
  # The start-up checks: manifest, exports, the chosen variant in every
  # dispatch slot, the feature level.
  timeout 300 qemu-x86_64 -cpu Westmere "$build/skarp-tests" --gtest_brief=1 \
    --gtest_filter="${SKARP_QEMU_TESTS:-Manifest.*:Initialize.*:FeatureLevel.*}"
fi
((fail == 0)) && echo "qemu-westmere: passed"
exit "$fail"
