// Mesh data conversion throughput over 1M elements, the calling thread and one
// work range, for both CPU variants. Every kernel reports the bytes it writes per
// second and "vs_memcpy", its speed relative to a memcpy of the same number
// of output bytes timed right after it. The height grid reports vertices
// per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "integration/mesh_conversions.h"
#include "skarp/meshconvert.h"
#include "testing/test_host.h"

namespace {

using skarp::JobFn;
using skarp::host::TestHost;
using skarp::host::Variant;

constexpr int32_t kElements = 1 << 20;

// Fills whole 4-byte groups; when n is not a multiple of 4, the last one to three bytes stay zero.
// The same seed and size give the same bytes, so both CPU variants of a job read equal input.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  std::mt19937 rng(seed);
  for (size_t i = 0; i + 4 <= n; i += 4) {
    // The mask clears the sign bit and holds the float exponent at 126 or below, so each group
    // read as a float lies in [0, 1) and is never infinite or NaN.
    const uint32_t v = rng() & 0x3F7FFFFF;  // finite floats and halves, any small integers
    std::memcpy(&bytes[i], &v, 4);
  }
  return bytes;
}

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

// Times `body` and, right after it in every iteration, a memcpy of the same
// number of output bytes: the counter "vs_memcpy" is memcpy time / kernel
// time over the run (1.0 = memcpy bandwidth), paired so that load from
// other processes hits both alike.
// `prepare` runs untimed before each iteration.
template <class Body, class Prepare = void (*)()>
void TimeAgainstMemcpy(benchmark::State& state, int64_t outputBytes, Body body, Prepare prepare = [] {}) {
  std::vector<uint8_t> source = RandomBytes(outputBytes, 1), destination(outputBytes);
  // One copy before the loop, so the first timed memcpy already finds both buffers in use.
  std::memcpy(destination.data(), source.data(), outputBytes);
  double kernel = 0, copy = 0;
  for (auto _ : state) {
    prepare();
    const auto t0 = Clock::now();
    body();
    const auto t1 = Clock::now();
    std::memcpy(destination.data(), source.data(), outputBytes);
    // Makes the compiler assume that memory is read here, so that stores to buffers other code can
    // reach are not put off past the clock reading below.
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    kernel += Seconds(t0, t1), copy += Seconds(t1, t2);
    // Only the kernel's time is reported to the library; prepare() and the memcpy stay out of it.
    // This works only for benchmarks registered with UseManualTime, as Register does.
    state.SetIterationTime(Seconds(t0, t1));
  }
  state.SetBytesProcessed(state.iterations() * outputBytes);
  // Both sums cover the same iterations. If the kernel took 2 ms and the copy 1 ms per pass, the
  // counter is 0.5: half the speed of memcpy.
  state.counters["vs_memcpy"] = copy / kernel;
}

// The caller must return when this is false, since SkipWithError does not end the benchmark
// function. Run does this check itself; bodies that call TimeAgainstMemcpy directly, or fetch a
// variant's function first, do it on their own.
bool Available(benchmark::State& state, Variant variant) {
  if (variant == Variant::Avx2 && !TestHost::Instance().library.Avx2Supported()) {
    state.SkipWithError("no AVX2");
    return false;
  }
  return true;
}

// The job called on this thread with one work range over all `count`
// items: the kernel alone, without waking a worker.
void RunInline(JobFn entry, void* data, int32_t count) {
  skarp::host::WorkRanges ranges{};
  ranges.count = count;
  // A batch as large as the count makes a single range of all items; the fields not set here stay
  // zero from the initializer. The record is rebuilt for each call, so every pass covers all the
  // items again.
  ranges.batch = count;
  entry(data, nullptr, nullptr, &ranges, 0);
}

// `outputBytes` must be what the job writes over all `count` items, because both the byte rate and
// the memcpy ratio rest on it. The same `data` is passed in each iteration with nothing restored
// between them, so a job that changes its own input needs a prepare step and calls
// TimeAgainstMemcpy directly.
void Run(benchmark::State& state, skarp::host::EntryHandle job, Variant variant, void* data, int32_t count,
         int64_t outputBytes) {
  if (!Available(state, variant)) return;
  // The handle carries no function type, so the cast is right only for jobs with the JobFn
  // signature.
  const JobFn entry = reinterpret_cast<JobFn>(job.Address(variant));
  TimeAgainstMemcpy(state, outputBytes, [&] { RunInline(entry, data, count); });
}

