// The city's mesh import: the city's meshes as an importer's source
// data (another tool's axes, mirrored along x from the engine's; positions
// as floats or halves, normals and texture coordinates as normalised
// integers; triangles and quads of 16-bit indices), converted by the
// library's conversion jobs into the interleaved float vertices and
// triangle lists the renderer uploads as they are; and the terrain built
// from a height grid.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "city_meshes.h"
#include "integration/entries.h"
#include "integration/job_runner.h"
#include "integration/mesh_conversions.h"
#include "integration/vector_operations.h"

namespace skarp::host::demo {

namespace {

using renderer::DescribeSubMesh;
using renderer::kTopologyTriangles;

// One sub-mesh at one LOD level of a source mesh: triangles and quads,
// counter-clockwise seen from outside, indexing the part's own vertices.
struct SourcePart {
  std::vector<float3> positions, normals;
  std::vector<float2> uvs;
  std::vector<uint16_t> triangles, quads;

  uint16_t Vertex(float3 p, float3 n, float2 uv) {
    const float length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
    positions.push_back(p);
    normals.push_back({n.x / length, n.y / length, n.z / length});
    uvs.push_back(uv);
    return static_cast<uint16_t>(positions.size() - 1);
  }
  // A flat quad facing (p1 - p0) x (p3 - p0).
  void Quad(float3 p0, float3 p1, float3 p2, float3 p3) {
    const float3 n = Cross(p1 - p0, p3 - p0);
    for (auto [p, uv] : {std::pair{p0, float2{0, 0}}, {p1, {1, 0}}, {p2, {1, 1}}, {p3, {0, 1}}}) {
      quads.push_back(Vertex(p, n, uv));
    }
  }
  void Triangle(float3 p0, float3 p1, float3 p2) {
    const float3 n = Cross(p1 - p0, p2 - p0);
    for (auto [p, uv] : {std::pair{p0, float2{0, 0}}, {p1, {1, 0}}, {p2, {0.5f, 1}}}) triangles.push_back(Vertex(p, n, uv));
  }
  void Triangle(uint16_t a, uint16_t b, uint16_t c) { triangles.insert(triangles.end(), {a, b, c}); }
};

float Component(const float3& v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }

// The face of the box [lo, hi] on `axis` (0 x, 1 y, 2 z) at its high or
// low side, wound counter-clockwise seen from outside.
void BoxFace(SourcePart& part, float3 lo, float3 hi, int axis, bool high) {
  int u = (axis + 1) % 3, v = (axis + 2) % 3;  // u x v points along the axis
  if (!high) std::swap(u, v);
  const auto corner = [&](bool a, bool b) {
    float c[3];
    c[axis] = Component(high ? hi : lo, axis);
    c[u] = Component(a ? hi : lo, u);
    c[v] = Component(b ? hi : lo, v);
    return float3{c[0], c[1], c[2]};
  };
  part.Quad(corner(false, false), corner(true, false), corner(true, true), corner(false, true));
}

// The walls and, if asked, the top of a box standing on its base.
void Box(SourcePart& part, float3 lo, float3 hi, bool top) {
  for (int axis : {0, 2}) {
    for (bool high : {true, false}) BoxFace(part, lo, hi, axis, high);
  }
  if (top) BoxFace(part, lo, hi, 1, true);
}

float3 OnRing(float radius, float y, int32_t k, int32_t segments) {
  const float a = 6.2831853f * static_cast<float>(k % segments) / static_cast<float>(segments);
  return {radius * std::cos(a), y, radius * std::sin(a)};
}

// The tower's body: a smooth cylinder of `storeys` rings. Towers and office
// blocks fill the lower part of their renderers' bounds only.
constexpr float kTowerRadius = 1.3f, kTowerEaves = 1.0f, kTowerTop = 1.15f;
constexpr int32_t kTowerStoreys = 8;

SourcePart TowerBody(int32_t segments) {
  SourcePart part;
  for (int32_t ring = 0; ring <= kTowerStoreys; ++ring) {
    const float t = static_cast<float>(ring) / kTowerStoreys;
    for (int32_t k = 0; k < segments; ++k) {
      const float3 p = OnRing(kTowerRadius, kTowerEaves * t, k, segments);
      part.Vertex(p, {p.x, 0, p.z}, {static_cast<float>(k) / static_cast<float>(segments), t});
    }
  }
  const auto v = [&](int32_t ring, int32_t k) { return static_cast<uint16_t>(ring * segments + k % segments); };
  for (int32_t ring = 0; ring < kTowerStoreys; ++ring) {
    for (int32_t k = 0; k < segments; ++k) {
      part.Triangle(v(ring, k), v(ring + 1, k), v(ring, k + 1));
      part.Triangle(v(ring, k + 1), v(ring + 1, k), v(ring + 1, k + 1));
    }
  }
  return part;
}

// A cone from a ring at height y to an apex above (rising) or below it,
// with normals across the slope. The ring repeats the positions of the
// body's ring, so the seam is exact.
void Cone(SourcePart& part, float radius, float y, float apexY, int32_t segments) {
  const float rise = apexY - y, sign = rise > 0 ? 1.0f : -1.0f;
  for (int32_t k = 0; k < segments; ++k) {
    const float3 a = OnRing(radius, y, k, segments), b = OnRing(radius, y, k + 1, segments);
    // Across the slope at the ring's direction d: (d.x |rise|, radius, d.z |rise|), up or down.
    const auto slope = [&](float3 d) { return float3{d.x * std::fabs(rise), sign * radius, d.z * std::fabs(rise)}; };
    const uint16_t ia = part.Vertex(a, slope(OnRing(1, 0, k, segments)), {0, 0});
    const uint16_t ib = part.Vertex(b, slope(OnRing(1, 0, k + 1, segments)), {1, 0});
    const uint16_t apex = part.Vertex({0, apexY, 0}, slope(OnRing(1, 0, 2 * k + 1, 2 * segments)), {0.5f, 1});
    if (rise > 0) {
      part.Triangle(ia, apex, ib);
    } else {
      part.Triangle(apex, ia, ib);
    }
  }
}

SourcePart TowerCrown(int32_t segments) {
  SourcePart part;
  Cone(part, kTowerRadius, kTowerEaves, kTowerTop, segments);
  return part;
}

// Walls and a gable roof, ridge along x.
SourcePart House() {
  SourcePart part;
  const float x = 1.3f, z = 0.9f, eaves = 1.1f, ridge = 1.9f;
  for (int axis : {0, 2}) {
    for (bool high : {true, false}) BoxFace(part, {-x, 0, -z}, {x, eaves, z}, axis, high);
  }
  part.Quad({-x, eaves, z}, {x, eaves, z}, {x, ridge, 0}, {-x, ridge, 0});
  part.Quad({x, eaves, -z}, {-x, eaves, -z}, {-x, ridge, 0}, {x, ridge, 0});
  part.Triangle({x, eaves, z}, {x, eaves, -z}, {x, ridge, 0});
  part.Triangle({-x, eaves, -z}, {-x, eaves, z}, {-x, ridge, 0});
  return part;
}

// A trunk open at the top, under a crown of two cones whose lower apex sits
// in the trunk's opening: the two sub-meshes never touch.
SourcePart TreeTrunk() {
  SourcePart part;
  Box(part, {-0.12f, 0, -0.12f}, {0.12f, 0.8f, 0.12f}, false);
  return part;
}

SourcePart TreeCrown(int32_t segments) {
  SourcePart part;
  Cone(part, 1.3f, 1.2f, 2.0f, segments);
  Cone(part, 1.3f, 1.2f, 0.8f, segments);
  return part;
}

// The office block's three levels nest inside each other with no face in
// common, so two levels drawn at one place during a cross-fade never tie
// in depth: an octagonal prism, then two ever smaller boxes.
SourcePart OfficeOctagon() {
  SourcePart part;
  const float flat = 1.4f, corner = 1.3f, top = 1.2f;
  const float2 ring[8] = {{flat, -corner}, {flat, corner},   {corner, flat},   {-corner, flat},
                          {-flat, corner}, {-flat, -corner}, {-corner, -flat}, {corner, -flat}};
  for (int32_t k = 0; k < 8; ++k) {
    const float2 a = ring[k], b = ring[(k + 1) % 8];
    part.Quad({a.x, 0, a.y}, {a.x, top, a.y}, {b.x, top, b.y}, {b.x, 0, b.y});
  }
  for (int32_t k = 0; k < 8; ++k) {
    const float2 a = ring[k], b = ring[(k + 1) % 8];
    part.Triangle({0, top, 0}, {b.x, top, b.y}, {a.x, top, a.y});
  }
  return part;
}

SourcePart OfficeBox(float half, float top) {
  SourcePart part;
  Box(part, {-half, 0, -half}, {half, top, half}, true);
  return part;
}

// How a mesh's source streams are stored.
struct SourceFormat {
  bool halfPositions = false;  // else floats
  bool snorm8Normals = false;  // else SNorm16
  int32_t indexSize = 2;       // of the converted triangle list
};

struct SourceMesh {
  CityMesh kind;
  int32_t subMeshCount = 1, lodLevels = 0;
  SourceFormat format;
  std::vector<SourcePart> parts;  // sub-mesh s at level l: part s * max(1, lodLevels) + l
};

uint16_t ToHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000;
  const int32_t exponent = static_cast<int32_t>((bits >> 23) & 0xFF) - 127 + 15;
  if (exponent <= 0) return static_cast<uint16_t>(sign);  // too small for a normal half: zero
  const uint32_t mantissa = bits & 0x7FFFFF, rest = mantissa & 0x1FFF;
  uint32_t half = (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13);
  if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;  // to nearest, ties to even
  return static_cast<uint16_t>(sign | half);
}

template <class T>
T Normalised(float value) {
  const float scale = static_cast<float>(std::numeric_limits<T>::max());
  return static_cast<T>(std::lround(value * scale));
}

const VertexConversion& Conversion(EntryHandle entry) {
  for (const VertexConversion& c : VertexConversions()) {
    if (c.entry.index == entry.index) return c;
  }
  throw std::logic_error(std::string("no vertex conversion ") + entry.Name());
}

const IndexRemap& Remap(EntryHandle entry) {
  for (const IndexRemap& r : IndexRemaps()) {
    if (r.entry.index == entry.index) return r;
  }
  throw std::logic_error(std::string("no index remap ") + entry.Name());
}

// The source streams of all parts, one after another, as the importer
// stores them: each a conversion and its encoded elements, and the values
// the engine expects of them (the source's own, in the engine's axes)
// within the encoding's precision.
struct SourceStream {
  const VertexConversion* conversion;
  int32_t stride;
  int32_t outputOffset;
  std::vector<uint8_t> bytes;
  int32_t components = 3;
  float tolerance = 0;  // absolute, or relative to the value's magnitude when `relative`
  bool relative = false;
  std::vector<float> expected;  // components per vertex
};

std::vector<SourceStream> Encode(const SourceMesh& mesh) {
  const SourceFormat& f = mesh.format;
  SourceStream positions{&Conversion(f.halfPositions ? EntryHandle(entries::ConvertVector3HalfNegateXJob)
                                                     : EntryHandle(entries::ConvertVector3FloatNegateXJob)),
                         f.halfPositions ? 8 : 12, ConvertedMesh::kPositionOffset, {}, 3,
                         f.halfPositions ? 0x1p-11f : 0.0f, true};
  // A unit normal's direction survives quantisation to about a step.
  SourceStream normals{&Conversion(f.snorm8Normals ? EntryHandle(entries::ConvertVector3SNorm8NegateXNormalizeJob)
                                                   : EntryHandle(entries::ConvertVector3SNorm16NegateXNormalizeJob)),
                       f.snorm8Normals ? 4 : 8, ConvertedMesh::kNormalOffset, {}, 3,
                       f.snorm8Normals ? 2.0f / 127 : 2.0f / 32767};
  SourceStream uvs{&Conversion(entries::ConvertVector2UNorm16FlipYJob), 4, ConvertedMesh::kUvOffset, {}, 2,
                   1.0f / 65535};
  const auto append = [](std::vector<uint8_t>& bytes, const auto& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
  };
  for (const SourcePart& part : mesh.parts) {
    for (size_t i = 0; i < part.positions.size(); ++i) {
      const float3 p = part.positions[i], n = part.normals[i];
      // The engine's axes mirror the source's x; its texture rows run the other way.
      positions.expected.insert(positions.expected.end(), {-p.x, p.y, p.z});
      normals.expected.insert(normals.expected.end(), {-n.x, n.y, n.z});
      uvs.expected.insert(uvs.expected.end(), {part.uvs[i].x, 1 - part.uvs[i].y});
      if (f.halfPositions) {
        append(positions.bytes, std::array<uint16_t, 4>{ToHalf(p.x), ToHalf(p.y), ToHalf(p.z), 0});
      } else {
        append(positions.bytes, p);
      }
      if (f.snorm8Normals) {
        append(normals.bytes, std::array<int8_t, 4>{Normalised<int8_t>(n.x), Normalised<int8_t>(n.y), Normalised<int8_t>(n.z), 0});
      } else {
        append(normals.bytes,
               std::array<int16_t, 4>{Normalised<int16_t>(n.x), Normalised<int16_t>(n.y), Normalised<int16_t>(n.z), 0});
      }
      append(uvs.bytes, std::array<uint16_t, 2>{Normalised<uint16_t>(part.uvs[i].x), Normalised<uint16_t>(part.uvs[i].y)});
    }
  }
  std::vector<SourceStream> streams;
  streams.push_back(std::move(positions));
  streams.push_back(std::move(normals));
  streams.push_back(std::move(uvs));
  return streams;
}

class Importer {
 public:
  explicit Importer(const StageSettings& settings) : settings_(settings) {}

