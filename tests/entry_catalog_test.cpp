// The entry catalog behind `skarp-host entries`: one row per manifest entry,
// job data for job kinds and a call signature for the others.
#include <fstream>
#include <set>
#include <sstream>

#include "entry_catalog.h"
#include "test_support.h"

namespace skarp::test {
namespace {

TEST(EntryCatalog, CoversEveryManifestEntryOnce) {
  const auto& manifest = TheHost().library.Manifest();
  std::set<std::string> names;
  for (const auto& info : host::EntryCatalog()) EXPECT_TRUE(names.insert(info.name).second) << "twice: " << info.name;
  EXPECT_EQ(names.size(), manifest.size());
  for (const auto& entry : manifest) {
    const host::EntryInfo* info = host::FindEntryInfo(entry.name);
    ASSERT_NE(info, nullptr) << entry.name << " has no catalog row";
    const bool takesJobData = entry.kind == "parallel" || entry.kind == "single" || entry.kind == "transform";
    EXPECT_EQ(info->signature.empty(), takesJobData) << entry.name;
    EXPECT_EQ(info->dataType.empty(), !takesJobData) << entry.name;
    if (takesJobData && entry.name != "EmptyJob") EXPECT_GT(info->dataSize, 0u) << entry.name;
  }
}

TEST(EntryCatalog, MarkdownHasARowPerEntryAndNoUnknowns) {
  const std::string table = host::EntryCatalogMarkdown(TheHost().library);
  size_t rows = 0;
  for (size_t at = table.find('\n'); at != std::string::npos; at = table.find('\n', at + 1)) ++rows;
  EXPECT_EQ(rows, TheHost().library.Manifest().size() + 2);  // header and rule
  EXPECT_EQ(table.find("| ? |"), std::string::npos);
  EXPECT_NE(table.find("| `TilingJob` | parallel | `TilingJobData` | 272 |"), std::string::npos);
}

TEST(EntryCatalog, ReadmeTableIsTheGeneratedOne) {
  std::ifstream in(SKARP_SOURCE_DIR "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  const std::string text = readme.str(), begin = "<!-- entries begin -->\n", end = "<!-- entries end -->";
  const size_t from = text.find(begin), to = text.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(text.substr(from + begin.size(), to - from - begin.size()), host::EntryCatalogMarkdown(TheHost().library))
      << "regenerate the README table with scripts/readme-entries.sh";
}

}  // namespace
}  // namespace skarp::test
