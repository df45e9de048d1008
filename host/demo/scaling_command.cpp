// skarp-host scaling: the demo's frame at several city sizes on one and on
// two workers (frame_scaling.h): a line per size and worker count as it is
// measured, the growth of the time per instance from the reference size to
// the largest, and out/scaling.png, scaling.json and scaling.csv. A
// measurement, not a test: past the limit it says so, and the exit status
// is 1 only when a stage failed.
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "charts.h"
#include "commands.h"
#include "flags.h"
#include "frame_scaling.h"
#include "stage_timer.h"

namespace skarp::host::demo {

namespace {

// "100000,250000": the sizes, each from 1 to 2^24.
bool ParseSizes(const std::string& text, std::vector<int32_t>& sizes) {
  // Replaces what the list held. On failure it may be left partly filled, so the caller must not
  // use it then.
  sizes.clear();
  std::stringstream list(text);
  std::string item;
  // A comma at the very end adds no item: "100," gives just 100.
  while (std::getline(list, item, ',')) {
    int64_t size = 0;
    if (!Flags::ParseNumber(item.c_str(), 1, 1 << 24, &size)) return false;
    // The upper limit of 2^24 makes the narrowing lossless.
    sizes.push_back(static_cast<int32_t>(size));
  }
  return !sizes.empty();
}

void PrintPoint(const ScalingPoint& p) {
  // The widths match the heading printed in RunScaling, so change both together.
  std::printf("%10d %7d %7d %8d %11.2f %9.2f %9.2f %11.1f %10.2f %9.1f %6.2f\n", p.instances, p.lights, p.probes, p.threads,
              p.medianMs, p.minMs, p.maxMs, p.NanosecondsPerInstance(), p.floorMs, p.setupMs / 1000, p.loadAverage);
  // Shows the row at once even when the output goes to a pipe or file, where it would otherwise
  // wait in the buffer during a long run.
  std::fflush(stdout);
}

// Returns 2 before measuring anything if the flags or the variant won't do, and 0 once the files
// are written, whether or not the limit was kept.
int RunScaling(Library& library, const Command& command, int argc, char** argv) {
  ScalingOptions o;
  std::string sizes, outDir = "out";
  Flags flags(command);
  flags.Text("--sizes", &sizes)
      .Number("--reference", 1, 1 << 24, &o.referenceSize)
      .Number("--frames", 1, 10000, &o.frames)
      .Number("--warmup", 0, 10000, &o.warmupFrames)
      .Number("--lights-per-million", 0, 16384, &o.lightsPerMillion)
      .Number("--probes-per-million", 0, 16384, &o.probesPerMillion)
      .Number("--decals", 0, 1 << 22, &o.decals)
      .Choice("--variant", &o.variant)
      .Number("--seed", 0, 0xFFFFFFFFll, &o.seed)
      .Text("--out", &outDir);
  if (!flags.Parse(argc, argv)) return 2;
  // Without --sizes the list from ScalingOptions stays as it is.
  if (!sizes.empty() && !ParseSizes(sizes, o.sizes)) return flags.Fail("--sizes takes whole numbers from 1 to 16777216, comma-separated");
  if (!VariantRunsHere(library, command, o.variant)) return 2;
  std::printf("the frame at %zu sizes on 1 and 2 workers, the two alternating frame by frame; %d warm-up and %d measured "
              "frames each; load average %.2f\n\n",
              o.sizes.size(), o.warmupFrames, o.frames, LoadAverage());
  std::printf("%10s %7s %7s %8s %11s %9s %9s %11s %10s %9s %6s\n", "instances", "lights", "probes", "workers", "median ms",
              "min ms", "max ms", "ns/instance", "floor ms", "set-up s", "load");
  // Must be set before MeasureScaling, which gets the options with this callback in them; the
  // heading is already out by then, so the rows fall under it.
  o.measured = PrintPoint;
  const ScalingResult r = MeasureScaling(o);

  bool withinLimit = true;
  std::printf("\nns per instance at %d over at %d instances:", r.LargestSize(), o.referenceSize);
  for (int threads : o.threads) {
    const double growth = r.GrowthRatio(threads);
    std::printf(" %d %s %.3f", threads, threads == 1 ? "worker" : "workers", growth);
    // One worker count past the limit is enough to clear the flag for good. A growth that is not a
    // number clears it too, since the comparison is then false.
    withinLimit = withinLimit && growth <= kScalingLimit;
  }
  std::printf(" (limit %.2f)\nload average %.2f before, %.2f after\n", kScalingLimit, r.loadBefore, r.loadAfter);
  // The stages at the reference size and the largest, per instance, to show where growth comes from.
  for (int threads : o.threads) {
    const ScalingPoint* reference = r.Find(o.referenceSize, threads);
    const ScalingPoint* largest = r.Find(r.LargestSize(), threads);
    // Nothing to compare when a point is missing or when the reference size is itself the largest,
    // where each ratio would be 1.
    if (!reference || !largest || reference == largest) continue;
    std::printf("\n%-36s %14s %14s %8s\n", (std::to_string(threads) + (threads == 1 ? " worker" : " workers") + ", ns per instance").c_str(),
                ("at " + std::to_string(reference->instances)).c_str(), ("at " + std::to_string(largest->instances)).c_str(), "ratio");
    for (size_t s = 0; s < r.stageNames.size(); ++s) {
      // Milliseconds to nanoseconds, then shared among the instances: 2 ms at 100000 instances is
      // 20 ns. The index s is the stage's place in stageNames, so both lists must keep the same
      // order.
      const double a = reference->stageMedianMs[s] * 1e6 / reference->instances;
      const double b = largest->stageMedianMs[s] * 1e6 / largest->instances;
      std::printf("%-36s %14.2f %14.2f", StageRowLabel(r.stageNames[s]).c_str(), a, b);
      // A stage that takes next to nothing at the reference size gets a dash, because dividing by
      // it would give a meaningless or infinite ratio.
      if (a > 0.01) {
        std::printf(" %8.2f\n", b / a);
      } else {
        std::printf(" %8s\n", "-");
      }
    }
  }
  // Comes before the three writers so that their directory exists; one that is already there is no
  // error.
  std::filesystem::create_directories(outDir);
  const std::filesystem::path out(outDir);
  WriteScalingChart(r, (out / "scaling.png").string());
  WriteScalingJson(r, (out / "scaling.json").string());
  WriteScalingCsv(r, (out / "scaling.csv").string());
  std::printf("\nwrote %s, %s, %s\n", (out / "scaling.png").c_str(), (out / "scaling.json").c_str(),
              (out / "scaling.csv").c_str());
  // The verdict is only printed; it doesn't reach the exit status.
  std::printf("the time per instance %s\n", withinLimit ? "stays within the limit" : "GROWS PAST THE LIMIT");
  return 0;
}

}  // namespace

// RunScaling is local to this file, so other code reaches it through this entry.
const Command kScalingCommand = {"scaling",
                                 "[--sizes N,N,...] [--reference N] [--frames N] [--warmup N] [--lights-per-million N]\n"
                                 "                        [--probes-per-million N] [--decals N] [--variant sse2|avx2|auto] "
                                 "[--seed N] [--out DIR]",
                                 &RunScaling};

}  // namespace skarp::host::demo
