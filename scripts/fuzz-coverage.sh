#!/usr/bin/env bash
# What the fuzz targets reach: builds them with clang's source-based coverage
# (no sanitizers) in build-fuzz-cov, replays each target's corpus (the
# committed one and build-fuzz/corpus/<target> when present) and prints, per
# target, the line and branch coverage of the library sources the target
# exists to exercise and the functions of those sources it never enters.
#
# Every kernel source is compiled twice, once per CPU variant, and the
# host's hash map copy once more; a line, a branch direction or a function
# counts as reached when any of its compiled copies reached it (their counts
# are added, as llvm-cov does for template instantiations). The table says
# how many functions only one variant entered.
#
# Usage: scripts/fuzz-coverage.sh [--committed] [--corpus DIR] [--summary FILE] [target...]
#   --committed     replay fuzz/corpus/<target> only
#   --corpus DIR    replay DIR/<target> as well (may be repeated)
#   --summary FILE  also write one tab-separated row per target to FILE
# Not part of scripts/test.sh; see fuzz/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
committedOnly=0
extra=()
summary=""
targets=()
while (($#)); do
  case "$1" in
    --committed) committedOnly=1 ;;
    --corpus) extra+=("$2"); shift ;;
    --summary) summary="$2"; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
((${#targets[@]})) || targets=(hash_map sort meshconvert xxh3 light_tiling draw_pipeline decals importer)

# The library sources each target exists to exercise: a file or directory,
# optionally followed by ':' and a regular expression that the functions
# counted must match (their names without the variant namespace).
declare -A sources=(
  [hash_map]="collections/hash_map.h:^(?!HashSet::) collections/allocator.h:^(Allocate|Free)\( gpudriven/instance_lookups.cpp:^Lookup"
  [sort]="collections/segment_sort.cpp collections/intro_sort.h collections/radix_sort.cpp collections/byte_histogram.cpp"
  [meshconvert]="meshconvert/convert_vertices.cpp meshconvert/remap_indices.cpp meshconvert/components.h meshconvert/index_blocks.h meshconvert/vertex_conversions.def meshconvert/index_conversions.def"
  [xxh3]="collections/xxhash3_long.cpp"
  [light_tiling]="lighting/"
  [draw_pipeline]="gpudriven/culling_setup.cpp gpudriven/culling.cpp gpudriven/draw_batches.cpp gpudriven/draw_batching.h gpudriven/draw_bins.cpp gpudriven/draw_bins.h gpudriven/draw_commands.cpp gpudriven/draw_offsets.cpp gpudriven/draw_output_layout.cpp gpudriven/remove_draw_batches.cpp gpudriven/register_materials.cpp:^Register gpudriven/draw_filters.cpp:(^|\s)FindDrawInstances(<FindDrawInstancesByInstance|ByInstanceJob\()|^KeyFilter::"
  [decals]="decals/"
  # The importer is the kit's, not the library's: its own sources are what
  # its target exists to exercise.
  [importer]="host/integration/mesh_import.cpp host/integration/mesh_import_gltf.cpp host/integration/mesh_import_entries.cpp host/integration/mesh_import_source.h"
)
for target in "${targets[@]}"; do
  [ -n "${sources[$target]:-}" ] || { echo "unknown fuzz target: $target" >&2; exit 2; }
done

scripts/install-deps.sh
# clang, libFuzzer's runtime, and llvm-profdata and llvm-cov (llvm-14).
missing=()
for package in clang libclang-rt-14-dev llvm-14 python3; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# Coverage only: libFuzzer's hooks but neither ASan nor UBSan, whose checks
# would only slow the replay down. The library's hooks are resolved in the
# target, which must export them (ASan's link would do that). Build-time
# tools write no profile.
build=build-fuzz-cov
coverage="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSKARP_FUZZ=ON -DSKARP_SANITIZE=fuzzer-no-link \
  -DCMAKE_C_FLAGS="$coverage" -DCMAKE_CXX_FLAGS="$coverage" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate -rdynamic" -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
LLVM_PROFILE_FILE=/dev/null cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz-}" >"$build/build.log" 2>&1 || {
  tail -n 40 "$build/build.log"
  exit 1
}

# Only the library's sources are reported (and the kit's for the
# importer): not the rest of the host, the targets or the system headers.
escapedRoot=$(printf '%s' "$root" | sed 's/[][\.*^$+?(){}|]/\\&/g')
ignoredFor() {
  local host="host"
  [ "$1" != importer ] || host="host/(demo|testing|renderer)"
  echo "^/usr/|^$escapedRoot/($host|fuzz|tools|build[^/]*)/"
}
report="$build/report"
rm -rf "$report"
mkdir -p "$report"
for target in "${targets[@]}"; do
  corpora=("fuzz/corpus/$target")
  ((committedOnly)) || [ ! -d "build-fuzz/corpus/$target" ] || corpora+=("build-fuzz/corpus/$target")
  for dir in "${extra[@]}"; do [ ! -d "$dir/$target" ] || corpora+=("$dir/$target"); done
  inputs=$(find "${corpora[@]}" -type f | wc -l)
  profiles="$report/$target"
  mkdir -p "$profiles"
  # One profile per module: the target and libskarp.so each carry their own
  # counters. -runs=0 executes every corpus input once and stops.
  LLVM_PROFILE_FILE="$profiles/%m.profraw" "$build/fuzz-$target" -runs=0 "${corpora[@]}" \
    >"$profiles/replay.log" 2>&1 || {
    tail -n 30 "$profiles/replay.log"
    echo "fuzz-coverage: replaying the $target corpus failed" >&2
    exit 1
  }
  llvm-profdata-14 merge -sparse -o "$profiles/merged.profdata" "$profiles"/*.profraw
  ignored=$(ignoredFor "$target")
  llvm-cov-14 export -format=text -instr-profile="$profiles/merged.profdata" "$build/fuzz-$target" \
    -object "$build/libskarp.so" -ignore-filename-regex="$ignored" \
    >"$profiles/coverage.json"
  # The lcov form leaves out branches folded at compile time (a constant
  # condition), which the JSON form lists as never taken.
  llvm-cov-14 export -format=lcov -instr-profile="$profiles/merged.profdata" "$build/fuzz-$target" \
    -object "$build/libskarp.so" -ignore-filename-regex="$ignored" \
    >"$profiles/coverage.lcov"
  printf '%s\t%s\t%s\n' "$target" "$inputs" "${sources[$target]}" >>"$report/targets.tsv"
done

python3 - "$root" "$build" "$report" "$summary" <<'PY'
import json, re, subprocess, sys, textwrap
from collections import defaultdict

root, build, report, summary_path = sys.argv[1].rstrip("/") + "/", sys.argv[2], sys.argv[3], sys.argv[4]

def demangle(names):
    out = subprocess.run(["llvm-cxxfilt-14"], input="\n".join(names), capture_output=True, text=True).stdout
    return out.split("\n")[: len(names)]

# Exported entries carry their manifest identifier as their symbol name.
entries = dict(line.split("\t")[:2] for line in open(f"{build}/skarp-jobs.tsv") if "\t" in line)

def simplify(name):
    """Variant namespace and parameter lists dropped: 'ParallelHashMap<int, int>::Find()'."""
    variant = ""
    m = re.fullmatch(r"(\w+)_(x64_sse2|avx2)", name)
    if m and m.group(1) in entries:
        return entries[m.group(1)] + "()", "sse2" if m.group(2) == "x64_sse2" else "avx2"
    m = re.search(r"\bskarp(::|_)(sse2|avx2)(::|_)", name)
    if m:
        variant = m.group(2)
    name = re.sub(r"\bskarp(::|_)((sse2|avx2)(::|_))?", "", name)
    name = name.replace("(anonymous namespace)::", "")
    # Parameter lists (a parenthesis after a name) are emptied; casts in
    # template arguments are kept.
    out, skipping, depth = [], 0, 0
    for ch in name:
        if ch == "(":
            if not skipping and (out and (out[-1].isalnum() or out[-1] in "_>'")):
                skipping = depth + 1
                out.append("(")
            elif not skipping:
                out.append(ch)
            depth += 1
        elif ch == ")":
            if skipping == depth:
                skipping = 0
            depth -= 1
            if not skipping:
                out.append(ch)
        elif not skipping:
            out.append(ch)
    return "".join(out), variant

source_lines = {}
def is_constexpr(rel, line):
    """Whether the function starting on this line (or its template line) is constexpr."""
    if rel not in source_lines:
        try:
            source_lines[rel] = open(root + rel).read().split("\n")
        except OSError:
            source_lines[rel] = []
    text = source_lines[rel]
    return any("constexpr" in text[l - 1] for l in (line - 1, line) if 0 < l <= len(text))

def line_counts(segments):
    """Per line, the execution count llvm-cov shows (None: not code)."""
    lines, wrapped, i = {}, None, 0
    if not segments:
        return lines
    for line in range(segments[0][0], segments[-1][0] + 1):
        on_line = []
        while i < len(segments) and segments[i][0] == line:
            on_line.append(segments[i])
            i += 1
        # Segment: line, column, count, has count, region entry, gap region.
        starts = [s for s in on_line if s[3] and s[4] and not s[5]]
        skipped = bool(on_line) and not on_line[0][3] and on_line[0][4]
        if not skipped and ((wrapped is not None and wrapped[3]) or starts):
            count = wrapped[2] if wrapped is not None else 0
            for s in starts:
                count = max(count, s[2])
            lines[line] = count
        if on_line:
            wrapped = on_line[-1]
    return lines

def pct(hit, total):
    return f"{100.0 * hit / total:5.1f}%" if total else "    -"

def cell(hit, total):
    return f"{hit:>5}/{total:<5} {pct(hit, total)}"

rows, details = [], []
for entry in open(f"{report}/targets.tsv"):
    target, inputs, sources = entry.rstrip("\n").split("\t")
    wanted = []
    for item in sources.split():
        path, _, pattern = item.partition(":")
        wanted.append((path, re.compile(pattern) if pattern else None))
    data = json.load(open(f"{report}/{target}/coverage.json"))["data"][0]
    # Lines with a branch that is not folded, per file.
    live_branch_lines, current = set(), None
    for line in open(f"{report}/{target}/coverage.lcov"):
        if line.startswith("SF:"):
            current = line[3:].strip()
        elif line.startswith("BRDA:"):
            live_branch_lines.add((current, int(line[5:].split(",")[0])))

    def patterns_for(filename):
        rel = filename[len(root):] if filename.startswith(root) else filename
        found = [p for path, p in wanted if rel == path or (path.endswith("/") and rel.startswith(path))]
        return rel, found

    # Functions: the copies of one function (one per variant, and the
    # host's) share a file and a first line and column.
    functions = data["functions"]
    names = demangle([f["name"].split(":", 1)[-1] for f in functions])
    groups = {}
    for f, full in zip(functions, names):
        rel, found = patterns_for(f["filenames"][0])
        if not found:
            continue
        own = [r for r in f["regions"] if r[5] == 0]
        if not own:
            continue
        name, variant = simplify(full)
        if not any(p is None or p.search(name) for p in found):
            continue
        start = min((r[0], r[1]) for r in own)
        end = max(r[2] for r in own)
        g = groups.setdefault((rel, start), {"name": name, "start": start[0], "end": end, "count": 0, "by": defaultdict(int)})
        g["count"] += f["count"]
        g["by"][variant] += f["count"]
        g["end"] = max(g["end"], end)

    # Lines and branches of the file, restricted to the spans of the
    # functions counted when the file names a pattern. A constexpr function
    # that never ran was evaluated while compiling (or is unused): it is
    # listed apart and its lines and branches are not counted.
    files = []
    for fd in data["files"]:
        rel, found = patterns_for(fd["filename"])
        if not found:
            continue
        fgroups, compile_time = [], []
        for (path, _), g in groups.items():
            if path == rel:
                (compile_time if g["count"] == 0 and is_constexpr(rel, g["start"]) else fgroups).append(g)
        spans = None if any(p is None for p in found) else [(g["start"], g["end"]) for g in fgroups]
        def inside(line):
            if any(g["start"] <= line <= g["end"] for g in compile_time):
                return False
            return spans is None or any(a <= line <= b for a, b in spans)
        lines = {l: c for l, c in line_counts(fd["segments"]).items() if inside(l)}
        branches = defaultdict(lambda: [0, 0])
        for br in fd.get("branches", []):
            # A line all of whose branches are folded has none in lcov.
            if inside(br[0]) and (fd["filename"], br[0]) in live_branch_lines:
                side = branches[tuple(br[0:4])]
                side[0] += br[4]
                side[1] += br[5]
        files.append({
            "file": rel,
            "lines": (sum(1 for c in lines.values() if c > 0), len(lines)),
            "branches": (sum((t > 0) + (f > 0) for t, f in branches.values()), 2 * len(branches)),
            "functions": (sum(1 for g in fgroups if g["count"] > 0), len(fgroups)),
            "never": sorted((g["start"], g["name"]) for g in fgroups if g["count"] == 0),
            "compile_time": sorted((g["start"], g["name"]) for g in compile_time),
        })
    files.sort(key=lambda x: x["file"])
    total = lambda key: (sum(f[key][0] for f in files), sum(f[key][1] for f in files))
    one_variant = [g for g in groups.values() if g["count"] > 0 and
                   (g["by"]["sse2"] > 0) != (g["by"]["avx2"] > 0) and ("sse2" in g["by"] and "avx2" in g["by"])]
    rows.append((target, int(inputs), total("lines"), total("branches"), total("functions"), len(one_variant)))
    details.append((target, files, one_variant))

print()
header = f"{'target':<14} {'inputs':>6}  {'lines':<18} {'branches':<18} {'functions':<18} one variant"
print(header)
print("-" * len(header))
for target, inputs, lines, branches, functions, one in rows:
    print(f"{target:<14} {inputs:>6}  {cell(*lines)}  {cell(*branches)}  {cell(*functions)}  {one:>4}")
print("(a line, branch direction or function counts when any compiled copy of it, SSE2, AVX2 or the host's,\n"
      " reached it; one variant: functions that one CPU variant entered and the other did not)")

for target, files, one_variant in details:
    print(f"\n== {target}")
    print(f"   {'file':<36} {'lines':<18} {'branches':<18} functions")
    for f in files:
        print(f"   {f['file']:<36} {cell(*f['lines'])}  {cell(*f['branches'])}  {f['functions'][0]}/{f['functions'][1]}")
    never = [(f["file"], line, name) for f in files for line, name in f["never"]]
    if never:
        print("   never entered:")
        for file, line, name in never:
            print(f"     {file}:{line}  {name}")
    compile_time = [name for f in files for _, name in f["compile_time"]]
    if compile_time:
        print(textwrap.fill("   constexpr, not run (not counted): " + ", ".join(compile_time), 118,
                            subsequent_indent="     "))
    for variant in ("sse2", "avx2"):
        only = sorted({g["name"] for g in one_variant if g["by"][variant] > 0})
        if only:
            more = f" and {len(only) - 6} more" if len(only) > 6 else ""
            text = f"   entered by the {variant.upper()} variant only: " + ", ".join(only[:6]) + more
            print(textwrap.fill(text, 118, subsequent_indent="     "))

print(f"\nLine by line: llvm-cov-14 show -instr-profile={report}/<target>/merged.profdata "
      f"{build}/fuzz-<target> -object {build}/libskarp.so <source file>")

if summary_path:
    with open(summary_path, "w") as out:
        out.write("target\tinputs\tlines_hit\tlines\tbranches_hit\tbranches\tfunctions_hit\tfunctions\n")
        for target, inputs, lines, branches, functions, _ in rows:
            out.write(f"{target}\t{inputs}\t{lines[0]}\t{lines[1]}\t{branches[0]}\t{branches[1]}\t{functions[0]}\t{functions[1]}\n")
PY