  template <class Data>
  void Run(ParallelJob<Data> job, Data& data, int32_t count) {
    Run(job, &data, count);
  }
  // A conversion from the tables, whose job data is filled by bytes.
  void Run(EntryHandle job, void* data, int32_t count) {
    if (count == 0) return;
    if (!JobRunner::Instance().RunParallel(reinterpret_cast<JobFn>(job.Address(settings_.variant)), data, count,
                                {.threads = settings_.threads, .batch = 256})) {
      throw std::runtime_error(std::string(job.Name()) + " aborted");
    }
  }

  // Vertex streams into one interleaved buffer, each part's indices into
  // its range of the triangle list; samples of every stream are checked
  // against the conversion's formula.
  ConvertedMesh Convert(const SourceMesh& source) {
    ConvertedMesh mesh;
    mesh.id = kFirstCityMeshID + source.kind;
    mesh.subMeshCount = source.subMeshCount;
    mesh.lodLevels = source.lodLevels;
    mesh.indexSize = source.format.indexSize;
    int32_t vertexCount = 0, indexCount = 0;
    for (const SourcePart& part : source.parts) {
      vertexCount += static_cast<int32_t>(part.positions.size());
      indexCount += static_cast<int32_t>(part.triangles.size() + part.quads.size() / 4 * 6);
    }
    mesh.vertices.assign(static_cast<size_t>(vertexCount) * ConvertedMesh::kStride, 0);
    for (SourceStream& stream : Encode(source)) {
      VertexJobData data = MakeVertexJobData(stream.conversion->layout, stream.bytes.data(), stream.stride,
                                             mesh.vertices.data() + stream.outputOffset, ConvertedMesh::kStride);
      Run(stream.conversion->entry, data.bytes, vertexCount);
      for (int32_t i = 0; i < vertexCount; ++i) {
        float got[3];
        std::memcpy(got, Vertex(mesh, i) + stream.outputOffset, 4 * stream.components);
        for (int32_t k = 0; k < stream.components; ++k) {
          const float want = stream.expected[static_cast<size_t>(i) * stream.components + k];
          // Halves below 2^-14 keep less than their relative precision.
          const float bound = stream.relative ? stream.tolerance * std::fabs(want) + 0x1p-14f : stream.tolerance;
          verified_ = verified_ && std::fabs(got[k] - want) <= bound;
        }
      }
    }

    mesh.indices.assign(static_cast<size_t>(indexCount) * mesh.indexSize, 0);
    const bool wide = mesh.indexSize == 4;
    int32_t firstVertex = 0, firstIndex = 0;
    for (const SourcePart& part : source.parts) {
      const int32_t quads = static_cast<int32_t>(part.quads.size() / 4);
      const int32_t triangles = static_cast<int32_t>(part.triangles.size() / 3);
      uint8_t* out = mesh.indices.data() + static_cast<size_t>(firstIndex) * mesh.indexSize;
      // Quads come first; a wide mesh has none (its quads would be widened first).
      if (quads > 0 && wide) throw std::logic_error("quads in a mesh of 32-bit indices");
      IndexRemapJobData quadData = MakeIndexRemapJobData(Remap(entries::QuadsToTrianglesUInt16Job), part.quads.data(), out, 0);
      Run(entries::QuadsToTrianglesUInt16Job, quadData.data(), quads);
      const EntryHandle reverse = wide ? EntryHandle(entries::ReverseWindingUInt16ToUInt32Job)
                                       : EntryHandle(entries::ReverseWindingUInt16Job);
      IndexRemapJobData triangleData =
          MakeIndexRemapJobData(Remap(reverse), part.triangles.data(), out + 6 * quads * mesh.indexSize, 0);
      Run(reverse, triangleData.data(), triangles);
      CheckIndices(part, out, wide);
      const int32_t count = 6 * quads + 3 * triangles;
      mesh.descriptors.push_back(DescribeSubMesh(kTopologyTriangles, firstIndex, count, firstVertex));
      firstVertex += static_cast<int32_t>(part.positions.size());
      firstIndex += count;
    }
    mesh.bounds = Bounds(mesh, vertexCount);
    counts.vertices += vertexCount;
    counts.triangles += indexCount / 3;
    return mesh;
  }

