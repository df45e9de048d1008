// The importer against real models, judged by an oracle that shares no
// code with it: tinygltf's reading of each accessor decoded here by the
// glTF 2.0 rules (normalised integers as c / (2^n - 1), signed ones clamped
// at -1, sparse substitution, strips and fans expanded by
// glTF's own formulas), the engine's axis change applied (x negated,
// texture rows flipped, winding reversed), and compared with the converted
// bytes within the format's precision, under both CPU variants. Then the
// quantised file's geometry against the float original's, and LOD chains.
#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <unordered_map>

#include "import_models.h"
#include "integration/mesh_import.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using host::ImportedMesh;
using host::ImportedModel;

// --- the oracle's reading of a glTF file -------------------------------------------------

bool SkipImage(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
  // Reporting success without decoding lets a model load even when its textures are absent or
  // unreadable. The oracle reads geometry only.
  return true;
}

tinygltf::Model LoadModel(const std::string& path) {
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(&SkipImage, nullptr);
  tinygltf::Model model;
  std::string error, warning;
  // The length test comes first because size() - 4 would wrap around for a shorter path.
  const bool binary = path.size() > 4 && path.compare(path.size() - 4, 4, ".glb") == 0;
  const bool ok = binary ? loader.LoadBinaryFromFile(&model, &error, &warning, path)
                         : loader.LoadASCIIFromFile(&model, &error, &warning, path);
  // A failed load is recorded but does not stop here. The model is returned as it is, and the mesh
  // count comparison in Check then ends that model.
  EXPECT_TRUE(ok) << path << ": " << error;
  return model;
}

// Reads one component as a double, which holds every value of these types exactly. Signed
// normalised types have one value too many on the negative side: -128 / 127 is about -1.008 and is
// clamped to -1. The flag has no effect on 32-bit integers and floats.
double ReadComponent(const unsigned char* p, int componentType, bool normalized) {
  switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_BYTE: {
      const int8_t v = static_cast<int8_t>(*p);
      return normalized ? std::max(v / 127.0, -1.0) : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
      return normalized ? *p / 255.0 : *p;
    case TINYGLTF_COMPONENT_TYPE_SHORT: {
      int16_t v;
      // The bytes are copied out because p need not be aligned for the type, here and in the cases
      // below.
      std::memcpy(&v, p, 2);
      return normalized ? std::max(v / 32767.0, -1.0) : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return normalized ? v / 65535.0 : v;
    }
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case TINYGLTF_COMPONENT_TYPE_FLOAT: {
      float v;
      std::memcpy(&v, p, 4);
      return v;
    }
  }
  // An unknown type fails the test without ending it, and 0 stands in for the component.
  ADD_FAILURE() << "component type " << componentType;
  return 0;
}

// Every element of an accessor, components consecutive.
struct Decoded {
  int components = 0;
  int64_t count = 0;
  std::vector<double> values;
  // The index must be below count. The result points into values, so it is valid only while this
  // object lives unchanged.
  const double* Element(int64_t i) const { return &values[static_cast<size_t>(i * components)]; }
};

// Fills the values in two passes, the base elements first and the sparse ones over them. The order
// matters, since a sparse entry has to win over the element it replaces.
Decoded Decode(const tinygltf::Model& m, int index) {
  const tinygltf::Accessor& a = m.accessors.at(index);
  Decoded d;
  d.components = tinygltf::GetNumComponentsInType(a.type);
  d.count = static_cast<int64_t>(a.count);
  // Zeros are also the base that glTF prescribes for an accessor without a buffer view, so such an
  // accessor needs no case of its own.
  d.values.assign(static_cast<size_t>(d.count * d.components), 0.0);
  const int size = tinygltf::GetComponentSizeInBytes(a.componentType);
  // Decodes one element whose first byte is given and stores it as element i. Base and sparse
  // values share it and differ only in where the element lies.
  const auto fill = [&](const unsigned char* element, int64_t i) {
    for (int c = 0; c < d.components; ++c) {
      d.values[static_cast<size_t>(i * d.components + c)] = ReadComponent(element + c * size, a.componentType, a.normalized);
    }
  };
  if (a.bufferView >= 0) {
    const tinygltf::BufferView& view = m.bufferViews.at(a.bufferView);
    const unsigned char* base = m.buffers.at(view.buffer).data.data() + view.byteOffset + a.byteOffset;
    // ByteStride gives the view's own stride or, if it has none, the size of a packed element.
    const int stride = a.ByteStride(view);
    for (int64_t i = 0; i < d.count; ++i) fill(base + i * stride, i);
  }
  if (a.sparse.isSparse) {
    const auto& s = a.sparse;
    const tinygltf::BufferView& iv = m.bufferViews.at(s.indices.bufferView);
    const tinygltf::BufferView& vv = m.bufferViews.at(s.values.bufferView);
    const unsigned char* indices = m.buffers.at(iv.buffer).data.data() + iv.byteOffset + s.indices.byteOffset;
    const unsigned char* values = m.buffers.at(vv.buffer).data.data() + vv.byteOffset + s.values.byteOffset;
    const int indexSize = tinygltf::GetComponentSizeInBytes(s.indices.componentType);
    for (int k = 0; k < s.count; ++k) {
      const auto target = static_cast<int64_t>(ReadComponent(indices + k * indexSize, s.indices.componentType, false));
      // Sparse values are packed without a stride, so entry k begins k elements in. The cast comes
      // first so that the product is computed in 64 bits.
      fill(values + static_cast<int64_t>(k) * d.components * size, target);
    }
  }
  return d;
}

