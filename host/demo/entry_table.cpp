/*
 * Walks the manifest and reads the typed EntryInfo at the same index for each entry, so both lists
 * must keep the same order; the printed number is that index plus one.
 */
#include "entry_table.h"

namespace skarp::host::demo {

std::string EntryTableMarkdown(const Library& library) {
  std::string out = "| # | Entry | Kind | Job data | Bytes / call signature |\n|---:|---|---|---|---|\n";
  const std::vector<ManifestEntry>& manifest = library.Manifest();
  for (size_t i = 0; i < manifest.size(); ++i) {
    const EntryInfo& info = EntryInfoAt(static_cast<int32_t>(i));
    out += "| " + std::to_string(i + 1) + " | `" + manifest[i].name + "` | " + manifest[i].kind + " | ";
    // Direct and Allocator entries have no job data, so they show a signature instead.
    if (info.kind == EntryKind::Direct || info.kind == EntryKind::Allocator) {
      out += "— | `" + std::string(info.signature) + "` |\n";
    } else if (info.dataSize == 0) {
      out += "`none` | 0 |\n";
    } else {
      out += "`" + std::string(info.dataType) + "` | " + std::to_string(info.dataSize) + " |\n";
    }
  }
  return out;
}

}  // namespace skarp::host::demo
