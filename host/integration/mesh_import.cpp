// The importer's conversion half: validated sources (mesh_import_source.h)
// through the conversion entries into meshes laid out as the frame
// registers them.
#include "mesh_import.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "entries.h"
#include "job_runner.h"
#include "mesh_import_source.h"
#include "vector_operations.h"

namespace skarp::host {

namespace mesh_import {

// A message stays one line whatever names the file holds: control bytes in
// names and strings the file gives are written as \xNN.
static std::string OneLine(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string line;
  for (const char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // escaped too, breaking UTF-8 names. A newline comes out as the four characters \x0a.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      line += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
    } else {
      line += c;
    }
  }
  return line;
}

// Always leaves by exception. Callers count on that: Stream, for one, dereferences its conversion
// right after the check that calls this.
void Fail(const std::string& file, const std::string& where, const std::string& what) {
  throw MeshImportError(OneLine(file + ": " + where + ": " + what));
}

}  // namespace mesh_import

using namespace mesh_import;

namespace {

struct Stopwatch {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  double Seconds() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
};

// Held in 64 bits, so that the sums ConvertMesh compares with it are not narrowed first.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// Compares the end of the path without regard to case, so "A.GLB" counts as glTF. Only the path is
// lowered, so the suffixes passed in must be lower case already. The length test comes first
// because the index arithmetic would wrap for a shorter path.
bool IsGltf(const std::string& path) {
  const auto ends = [&](const char* suffix) {
    const size_t n = std::strlen(suffix);
    if (path.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (std::tolower(static_cast<unsigned char>(path[path.size() - n + i])) != suffix[i]) return false;
    }
    return true;
  };
  return ends(".gltf") || ends(".glb");
}

SourceModel Read(const std::string& path, const ImportOptions& options) {
  return IsGltf(path) ? ReadGltf(path, options) : ReadWithAssimp(path);
}

// Runs library jobs for the streams and indices of one source file, and turns an aborted job into
// an exception naming the file, the place and the entry. It keeps references to the options and
// the file name, so both must outlive it.
class Converter {
 public:
  Converter(const ImportOptions& options, const std::string& file) : options_(options), file_(file) {}

  ParallelOptions Options(int32_t count) const {
    ParallelOptions o;
    // Most streams of real models hold a few thousand elements, which one
    // thread converts in less time than waking a second one takes: the
    // 2-cylinder engine's 66 streams converted 7x slower on two workers
    // than on one (skarp-host import --repeat 20).
    constexpr int32_t kElementsWorthAWorker = 1 << 16;
    o.threads = count < kElementsWorthAWorker ? 1 : options_.threads;
    // Aims at about eight batches per thread, but never fewer than 1024 elements in one: 1048576
    // elements on 4 threads give batches of 32768. The inner max keeps a thread count of 0 from
    // dividing by zero.
    o.batch = std::max<int32_t>(1024, count / (8 * std::max(1, options_.threads)));
    o.variant = options_.variant;
    return o;
  }

  template <class Data>
  void Run(ParallelJob<Data> job, Data& data, int32_t count, const std::string& where) {
    // An empty stream never reaches the runner and counts as converted.
    if (count > 0 && !JobRunner::Instance().Run(job, data, count, Options(count))) Aborted(job, where);
  }
  template <class Data>
  void Run(SingleJob<Data> job, Data& data, const std::string& where) {
    if (!JobRunner::Instance().Run(job, data, options_.variant)) Aborted(job, where);
  }
  // An entry of the kit's conversion tables, whose record is held as bytes.
  void Run(const ConversionEntry& entry, void* data, int32_t count, const std::string& where) {
    if (count > 0 && !JobRunner::Instance().RunParallel(entry.Function(options_.variant), data, count, Options(count))) {
      Aborted(entry, where);
    }
  }

