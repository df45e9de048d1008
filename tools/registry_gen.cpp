// Build-time generator: reads the job registry and the string tables and
// writes the identifier header the library compiles against, the job
// manifest the host reads (<id>\t<name>\t<kind>), and the integration kit's
// typed entries (one typed handle per row, in manifest order).
//
// Identifiers are 128-bit FNV-1a hashes of a fixed prefix and the name, so
// they are stable across builds and machines.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "registry.h"

namespace {

using skarp::registry::Kind;

// What a caller passes: a job-data record (or none), or a function pointer
// type and the readable signature.
struct Takes {
  const char* form;  // "Data", "NoData" or "Call"
  const char* type;  // the record or the function pointer type, as written in the row
  const char* signature;
};
#define SKARP_TAKES_Data(Record) Takes{"Data", #Record, ""}
#define SKARP_TAKES_NoData Takes{"NoData", "", ""}
#define SKARP_TAKES_Call(Function, signature) Takes{"Call", #Function, signature}

struct Row {
  const char* identifier;
  const char* name;
  Kind kind;
  Takes takes;
  const char* source;
};

const Row kRows[] = {
#define SKARP_JOB_ROW(identifier, name, kind, binding, statics, takes, source) \
  {#identifier, name, Kind::kind, SKARP_TAKES_##takes, source},
#include "registry.def"
#undef SKARP_JOB_ROW
};

#undef SKARP_TAKES_Data
#undef SKARP_TAKES_NoData
#undef SKARP_TAKES_Call

struct Text {
  const char* identifier;
  const char* text;
};

const Text kStrings[] = {
#define SKARP_STRING(identifier, text) {#identifier, text},
#define SKARP_LOG_STRING(identifier, text) {#identifier, text},
#include "strings.def"
#undef SKARP_STRING
#undef SKARP_LOG_STRING
};

const Text kHostNames[] = {
#define SKARP_HOST_FUNCTION(identifier, name) {#identifier, name},
#include "host_functions.def"
#undef SKARP_HOST_FUNCTION
};

std::string Fnv1a128Hex(const std::string& text) {
  unsigned __int128 hash = (static_cast<unsigned __int128>(0x6c62272e07bb0142ull) << 64) | 0x62b821756295c58dull;
  const unsigned __int128 prime = (static_cast<unsigned __int128>(1) << 88) | 0x13b;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= prime;
  }
  char digits[33];
  std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(hash >> 64),
                static_cast<unsigned long long>(hash));
  return digits;
}

void Fail(const std::string& message) {
  std::fprintf(stderr, "registry_gen: %s\n", message.c_str());
  std::exit(1);
}

const char* KindIdentifier(Kind kind) {
  switch (kind) {
    case Kind::Parallel: return "Parallel";
    case Kind::Single: return "Single";
    case Kind::Transform: return "Transform";
    case Kind::Direct: return "Direct";
    case Kind::Allocator: return "Allocator";
  }
  return "";
}

