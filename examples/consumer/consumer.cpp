// An engine outside this repository, built against the installed package:
// it loads the library through the kit, runs one parallel job on the kit's
// worker pool and one direct call, and checks both.
//
//   skarp-consumer    exit status 0 when both results are right
//
// The library comes from $SKARP_LIBRARY_DIR, or else from wherever the
// dynamic loader finds libskarp.so under its SONAME (this program's RUNPATH
// names the installed library directory); the manifest is read from beside
// the library or from the share/skarp of its tree.
#include <dlfcn.h>

#include <cstdio>
#include <exception>
#include <vector>

#include <skarp/entry.h>
#include <skarp/sorting.h>
#include <skarp/host/entries.h>
#include <skarp/host/host_functions.h>
#include <skarp/host/job_runner.h>
#include <skarp/host/library.h>

namespace {

// The engine's own message sink: the library's log messages and aborts
// arrive here through the kit's host functions.
class CountingSink : public skarp::host::MessageSink {
 public:
  void Log(int32_t level, const char* message, int32_t) override {
    std::fprintf(stderr, "skarp log %d: %s\n", level, message);
  }
  void Abort(const char* typeName, const char* message) override {
    std::fprintf(stderr, "skarp abort: %s: %s\n", typeName, message);
    ++aborts;
  }
  int aborts = 0;
};

// Counts of the low key byte, one row of 256 per chunk, as the job fills them.
std::vector<int32_t> ExpectedHistograms(const std::vector<int32_t>& keys, int32_t chunkSize) {
  std::vector<int32_t> rows((keys.size() + chunkSize - 1) / chunkSize * 256);
  for (size_t k = 0; k < keys.size(); ++k) ++rows[k / chunkSize * 256 + (keys[k] & 255)];
  return rows;
}

bool ByteHistogramMatches(const skarp::host::Library& library, skarp::host::Variant variant) {
  std::vector<int32_t> keys(100003);
  for (size_t k = 0; k < keys.size(); ++k) keys[k] = static_cast<int32_t>(k * 2654435761u);
  const int32_t chunkSize = 4096;
  const int32_t chunks = static_cast<int32_t>((keys.size() + chunkSize - 1) / chunkSize);
  std::vector<int32_t> rows(static_cast<size_t>(chunks) * 256);
  skarp::ByteHistogramJobData data{};
  data.chunkSize = chunkSize;
  data.keys = keys.data();
  data.keyCount = static_cast<int32_t>(keys.size());
  data.histograms = rows.data();
  // The typed entry takes ByteHistogramJobData and nothing else.
  const bool completed = skarp::host::JobRunner::Instance().Run(skarp::host::entries::ByteHistogramJob, data, chunks,
                                                                {.threads = 4, .batch = 2, .variant = variant});
  const bool right = completed && rows == ExpectedHistograms(keys, chunkSize);
  std::printf("ByteHistogramJob (%s): %s\n", skarp::host::VariantName(variant), right ? "ok" : "WRONG");
  return right;
}

int Run() {
  static CountingSink sink;
  skarp::host::HostFunctions::Instance().messages = &sink;
  // dlopen, the manifest, and skarp.initialize with the kit's host
  // functions (skarp::host::HostFunctions::Lookup), once per process.
  const skarp::host::Library& library = skarp::host::Library::Instance();

  Dl_info loaded{};
  dladdr(library.Symbol("skarp.initialize"), &loaded);
  std::printf("library: %s\n", loaded.dli_fname);
  std::printf("entries: %zu, variant: %s\n", library.Manifest().size(), skarp::host::VariantName(library.SelectedVariant()));

  bool right = ByteHistogramMatches(library, skarp::host::Variant::Dispatch);
  right &= ByteHistogramMatches(library, skarp::host::Variant::Sse2);
  if (library.Avx2Supported()) right &= ByteHistogramMatches(library, skarp::host::Variant::Avx2);

  const int32_t one = skarp::host::entries::ReturnOne.Function()();
  std::printf("ReturnOne: %d\n", one);
  right &= one == 1 && sink.aborts == 0;
  return right ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return Run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "skarp-consumer: %s\n", error.what());
    return 1;
  }
}