  // n elements of one stream into `out` at `outStride`.
  StreamReport Stream(const SourceStream& s, int32_t n, uint8_t* out, int32_t outStride, const std::string& where) {
    // The dense elements are written first, by the optional widening and then the conversion
    // steps, and the sparse ones are scattered over them last. Each job that runs adds its entry
    // name to the report, in running order.
    const StreamConversion& c = *s.conversion;
    const int32_t element = s.ElementBytes();
    const Stopwatch stopwatch;
    StreamReport report{s.attribute, Describe(s), {}, int64_t{n} * element, int64_t{n} * 4 * c.outputComponents};
    if (c.widen) {
      WidenJointIndicesJobData widen{s.data, s.stride, 0, out, outStride, 0};
      Run(*c.widen, widen, n, where);
      report.entries.push_back(c.widen->Name());
    }
    for (int k = 0; k < c.stepCount; ++k) {
      const ConversionStep& step = c.steps[k];
      // Results are 4-byte floats, so a three-component step writes 12 bytes. When that equals
      // outStride the results lie back to back, and StepConversion is told so; inside an
      // interleaved vertex the stride is larger.
      const int32_t stepBytes = 4 * (step.transform == VertexTransform::ToVector4 ? 4 : step.components);
      const VertexConversion* conversion = StepConversion(step, outStride == stepBytes);
      if (!conversion) Fail(file_, where, s.attribute + ": the library has no conversion for this step");
      const uint8_t* input = s.data;
      int32_t stride = s.stride;
      // Declared outside the branch because input may still point into it when the conversion
      // below runs.
      std::vector<uint8_t> packed;
      if (!HasInputStride(conversion->layout) && stride != element) {
        // A packed conversion reads consecutive elements: gather them first, as bytes.
        packed.resize(static_cast<size_t>(n) * element);
        CopyStridedElementsJobData copy{static_cast<uint32_t>(stride), static_cast<uint32_t>(element),
                                        static_cast<uint32_t>(element), 0, input, packed.data()};
        Run(entries::CopyStridedElementsJob, copy, n, where);
        report.entries.push_back(entries::CopyStridedElementsJob.Name());
        input = packed.data();
        stride = element;
      }
      VertexJobData data = MakeVertexJobData(conversion->layout, input, stride, out, outStride);
      Run(conversion->entry, data.bytes, n, where);
      report.entries.push_back(conversion->entry.Name());
    }
    // Sparse values replace single elements of the dense result, so this must follow the steps
    // above or they would overwrite it. The scatter job gets two function pointers, one that reads
    // an index of the file's width and one that converts an element, both taken for the same
    // variant as the job itself.
    if (s.sparseCount) {
      const DirectCall<ReadIndexFn>& read = ReadIndexEntry(s.sparseIndexBytes);
      ScatterConvertedElementsJobData scatter{};
      scatter.indices = s.sparseIndices;
      scatter.readIndex = read.Function(options_.variant);
      scatter.inputByteStride = element;
      scatter.input = s.sparseValues;
      scatter.convertElement = c.scatter->Function(options_.variant);
      scatter.outputByteStride = outStride;
      scatter.result = out;
      Run(entries::ScatterConvertedElementsJob, scatter, s.sparseCount, where);
      report.entries.push_back(entries::ScatterConvertedElementsJob.Name());
      report.entries.push_back(read.Name());
      report.entries.push_back(c.scatter->Name());
      // Each sparse element costs its value and its index: 10 elements of 12 bytes with 2-byte
      // indices add 140 bytes.
      report.bytesIn += int64_t{s.sparseCount} * (element + s.sparseIndexBytes);
    }
    report.seconds = stopwatch.Seconds();
    return report;
  }

  // The primitive's triangles, reversed, into `out` (indexSize bytes each).
  StreamReport Indices(const SourcePrimitive& p, uint8_t* out, int32_t indexSize, const std::string& where) {
    const Stopwatch stopwatch;
    // An index size of 0 tells the lookup that the primitive has no index list. The entries that
    // come back decide which branch below runs.
    const IndexEntries e = FindIndexEntries(p.topology, p.indices ? p.indexBytes : 0, indexSize);
    const int32_t triangles = p.TriangleCount();
    StreamReport report{"indices", "", {}, p.indices ? int64_t{p.indexCount} * p.indexBytes : 0,
                        int64_t{3} * triangles * indexSize};
    report.source = std::string(TopologyName(p.topology)) + ", " +
                    (p.indices ? std::string(ComponentName(p.indexBytes == 1   ? Component::UInt8
                                                          : p.indexBytes == 2 ? Component::UInt16
                                                                              : Component::UInt32))
                               : std::string("no index list"));
    // The work item differs by branch. For 10 triangles, generating runs over 30 indices and
    // remapping over 10 triangles, while the in-place job is a single call over the whole list.
    if (e.generate) {
      GeneratedIndicesJobData d{};
      d.result.data = out;
      Run(*e.generate, d, 3 * triangles, where);
      report.entries.push_back(e.generate->Name());
    } else if (e.remap) {
      IndexRemapJobData d = MakeIndexRemapJobData(*e.remap, p.indices, out, 0);
      Run(e.remap->entry, d.bytes, triangles, where);
      report.entries.push_back(e.remap->entry.Name());
    } else if (e.inPlace) {
      // The source indices are first brought into the output, copied as bytes or widened, and then
      // rewritten there. This writes indexCount indices before the in-place job sees the buffer,
      // so out needs room for that many as well as for the 3 * triangles of the result.
      if (e.copyBytes) {
        CopyBytesJobData copy{int64_t{p.indexCount} * p.indexBytes, p.indices, out};
        Run(entries::CopyBytesJob, copy, where);
        report.entries.push_back(entries::CopyBytesJob.Name());
      } else {
        IndexRemapJobData d = MakeIndexRemapJobData(*e.widen, p.indices, out, 0);
        Run(e.widen->entry, d.bytes, p.indexCount, where);
        report.entries.push_back(e.widen->entry.Name());
      }
      InPlaceIndicesJobData d{};
      d.indices.data = out;
      d.indices.length = 3 * triangles;
      Run(*e.inPlace, d, where);
      report.entries.push_back(e.inPlace->Name());
    } else {
      Fail(file_, where, "no index entry turns " + std::to_string(p.indexBytes) + "-byte indices into " +
                             std::to_string(indexSize) + "-byte ones");
    }
    report.seconds = stopwatch.Seconds();
    return report;
  }