  // The tower's skinning streams: joints by vertex row, four weights each.
  void ConvertSkin(int32_t vertexCount) {
    std::vector<uint8_t> sourceJoints;
    std::vector<SkinWeight> weights;
    for (int32_t i = 0; i < vertexCount; ++i) {
      const uint8_t joint = static_cast<uint8_t>(i / 24 % 16);
      for (uint8_t j : {joint, uint8_t(joint + 1), uint8_t(i % 4), uint8_t(0)}) sourceJoints.push_back(j);
      const float t = static_cast<float>(i % 7) / 7.0f;
      weights.push_back({{0.1f, 0.6f - 0.3f * t, 0.05f, 0.3f + 0.3f * t}, {joint, joint + 1, i % 4, 0}});
    }
    std::vector<uint32_t> joints(sourceJoints.size());
    WidenJointIndicesJobData widen{sourceJoints.data(), 4, 0, joints.data(), 16, 0};
    Run(entries::WidenUInt8x4Job, widen, vertexCount);
    SortAndNormalizeSkinWeightsJobData skin{};
    skin.skinWeights = {weights.data(), vertexCount, {}};
    skin.influenceCount = 4;
    Run(entries::SortAndNormalizeSkinWeightsJob, skin, vertexCount);
    for (int32_t i = 0; i < vertexCount; i += std::max(1, vertexCount / 97)) {
      for (int k = 0; k < 4; ++k) verified_ = verified_ && joints[4 * i + k] == sourceJoints[4 * i + k];
      const SkinWeight& w = weights[i];
      const float sum = w.weights[0] + w.weights[1] + w.weights[2] + w.weights[3];
      verified_ = verified_ && std::fabs(sum - 1) < 1e-5f && w.weights[0] >= w.weights[1] && w.weights[1] >= w.weights[2];
    }
    counts.skinnedVertices = vertexCount;
  }