// Work runs on the host's worker threads: wall-clock time, measured by hand.
template <class Fn>
void Register(const std::string& name, Fn fn) {
  // Without UseManualTime the library would time the whole loop body, with the memcpy and the
  // prepare step in it, and ignore SetIterationTime.
  benchmark::RegisterBenchmark(name.c_str(), fn)->UseManualTime()->Unit(benchmark::kMicrosecond);
}

const char* Suffix(Variant variant) { return variant == Variant::Sse2 ? "/sse2" : "/avx2"; }

// Vertex conversions with packed strides (whole-vector loads and stores),
// plus a few with interleaved input.
void RegisterVertex() {
  for (const auto& c : skarp::host::VertexConversions()) {
    for (int interleaved : {0, 1}) {
      // The interleaved run is left out for layouts without an input stride, which could not be
      // told about the gaps, and for conversions of a single component.
      if (interleaved && (!skarp::host::HasInputStride(c.layout) || c.components == 1)) continue;
      for (Variant variant : {Variant::Sse2, Variant::Avx2}) {
        const std::string name = std::string(c.entry.Name()) + (interleaved ? "/interleaved32" : "") + Suffix(variant);
        // The lambda runs long after this loop has ended, so it captures copies and not
        // references. It also allocates its buffers itself, so memory is used only while that
        // benchmark runs.
        Register(name, [c, variant, interleaved](benchmark::State& state) {
          const int inBytes = skarp::host::InputElementBytes(c), outBytes = skarp::host::OutputElementBytes(c);
          // Interleaved input places an element every 32 bytes: with 12-byte elements, 20 bytes
          // are skipped after each one. The output stays packed in both cases, so the byte rates
          // compare directly.
          const int inStride = interleaved ? 32 : inBytes;
          std::vector<uint8_t> input = RandomBytes(static_cast<size_t>(inStride) * kElements, 2);
          std::vector<uint8_t> output(static_cast<size_t>(outBytes) * kElements);
          auto data = skarp::host::MakeVertexJobData(c.layout, input.data(), inStride, output.data(), outBytes);
          Run(state, c.entry, variant, data.bytes, kElements, int64_t{outBytes} * kElements);
        });
      }
    }
  }
}

void RegisterIndices() {
  struct Remap {
    skarp::host::EntryHandle job;
    // The sizes are per work item, not per index. An item of ReverseWindingUInt8ToUInt32Job is a
    // triangle, 3 one-byte indices in and 3 four-byte ones out (3, 12); one of
    // QuadsToTrianglesUInt16Job is a quad, 4 two-byte indices in and 6 out (8, 12). The buffers
    // are sized from these numbers, so one that is too small makes the job run past the end.
    int inBytes, outBytes;  // per work item
  };
  const Remap remaps[] = {
      {skarp::host::entries::ConvertIndicesUInt8ToUInt32Job, 1, 4},  {skarp::host::entries::ConvertIndicesUInt8ToUInt16Job, 1, 2},
      {skarp::host::entries::ConvertIndicesUInt16ToUInt32Job, 2, 4}, {skarp::host::entries::ReverseWindingUInt8ToUInt32Job, 3, 12},
      {skarp::host::entries::ReverseWindingUInt16Job, 6, 6},         {skarp::host::entries::ReverseWindingUInt16ToUInt32Job, 6, 12},
      {skarp::host::entries::ReverseWindingUInt32Job, 12, 12},       {skarp::host::entries::ReverseWindingOffsetUInt16Job, 6, 6},
      {skarp::host::entries::ReverseWindingOffsetUInt32Job, 12, 12}, {skarp::host::entries::QuadsToTrianglesUInt16Job, 8, 12},
      {skarp::host::entries::QuadsToTrianglesUInt32Job, 16, 24},
  };
  for (const Remap& r : remaps) {
    for (Variant variant : {Variant::Sse2, Variant::Avx2}) {
      Register(std::string(r.job.Name()) + Suffix(variant), [r, variant](benchmark::State& state) {
        std::vector<uint8_t> input = RandomBytes(static_cast<size_t>(r.inBytes) * kElements, 3);
        std::vector<uint8_t> output(static_cast<size_t>(r.outBytes) * kElements);
        // Every job in the table gets this one struct, so each must find its input and result
        // pointers where this layout has them.
        skarp::IndexPairOffset32JobData data{};  // offset fields of every layout are zero
        data.input.data = input.data();
        data.result.data = output.data();
        Run(state, r.job, variant, &data, kElements, int64_t{r.outBytes} * kElements);
      });
    }
  }
  namespace entries = skarp::host::entries;
  const skarp::host::ParallelJob<skarp::GeneratedIndicesJobData> generators[] = {
      entries::GenerateSequentialIndicesUInt16Job,       entries::GenerateSequentialIndicesUInt32Job,
      entries::GenerateReversedTriangleIndicesUInt16Job, entries::GenerateReversedTriangleIndicesUInt32Job,
      entries::GenerateStripTriangleIndicesUInt16Job,    entries::GenerateStripTriangleIndicesUInt32Job,
      entries::GenerateFanTriangleIndicesUInt16Job,      entries::GenerateFanTriangleIndicesUInt32Job};
  for (const auto job : generators) {
    // The index size comes from the job's name: 2 bytes if it contains "UInt16", otherwise 4. A
    // new job with another width, or with two widths in its name, would need a size of its own,
    // since the output buffer depends on it.
    const int size = std::string(job.Name()).find("UInt16") != std::string::npos ? 2 : 4;
    for (Variant variant : {Variant::Sse2, Variant::Avx2}) {
      Register(std::string(job.Name()) + Suffix(variant), [job, size, variant](benchmark::State& state) {
        std::vector<uint8_t> output(static_cast<size_t>(size) * kElements);
        // These jobs take no input: the index values follow from the item number and the zeroed
        // fields. The buffer has room for one index per item.
        skarp::GeneratedIndicesJobData data{};
        data.result.data = output.data();
        Run(state, job, variant, &data, kElements, int64_t{size} * kElements);
      });
    }
  }
  for (const auto job : {entries::StripToTrianglesInPlaceUInt32Job, entries::FanToTrianglesInPlaceUInt16Job}) {
    const int size = std::string(job.Name()).find("UInt16") != std::string::npos ? 2 : 4;
    for (Variant variant : {Variant::Sse2, Variant::Avx2}) {
      Register(std::string(job.Name()) + Suffix(variant), [job, size, variant](benchmark::State& state) {
        // This body calls the job itself and not through Run, so it has to check for AVX2 itself.
        if (!Available(state, variant)) return;
        std::vector<uint8_t> buffer = RandomBytes(static_cast<size_t>(size) * kElements, 4);
        skarp::InPlaceIndicesJobData data{};
        data.indices.data = buffer.data();
        data.indices.length = kElements;
        const JobFn entry = job.Function(variant);
        // The work ranges are null: a single call converts the whole buffer, whose size it takes
        // from data.indices. No prepare step restores the buffer, so each pass works on what the
        // last one left.
        TimeAgainstMemcpy(state, int64_t{size} * kElements, [&] { entry(&data, nullptr, nullptr, nullptr, 0); });
      });
    }
  }
}