// The primitive's triangles by glTF's rules, wound as the file winds them.
std::vector<std::array<int64_t, 3>> Triangles(const tinygltf::Model& m, const tinygltf::Primitive& p, int64_t vertices) {
  std::vector<int64_t> v;
  if (p.indices >= 0) {
    const Decoded d = Decode(m, p.indices);
    // The indices come back from doubles without loss, since a double holds any 32-bit integer
    // exactly.
    v.assign(d.values.begin(), d.values.end());
  } else {
    // Without an index list the vertices are used in their order: 0, 1, 2 and so on.
    for (int64_t i = 0; i < vertices; ++i) v.push_back(i);
  }
  std::vector<std::array<int64_t, 3>> t;
  const int64_t n = static_cast<int64_t>(v.size());
  // tinygltf leaves the mode at -1 when the file gives none, and glTF's default is a triangle
  // list.
  if (p.mode == TINYGLTF_MODE_TRIANGLES || p.mode == -1) {
    for (int64_t i = 0; i + 2 < n; i += 3) t.push_back({v[i], v[i + 1], v[i + 2]});
  } else if (p.mode == TINYGLTF_MODE_TRIANGLE_STRIP) {
    // Each odd triangle swaps its last two corners so that the whole strip faces one way. Vertices
    // 0 to 3 give (0, 1, 2) and (1, 3, 2).
    for (int64_t i = 0; i + 2 < n; ++i) t.push_back({v[i], v[i + 1 + i % 2], v[i + 2 - i % 2]});
  } else if (p.mode == TINYGLTF_MODE_TRIANGLE_FAN) {
    // The shared corner comes last, as in glTF's formula. Five vertices give (1, 2, 0), (2, 3, 0)
    // and (3, 4, 0).
    for (int64_t i = 0; i + 2 < n; ++i) t.push_back({v[i + 1], v[i + 2], v[0]});
  }
  return t;
}

// A triangle by its smallest corner first, winding kept.
std::array<int64_t, 3> Rotated(std::array<int64_t, 3> t) {
  while (t[0] > t[1] || t[0] > t[2]) t = {t[1], t[2], t[0]};
  // Only the cyclic order is left to compare. (7, 2, 5) becomes (2, 5, 7), while the opposite
  // winding (7, 5, 2) becomes (2, 7, 5).
  return t;
}

// --- comparing ---------------------------------------------------------------------------

struct Coverage {
  // One object is handed to every ModelOracle of a test, so the counts add up over all files and
  // over both variants.
  int64_t streams = 0, values = 0;
  // Per attribute and source format, the largest difference from the
  // oracle, relative to the value where it exceeds 1.
  std::map<std::string, double> worst;

  void Note(const std::string& stream, double expected, float actual) {
    // A stream seen for the first time starts at 0, the value operator[] creates. Differences are
    // recorded before they are judged, so a value that fails is part of the printed maximum.
    double& w = worst[stream];
    w = std::max(w, std::fabs(expected - actual) / std::max(1.0, std::fabs(expected)));
  }
  void Print() const {
    for (const auto& [stream, difference] : worst) std::printf("  %-40s largest difference %.3g\n", stream.c_str(), difference);
  }
};

const char* ComponentTypeName(int type) {
  switch (type) {
    case TINYGLTF_COMPONENT_TYPE_BYTE: return "BYTE";
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: return "UNSIGNED_BYTE";
    case TINYGLTF_COMPONENT_TYPE_SHORT: return "SHORT";
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: return "UNSIGNED_SHORT";
    case TINYGLTF_COMPONENT_TYPE_FLOAT: return "FLOAT";
    default: return "other";
  }
}

float At(const uint8_t* bytes) {
  float v;
  // Vertex data is a plain byte array, so the float is copied out and not read through a cast
  // pointer.
  std::memcpy(&v, bytes, 4);
  return v;
}

// Float rounding of one decode and one flip or normalisation.
bool Close(double expected, float actual, double tolerance) {
  // The tolerance is absolute up to a magnitude of 1 and relative above it: 2.4e-7 allows 2.4e-5
  // at 100. A NaN on either side makes the comparison false and so fails.
  return std::fabs(expected - actual) <= tolerance * std::max(1.0, std::fabs(expected));
}

// Reads the file again by itself and walks it beside the import, pairing meshes, primitives and
// skins by their position. The import and the coverage are held by reference and must outlive the
// object.
class ModelOracle {
 public:
  ModelOracle(const std::string& path, const ImportedModel& imported, Coverage& coverage)
      : path_(path), m_(LoadModel(path)), imported_(imported), coverage_(coverage) {}

  // An ASSERT in one of the called methods returns only from that method, so the walk goes on to
  // the next primitive. Callers have to ask HasFatalFailure afterwards.
  void Check() {
    ASSERT_EQ(imported_.meshes.size(), m_.meshes.size()) << path_;
    for (size_t mesh = 0; mesh < m_.meshes.size(); ++mesh) {
      const ImportedMesh& out = imported_.meshes[mesh];
      ASSERT_EQ(out.ranges.size(), m_.meshes[mesh].primitives.size()) << path_;
      for (size_t p = 0; p < m_.meshes[mesh].primitives.size(); ++p) {
        SCOPED_TRACE(path_ + " mesh " + std::to_string(mesh) + " primitive " + std::to_string(p));
        Primitive(m_.meshes[mesh].primitives[p], out, out.ranges[p]);
      }
    }
    Skins();
  }