  static std::string Describe(const SourceStream& s) {
    // Indexed by the component count, so entry 0 only fills the place that no count from 1 to 4
    // uses.
    static const char* const kTypes[] = {"?", "SCALAR", "VEC2", "VEC3", "VEC4"};
    const StreamConversion& c = *s.conversion;
    std::string text = std::string(kTypes[c.components]) + " " + ComponentName(c.component);
    if (c.normalized) text += " normalized";
    text += s.stride ? ", stride " + std::to_string(s.stride) : ", no buffer view (zeros)";
    if (s.sparseCount) text += ", sparse " + std::to_string(s.sparseCount);
    return text;
  }

 private:
  // The exception drops the partly filled mesh, which ConvertMesh holds as a local, so no caller
  // sees half-converted vertices.
  [[noreturn]] void Aborted(const EntryHandle& entry, const std::string& where) const {
    Fail(file_, where, std::string(entry.Name()) + " aborted");
  }

  const ImportOptions& options_;
  const std::string& file_;
};

// Names the attributes that live inside the interleaved vertex. Both passes of ConvertMesh depend
// on this split: an attribute that is neither listed here nor skin data gets a stream of its own
// in the first pass, and the second looks that stream up without checking that it was found.
bool IsInterleaved(const std::string& attribute) {
  return attribute == "POSITION" || attribute == "NORMAL" || attribute == "TEXCOORD_0";
}

// Takes the box over the vertices of all levels as they stand, so it must run after folding. For x
// from -1 to 3 the centre is 1 and the extent 2. The bytes are copied out because the vertex
// buffer is untyped.
AABB BoundsOf(const ImportedMesh& mesh) {
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (int32_t i = 0; i < mesh.vertexCount; ++i) {
    float p[3];
    std::memcpy(p, mesh.vertices.data() + static_cast<size_t>(i) * ImportedMesh::kStride + ImportedMesh::kPositionOffset, sizeof p);
    // With the running value as first argument, a NaN coordinate compares false and leaves the
    // bounds as they were.
    for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
  }
  // Without vertices the limits are still infinite and their midpoint would be NaN, so a zero box
  // is returned.
  if (mesh.vertexCount == 0) return {};
  return {{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2},
          {(hi[0] - lo[0]) / 2, (hi[1] - lo[1]) / 2, (hi[2] - lo[2]) / 2}};
}

// Sub-mesh s of every level, level after level: one mesh whose ranges are
// sub-mesh major.
// An affine transform in doubles: a 3x3 part (columns) and a translation.
struct Affine {
  // The default is the identity. Identity() compares against it, and CheckChain uses it for a
  // level that needs no fold.
  double a[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // a[column][row]
  double t[3] = {0, 0, 0};

  // Reads x, y and z of each column through a pointer to x, so they must lie next to each other.
  // The bottom row is dropped: a projective matrix would lose its last row here.
  static Affine Of(const float4x4& m) {
    Affine r;
    const float* c[4] = {&m.c0.x, &m.c1.x, &m.c2.x, &m.c3.x};
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 3; ++i) r.a[j][i] = c[j][i];
      r.t[j] = c[3][j];
    }
    return r;
  }
  double Determinant() const {
    return a[0][0] * (a[1][1] * a[2][2] - a[2][1] * a[1][2]) - a[1][0] * (a[0][1] * a[2][2] - a[2][1] * a[0][2]) +
           a[2][0] * (a[0][1] * a[1][2] - a[1][1] * a[0][2]);
  }
  // Defined only for a nonzero determinant, which the caller has to check, as the division is not
  // guarded. A scale of 2 with a translation of 6 inverts to a scale of 0.5 with a translation of
  // -3.
  Affine Inverse() const {
    const double d = Determinant();
    Affine r;
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 3; ++i) {
        // Cofactor of a[i][j], transposed.
        const int i1 = (i + 1) % 3, i2 = (i + 2) % 3, j1 = (j + 1) % 3, j2 = (j + 2) % 3;
        // Stepping the indices cyclically puts the cofactor's sign into the order of the factors,
        // so no separate sign pattern is needed.
        r.a[j][i] = (a[i1][j1] * a[i2][j2] - a[i2][j1] * a[i1][j2]) / d;
      }
    }
    for (int i = 0; i < 3; ++i) r.t[i] = -(r.a[0][i] * t[0] + r.a[1][i] * t[1] + r.a[2][i] * t[2]);
    return r;
  }
  // The argument is applied first: a scale by 2 called with a translation by 3 maps x to 2x + 6.
  // Swapping the two would give 2x + 3.
  Affine Then(const Affine& first) const {  // this after first
    Affine r;
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 3; ++i) r.a[j][i] = a[0][i] * first.a[j][0] + a[1][i] * first.a[j][1] + a[2][i] * first.a[j][2];
    }
    for (int i = 0; i < 3; ++i) r.t[i] = a[0][i] * first.t[0] + a[1][i] * first.t[1] + a[2][i] * first.t[2] + t[i];
    return r;
  }
  // The linear part is compared relative to the size of each entry, while translations use the
  // caller's scale, because rounding error in a position grows with its distance from the origin.
  // At scale 101 translations may differ by about 0.001.
  bool Near(const Affine& o, double scale) const {
    const double tolerance = 1e-5 * scale;
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 3; ++i) {
        if (std::fabs(a[j][i] - o.a[j][i]) > 1e-5 * (1 + std::fabs(a[j][i]))) return false;
      }
      if (std::fabs(t[j] - o.t[j]) > tolerance) return false;
    }
    return true;
  }
  bool Identity(double scale) const { return Near(Affine{}, scale); }
  bool Finite() const {
    for (int j = 0; j < 3; ++j) {
      if (!std::isfinite(t[j])) return false;
      for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(a[j][i])) return false;
      }
    }
    return true;
  }
};

