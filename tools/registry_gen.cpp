// Build-time generator: reads the job registry and the string tables and
// writes the identifier header the library compiles against, plus the job
// manifest the host reads (<id>\t<name>\t<kind>).
//
// Identifiers are 128-bit FNV-1a hashes of a fixed prefix and the name, so
// they are stable across builds and machines.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "registry.h"

namespace {

using skarp::registry::Kind;

struct Row {
  const char* identifier;
  const char* name;
  Kind kind;
};

const Row kRows[] = {
#define SKARP_JOB_ROW(identifier, name, kind, binding, statics, takes) {#identifier, name, Kind::kind},
#include "registry.def"
#undef SKARP_JOB_ROW
};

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) Fail("usage: registry_gen <ids header> <manifest>");
  std::FILE* header = std::fopen(argv[1], "w");
  std::FILE* manifest = std::fopen(argv[2], "w");
  if (!header || !manifest) Fail("cannot open outputs");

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
  return std::fclose(header) == 0 && std::fclose(manifest) == 0 ? 0 : 1;
}