 private:
  // Attributes go three ways by name: position, normal and first texture coordinate are looked up
  // in the interleaved vertices, joints and weights are put aside until both are known, and the
  // rest are looked up as separate streams. Names with a leading underscore, glTF's mark for
  // application data, are passed over.
  void Primitive(const tinygltf::Primitive& p, const ImportedMesh& out, const host::ImportedRange& range) {
    const int64_t vertices = static_cast<int64_t>(m_.accessors.at(p.attributes.at("POSITION")).count);
    ASSERT_EQ(range.vertexCount, vertices);
    std::map<std::string, Decoded> joints;
    for (const auto& [name, index] : p.attributes) {
      const tinygltf::Accessor& a = m_.accessors.at(index);
      const Decoded d = Decode(m_, index);
      const bool quantised = a.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT;
      // For float sources the bound is about two units of float precision (2 * 1.19e-7), enough
      // for a single flip. Integer sources also go through a scaling and perhaps a normalisation,
      // so they get more room.
      const double tolerance = quantised ? 2e-6 : 2.4e-7;
      const std::string format = name + " " + ComponentTypeName(a.componentType) + (a.normalized ? " normalized" : "");
      ++coverage_.streams;
      if (name == "POSITION" || name == "NORMAL" || name == "TEXCOORD_0") {
        const int32_t offset = name == "POSITION" ? ImportedMesh::kPositionOffset
                               : name == "NORMAL" ? ImportedMesh::kNormalOffset
                                                  : ImportedMesh::kUvOffset;
        for (int64_t i = 0; i < vertices; ++i) {
          // All primitives of a mesh share one vertex buffer, in which this one begins at
          // baseVertex. With a base of 100, its vertex 2 is read from 102 * kStride plus the
          // attribute's offset.
          const uint8_t* vertex = out.vertices.data() + (range.baseVertex + i) * ImportedMesh::kStride + offset;
          // A copy, because Expect changes the element and may lengthen it. The comparison then
          // runs over the new size.
          std::vector<double> e(d.Element(i), d.Element(i) + d.components);
          Expect(name, e, quantised);
          for (int c = 0; c < static_cast<int>(e.size()); ++c) {
            coverage_.Note(format, e[c], At(vertex + 4 * c));
            ASSERT_TRUE(Close(e[c], At(vertex + 4 * c), tolerance))
                << name << " " << i << "[" << c << "]: " << e[c] << " expected, " << At(vertex + 4 * c) << " converted";
          }
          coverage_.values += static_cast<int64_t>(e.size());
        }
      } else if (name.rfind("JOINTS_", 0) == 0 || name.rfind("WEIGHTS_", 0) == 0) {
        // The key is the part before the underscore, so JOINTS_0 is kept as JOINTS.
        joints[name.substr(0, name.find('_'))] = d;
      } else if (name[0] != '_') {
        const host::ImportedStream* stream = out.Stream(name);
        ASSERT_NE(stream, nullptr) << name;
        for (int64_t i = 0; i < vertices; ++i) {
          std::vector<double> e(d.Element(i), d.Element(i) + d.components);
          // A three-component colour grows to four here, and the comparison then also covers the
          // alpha the importer had to add.
          Expect(name, e, quantised);
          for (int c = 0; c < static_cast<int>(e.size()); ++c) {
            const float actual = stream->values[static_cast<size_t>((range.baseVertex + i) * stream->components + c)];
            coverage_.Note(format, e[c], actual);
            ASSERT_TRUE(Close(e[c], actual, tolerance)) << name << " " << i << "[" << c << "]: " << e[c] << " expected, " << actual;
          }
          coverage_.values += static_cast<int64_t>(e.size());
        }
      }
    }
    // Skin needs both attributes at once, so it runs after the loop. Joints without weights would
    // make at() throw.
    if (joints.count("JOINTS")) Skin(joints.at("JOINTS"), joints.at("WEIGHTS"), out, range);
    Indices(p, out, range, vertices);
  }

  // The engine's value of a decoded element.
  static void Expect(const std::string& name, std::vector<double>& e, bool quantised) {
    if (name == "POSITION" || name == "NORMAL" || name == "TANGENT") {
      // Mirrors x. For a tangent only the direction changes, and its fourth component stays as the
      // file has it.
      e[0] = -e[0];
      // Decoded integers seldom have exactly unit length, so the expected direction is rescaled
      // over its first three components. Float directions are expected unchanged. The vector must
      // not be zero, or the division yields no number.
      if (name != "POSITION" && quantised) {
        const double length = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]);
        for (int c = 0; c < 3; ++c) e[c] /= length;
      }
    } else if (name.rfind("TEXCOORD_", 0) == 0) {
      // Turns the row direction round: 0.25 becomes 0.75.
      e[1] = 1 - e[1];
    } else if (name.rfind("COLOR_", 0) == 0 && e.size() == 3) {
      e.push_back(1.0);
    }
  }

  // Weights per joint, normalised: the records are sorted and rescaled, so
  // compare what each joint receives.
  void Skin(const Decoded& joints, const Decoded& weights, const ImportedMesh& out, const host::ImportedRange& range) {
    // Builds one total for each joint on both sides, which makes the order of the four slots
    // irrelevant. Joints (3, 3, 5, 0) with weights (0.5, 0.25, 0.25, 0) are expected as 0.75 for
    // joint 3 and 0.25 for joint 5.
    ++coverage_.streams;
    for (int64_t i = 0; i < range.vertexCount; ++i) {
      std::map<int64_t, double> expected, actual;
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += weights.Element(i)[k];
      for (int k = 0; k < 4; ++k) {
        // Slots of weight 0 are left out on both sides, since the joint number they carry has no
        // effect. Dividing by the sum makes the expected weights add up to 1 even if the file's do
        // not.
        if (weights.Element(i)[k] != 0) expected[static_cast<int64_t>(joints.Element(i)[k])] += weights.Element(i)[k] / sum;
      }
      const SkinWeight& w = out.skinWeights[static_cast<size_t>(range.baseVertex + i)];
      for (int k = 0; k < 4; ++k) {
        if (w.weights[k] != 0) actual[w.joints[k]] += w.weights[k];
        if (k > 0) ASSERT_GE(w.weights[k - 1], w.weights[k]) << "vertex " << i << ": weights not sorted";
      }
      // Equal sizes, together with finding each expected joint below, prove that both sides name
      // the same joints. A joint missing from actual would read as 0 there and fail the weight
      // check.
      ASSERT_EQ(expected.size(), actual.size()) << "vertex " << i;
      for (const auto& [joint, weight] : expected) {
        ASSERT_NEAR(actual[joint], weight, 1e-5) << "vertex " << i << " joint " << joint;
      }
      // Four joints and four weights for each vertex.
      coverage_.values += 8;
    }
  }

  // The expected triangles come from the file's own mode, so strips and fans must arrive as plain
  // lists. The converted indices are compared without adding baseVertex, which means they count
  // from the primitive's first vertex.
  void Indices(const tinygltf::Primitive& p, const ImportedMesh& out, const host::ImportedRange& range, int64_t vertices) {
    ++coverage_.streams;
    const auto triangles = Triangles(m_, p, vertices);
    ASSERT_EQ(range.indexCount, static_cast<int32_t>(3 * triangles.size()));
    // Reads the k-th index of this range, with k counted from its firstIndex, in whichever of the
    // two widths the mesh uses.
    const auto index = [&](int64_t k) -> int64_t {
      const uint8_t* at = out.indices.data() + (range.firstIndex + k) * out.indexSize;
      if (out.indexSize == 2) {
        uint16_t v;
        std::memcpy(&v, at, 2);
        return v;
      }
      uint32_t v;
      std::memcpy(&v, at, 4);
      return v;
    };
    for (size_t t = 0; t < triangles.size(); ++t) {
      const auto& [a, b, c] = triangles[t];
      // Mirroring one axis turns every triangle's front to the back, and exchanging two corners
      // turns it round again.
      const std::array<int64_t, 3> reversed = {a, c, b};
      const std::array<int64_t, 3> converted = {index(3 * t), index(3 * t + 1), index(3 * t + 2)};
      ASSERT_EQ(Rotated(converted), Rotated(reversed)) << "triangle " << t;
    }
    coverage_.values += 3 * static_cast<int64_t>(triangles.size());
  }

  // Inverse bind matrices mirrored on both sides: S M S with S = diag(-1, 1, 1, 1).
  void Skins() {
    ASSERT_EQ(imported_.skins.size(), m_.skins.size());
    for (size_t s = 0; s < m_.skins.size(); ++s) {
      // A skin without matrices stands for identity matrices in glTF, and there is nothing in the
      // file to compare with.
      if (m_.skins[s].inverseBindMatrices < 0) continue;
      const Decoded d = Decode(m_, m_.skins[s].inverseBindMatrices);
      ++coverage_.streams;
      for (size_t j = 0; j < m_.skins[s].joints.size(); ++j) {
        // Walks the matrix as 16 floats from its first element, which needs the four columns to
        // lie one after another. That is also glTF's order, so element k has row k % 4 and column
        // k / 4.
        const float* actual = &imported_.skins[s].inverseBindMatrices[j].c0.x;
        for (int k = 0; k < 16; ++k) {
          const int row = k % 4, column = k / 4;
          // The sign changes where exactly one of row and column is 0. The x translation at k = 12
          // (row 0, column 3) is negated, while k = 0 is mirrored twice and stays.
          const double sign = ((row == 0) != (column == 0)) ? -1 : 1;
          // A change of sign does not round, so the match has to be exact.
          ASSERT_EQ(actual[k], static_cast<float>(sign * d.Element(static_cast<int64_t>(j))[k]))
              << "skin " << s << " joint " << j << " element " << k;
        }
      }
    }
  }

  std::string path_;
  tinygltf::Model m_;
  const ImportedModel& imported_;
  Coverage& coverage_;
};

