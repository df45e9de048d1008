// Refused allocations: the set-up and one frame of a small city (content
// streaming in, the draw batching containers behind an allocator of the
// host's in the allocator table), run once for every allocation it makes,
// with that one allocation refused. Whoever asked (the host itself, the
// library through MallocTracked or Malloc, or the library through the table
// allocator, which then answers -1), the run must end cleanly: the library
// aborts through the host with its message, or the host's own code gives up
// with std::bad_alloc. Nothing crashes or writes through null (the suite
// also runs under AddressSanitizer), and once the demo has disposed of
// everything no tracked allocation is left and nothing was freed twice.
#include <array>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "demo/frame_demo.h"
#include "test_support.h"
#include "testing/table_memory.h"

namespace skarp::test {
namespace {

using host::AllocationRequest;
using host::AllocationSource;

constexpr uint16_t kTableIndex = 90;
constexpr int kSources = 4;
const char* const kSourceNames[kSources] = {"host", "MallocTracked", "Malloc", "allocator table"};

struct Outcome {
  int64_t refused = 0;
  int64_t libraryAborted = 0;  // with "no memory" in its message
  int64_t hostGaveUp = 0;      // std::bad_alloc from the host's own code
  int64_t notNeeded = 0;       // a request of no bytes: the run completes
};

TEST(AllocationRefusalSweep, EveryAllocationOfASmallCityFrameRefusedInTurn) {
  TestHost& host = TheHost();
  host::TableMemory table(kTableIndex);
  const std::filesystem::path out = TestScratchDirectory();
  host::FrameDemoOptions options;
  options.instances = 300;
  options.lights = 8;
  options.probes = 4;
  options.decals = 20;
  options.frames = 1;
  options.threads = 1;  // the same allocation order in every run
  options.render = false;  // OpenGL allocates nothing of the host's
  options.outDir = out.string();
  options.churn = true;
  options.batchingAllocator = table.Handle();

  std::array<int64_t, kSources> requests{};
  std::set<std::tuple<AllocationSource, uint16_t, int64_t>> kinds;  // who asked, which allocator, how much
  host.refusal.when = [&](const AllocationRequest& r) {
    ++requests[static_cast<int>(r.source)];
    kinds.insert({r.source, r.handle.index, r.size});
    return false;
  };
  const host::FrameDemoResult clean = host::RunFrameDemo(options);
  host.refusal.when = nullptr;
  ASSERT_TRUE(clean.ok) << clean.error;
  for (int s = 0; s < kSources; ++s) EXPECT_GT(requests[s], 0) << kSourceNames[s] << " is never asked";
  int64_t total = 0;
  for (int64_t n : requests) total += n;

  std::array<Outcome, kSources> outcomes{};
  for (int64_t k = 1; k <= total; ++k) {
    int64_t seen = 0;
    std::optional<AllocationRequest> refused;
    host.refusal.when = [&](const AllocationRequest& r) {
      if (++seen != k) return false;
      refused = r;
      return true;
    };
    const int64_t liveBefore = host.memory.LiveAllocations();
    const host::FrameDemoResult r = host::RunFrameDemo(options);
    host.refusal.when = nullptr;
    ASSERT_TRUE(refused) << "run " << k << " asked for fewer allocations than the first";
    const std::string what = "refusing allocation " + std::to_string(k) + " (" +
                             kSourceNames[static_cast<int>(refused->source)] + ", allocator " +
                             std::to_string(refused->handle.index) + ", " + std::to_string(refused->size) + " bytes)";
    ASSERT_EQ(host.memory.LiveAllocations(), liveBefore) << what << " leaked tracked allocations; " << r.error;
    ASSERT_TRUE(host.memory.TakeAllocationErrors().empty()) << what;
    Outcome& outcome = outcomes[static_cast<int>(refused->source)];
    ++outcome.refused;
    if (r.ok) {
      EXPECT_EQ(refused->size, 0) << what << ": the run went on as if it had the memory";
      ++outcome.notNeeded;
    } else if (r.libraryAborts > 0) {
      EXPECT_EQ(r.libraryAborts, 1) << what;
      EXPECT_NE(r.error.find("no memory"), std::string::npos) << what << ": " << r.error;
      ++outcome.libraryAborted;
    } else {
      EXPECT_NE(r.error.find("bad_alloc"), std::string::npos) << what << ": " << r.error;
      ++outcome.hostGaveUp;
    }
  }

  std::printf("%d allocations refused in turn (set-up and one frame of a %d-instance city; %zu distinct by source, "
              "allocator and size):\n",
              static_cast<int>(total), options.instances, kinds.size());
  std::printf("  %-16s %8s %14s %14s %10s\n", "asked through", "refused", "library abort", "host bad_alloc",
              "no bytes");
  for (int s = 0; s < kSources; ++s) {
    const Outcome& o = outcomes[s];
    std::printf("  %-16s %8lld %14lld %14lld %10lld\n", kSourceNames[s], static_cast<long long>(o.refused),
                static_cast<long long>(o.libraryAborted), static_cast<long long>(o.hostGaveUp),
                static_cast<long long>(o.notNeeded));
    EXPECT_EQ(o.refused, requests[s]) << kSourceNames[s];
  }
  // The library's requests end in its abort, the host's in std::bad_alloc;
  // the table allocator serves both.
  EXPECT_EQ(outcomes[static_cast<int>(AllocationSource::Host)].libraryAborted, 0);
  for (AllocationSource library : {AllocationSource::Tracked, AllocationSource::Untracked}) {
    EXPECT_EQ(outcomes[static_cast<int>(library)].hostGaveUp, 0) << kSourceNames[static_cast<int>(library)];
  }
  std::filesystem::remove_all(out);
}

}  // namespace
}  // namespace skarp::test
