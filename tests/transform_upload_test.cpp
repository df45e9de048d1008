// PackInstanceTransformsJob, AdvanceMovedBitsJob and
// CollectProbeLitInstancesJob through their exported entries under both
// CPU variants, on the worker pool. World bounds are checked against a
// double-precision evaluation of the absolute-matrix rule.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "integration/culling_requests.h"
#include "test_support.h"
#include "testing/scene_fixtures.h"

namespace skarp::test {
namespace {

using host::InstanceRows;

// Put into a matrix to make its determinant NaN. Each comparison with NaN is false, so the test
// `determinant < 0` counts such a matrix as not mirrored.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Row i lives in word i / 64 at bit i % 64, so row 70 is bit 6 of word 1. The index must not be
// negative and must lie inside the vector, as nothing here checks it.
bool Bit(const std::vector<uint64_t>& words, int32_t i) { return (words[i >> 6] >> (i & 63)) & 1; }
// Sets a bit and cannot clear one. The shifted one has to be 64 bits wide, because shifting a
// plain int by 32 or more is undefined.
void SetBit(std::vector<uint64_t>& words, int32_t i) { words[i >> 6] |= uint64_t{1} << (i & 63); }

// A rotation about a random axis, scaled per axis (sometimes mirrored), then moved.
float4x4 RandomMatrix(std::mt19937& random, bool mirrored) {
  std::uniform_real_distribution<float> u(-1, 1);
  // Four draws normalised to unit length form a quaternion (x, y, z, w). Braced initialisers run
  // left to right, so a given generator state yields the same matrix each time.
  float q[4] = {u(random), u(random), u(random), u(random)};
  const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  for (float& c : q) c /= n;
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  // r[k] is column k of the rotation, the image of axis k, not row k. That matches float4x4, which
  // is built from columns in the return statement.
  const float r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)},
                         {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)},
                         {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)}};
  // Only the x scale changes sign, which makes the determinant negative for a mirrored matrix. The
  // y scale stays between 0.25 and 0.75, so the determinant's size is about 0.75 to 2.25 and
  // rounding cannot turn its sign.
  const float s[3] = {mirrored ? -1.5f : 1.5f, 0.5f + u(random) * 0.25f, 2.0f};
  return {{r[0][0] * s[0], r[0][1] * s[0], r[0][2] * s[0], 0},
          {r[1][0] * s[1], r[1][1] * s[1], r[1][2] * s[1], 0},
          {r[2][0] * s[2], r[2][1] * s[2], r[2][2] * s[2], 0},
          {u(random) * 100, u(random) * 100, u(random) * 100, 1}};
}