// The handle type of a row: ParallelJob<Record>, SingleJob<void>, DirectCall<Fn>, ...
std::string HandleType(const Row& row) {
  const std::string takes = row.takes.form == std::string("NoData") ? "void" : row.takes.type;
  switch (row.kind) {
    case Kind::Parallel: return "ParallelJob<" + takes + ">";
    case Kind::Single: return "SingleJob<" + takes + ">";
    case Kind::Transform: return "TransformJob<" + takes + ">";
    case Kind::Direct:
    case Kind::Allocator: return "DirectCall<" + takes + ">";
  }
  return "";
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The kit's typed entries: a handle per row whose type carries what the
// entry takes, so that a misspelled entry or a wrong record does not compile.
void WriteEntries(std::FILE* out, const std::string& sourceDir) {
  std::fprintf(out, R"(// Every entry of libskarp.so as a typed handle, in manifest order: a job
// entry takes its own job-data record (and a parallel job the index count
// and range size), a direct call its own signature. Each handle's comment
// names the file of its kernel. Generated from frame/registry.def by
// tools/registry_gen.cpp; do not edit.
//
//   skarp::host::JobRunner::Instance().Run(skarp::host::entries::CullingJob, cullingData, rows, {.batch = 256});
//   skarp::host::entries::FreeInstances.Function()(&handles, ...);   // a direct call
#pragma once
#include "skarp/batching.h"
#include "skarp/containers.h"
#include "skarp/culling.h"
#include "skarp/decals.h"
#include "skarp/draw_output.h"
#include "skarp/frame_jobs.h"
#include "skarp/hash_map.h"
#include "skarp/hashing.h"
#include "skarp/instances.h"
#include "skarp/lighting.h"
#include "skarp/meshconvert.h"
#include "skarp/queries.h"
#include "skarp/sorting.h"
#include "skarp/streams.h"
#include "typed_entries.h"

namespace skarp::host::entries {

inline constexpr int32_t kCount = %zu;

)", sizeof kRows / sizeof kRows[0]);
  int index = 0;
  for (const Row& row : kRows) {
    if (!std::filesystem::exists(std::filesystem::path(sourceDir) / row.source)) {
      Fail(std::string(row.name) + ": no kernel source " + row.source);
    }
    std::fprintf(out, "// %s: %s\ninline constexpr %s %s{{%d}};\n", row.name, row.source, HandleType(row).c_str(),
                 row.identifier, index++);
  }
  std::fprintf(out, "\n// The rows the handles index, as the manifest lists them.\ninline constexpr EntryInfo kTable[kCount] = {\n");
  for (const Row& row : kRows) {
    const bool data = row.takes.form == std::string("Data");
    std::fprintf(out, "    {%s, EntryKind::%s, %s, %s, %s, %s},\n", Quoted(row.name).c_str(), KindIdentifier(row.kind),
                 Quoted(data ? row.takes.type : "").c_str(),
                 data ? ("sizeof(" + std::string(row.takes.type) + ")").c_str() : "0",
                 Quoted(row.takes.signature).c_str(), Quoted(row.source).c_str());
  }
  std::fprintf(out, "};\n\n}  // namespace skarp::host::entries\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) Fail("usage: registry_gen <ids header> <manifest> <typed entries header> <source dir>");
  std::FILE* header = std::fopen(argv[1], "w");
  std::FILE* manifest = std::fopen(argv[2], "w");
  std::FILE* entries = std::fopen(argv[3], "w");
  if (!header || !manifest || !entries) Fail("cannot open outputs");
  WriteEntries(entries, argv[4]);

  std::fprintf(header, "// Generated from frame/registry.def and frame/strings.def; do not edit.\n#pragma once\n\n");
  std::fprintf(header, "#define SKARP_JOB_COUNT %zu\n\n", sizeof kRows / sizeof kRows[0]);
  std::set<std::string> seen;
  for (const Row& row : kRows) {
    std::string id = Fnv1a128Hex(std::string("skarp.job:") + row.name);
    if (!seen.insert(id).second) Fail(std::string("identifier collision at ") + row.name);
    std::fprintf(header, "#define SKARP_ID_%s \"%s\"\n", row.identifier, id.c_str());
    std::fprintf(manifest, "%s\t%s\t%s\n", id.c_str(), row.name, skarp::registry::KindName(row.kind));
  }
  std::fprintf(header, "\n");
  for (const Text& text : kStrings) {
    std::string id = Fnv1a128Hex(std::string("skarp.string:") + text.text);
    if (!seen.insert(id).second) Fail(std::string("string collision at ") + text.identifier);
    std::fprintf(header, "#define SKARP_STRING_SYMBOL_%s \"skarp.string.%s\"\n", text.identifier, id.c_str());
  }
  for (const Text& text : kHostNames) {
    std::string id = Fnv1a128Hex(std::string("skarp.string:") + text.text);
    if (!seen.insert(id).second) Fail(std::string("string collision at ") + text.identifier);
    std::fprintf(header, "#define SKARP_HOST_NAME_SYMBOL_%s \"skarp.string.%s\"\n", text.identifier, id.c_str());
  }
  return std::fclose(header) == 0 && std::fclose(manifest) == 0 && std::fclose(entries) == 0 ? 0 : 1;
}
