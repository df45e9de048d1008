// The frame demo's mesh import: a generated skinned tower (a ring of
// vertices per storey, quads between rings) converted from its source
// formats to the engine's as an importer does (mirrored along x, so the
// winding is reversed and texture rows flipped), and the terrain built
// from a height grid.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "frame_demo_stages.h"
#include "meshconvert.h"

namespace skarp::host::demo {

namespace {

// The per-vertex arrays run in parallel and are tightly packed: 12 bytes a position, 8 a normal, 4
// a UV pair and 4 a joint set. ImportMeshes passes these sizes to the jobs as strides, so a
// changed element layout needs a changed stride there.
struct SourceMesh {
  std::vector<float3> positions;
  std::vector<int16_t> normals;     // x, y, z, pad per vertex (SNorm16)
  std::vector<uint16_t> uvs;        // u, v per vertex (UNorm16)
  std::vector<uint8_t> joints;      // four per vertex
  std::vector<SkinWeight> weights;  // per vertex
  std::vector<uint16_t> triangles;
};

// Lays out storeys + 1 rings, so vertex k of a ring has index ring * segments + k. Both arguments
// must be at least 1, since the UVs divide by them, and the highest index must fit 16 bits.
SourceMesh Tower(int32_t segments, int32_t storeys) {
  SourceMesh mesh;
  for (int32_t ring = 0; ring <= storeys; ++ring) {
    for (int32_t k = 0; k < segments; ++k) {
      const float a = 6.2831853f * static_cast<float>(k) / static_cast<float>(segments);
      const float c = std::cos(a), s = std::sin(a);
      mesh.positions.push_back({2 * c, static_cast<float>(ring), 2 * s});
      for (float n : {c, 0.0f, s, 0.0f}) mesh.normals.push_back(static_cast<int16_t>(std::lround(n * 32767)));
      // Multiplying before dividing keeps the fraction in integer arithmetic: with 32 storeys,
      // ring 16 gets v = 65535 * 16 / 32 = 32767, and the last ring reaches 65535.
      mesh.uvs.push_back(static_cast<uint16_t>(65535 * k / segments));
      mesh.uvs.push_back(static_cast<uint16_t>(65535 * ring / storeys));
      const uint8_t joint = static_cast<uint8_t>(ring);
      for (uint8_t j : {joint, uint8_t(joint + 1), uint8_t(k % 4), uint8_t(0)}) mesh.joints.push_back(j);
      const float t = static_cast<float>(k % 7) / 7.0f;
      // The weights are out of order and add up to 1.05, which gives the sorting and normalizing
      // job something to do. At k = 0 they are 0.1, 0.6, 0.05, 0.3; from k % 7 = 4 on, the fourth
      // outgrows the second, so the sorted order varies between vertices.
      mesh.weights.push_back({{0.1f, 0.6f - 0.3f * t, 0.05f, 0.3f + 0.3f * t}, {joint, joint + 1, k % 4, 0}});
    }
  }
  for (int32_t ring = 0; ring < storeys; ++ring) {
    for (int32_t k = 0; k < segments; ++k) {
      // The modulo closes the ring: with 8 segments, the quad at k = 7 takes column 8 % 8 = 0 as
      // its right edge.
      const auto v = [&](int32_t r, int32_t j) { return static_cast<uint16_t>(r * segments + (j % segments)); };
      const uint16_t quad[6] = {v(ring, k), v(ring + 1, k), v(ring, k + 1), v(ring, k + 1), v(ring + 1, k), v(ring + 1, k + 1)};
      mesh.triangles.insert(mesh.triangles.end(), quad, quad + 6);
    }
  }
  return mesh;
}

// Finds the table entry by exact job name, so that the layout always belongs to the job being run.
// An unknown name throws instead of falling back to some default.
const VertexConversion& Conversion(const char* job) {
  for (const VertexConversion& c : kVertexConversions) {
    if (!std::strcmp(c.job, job)) return c;
  }
  throw std::logic_error(std::string("no vertex conversion ") + job);
}

}  // namespace

MeshImportCounts ImportMeshes(int32_t ringSegments, int32_t terrainSamples, const StageSettings& settings) {
  TestHost& host = TestHost::Instance();
  // Looks up the job in the variant being measured and throws if the run reports failure, so later
  // steps don't read half-written output.
  const auto run = [&](const char* job, void* data, int32_t count) {
    if (!host.jobs.RunParallel(host.library.Entry<JobFn>(job, settings.variant), data, count,
                          {.threads = settings.threads, .batch = 256})) {
      throw std::runtime_error(std::string(job) + " aborted");
    }
  };
  const auto start = std::chrono::steady_clock::now();
  // Keeps (storeys + 1) * ringSegments within 65535 for up to 32767 segments. For example, 4096
  // segments give 65535 / 4096 - 1 = 14 storeys and 61440 vertices, while 1024 segments hit the
  // cap of 32.
  const int32_t storeys = std::min(32, std::max(1, 65535 / ringSegments - 1));  // 16-bit indices
  SourceMesh source = Tower(ringSegments, storeys);
  const int32_t n = static_cast<int32_t>(source.positions.size());
  const int32_t triangles = static_cast<int32_t>(source.triangles.size() / 3);

  // The results are sized up front because the jobs write through raw pointers; growing a vector
  // before its job has run would leave the pointer dangling.
  std::vector<float3> positions(n), normals(n);
  std::vector<float2> uvs(n);
  auto p = MakeVertexJobData(Conversion("ConvertVector3FloatNegateXJob").layout, source.positions.data(), 12,
                             positions.data(), 12);
  run("ConvertVector3FloatNegateXJob", p.bytes, n);
  auto q = MakeVertexJobData(Conversion("ConvertVector3SNorm16NegateXNormalizeJob").layout, source.normals.data(), 8,
                             normals.data(), 12);
  run("ConvertVector3SNorm16NegateXNormalizeJob", q.bytes, n);
  auto u = MakeVertexJobData(Conversion("ConvertVector2UNorm16FlipYJob").layout, source.uvs.data(), 4, uvs.data(), 8);
  run("ConvertVector2UNorm16FlipYJob", u.bytes, n);

  std::vector<uint32_t> indices(source.triangles.size());
  IndexPairJobData remap{};
  remap.input.data = reinterpret_cast<uint8_t*>(source.triangles.data());
  remap.result.data = reinterpret_cast<uint8_t*>(indices.data());
  // The count is in triangles, not indices: each item covers three indices.
  run("ReverseWindingUInt16ToUInt32Job", &remap, triangles);

  std::vector<uint32_t> joints(4 * static_cast<size_t>(n));
  WidenJointIndicesJobData widen{source.joints.data(), 4, 0, joints.data(), 16, 0};
  run("WidenUInt8x4Job", &widen, n);
  // The job sorts in place, so it works on a copy and the source weights stay as generated.
  std::vector<SkinWeight> weights = source.weights;
  SortAndNormalizeSkinWeightsJobData skin{};
  skin.skinWeights = {weights.data(), n, {}};
  skin.influenceCount = 4;
  run("SortAndNormalizeSkinWeightsJob", &skin, n);

  // The terrain: a gentle hill over the city's ground.
  const int32_t w = terrainSamples, h = terrainSamples;
  std::vector<float> heights(static_cast<size_t>(w) * h);
  for (int32_t z = 0; z < h; ++z) {
    for (int32_t x = 0; x < w; ++x) heights[static_cast<size_t>(z) * w + x] = std::sin(0.1f * x) * std::cos(0.13f * z);
  }
  std::vector<uint8_t> cellFlags(static_cast<size_t>(w - 1) * (h - 1), 1);
  std::vector<float3> gridPositions(heights.size()), gridNormals(heights.size());
  std::vector<float> gridUVs(2 * heights.size());
  // Two triangles, or six indices, per cell between samples: 257 samples a side make 256 * 256
  // cells and 393216 indices.
  std::vector<int32_t> gridTriangles(6 * cellFlags.size());
  BuildHeightGridMeshJobData grid{};
  grid.heights.data = heights.data();
  grid.cellFlags.data = cellFlags.data();
  grid.gridSize = {w, h};
  grid.scale = {4, 2, 4};
  grid.positions.data = gridPositions.data();
  grid.uvs.data = gridUVs.data();
  grid.normals.data = gridNormals.data();
  grid.triangles.data = gridTriangles.data();
  // The job runs once per sample, not once per cell, so the count is w * h although there are
  // fewer cells.
  run("BuildHeightGridMeshJob", &grid, w * h);

  MeshImportCounts counts;
  // The clock stops before the checks below, but the time does include generating the tower and
  // the heights.
  counts.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  counts.vertices = n;
  counts.triangles = triangles;
  counts.skinnedVertices = n;
  counts.terrainVertices = w * h;
  counts.terrainTriangles = 2 * static_cast<int32_t>(cellFlags.size());

  // Spot checks against the source, one per stream.
  bool ok = true;
  // Visits about a hundred evenly spaced vertices; the lower bound of 1 keeps the loop moving when
  // n is below 97.
  for (int32_t i = 0; i < n; i += std::max(1, n / 97)) {
    const float3& s = source.positions[i];
    // Exact comparison is right here, as negating a float loses nothing. Normals are rescaled, so
    // only their length is checked, within a tolerance.
    ok = ok && positions[i].x == -s.x && positions[i].y == s.y && positions[i].z == s.z;
    const float3& m = normals[i];
    ok = ok && std::fabs(m.x * m.x + m.y * m.y + m.z * m.z - 1) < 1e-4f;
    ok = ok && uvs[i].y == 1.0f - static_cast<float>(source.uvs[2 * i + 1]) / 65535.0f;
    for (int k = 0; k < 4; ++k) ok = ok && joints[4 * i + k] == source.joints[4 * i + k];
    const SkinWeight& wgt = weights[i];
    const float sum = wgt.weights[0] + wgt.weights[1] + wgt.weights[2] + wgt.weights[3];
    ok = ok && std::fabs(sum - 1) < 1e-5f && wgt.weights[0] >= wgt.weights[1] && wgt.weights[1] >= wgt.weights[2];
  }
  for (int32_t t = 0; t < triangles; t += std::max(1, triangles / 97)) {
    // Reversal keeps the first corner and swaps the other two, so 5, 9, 6 becomes 5, 6, 9.
    ok = ok && indices[3 * t] == source.triangles[3 * t] && indices[3 * t + 1] == source.triangles[3 * t + 2] &&
         indices[3 * t + 2] == source.triangles[3 * t + 1];
  }
  for (int32_t index : gridTriangles) ok = ok && index >= 0 && index < w * h;
  counts.verified = ok;
  return counts;
}

}  // namespace skarp::host::demo
