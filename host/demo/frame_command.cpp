// skarp-host frame: the library's main demo (see frame_demo.h), its figures
// printed, its outputs written (out/frame.png among them); exit status 1
// when a kernel aborted, the renderer could not run, or the drawn instances
// differ from the reference.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"
#include "flags.h"
#include "city.h"
#include "frame_demo.h"
#include "stage_timer.h"

namespace skarp::host::demo {

namespace {

// Divides by 1,048,576, so 3,145,728 bytes give 3.00.
double MiB(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Prints the --churn totals, then one line per memory window. The window peaks were worked out by
// SummariseWindows after the last frame, so this only formats them.
void PrintStreaming(const FrameDemoResult& r) {
  const demo::ChurnCounts& c = r.churn;
  std::printf("streaming: %d waves in, %d out; %lld renderers, %lld instances, %lld LOD groups in; %lld instances freed "
              "one by one, %lld renderers by group, %lld LOD groups freed; %lld draw instances and %lld batches "
              "removed; %lld decals replaced; median %.2f ms a frame\n",
              c.wavesIn, c.wavesOut, static_cast<long long>(c.renderersIn), static_cast<long long>(c.instancesIn),
              static_cast<long long>(c.lodGroupsIn), static_cast<long long>(c.instancesFreedOneByOne),
              static_cast<long long>(c.renderersFreedByGroup), static_cast<long long>(c.lodGroupsFreed),
              static_cast<long long>(c.drawInstancesRemoved), static_cast<long long>(c.drawBatchesRemoved),
              static_cast<long long>(c.decalsReplaced), r.Median(r.streamingMs));
  for (size_t w = 0; w < r.windowPeakBytes.size(); ++w) {
    const size_t first = w * kMemoryWindowFrames;
    // The last window may be short, so its end is cut to the frames recorded. If a window were 100
    // frames and the run 250, the third would print as 200-249.
    const size_t last = std::min(first + kMemoryWindowFrames, r.liveBytesPerFrame.size()) - 1;
    std::printf("frames %zu-%zu: memory in use peak %.2f MiB (%+.2f%% against the first %d frames)\n", first, last,
                MiB(r.windowPeakBytes[w]),
                100.0 * (static_cast<double>(r.windowPeakBytes[w]) / static_cast<double>(r.windowPeakBytes[0]) - 1),
                kMemoryWindowFrames);
  }
  std::printf("memory in use %s\n", r.memoryPlateaued ? "plateaus" : "KEEPS GROWING");
}

// Per window of kMemoryWindowFrames frames, the mean and 95th percentile
// of the frame and of each stage, and the mean's change against the first
// window.
void PrintWindows(const FrameDemoResult& r) {
  std::printf("\nper %d frames: mean / 95th percentile ms (the frame's mean against the first window)\n",
              kMemoryWindowFrames);
  std::printf("%-36s", "stage");
  for (const FrameDemoResult::TimeWindow& w : r.windows) std::printf("  %5d-%-5d   ", w.first, w.first + w.frames - 1);
  std::printf("\n");
  // Runs one step past the stage names on purpose: SummariseWindows puts the whole frame's figures
  // after the last stage in meanMs and p95Ms, and that extra index prints them as "frame".
  for (size_t s = 0; s <= r.stageNames.size(); ++s) {
    const std::string name = s < r.stageNames.size() ? r.stageNames[s] : "frame";
    std::printf("%-36s", name.c_str());
    for (const FrameDemoResult::TimeWindow& w : r.windows) std::printf("  %6.2f / %-6.2f", w.meanMs[s], w.p95Ms[s]);
    std::printf("\n");
  }
  std::printf("%-36s", "frame mean against the first window");
  for (const FrameDemoResult::TimeWindow& w : r.windows) {
    // back() is the whole frame's mean, for the same reason; a mean of 10.5 ms against a first
    // window of 10 ms prints +5.0%.
    std::printf("  %+13.1f%% ", 100.0 * (w.meanMs.back() / r.windows.front().meanMs.back() - 1));
  }
  std::printf("\nframe time %s\n", r.frameTimeFlat ? "holds (every window within 5% of the first)" : "GROWS");
}

// The real models, and how the camera drew their meshes in the last frame,
// per mesh-LOD level.
void PrintAssets(const FrameDemoOptions& o, const FrameDemoResult& r) {
  const demo::AssetImportCounts& a = r.assetImport;
  std::printf("real models: %d (%d meshes, %d vertices, %d triangles over every level)%s\n", a.models, a.meshes, a.vertices,
              a.triangles, o.assetsOnly ? ", alone" : ", among the generated buildings");
  // Imported meshes are appended after the generated ones, so they hold the last a.meshes indices:
  // with 12 meshes of which 3 are imported, the loop covers 9, 10 and 11. The second bound guards
  // against a per-level table with fewer rows than meshes.
  for (int32_t m = r.meshCount - a.meshes; m < r.meshCount && m < static_cast<int32_t>(r.cameraDrawsPerMeshLevel.size()); ++m) {
    std::printf("  mesh %d drawn by the camera per level:", m);
    for (int64_t n : r.cameraDrawsPerMeshLevel[m]) std::printf(" %lld", static_cast<long long>(n));
    std::printf("\n");
  }
}

// --compare-threads: each stage's median on both worker counts, fewer workers first.
void PrintWorkerComparison(const FrameDemoResult& r) {
  // Needs otherWorkers to be set, which PrintResult tests before calling.
  const FrameDemoResult* runs[] = {&r, r.otherWorkers.get()};
  // The main run may have either the smaller or the larger worker count, so the order is fixed
  // here; the speedup column relies on runs[0] having fewer workers.
  if (runs[0]->bandwidth.threads > runs[1]->bandwidth.threads) std::swap(runs[0], runs[1]);
  const auto workers = [](const FrameDemoResult* run) {
    return std::to_string(run->bandwidth.threads) + (run->bandwidth.threads == 1 ? " worker ms" : " workers ms");
  };
  std::printf("%-36s %12s %12s %9s\n", "per frame, the same frames", workers(runs[0]).c_str(), workers(runs[1]).c_str(),
              "speedup");
  const auto row = [&](const std::string& name, double fewer, double more) {
    std::printf("%-36s %12.2f %12.2f", name.c_str(), fewer, more);
    // The speedup is the time with fewer workers over the time with more: 6 ms against 4 ms gives
    // 1.50, and a value below 1 means the extra workers cost time. A zero median on either side
    // prints a dash instead of a meaningless ratio.
    if (more > 0 && fewer > 0) {
      std::printf(" %9.2f\n", fewer / more);
    } else {
      std::printf(" %9s\n", "-");
    }
  };
  for (size_t s = 0; s < r.stageNames.size(); ++s) {
    // Both runs list the same stages in the same order, so one index serves both. Median works on
    // the vector it is given, so calling it on r for the other run's times is fine.
    row(StageRowLabel(r.stageNames[s]), r.Median(runs[0]->stageMs[s]), r.Median(runs[1]->stageMs[s]));
  }
  row("frame", r.Median(runs[0]->frameMs), r.Median(runs[1]->frameMs));
  std::printf("\n");
}

// Expects a result whose ok is true. The minimum and maximum below are taken from vectors that
// must hold at least one frame; --frames starts at 1, and the last frame is rendered whatever
// --render-every says, so renderMs gets an entry too whenever a renderer exists.
void PrintResult(const Library& library, const FrameDemoOptions& o, const FrameDemoResult& r) {
  std::printf("city: %d instances in %d renderers (%d LOD groups), %d meshes, %d materials; %d moving, %d mirrored, "
              "%d renderers off the unsupported material\n",
              r.instanceCount, r.rendererCount, r.lodGroupCount, r.meshCount, r.materialCount, r.movingInstances,
              r.mirroredInstances, r.reassignedRenderers);
  std::printf("draw batching: %d draw instances, %d batches, %d ranges\n", r.drawInstances, r.drawBatches, r.drawRanges);
  std::printf("mesh import: %d vertices, %d triangles, terrain %d vertices %d triangles%s\n", r.meshImport.vertices,
              r.meshImport.triangles, r.meshImport.terrainVertices, r.meshImport.terrainTriangles,
              r.meshImport.verified ? ", verified" : ", MISMATCH");
  if (!o.assets.empty()) PrintAssets(o, r);
  // With auto, the options hold only Dispatch, so the library is asked which variant it selected
  // and that name is printed with "(auto)" after it.
  const Variant ran = o.variant == Variant::Dispatch ? library.SelectedVariant() : o.variant;
  std::printf("%d frames, %d threads, variant %s%s\n\n", o.frames, o.threads, VariantName(ran),
              o.variant == Variant::Dispatch ? " (auto)" : "");
  std::printf("%-36s %10s\n", "once", "ms");
  for (const auto& [name, ms] : r.setupMs) std::printf("%-36s %10.2f\n", name.c_str(), ms);
  std::printf("\n%-36s %10s %10s %10s %10s %9s\n", "per frame", "median ms", "min ms", "max ms", "floor ms", "x floor");
  // Shared by the stages and the whole frame so that their columns line up. The floor columns show
  // dashes when there is no positive ratio to the floor.
  const auto row = [&](const std::string& name, const std::vector<double>& ms, const std::vector<double>& floorMs) {
    std::printf("%-36s %10.2f %10.2f %10.2f", name.c_str(), r.Median(ms), *std::min_element(ms.begin(), ms.end()),
                *std::max_element(ms.begin(), ms.end()));
    const double ratio = r.TimeOverFloor(ms, floorMs);
    if (ratio > 0) {
      std::printf(" %10.3f %9.1f\n", r.Median(floorMs), ratio);
    } else {
      std::printf(" %10s %9s\n", "-", "-");
    }
  };
  for (size_t s = 0; s < r.stageNames.size(); ++s) {
    row(StageRowLabel(r.stageNames[s]), r.stageMs[s], r.stageFloorMs[s]);
  }
  row("frame", r.frameMs, r.frameFloorMs);
  std::printf("%-36s %10.2f %10.2f %10.2f\n", "render, not in the frame (OpenGL)", r.Median(r.renderMs),
              *std::min_element(r.renderMs.begin(), r.renderMs.end()),
              *std::max_element(r.renderMs.begin(), r.renderMs.end()));
  std::printf("  on %s, %dx%d, readback included\n", r.renderDevice.c_str(), kFrameWidth, kFrameHeight);
  std::printf("floor: the bytes a stage must read and write over %.1f GB/s read, %.1f GB/s copy (%d threads)\n\n",
              r.bandwidth.readBytesPerSecond / 1e9, r.bandwidth.copyBytesPerSecond / 1e9, r.bandwidth.threads);
  // Null unless --compare-threads ran the same city a second time on another worker count.
  if (r.otherWorkers) PrintWorkerComparison(r);
  // The agreement shown is real because the last frame is always checked, with or without --check;
  // the counts printed here are that frame's.
  const auto request = [](const char* name, const RequestCounts& c) {
    std::printf("%-7s visible per split:", name);
    for (int64_t n : c.visiblePerSplit) std::printf(" %lld", static_cast<long long>(n));
    std::printf("; drawn %lld (reference %lld, %s); %d direct, %d indirect commands\n", static_cast<long long>(c.drawn),
                static_cast<long long>(c.referenceDrawn), c.matchesReference ? "agrees" : "DIFFERS", c.directCommands,
                c.indirectCommands);
  };
  std::printf("last frame:\n");
  request("camera", r.camera);
  request("shadow", r.shadow);
  std::printf("decals: %d drawn in %d batches, %d rebuilt\n", r.decalsDrawn, r.decalBatches, r.decalsRebuilt);
  std::printf("transforms: %d uploaded, %d stopped moving; %d mesh-LOD transitions running; %d renderers removed and returned\n",
              r.uploadedTransforms, r.stoppedInstances, r.runningMeshLodTransitions, r.removedRenderers);
  std::printf("lights per tile (%d x %d tiles): min %d, mean %.2f, max %d; in the view %d of %d lights, %d of %d probes\n",
              r.tileColumns, r.tileRows, r.tileMin, r.tileMean, r.tileMax, r.visibleLights, o.lights,
              r.visibleProbes, o.probes);
  if (o.churn) PrintStreaming(r);
  // A single window has nothing to be compared with, so the table is left out for short runs.
  if (r.windows.size() > 1) PrintWindows(r);
  // From the fourth frame on: the first frames size the kit's pools.
  const auto steady = [&](const std::vector<int64_t>& perFrame) {
    // Skips the first three frames, or all of them when there are fewer: a run of 10 frames uses
    // frames 4 to 10, while a run of 3 leaves nothing and yields -1. The copy also turns the
    // counts into the doubles Median takes.
    std::vector<double> values(perFrame.begin() + std::min<size_t>(3, perFrame.size()), perFrame.end());
    return values.empty() ? -1.0 : r.Median(values);
  };
  // A printed -1 therefore means no figure: too few frames, or a counter that is not available,
  // which RecordFrame stores as -1 for each frame.
  std::printf("per steady frame (median from frame 4): %.0f allocations by the host's memory, %.0f operator new, %.0f minor "
              "page faults\n",
              steady(r.hostAllocationsPerFrame), steady(r.heapAllocationsPerFrame), steady(r.minorFaultsPerFrame));
  std::printf("peak memory in use by the library (through the host): %.1f MiB; the reference checks took %.0f ms (not in the "
              "frame times)\n",
              static_cast<double>(r.peakBytes) / (1 << 20), r.checkMs);
  std::printf("wrote %s, %s, %s, %s, %s\n", r.framePng.c_str(), r.lightTilesPng.c_str(), r.cullingPng.c_str(),
              r.stagesPng.c_str(), r.frameJson.c_str());
}

// The paths after --assets, up to the next flag, taken out of the
// arguments the flag parser sees.
std::vector<char*> TakeAssets(int argc, char** argv, std::vector<std::string>& assets) {
  // Flags reads exactly one value per flag, so this list of paths has to be removed before
  // parsing. "--assets a b --frames 5" leaves "--frames 5" in the result and adds a and b to
  // assets. The returned pointers still point into argv's strings.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) != "--assets") {
      rest.push_back(argv[i]);
      continue;
    }
    // Looks one argument ahead and stops before anything that begins with "--". i ends on the last
    // path taken, so the outer loop's step lands on the next flag. A repeated --assets adds to the
    // same list.
    for (; i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0; ++i) assets.push_back(argv[i + 1]);
  }
  return rest;
}

// Validates in order of cost: the flags themselves, then combinations no single flag can judge,
// then the processor. Those failures return 2 before any work is done; once the demo has run, the
// status is 0 or 1.
int RunFrame(Library& library, const Command& command, int argc, char** argv) {
  FrameDemoOptions o;
  std::string overlay;
  std::vector<char*> args = TakeAssets(argc, argv, o.assets);
  // TakeAssets drops the word --assets even when no path follows it, so a shorter argument list
  // shows that the flag was given. That separates "--assets" with nothing after it from no flag at
  // all.
  const bool assetsGiven = static_cast<int>(args.size()) < argc;
  Flags flags(command);
  flags.Number("--instances", 1, 1 << 24, &o.instances)
      .Number("--lights", 0, 16384, &o.lights)
      .Number("--probes", 0, 16384, &o.probes)
      .Number("--decals", 0, 1 << 22, &o.decals)
      .Number("--frames", 1, 100000, &o.frames)
      .Number("--threads", 1, kThreadIndexCount, &o.threads)
      .Choice("--variant", &o.variant)
      .Number("--seed", 0, 0xFFFFFFFFll, &o.seed)
      .Text("--out", &o.outDir)
      .Text("--overlay", &overlay)
      .Switch("--churn", &o.churn)
      .Switch("--check", &o.check)
      .Switch("--assets-only", &o.assetsOnly)
      .Switch("--compare-threads", &o.compareThreads)
      .Number("--render-every", 1, 100000, &o.renderEvery);
  if (!flags.Parse(static_cast<int>(args.size()), args.data())) return 2;
  if (assetsGiven && o.assets.empty()) return flags.Fail("--assets takes one or more models (FILE, or FILE,FILE... a chain of detail levels)");
  if (o.assetsOnly && o.assets.empty()) return flags.Fail("--assets-only needs --assets");
  // The parser refuses an empty value, so an empty overlay here can only mean the flag was not
  // given.
  if (!overlay.empty() && overlay != "tiles") return flags.Fail("--overlay takes tiles");
  o.tileOverlay = !overlay.empty();
  if (o.lights + o.probes > 32768) return flags.Fail("--lights and --probes may come to at most 32768 together");
  // Must come before the demo, which would otherwise call avx2 code on a processor that lacks it.
  // Auto passes, since only an explicit avx2 is tested.
  if (!VariantRunsHere(library, command, o.variant)) return 2;
  // The progress bar redraws its line with carriage returns, which would clutter a file or pipe.
  o.progress = isatty(STDOUT_FILENO);
  if (o.check) std::printf("checking every frame against the references\n");
  const FrameDemoResult result = RunFrameDemo(o);
  if (!result.ok) {
    std::fprintf(stderr, "skarp-host frame: %s\n", result.error.c_str());
    return 1;
  }
  PrintResult(library, o, result);
  // everyFrameMatched covers each frame that was checked, including those of the second run under
  // --compare-threads; camera and shadow hold the main run's last frame.
  const bool agreed = result.everyFrameMatched && result.camera.matchesReference && result.shadow.matchesReference;
  if (!agreed) std::fprintf(stderr, "skarp-host frame: the drawn instances differ from the reference\n");
  if (!result.memoryPlateaued) std::fprintf(stderr, "skarp-host frame: the memory in use keeps growing\n");
  // Growing memory fails the command as well as a mismatch does. Growing frame time is only
  // reported in the printed windows and leaves the status alone.
  return agreed && result.memoryPlateaued ? 0 : 1;
}

}  // namespace

// Flags::Fail prints this text after "usage: skarp-host frame ", which is 24 characters long; the
// later lines start with 24 spaces to line up under the first flag. Keep the list in step with the
// flags declared in RunFrame and with TakeAssets.
const Command kFrameCommand = {"frame",
                               "[--instances N] [--lights N] [--probes N] [--decals N] [--frames N] [--threads N]\n"
                               "                        [--variant sse2|avx2|auto] [--seed N] [--out DIR] [--overlay tiles] [--churn] [--check]\n"
                               "                        [--render-every N] [--compare-threads] [--assets MODEL... [--assets-only]]\n"
                               "                        (MODEL: FILE, or FILE,FILE... a chain of detail levels, finest first)",
                               &RunFrame};

}  // namespace skarp::host::demo