// The models: packaged glTF files as they are, and gltfpack's quantised
// forms (16-bit positions as integers or normalised, 8-bit normalised
// normals, 16-bit normalised texture coordinates, 8-bit weights).
std::vector<std::string> OracleModels() {
  // Entries may be empty strings where a model or its packed form is not available. The caller has
  // to skip them.
  std::vector<std::string> models;
  for (const char* m :
       {"2CylinderEngine-glTF-Binary/2CylinderEngine.glb", "BoxTextured-glTF/BoxTextured.gltf",
        "BoxTextured-glTF-Binary/BoxTextured.glb", "BoxTextured-glTF-Embedded/BoxTextured.gltf",
        "BoxTexcoords-glTF/boxTexcoords.gltf", "simple_skin/simple_skin.gltf",
        "glTF-Sample-Models/AnimatedMorphCube-glTF/AnimatedMorphCube.gltf", "ClearCoat-glTF/ClearCoatTest.gltf",
        "textureTransform/TextureTransformTest.gltf", "issue_3269/texcoord_crash.gltf", "cameras/Cameras.gltf"}) {
    models.push_back(PackagedModel(kAssimpModels + m));
  }
  // Strips, fans and lists, with and without 8-, 16- and 32-bit index lists.
  for (const char* n : {"04", "05", "06", "11", "12", "13", "14", "15"}) {
    models.push_back(PackagedModel(kAssimpModels + "glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_" + n + ".gltf"));
  }
  const std::string engine = PackagedModel(kAssimpModels + "2CylinderEngine-glTF-Binary/2CylinderEngine.glb");
  // The second argument names the packed copy and the third holds gltfpack's options. The later
  // geometry and LOD tests ask for the engine's copy with the same name and options.
  models.push_back(Gltfpack(engine, "engine-q", ""));
  models.push_back(Gltfpack(engine, "engine-vpn", "-vpn"));
  models.push_back(Gltfpack(PackagedModel(kAssimpModels + "simple_skin/simple_skin.gltf"), "simple-skin-q", ""));
  models.push_back(Gltfpack(PackagedModel(kAssimpModels + "BoxTextured-glTF/BoxTextured.gltf"), "box-textured-q", ""));
  models.push_back(Gltfpack(PackagedModel(kAssimpModels + "ClearCoat-glTF/ClearCoatTest.gltf"), "clearcoat-q", ""));
  models.push_back(Gltfpack(PackagedModel(kGlmarkModels + "bunny.obj"), "bunny-q", ""));
  return models;
}

TEST(MeshImportOracle, EveryStreamOfRealModelsMatchesTheGltfRulesUnderBothVariants) {
  Coverage coverage;
  int64_t checkedModels = 0;
  for (const std::string& path : OracleModels()) {
    if (path.empty()) continue;
    std::vector<std::vector<uint8_t>> bytes;
    for (Variant variant : Variants()) {
      SCOPED_TRACE(path + " " + host::VariantName(variant));
      const ImportedModel model = host::ImportModel(path, {.variant = variant});
      ModelOracle(path, model, coverage).Check();
      // A fatal failure inside Check ended only the method it happened in. Without this line the
      // test would go on and repeat the failure for every further model.
      if (HasFatalFailure()) return;
      // The variants agree byte for byte.
      std::vector<uint8_t> all;
      // Vertices and indices of all meshes are joined into one sequence for each variant, to be
      // compared as a whole after the inner loop. The additional streams and the skin weights are
      // not part of it.
      for (const ImportedMesh& mesh : model.meshes) {
        all.insert(all.end(), mesh.vertices.begin(), mesh.vertices.end());
        all.insert(all.end(), mesh.indices.begin(), mesh.indices.end());
      }
      bytes.push_back(std::move(all));
      ++checkedModels;
    }
    for (size_t v = 1; v < bytes.size(); ++v) EXPECT_EQ(bytes[v], bytes[0]) << path;
  }
  std::printf("oracle: %lld model imports, %lld streams, %lld values\n", static_cast<long long>(checkedModels),
              static_cast<long long>(coverage.streams), static_cast<long long>(coverage.values));
  coverage.Print();
}

// --- every format glTF allows, one attribute at a time ---------------------------------------------

