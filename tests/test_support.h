// Shared helpers for the test suite: the reference host and the CPU
// variants every job runs under.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integration/array_view.h"
#include "testing/test_host.h"

namespace skarp::test {

namespace entries = host::entries;
using host::ArrayView;
using host::TestHost;
using host::Variant;

inline TestHost& TheHost() { return TestHost::Instance(); }

// Both variants, as far as this processor can run them.
inline std::vector<Variant> Variants() {
  std::vector<Variant> variants = {Variant::Sse2};
  if (TheHost().library.Avx2Supported()) variants.push_back(Variant::Avx2);
  return variants;
}

// A directory of the running test's own under the test temp directory:
// ctest runs the variants of one test side by side, so a shared name would
// let one remove or overwrite the other's files.
inline std::filesystem::path TestScratchDirectory() {
  const ::testing::TestInfo* const test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("skarp-") + test->test_suite_name() + "." + test->name() + "-" + std::to_string(getpid());
  for (char& c : name)
    if (c == '/') c = '-';
  return std::filesystem::path(::testing::TempDir()) / name;
}

inline std::string VariantParamName(const ::testing::TestParamInfo<Variant>& info) {
  return host::VariantName(info.param);
}

// A fixture parameterised by variant, checking at the end that the test
// left no tracked allocation, abort or allocation error behind.
class VariantTest : public ::testing::TestWithParam<Variant> {
 protected:
  TestHost& host = TheHost();
  void SetUp() override {
    liveAtStart_ = host.memory.LiveAllocations();
    host.messages.TakeAborts();
    host.messages.TakeLogs();
  }
  void TearDown() override {
    EXPECT_EQ(host.memory.LiveAllocations(), liveAtStart_) << "tracked allocations leaked";
    EXPECT_TRUE(host.memory.TakeAllocationErrors().empty());
  }
  // The job of an entry picked from a table whose rows take different
  // records (the conversion tables fill theirs as bytes), under the variant.
  JobFn Function(host::EntryHandle entry) const { return reinterpret_cast<JobFn>(entry.Address(GetParam())); }
 private:
  int64_t liveAtStart_ = 0;
};

}  // namespace skarp::test

#define SKARP_INSTANTIATE_VARIANTS(Suite) \
  INSTANTIATE_TEST_SUITE_P(, Suite, ::testing::ValuesIn(::skarp::test::Variants()), ::skarp::test::VariantParamName)
