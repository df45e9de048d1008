// Bad files end in one line naming the file, the mesh and the fault, and
// nothing else: every broken model of assimp-testmodels' glTF 2 set, a
// small file of this test's altered one fault at a time (accessors past
// their buffers, strides under the element, indices past the vertices,
// counts that overflow, NaN and infinite positions, ...), and truncated or
// altered copies of a real .glb. No conversion job runs for a refused file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "import_models.h"
#include "integration/mesh_import.h"
#include "test_support.h"

namespace skarp::test {
namespace {

using host::ImportModel;
using host::MeshImportError;

// The message of the import's error, or "" when it imported.
std::string ImportError(const std::string& path, const host::ImportOptions& options = {}) {
  // Only MeshImportError becomes a message. Any other exception escapes and fails the test, so an
  // import that breaks in an unplanned way does not pass for a refusal.
  try {
    ImportModel(path, options);
    return "";
  } catch (const MeshImportError& error) {
    return error.what();
  }
}

// rfind with start position 0 can match only at the very beginning, so it tests for the prefix
// "file: ". An empty fault is found in any message, which leaves just the first three checks. All
// are EXPECTs, so a failing case does not stop the cases after it.
void ExpectOneLine(const std::string& message, const std::string& file, const std::string& fault) {
  EXPECT_FALSE(message.empty()) << file << " imported";
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  EXPECT_EQ(message.rfind(file + ": ", 0), 0u) << message;
  EXPECT_NE(message.find(fault), std::string::npos) << message << "\n(expected to name: " << fault << ")";
}

TEST(MeshImportErrors, BrokenPackagedModelsEndInOneLine) {
  // The file, and what the line must name.
  const std::pair<const char*, const char*> cases[] = {
      {"IndexOutOfRange/IndexOutOfRange.gltf", "mesh 'Mesh' primitive 0: index 255 at position 0 is past the 24 vertices"},
      {"IndexOutOfRange/AllIndicesOutOfRange.gltf", "mesh 'Mesh' primitive 0: index 65535"},
      {"BoxWithInfinites-glTF-Binary/BoxWithInfinites.glb", "mesh 'Mesh' primitive 0: POSITION 0 is (-inf"},
      {"IncorrectVertexArrays/Cube.gltf", "mesh 'TruncatedCube' primitive 0: 35 vertices for a triangle list"},
      {"MissingBin/BoxTextured.gltf", "BoxTextured0.bin"},
      {"wrongTypes/badArray.gltf", "mesh 'Mesh': no primitives"},
      {"SchemaFailures/sceneWrongType.gltf", "BoxTextured0.bin"},
      {"RecursiveNodes/RecursiveNodes.gltf", "node 0: reached twice"},
      {"TestNoRootNode/NoScene.gltf", "asset: scene 0 does not exist"},
      {"draco/2CylinderEngine.gltf", "accessor[0] invalid bufferView"},
      {"glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_00.gltf", "mode POINTS"},
      {"glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_01.gltf", "mode LINES"},
      {"glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_02.gltf", "mode LINE_LOOP"},
      {"glTF-Asset-Generator/Mesh_PrimitiveMode/Mesh_PrimitiveMode_03.gltf", "mode LINE_STRIP"},
  };
  TestHost& host = TheHost();
  // Drops aborts recorded by earlier tests in the same process, so that the check after the loop
  // sees only what these imports raise.
  host.messages.TakeAborts();
  for (const auto& [file, fault] : cases) {
    const std::string path = PackagedModel(kAssimpModels + file);
    // An empty path stands for a model that is not available here. It is skipped and does not
    // count as a failure.
    if (path.empty()) continue;
    ExpectOneLine(ImportError(path), path, fault);
  }
  EXPECT_TRUE(host.messages.TakeAborts().empty());
  // A scene without nodes is sound glTF: nothing to import.
  const std::string empty = PackagedModel(kAssimpModels + "TestNoRootNode/SceneWithoutNodes.gltf");
  if (!empty.empty()) EXPECT_TRUE(ImportModel(empty).meshes.empty());
  // The wrongTypes set's other faults lie in materials and names, which a
  // mesh importer does not read: their meshes import.
  for (const char* file : {"badExtension", "badNumber", "badObject", "badString", "badUint"}) {
    const std::string path = PackagedModel(kAssimpModels + "wrongTypes/" + file + ".gltf");
    if (!path.empty()) EXPECT_EQ(ImportError(path), "") << path;
  }
}

// --- a small file altered one fault at a time ------------------------------------------------

// A quad: float positions, normals and texture coordinates, six 16-bit indices.
struct QuadFile {
  // Maps each placeholder of the JSON template to its text. The defaults describe a sound quad:
  // four positions of 12 bytes fill the 48-byte view exactly, so raising any one of count, offset
  // or stride already runs past it.
  std::map<std::string, std::string> fields = {
      {"POSCOUNT", "4"}, {"POSOFFSET", "0"}, {"POSSTRIDE", "12"}, {"POSVIEW", "0"}, {"VIEWLENGTH", "48"},
      {"NORMALCOUNT", "4"}, {"UVTYPE", "5126"}, {"INDEXCOUNT", "6"}, {"POSITION", "0"}, {"MODE", "4"},
      {"SPARSE", ""}, {"URI", "quad.bin"}};
  std::vector<uint8_t> bin;

