// skarp-host entries --markdown: every entry with its job-data size or call
// signature, as the README's table.
#include <cstdio>

#include "commands.h"
#include "entry_table.h"
#include "flags.h"

namespace skarp::host::demo {

namespace {

int RunEntries(Library& library, const Command& command, int argc, char** argv) {
  bool markdown = false;
  const Flags flags = Flags(command).Switch("--markdown", &markdown);
  if (!flags.Parse(argc, argv)) return 2;
  if (!markdown) return flags.Fail("the table is written as markdown only: pass --markdown");
  std::fputs(EntryTableMarkdown(library).c_str(), stdout);
  return 0;
}

}  // namespace

const Command kEntriesCommand = {"entries", "--markdown", &RunEntries};

}  // namespace skarp::host::demo
