#!/usr/bin/env bash
# The long fuzzing run in one command, for an idle machine: builds the
# targets (scripts/fuzz.sh 0), measures what their corpora reach
# (scripts/fuzz-coverage.sh), runs every target for the given seconds, two
# at a time on the two cores, with new inputs going to
# build-fuzz/corpus/<target>, adds to the committed corpus fuzz/corpus/<target>
# a small set of the new inputs that reach edges it did not (libFuzzer's
# -set_cover_merge=1, counting edges only, not hit counts, so that the
# committed corpus stays small),
# measures again and prints per target the executions, executions per second
# and coverage before and after. Crashes are left in build-fuzz/artifacts/.
# It takes about (targets / 2) x seconds, plus two coverage replays.
# Usage: scripts/fuzz-long.sh [seconds-per-target] [target...]   (default 900)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-900}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(hash_map sort meshconvert xxh3 light_tiling draw_pipeline decals importer)

out=build-fuzz/long
rm -rf "$out"
mkdir -p "$out" build-fuzz/artifacts
scripts/fuzz.sh 0 "${targets[@]}" >"$out/build.log" 2>&1 || {
  tail -n 40 "$out/build.log"
  exit 1
}
echo "== coverage before (log: $out/coverage-before.txt)"
scripts/fuzz-coverage.sh --summary "$out/before.tsv" "${targets[@]}" >"$out/coverage-before.txt"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
run() {
  local target="$1" dictionary=()
  [ ! -f "fuzz/$target.dict" ] || dictionary=(-dict="fuzz/$target.dict")
  mkdir -p "build-fuzz/corpus/$target"
  local status=0
  build-fuzz/fuzz-"$target" -max_total_time="$seconds" -timeout=30 -max_len=4096 -print_final_stats=1 \
    "${dictionary[@]}" -artifact_prefix="build-fuzz/artifacts/$target-" "build-fuzz/corpus/$target" \
    "fuzz/corpus/$target" >"$out/$target.log" 2>&1 || status=$?
  echo "$status" >"$out/$target.status"
}
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  pair=("${targets[@]:i:2}")
  echo "== ${pair[*]/#/fuzz-} for ${seconds}s $(uptime | sed 's/.*load/load/')"
  for target in "${pair[@]}"; do run "$target" & done
  wait
done

failed=()
for target in "${targets[@]}"; do
  if [ "$(cat "$out/$target.status")" != 0 ]; then
    failed+=("$target")
    echo "== fuzz-$target failed (log: $out/$target.log)"
    tail -n 30 "$out/$target.log"
    continue
  fi
  before=$(find "fuzz/corpus/$target" -type f | wc -l)
  build-fuzz/fuzz-"$target" -set_cover_merge=1 -use_counters=0 -max_len=4096 "fuzz/corpus/$target" "build-fuzz/corpus/$target" \
    >"$out/$target.merge.log" 2>&1
  echo $(($(find "fuzz/corpus/$target" -type f | wc -l) - before)) >"$out/$target.added"
done

echo "== coverage after (log: $out/coverage-after.txt)"
scripts/fuzz-coverage.sh --summary "$out/after.tsv" "${targets[@]}" >"$out/coverage-after.txt"

python3 - "$out" "$seconds" "${targets[@]}" <<'PY'
import sys
out, seconds, targets = sys.argv[1], sys.argv[2], sys.argv[3:]

def summary(name):
    rows = [line.rstrip("\n").split("\t") for line in open(f"{out}/{name}.tsv")]
    return {r[0]: dict(zip(rows[0], r)) for r in rows[1:]}

def stat(target, key):
    for line in open(f"{out}/{target}.log", errors="replace"):
        if line.startswith(f"stat::{key}:"):
            return int(line.split()[1])
    return None

def pct(row, key):
    hit, total = int(row[key + "_hit"]), int(row[key])
    return f"{100.0 * hit / total:5.1f}%" if total else "    -"

before, after = summary("before"), summary("after")
print(f"\n{seconds} s per target, two at a time")
header = (f"{'target':<14} {'executions':>11} {'exec/s':>7} {'new':>5} {'kept':>5}  "
          f"{'lines before -> after':<22} {'branches before -> after':<25} functions before -> after")
print(header)
print("-" * len(header))
for t in targets:
    execs, rate = stat(t, "number_of_executed_units"), stat(t, "average_exec_per_sec")
    added = open(f"{out}/{t}.added").read().strip() if execs is not None else "-"
    b, a = before[t], after[t]
    print(f"{t:<14} {execs if execs is not None else 'failed':>11} {rate if rate is not None else '-':>7} "
          f"{stat(t, 'new_units_added') or 0:>5} {added:>5}  "
          f"{pct(b, 'lines')} -> {pct(a, 'lines'):<12} {pct(b, 'branches')} -> {pct(a, 'branches'):<15} "
          f"{b['functions_hit']}/{b['functions']} -> {a['functions_hit']}/{a['functions']}")
print("\nnew: inputs the run added to build-fuzz/corpus; kept: of those, added to fuzz/corpus (new edges)")
PY
tail -n +2 "$out/coverage-after.txt" | sed -n '/^== /,$p'
if ((${#failed[@]})); then
  echo "fuzz-long: failed: ${failed[*]} (inputs in build-fuzz/artifacts/)" >&2
  exit 1
fi