// The real models use only some of the formats glTF allows (no quantised
// tangents, no colours, no signed or 8-bit positions); a file of 36
// vertices (twelve triangles without an index list) carries one attribute
// in each allowed format, at a stride four bytes wider than its element
// (so the packed entries' gather runs too), its bytes random but for
// values glTF forbids (non-finite positions, zero normals and tangents).
TEST(MeshImportOracle, EveryAllowedAttributeFormatMatchesTheGltfRules) {
  struct Format {
    const char* attribute;
    int componentType;
    bool normalized;
    const char* type;
  };
  // These are glTF's componentType codes, as they have to appear in the written JSON.
  constexpr int kByte = 5120, kUByte = 5121, kShort = 5122, kUShort = 5123, kFloat = 5126;
  // The float position must stay the first entry, since floatPosition below is taken from
  // formats[0].
  const Format formats[] = {
      {"POSITION", kFloat, false, "VEC3"},   {"POSITION", kByte, false, "VEC3"},   {"POSITION", kUByte, false, "VEC3"},
      {"POSITION", kShort, false, "VEC3"},   {"POSITION", kUShort, false, "VEC3"}, {"POSITION", kByte, true, "VEC3"},
      {"POSITION", kUByte, true, "VEC3"},    {"POSITION", kShort, true, "VEC3"},   {"POSITION", kUShort, true, "VEC3"},
      {"NORMAL", kFloat, false, "VEC3"},     {"NORMAL", kByte, true, "VEC3"},      {"NORMAL", kShort, true, "VEC3"},
      {"TANGENT", kFloat, false, "VEC4"},    {"TANGENT", kByte, true, "VEC4"},     {"TANGENT", kShort, true, "VEC4"},
      {"TEXCOORD_0", kFloat, false, "VEC2"}, {"TEXCOORD_0", kUByte, true, "VEC2"}, {"TEXCOORD_0", kUShort, true, "VEC2"},
      {"TEXCOORD_1", kByte, true, "VEC2"},   {"TEXCOORD_1", kShort, true, "VEC2"}, {"TEXCOORD_1", kUByte, false, "VEC2"},
      {"TEXCOORD_1", kByte, false, "VEC2"},  {"TEXCOORD_1", kUShort, false, "VEC2"}, {"TEXCOORD_1", kShort, false, "VEC2"},
      {"COLOR_0", kFloat, false, "VEC3"},    {"COLOR_0", kUByte, true, "VEC3"},    {"COLOR_0", kUShort, true, "VEC3"},
      {"COLOR_0", kFloat, false, "VEC4"},    {"COLOR_0", kUByte, true, "VEC4"},    {"COLOR_0", kUShort, true, "VEC4"},
  };
  constexpr int kVertices = 36;
  uint32_t seed = 12345;
  // The arithmetic wraps modulo 2^32, and the fixed seed gives the same bytes in every run. The
  // lowest eight bits are dropped because in a generator of this kind they repeat after short
  // periods.
  const auto random = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  Coverage coverage;
  const std::filesystem::path directory = std::filesystem::path(SKARP_BINARY_DIR) / "import-models" / "formats";
  std::filesystem::create_directories(directory);
  int files = 0;
  // Puts the pieces together into a .gltf and its .bin. The text in extra lands inside the node
  // object, before the template closes the node and the list, so it may add members or, as the
  // skins below do, close the node itself and open another list that the template then closes.
  const auto write = [&](const std::string& name, const std::vector<std::string>& attributes,
                         const std::vector<std::string>& accessors, const std::vector<std::string>& views,
                         const std::vector<uint8_t>& bin, const std::string& extra) {
    std::string json = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0)" + extra +
                       R"(}],"meshes":[{"primitives":[{"attributes":{)";
    for (size_t k = 0; k < attributes.size(); ++k) json += (k ? "," : "") + attributes[k];
    json += R"(}}]}],"accessors":[)";
    for (size_t k = 0; k < accessors.size(); ++k) json += (k ? "," : "") + accessors[k];
    json += R"(],"bufferViews":[)";
    for (size_t k = 0; k < views.size(); ++k) json += (k ? "," : "") + views[k];
    json += R"(],"buffers":[{"byteLength":)" + std::to_string(bin.size()) + R"(,"uri":")" + name + R"(.bin"}]})";
    std::ofstream(directory / (name + ".bin"), std::ios::binary).write(reinterpret_cast<const char*>(bin.data()), bin.size());
    std::ofstream(directory / (name + ".gltf")) << json;
    return (directory / (name + ".gltf")).string();
  };
  // One stream's view and accessor, appended to the file being built.
  const auto stream = [&](const Format& f, std::vector<std::string>& attributes, std::vector<std::string>& accessors,
                          std::vector<std::string>& views, std::vector<uint8_t>& bin) {
    const int size = f.componentType == kFloat ? 4 : (f.componentType == kShort || f.componentType == kUShort) ? 2 : 1;
    // The fourth character of VEC2, VEC3 or VEC4 is the number of components.
    const int components = f.type[3] - '0';
    // Four bytes of gap are added and the result is rounded up to a multiple of 4, as glTF asks of
    // vertex strides. Three bytes give 8, and three floats give 12 + 4 = 16.
    const int element = size * components, stride = (element + 4 + 3) / 4 * 4;
    // Each stream fills whole strides, all multiples of 4, so the next one starts aligned as well.
    const size_t offset = bin.size();
    bin.resize(offset + static_cast<size_t>(stride) * kVertices);
    const bool direction = !std::strcmp(f.attribute, "NORMAL") || !std::strcmp(f.attribute, "TANGENT");
    for (int i = 0; i < kVertices; ++i) {
      for (int c = 0; c < components; ++c) {
        uint8_t* p = bin.data() + offset + i * stride + c * size;
        if (size == 4) {
          // Floats run from -2 to 2 in steps of a thousandth, which keeps them finite. Weights are
          // drawn again between 0 and 1, and a tangent's fourth component is 1 or -1, its
          // handedness.
          float v = static_cast<float>(random() % 4001) / 1000.0f - 2.0f;
          if (!std::strcmp(f.attribute, "WEIGHTS_0")) v = static_cast<float>(random() % 1001) / 1000.0f;
          if (direction && c == 3) v = random() % 2 ? 1.0f : -1.0f;
          std::memcpy(p, &v, 4);
        } else {
          const uint32_t bits = random();
          std::memcpy(p, &bits, size);
          // One component away from zero is enough, so only x is looked at. The test is on its
          // highest byte: a 16-bit x with 0 there is raised to at least 0x2000, or 8192, which
          // also avoids directions too short to normalise well.
          if (direction && c == 0 && (p[size - 1] == 0 || p[size - 1] == 0x80)) p[size - 1] = 0x20;  // never a zero vector
        }
      }
    }
    views.push_back(R"({"buffer":0,"byteOffset":)" + std::to_string(offset) + R"(,"byteLength":)" +
                    std::to_string(stride * kVertices) + R"(,"byteStride":)" + std::to_string(stride) + "}");
    // The order of the three push_backs counts. The accessor names the view just added by its
    // index, and the attribute then names the accessor just added.
    accessors.push_back(R"({"bufferView":)" + std::to_string(views.size() - 1) + R"(,"componentType":)" +
                        std::to_string(f.componentType) + R"(,"count":)" + std::to_string(kVertices) + R"(,"type":")" +
                        f.type + "\"" + (f.normalized ? R"(,"normalized":true)" : "") + "}");
    attributes.push_back("\"" + std::string(f.attribute) + "\":" + std::to_string(accessors.size() - 1));
  };
  const Format floatPosition = formats[0];
  std::vector<std::string> paths;
  for (const Format& f : formats) {
    std::vector<std::string> attributes, accessors, views;
    std::vector<uint8_t> bin;
    // glTF geometry needs positions, so any other attribute is accompanied by plain float ones. A
    // position format is written alone, because a primitive can have only one POSITION.
    if (std::strcmp(f.attribute, "POSITION") != 0) stream(floatPosition, attributes, accessors, views, bin);
    stream(f, attributes, accessors, views, bin);
    paths.push_back(write("format-" + std::to_string(files++), attributes, accessors, views, bin, ""));
  }
  // Skins: joints of 8 and 16 bits with weights of every kind, a skin of 256 joints.
  for (int joints : {kUByte, kUShort}) {
    for (auto [weights, normalized] : {std::pair{kFloat, false}, {kUByte, true}, {kUShort, true}}) {
      std::vector<std::string> attributes, accessors, views;
      std::vector<uint8_t> bin;
      stream(floatPosition, attributes, accessors, views, bin);
      // Taken before the joints are appended, so that their bytes can be found again below.
      const size_t jointsAt = bin.size();
      stream({"JOINTS_0", joints, false, "VEC4"}, attributes, accessors, views, bin);
      if (joints == kUShort) {
        for (int i = 0; i < kVertices; ++i) {
          // Four 16-bit joints take 8 bytes at a stride of 12. Clearing the high byte of each
          // keeps the numbers within the skin's 256 joints; 8-bit joints are in range by their
          // type.
          for (int c = 0; c < 4; ++c) bin[jointsAt + i * 12 + 2 * c + 1] = 0;  // below 256
        }
      }
      stream({"WEIGHTS_0", weights, normalized, "VEC4"}, attributes, accessors, views, bin);
      std::string nodes;
      // Every joint refers to the file's only node. The length of the list is what counts, as it
      // makes each joint number up to 255 valid.
      for (int j = 0; j < 256; ++j) nodes += std::string(j ? "," : "") + "0";
      // The extra text closes the node and its list and opens a skin, leaving the skin object and
      // its list for the template's own closing brackets.
      paths.push_back(write("format-" + std::to_string(files++), attributes, accessors, views, bin,
                            R"(,"skin":0}],"skins":[{"joints":[)" + nodes + "]"));
    }
  }
  for (const std::string& path : paths) {
    for (Variant variant : Variants()) {
      SCOPED_TRACE(path + " " + host::VariantName(variant));
      const ImportedModel model = host::ImportModel(path, {.variant = variant});
      ModelOracle(path, model, coverage).Check();
      if (HasFatalFailure()) return;
    }
  }
  std::printf("formats: %zu files, %lld streams, %lld values\n", paths.size(), static_cast<long long>(coverage.streams),
              static_cast<long long>(coverage.values));
  coverage.Print();
}