  // A tile of gently rolling ground, 129 x 129 samples 4 units apart, lying
  // just below the buildings' bases (which it never touches), periodic so
  // that tiles side by side meet; its streams interleaved by
  // CopyStridedElementsJob.
  ConvertedMesh Terrain() {
    constexpr int32_t kSamples = 129;
    const int32_t n = kSamples * kSamples, cells = (kSamples - 1) * (kSamples - 1);
    std::vector<float> heights(n);
    for (int32_t z = 0; z < kSamples; ++z) {
      for (int32_t x = 0; x < kSamples; ++x) {
        const float u = 6.2831853f * static_cast<float>(x) / (kSamples - 1), v = 6.2831853f * static_cast<float>(z) / (kSamples - 1);
        heights[z * kSamples + x] = -0.02f - 0.12f * (1 - std::cos(2 * u) * std::cos(3 * v));
      }
    }
    std::vector<uint8_t> cellFlags(cells, 1);
    std::vector<float3> positions(n), normals(n);
    std::vector<float2> uvs(n);
    std::vector<int32_t> triangles(6 * static_cast<size_t>(cells));
    BuildHeightGridMeshJobData grid{};
    grid.heights.data = heights.data();
    grid.cellFlags.data = cellFlags.data();
    grid.gridSize = {kSamples, kSamples};
    grid.scale = {4, 2, 4};
    grid.positions.data = positions.data();
    grid.uvs.data = reinterpret_cast<float*>(uvs.data());
    grid.normals.data = normals.data();
    grid.triangles.data = triangles.data();
    Run(entries::BuildHeightGridMeshJob, grid, n);

    ConvertedMesh mesh;
    mesh.id = kFirstCityMeshID + kTerrain;
    mesh.indexSize = 4;
    mesh.vertices.assign(static_cast<size_t>(n) * ConvertedMesh::kStride, 0);
    const struct {
      const void* source;
      uint32_t size, offset;
    } streams[] = {{positions.data(), 12, ConvertedMesh::kPositionOffset},
                   {normals.data(), 12, ConvertedMesh::kNormalOffset},
                   {uvs.data(), 8, ConvertedMesh::kUvOffset}};
    for (const auto& stream : streams) {
      CopyStridedElementsJobData copy{stream.size, ConvertedMesh::kStride, stream.size, 0, stream.source,
                                      mesh.vertices.data() + stream.offset};
      Run(entries::CopyStridedElementsJob, copy, n);
      for (int32_t i = 0; i < n; i += 997) {
        verified_ = verified_ && !std::memcmp(static_cast<const uint8_t*>(stream.source) + i * stream.size,
                                              Vertex(mesh, i) + stream.offset, stream.size);
      }
    }
    mesh.indices.resize(triangles.size() * 4);
    std::memcpy(mesh.indices.data(), triangles.data(), mesh.indices.size());
    for (int32_t index : triangles) verified_ = verified_ && index >= 0 && index < n;
    mesh.descriptors.push_back(DescribeSubMesh(kTopologyTriangles, 0, static_cast<int32_t>(triangles.size()), 0));
    mesh.bounds = Bounds(mesh, n);
    counts.terrainVertices = n;
    counts.terrainTriangles = 2 * cells;
    return mesh;
  }