  // The order of the appends fixes the layout that the template and SetIndex assume: positions at
  // byte 0, normals at 48, texture coordinates at 96 and indices at 128, 140 bytes in all. The
  // normals have unit length, such as (0, 0.6, 0.8).
  QuadFile() {
    const float positions[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    const float normals[12] = {0, 0, 1, 0, 0.6f, 0.8f, 0.6f, 0, 0.8f, 0, 0, 1};
    const float uvs[8] = {0, 0, 1, 0, 1, 1, 0, 1};
    const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    Append(positions, sizeof positions);
    Append(normals, sizeof normals);
    Append(uvs, sizeof uvs);
    Append(indices, sizeof indices);
  }
  void Append(const void* p, size_t n) { bin.insert(bin.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n); }

  std::string Json() const {
    // Values go in as they are, so numbers need no quotes, and SPARSE is either empty or a whole
    // member with its leading comma. The buffer's byteLength stays 140 whatever a case changes.
    std::string json = R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],
"meshes":[{"name":"Quad","primitives":[{"attributes":{"POSITION":$POSITION,"NORMAL":1,"TEXCOORD_0":2},"indices":3,"mode":$MODE}]}],
"accessors":[{"bufferView":$POSVIEW,"byteOffset":$POSOFFSET,"componentType":5126,"count":$POSCOUNT,"type":"VEC3"$SPARSE},
{"bufferView":1,"componentType":5126,"count":$NORMALCOUNT,"type":"VEC3"},
{"bufferView":2,"componentType":$UVTYPE,"count":4,"type":"VEC2"},
{"bufferView":3,"componentType":5123,"count":$INDEXCOUNT,"type":"SCALAR"}],
"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":$VIEWLENGTH,"byteStride":$POSSTRIDE},{"buffer":0,"byteOffset":48,"byteLength":48},
{"buffer":0,"byteOffset":96,"byteLength":32},{"buffer":0,"byteOffset":128,"byteLength":12}],
"buffers":[{"byteLength":140,"uri":"$URI"}]})";
    for (const auto& [key, value] : fields) {
      // Replaces every occurrence, one at a time, with the extra 1 covering the dollar sign. No
      // key may be the beginning of another, or the shorter would eat into the longer, and a value
      // must not contain its own placeholder, or the loop would not end.
      for (size_t at; (at = json.find("$" + key)) != std::string::npos;) json.replace(at, key.size() + 1, value);
    }
    return json;
  }

  // Each name gets a directory of its own, so cases do not overwrite one another's files. The
  // streams are temporaries that close at the end of their statement, so both files are complete
  // before the path is returned.
  std::string Write(const std::string& name) const {
    const std::filesystem::path directory = std::filesystem::path(SKARP_BINARY_DIR) / "import-models" / ("quad-" + name);
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "quad.bin", std::ios::binary).write(reinterpret_cast<const char*>(bin.data()), bin.size());
    std::ofstream(directory / "quad.gltf") << Json();
    return (directory / "quad.gltf").string();
  }

  // The offset counts bytes from the start of bin. Component c of position v lies at 12 * v + 4 *
  // c, so 16 is the y of vertex 1 and 32 the z of vertex 2.
  void SetFloat(size_t offset, float value) { std::memcpy(bin.data() + offset, &value, 4); }
  // Position counts indices, not bytes: position 4 is written at 128 + 8 = 136.
  void SetIndex(int position, uint16_t value) { std::memcpy(bin.data() + 128 + 2 * position, &value, 2); }
};