// --- quantised against float ----------------------------------------------------------------

struct WorldVertex {
  float p[3];
  float n[3];
};

// Every vertex of every instance, placed in the world by its node.
std::vector<WorldVertex> WorldVertices(const ImportedModel& model) {
  std::vector<WorldVertex> out;
  // A mesh placed by two nodes contributes its vertices twice, once at each place.
  for (const host::ImportedNode& node : model.nodes) {
    const float4x4& m = node.localToWorld;
    const ImportedMesh& mesh = model.meshes[node.mesh];
    // Normals go through the cofactor matrix (the inverse transpose up to scale).
    const float a[3][3] = {{m.c0.x, m.c1.x, m.c2.x}, {m.c0.y, m.c1.y, m.c2.y}, {m.c0.z, m.c1.z, m.c2.z}};
    float cof[3][3];
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        // Taking the next two rows and columns cyclically gives each cofactor with its sign built
        // in. For r = c = 0 this is a11 * a22 - a12 * a21.
        cof[r][c] = a[(r + 1) % 3][(c + 1) % 3] * a[(r + 2) % 3][(c + 2) % 3] - a[(r + 1) % 3][(c + 2) % 3] * a[(r + 2) % 3][(c + 1) % 3];
      }
    }
    // Expansion along the first row, reusing the cofactors. Only its sign is used.
    const float det = a[0][0] * cof[0][0] + a[0][1] * cof[0][1] + a[0][2] * cof[0][2];
    for (int32_t i = 0; i < mesh.vertexCount; ++i) {
      const uint8_t* v = mesh.vertices.data() + static_cast<size_t>(i) * ImportedMesh::kStride;
      // The offsets 0 and 12 are written out here, so they must agree with the importer's vertex
      // layout.
      const float x = At(v), y = At(v + 4), z = At(v + 8), nx = At(v + 12), ny = At(v + 16), nz = At(v + 20);
      WorldVertex w;
      w.p[0] = m.c0.x * x + m.c1.x * y + m.c2.x * z + m.c3.x;
      w.p[1] = m.c0.y * x + m.c1.y * y + m.c2.y * z + m.c3.y;
      w.p[2] = m.c0.z * x + m.c1.z * y + m.c2.z * z + m.c3.z;
      float len = 0;
      for (int r = 0; r < 3; ++r) {
        // The cofactor matrix is the inverse transpose times the determinant. For a mirroring node
        // the determinant is negative and would turn every normal round, so the sign is taken out
        // again.
        w.n[r] = (cof[r][0] * nx + cof[r][1] * ny + cof[r][2] * nz) * (det < 0 ? -1.0f : 1.0f);
        len += w.n[r] * w.n[r];
      }
      for (float& c : w.n) c /= std::sqrt(len);
      out.push_back(w);
    }
  }
  return out;
}