// Keeps x, y and z of each column, column after column, and drops the fourth row. The translation
// therefore ends up in the last three floats.
PackedMatrix3x4 Packed(const float4x4& m) {
  return {m.c0.x, m.c0.y, m.c0.z, m.c1.x, m.c1.y, m.c1.z, m.c2.x, m.c2.y, m.c2.z, m.c3.x, m.c3.y, m.c3.z};
}
// Compares bytes, not values: 0.0 and -0.0 differ here, while two NaNs with the same bits match.
// The job is expected to copy matrix elements, so no tolerance is allowed.
bool Same(const PackedMatrix3x4& a, const PackedMatrix3x4& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Determinant of the upper 3x3 part by cofactor expansion along the first row, in double so that
// rounding in the check does not decide the sign. Translation plays no part. The tests use the
// sign alone.
double Determinant(const float4x4& m) {
  const double a[3][3] = {{m.c0.x, m.c1.x, m.c2.x}, {m.c0.y, m.c1.y, m.c2.y}, {m.c0.z, m.c1.z, m.c2.z}};
  return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
         a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// Recomputes the box as center = M * c and extent = |M| * e, row by row. With a row of (-1.5, 0,
// 0), translation 10, local center 1 and local extent 2, the center is 10 - 1.5 = 8.5 and the
// extent is 3, not -3.
void ExpectWorldBounds(const AABB& actual, const float4x4& m, const AABB& local) {
  const float* cols[4] = {&m.c0.x, &m.c1.x, &m.c2.x, &m.c3.x};
  const float c[3] = {local.center.x, local.center.y, local.center.z};
  const float e[3] = {local.extents.x, local.extents.y, local.extents.z};
  const float got[6] = {actual.center.x, actual.center.y, actual.center.z,
                        actual.extents.x, actual.extents.y, actual.extents.z};
  for (int row = 0; row < 3; ++row) {
    double center = cols[3][row], extent = 0;
    for (int col = 0; col < 3; ++col) {
      center += double(cols[col][row]) * c[col];
      extent += std::fabs(double(cols[col][row]) * e[col]);
    }
    // The tolerance is relative but does not drop below its value at 1, so a center near zero is
    // not held to an impossible precision. A center of 200 may be off by 0.02, one of 0.5 by
    // 0.0001. Extents get a tenth of that allowance, as no translation is added to them.
    EXPECT_NEAR(got[row], center, 1e-4 * std::max(1.0, std::fabs(center)));
    EXPECT_NEAR(got[3 + row], extent, 1e-5 * std::max(1.0, extent));
  }
}

// --- PackInstanceTransformsJob --------------------------------------------------------

struct UploadScene {
  InstanceRows rows{1000, 20, 31};
  std::vector<InstanceHandle> handles;
  // Both matrix lists run parallel to `handles`: entry k belongs to handles[k], including the
  // entries whose handle is invalid.
  std::vector<float4x4> localToWorlds, prevLocalToWorlds;
  std::vector<InstanceHandle> uploadHandles;
  std::vector<PackedMatrix3x4> uploadMatrices;
  std::vector<float4> uploadSpheres;
  // Data() hands the job this field's address, so the count carries over from one run to the next
  // until a test resets it.
  int32_t counter = 0;
  std::map<InstanceHandle, int32_t> position;  // handle -> index in `handles`

  // Fixed seeds give the same scene on each construction, which lets a test build it once per
  // variant and compare the results.
  UploadScene() {
    std::mt19937 random(41);
    std::uniform_real_distribution<float> u(-2, 2);
    for (int32_t j = 0; j < rows.sharedCount; ++j) {
      rows.localAABBs[j] = {{u(random), u(random), u(random)}, {std::fabs(u(random)), std::fabs(u(random)), 0.1f}};
      // Shared rows 1, 6, 11 and so on carry the flag, so the list mixes instances whose moved bit
      // is set with ones whose bit is cleared.
      rows.flags[j].rendererFlags = j % 5 == 1 ? kRendererFlagClearsMovedBit : 0;
    }
    // Each third row stays out of the list, so there are rows the job must leave alone, and each
    // seventeenth adds an invalid handle. Over 1000 rows this gives 666 valid and 59 invalid
    // entries, 725 in all: eleven blocks of 64 and a short one of 21.
    for (int32_t i = 0; i < rows.instanceCount; ++i) {
      if (i % 3 != 0) handles.push_back(rows.instances[i]);
      if (i % 17 == 0) handles.push_back(kInvalidInstanceHandle);
    }
    // Mixes the invalid handles into the blocks and separates list order from row order, so an
    // index into the list cannot pass for a row index.
    std::shuffle(handles.begin(), handles.end(), random);
    for (size_t k = 0; k < handles.size(); ++k) {
      localToWorlds.push_back(RandomMatrix(random, k % 4 == 0));
      prevLocalToWorlds.push_back(RandomMatrix(random, false));
      if (handles[k] != kInvalidInstanceHandle) position[handles[k]] = static_cast<int32_t>(k);
    }
    // The -7 marks a slot nobody wrote. Matrices get two places per handle because an initial
    // upload stores the current and the previous one.
    uploadHandles.assign(handles.size(), -7);
    uploadMatrices.assign(2 * handles.size(), PackedMatrix3x4{});
    uploadSpheres.assign(handles.size(), float4{});
  }

  // The views point straight into this scene's vectors and take their length from `handles`. Call
  // it after any change to the size of those vectors, and keep the scene alive while the job data
  // is in use.
  PackInstanceTransformsJobData Data(bool initialUpload, bool spheres) {
    PackInstanceTransformsJobData data = {};
    data.initialUpload = initialUpload;
    data.writeBoundingSpheres = spheres;
    const int32_t n = static_cast<int32_t>(handles.size());
    data.handles = {handles.data(), n, {}};
    data.localToWorlds = {localToWorlds.data(), n, {}};
    data.prevLocalToWorlds = {prevLocalToWorlds.data(), n, {}};
    data.uploadCounter = &counter;
    data.sharedInstanceData = rows.SharedTable();
    data.instanceData = rows.Table();
    data.uploadHandles = {uploadHandles.data(), n, {}};
    data.uploadMatrices = {uploadMatrices.data(), 2 * n, {}};
    data.uploadSpheres = {uploadSpheres.data(), n, {}};
    return data;
  }

  // Handles are not row numbers: the index table translates them. Pass valid handles only, since
  // the invalid one has no row to look up.
  int32_t Row(InstanceHandle h) const { return rows.instanceIndices[h]; }
  // Two steps: the instance's row names a shared instance handle, and that handle is translated in
  // turn to its row in the shared table.
  int32_t Shared(InstanceHandle h) const { return rows.sharedIndices[rows.sharedInstances[Row(h)]]; }
  bool ClearsMoved(InstanceHandle h) const { return rows.flags[Shared(h)].rendererFlags & kRendererFlagClearsMovedBit; }
};

class TransformUploadTest : public VariantTest {
 protected:
  // A failed ASSERT leaves this helper, not the test that called it, so the checks after a failed
  // run still execute.
  template <class Data>
  void Run(host::ParallelJob<Data> job, Data* data, int32_t count, int threads, int32_t batch) {
    ASSERT_TRUE(host.jobs.Run(job, *data, count, {.threads = threads, .batch = batch, .variant = GetParam()}));
  }
};

TEST_P(TransformUploadTest, PackInstanceTransformsConcurrentNormalUpdate) {
  UploadScene scene;
  InstanceRows& rows = scene.rows;
  // Some rows moved already this frame; some rows are mirrored from before.
  std::set<InstanceHandle> alreadyMoved;
  // Marks the row of each eleventh list entry as moved, so the job meets rows it has to pass over.
  for (size_t k = 0; k < scene.handles.size(); k += 11) {
    if (scene.handles[k] == kInvalidInstanceHandle) continue;
    alreadyMoved.insert(scene.handles[k]);
    SetBit(rows.movedWords, scene.Row(scene.handles[k]));
  }
  // Even rows start as flipped whatever their new matrix is. The job therefore has to clear bits
  // as well as set them.
  for (int32_t i = 0; i < rows.instanceCount; i += 2) SetBit(rows.flippedWords, i);
  const std::vector<uint64_t> movedBefore = rows.movedWords, flippedBefore = rows.flippedWords;
  const std::vector<AABB> boundsBefore = rows.worldAABBs;

  PackInstanceTransformsJobData data = scene.Data(false, true);
  Run(entries::PackInstanceTransformsJob, &data, static_cast<int32_t>(scene.handles.size()), 8, 64);

  // A handle is uploaded if it is valid, its shared row does not clear the moved bit, and its row
  // had not moved before the run.
  std::set<InstanceHandle> expected;
  for (InstanceHandle h : scene.handles) {
    if (h != kInvalidInstanceHandle && !scene.ClearsMoved(h) && !alreadyMoved.count(h)) expected.insert(h);
  }
  // With eight threads the slot order is open, so the slots are checked as a set. The right count,
  // expected handles only and no repeats together prove that each expected handle was written
  // once.
  ASSERT_EQ(scene.counter, static_cast<int32_t>(expected.size()));
  std::set<InstanceHandle> written;
  for (int32_t slot = 0; slot < scene.counter; ++slot) {
    const InstanceHandle h = scene.uploadHandles[slot];
    ASSERT_TRUE(expected.count(h)) << h;
    EXPECT_TRUE(written.insert(h).second) << "handle " << h << " written twice";
    const float4x4& m = scene.localToWorlds[scene.position[h]];
    EXPECT_TRUE(Same(scene.uploadMatrices[slot], Packed(m)));
    const AABB& box = rows.worldAABBs[scene.Row(h)];
    ExpectWorldBounds(box, m, rows.localAABBs[scene.Shared(h)]);
    const float4 sphere = scene.uploadSpheres[slot];
    EXPECT_EQ(sphere.x, box.center.x);
    EXPECT_EQ(sphere.y, box.center.y);
    EXPECT_EQ(sphere.z, box.center.z);
    const float3 e = box.extents;
    // The radius is the length of the extents, so extents (1, 2, 2) give 3. The square root may
    // differ in the last bits, while the center above has to be the box's center exactly.
    EXPECT_FLOAT_EQ(sphere.w, std::sqrt(e.x * e.x + e.y * e.y + e.z * e.z));
  }
  for (int32_t i = 0; i < rows.instanceCount; ++i) {
    const InstanceHandle h = rows.instances[i];
    if (expected.count(h)) {
      EXPECT_TRUE(Bit(rows.movedWords, i));
      EXPECT_EQ(Bit(rows.flippedWords, i), Determinant(scene.localToWorlds[scene.position[h]]) < 0) << i;
    } else {
      // Rows outside the expected set, whether absent from the list, already moved or of the
      // clearing kind, must keep both bits and the exact bytes of their bounds.
      EXPECT_EQ(Bit(rows.movedWords, i), Bit(movedBefore, i)) << i;
      EXPECT_EQ(Bit(rows.flippedWords, i), Bit(flippedBefore, i)) << i;
      EXPECT_EQ(std::memcmp(&rows.worldAABBs[i], &boundsBefore[i], sizeof(AABB)), 0) << i;
    }
  }

  // Moved once per frame: the same list again selects nothing.
  Run(entries::PackInstanceTransformsJob, &data, static_cast<int32_t>(scene.handles.size()), 8, 64);
  // The counter was not reset before the second run, so an unchanged value means that no further
  // slot was reserved.
  EXPECT_EQ(scene.counter, static_cast<int32_t>(expected.size()));
}

TEST_P(TransformUploadTest, InitialUploadTakesEveryValidHandleWithBothMatrices) {
  UploadScene scene;
  InstanceRows& rows = scene.rows;
  std::fill(rows.movedWords.begin(), rows.movedWords.end(), ~uint64_t{0});  // moved bits do not hold it back
  for (int32_t i = 0; i < rows.instanceCount; i += 3) SetBit(rows.flippedWords, i);
  const std::vector<uint64_t> flippedBefore = rows.flippedWords;
  PackInstanceTransformsJobData data = scene.Data(true, false);
  // One worker: the slots follow the list's order.
  Run(entries::PackInstanceTransformsJob, &data, static_cast<int32_t>(scene.handles.size()), 1, 64);

  std::vector<InstanceHandle> expected;
  for (InstanceHandle h : scene.handles) {
    if (h != kInvalidInstanceHandle) expected.push_back(h);
  }
  ASSERT_EQ(scene.counter, static_cast<int32_t>(expected.size()));
  for (int32_t slot = 0; slot < scene.counter; ++slot) {
    const InstanceHandle h = scene.uploadHandles[slot];
    ASSERT_EQ(h, expected[slot]);
    const int32_t k = scene.position[h];
    // An initial upload uses two matrices per slot: slot 5 has its current matrix at index 10 and
    // the previous one at 11.
    EXPECT_TRUE(Same(scene.uploadMatrices[2 * slot], Packed(scene.localToWorlds[k])));
    EXPECT_TRUE(Same(scene.uploadMatrices[2 * slot + 1], Packed(scene.prevLocalToWorlds[k])));
    // All moved bits were set beforehand, so rows of the clearing kind must show a 0 here and the
    // others a 1.
    EXPECT_EQ(Bit(rows.movedWords, scene.Row(h)), !scene.ClearsMoved(h)) << "clears instead of setting";
    ExpectWorldBounds(rows.worldAABBs[scene.Row(h)], scene.localToWorlds[k], rows.localAABBs[scene.Shared(h)]);
  }
  EXPECT_EQ(rows.flippedWords, flippedBefore) << "an initial upload leaves the flipped bits";
  for (const float4& sphere : scene.uploadSpheres) EXPECT_EQ(sphere.w, 0.0f) << "no spheres asked for";
}

TEST_P(TransformUploadTest, InvalidBlocksReserveNothingAndSlotsContinueFromTheCounter) {
  UploadScene scene;
  // Exactly one block of 64 invalid handles, followed by two valid ones that fall into the next
  // block.
  std::vector<InstanceHandle> list(64, kInvalidInstanceHandle);
  const InstanceHandle mirrored = scene.rows.instances[7], nan = scene.rows.instances[8];
  list.push_back(mirrored);
  list.push_back(nan);
  // Replaces the list before Data() takes its views. `position` still describes the old list, so
  // this test must not use it.
  scene.handles = list;
  scene.localToWorlds.resize(list.size());
  scene.localToWorlds[64] = {{-1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  scene.localToWorlds[65] = {{kNaN, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  // Sets the bit ahead of time so that clearing it for the NaN matrix can be seen.
  SetBit(scene.rows.flippedWords, 8);
  scene.counter = 3;
  PackInstanceTransformsJobData data = scene.Data(false, false);
  // Covers the invalid block alone: the counter has to stay at 3 and slot 3 has to keep its -7.
  Run(entries::PackInstanceTransformsJob, &data, 64, 2, 64);
  EXPECT_EQ(scene.counter, 3);
  EXPECT_EQ(scene.uploadHandles[3], -7);
  // Now both blocks run. The second holds two valid handles, which take slots 3 and 4 and bring
  // the counter to 5.
  Run(entries::PackInstanceTransformsJob, &data, 66, 1, 64);
  ASSERT_EQ(scene.counter, 5);
  EXPECT_EQ(scene.uploadHandles[3], mirrored);
  EXPECT_EQ(scene.uploadHandles[4], nan);
  EXPECT_TRUE(Bit(scene.rows.flippedWords, 7));
  EXPECT_FALSE(Bit(scene.rows.flippedWords, 8)) << "a NaN determinant clears the bit";
}

// A plain TEST and not a TEST_P, because it needs the results of both variants in one run to
// compare them.
TEST(TransformUploadVariants, Sse2AndAvx2WriteTheSameBytes) {
  TestHost& host = TheHost();
  if (!host.library.Avx2Supported()) GTEST_SKIP() << "no AVX2";
  std::vector<uint8_t> results[2];
  const Variant variants[2] = {Variant::Sse2, Variant::Avx2};
  for (int v = 0; v < 2; ++v) {
    UploadScene scene;
    PackInstanceTransformsJobData data = scene.Data(false, true);
    // One thread fixes the order in which slots are handed out. With several, equal results could
    // still differ in their bytes.
    ASSERT_TRUE(host.jobs.Run(entries::PackInstanceTransformsJob, data, static_cast<int32_t>(scene.handles.size()), {.threads = 1, .batch = 64, .variant = variants[v]}));
    // Takes whole arrays, unused slots included, so a stray write by one variant shows up too.
    const auto append = [&](const auto& values) {
      const auto* p = reinterpret_cast<const uint8_t*>(values.data());
      results[v].insert(results[v].end(), p, p + values.size() * sizeof(values[0]));
    };
    append(scene.uploadHandles), append(scene.uploadMatrices), append(scene.uploadSpheres);
    append(scene.rows.worldAABBs), append(scene.rows.movedWords), append(scene.rows.flippedWords);
  }
  EXPECT_TRUE(results[0] == results[1]);
}

// --- AdvanceMovedBitsJob -------------------------------------------------------------------

TEST_P(TransformUploadTest, AdvanceMovedBitsConcurrentOnSeventyRows) {
  // Seventy rows fill one word and six bits of the next, which tests the mask for rows that do not
  // exist.
  InstanceRows rows(70, 2, 5);
  rows.movedWords = {0xF0F0'0000'0000'FF00ull, 0xFFFF'FFFF'FFFF'FFC5ull, 0};  // word 1: rows 64, 66, 70+ (not live)
  rows.prevMovedWords = {0x00FF'0000'0000'F0F0ull, 0x0000'0000'0000'0073ull, 0};  // word 1: rows 64, 65, 68, 69, 70
  const std::vector<uint64_t> moved = rows.movedWords, prev = rows.prevMovedWords;
  AdvanceMovedBitsJobData data = {};
  // The stopped handles start at index 100 of the output, which leaves marked entries on both
  // sides for the checks below.
  data.outputBase = 100;
  data.instanceData = rows.Table();
  int32_t counter = 0;
  std::vector<InstanceHandle> stopped(200, -7);
  data.stoppedCounter = &counter;
  data.stoppedHandles = {stopped.data(), 200, {}};
  Run(entries::AdvanceMovedBitsJob, &data, 2, 8, 1);

  EXPECT_EQ(rows.movedWords[0], 0u);
  EXPECT_EQ(rows.movedWords[1], 0u);
  EXPECT_EQ(rows.prevMovedWords[0], moved[0]);
  // 0xC5 & 0x3F is 0x05, so rows 64 and 66 remain and the bits from row 70 up are dropped.
  EXPECT_EQ(rows.prevMovedWords[1], moved[1] & 0x3F) << "only rows 64-69 are live";
  EXPECT_EQ(rows.prevMovedWords[2], 0u) << "word 2 was not scheduled";
  std::multiset<InstanceHandle> expected;
  for (int32_t i = 0; i < 70; ++i) {
    // A row stops if it moved last frame and not in this one. Word 1 gives 0x73 & ~0xC5 = 0x32,
    // rows 65, 68 and 69; word 0 gives rows 4-7 and 48-51, so 11 handles are expected.
    if (!Bit(moved, i) && Bit(prev, i)) expected.insert(rows.instances[i]);
  }
  ASSERT_EQ(counter, static_cast<int32_t>(expected.size()));
  EXPECT_EQ(std::multiset<InstanceHandle>(stopped.begin() + 100, stopped.begin() + 100 + counter), expected);
  EXPECT_EQ(stopped[99], -7);
  EXPECT_EQ(stopped[100 + counter], -7);
  EXPECT_TRUE(expected.count(rows.instances[65]) && expected.count(rows.instances[68]) && !expected.count(rows.instances[64]));

  // A frame later nothing moved: every row that moved last frame stops once.
  counter = 0;
  std::fill(stopped.begin(), stopped.end(), -7);
  data.outputBase = 0;
  Run(entries::AdvanceMovedBitsJob, &data, 2, 8, 1);
  // Last frame's moves are now the previous bits: 16 in word 0 and 2 live ones in word 1, so 18
  // rows stop. The run after that finds no previous bits and reports none.
  EXPECT_EQ(counter, __builtin_popcountll(moved[0]) + __builtin_popcountll(moved[1] & 0x3F));
  counter = 0;
  Run(entries::AdvanceMovedBitsJob, &data, 2, 8, 1);
  EXPECT_EQ(counter, 0);
}

// --- CollectProbeLitInstancesJob ---------------------------------------------------------------

TEST_P(TransformUploadTest, CollectProbeLitInstancesConcurrent) {
  UploadScene scene;
  InstanceRows& rows = scene.rows;
  for (int32_t j = 0; j < rows.sharedCount; ++j) rows.flags[j].rendererFlags = j % 3 == 0 ? kRendererFlagProbeLit : 2;
  std::mt19937 random(43);
  for (int32_t i = 0; i < rows.instanceCount; ++i) {
    // The x coordinate is the row number, so a position copied from the wrong row cannot match by
    // chance.
    rows.worldAABBs[i].center = {float(i), float(random() % 100), -1};
    // Each seventh row has -1 as its index. Such rows are still expected in the result, with the
    // -1 passed on unchanged.
    rows.tetrahedronIndices[i] = i % 7 == 0 ? -1 : static_cast<int32_t>(random() % 5000);
  }
  const int32_t n = static_cast<int32_t>(scene.handles.size());
  std::vector<InstanceHandle> handles(n, -7);
  std::vector<int32_t> tetrahedra(n, -7);
  std::vector<float3> positions(n);
  int32_t counter = 0;
  CollectProbeLitInstancesJobData data = {};
  data.handles = {scene.handles.data(), n, {}};
  data.instanceData = rows.Table();
  data.sharedInstanceData = rows.SharedTable();
  data.probeCounter = &counter;
  data.probeHandles = {handles.data(), n, {}};
  data.probeTetrahedronIndices = {tetrahedra.data(), n, {}};
  data.probePositions = {positions.data(), n, {}};
  Run(entries::CollectProbeLitInstancesJob, &data, n, 8, 64);

  std::set<InstanceHandle> expected;
  for (InstanceHandle h : scene.handles) {
    if (h != kInvalidInstanceHandle && rows.flags[scene.Shared(h)].rendererFlags & kRendererFlagProbeLit) expected.insert(h);
  }
  ASSERT_EQ(counter, static_cast<int32_t>(expected.size()));
  // Guards against a scene without any match, for which the loop below would check nothing.
  ASSERT_GT(counter, 0);
  std::set<InstanceHandle> seen;
  for (int32_t slot = 0; slot < counter; ++slot) {
    const InstanceHandle h = handles[slot];
    EXPECT_TRUE(expected.count(h));
    EXPECT_TRUE(seen.insert(h).second);
    const int32_t d = scene.Row(h);
    EXPECT_EQ(std::memcmp(&positions[slot], &rows.worldAABBs[d].center, sizeof(float3)), 0);
    EXPECT_EQ(tetrahedra[slot], rows.tetrahedronIndices[d]);
  }

  // A range longer than 64 is taken 64 at a time, not cut short.
  counter = 0;
  Run(entries::CollectProbeLitInstancesJob, &data, n, 1, n);
  EXPECT_EQ(std::set<InstanceHandle>(handles.begin(), handles.begin() + counter), expected);
  // Comparing sets hides repeats, so the count is needed as well to show that no handle was
  // collected twice.
  EXPECT_EQ(counter, static_cast<int32_t>(expected.size()));
}

// The TEST_P bodies run for the variants listed by this macro. The plain TEST above registers
// itself.
SKARP_INSTANTIATE_VARIANTS(TransformUploadTest);

}  // namespace
}  // namespace skarp::test