TEST(MeshImportErrors, AlteredFilesEndInOneLineNamingTheFault) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*alter)(QuadFile&);
    const char* fault;
  };
  // The numbers sit just beyond a limit or where narrow arithmetic would go wrong. Five positions
  // need 60 of 48 bytes; 2147483647 * 12 does not fit 32 bits; 4294967297 is 2^32 + 1 and would
  // become 1 if cut to 32 bits; an offset of 40 leaves 8 bytes for 48.
  const Case cases[] = {
      {"count-past-view", [](QuadFile& q) { q.fields["POSCOUNT"] = "5"; }, "POSITION (accessor 0): 5 elements of 12 bytes at stride 12 from offset 0 run past the end of its 48-byte buffer view"},
      {"count-overflow", [](QuadFile& q) { q.fields["POSCOUNT"] = "2147483647"; }, "run past the end of its 48-byte buffer view"},
      {"count-too-large", [](QuadFile& q) { q.fields["POSCOUNT"] = "4294967297"; }, "elements (1 to 2^31 - 1 are allowed)"},
      {"stride-under-element", [](QuadFile& q) { q.fields["POSSTRIDE"] = "8"; }, "stride 8 is smaller than its 12-byte element"},
      {"stride-over-252", [](QuadFile& q) { q.fields["POSSTRIDE"] = "256"; }, "byteStride' must be the multiple of 4 : 256"},
      {"offset-past-view", [](QuadFile& q) { q.fields["POSOFFSET"] = "40"; }, "from offset 40 run past the end"},
      {"view-past-buffer", [](QuadFile& q) { q.fields["VIEWLENGTH"] = "4000"; }, "buffer view 0 (4000 bytes from offset 0) runs past the end of buffer 0 (140 bytes)"},
      {"no-such-accessor", [](QuadFile& q) { q.fields["POSITION"] = "9"; }, "names accessor 9, which does not exist"},
      {"no-such-view", [](QuadFile& q) { q.fields["POSVIEW"] = "9"; }, "buffer view 9"},
      {"index-past-vertices", [](QuadFile& q) { q.SetIndex(4, 7); }, "mesh 'Quad' primitive 0: index 7 at position 4 is past the 4 vertices"},
      {"nan-position", [](QuadFile& q) { q.SetFloat(16, std::numeric_limits<float>::quiet_NaN()); }, "mesh 'Quad' primitive 0: POSITION 1 is (1.000000, nan, 0.000000): not finite"},
      {"infinite-position", [](QuadFile& q) { q.SetFloat(32, INFINITY); }, "POSITION 2 is (1.000000, 1.000000, inf): not finite"},
      {"index-count", [](QuadFile& q) { q.fields["INDEXCOUNT"] = "5"; }, "5 indices for a triangle list: not a multiple of 3"},
      {"unlike-counts", [](QuadFile& q) { q.fields["NORMALCOUNT"] = "3"; }, "NORMAL has 3 elements for 4 vertices"},
      {"uv-unsigned-int", [](QuadFile& q) { q.fields["UVTYPE"] = "5125"; }, "TEXCOORD_0 VEC2 UNSIGNED_INT: no conversion entry serves this stream"},
      {"lines", [](QuadFile& q) { q.fields["MODE"] = "1"; }, "mode LINES"},
      {"missing-buffer", [](QuadFile& q) { q.fields["URI"] = "elsewhere.bin"; }, "elsewhere.bin"},
      {"no-view-too-many", [](QuadFile& q) { q.fields["POSVIEW"] = "-1", q.fields["POSCOUNT"] = "2000000000"; }, "more than the importer's limit"},
      {"sparse-not-rising", [](QuadFile& q) {
         // The sparse indices are borrowed from the triangle indices and the values from the
         // normals. Four entries read 0, 1, 2, 0, and the last one falls back to 0 at position 3.
         q.fields["SPARSE"] = R"(,"sparse":{"count":4,"indices":{"bufferView":3,"componentType":5123},"values":{"bufferView":1}})";
       }, "sparse index 0 at 3 does not rise"},
      {"sparse-past-count", [](QuadFile& q) {
         // The sparse indices become 0, 1, 9. They rise as required, so the fault left to find is
         // that 9 lies past the four positions.
         q.SetIndex(2, 9);
         q.fields["INDEXCOUNT"] = "3";
         q.fields["SPARSE"] = R"(,"sparse":{"count":3,"indices":{"bufferView":3,"componentType":5123},"values":{"bufferView":1}})";
       }, "sparse index 9 at 2 is past the element count"},
  };
  TestHost& host = TheHost();
  host.messages.TakeAborts();
  const QuadFile plain;
  // The unaltered quad has to import first. Otherwise the refusals below could come from the
  // template and not from the alteration.
  ASSERT_EQ(ImportError(plain.Write("plain")), "");
  for (const Case& c : cases) {
    // A fresh quad for each case keeps one alteration from leaking into the next.
    QuadFile quad;
    c.alter(quad);
    const std::string path = quad.Write(c.name);
    ExpectOneLine(ImportError(path), path, c.fault);
  }
  EXPECT_TRUE(host.messages.TakeAborts().empty());
}