// Every vertex of the quantised import lies within one position step of a
// vertex of the float import, and (with normals) one of those faces within
// three degrees of it; the world-space extremes agree within a step.
void ExpectSameGeometry(const ImportedModel& floats, const ImportedModel& q, const char* name, bool normals) {
  // One position step: the dequantising node's scale.
  const float4x4& placement = q.nodes.at(0).localToWorld;
  // The length of the first column is the scale along x, whatever rotation the node also holds.
  // The node of the first instance stands for all, so the models compared here need one common,
  // uniform step.
  const float step = std::sqrt(placement.c0.x * placement.c0.x + placement.c0.y * placement.c0.y + placement.c0.z * placement.c0.z);
  ASSERT_GT(step, 0);
  const std::vector<WorldVertex> reference = WorldVertices(floats), tested = WorldVertices(q);
  // A grid of cells one step wide over the original's vertices.
  const auto cell = [&](const float* p, int dx, int dy, int dz) {
    // floor, unlike a cast, rounds negative numbers down too, so the cells on both sides of zero
    // have the same width: -0.5 steps falls into cell -1, not 0.
    const auto c = [&](float v, int d) { return static_cast<int64_t>(std::floor(v / step)) + d; };
    // Three cell numbers are mixed into one key. Different cells may share a key, which only
    // brings in further candidates that the distance test then drops.
    return (c(p[0], dx) * 73856093) ^ (c(p[1], dy) * 19349663) ^ (c(p[2], dz) * 83492791);
  };
  std::unordered_multimap<int64_t, int32_t> grid;
  for (size_t i = 0; i < reference.size(); ++i) grid.insert({cell(reference[i].p, 0, 0, 0), static_cast<int32_t>(i)});
  double worstDistance = 0, worstAngle = 0;
  for (const WorldVertex& v : tested) {
    double best = INFINITY, bestAngle = 180;
    // Two points at most one step apart differ by at most one cell on each axis, so these 27 cells
    // hold every original that can qualify.
    for (int dx = -1; dx <= 1; ++dx) {
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dz = -1; dz <= 1; ++dz) {
          const auto [first, last] = grid.equal_range(cell(v.p, dx, dy, dz));
          for (auto it = first; it != last; ++it) {
            const WorldVertex& r = reference[it->second];
            const double d = std::hypot(v.p[0] - r.p[0], v.p[1] - r.p[1], v.p[2] - r.p[2]);
            if (d > step) continue;
            best = std::min(best, d);
            // Both normals have unit length, so the dot product is the cosine. Rounding can lift
            // it slightly above 1, where acos gives no number, hence the clamp.
            const double cosine = v.n[0] * r.n[0] + v.n[1] * r.n[1] + v.n[2] * r.n[2];
            // The smallest angle is kept apart from the smallest distance and may come from
            // another original. At a hard edge several vertices share a position but not a normal,
            // and any of them may be the right partner.
            bestAngle = std::min(bestAngle, std::acos(std::clamp(cosine, -1.0, 1.0)) * 180 / M_PI);
          }
        }
      }
    }
    // If no original was near enough, best is still infinite and fails here.
    ASSERT_LE(best, step) << "a quantised vertex with no original within one step (" << step << ")";
    worstDistance = std::max(worstDistance, best);
    worstAngle = std::max(worstAngle, bestAngle);
  }
  if (normals) EXPECT_LE(worstAngle, 3.0) << "normals more than 3 degrees off";
  std::printf("quantised %s: %zu vertices, worst position %.3g steps, worst normal %.2f degrees\n", name, tested.size(),
              worstDistance / step, normals ? worstAngle : 0.0);
  // The world-space extremes agree within a step.
  for (int axis = 0; axis < 3; ++axis) {
    // The search above goes from the quantised vertices to the originals only, so it would not
    // notice a part that is gone. Comparing the extremes catches this where the part reaches the
    // bounds.
    const auto extreme = [&](const std::vector<WorldVertex>& vertices, bool high) {
      float e = high ? -INFINITY : INFINITY;
      for (const WorldVertex& v : vertices) e = high ? std::max(e, v.p[axis]) : std::min(e, v.p[axis]);
      return e;
    };
    EXPECT_NEAR(extreme(tested, false), extreme(reference, false), step) << "axis " << axis;
    EXPECT_NEAR(extreme(tested, true), extreme(reference, true), step) << "axis " << axis;
  }
}

TEST(MeshImportOracle, QuantisedEngineKeepsTheFloatOriginalsGeometry) {
  const std::string original = PackagedModel(kAssimpModels + "2CylinderEngine-glTF-Binary/2CylinderEngine.glb");
  const std::string quantised = Gltfpack(original, "engine-q", "");
  if (original.empty() || quantised.empty()) return;
  ExpectSameGeometry(host::ImportModel(original), host::ImportModel(quantised), "engine", true);
}

// The OBJ read through assimp (floats) against gltfpack's quantised glTF of
// the same file read through tinygltf: two readers, one geometry.
TEST(MeshImportOracle, BunnyThroughAssimpKeepsTheGeometryOfItsQuantisedGltf) {
  const std::string original = PackagedModel(kGlmarkModels + "bunny.obj");
  const std::string quantised = Gltfpack(original, "bunny-q", "");
  if (original.empty() || quantised.empty()) return;
  // The last argument leaves the normals out of the judgement; only positions and extremes are
  // compared.
  ExpectSameGeometry(host::ImportModel(original), host::ImportModel(quantised), "bunny", false);
}

// --- LOD chains ----------------------------------------------------------------------------

void ExpectChain(const ImportedModel& model, int32_t levels) {
  for (const ImportedMesh& mesh : model.meshes) {
    ASSERT_EQ(mesh.lodLevels, levels);
    // The levels of one submesh lie side by side, so level l of submesh s is range s * levels + l.
    // With three levels, level 2 of submesh 1 is range 5.
    ASSERT_EQ(static_cast<int32_t>(mesh.ranges.size()), mesh.subMeshCount * levels);
    for (int32_t s = 0; s < mesh.subMeshCount; ++s) {
      for (int32_t l = 0; l < levels; ++l) {
        const host::ImportedRange& r = mesh.ranges[s * levels + l];
        // Equal counts are allowed, since a small part may not get any simpler from one level to
        // the next.
        if (l > 0) EXPECT_LE(r.indexCount, mesh.ranges[s * levels + l - 1].indexCount) << mesh.name << " level " << l;
        for (int32_t k = 0; k < r.indexCount; ++k) {
          const uint8_t* at = mesh.indices.data() + static_cast<size_t>(r.firstIndex + k) * mesh.indexSize;
          // Starts at zero because a two-byte index fills only the low half of it.
          uint32_t index = 0;
          std::memcpy(&index, at, mesh.indexSize);
          // Indices count from the range's own first vertex, so the limit is its vertexCount and
          // not that of the whole mesh.
          ASSERT_LT(index, static_cast<uint32_t>(r.vertexCount)) << mesh.name << " level " << l;
        }
      }
    }
  }
}

