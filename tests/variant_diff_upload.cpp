// Differential runs of the transform upload kernels over host instance rows.
#include <algorithm>
#include <cmath>

#include "integration/culling_requests.h"
#include "variant_diff_rows.h"
#include "testing/scene_fixtures.h"

namespace skarp::test::diff {
namespace {

// --- transform upload -----------------------------------------------------------------------------

float Unit(std::mt19937& rng) { return static_cast<float>(rng() % 20001) * 1e-4f - 1.0f; }

// Instance rows with seeded bounds, flags, tetrahedra and moved bits, and a
// shuffled handle list with some rows left out and invalid handles between.
struct UploadInput {
  // The job data below points into these vectors, so an UploadInput has to stay alive and
  // unresized until the job has run.
  host::InstanceRows rows;
  std::vector<InstanceHandle> handles;
  // Parallel to handles: entry k belongs to handles[k], and invalid handles get matrices too.
  std::vector<float4x4> localToWorlds, prevLocalToWorlds;

  // Everything random comes from the caller's generator in a fixed sequence, so one seed rebuilds
  // the same input for each variant. An added or reordered draw changes all input drawn after it.
  UploadInput(std::mt19937& rng, int32_t instances, int32_t shared)
      : rows(instances, shared, static_cast<uint32_t>(rng())) {
    for (int32_t j = 0; j < shared; ++j) {
      // The second triple goes through abs because an extent must not be negative; its z is fixed
      // at 0.1.
      rows.localAABBs[j] = {{Unit(rng) * 2, Unit(rng) * 2, Unit(rng)}, {std::abs(Unit(rng)), std::abs(Unit(rng)), 0.1f}};
      // The two flags are drawn separately, so about one shared row in twelve carries both.
      rows.flags[j].rendererFlags = static_cast<uint8_t>(rng() % 4 == 0 ? kRendererFlagClearsMovedBit : 0) |
                                    static_cast<uint8_t>(rng() % 3 == 0 ? kRendererFlagProbeLit : 0);
    }
    for (int32_t i = 0; i < instances; ++i) {
      rows.worldAABBs[i].center = {Unit(rng) * 50, Unit(rng) * 50, Unit(rng) * 50};
      // About one row in seven gets -1 instead of an index, so that branch runs as well.
      rows.tetrahedronIndices[i] = rng() % 7 == 0 ? -1 : Between(rng, 0, 4999);
      // Keeps about three rows in four; the next line adds an invalid handle after about one row
      // in seventeen. 600 instances give roughly 450 valid and 35 invalid handles, while a single
      // instance can leave the list empty.
      if (rng() % 4) handles.push_back(rows.instances[i]);
      if (rng() % 17 == 0) handles.push_back(kInvalidInstanceHandle);
    }
    // The generator yields 32 bits per draw, so a 64-bit word takes two.
    for (auto& w : rows.movedWords) w = (uint64_t{rng()} << 32) | rng();
    for (auto& w : rows.prevMovedWords) w = (uint64_t{rng()} << 32) | rng();
    std::shuffle(handles.begin(), handles.end(), rng);
    // Runs after the shuffle, once the number and order of the handles are final.
    for (size_t k = 0; k < handles.size(); ++k) {
      localToWorlds.push_back(RandomMatrix(rng));
      prevLocalToWorlds.push_back(RandomMatrix(rng));
    }
  }
  int32_t Count() const { return static_cast<int32_t>(handles.size()); }
  static float4x4 RandomMatrix(std::mt19937& rng) {
    // An affine matrix: the last components are 0, 0, 0, 1 and the fourth group holds a
    // translation of up to 100 per axis. Diagonal terms range over -2 to 2, so mirrored matrices
    // occur too.
    return {{Unit(rng) * 2, Unit(rng), Unit(rng), 0},
            {Unit(rng), Unit(rng) * 2, Unit(rng), 0},
            {Unit(rng), Unit(rng), Unit(rng) * 2, 0},
            {Unit(rng) * 100, Unit(rng) * 100, Unit(rng) * 100, 1}};
  }
};

// The three kernels reserve output slots with an atomic counter: on one
// worker the slots are taken in range order.
void AddTransformUpload(std::vector<Row>& rows) {
  rows.push_back({entries::PackInstanceTransformsJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    UploadInput in(rng, Between(rng, 1, 600), Between(rng, 1, 20));
                    const int32_t n = in.Count();
                    // Whole buffers are compared, including slots the kernel leaves alone. Those
                    // keep -7, so a stray write by one variant shows up as a difference.
                    std::vector<InstanceHandle> uploadHandles(n, -7);
                    // Must match the 2 * n length passed in uploadMatrices below.
                    std::vector<PackedMatrix3x4> uploadMatrices(2 * n);
                    std::vector<float4> uploadSpheres(n);
                    int32_t counter = Between(rng, 0, 3);
                    PackInstanceTransformsJobData data{};
                    // One seed tests just one of the four combinations of these two switches; the
                    // others depend on the test's seed list.
                    data.initialUpload = rng() % 2;
                    data.writeBoundingSpheres = rng() % 2;
                    data.handles = {in.handles.data(), n, {}};
                    data.localToWorlds = {in.localToWorlds.data(), n, {}};
                    data.prevLocalToWorlds = {in.prevLocalToWorlds.data(), n, {}};
                    data.uploadCounter = &counter;
                    data.sharedInstanceData = in.rows.SharedTable();
                    data.instanceData = in.rows.Table();
                    data.uploadHandles = {uploadHandles.data(), n, {}};
                    data.uploadMatrices = {uploadMatrices.data(), 2 * n, {}};
                    data.uploadSpheres = {uploadSpheres.data(), n, {}};
                    Appending(host, entry, variant, &data, n, Between(rng, 1, 64));
                    // The instance tables are returned next to the upload buffers because the job
                    // gets them to update in place. Any further table the kernel writes has to be
                    // added here to be compared.
                    return Outputs{Value(counter), Bytes(uploadHandles), Bytes(uploadMatrices), Bytes(uploadSpheres),
                                   Bytes(in.rows.worldAABBs), Bytes(in.rows.movedWords), Bytes(in.rows.flippedWords)};
                  }});
  // This job walks the moved-bit words, not the handle list, so the handles and matrices of the
  // input go unused.
  rows.push_back({entries::AdvanceMovedBitsJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    UploadInput in(rng, Between(rng, 1, 600), Between(rng, 1, 5));
                    std::vector<InstanceHandle> stopped(in.rows.instanceCount + 8, -7);
                    int32_t counter = 0;
                    AdvanceMovedBitsJobData data{};
                    data.outputBase = Between(rng, 0, 8);
                    data.instanceData = in.rows.Table();
                    data.stoppedCounter = &counter;
                    data.stoppedHandles = {stopped.data(), static_cast<int32_t>(stopped.size()), {}};
                    // Rounds up to whole words: 64 instances give 1 index, 65 give 2 and 600 give
                    // 10.
                    Appending(host, entry, variant, &data, (in.rows.instanceCount + 63) / 64, 1);  // one word per index
                    return Outputs{Value(counter), Bytes(stopped), Bytes(in.rows.movedWords), Bytes(in.rows.prevMovedWords)};
                  }});
  rows.push_back({entries::CollectProbeLitInstancesJob, [](TestHost& host, host::EntryHandle entry, Variant variant, uint64_t seed) {
                    std::mt19937 rng(static_cast<uint32_t>(seed));
                    UploadInput in(rng, Between(rng, 1, 600), Between(rng, 1, 20));
                    const int32_t n = in.Count();
                    // The three output arrays are sized for the case where every handle is
                    // accepted, with the counter starting at 0.
                    std::vector<InstanceHandle> handles(n, -7);
                    std::vector<int32_t> tetrahedra(n, -7);
                    std::vector<float3> positions(n);
                    int32_t counter = 0;
                    CollectProbeLitInstancesJobData data{};
                    data.handles = {in.handles.data(), n, {}};
                    data.instanceData = in.rows.Table();
                    data.sharedInstanceData = in.rows.SharedTable();
                    data.probeCounter = &counter;
                    data.probeHandles = {handles.data(), n, {}};
                    data.probeTetrahedronIndices = {tetrahedra.data(), n, {}};
                    data.probePositions = {positions.data(), n, {}};
                    Appending(host, entry, variant, &data, n, Between(rng, 1, 64));
                    return Outputs{Value(counter), Bytes(handles), Bytes(tetrahedra), Bytes(positions)};
                  }});
}

}  // namespace

// Each entry added here must not also appear in another row or in CoveredElsewhere, since the
// manifest test expects exactly one listing per entry.
void AddTransformUploadRows(std::vector<Row>& rows) { AddTransformUpload(rows); }

}  // namespace skarp::test::diff