// Level 0's space for a level placed otherwise: positions through the
// whole transform, normals and tangents through its inverse transpose and
// its linear part, renormalised. The vertices are in the engine's axes, the
// file's mirrored along x, so the transform is mirrored on both sides.
void Fold(const Affine& fold, ImportedMesh& mesh, const ImportedRange& range) {
  Affine e = fold;
  for (int j = 0; j < 3; ++j) {
    // Mirroring on both sides flips the sign of exactly those entries that mix x with another
    // axis; a[0][0] is flipped twice and keeps its sign. Likewise a translation of (2, 0, 0) in
    // the file becomes (-2, 0, 0) here.
    for (int i = 0; i < 3; ++i) e.a[j][i] *= (i == 0) != (j == 0) ? -1 : 1;
  }
  e.t[0] = -e.t[0];
  const Affine inverse = e.Inverse();
  // Points take the translation and keep their length; directions skip it and are brought back to
  // unit length. The sums go to r first because v is still being read, and a zero vector stays
  // zero instead of being divided by its length.
  const auto apply = [](const Affine& m, float* v, bool point, bool transpose) {
    double r[3];
    for (int i = 0; i < 3; ++i) {
      r[i] = point ? m.t[i] : 0;
      for (int j = 0; j < 3; ++j) r[i] += (transpose ? m.a[i][j] : m.a[j][i]) * v[j];
    }
    if (!point) {
      const double length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
      if (length > 0) r[0] /= length, r[1] /= length, r[2] /= length;
    }
    for (int i = 0; i < 3; ++i) v[i] = static_cast<float>(r[i]);
  };
  ImportedStream* tangents = nullptr;
  for (ImportedStream& stream : mesh.streams) {
    if (stream.attribute == "TANGENT") tangents = &stream;
  }
  // Vertex numbers run over the whole mesh, so the same v addresses the interleaved buffer and the
  // tangent stream. Only this range is touched; applying a fold twice would move its vertices
  // twice.
  for (int32_t v = range.baseVertex; v < range.baseVertex + range.vertexCount; ++v) {
    uint8_t* vertex = mesh.vertices.data() + static_cast<size_t>(v) * ImportedMesh::kStride;
    float p[3], n[3];
    std::memcpy(p, vertex + ImportedMesh::kPositionOffset, sizeof p);
    std::memcpy(n, vertex + ImportedMesh::kNormalOffset, sizeof n);
    apply(e, p, true, false);
    if (mesh.hasNormals) apply(inverse, n, false, true);
    std::memcpy(vertex + ImportedMesh::kPositionOffset, p, sizeof p);
    std::memcpy(vertex + ImportedMesh::kNormalOffset, n, sizeof n);
    // Three values are rewritten, so a fourth tangent component stays as it was converted.
    if (tangents) apply(e, tangents->values.data() + static_cast<size_t>(v) * tangents->components, false, false);
  }
}

