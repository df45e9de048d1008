#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, with the library and the host under
# ASan and UBSan) in build-fuzz and runs each for the given number of seconds
# on its corpus (0: build only); fails on the first crash, leak, sanitizer
# report or mismatch with a reference. A target's dictionary,
# fuzz/<target>.dict, is passed when there is one.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(hash_map sort meshconvert xxh3 light_tiling draw_pipeline decals importer)

scripts/install-deps.sh
# clang, and libFuzzer's runtime (libclang_rt.fuzzer, in libclang-rt-14-dev).
missing=()
for package in clang libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSKARP_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz-}"
((seconds > 0)) || exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
for target in "${targets[@]}"; do
  # New inputs go to the build tree's corpus; the committed one is read only.
  mkdir -p "build-fuzz/corpus/$target" build-fuzz/artifacts
  echo "== fuzz-$target for ${seconds}s"
  dictionary=()
  [ ! -f "fuzz/$target.dict" ] || dictionary=(-dict="fuzz/$target.dict")
  # Inputs stay small (the targets cap their sizes too): a short execution
  # is what lets a run reach millions of inputs.
  build-fuzz/fuzz-"$target" -max_total_time="$seconds" -timeout=30 -max_len=4096 -print_final_stats=1 "${dictionary[@]}" \
    -artifact_prefix="build-fuzz/artifacts/$target-" "build-fuzz/corpus/$target" "fuzz/corpus/$target" \
    2>"build-fuzz/fuzz-$target.log" || {
    tail -n 60 "build-fuzz/fuzz-$target.log"
    echo "fuzz-$target failed; reproduce with: build-fuzz/fuzz-$target build-fuzz/artifacts/$target-*" >&2
    exit 1
  }
  grep -E "^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::new_units_added)" "build-fuzz/fuzz-$target.log" || true
done
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, no crash"