TEST(MeshImportOracle, SimplifiedCopiesFormOneLodChain) {
  const std::string engine = PackagedModel(kAssimpModels + "2CylinderEngine-glTF-Binary/2CylinderEngine.glb");
  // The files are listed from the finest to the coarsest, which is the order of the levels. The
  // ratios 0.5 and 0.2 are gltfpack's targets for the share of triangles kept.
  const std::vector<std::string> chain = {Gltfpack(engine, "engine-noq", "-noq"), Gltfpack(engine, "engine-noq-50", "-noq -si 0.5"),
                                          Gltfpack(engine, "engine-noq-20", "-noq -si 0.2")};
  // A chain is only built when all its files are there, so a single empty path ends the test.
  if (std::count(chain.begin(), chain.end(), "")) return;
  const ImportedModel model = host::ImportLodChain(chain);
  ExpectChain(model, 3);
  // ExpectChain accepts equal counts for a single submesh. Summed over the model, each level must
  // have strictly fewer triangles than the one before.
  int64_t triangles[3] = {0, 0, 0};
  for (const host::PrimitiveReport& p : model.report) triangles[p.level] += p.triangles;
  EXPECT_LT(triangles[1], triangles[0]);
  EXPECT_LT(triangles[2], triangles[1]);
  std::printf("engine chain: %lld, %lld, %lld triangles\n", static_cast<long long>(triangles[0]),
              static_cast<long long>(triangles[1]), static_cast<long long>(triangles[2]));
}

// gltfpack's quantised files keep their dequantisation in the nodes, and a
// simplified copy has bounds (so a dequantisation) of its own: each level's
// vertices are carried into level 0's space. Simplification keeps a subset
// of the vertices, so every level lies within level 0's box.
TEST(MeshImportOracle, QuantisedSimplifiedCopiesFormOneLodChainInLevelZerosSpace) {
  const std::string engine = PackagedModel(kAssimpModels + "2CylinderEngine-glTF-Binary/2CylinderEngine.glb");
  const std::vector<std::string> chain = {Gltfpack(engine, "engine-q", ""), Gltfpack(engine, "engine-q-50", "-si 0.5"),
                                          Gltfpack(engine, "engine-q-20", "-si 0.2")};
  if (std::count(chain.begin(), chain.end(), "")) return;
  for (Variant variant : Variants()) {
    SCOPED_TRACE(host::VariantName(variant));
    const ImportedModel model = host::ImportLodChain(chain, {.variant = variant});
    ExpectChain(model, 3);
    for (const ImportedMesh& mesh : model.meshes) {
      float lo[3][3], hi[3][3];
      for (int l = 0; l < 3; ++l) {
        // Infinite starting bounds make the first vertex set both ends. The first index is the
        // level and the second the axis.
        for (int c = 0; c < 3; ++c) lo[l][c] = INFINITY, hi[l][c] = -INFINITY;
        for (int32_t s = 0; s < mesh.subMeshCount; ++s) {
          const host::ImportedRange& r = mesh.ranges[s * 3 + l];
          // The vertices of one level are gathered over all submeshes, giving one box for each
          // level of the mesh.
          for (int32_t v = r.baseVertex; v < r.baseVertex + r.vertexCount; ++v) {
            float p[3];
            std::memcpy(p, mesh.vertices.data() + static_cast<size_t>(v) * ImportedMesh::kStride, sizeof p);
            for (int c = 0; c < 3; ++c) lo[l][c] = std::min(lo[l][c], p[c]), hi[l][c] = std::max(hi[l][c], p[c]);
          }
        }
      }
      for (int l = 1; l < 3; ++l) {
        for (int c = 0; c < 3; ++c) {
          // One percent of level 0's extent allows for the coarser rounding of the copies, and the
          // constant keeps some room on an axis where the mesh is flat. An extent of 50 gives
          // 0.501.
          const float slack = 0.01f * (hi[0][c] - lo[0][c]) + 1e-3f;
          EXPECT_GE(lo[l][c], lo[0][c] - slack) << mesh.name << " level " << l << " axis " << c;
          EXPECT_LE(hi[l][c], hi[0][c] + slack) << mesh.name << " level " << l << " axis " << c;
        }
      }
    }
  }
}

TEST(MeshImportOracle, AsteroidDetailLevelsFormOneLodChainThroughAssimp) {
  const std::string high = PackagedModel(kGlmarkModels + "asteroid-high.3ds"), low = PackagedModel(kGlmarkModels + "asteroid-low.3ds");
  if (high.empty() || low.empty()) return;
  // The detailed file has to come first to become level 0.
  const ImportedModel model = host::ImportLodChain({high, low});
  ExpectChain(model, 2);
  ASSERT_EQ(model.meshes.size(), 1u);
  // With two levels, ranges 0 and 1 are both levels of the first submesh, so this compares like
  // with like, and strictly.
  EXPECT_LT(model.meshes[0].ranges[1].indexCount, model.meshes[0].ranges[0].indexCount);
}

TEST(MeshImportOracle, ChainsOfUnlikeModelsAreRefusedBeforeAnyConversion) {
  const std::string box = PackagedModel(kAssimpModels + "BoxTextured-glTF/BoxTextured.gltf");
  const std::string engine = PackagedModel(kAssimpModels + "2CylinderEngine-glTF-Binary/2CylinderEngine.glb");
  if (box.empty() || engine.empty()) return;
  try {
    host::ImportLodChain({engine, box});
    // Reached only when the import did not throw. Without it the test would pass in silence.
    FAIL() << "a chain of unlike models imported";
  } catch (const host::MeshImportError& error) {
    // Only a fragment of the message is matched, so that the refusal is tied to the differing
    // meshes and not to some other import error.
    EXPECT_NE(std::string(error.what()).find("meshes where"), std::string::npos) << error.what();
  }
}

}  // namespace
}  // namespace skarp::test
