// Differential test of the two CPU variants: every covered job entry runs
// on the same randomized inputs under SSE2 and under AVX2, and every output
// buffer must come out byte for byte the same. Entries not in the table
// must be listed as covered elsewhere, with the reason.
#include <chrono>
#include <iostream>
#include <map>
#include <set>

#include "variant_diff_support.h"

namespace skarp::test {
namespace {

constexpr uint64_t kSeeds[] = {1, 2, 3, 0x5EED0004, 0xC0FFEE05, 6, 7, 8};

TEST(VariantDiff, EveryEntryHasARunOrIsCoveredElsewhere) {
  std::map<std::string, int> listed;
  for (const auto& row : diff::Rows()) ++listed[row.entry.Name()];
  for (const auto& other : diff::CoveredElsewhere()) {
    EXPECT_FALSE(other.reason.empty()) << other.entry.Name();
    ++listed[other.entry.Name()];
  }
  std::set<std::string> manifest;
  for (const auto& entry : TheHost().library.Manifest()) {
    manifest.insert(entry.name);
    EXPECT_EQ(listed[entry.name], 1) << entry.name << (listed[entry.name] ? " is listed twice" : " has no differential run");
  }
  for (const auto& [name, count] : listed) EXPECT_TRUE(manifest.count(name)) << name << " is not a manifest entry";
}

// A run whose outputs do not depend on the seed compares nothing.
TEST(VariantDiff, RunsDependOnTheirSeed) {
  TestHost& host = TheHost();
  for (const auto& row : diff::Rows()) {
    if (row.entry == entries::ReturnOne || row.entry == entries::EmptyJob) continue;
    EXPECT_NE(row.run(host, row.entry, Variant::Sse2, 1), row.run(host, row.entry, Variant::Sse2, 2)) << row.entry.Name();
  }
}

TEST(VariantDiff, VariantsWriteIdenticalBytes) {
  TestHost& host = TheHost();
  if (!host.library.Avx2Supported()) GTEST_SKIP() << "no AVX2 on this processor";
  const int64_t liveAtStart = host.memory.LiveAllocations();
  host.messages.TakeAborts();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& row : diff::Rows()) {
    for (const uint64_t seed : kSeeds) {
      SCOPED_TRACE(testing::Message() << row.entry.Name() << " seed " << seed);
      const int64_t live = host.memory.LiveAllocations();
      const diff::Outputs sse2 = row.run(host, row.entry, Variant::Sse2, seed);
      const diff::Outputs avx2 = row.run(host, row.entry, Variant::Avx2, seed);
      EXPECT_EQ(host.memory.LiveAllocations(), live) << "the run leaks";
      ASSERT_EQ(sse2.size(), avx2.size());
      for (size_t k = 0; k < sse2.size(); ++k) {
        ASSERT_EQ(sse2[k].size(), avx2[k].size()) << "output " << k;
        size_t first = 0;
        while (first < sse2[k].size() && sse2[k][first] == avx2[k][first]) ++first;
        EXPECT_EQ(first, sse2[k].size()) << "output " << k << " differs first at byte " << first << " of "
                                         << sse2[k].size();
      }
    }
  }
  EXPECT_TRUE(host.messages.TakeAborts().empty());
  EXPECT_EQ(host.memory.LiveAllocations(), liveAtStart);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "[ variants ] " << diff::Rows().size() << " entries x " << std::size(kSeeds) << " seeds in " << seconds
            << " s\n";
}

// Every row on one worker and on eight under the selected variant, with
// the same seeds: the outputs agree. Under ThreadSanitizer this races every
// kernel the rows run in parallel on eight threads.
TEST(VariantDiffConcurrent, EightWorkersWriteWhatOneWrites) {
  TestHost& host = TheHost();
  const Variant variant = host.library.SelectedVariant();
  const int64_t liveAtStart = host.memory.LiveAllocations();
  for (const auto& row : diff::Rows()) {
    for (const uint64_t seed : {kSeeds[0], kSeeds[3]}) {
      SCOPED_TRACE(testing::Message() << row.entry.Name() << " seed " << seed);
      diff::SetWorkers(1);
      const diff::Outputs one = row.run(host, row.entry, variant, seed);
      diff::SetWorkers(8);
      const diff::Outputs eight = row.run(host, row.entry, variant, seed);
      diff::SetWorkers(0);
      ASSERT_EQ(one.size(), eight.size());
      for (size_t k = 0; k < one.size(); ++k) EXPECT_TRUE(one[k] == eight[k]) << "output " << k;
    }
  }
  EXPECT_TRUE(host.messages.TakeAborts().empty());
  EXPECT_EQ(host.memory.LiveAllocations(), liveAtStart);
}

}  // namespace
}  // namespace skarp::test
