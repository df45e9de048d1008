// What every job entry takes: the job-data record (its type and size) of
// parallel, single and transform jobs, and a summary of the argument list of
// direct-call and allocator entries. Read from the last column of the job
// registry (frame/registry.def), in manifest order; used by the
// `skarp-host entries` command and checked against the manifest by the tests.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skarp::host {

class Library;

struct EntryInfo {
  std::string name;
  std::string dataType;     // job entries: the job-data record; empty for direct and allocator entries
  size_t dataSize = 0;      // sizeof the job-data record; 0 when the job reads none
  std::string signature;    // direct and allocator entries: "(arguments) -> result"
};

const std::vector<EntryInfo>& EntryCatalog();
const EntryInfo* FindEntryInfo(std::string_view name);

// One markdown table row per manifest entry, in manifest order.
std::string EntryCatalogMarkdown(const Library& host);

}  // namespace skarp::host