// Names the file gives can hold any byte; the message stays one line.
TEST(MeshImportErrors, ControlBytesInNamesKeepTheMessageOnOneLine) {
  // In a raw string the backslashes reach the JSON parser, which turns them into a real line break
  // and a byte of value 1. The message must show them as the visible texts \x0a and \x01.
  const std::string json = R"({"asset":{"version":"2.0"},"extensionsRequired":["KHR_mesh_qu\nantization\u0001"]})";
  try {
    // No file of this name exists. The name is passed only so that the message has something to
    // begin with.
    host::ImportGltfMemory({reinterpret_cast<const uint8_t*>(json.data()), json.size()}, "named.gltf");
    ADD_FAILURE() << "imported";
  } catch (const host::MeshImportError& error) {
    ExpectOneLine(error.what(), "named.gltf", "KHR_mesh_qu\\x0aantization\\x01");
  }
}

// A sparse accessor that is sound goes through the indexed scatter: the
// named positions take the (mirrored) values, the others keep the base.
TEST(MeshImportErrors, SoundSparsePositionsGoThroughTheScatter) {
  QuadFile quad;
  quad.fields["INDEXCOUNT"] = "3";  // the first three indices, 0, 1, 2, rise
  quad.fields["SPARSE"] = R"(,"sparse":{"count":3,"indices":{"bufferView":3,"componentType":5123},"values":{"bufferView":1}})";
  // Each variant imports the file separately, because the scatter runs as a job with an entry for
  // each variant.
  for (Variant variant : Variants()) {
    const host::ImportedModel model = ImportModel(quad.Write("sparse"), {.variant = variant});
    const host::ImportedMesh& mesh = model.meshes.at(0);
    // Vertices 0 to 2 take the first three normals as positions, with x negated: (0.6, 0, 0.8)
    // becomes (-0.6, 0, 0.8). Vertex 3 keeps its base position (0, 1, 0). Negative and positive
    // zero compare equal, so the sign of a zero is not tested.
    const float expected[4][3] = {{-0.0f, 0, 1}, {-0.0f, 0.6f, 0.8f}, {-0.6f, 0, 0.8f}, {-0.0f, 1, 0}};
    for (int v = 0; v < 4; ++v) {
      float p[3];
      std::memcpy(p, mesh.vertices.data() + v * host::ImportedMesh::kStride, sizeof p);
      for (int c = 0; c < 3; ++c) EXPECT_EQ(p[c], expected[v][c]) << "vertex " << v << " component " << c;
    }
    // Right positions alone would not tell which way they were written, so the report must also
    // name the scatter entry among the streams of the first primitive.
    bool scattered = false;
    for (const auto& stream : model.report.at(0).streams) {
      for (const std::string& entry : stream.entries) scattered |= entry == "ScatterConvertedElementsJob";
    }
    EXPECT_TRUE(scattered);
  }
}