void RegisterSkinningAndScatter() {
  for (Variant variant : {Variant::Sse2, Variant::Avx2}) {
    Register(std::string("WidenUInt8x4Job") + Suffix(variant), [variant](benchmark::State& state) {
      std::vector<uint8_t> input = RandomBytes(4 * size_t{kElements}, 5), output(16 * size_t{kElements});
      // Packed on both sides: 4 bytes in and 16 bytes out per item, with offsets of 0.
      skarp::WidenJointIndicesJobData data{input.data(), 4, 0, output.data(), 16, 0};
      Run(state, skarp::host::entries::WidenUInt8x4Job, variant, &data, kElements, int64_t{16} * kElements);
    });
    Register(std::string("NarrowUInt32x4ToUInt16x4Job") + Suffix(variant), [variant](benchmark::State& state) {
      std::vector<uint8_t> input = RandomBytes(16 * size_t{kElements}, 6), output(8 * size_t{kElements});
      // The fields are set by position, and this struct has its strides and offsets before the
      // pointers, unlike the one for widening above.
      skarp::NarrowUInt32x4ToUInt16x4JobData data{16, 0, 8, 0, input.data(), output.data()};
      Run(state, skarp::host::entries::NarrowUInt32x4ToUInt16x4Job, variant, &data, kElements, int64_t{8} * kElements);
    });
    // Unsorted records, restored before every pass.
    Register(std::string("SortAndNormalizeSkinWeightsJob") + Suffix(variant), [variant](benchmark::State& state) {
      if (!Available(state, variant)) return;
      std::mt19937 rng(7);
      std::vector<skarp::SkinWeight> fresh(kElements);
      for (auto& r : fresh) {
        // Weights go from 0 to 0.99 in steps of 0.01 and come in random order, so the job has real
        // sorting to do.
        for (int k = 0; k < 4; ++k) r.weights[k] = static_cast<float>(rng() % 100) / 100.0f, r.joints[k] = k;
      }
      std::vector<skarp::SkinWeight> records = fresh;
      skarp::SortAndNormalizeSkinWeightsJobData data{};
      data.skinWeights.data = records.data();
      data.influenceCount = 4;
      const JobFn entry = skarp::host::entries::SortAndNormalizeSkinWeightsJob.Function(variant);
      // The job sorts the records in place. Without the copy back from `fresh`, passes after the
      // first would get sorted, normalized input and time an easier case. The copy is the prepare
      // step, so it is not timed.
      TimeAgainstMemcpy(
          state, int64_t{32} * kElements,
          [&] { RunInline(entry, &data, kElements); },
          [&] { std::memcpy(records.data(), fresh.data(), fresh.size() * sizeof(skarp::SkinWeight)); });
    });
    Register(std::string("MirrorMatricesXJob") + Suffix(variant), [variant](benchmark::State& state) {
      std::vector<uint8_t> input = RandomBytes(64 * size_t{kElements}, 8), output(64 * size_t{kElements});
      skarp::MirrorMatricesXJobData data{};
      data.input.data = reinterpret_cast<float*>(input.data());
      data.result.data = reinterpret_cast<float*>(output.data());
      Run(state, skarp::host::entries::MirrorMatricesXJob, variant, &data, kElements, int64_t{64} * kElements);
    });
    // Reversed positions through the exported UInt32 reader and Int16 converter.
    Register(std::string("ScatterConvertedElementsJob/Int16") + Suffix(variant), [variant](benchmark::State& state) {
      if (!Available(state, variant)) return;
      TestHost& host = TestHost::Instance();
      std::vector<uint32_t> indices(kElements);
      // Reversing gives each position exactly once and within range: item 0 gets 1048575, the last
      // item 0.
      for (int32_t i = 0; i < kElements; ++i) indices[i] = static_cast<uint32_t>(kElements - 1 - i);
      std::vector<uint8_t> input = RandomBytes(6 * size_t{kElements}, 9), output(12 * size_t{kElements});
      skarp::ScatterConvertedElementsJobData data{};
      data.indices = indices.data();
      // The index reader and the element converter are function pointers the job calls; both come
      // from the variant under test, so that SSE2 and AVX2 code are not mixed in one run.
      data.readIndex = skarp::host::entries::ReadIndexUInt32.Function(variant);
      // An input element is three 16-bit values, 6 bytes, and an output element three floats, 12
      // bytes.
      data.inputByteStride = 6;
      data.input = input.data();
      data.convertElement = skarp::host::entries::ConvertElementInt16NegateX.Function(variant);
      data.outputByteStride = 12;
      data.result = output.data();
      Run(state, skarp::host::entries::ScatterConvertedElementsJob, variant, &data, kElements, int64_t{12} * kElements);
    });
    Register(std::string("BuildHeightGridMeshJob/1024x1024") + Suffix(variant), [variant](benchmark::State& state) {
      const int32_t w = 1024, h = 1024;
      std::vector<float> heights(w * h), uvs(2 * w * h);
      std::mt19937 rng(10);
      for (auto& v : heights) v = static_cast<float>(rng() % 1000) / 100.0f;
      // A grid of w x h vertices has (w - 1) x (h - 1) cells, here 1023 x 1023, and each cell
      // takes six triangle indices.
      std::vector<uint8_t> flags((w - 1) * (h - 1), 1);
      std::vector<skarp::float3> positions(w * h), normals(w * h);
      std::vector<int32_t> triangles(6 * (w - 1) * (h - 1));
      skarp::BuildHeightGridMeshJobData data{};
      data.heights.data = heights.data();
      data.cellFlags.data = flags.data();
      data.gridSize = {w, h};
      data.scale = {1.0f, 0.5f, 1.0f};
      data.positions.data = positions.data();
      data.uvs.data = uvs.data();
      data.normals.data = normals.data();
      data.triangles.data = triangles.data();
      // Each vertex writes 12 bytes of position, 8 of uv and 12 of normal, and each cell 24 bytes
      // of indices: 33554432 + 25116696 = 58671128 bytes. The sum counts all cells, so it holds
      // only while no cell is left out.
      const int64_t outputBytes = int64_t{w} * h * (12 + 8 + 12) + int64_t{w - 1} * (h - 1) * 24;
      Run(state, skarp::host::entries::BuildHeightGridMeshJob, variant, &data, w * h, outputBytes);
      state.SetItemsProcessed(state.iterations() * w * h);
    });
  }
}

// The initializer runs before main, so the benchmarks are registered by the time the library looks
// for them. The job entries and VertexConversions must therefore be usable during static
// initialization; TestHost is first touched inside the benchmark bodies.
const bool kRegistered = [] {
  RegisterVertex();
  RegisterIndices();
  RegisterSkinningAndScatter();
  return true;
}();

}  // namespace
