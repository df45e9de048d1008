// skarp-host import FILE... [--lod] [--variant sse2|avx2|auto] [--threads N]:
// a real model (glTF 2, or any format assimp reads) through the kit's
// importer; per primitive, the streams found, the entries that converted
// each, and the bytes in and out. With --lod the files are one chain of
// detail levels, finest first. A bad file ends in one line on stderr and
// exit status 1.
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
  std::vector<std::string> files;
  std::vector<char*> flagArgs;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--", 2) != 0) {
      files.push_back(argv[i]);
      continue;
    }
    flagArgs.push_back(argv[i]);
    if ((!std::strcmp(argv[i], "--variant") || !std::strcmp(argv[i], "--threads")) && i + 1 < argc) flagArgs.push_back(argv[++i]);
  }
  Flags flags(command);
  flags.Switch("--lod", &lod).Choice("--variant", &options.variant).Number("--threads", 1, 16, &options.threads);
  if (!flags.Parse(static_cast<int>(flagArgs.size()), flagArgs.data())) return 2;
  if (files.empty()) return flags.Fail("no file given");
  try {
    if (lod) {
      Print(ImportLodChain(files, options));
    } else {
      for (const std::string& file : files) Print(ImportModel(file, options));
    }
  } catch (const MeshImportError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}

}  // namespace

const Command kImportCommand = {"import", "FILE... [--lod] [--variant sse2|avx2|auto] [--threads N]", &RunImport};

}  // namespace skarp::host::demo