  bool Verified() const { return verified_; }
  MeshImportCounts counts;

 private:
  static const uint8_t* Vertex(const ConvertedMesh& mesh, int32_t i) {
    return mesh.vertices.data() + static_cast<size_t>(i) * ConvertedMesh::kStride;
  }

  static AABB Bounds(const ConvertedMesh& mesh, int32_t vertexCount) {
    float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
    for (int32_t i = 0; i < vertexCount; ++i) {
      float p[3];
      std::memcpy(p, Vertex(mesh, i) + ConvertedMesh::kPositionOffset, sizeof p);
      for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
    }
    return {{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2},
            {(hi[0] - lo[0]) / 2, (hi[1] - lo[1]) / 2, (hi[2] - lo[2]) / 2}};
  }

  // Triangles (a, b, c) become (a, c, b); quads (a, b, c, d) become
  // (a, c, b) and (c, a, d), after the part's quads.
  void CheckIndices(const SourcePart& part, const uint8_t* out, bool wide) {
    const auto at = [&](size_t k) -> uint32_t {
      if (wide) return reinterpret_cast<const uint32_t*>(out)[k];
      return reinterpret_cast<const uint16_t*>(out)[k];
    };
    const std::vector<uint16_t>& q = part.quads;
    for (size_t i = 0; i < q.size() / 4; ++i) {
      const uint16_t a = q[4 * i], b = q[4 * i + 1], c = q[4 * i + 2], d = q[4 * i + 3];
      const uint32_t expected[6] = {a, c, b, c, a, d};
      for (int k = 0; k < 6; ++k) verified_ = verified_ && at(6 * i + k) == expected[k];
    }
    const std::vector<uint16_t>& t = part.triangles;
    const size_t base = q.size() / 4 * 6;
    for (size_t i = 0; i < t.size() / 3; ++i) {
      verified_ = verified_ && at(base + 3 * i) == t[3 * i] && at(base + 3 * i + 1) == t[3 * i + 2] &&
                  at(base + 3 * i + 2) == t[3 * i + 1];
    }
  }

