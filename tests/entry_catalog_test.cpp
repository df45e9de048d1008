// The kit's typed entries against the library's manifest, and the table
// behind `skarp-host entries` and the README.
#include <fstream>
#include <set>
#include <sstream>

#include "demo/entry_table.h"
#include "test_support.h"

namespace skarp::test {
namespace {

// The kit refuses a library whose manifest differs from its table when it
// loads it; here the table itself is checked: every entry once, job entries
// with a record, calls with a signature.
TEST(EntryTable, CoversEveryManifestEntryOnceInOrder) {
  const auto& manifest = TheHost().library.Manifest();
  ASSERT_EQ(manifest.size(), static_cast<size_t>(host::entries::kCount));
  std::set<std::string> names;
  for (int32_t i = 0; i < host::entries::kCount; ++i) {
    const host::EntryInfo& info = host::EntryInfoAt(i);
    EXPECT_TRUE(names.insert(info.name).second) << "twice: " << info.name;
    EXPECT_EQ(manifest[i].name, info.name);
    EXPECT_EQ(manifest[i].kind, host::EntryKindName(info.kind)) << info.name;
    const bool call = info.kind == host::EntryKind::Direct || info.kind == host::EntryKind::Allocator;
    EXPECT_EQ(std::string(info.signature).empty(), !call) << info.name;
    EXPECT_EQ(std::string(info.dataType).empty(), call || std::string(info.name) == "EmptyJob") << info.name;
    if (!call && std::string(info.name) != "EmptyJob") EXPECT_GT(info.dataSize, 0) << info.name;
    EXPECT_TRUE(std::ifstream(std::string(SKARP_SOURCE_DIR "/") + info.source).good()) << info.name << ": " << info.source;
  }
  // A handle reaches the entry it names.
  EXPECT_STREQ(host::entries::CullingJob.Name(), "CullingJob");
  EXPECT_EQ(host::entries::CullingJob.Address(host::Variant::Sse2),
            TheHost().library.Symbol(manifest[host::entries::CullingJob.index].id + "_x64_sse2"));
}

TEST(EntryTable, MarkdownHasARowPerEntry) {
  const std::string table = host::demo::EntryTableMarkdown(TheHost().library);
  size_t rows = 0;
  for (size_t at = table.find('\n'); at != std::string::npos; at = table.find('\n', at + 1)) ++rows;
  EXPECT_EQ(rows, TheHost().library.Manifest().size() + 2);  // header and rule
  EXPECT_NE(table.find("| `TilingJob` | parallel | `TilingJobData` | 272 |"), std::string::npos);
}

TEST(EntryTable, ReadmeTableIsTheGeneratedOne) {
  std::ifstream in(SKARP_SOURCE_DIR "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  const std::string text = readme.str(), begin = "<!-- entries begin -->\n", end = "<!-- entries end -->";
  const size_t from = text.find(begin), to = text.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(text.substr(from + begin.size(), to - from - begin.size()), host::demo::EntryTableMarkdown(TheHost().library))
      << "regenerate the README table with scripts/readme-entries.sh";
}

}  // namespace
}  // namespace skarp::test