// Works in two passes over sub-meshes and their levels. The first adds up sizes and settles the
// index width and the extra streams; then every buffer is allocated once, zeroed; the second
// converts each primitive into its slice. Each level must have as many primitives as level 0,
// which CheckChain ensures for a chain. With 3 levels, sub-mesh 1 at level 2 is range 1 * 3 + 2 =
// 5.
ImportedMesh ConvertMesh(const std::vector<const SourceMesh*>& levels, const std::vector<const Affine*>& folds,
                         const std::vector<std::string>& files, const ImportOptions& options,
                         std::vector<PrimitiveReport>& reports) {
  const int32_t levelCount = static_cast<int32_t>(levels.size());
  const int32_t subMeshes = static_cast<int32_t>(levels[0]->primitives.size());
  ImportedMesh mesh;
  mesh.name = levels[0]->name;
  mesh.subMeshCount = subMeshes;
  mesh.lodLevels = levelCount > 1 ? levelCount : 0;
  int64_t vertices = 0, slots = 0;
  bool wide = false, skinned = false;
  std::vector<std::pair<std::string, int32_t>> extra;  // attribute, components
  for (int32_t s = 0; s < subMeshes; ++s) {
    for (int32_t l = 0; l < levelCount; ++l) {
      const SourcePrimitive& p = levels[l]->primitives[s];
      vertices += p.vertexCount;
      slots += 3 * int64_t{p.TriangleCount()};
      // Indices stay relative to their range's base vertex, so each primitive's own vertex count
      // matters, not the total: two primitives of 40000 vertices still fit 2-byte indices. 65536
      // vertices fit as well, the highest index being 65535. One wide primitive makes the whole
      // mesh wide.
      wide |= p.indexBytes == 4 || p.vertexCount > 65536;
      for (const SourceStream& stream : p.streams) {
        mesh.hasNormals |= stream.attribute == "NORMAL";
        mesh.hasUvs |= stream.attribute == "TEXCOORD_0";
        const StreamKind kind = stream.conversion->kind;
        if (kind == StreamKind::Joints || kind == StreamKind::Weights) {
          skinned = true;
        } else if (!IsInterleaved(stream.attribute) &&
                   std::none_of(extra.begin(), extra.end(), [&](const auto& e) { return e.first == stream.attribute; })) {
          // The first primitive that has the attribute fixes its component count for the whole
          // mesh; the second pass refuses one that disagrees.
          extra.push_back({stream.attribute, stream.conversion->outputComponents});
        }
      }
    }
  }
  // Must come before the casts to int32 and the allocations below, which take these sums as given.
  if (vertices > kInt32Max || slots > kInt32Max) {
    Fail(files[0], "mesh '" + mesh.name + "'", "more than 2^31 - 1 vertices or indices in all");
  }
  mesh.vertexCount = static_cast<int32_t>(vertices);
  mesh.indexSize = wide ? 4 : 2;
  // The zeros matter: a primitive without normals or UVs leaves its part unwritten while others
  // fill theirs. The extra streams and skin weights start out zeroed for the same reason.
  mesh.vertices.assign(static_cast<size_t>(vertices) * ImportedMesh::kStride, 0);
  mesh.indices.assign(static_cast<size_t>(slots) * mesh.indexSize, 0);
  for (const auto& [attribute, components] : extra) {
    mesh.streams.push_back({attribute, components, std::vector<float>(static_cast<size_t>(vertices) * components, 0.0f)});
  }
  if (skinned) mesh.skinWeights.assign(static_cast<size_t>(vertices), SkinWeight{});

  // Both advance by what each primitive used, in the same order in which the first pass counted,
  // so the slices meet without gaps or overlap.
  int32_t baseVertex = 0, firstIndex = 0;
  for (int32_t s = 0; s < subMeshes; ++s) {
    for (int32_t l = 0; l < levelCount; ++l) {
      const SourcePrimitive& p = levels[l]->primitives[s];
      const std::string where = "mesh '" + mesh.name + "' primitive " + std::to_string(s);
      // Made per level, so that an error names the file the primitive came from.
      Converter convert(options, files[l]);
      PrimitiveReport report{mesh.name, s, l, p.vertexCount, p.TriangleCount(), {}};
      for (const SourceStream& stream : p.streams) {
        uint8_t* out;
        int32_t stride;
        const auto vertex = [&](int32_t offset) {
          return mesh.vertices.data() + static_cast<size_t>(baseVertex) * ImportedMesh::kStride + offset;
        };
        if (stream.attribute == "POSITION") {
          out = vertex(ImportedMesh::kPositionOffset), stride = ImportedMesh::kStride;
        } else if (stream.attribute == "NORMAL") {
          out = vertex(ImportedMesh::kNormalOffset), stride = ImportedMesh::kStride;
        } else if (stream.attribute == "TEXCOORD_0") {
          out = vertex(ImportedMesh::kUvOffset), stride = ImportedMesh::kStride;
        } else if (stream.conversion->kind == StreamKind::Joints || stream.conversion->kind == StreamKind::Weights) {
          // Joints and weights come as two streams but share one record per vertex. Each is
          // written at its own offset with the record's size as stride, so neither disturbs the
          // other.
          const int32_t offset = stream.conversion->kind == StreamKind::Joints ? offsetof(SkinWeight, joints) : 0;
          out = reinterpret_cast<uint8_t*>(mesh.skinWeights.data() + baseVertex) + offset, stride = sizeof(SkinWeight);
        } else {
          auto target = std::find_if(mesh.streams.begin(), mesh.streams.end(),
                                     [&](const ImportedStream& e) { return e.attribute == stream.attribute; });
          stride = 4 * target->components;
          out = reinterpret_cast<uint8_t*>(target->values.data() + static_cast<size_t>(baseVertex) * target->components);
          // Checked before converting, because the stride and the slice are sized by the target's
          // count: 4 components written into a 3-component stream would run into the next vertex.
          if (stream.conversion->outputComponents != target->components) {
            Fail(files[l], where, stream.attribute + " has " + std::to_string(stream.conversion->outputComponents) +
                                      " components here and " + std::to_string(target->components) + " elsewhere");
          }
        }
        report.streams.push_back(convert.Stream(stream, p.vertexCount, out, stride, where));
      }
      report.streams.push_back(
          convert.Indices(p, mesh.indices.data() + static_cast<size_t>(firstIndex) * mesh.indexSize, mesh.indexSize, where));
      const int32_t count = 3 * p.TriangleCount();
      mesh.ranges.push_back({firstIndex, count, baseVertex, p.vertexCount});
      // Runs once the primitive's streams are all in place. An identity fold is skipped, which
      // leaves the converted values bit for bit as they are.
      if (!folds[l]->Identity(1)) Fold(*folds[l], mesh, mesh.ranges.back());
      reports.push_back(std::move(report));
      baseVertex += p.vertexCount;
      firstIndex += count;
    }
  }
  // Waits for all primitives, since a record is complete only when both its joints and its weights
  // have been written. It then covers the whole mesh in one job, reported under the last
  // primitive; a skinned mesh has at least one, so the report list is not empty.
  if (skinned) {
    // Four influences, heaviest first, summing to one.
    SortAndNormalizeSkinWeightsJobData sort{};
    // The array only borrows the vector's storage: with no allocator named, the mesh stays its
    // owner.
    sort.skinWeights = {mesh.skinWeights.data(), mesh.vertexCount, {kAllocatorNone, 0}};
    sort.influenceCount = 4;
    Converter(options, files[0]).Run(entries::SortAndNormalizeSkinWeightsJob, sort, mesh.vertexCount, "mesh '" + mesh.name + "'");
    reports.back().streams.push_back({"JOINTS_0 + WEIGHTS_0", "weight records", {entries::SortAndNormalizeSkinWeightsJob.Name()},
                                      int64_t{mesh.vertexCount} * 32, int64_t{mesh.vertexCount} * 32});
  }
  mesh.bounds = BoundsOf(mesh);
  return mesh;
}

