// The table behind the differential variant test: for every covered job
// entry, a run that builds a randomized valid input from a seed, executes
// the entry under one CPU variant and returns the bytes of every output.
// Running it under SSE2 and AVX2 with the same seed must give identical
// bytes. Entries without a run are listed with the reason they are covered
// elsewhere.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace skarp::test::diff {

using Outputs = std::vector<std::vector<uint8_t>>;
using RunFn = std::function<Outputs(TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed)>;

struct Row {
  host::EntryHandle entry;
  RunFn run;
};

struct Elsewhere {
  host::EntryHandle entry;
  std::string reason;
};

const std::vector<Row>& Rows();

// The worker count of the rows' parallel runs: drawn from the seed (1 to 4)
// unless set here (0 goes back to drawing). The concurrency test runs every
// row on one worker and on eight. Appending kernels stay on one worker.
void SetWorkers(int workers);
int Workers(int drawn);

// The instance, registration, batching and query rows (variant_diff_instances.cpp).
void AddInstanceRows(std::vector<Row>& rows);
// The transform upload rows (variant_diff_upload.cpp).
void AddTransformUploadRows(std::vector<Row>& rows);
// The renderer data, material classification and lookup rows (variant_diff_renderer.cpp).
void AddRendererRows(std::vector<Row>& rows);
const std::vector<Elsewhere>& CoveredElsewhere();

}  // namespace skarp::test::diff
