// skarp-host histogram: ByteHistogramJob over random keys on the worker
// pool, timed; the counts must add up to the keys.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "commands.h"
#include "flags.h"
#include "skarp/sorting.h"

namespace skarp::host::demo {

namespace {

// Returns 2 for bad flags, 1 when the variant cannot run here or the counts do not add up, and 0
// otherwise. The fixed seed gives the same keys on every run, so timings can be compared.
int RunHistogram(Library& library, const Command& command, int argc, char** argv) {
  int64_t keys = 1 << 22;
  int threads = 2;
  Variant variant = Variant::Dispatch;
  Flags flags(command);
  flags.Number("--keys", 0, int64_t{1} << 30, &keys)
      .Number("--threads", 1, kThreadIndexCount, &threads)
      .Choice("--variant", &variant);
  if (!flags.Parse(argc, argv)) return 2;
  if (!VariantRunsHere(library, command, variant)) return 1;
  std::vector<int32_t> data(keys);
  std::mt19937 random(1);
  for (int32_t& key : data) key = static_cast<int32_t>(random());
  const int32_t chunkSize = 1 << 16;
  // Rounded up so that a partial last chunk is processed: 65537 keys make 2 chunks, the default
  // 4194304 make 64, and 0 keys make none.
  const int32_t chunks = static_cast<int32_t>((keys + chunkSize - 1) / chunkSize);
  // 256 counters for each chunk, one per byte value.
  std::vector<int32_t> rows(static_cast<size_t>(chunks) * 256);
  ByteHistogramJobData job{};
  job.byteIndex = 0;
  job.chunkSize = chunkSize;
  job.keys = data.data();
  job.keyCount = static_cast<int32_t>(keys);
  job.histograms = rows.data();
  const auto start = std::chrono::steady_clock::now();
  JobRunner::Instance().Run(entries::ByteHistogramJob, job, chunks, {.threads = threads, .variant = variant});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int64_t total = 0;
  for (int32_t count : rows) total += count;
  std::printf("ByteHistogramJob (%s): %lld keys in %d chunks on %d threads, %.2f ms, %.1f Mkeys/s, counted %lld\n",
              VariantName(variant), static_cast<long long>(keys), chunks, threads, seconds * 1e3,
              static_cast<double>(keys) / seconds / 1e6, static_cast<long long>(total));
  // The sum shows lost or doubly counted keys, but not a key counted under the wrong byte value.
  return total == keys ? 0 : 1;
}

}  // namespace

// The flag text is what the usage message prints; keep it in step with the flags RunHistogram
// registers.
const Command kHistogramCommand = {"histogram", "[--keys N] [--threads T] [--variant auto|sse2|avx2]", &RunHistogram};

}  // namespace skarp::host::demo