std::vector<float4x4> Mirrored(const float* matrices, int32_t count, const ImportOptions& options, const std::string& file,
                               const std::string& where) {
  std::vector<float4x4> out(static_cast<size_t>(count));
  MirrorMatricesXJobData d{};
  // The record's pointer is not const, hence the cast. The matrices are passed as plain floats, so
  // the input must hold 16 of them for each of the count matrices.
  d.input.data = const_cast<float*>(matrices);
  d.result.data = &out.data()->c0.x;
  Converter(options, file).Run(entries::MirrorMatricesXJob, d, count, where);
  return out;
}

// Convert uses only the sign: below zero, the transform turns a right-handed frame into a
// left-handed one and so reverses the winding of triangles.
float Determinant3(const float4x4& m) {
  return m.c0.x * (m.c1.y * m.c2.z - m.c2.y * m.c1.z) - m.c1.x * (m.c0.y * m.c2.z - m.c2.y * m.c0.z) +
         m.c2.x * (m.c0.y * m.c1.z - m.c1.y * m.c0.z);
}

AABB WorldBounds(const ImportedModel& model) {
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (const ImportedNode& node : model.nodes) {
    const AABB& b = model.meshes[node.mesh].bounds;
    const float4x4& m = node.localToWorld;
    // The three bits of corner choose the side on each axis: 5, binary 101, is +x, -y, +z.
    // Transforming the corners instead of the vertices gives a box that holds the mesh but may be
    // larger than needed once a node is rotated.
    for (int corner = 0; corner < 8; ++corner) {
      const float x = b.center.x + (corner & 1 ? b.extents.x : -b.extents.x);
      const float y = b.center.y + (corner & 2 ? b.extents.y : -b.extents.y);
      const float z = b.center.z + (corner & 4 ? b.extents.z : -b.extents.z);
      const float p[3] = {m.c0.x * x + m.c1.x * y + m.c2.x * z + m.c3.x, m.c0.y * x + m.c1.y * y + m.c2.y * z + m.c3.y,
                          m.c0.z * x + m.c1.z * y + m.c2.z * z + m.c3.z};
      for (int k = 0; k < 3; ++k) lo[k] = std::min(lo[k], p[k]), hi[k] = std::max(hi[k], p[k]);
    }
  }
  if (model.nodes.empty()) return {};
  return {{(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2},
          {(hi[0] - lo[0]) / 2, (hi[1] - lo[1]) / 2, (hi[2] - lo[2]) / 2}};
}

// Every level must have level 0's meshes, primitives and instances. The
// instances are level 0's: where a level places a mesh otherwise, by one
// transform relative to level 0 for all the mesh's instances (gltfpack
// keeps each file's dequantisation in its nodes, and a simplified copy
// has bounds of its own), that transform is folded into the level's
// vertices; any other difference is refused. Returns, per level and mesh,
// the transform folded into it (identity where none).
std::vector<std::vector<Affine>> CheckChain(const std::vector<SourceModel>& levels) {
  const SourceModel& first = levels[0];
  // Everything starts as identity, and row 0 stays so because the loop begins at level 1.
  std::vector<std::vector<Affine>> folds(levels.size(), std::vector<Affine>(first.meshes.size()));
  for (size_t l = 1; l < levels.size(); ++l) {
    const SourceModel& other = levels[l];
    const std::string level = "LOD level " + std::to_string(l);
    if (other.meshes.size() != first.meshes.size()) {
      Fail(other.file, level, std::to_string(other.meshes.size()) + " meshes where " + first.file + " has " +
                                  std::to_string(first.meshes.size()));
    }
    for (size_t m = 0; m < first.meshes.size(); ++m) {
      if (other.meshes[m].primitives.size() != first.meshes[m].primitives.size()) {
        Fail(other.file, "mesh '" + other.meshes[m].name + "'",
             std::to_string(other.meshes[m].primitives.size()) + " primitives where level 0 has " +
                 std::to_string(first.meshes[m].primitives.size()));
      }
    }
    if (other.nodes.size() != first.nodes.size()) {
      Fail(other.file, level, std::to_string(other.nodes.size()) + " mesh instances where level 0 has " +
                                  std::to_string(first.nodes.size()));
    }
    std::vector<Affine>& fold = folds[l];
    // The first instance of a mesh settles its fold, and each later one is compared with it, since
    // the vertices are shared and can be folded only one way.
    std::vector<bool> seen(first.meshes.size(), false);
    for (size_t n = 0; n < first.nodes.size(); ++n) {
      const SourceNode &a = first.nodes[n], &b = other.nodes[n];
      const std::string node = "node '" + b.name + "'";
      if (b.mesh != a.mesh) Fail(other.file, node, "places another mesh than in level 0");
      if (a.mesh < 0) continue;
      const Affine placed = Affine::Of(a.localToWorld);
      // Grows with the distance of level 0's placement from the origin: at (100, 0, 0) it is 101.
      const double scale = 1 + std::fabs(placed.t[0]) + std::fabs(placed.t[1]) + std::fabs(placed.t[2]);
      // Level l's vertices, carried into level 0's space: first level l's
      // placement, then the inverse of level 0's.
      const Affine relative = std::fabs(placed.Determinant()) > 0 ? placed.Inverse().Then(Affine::Of(b.localToWorld)) : Affine{};
      const size_t m = static_cast<size_t>(a.mesh);
      if (!seen[m]) {
        // Finite has to be asked before Identity: a NaN makes the comparisons in Near false and
        // would pass for equal. The determinant test refuses a transform that flattens the mesh,
        // which Fold could not invert for the normals.
        if (!relative.Finite() || std::fabs(relative.Determinant()) < 1e-12) Fail(other.file, node, "placed otherwise than in level 0");
        // Convert takes joints and inverse bind matrices from level 0 alone, so a skinned level
        // has to share its placement.
        if (!relative.Identity(scale) && (a.skin >= 0 || b.skin >= 0)) {
          Fail(other.file, node, "a skinned mesh placed otherwise than in level 0");
        }
        // A difference within tolerance is replaced by the exact identity, so rounding noise does
        // not cause the vertices to be rewritten.
        fold[m] = relative.Identity(scale) ? Affine{} : relative;
        seen[m] = true;
      } else if (!fold[m].Near(relative, scale)) {
        Fail(other.file, node, "placed otherwise than in level 0, and unlike the mesh's other instances");
      }
    }
  }
  return folds;
}

// Turns the levels into one model: meshes from every level, but nodes and skins from level 0 only.
// A single level needs no comparison and gets one row of identity folds. Needs at least one level.
ImportedModel Convert(const std::vector<SourceModel>& levels, const ImportOptions& options) {
  const std::vector<std::vector<Affine>> folds =
      levels.size() > 1 ? CheckChain(levels) : std::vector<std::vector<Affine>>(1, std::vector<Affine>(levels[0].meshes.size()));
  ImportedModel model;
  std::vector<std::string> files;
  for (const SourceModel& level : levels) files.push_back(level.file);
  model.files = files;
  const SourceModel& first = levels[0];
  for (size_t m = 0; m < first.meshes.size(); ++m) {
    std::vector<const SourceMesh*> meshLevels;
    for (const SourceModel& level : levels) meshLevels.push_back(&level.meshes[m]);
    std::vector<const Affine*> meshFolds;
    // Points into folds, which stays unchanged until the meshes are done.
    for (size_t l = 0; l < levels.size(); ++l) meshFolds.push_back(&folds[l][m]);
    model.meshes.push_back(ConvertMesh(meshLevels, meshFolds, files, options, model.report));
  }
  // Without nodes the vector would be empty and have no first matrix to point at.
  if (!first.nodes.empty()) {
    std::vector<float4x4> world;
    for (const SourceNode& node : first.nodes) world.push_back(node.localToWorld);
    const std::vector<float4x4> mirrored =
        Mirrored(&world.data()->c0.x, static_cast<int32_t>(world.size()), options, first.file, "nodes");
    for (size_t n = 0; n < first.nodes.size(); ++n) {
      const SourceNode& node = first.nodes[n];
      model.nodes.push_back({node.name, node.mesh, node.skin, mirrored[n], Determinant3(mirrored[n]) < 0});
    }
  }
  for (size_t s = 0; s < first.skins.size(); ++s) {
    const SourceSkin& skin = first.skins[s];
    ImportedSkin out;
    out.joints = skin.joints;
    const int32_t count = static_cast<int32_t>(skin.joints.size());
    if (skin.inverseBindMatrices) {
      out.inverseBindMatrices = Mirrored(reinterpret_cast<const float*>(skin.inverseBindMatrices), count, options,
                                         first.file, "skin " + std::to_string(s));
    } else {
      // glTF defines missing inverse bind matrices as identities, one for each joint.
      out.inverseBindMatrices.assign(static_cast<size_t>(count), kIdentityMatrix);
    }
    model.skins.push_back(std::move(out));
  }
  // Must come last, because it combines the bounds of the finished meshes with the mirrored node
  // transforms.
  model.bounds = WorldBounds(model);
  return model;
}

}  // namespace

