// glTF 2 through tinygltf: every accessor the importer will hand to a
// conversion entry is checked here against its buffer, its stride and the
// rules of its attribute, so that no entry ever reads outside a buffer.
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <sys/stat.h>

#include "mesh_import_source.h"
#include "vector_operations.h"

namespace skarp::host::mesh_import {

namespace {

// Counts in this importer are int32_t, while tinygltf holds them as size_t. Read refuses larger
// counts against this limit before it narrows them.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// A file of a glTF's own: regular, and small enough to hold.
bool ReadRegularFile(const std::string& path, std::vector<unsigned char>& bytes, std::string& error) {
  struct stat s {};
  // stat comes before the open so that a directory, pipe or device is turned away without being
  // opened; opening a pipe could block.
  if (stat(path.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) {
    error = "cannot read " + path;
    return false;
  }
  // The size is tested before the resize below, so an oversized file costs no allocation. A file
  // of exactly 2^31 bytes still passes.
  if (s.st_size > (int64_t{1} << 31)) {
    error = path + " is larger than 2 GiB";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  bytes.resize(static_cast<size_t>(s.st_size));
  // A read that comes up short, for instance because the file shrank after stat, sets the stream's
  // fail bit and is reported like an unreadable file. An empty file passes with zero bytes and is
  // left for the parser to judge.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), s.st_size)) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

// The user pointer behind the file callbacks. It carries ImportOptions::externalFiles to them,
// since plain function pointers cannot capture it.
struct FileAccess {
  bool external;
};

// With external files turned off, every path is reported as missing, whether or not it is on disk.
// ReadWholeFile tests the same flag itself, so the refusal does not depend on this callback being
// asked first.
bool FileExists(const std::string& path, void* user) {
  struct stat s {};
  return static_cast<FileAccess*>(user)->external && stat(path.c_str(), &s) == 0 && S_ISREG(s.st_mode);
}
// Paths go through unchanged: no home directory or environment variable is expanded.
std::string ExpandFilePath(const std::string& path, void*) { return path; }
// Buffers kept in files of their own go through ReadRegularFile, and so meet the same regular-file
// and size rules as the main file.
bool ReadWholeFile(std::vector<unsigned char>* bytes, std::string* error, const std::string& path, void* user) {
  if (!static_cast<FileAccess*>(user)->external) {
    *error = "external file " + path + " refused";
    return false;
  }
  return ReadRegularFile(path, *bytes, *error);
}
// tinygltf takes its callbacks as one set, so the write slot is filled too, with a function that
// reports an error.
bool WriteWholeFile(std::string* error, const std::string&, const std::vector<unsigned char>&, void*) {
  *error = "the importer writes no files";
  return false;
}
// Images are the materials' business; the mesh importer leaves them undecoded.
bool SkipImage(tinygltf::Image*, const int, std::string*, std::string*, int, int, const unsigned char*, int, void*) {
  // tinygltf takes false from an image loader as a failed load, so skipping an image has to report
  // success.
  return true;
}

// Copied with memcpy because the address may be unaligned. The bytes are taken in the host's
// order, which matches glTF's little-endian fields on a little-endian host.
uint32_t ReadU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The binary container's own framing, checked before the parser sees it.
std::string GlbFramingFault(const uint8_t* bytes, size_t size) {
  // 20 bytes are the 12-byte file header and the 8-byte header of the first chunk. Every
  // fixed-offset read below lies inside them, so this test has to come first.
  if (size < 20) return "a .glb shorter than its headers";
  if (ReadU32(bytes + 4) != 2) return "a .glb of version " + std::to_string(ReadU32(bytes + 4)) + ", not 2";
  // Held in 64 bits, as are the chunk lengths, so that the sums below cannot wrap. A 32-bit
  // jsonLength near 2^32 plus 20 would come out small and pass. The header may claim less than the
  // file holds; the chunks are then measured against the claimed length.
  const uint64_t length = ReadU32(bytes + 8);
  if (length > size) return "the .glb header claims " + std::to_string(length) + " bytes, the file has " + std::to_string(size);
  const uint64_t jsonLength = ReadU32(bytes + 12);
  if (ReadU32(bytes + 16) != 0x4E4F534Au) return "the .glb's first chunk is not JSON";
  if (20 + jsonLength > length) return "the .glb's JSON chunk runs past the file's end";
  // Chunks start on 4-byte boundaries, so the JSON length is rounded up: a length of 5 gives (5 +
  // 3) & ~3 = 8, and the next chunk header is looked for at 28.
  uint64_t at = 20 + ((jsonLength + 3) & ~uint64_t{3});
  // The binary chunk is optional. If fewer than 8 bytes remain there is no header to read, and the
  // file passes without one.
  if (at + 8 <= length) {
    const uint64_t binLength = ReadU32(bytes + at);
    if (at + 8 + binLength > length) return "the .glb's binary chunk runs past the file's end";
  }
  // An empty string means no fault was found; Parse tests for that.
  return {};
}

// An accessor after Read has checked it, in the form the conversion entries need. The pointers are
// borrowed from the model's buffers or from Zeros(). A stride of 0 makes all elements share one
// block of zeros. sparseCount 0 means no substitution; otherwise the sparse indices and values are
// packed, with no stride of their own.
struct Accessor {
  Component component = Component::Float;
  bool normalized = false;
  int32_t components = 0;
  int32_t count = 0;
  const uint8_t* data = nullptr;
  int32_t stride = 0;
  int32_t sparseCount = 0;
  const uint8_t* sparseIndices = nullptr;
  int32_t sparseIndexBytes = 0;
  const uint8_t* sparseValues = nullptr;
  // The format as error messages print it, such as "VEC3 SHORT normalized". 16 components are
  // named apart because the table ends at 4.
  std::string Describe() const {
    static const char* const kTypes[] = {"?", "SCALAR", "VEC2", "VEC3", "VEC4"};
    std::string s = components == 16 ? "MAT4" : components <= 4 ? kTypes[components] : "?";
    s += std::string(" ") + ComponentName(component);
    if (normalized) s += " normalized";
    if (sparseCount) s += " sparse " + std::to_string(sparseCount);
    return s;
  }
  // The size of one tightly packed element: VEC3 FLOAT gives 3 * 4 = 12, and MAT4 FLOAT gives 64,
  // the largest that Read accepts.
  int32_t ElementBytes() const { return components * ComponentBytes(component); }
};

class GltfReader {
 public:
  // The reader keeps references to all three arguments, so they must outlive it. Parse uses it as
  // a temporary within one expression.
  GltfReader(const std::string& file, const tinygltf::Model& model, const ImportOptions& options)
      : file_(file), m_(model), options_(options) {}

  // Meshes and skins are stored in file order, so a node's mesh and skin numbers index the output
  // lists as well as the model's. CheckJoints comes last because it needs all three lists, and
  // relies on Nodes having checked those numbers.
  SourceModel Read() {
    SourceModel out;
    out.file = file_;
    CheckExtensions();
    for (size_t i = 0; i < m_.meshes.size(); ++i) out.meshes.push_back(Mesh(static_cast<int32_t>(i)));
    for (size_t i = 0; i < m_.skins.size(); ++i) out.skins.push_back(Skin(static_cast<int32_t>(i)));
    out.nodes = Nodes();
    CheckJoints(out);
    return out;
  }

 private:
  // Adds the file name to each report. The noreturn matters to the callers: switch cases end in
  // Fail without a break, and code after a failed check relies on the check having held.
  [[noreturn]] void Fail(const std::string& where, const std::string& what) const {
    mesh_import::Fail(file_, where, what);
  }

  std::string MeshName(int32_t mesh) const {
    const std::string& name = m_.meshes[mesh].name;
    return "mesh " + (name.empty() ? std::to_string(mesh) : "'" + name + "'");
  }

  void CheckExtensions() const {
    // A file that merely uses an extension is let through; only required ones are judged here.
    // Those accepted either change the attribute formats allowed, which the conversion table
    // decides, or concern materials and textures, which the mesh importer does not read.
    for (const std::string& e : m_.extensionsRequired) {
      if (e == "KHR_mesh_quantization" || e == "KHR_texture_transform" || e.rfind("KHR_materials_", 0) == 0 ||
          e == "KHR_texture_basisu") {
        continue;
      }
      Fail("asset", "requires the extension " + e + ", which the importer does not read");
    }
  }

  // An accessor checked against its buffer: element count, stride, and
  // every byte from the first element to the end of the last inside the
  // buffer view, and the view inside its buffer.
  Accessor Read(int32_t index, const std::string& where, const std::string& what) const {
    // The sign is tested first: cast to size_t, a negative index would turn into a huge one, and
    // the message would still need the signed value.
    if (index < 0 || static_cast<size_t>(index) >= m_.accessors.size()) {
      Fail(where, what + " names accessor " + std::to_string(index) + ", which does not exist");
    }
    const tinygltf::Accessor& a = m_.accessors[index];
    const std::string name = what + " (accessor " + std::to_string(index) + ")";
    Accessor r;
    switch (a.componentType) {
      case TINYGLTF_COMPONENT_TYPE_BYTE: r.component = Component::Int8; break;
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE: r.component = Component::UInt8; break;
      case TINYGLTF_COMPONENT_TYPE_SHORT: r.component = Component::Int16; break;
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: r.component = Component::UInt16; break;
      case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: r.component = Component::UInt32; break;
      case TINYGLTF_COMPONENT_TYPE_FLOAT: r.component = Component::Float; break;
      default: Fail(where, name + " has component type " + std::to_string(a.componentType) + ", not one of glTF's");
    }
    switch (a.type) {
      case TINYGLTF_TYPE_SCALAR: r.components = 1; break;
      case TINYGLTF_TYPE_VEC2: r.components = 2; break;
      case TINYGLTF_TYPE_VEC3: r.components = 3; break;
      case TINYGLTF_TYPE_VEC4: r.components = 4; break;
      case TINYGLTF_TYPE_MAT4: r.components = 16; break;
      default: Fail(where, name + " has a type the importer does not read (" + std::to_string(a.type) + ")");
    }
    r.normalized = a.normalized;
    // At least one element is required, which keeps r.count - 1 in the range check below from
    // going negative.
    if (a.count < 1 || a.count > static_cast<size_t>(kInt32Max)) {
      Fail(where, name + " has " + std::to_string(a.count) + " elements (1 to 2^31 - 1 are allowed)");
    }
    r.count = static_cast<int32_t>(a.count);
    // Taken before the buffer view is looked up, because View needs it both to judge the stride
    // and to supply one where the view has none.
    const uint64_t element = static_cast<uint64_t>(r.ElementBytes());
    if (a.bufferView < 0) {
      // No buffer view: all zeros (before any sparse substitution).
      r.data = Zeros();
      r.stride = 0;
    } else {
      const auto [view, viewLength, stride] = View(a.bufferView, where, name, element);
      // Each test makes the subtraction in the next one valid, so nothing wraps in unsigned
      // arithmetic. The last element needs only its own bytes, not a full stride. For 10 elements
      // of 12 bytes at stride 16 from offset 4 in a 160-byte view, 9 * 16 = 144 equals 160 - 4 -
      // 12, which just fits; from offset 8 it would not.
      if (a.byteOffset > viewLength || element > viewLength - a.byteOffset ||
          static_cast<uint64_t>(r.count - 1) * stride > viewLength - a.byteOffset - element) {
        Fail(where, name + ": " + std::to_string(r.count) + " elements of " + std::to_string(element) +
                        " bytes at stride " + std::to_string(stride) + " from offset " + std::to_string(a.byteOffset) +
                        " run past the end of its " + std::to_string(viewLength) + "-byte buffer view");
      }
      r.data = view + a.byteOffset;
      r.stride = static_cast<int32_t>(stride);
    }
    // Runs after the base data is settled, since the sparse part is checked against r.count and
    // the element size.
    if (a.sparse.isSparse) Sparse(a, r, where, name);
    return r;
  }

  // The checked bytes of one buffer view, borrowed from the model. The stride is the effective one
  // and is not 0, even where the file gives none.
  struct ViewBytes {
    const uint8_t* data;
    uint64_t length;
    uint64_t stride;
  };
  // Resolves a buffer view for elements of the given size and proves that the view lies inside its
  // buffer. Whether the elements fit inside the view is left to the caller, which knows their
  // count and offset.
  ViewBytes View(int32_t index, const std::string& where, const std::string& name, uint64_t element) const {
    if (index < 0 || static_cast<size_t>(index) >= m_.bufferViews.size()) {
      Fail(where, name + " names buffer view " + std::to_string(index) + ", which does not exist");
    }
    const tinygltf::BufferView& v = m_.bufferViews[index];
    if (v.buffer < 0 || static_cast<size_t>(v.buffer) >= m_.buffers.size()) {
      Fail(where, name + ": buffer view " + std::to_string(index) + " names buffer " + std::to_string(v.buffer) +
                      ", which does not exist");
    }
    const std::vector<unsigned char>& buffer = m_.buffers[v.buffer].data;
    // Written as a subtraction after the offset test, because byteOffset + byteLength could wrap
    // around and seem to fit.
    if (v.byteOffset > buffer.size() || v.byteLength > buffer.size() - v.byteOffset) {
      Fail(where, name + ": buffer view " + std::to_string(index) + " (" + std::to_string(v.byteLength) +
                      " bytes from offset " + std::to_string(v.byteOffset) + ") runs past the end of buffer " +
                      std::to_string(v.buffer) + " (" + std::to_string(buffer.size()) + " bytes)");
    }
    // Elements that overlap are refused. A stride of 0 means tightly packed, and the return below
    // replaces it with the element size.
    if (v.byteStride != 0 && v.byteStride < element) {
      Fail(where, name + ": stride " + std::to_string(v.byteStride) + " is smaller than its " + std::to_string(element) +
                      "-byte element");
    }
    if (v.byteStride > 252) Fail(where, name + ": stride " + std::to_string(v.byteStride) + " is above glTF's 252");
    return {buffer.data() + v.byteOffset, v.byteLength, v.byteStride != 0 ? v.byteStride : element};
  }

  // Sparse indices must rise strictly (the scatter writes each element
  // once, from any thread) and stay below the accessor's count.
  void Sparse(const tinygltf::Accessor& a, Accessor& r, const std::string& where, const std::string& name) const {
    const auto& s = a.sparse;
    // The indices must rise strictly and stay below r.count, so there cannot be more of them than
    // elements.
    if (s.count < 1 || s.count > r.count) {
      Fail(where, name + ": " + std::to_string(s.count) + " sparse elements for " + std::to_string(r.count));
    }
    // The width in bytes selects the reader in Index and later the entry from ReadIndexEntry; 0
    // marks a type that neither reads.
    const int indexBytes = s.indices.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE    ? 1
                           : s.indices.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ? 2
                           : s.indices.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT   ? 4
                                                                                              : 0;
    if (!indexBytes) Fail(where, name + ": sparse indices of component type " + std::to_string(s.indices.componentType));
    // Finds one of the two sparse arrays and checks that s.count packed elements fit after its
    // offset. The offset is tested for its sign before it is cast, and against the view's length
    // before it is subtracted.
    const auto packed = [&](int32_t viewIndex, int64_t offset, uint64_t element, const char* part) {
      const ViewBytes view = View(viewIndex, where, name + " sparse " + part, element);
      if (offset < 0 || static_cast<uint64_t>(offset) > view.length ||
          static_cast<uint64_t>(s.count) * element > view.length - static_cast<uint64_t>(offset)) {
        Fail(where, name + ": its sparse " + part + " run past the end of their buffer view");
      }
      return view.data + offset;
    };
    r.sparseIndices = packed(s.indices.bufferView, s.indices.byteOffset, indexBytes, "indices");
    r.sparseValues = packed(s.values.bufferView, s.values.byteOffset, r.ElementBytes(), "values");
    r.sparseIndexBytes = indexBytes;
    r.sparseCount = s.count;
    // Starting at -1 lets 0 be the first index. With indices 2, 5, 5 the third is refused because
    // 5 <= 5; a repeated index would have two values written to the same element.
    int64_t previous = -1;
    for (int32_t i = 0; i < s.count; ++i) {
      const int64_t k = Index(r.sparseIndices, indexBytes, i);
      if (k <= previous || k >= r.count) {
        Fail(where, name + ": sparse index " + std::to_string(k) + " at " + std::to_string(i) +
                        (k >= r.count ? " is past the element count" : " does not rise"));
      }
      previous = k;
    }
  }

  // Reads the i-th packed unsigned value of 1, 2 or 4 bytes, for index lists, sparse indices and
  // joints alike. The result is 64-bit so that 0xFFFFFFFF stays a large positive number, which the
  // range checks refuse, and does not become -1. The caller must have checked the range of i.
  static int64_t Index(const uint8_t* data, int bytes, int64_t i) {
    if (bytes == 1) return data[i];
    if (bytes == 2) {
      uint16_t v;
      std::memcpy(&v, data + 2 * i, 2);
      return v;
    }
    return ReadU32(data + 4 * i);
  }

  static const uint8_t* Zeros() {
    // 64 bytes hold the largest element Read accepts, a MAT4 of floats. Read pairs the block with
    // stride 0, so one element's worth of zeros serves any count. Being static, it outlives the
    // model.
    static const uint8_t kZeros[64] = {};
    return kZeros;
  }

  SourceMesh Mesh(int32_t mesh) const {
    const tinygltf::Mesh& source = m_.meshes[mesh];
    SourceMesh out;
    out.name = source.name.empty() ? "mesh " + std::to_string(mesh) : source.name;
    // A mesh without primitives is refused, so every SourceMesh that comes out has at least one.
    if (source.primitives.empty()) Fail(MeshName(mesh), "no primitives");
    for (size_t p = 0; p < source.primitives.size(); ++p) {
      out.primitives.push_back(Primitive(source.primitives[p], MeshName(mesh) + " primitive " + std::to_string(p)));
    }
    return out;
  }

  // Splits names like TEXCOORD_12 into prefix and set number, here 12. One to three digits are
  // taken, so the number stays at or below 999 and cannot overflow. A bare prefix or any other
  // character gives false, after which `set` is not to be used.
  static bool ParseSet(const std::string& name, const char* prefix, int32_t& set) {
    const size_t n = std::strlen(prefix);
    if (name.compare(0, n, prefix) != 0 || name.size() == n || name.size() > n + 3) return false;
    set = 0;
    for (size_t i = n; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
      set = set * 10 + (name[i] - '0');
    }
    return true;
  }

  SourcePrimitive Primitive(const tinygltf::Primitive& p, const std::string& where) const {
    SourcePrimitive out;
    // Tested before the attributes, so that compressed geometry is reported as such and not as
    // some fault in an accessor.
    if (p.extensions.count("KHR_draco_mesh_compression")) {
      Fail(where, "Draco-compressed (KHR_draco_mesh_compression): no conversion entry decodes it");
    }
    switch (p.mode) {
      case TINYGLTF_MODE_TRIANGLES: out.topology = Topology::Triangles; break;
      case TINYGLTF_MODE_TRIANGLE_STRIP: out.topology = Topology::Strip; break;
      case TINYGLTF_MODE_TRIANGLE_FAN: out.topology = Topology::Fan; break;
      case TINYGLTF_MODE_POINTS: Fail(where, "mode POINTS: the index entries make triangle lists only");
      case TINYGLTF_MODE_LINE: Fail(where, "mode LINES: the index entries make triangle lists only");
      case TINYGLTF_MODE_LINE_LOOP: Fail(where, "mode LINE_LOOP: the index entries make triangle lists only");
      case TINYGLTF_MODE_LINE_STRIP: Fail(where, "mode LINE_STRIP: the index entries make triangle lists only");
      default: Fail(where, "mode " + std::to_string(p.mode) + " is not one of glTF's");
    }
    const auto position = p.attributes.find("POSITION");
    // Required because vertexCount is set from POSITION alone, and the other streams and the index
    // checks are measured against it.
    if (position == p.attributes.end()) Fail(where, "no POSITION attribute");
    // POSITION first: its count is every other stream's.
    std::vector<std::pair<std::string, int>> attributes(p.attributes.begin(), p.attributes.end());
    // The attributes come out of a map sorted by name, so COLOR_0, JOINTS_0 and NORMAL would be
    // met before POSITION, while vertexCount is not yet set. The stable partition moves POSITION
    // to the front and leaves the others in name order.
    std::stable_partition(attributes.begin(), attributes.end(), [](const auto& a) { return a.first == "POSITION"; });
    bool joints = false, weights = false;
    for (const auto& [name, index] : attributes) {
      StreamKind kind;
      int32_t set = 0;
      if (name == "POSITION") {
        kind = StreamKind::Position;
      } else if (name == "NORMAL") {
        kind = StreamKind::Normal;
      } else if (name == "TANGENT") {
        kind = StreamKind::Tangent;
      } else if (ParseSet(name, "TEXCOORD_", set)) {
        kind = StreamKind::TexCoord;
      } else if (ParseSet(name, "COLOR_", set)) {
        kind = StreamKind::Colour;
      } else if (ParseSet(name, "JOINTS_", set)) {
        kind = StreamKind::Joints;
      } else if (ParseSet(name, "WEIGHTS_", set)) {
        kind = StreamKind::Weights;
      } else if (!name.empty() && name[0] == '_') {
        continue;  // the application's own attribute
      } else {
        Fail(where, "attribute " + name + " is not one of glTF's");
      }
      const Accessor a = Read(index, where, name);
      if ((kind == StreamKind::Joints || kind == StreamKind::Weights) && set > 0) {
        Fail(where, name + ": more than four influences per vertex; no conversion entry takes a second set");
      }
      // The conversion table decides which formats are allowed: a combination without a row is
      // refused here. Streams keep a pointer to the row, which is static data.
      const StreamConversion* conversion = FindStreamConversion(kind, a.component, a.normalized, a.components);
      if (!conversion) Fail(where, name + " " + a.Describe() + ": no conversion entry serves this stream");
      if (kind == StreamKind::Position) {
        out.vertexCount = a.count;
        // Tested on POSITION alone; the other streams must match its count and so come under the
        // same limit.
        if (a.count > options_maxVertices()) {
          Fail(where, "POSITION: " + std::to_string(a.count) + " vertices, more than the importer's limit of " +
                          std::to_string(options_maxVertices()));
        }
      } else if (a.count != out.vertexCount) {
        Fail(where, name + " has " + std::to_string(a.count) + " elements for " + std::to_string(out.vertexCount) +
                        " vertices");
      }
      // Sparse values are written one element at a time by the row's scatter converter. Rows
      // without one, joints and weights among them, can take dense accessors only.
      if (a.sparseCount && !conversion->scatter) {
        Fail(where, "sparse " + name + " " + a.Describe() + ": no scatter converter serves this stream");
      }
      // Only float data can hold NaN or infinity, so integer formats skip the scan. It runs after
      // the conversion lookup, which has established that a float POSITION has three components.
      if (kind == StreamKind::Position && a.component == Component::Float) CheckFinite(a, where);
      if (kind == StreamKind::Weights && a.component == Component::Float) CheckWeights(a, where);
      joints |= kind == StreamKind::Joints;
      weights |= kind == StreamKind::Weights;
      SourceStream s;
      s.attribute = name;
      s.conversion = conversion;
      // Only pointers are copied here. The bytes stay in the tinygltf model, which Parse hands on
      // in SourceModel::storage.
      s.data = a.data;
      s.stride = a.stride;
      s.sparseCount = a.sparseCount;
      s.sparseIndices = a.sparseIndices;
      s.sparseIndexBytes = a.sparseIndexBytes;
      s.sparseValues = a.sparseValues;
      out.streams.push_back(s);
    }
    // Second sets were refused above, so each flag stands for set 0. A vertex needs both joints
    // and weights for skinning, or neither.
    if (joints != weights) Fail(where, joints ? "JOINTS_0 without WEIGHTS_0" : "WEIGHTS_0 without JOINTS_0");
    // Comes after the loop because it needs vertexCount and the topology.
    Indices(p, out, where);
    return out;
  }

  int32_t options_maxVertices() const { return options_.maxVertices; }

  // NaN and infinite positions would poison bounds, culling and every
  // triangle they touch.
  void CheckFinite(const Accessor& a, const std::string& where) const {
    const auto check = [&](const uint8_t* element, int64_t i) {
      float v[3];
      std::memcpy(v, element, sizeof v);
      for (float c : v) {
        if (!std::isfinite(c)) {
          Fail(where, "POSITION " + std::to_string(i) + " is (" + std::to_string(v[0]) + ", " + std::to_string(v[1]) +
                          ", " + std::to_string(v[2]) + "): not finite");
        }
      }
    };
    for (int64_t i = 0; i < a.count; ++i) check(a.data + i * a.stride, i);
    // Sparse positions lie packed at 12 bytes each, and the report names the vertex they replace,
    // not their place in the sparse list. The base values were checked above too, even those that
    // are about to be replaced.
    for (int64_t i = 0; i < a.sparseCount; ++i) check(a.sparseValues + i * 12, Index(a.sparseIndices, a.sparseIndexBytes, i));
  }

  // Sorting and renormalising assume weights that are numbers, none negative.
  void CheckWeights(const Accessor& a, const std::string& where) const {
    for (int64_t i = 0; i < a.count; ++i) {
      float w[4];
      std::memcpy(w, a.data + i * a.stride, sizeof w);
      for (float c : w) {
        // Written as !(c >= 0) and not c < 0 because every comparison with NaN is false: the
        // negated form catches NaN along with negatives. isfinite then catches infinity.
        if (!(c >= 0) || !std::isfinite(c)) Fail(where, "WEIGHTS_0 of vertex " + std::to_string(i) + " holds " + std::to_string(c));
      }
    }
  }

  void Indices(const tinygltf::Primitive& p, SourcePrimitive& out, const std::string& where) const {
    // Without an index list the vertices are taken in order, so their number stands in for the
    // index count in all the checks below.
    int64_t count = out.vertexCount;
    if (p.indices >= 0) {
      const Accessor a = Read(p.indices, where, "indices");
      if (a.components != 1 || a.normalized || a.sparseCount ||
          (a.component != Component::UInt8 && a.component != Component::UInt16 && a.component != Component::UInt32)) {
        Fail(where, "indices " + a.Describe() + ": no index entry reads this (SCALAR UNSIGNED_BYTE, SHORT or INT only)");
      }
      // An accessor without a buffer view has stride 0, so it fails here as well: an index list
      // must have bytes of its own.
      if (a.stride != a.ElementBytes()) {
        Fail(where, "indices at stride " + std::to_string(a.stride) + ": the index entries read packed lists only");
      }
      out.indices = a.data;
      out.indexBytes = a.ElementBytes();
      count = a.count;
      int64_t maxIndex = -1;
      for (int64_t i = 0; i < a.count; ++i) {
        const int64_t k = Index(a.data, out.indexBytes, i);
        // Every index is scanned once on import, so later stages can use the list without testing
        // it against the vertex count. The highest one found is kept in maxIndex.
        if (k >= out.vertexCount) {
          Fail(where, "index " + std::to_string(k) + " at position " + std::to_string(i) + " is past the " +
                          std::to_string(out.vertexCount) + " vertices");
        }
        maxIndex = std::max(maxIndex, k);
      }
      out.maxIndex = static_cast<int32_t>(maxIndex);
    }
    // Only plain triangle lists need a multiple of 3. In strips and fans each vertex after the
    // second adds a triangle.
    if (out.topology == Topology::Triangles && count % 3 != 0) {
      Fail(where, std::to_string(count) + (p.indices >= 0 ? " indices" : " vertices") +
                      " for a triangle list: not a multiple of 3");
    }
    if (count < 3) Fail(where, std::to_string(count) + (p.indices >= 0 ? " indices" : " vertices") + ": not one triangle");
    // The length of the triangle list to be produced: a strip of 6 gives 4 triangles, so 3 * (6 -
    // 2) = 12. Worked out in 64 bits, since three times a large int32 count would overflow. The
    // limit is six indices per allowed vertex.
    const int64_t slots = out.topology == Topology::Triangles ? count : 3 * (count - 2);
    if (slots > options_.maxVertices * int64_t{6}) {
      Fail(where, std::to_string(slots) + " triangle-list indices, more than the importer's limit");
    }
    // The source count, not the expanded one: 6 for the strip of 6 above.
    out.indexCount = static_cast<int32_t>(count);
  }

  SourceSkin Skin(int32_t skin) const {
    const tinygltf::Skin& s = m_.skins[skin];
    const std::string where = "skin " + (s.name.empty() ? std::to_string(skin) : "'" + s.name + "'");
    SourceSkin out;
    if (s.joints.empty()) Fail(where, "no joints");
    // Joints are node numbers. They are checked against the model's whole node list, not just the
    // nodes the scene reaches.
    for (int joint : s.joints) {
      if (joint < 0 || static_cast<size_t>(joint) >= m_.nodes.size()) {
        Fail(where, "joint " + std::to_string(joint) + " is not a node");
      }
    }
    out.joints.assign(s.joints.begin(), s.joints.end());
    if (s.inverseBindMatrices >= 0) {
      const Accessor a = Read(s.inverseBindMatrices, where, "inverseBindMatrices");
      if (a.components != 16 || a.component != Component::Float || a.sparseCount) {
        Fail(where, "inverseBindMatrices " + a.Describe() + ": not MAT4 FLOAT");
      }
      // 64 bytes is a packed MAT4 FLOAT. A matrix accessor without a buffer view has stride 0 and
      // is refused here too.
      if (a.stride != 64) Fail(where, "inverseBindMatrices at stride " + std::to_string(a.stride) + ": the mirror entry reads packed matrices only");
      // More matrices than joints are accepted; fewer would leave a joint without one.
      if (a.count < static_cast<int32_t>(s.joints.size())) {
        Fail(where, std::to_string(a.count) + " inverse bind matrices for " + std::to_string(s.joints.size()) + " joints");
      }
      out.inverseBindMatrices = a.data;
    }
    return out;
  }

  // A node's transform relative to its parent, in glTF's own axes, column by column. A matrix in
  // the file takes precedence over translation, rotation and scale.
  float4x4 Local(int32_t index, const std::string& where) const {
    const tinygltf::Node& n = m_.nodes[index];
    float4x4 r = kIdentityMatrix;
    if (!n.matrix.empty()) {
      if (n.matrix.size() != 16) Fail(where, "a matrix of " + std::to_string(n.matrix.size()) + " numbers");
      // Fills the sixteen floats from c0.x onwards in file order. This relies on float4x4 holding
      // its columns one after another without gaps, as do the loops that test for finite values.
      float* R = &r.c0.x;
      for (int k = 0; k < 16; ++k) R[k] = static_cast<float>(n.matrix[k]);
    } else {
      // Lengths are checked before the copies below, which write into fixed arrays and would
      // overrun them with a longer list.
      if ((!n.translation.empty() && n.translation.size() != 3) || (!n.rotation.empty() && n.rotation.size() != 4) ||
          (!n.scale.empty() && n.scale.size() != 3)) {
        Fail(where, "a translation, rotation or scale of the wrong length");
      }
      // The defaults are no movement, no rotation and unit scale. An absent property is an empty
      // vector, whose copy leaves its default in place.
      double t[3] = {0, 0, 0}, q[4] = {0, 0, 0, 1}, s[3] = {1, 1, 1};
      std::copy(n.translation.begin(), n.translation.end(), t);
      std::copy(n.rotation.begin(), n.rotation.end(), q);
      std::copy(n.scale.begin(), n.scale.end(), s);
      const double x = q[0], y = q[1], z = q[2], w = q[3];
      // Rotation matrix of the quaternion x, y, z, w, which is used as given, without normalising.
      // For a quarter turn about z, z and w are both about 0.707, so column 0 becomes (0, 1, 0):
      // the x axis turns onto y.
      const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)},
                              {2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w)},
                              {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)}};  // m[column][row]
      float* R = &r.c0.x;
      for (int c = 0; c < 3; ++c) {
        // Scaling whole columns applies the scale before the rotation; the translation goes into
        // the last column, so it acts last.
        for (int row = 0; row < 3; ++row) R[c * 4 + row] = static_cast<float>(m[c][row] * s[c]);
      }
      r.c3 = {static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2]), 1};
    }
    const float* R = &r.c0.x;
    for (int k = 0; k < 16; ++k) {
      // Tested after narrowing to float, so a value such as 1e39, finite as a double but beyond
      // float's range, is caught too.
      if (!std::isfinite(R[k])) Fail(where, "a transform that is not finite");
    }
    return r;
  }

  // The scene's node trees, depth first; a node reached twice (a cycle,
  // or two parents) is a broken hierarchy.
  std::vector<SourceNode> Nodes() const {
    std::vector<int> roots;
    if (m_.defaultScene >= 0 && static_cast<size_t>(m_.defaultScene) >= m_.scenes.size()) {
      Fail("asset", "scene " + std::to_string(m_.defaultScene) + " does not exist");
    }
    // With no default scene named, the first scene is used. A file without scenes starts from
    // every node that is no other node's child.
    if (!m_.scenes.empty()) {
      const int scene = m_.defaultScene >= 0 ? m_.defaultScene : 0;
      if (static_cast<size_t>(scene) >= m_.scenes.size()) Fail("asset", "scene " + std::to_string(scene) + " does not exist");
      roots = m_.scenes[scene].nodes;
    } else {
      std::vector<bool> child(m_.nodes.size(), false);
      for (const tinygltf::Node& n : m_.nodes) {
        for (int c : n.children) {
          // Child numbers out of range are passed over here and reported by the walk below if it
          // reaches their parent.
          if (c >= 0 && static_cast<size_t>(c) < child.size()) child[c] = true;
        }
      }
      for (size_t i = 0; i < m_.nodes.size(); ++i) {
        if (!child[i]) roots.push_back(static_cast<int>(i));
      }
    }
    std::vector<SourceNode> out;
    std::vector<bool> seen(m_.nodes.size(), false);
    std::vector<std::pair<int, float4x4>> stack;
    // Roots and children are pushed in reverse, so that they are popped in file order: for roots 4
    // and 7, 7 is pushed first, then 4, and the whole tree under 4 is finished before 7. An
    // explicit stack keeps deep hierarchies from exhausting the call stack.
    for (auto root = roots.rbegin(); root != roots.rend(); ++root) stack.push_back({*root, kIdentityMatrix});
    while (!stack.empty()) {
      const auto [index, parent] = stack.back();
      stack.pop_back();
      const std::string where = "node " + std::to_string(index);
      // Covers roots and children alike, and must come before the index is used on `seen` and the
      // node list.
      if (index < 0 || static_cast<size_t>(index) >= m_.nodes.size()) Fail(where, "does not exist");
      if (seen[index]) Fail(where, "reached twice: the node hierarchy has a cycle or a node with two parents");
      // Marked before the children are pushed, so a cycle ends in the failure above and not in an
      // endless walk.
      seen[index] = true;
      const tinygltf::Node& n = m_.nodes[index];
      const float4x4 world = Multiply(parent, Local(index, where));
      // Tested again after multiplying, because the product of two finite matrices can still
      // overflow to infinity.
      for (const float* w = &world.c0.x; w != &world.c0.x + 16; ++w) {
        if (!std::isfinite(*w)) Fail(where, "a placement in the world that is not finite");
      }
      // Only nodes that carry a mesh are put out, but the children of all nodes are visited with
      // the accumulated placement. The mesh and skin numbers are checked here, and CheckJoints
      // then indexes with them unchecked.
      if (n.mesh >= 0) {
        if (static_cast<size_t>(n.mesh) >= m_.meshes.size()) Fail(where, "mesh " + std::to_string(n.mesh) + " does not exist");
        if (n.skin >= 0 && static_cast<size_t>(n.skin) >= m_.skins.size()) {
          Fail(where, "skin " + std::to_string(n.skin) + " does not exist");
        }
        out.push_back({n.name.empty() ? where : n.name, n.mesh, n.skin, world});
      }
      for (auto c = n.children.rbegin(); c != n.children.rend(); ++c) stack.push_back({*c, world});
    }
    return out;
  }

  // Joint indices of a skinned mesh must name joints of every skin it is
  // drawn with.
  void CheckJoints(const SourceModel& model) const {
    for (const SourceNode& node : model.nodes) {
      // A mesh drawn without a skin has no joint list to be measured against. One drawn by several
      // skinned nodes is checked once for each, as their skins may differ in size.
      if (node.skin < 0) continue;
      const int64_t joints = static_cast<int64_t>(model.skins[node.skin].joints.size());
      for (size_t p = 0; p < model.meshes[node.mesh].primitives.size(); ++p) {
        const SourcePrimitive& prim = model.meshes[node.mesh].primitives[p];
        for (const SourceStream& s : prim.streams) {
          if (s.conversion->kind != StreamKind::Joints) continue;
          const int bytes = ComponentBytes(s.conversion->component);
          for (int64_t i = 0; i < prim.vertexCount; ++i) {
            for (int k = 0; k < 4; ++k) {
              // Joints have no scatter converter, so sparse ones were refused in Primitive and the
              // base data holds every value. The four components of a vertex lie together, so k
              // steps through them by component width.
              const int64_t j = Index(s.data + i * s.stride, bytes, k);
              if (j >= joints) {
                Fail(MeshName(node.mesh) + " primitive " + std::to_string(p),
                     "JOINTS_0 of vertex " + std::to_string(i) + " names joint " + std::to_string(j) + " of a skin of " +
                         std::to_string(joints));
              }
            }
          }
        }
      }
    }
  }

  // References, not copies: the file name, model and options belong to the caller.
  const std::string& file_;
  const tinygltf::Model& m_;
  const ImportOptions& options_;
};

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The slash is kept, so "models/a.gltf" gives "models/"; a bare file name gives an empty string.
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The common path for files and memory: check the framing, let tinygltf parse, then let GltfReader
// check and translate. Every failure leaves through Fail under the given name.
SourceModel Parse(const uint8_t* bytes, size_t size, const std::string& name, const std::string& baseDirectory,
                  const ImportOptions& options) {
  // Held by shared_ptr because the result points into the model's buffers and takes a share of it
  // at the end.
  auto model = std::make_shared<tinygltf::Model>();
  tinygltf::TinyGLTF loader;
  // The loader is given this object's address, so it has to live until the load calls below have
  // returned.
  FileAccess access{options.externalFiles};
  loader.SetFsCallbacks({&FileExists, &ExpandFilePath, &ReadWholeFile, &WriteWholeFile, &access});
  loader.SetImageLoader(&SkipImage, nullptr);
  std::string error, warning;
  bool loaded;
  // Must precede the casts to unsigned below, which would cut a larger size down without notice.
  if (size > std::numeric_limits<uint32_t>::max()) Fail(name, "file", "larger than 4 GiB");
  // The first four bytes choose the format, not the file's extension; anything without them is
  // parsed as JSON text.
  if (size >= 4 && std::memcmp(bytes, "glTF", 4) == 0) {
    const std::string fault = GlbFramingFault(bytes, size);
    if (!fault.empty()) Fail(name, "file", fault);
    loaded = loader.LoadBinaryFromMemory(model.get(), &error, &warning, bytes, static_cast<unsigned>(size), baseDirectory);
  } else {
    loaded = loader.LoadASCIIFromString(model.get(), &error, &warning, reinterpret_cast<const char*>(bytes),
                                        static_cast<unsigned>(size), baseDirectory);
  }
  if (!loaded) {
    std::string line = error.empty() ? "not a glTF file" : error;
    // Parser messages can span several lines. Newlines become spaces, and the loop below trims
    // those left at the end, so the report stays on one line.
    std::replace(line.begin(), line.end(), '\n', ' ');
    while (!line.empty() && line.back() == ' ') line.pop_back();
    Fail(name, "file", line);
  }
  SourceModel out = GltfReader(name, *model, options).Read();
  // Without this share the model would be freed on return, and the stream, index and matrix
  // pointers in `out` would dangle.
  out.storage = model;
  return out;
}

}  // namespace

SourceModel ReadGltf(const std::string& path, const ImportOptions& options) {
  std::vector<unsigned char> bytes;
  std::string error;
  if (!ReadRegularFile(path, bytes, error)) Fail(path, "file", error);
  // The file's own directory is passed along so that buffers it names by relative path are looked
  // for beside it.
  return Parse(bytes.data(), bytes.size(), path, DirectoryOf(path), options);
}

SourceModel ReadGltfMemory(const uint8_t* bytes, size_t size, const std::string& name, const ImportOptions& options) {
  // There is no directory to resolve relative names against. `name` serves only to label errors
  // and the result. The bytes need not outlive the call, as the model keeps its buffers in vectors
  // of its own.
  return Parse(bytes, size, name, "", options);
}

}  // namespace skarp::host::mesh_import
