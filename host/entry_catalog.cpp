/*
 * Turns the rows of the job registry into a table of what each entry takes, by including the
 * registry under a row macro. The table is built once, indexed by name on the first lookup, and
 * joined with a library's manifest to print the markdown.
 */
#include "entry_catalog.h"

#include <map>

#include "skarp/batching.h"
#include "skarp/containers.h"
#include "skarp/culling.h"
#include "skarp/decals.h"
#include "skarp/draw_output.h"
#include "skarp/frame_jobs.h"
#include "skarp/hash_map.h"
#include "skarp/instances.h"
#include "skarp/lighting.h"
#include "skarp/meshconvert.h"
#include "skarp/queries.h"
#include "skarp/sorting.h"
#include "skarp/streams.h"
#include "integration/library.h"

namespace skarp::host {
namespace {

// The registry's last column: Data(record), NoData or Call("signature").
#define SKARP_TAKES_Data(Record) #Record, sizeof(Record), ""
// Each form yields the last three fields of EntryInfo, so a row with Data(Foo) becomes {name,
// "Foo", sizeof(Foo), ""}. The record types must be complete here for sizeof.
#define SKARP_TAKES_NoData "none", 0, ""
#define SKARP_TAKES_Call(signature) "", 0, signature

std::vector<EntryInfo> Build() {
  return {
#define SKARP_JOB_ROW(identifier, name, kind, binding, statics, takes) EntryInfo{name, SKARP_TAKES_##takes},
#include "registry.def"
#undef SKARP_JOB_ROW
  };
}

#undef SKARP_TAKES_Data
#undef SKARP_TAKES_NoData
#undef SKARP_TAKES_Call

}  // namespace

const std::vector<EntryInfo>& EntryCatalog() {
  // Never changed after it is built, so pointers to its elements stay valid for the whole run.
  static const std::vector<EntryInfo> catalog = Build();
  return catalog;
}

const EntryInfo* FindEntryInfo(std::string_view name) {
  // std::less<> lets find take the string_view without making a string. For a repeated name
  // emplace keeps the first row.
  static const std::map<std::string, const EntryInfo*, std::less<>> byName = [] {
    std::map<std::string, const EntryInfo*, std::less<>> map;
    for (const EntryInfo& entry : EntryCatalog()) map.emplace(entry.name, &entry);
    return map;
  }();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

std::string EntryCatalogMarkdown(const Library& host) {
  std::string out = "| # | Entry | Kind | Job data | Bytes / call signature |\n|---:|---|---|---|---|\n";
  int number = 0;
  for (const ManifestEntry& entry : host.Manifest()) {
    const EntryInfo* info = FindEntryInfo(entry.name);
    out += "| " + std::to_string(++number) + " | `" + entry.name + "` | " + entry.kind + " | ";
    // A manifest entry the registry does not know still gets its row, with question marks.
    if (!info) {
      out += "? | ? |\n";
    } else if (!info->signature.empty()) {
      out += "— | `" + info->signature + "` |\n";
    } else {
      out += "`" + info->dataType + "` | " + std::to_string(info->dataSize) + " |\n";
    }
  }
  return out;
}

}  // namespace skarp::host