// Finds only attributes with an array of their own; positions, normals, the first UV set and skin
// data are kept elsewhere and give null. The pointer is valid as long as the streams vector is not
// changed.
const ImportedStream* ImportedMesh::Stream(std::string_view attribute) const {
  for (const ImportedStream& s : streams) {
    if (s.attribute == attribute) return &s;
  }
  return nullptr;
}

ImportedModel ImportModel(const std::string& path, const ImportOptions& options) {
  std::vector<SourceModel> levels;
  levels.push_back(Read(path, options));
  return Convert(levels, options);
}

ImportedModel ImportLodChain(const std::vector<std::string>& paths, const ImportOptions& options) {
  // Convert reads level 0 without checking, so an empty chain has to be refused here. The first
  // path becomes level 0, which the others are measured against.
  if (paths.empty()) throw MeshImportError("a LOD chain of no files");
  // Every file read and checked before the first conversion runs.
  std::vector<SourceModel> levels;
  for (const std::string& path : paths) levels.push_back(Read(path, options));
  return Convert(levels, options);
}

ImportedModel ImportGltfMemory(std::span<const uint8_t> bytes, const std::string& name, const ImportOptions& options) {
  std::vector<SourceModel> levels;
  // Memory has no file extension to go by, so the bytes are always read as glTF, never through
  // Assimp.
  levels.push_back(ReadGltfMemory(bytes.data(), bytes.size(), name, options));
  return Convert(levels, options);
}

}  // namespace skarp::host
