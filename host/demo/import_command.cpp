// skarp-host import FILE... [--lod] [--variant sse2|avx2|auto] [--threads N] [--repeat N]:
// a real model (glTF 2, or any format assimp reads) through the kit's
// importer; per primitive, the streams found, the entries that converted
// each, and the bytes in and out; then the conversion's speed against
// memcpy of the same streams' output bytes, each stream at its best of
// --repeat imports. With --lod the files are one chain of detail levels,
// finest first. A bad file ends in one line on stderr and exit status 1.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "flags.h"
#include "integration/mesh_import.h"

namespace skarp::host::demo {

namespace {

// Each stream's best time over the imports, kept in the first import's report.
void KeepFastest(ImportedModel& best, const ImportedModel& again) {
  for (size_t p = 0; p < best.report.size() && p < again.report.size(); ++p) {
    std::vector<StreamReport>& streams = best.report[p].streams;
    for (size_t s = 0; s < streams.size() && s < again.report[p].streams.size(); ++s) {
      streams[s].seconds = std::min(streams[s].seconds, again.report[p].streams[s].seconds);
    }
  }
}

// memcpy of every stream's output bytes, one call a stream as the entries
// run, each at its best of `repeat`.
double MemcpySeconds(const ImportedModel& model, int repeat) {
  int64_t largest = 0;
  for (const PrimitiveReport& p : model.report) {
    for (const StreamReport& s : p.streams) largest = std::max(largest, s.bytesOut);
  }
  std::vector<uint8_t> from(static_cast<size_t>(largest), 1), to(static_cast<size_t>(largest));
  double total = 0;
  for (const PrimitiveReport& p : model.report) {
    for (const StreamReport& s : p.streams) {
      double best = 1e30;
      for (int r = 0; r < repeat; ++r) {
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(to.data(), from.data(), static_cast<size_t>(s.bytesOut));
        asm volatile("" : : "r"(to.data()) : "memory");  // the copy is used
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      total += best;
    }
  }
  return total;
}

void PrintSpeed(const ImportedModel& model, int repeat) {
  int64_t out = 0;
  double seconds = 0;
  for (const PrimitiveReport& p : model.report) {
    for (const StreamReport& s : p.streams) out += s.bytesOut, seconds += s.seconds;
  }
  const double copy = MemcpySeconds(model, repeat);
  std::printf("conversion: %.3f ms for %" PRId64 " bytes out, %.2f GB/s; memcpy of the same streams %.3f ms, %.2f GB/s; "
              "conversion at %.2fx memcpy (best of %d)\n",
              seconds * 1e3, out, out / seconds / 1e9, copy * 1e3, out / copy / 1e9, copy / seconds, repeat);
}

void Print(const ImportedModel& model) {
  for (size_t l = 0; l < model.files.size(); ++l) {
    std::printf("%s%s\n", model.files[l].c_str(), model.files.size() > 1 ? (" (LOD level " + std::to_string(l) + ")").c_str() : "");
  }
  int64_t in = 0, out = 0;
  for (const PrimitiveReport& p : model.report) {
    std::printf("mesh '%s' primitive %d%s: %d vertices, %d triangles\n", p.mesh.c_str(), p.primitive,
                model.files.size() > 1 ? (" level " + std::to_string(p.level)).c_str() : "", p.vertices, p.triangles);
    for (const StreamReport& s : p.streams) {
      std::string entries;
      for (const std::string& e : s.entries) entries += (entries.empty() ? "" : " + ") + e;
      std::printf("  %-12s %-40s %-60s %10" PRId64 " B in %10" PRId64 " B out\n", s.attribute.c_str(), s.source.c_str(),
                  entries.c_str(), s.bytesIn, s.bytesOut);
      in += s.bytesIn;
      out += s.bytesOut;
    }
  }
  std::printf("%zu meshes, %zu instances, %zu skins; %" PRId64 " bytes in, %" PRId64 " bytes out\n", model.meshes.size(),
              model.nodes.size(), model.skins.size(), in, out);
  const AABB& b = model.bounds;
  std::printf("bounds: centre (%g, %g, %g), extents (%g, %g, %g)\n", b.center.x, b.center.y, b.center.z, b.extents.x,
              b.extents.y, b.extents.z);
}

int RunImport(Library&, const Command& command, int argc, char** argv) {
  ImportOptions options;
  bool lod = false;
  int repeat = 1;
  std::vector<std::string> files;
  std::vector<char*> flagArgs;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) != 0) {
      files.push_back(argv[i]);
      continue;
    }
    flagArgs.push_back(argv[i]);
    const bool takesValue = !std::strcmp(argv[i], "--variant") || !std::strcmp(argv[i], "--threads") ||
                            !std::strcmp(argv[i], "--repeat");
    if (takesValue && i + 1 < argc) flagArgs.push_back(argv[++i]);
  }
  Flags flags(command);
  flags.Switch("--lod", &lod)
      .Choice("--variant", &options.variant)
      .Number("--threads", 1, 16, &options.threads)
      .Number("--repeat", 1, 1000, &repeat);
  if (!flags.Parse(static_cast<int>(flagArgs.size()), flagArgs.data())) return 2;
  if (files.empty()) return flags.Fail("no file given");
  try {
    const auto import = [&](const std::vector<std::string>& chain) {
      ImportedModel model = lod ? ImportLodChain(chain, options) : ImportModel(chain[0], options);
      for (int r = 1; r < repeat; ++r) KeepFastest(model, lod ? ImportLodChain(chain, options) : ImportModel(chain[0], options));
      Print(model);
      PrintSpeed(model, repeat);
    };
    if (lod) {
      import(files);
    } else {
      for (const std::string& file : files) import({file});
    }
  } catch (const MeshImportError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}

}  // namespace

const Command kImportCommand = {"import", "FILE... [--lod] [--variant sse2|avx2|auto] [--threads N] [--repeat N]",
                                &RunImport};

}  // namespace skarp::host::demo