// --- a real .glb cut short or altered ----------------------------------------------------------

TEST(MeshImportErrors, TruncatedAndAlteredBinaryFilesEndInOneLine) {
  const std::string engine = PackagedModel(kAssimpModels + "2CylinderEngine-glTF-Binary/2CylinderEngine.glb");
  if (engine.empty()) return;
  std::ifstream in(engine, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::filesystem::path directory = std::filesystem::path(SKARP_BINARY_DIR) / "import-models" / "altered";
  std::filesystem::create_directories(directory);
  const auto write = [&](const std::string& name, const std::vector<uint8_t>& content) {
    const std::string path = (directory / (name + ".glb")).string();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
    return path;
  };
  // A .glb starts with a 12-byte header and an 8-byte chunk header. The cuts leave nothing, part
  // of the magic, the header alone, a chunk header one byte short, both headers without JSON, some
  // JSON, half of the file, and all but the last byte.
  const size_t cuts[] = {0, 3, 12, 19, 20, 100, bytes.size() / 2, bytes.size() - 1};
  for (size_t cut : cuts) {
    const std::string path = write("cut-" + std::to_string(cut), std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    const std::string message = ImportError(path);
    // What is wrong first depends on the cut, so no fault is named and only the form of the
    // message is checked.
    ExpectOneLine(message, path, "");
  }
  // Overwrites four bytes in a fresh copy, so each altered file differs from the real one in a
  // single field.
  const auto altered = [&](const char* name, size_t offset, uint32_t value) {
    std::vector<uint8_t> copy = bytes;
    std::memcpy(copy.data() + offset, &value, 4);
    return write(name, copy);
  };
  uint32_t jsonLength;
  // The JSON chunk's length is the first field after the 12-byte file header.
  std::memcpy(&jsonLength, bytes.data() + 12, 4);
  ExpectOneLine(ImportError(altered("version", 4, 1)), (directory / "version.glb").string(), "version 1, not 2");
  ExpectOneLine(ImportError(altered("json-long", 12, 0xFFFFFF00u)), (directory / "json-long.glb").string(),
                "JSON chunk runs past the file's end");
  // The binary chunk's header follows the JSON, which is padded to a multiple of 4. A length of
  // 1001 is rounded up to 1004, which puts the field at 20 + 1004 = 1024.
  ExpectOneLine(ImportError(altered("bin-long", 20 + ((jsonLength + 3) & ~3u), 0x7FFFFFFFu)),
                (directory / "bin-long.glb").string(), "binary chunk runs past the file's end");
}

}  // namespace
}  // namespace skarp::test