  StageSettings settings_;
  bool verified_ = true;
};

// The city's source meshes, each part in descriptor order.
std::vector<SourceMesh> CitySources() {
  std::vector<SourceMesh> sources;
  SourceMesh tower{kTower, 2, 3, {.indexSize = 4}, {}};
  for (int32_t segments : {24, 12, 6}) tower.parts.push_back(TowerBody(segments));
  for (int32_t segments : {24, 12, 6}) tower.parts.push_back(TowerCrown(segments));
  sources.push_back(std::move(tower));
  sources.push_back({kHouse, 1, 0, {.snorm8Normals = true}, {House()}});
  sources.push_back({kTree, 2, 2, {.halfPositions = true}, {TreeTrunk(), TreeTrunk(), TreeCrown(10), TreeCrown(5)}});
  sources.push_back({kOffice0, 1, 0, {.halfPositions = true, .snorm8Normals = true}, {OfficeOctagon()}});
  sources.push_back({kOffice1, 1, 0, {.halfPositions = true, .snorm8Normals = true}, {OfficeBox(1.3f, 1.17f)}});
  sources.push_back({kOffice2, 1, 0, {.halfPositions = true, .snorm8Normals = true}, {OfficeBox(1.25f, 1.14f)}});
  return sources;
}

}  // namespace

renderer::MeshData ConvertedMesh::Data(BatchMeshID batchMeshID) const {
  const renderer::VertexFormat format = {
      .stride = kStride,
      .position = {3, renderer::ComponentType::Float32, kPositionOffset},
      .normal = {3, renderer::ComponentType::Float32, kNormalOffset}};
  return {.id = batchMeshID,
          .vertices = vertices,
          .format = format,
          .indices = indices,
          .indexSize = indexSize,
          .lodLevelCount = lodLevels,
          .subMeshes = descriptors};
}

MeshImport ImportMeshes(const StageSettings& settings) {
  const auto start = std::chrono::steady_clock::now();
  Importer importer(settings);
  MeshImport import;
  for (const SourceMesh& source : CitySources()) {
    import.meshes.push_back(importer.Convert(source));
    if (source.kind == kTower) importer.ConvertSkin(static_cast<int32_t>(import.meshes.back().vertices.size() / ConvertedMesh::kStride));
  }
  import.meshes.push_back(importer.Terrain());
  import.counts = importer.counts;
  import.counts.verified = importer.Verified();
  import.counts.milliseconds =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return import;
}

}  // namespace skarp::host::demo
