/*
 * Turns draw commands, transforms and lights held on the CPU into OpenGL buffers and calls, then
 * reads the finished picture back. State owns the GL objects and a CPU copy of the transform
 * slots: meshes go to the GPU when they are added, while changed transforms wait in that copy
 * until the next Render. Render flushes them, converts the lights and their grid, sets uniforms
 * and bindings, draws the direct and then the indirect commands, and lays the optional overlay on
 * top. Meshes and transforms must be supplied before a Render whose commands name them, because
 * mesh ids and visible runs are checked against State and a mismatch throws std::invalid_argument.
 */
#include "renderer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include "gl_context.h"
#include "shaders.h"

namespace skarp::renderer {

namespace {

// Buffer bindings, attribute locations and uniform locations of shaders.h.
enum : GLuint { kTransformsBinding = 0, kLightsBinding = 1, kTileMasksBinding = 2, kBinWordsBinding = 3, kTileWordsBinding = 4 };
enum : GLuint { kPositionLocation = 0, kNormalLocation = 1, kInstanceWordLocation = 3 };
// Two vertex streams per mesh: the mesh's own bytes, advancing per vertex, and a visible list,
// advancing per instance. The second is attached at draw time, since direct and indirect draws
// read different buffers.
enum : GLuint { kVertexBufferBinding = 0, kVisibleBufferBinding = 1 };
enum : GLint {
  kWorldToView = 0,
  kViewToClip = 1,
  kAmbient = 2,
  kLightCount = 3,
  kMaskWordCount = 4,
  kTileSize = 5,
  kTileColumns = 6,
  kTileRows = 7,
  kBinCount = 8,
  kBinScale = 9,
  kBinBias = 10,
  kLinearBins = 11,
  kMostLights = 12,
  kMeshAlbedo = 13,
  kSunDirection = 14,
  kSunColour = 15,
};

constexpr int32_t kGpuIndexMask = 0xFFFFFF;  // below the fade byte

// GL's record for glMultiDrawElementsIndirect.
struct ElementsIndirectCommand {
  // Field order and sizes are fixed by GL: five 4-byte words, 20 bytes, tightly packed.
  // DrawIndirect passes stride 0, which relies on there being no padding.
  GLuint count;
  GLuint instanceCount;
  GLuint firstIndex;
  GLint baseVertex;
  GLuint baseInstance;
};

// Each three-vector is followed by a scalar that fills its 16 bytes, so a light is 48 bytes
// without padding. A change of layout here has to be matched in the shader that reads the lights
// buffer.
struct GpuLight {
  float position[3], range;
  float forward[3], cosHalfAngle;
  float colour[3], type;
};

// GL names are plain integers, so copying a Mesh does not copy its buffers. State::Release deletes
// them, and the struct has no destructor that would.
struct Mesh {
  GLuint vao = 0, vertices = 0, indices = 0;
  GLenum indexType = GL_UNSIGNED_SHORT;
  int32_t indexSize = 2;
  int32_t lodLevelCount = 0;
  std::vector<SubMeshDescriptor> subMeshes;
  float3 albedo = {0, 0, 0};
};

// Being noreturn lets the quads case in PrimitiveMode end without a return or break and not fall
// through.
[[noreturn]] void Invalid(const std::string& what) { throw std::invalid_argument("renderer: " + what); }

GLenum PrimitiveMode(int32_t topology) {
  switch (topology) {
    case kTopologyTriangles: return GL_TRIANGLES;
    case kTopologyLines: return GL_LINES;
    case kTopologyLineStrip: return GL_LINE_STRIP;
    case kTopologyPoints: return GL_POINTS;
    case kTopologyQuads: Invalid("quads (topology 2) must be converted to triangles before upload");
    default: Invalid("unknown topology " + std::to_string(topology));
  }
}

// Describes one float attribute that is read from the mesh's vertex stream. The offset is relative
// to the start of a vertex; the stride belongs to the binding and is set in AddMesh.
void AttributeFormat(GLuint vao, GLuint location, const VertexAttribute& attribute) {
  if (attribute.components < 3 || attribute.components > 4) Invalid("position and normal need 3 or 4 components");
  struct Type {
    GLenum type;
    GLboolean normalised;
  };
  // Indexed by the value of ComponentType, so the order must follow that enum. Integer types are
  // normalised: an UNorm8 of 255 reaches the shader as 1.0.
  static constexpr Type kTypes[] = {{GL_FLOAT, GL_FALSE}, {GL_HALF_FLOAT, GL_FALSE},     {GL_BYTE, GL_TRUE},
                                    {GL_UNSIGNED_BYTE, GL_TRUE}, {GL_SHORT, GL_TRUE}, {GL_UNSIGNED_SHORT, GL_TRUE}};
  const Type& type = kTypes[static_cast<int>(attribute.type)];
  glEnableVertexArrayAttrib(vao, location);
  glVertexArrayAttribFormat(vao, location, attribute.components, type.type, type.normalised,
                            static_cast<GLuint>(attribute.offset));
  glVertexArrayAttribBinding(vao, location, kVertexBufferBinding);
}

// Buffers are re-specified per upload; never empty, so a binding is always valid.
void Upload(GLuint buffer, const void* data, size_t bytes) {
  // Passing null gives the buffer fresh storage, so the driver need not wait for draws that still
  // read the old contents. The buffer's name stays the same, so existing bindings go on working
  // after an upload.
  glNamedBufferData(buffer, static_cast<GLsizeiptr>(std::max<size_t>(bytes, 16)), nullptr, GL_STREAM_DRAW);
  // Skipped for an empty upload, where data may be null; the 16 bytes of padding storage then hold
  // undefined values.
  if (bytes > 0) glNamedBufferSubData(buffer, 0, static_cast<GLsizeiptr>(bytes), data);
}

template <class T>
void Upload(GLuint buffer, std::span<const T> values) {
  Upload(buffer, values.data(), values.size_bytes());
}

// Takes position from the matrix's fourth column and direction from its third. The direction is
// normalised because the matrix may carry scale; a zero-length axis gives a zero vector instead of
// a division by zero. The spot angle is a full cone angle in degrees, so 60 becomes cos(30°),
// about 0.866. A type other than spot or point is sent as -1.
GpuLight ToGpu(const LightRecord& record, const float3& colour) {
  GpuLight light{};
  const float4& position = record.localToWorld[3];
  const float4& forward = record.localToWorld[2];
  const float length = std::sqrt(forward.x * forward.x + forward.y * forward.y + forward.z * forward.z);
  const float scale = length > 0 ? 1.0f / length : 0.0f;
  light = {{position.x, position.y, position.z},
           record.range,
           {forward.x * scale, forward.y * scale, forward.z * scale},
           std::cos(record.spotAngle * 0.5f * 0.017453292f),
           {colour.x, colour.y, colour.z},
           record.type == kLightTypeSpot || record.type == kLightTypePoint ? static_cast<float>(record.type) : -1.0f};
  return light;
}

// The grid a fragment reads: the library's lists, or for the every-light
// loop one tile and one bin holding every light. Beside each tile's mask,
// a bit per mask word that holds a light, so that a fragment visits only
// those words: most tiles see a handful of lights out of hundreds.
struct GridData {
  // The vectors are what Render uploads; from grid it takes just the sizes and the bin mapping.
  // The spans inside grid still point at the caller's memory, or are empty for the every-light
  // loop.
  LightGrid grid;
  std::vector<uint32_t> tileMasks, binWords, tileWords;
};

// Expects tileMasks to hold maskWordCount words per tile and to cover lightCount, which
// ShadingGrid ensures before calling.
void SummariseTiles(GridData& data, int32_t lightCount) {
  const LightGrid& g = data.grid;
  // One summary bit per mask word, rounded up: 40 mask words need 2 summary words per tile.
  const int32_t summaryWords = (g.maskWordCount + 31) / 32;
  data.tileWords.assign(static_cast<size_t>(g.columns) * g.rows * summaryWords, 0);
  for (size_t tile = 0; tile < static_cast<size_t>(g.columns) * g.rows; ++tile) {
    for (int32_t w = 0; w * 32 < lightCount; ++w) {
      const int32_t left = lightCount - w * 32;
      // Masks off bits past the last light, since the masks may hold other items after the lights.
      // With 40 lights, word 1 has 8 left and keeps 0xFF. The test for 32 is needed because
      // shifting a 32-bit value by 32 is undefined.
      const uint32_t lights = left < 32 ? (1u << left) - 1u : ~0u;
      if (data.tileMasks[tile * g.maskWordCount + w] & lights) data.tileWords[tile * summaryWords + w / 32] |= 1u << (w % 32);
    }
  }
}

GridData ShadingGrid(const Lights& lights, LightLoop loop, int32_t width, int32_t height) {
  const int32_t lightCount = static_cast<int32_t>(lights.records.size());
  GridData data;
  // Having no lights also takes this path, so a scene without a tile grid can be rendered in Tiled
  // mode without failing the checks below.
  if (loop == LightLoop::AllLights || lightCount == 0) {
    // At least one word, so that the masks are not empty when there are no lights; 40 lights give
    // 2 words.
    const int32_t words = std::max(1, (lightCount + 31) / 32);
    // The longer side makes a single tile cover the whole picture: 1280 for 1280 x 720.
    data.grid.tileSize = std::max(width, height);
    data.grid.columns = data.grid.rows = data.grid.binCount = 1;
    data.grid.maskWordCount = words;
    data.grid.linearBins = true;
    data.tileMasks.assign(words, ~0u);
    // A bin holds two words ahead of its mask, hence 2 + words. binScale and binBias keep their
    // default of 0, which maps any depth to bin 0.
    data.binWords.assign(2 + words, ~0u);
  } else {
    data.grid = lights.grid;
    const LightGrid& g = lights.grid;
    // A mask may be wider than the lights need but not narrower: 40 lights need at least 2 words.
    // SummariseTiles relies on this to stay inside each tile's words.
    if (g.tileSize <= 0 || g.columns <= 0 || g.rows <= 0 || g.maskWordCount * 32 < lightCount || g.binCount <= 0) {
      Invalid("tiled shading needs a tile grid and depth bins whose masks cover every light");
    }
    if (g.tileMasks.size() < static_cast<size_t>(g.columns) * g.rows * g.maskWordCount ||
        g.binWords.size() < static_cast<size_t>(g.binCount) * (g.maskWordCount + 2)) {
      Invalid("tile masks or bin words shorter than the grid");
    }
    data.tileMasks.assign(g.tileMasks.begin(), g.tileMasks.end());
    data.binWords.assign(g.binWords.begin(), g.binWords.end());
  }
  SummariseTiles(data, lightCount);
  return data;
}

}  // namespace

// The words not set here stay zero. The first index counts indices, not bytes; DrawDirect
// multiplies it by the index size.
SubMeshDescriptor DescribeSubMesh(int32_t topology, int32_t firstIndex, int32_t indexCount, int32_t baseVertex) {
  SubMeshDescriptor descriptor{};
  descriptor.topology = topology;
  descriptor.word7 = firstIndex;
  descriptor.indexCount = indexCount;
  descriptor.word9 = baseVertex;
  return descriptor;
}

struct Renderer::State {
  // Its constructor runs before the rest of Renderer's constructor makes GL calls, and as a member
  // it outlives the body of ~State, which still needs a current context to delete objects.
  gl::HeadlessContext context;
  int32_t width = 0, height = 0;
  GLuint framebuffer = 0, colour = 0, depth = 0;
  GLuint sceneProgram = 0, overlayProgram = 0, emptyVao = 0;
  GLuint transforms = 0, lights = 0, tileMasks = 0, binWords = 0, tileWords = 0, directVisible = 0,
         indirectVisible = 0, indirectRecords = 0;
  // Owns the GL objects of its meshes. An entry must go through Release before it is erased, or
  // its buffers and vertex array leak.
  std::map<BatchMeshID, Mesh> meshes;
  // The transform buffer's contents, uploaded from the first changed slot.
  std::vector<PackedMatrix3x4> transformSlots;
  // firstChanged is the lowest slot written since the last flush, SIZE_MAX when there is none.
  // uploadedSlots is the slot count the GPU buffer was last sized for.
  size_t firstChanged = SIZE_MAX, uploadedSlots = 0;

  // Also runs when Renderer's constructor throws part-way, because state_ is complete by then.
  // Names still 0 are harmless, as GL ignores 0 in its delete calls.
  ~State() {
    context.MakeCurrent();
    for (auto& [id, mesh] : meshes) Release(mesh);
    const GLuint buffers[] = {transforms, lights,        tileMasks,      binWords,
                              tileWords,  directVisible, indirectVisible, indirectRecords};
    glDeleteBuffers(std::size(buffers), buffers);
    glDeleteVertexArrays(1, &emptyVao);
    glDeleteProgram(sceneProgram);
    glDeleteProgram(overlayProgram);
    glDeleteFramebuffers(1, &framebuffer);
    glDeleteRenderbuffers(1, &colour);
    glDeleteRenderbuffers(1, &depth);
  }

  static void Release(Mesh& mesh) {
    glDeleteVertexArrays(1, &mesh.vao);
    glDeleteBuffers(1, &mesh.vertices);
    glDeleteBuffers(1, &mesh.indices);
  }

  const Mesh& MeshOf(BatchMeshID id) const {
    const auto found = meshes.find(id);
    if (found == meshes.end()) Invalid("no mesh " + std::to_string(id));
    return found->second;
  }

  // The albedo is a uniform of the program, not part of the vertex array, so it keeps the previous
  // mesh's value unless it is set with each bind.
  void BindMesh(const Mesh& mesh) {
    glBindVertexArray(mesh.vao);
    glProgramUniform3f(sceneProgram, kMeshAlbedo, mesh.albedo.x, mesh.albedo.y, mesh.albedo.z);
  }

  // Every word of a command's run must name an instance with a transform.
  template <class Record, class WordOf>
  void CheckRun(std::span<const Record> records, int64_t first, int64_t count, WordOf wordOf) const {
    // 64-bit arithmetic keeps first + count from overflowing before the comparison.
    if (first < 0 || count < 0 || first + count > static_cast<int64_t>(records.size())) {
      Invalid("a command's visible run lies outside its visible-instance list");
    }
    for (int64_t i = first; i < first + count; ++i) {
      // The top byte is dropped before the lookup: 0x80000005 names instance 5.
      const int32_t index = wordOf(records[i]) & kGpuIndexMask;
      if (static_cast<size_t>(index) >= transformSlots.size()) {
        Invalid("visible instance " + std::to_string(index) + " has no transform");
      }
    }
  }

  void FlushTransforms() {
    // A changed slot count needs new storage and so a full upload. Otherwise the range from the
    // lowest changed slot to the end is sent: with 1000 slots and a lowest change at 990, 10
    // matrices go up, even if some of them did not change.
    if (uploadedSlots != transformSlots.size()) {
      Upload(transforms, std::span<const PackedMatrix3x4>(transformSlots));
      uploadedSlots = transformSlots.size();
    } else if (firstChanged < transformSlots.size()) {
      glNamedBufferSubData(transforms, static_cast<GLintptr>(firstChanged * sizeof(PackedMatrix3x4)),
                           static_cast<GLsizeiptr>((transformSlots.size() - firstChanged) * sizeof(PackedMatrix3x4)),
                           transformSlots.data() + firstChanged);
    }
    // Reset in each case, so a Render with no new transforms in between uploads nothing.
    firstChanged = SIZE_MAX;
  }

  // Issues one GL draw per command, in list order. A command is checked just before it is drawn,
  // so a bad one throws after earlier ones have been issued.
  void DrawDirect(const DirectDraws& direct) {
    Upload(directVisible, direct.visible);
    for (const DirectDrawCommand& command : direct.commands) {
      // Tested first, so an empty command is skipped even if its mesh or sub-mesh is unknown.
      if (command.visibleCount <= 0) continue;
      CheckRun(direct.visible, command.visibleOffset, command.visibleCount, [](int32_t word) { return word; });
      const Mesh& mesh = MeshOf(command.meshID);
      const int32_t level = command.meshLod == 0xFFFF ? 0 : command.meshLod;
      // With 3 levels, sub-mesh 2 at level 1 is entry 2 * 3 + 1 = 7. A mesh with lodLevelCount 0
      // counts as having one level.
      const size_t entry = static_cast<size_t>(command.subMeshIndex) * std::max(1, mesh.lodLevelCount) + level;
      if (entry >= mesh.subMeshes.size()) Invalid("a direct command names a sub-mesh its mesh does not have");
      const SubMeshDescriptor& d = mesh.subMeshes[entry];
      BindMesh(mesh);
      // Attached for each draw because the binding is stored in the mesh's vertex array, and
      // DrawIndirect points the same slot at another buffer with another stride.
      glVertexArrayVertexBuffer(mesh.vao, kVisibleBufferBinding, directVisible, 0, sizeof(int32_t));
      // Bit 0 marks a mirrored transform, which reverses the winding on screen. Without the
      // switch, back-face culling would remove the faces that should be seen.
      glFrontFace(command.flags & 1 ? GL_CW : GL_CCW);
      // The base instance is the run's offset in the visible list. GL adds it when fetching
      // per-instance attributes, so instance 0 of the draw reads visible[visibleOffset]. The first
      // index is passed as a byte offset: index 6 with 2-byte indices is 12.
      glDrawElementsInstancedBaseVertexBaseInstance(
          PrimitiveMode(d.topology), d.indexCount, mesh.indexType,
          reinterpret_cast<const void*>(static_cast<intptr_t>(d.word7) * mesh.indexSize), command.visibleCount, d.word9,
          static_cast<GLuint>(command.visibleOffset));
    }
  }

  // The argument records become GL's, grouped by what a multi-draw cannot
  // change (mesh, primitive, winding), keeping the commands' order in a group.
  void DrawIndirect(const IndirectDraws& indirect) {
    // Mesh decides the vertex array and index type, topology the primitive mode, and mirrored the
    // front face. These are set once per multi-draw, so records that differ in one of them cannot
    // share a call.
    struct Group {
      BatchMeshID mesh;
      int32_t topology;
      bool mirrored;
      std::vector<ElementsIndirectCommand> records;
    };
    std::vector<Group> groups;
    for (const IndirectDrawCommand& command : indirect.commands) {
      // Turns a byte offset into the whole buffer into an index into this slice: an offset of 12
      // records with firstArgs 10 is args[2].
      const int64_t argument = command.argsByteOffset / static_cast<int64_t>(sizeof(IndirectDrawArgs)) - indirect.firstArgs;
      if (argument < 0 || argument >= static_cast<int64_t>(indirect.args.size())) {
        Invalid("an indirect command's argument record lies outside the argument buffer");
      }
      const IndirectDrawArgs& args = indirect.args[argument];
      // The low 3 bits hold the topology and the rest the instance count: 43 is 5 * 8 + 3, so 5
      // instances drawn as lines.
      const int32_t count = args.countAndTopology >> 3, topology = args.countAndTopology & 7;
      // Also made relative to the slice: position 130 in a slice that starts at 100 is 30. The
      // rebased value becomes baseInstance, because just the slice is uploaded.
      const int64_t first = static_cast<int64_t>(args.firstVisible) - indirect.firstVisible;
      if (count <= 0) continue;
      CheckRun(indirect.visible, first, count, [](const IndirectVisibleInstance& v) { return v.gpuInstance; });
      // This call and the next are made for their checks alone, so an unknown mesh or topology
      // throws before any indirect draw is issued.
      MeshOf(command.meshID);
      PrimitiveMode(topology);
      const bool mirrored = command.flags & 1;
      // A linear search keeps groups in the order they first appear, so the draw order does not
      // depend on how mesh ids sort.
      auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
        return g.mesh == command.meshID && g.topology == topology && g.mirrored == mirrored;
      });
      // insert returns an iterator to the new group; the old one may be invalid once the vector
      // has grown.
      if (group == groups.end()) group = groups.insert(groups.end(), Group{command.meshID, topology, mirrored, {}});
      // Here the first index stays in indices, unlike in DrawDirect, since GL scales it by the
      // index type when it reads the record.
      group->records.push_back({static_cast<GLuint>(args.indexCount), static_cast<GLuint>(count),
                                static_cast<GLuint>(args.descriptorWord7), args.descriptorWord9,
                                static_cast<GLuint>(first)});
    }
    // The groups are laid end to end in one buffer, in the same order as the drawing loop below
    // walks them.
    std::vector<ElementsIndirectCommand> records;
    for (const Group& group : groups) records.insert(records.end(), group.records.begin(), group.records.end());
    Upload(indirectRecords, std::span<const ElementsIndirectCommand>(records));
    Upload(indirectVisible, indirect.visible);
    // While a buffer is bound here, the pointer given to the multi-draw is a byte offset into it,
    // not a client address.
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, indirectRecords);
    size_t offset = 0;
    for (const Group& group : groups) {
      const Mesh& mesh = MeshOf(group.mesh);
      BindMesh(mesh);
      // The GPU instance word is the second half of each 8-byte record.
      glVertexArrayVertexBuffer(mesh.vao, kVisibleBufferBinding, indirectVisible, sizeof(int32_t),
                                sizeof(IndirectVisibleInstance));
      glFrontFace(group.mirrored ? GL_CW : GL_CCW);
      glMultiDrawElementsIndirect(PrimitiveMode(group.topology), mesh.indexType,
                                  reinterpret_cast<const void*>(offset * sizeof(ElementsIndirectCommand)),
                                  static_cast<GLsizei>(group.records.size()), 0);
      // Counts records, not bytes: after a first group of 3, the second starts at record 3, byte
      // 60.
      offset += group.records.size();
    }
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
  }

  // Takes the program as an argument because the scene and overlay programs share these locations
  // but keep separate values.
  void SetGridUniforms(GLuint program, const LightGrid& grid, int32_t lightCount) {
    glProgramUniform1i(program, kLightCount, lightCount);
    glProgramUniform1i(program, kMaskWordCount, grid.maskWordCount);
    glProgramUniform1i(program, kTileSize, grid.tileSize);
    glProgramUniform1i(program, kTileColumns, grid.columns);
    glProgramUniform1i(program, kTileRows, grid.rows);
  }

  void DrawOverlay(const Lights& lights) {
    const LightGrid& grid = lights.grid;
    const int32_t lightCount = static_cast<int32_t>(lights.records.size());
    if (grid.tileSize <= 0 || grid.columns <= 0 || grid.rows <= 0) Invalid("the tile overlay needs a tile grid");
    // Checked again because ShadingGrid does not look at the caller's grid in AllLights mode or
    // when there are no lights.
    if (grid.maskWordCount * 32 < lightCount ||
        grid.tileMasks.size() < static_cast<size_t>(grid.columns) * grid.rows * grid.maskWordCount) {
      Invalid("tile masks shorter than the grid");
    }
    // Finds the highest light count of any tile, for the overlay shader. Bits at or past
    // lightCount are left out, so other items in the masks do not count.
    int32_t most = 0;
    for (size_t tile = 0; tile < static_cast<size_t>(grid.columns) * grid.rows; ++tile) {
      int32_t count = 0;
      for (int32_t light = 0; light < lightCount; ++light) {
        count += (grid.tileMasks[tile * grid.maskWordCount + light / 32] >> (light % 32)) & 1;
      }
      most = std::max(most, count);
    }
    // Replaces the masks uploaded for shading, which in AllLights mode describe a single tile.
    // Render's storage binding still refers to this buffer, so it needs no rebinding.
    Upload(tileMasks, grid.tileMasks);
    SetGridUniforms(overlayProgram, grid, lightCount);
    glProgramUniform1i(overlayProgram, kMostLights, most);
    glUseProgram(overlayProgram);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // The core profile refuses to draw without a vertex array bound, even when the shader reads no
    // attributes.
    glBindVertexArray(emptyVao);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glDisable(GL_BLEND);
  }
};

Renderer::Renderer(int32_t width, int32_t height) : state_(std::make_unique<State>()) {
  if (width <= 0 || height <= 0) Invalid("the picture needs a positive size");
  State& s = *state_;
  s.width = width;
  s.height = height;
  glCreateRenderbuffers(1, &s.colour);
  glNamedRenderbufferStorage(s.colour, GL_RGBA8, width, height);
  glCreateRenderbuffers(1, &s.depth);
  glNamedRenderbufferStorage(s.depth, GL_DEPTH_COMPONENT32F, width, height);
  glCreateFramebuffers(1, &s.framebuffer);
  glNamedFramebufferRenderbuffer(s.framebuffer, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, s.colour);
  glNamedFramebufferRenderbuffer(s.framebuffer, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, s.depth);
  // Checked once here, so Render can rely on a complete framebuffer.
  if (glCheckNamedFramebufferStatus(s.framebuffer, GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    throw std::runtime_error("renderer: the offscreen framebuffer (RGBA8 + depth) is incomplete");
  }
  using namespace shaders;
  s.sceneProgram = gl::Program({kVersion, kSceneVertex}, {kVersion, kGridInterface, kSceneFragment});
  s.overlayProgram = gl::Program({kVersion, kOverlayVertex}, {kVersion, kGridInterface, kOverlayFragment});
  glCreateVertexArrays(1, &s.emptyVao);
  GLuint* buffers[] = {&s.transforms, &s.lights, &s.tileMasks, &s.binWords, &s.tileWords, &s.directVisible, &s.indirectVisible,
                       &s.indirectRecords};
  for (GLuint* buffer : buffers) {
    // A created buffer has no storage until it is specified; the empty upload gives it the minimum
    // size, so it can be bound before any data arrives.
    glCreateBuffers(1, buffer);
    Upload(*buffer, nullptr, 0);
  }
  gl::CheckErrors("setting up the renderer");
}

// Defined here, where State is complete; unique_ptr cannot delete a type that is only declared, as
// it is in the header.
Renderer::~Renderer() = default;

int32_t Renderer::Width() const { return state_->width; }
int32_t Renderer::Height() const { return state_->height; }
std::string Renderer::Device() const { return state_->context.Device(); }

void Renderer::AddMesh(const MeshData& data) {
  State& s = *state_;
  s.context.MakeCurrent();
  if (data.indexSize != 2 && data.indexSize != 4) Invalid("indices are 2 or 4 bytes");
  if (data.format.stride <= 0) Invalid("a vertex format needs a stride");
  // The whole mesh is checked before any GL object is made, so bad data leaves a mesh already
  // stored under this id in place.
  for (const SubMeshDescriptor& d : data.subMeshes) {
    // With first index 6, 36 indices and 2-byte indices, the buffer must hold at least (6 + 36) *
    // 2 = 84 bytes.
    const int64_t end = static_cast<int64_t>(d.word7) + d.indexCount;
    if (d.word7 < 0 || d.indexCount < 0 || end * data.indexSize > static_cast<int64_t>(data.indices.size())) {
      Invalid("mesh " + std::to_string(data.id) + ": a sub-mesh's indices lie outside its index buffer");
    }
  }
  const auto old = s.meshes.find(data.id);
  // The old entry must be erased as well as released, because emplace below does not overwrite an
  // existing key.
  if (old != s.meshes.end()) {
    State::Release(old->second);
    s.meshes.erase(old);
  }
  Mesh mesh;
  mesh.indexType = data.indexSize == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT;
  mesh.indexSize = data.indexSize;
  mesh.lodLevelCount = data.lodLevelCount;
  mesh.subMeshes.assign(data.subMeshes.begin(), data.subMeshes.end());
  mesh.albedo = data.albedo;
  glCreateBuffers(1, &mesh.vertices);
  // Immutable storage may not have size 0, hence the minimum of 16 bytes, and it takes the later
  // glNamedBufferSubData only with the dynamic storage flag.
  glNamedBufferStorage(mesh.vertices, static_cast<GLsizeiptr>(std::max<size_t>(data.vertices.size(), 16)), nullptr,
                       GL_DYNAMIC_STORAGE_BIT);
  glNamedBufferSubData(mesh.vertices, 0, static_cast<GLsizeiptr>(data.vertices.size()), data.vertices.data());
  glCreateBuffers(1, &mesh.indices);
  glNamedBufferStorage(mesh.indices, static_cast<GLsizeiptr>(std::max<size_t>(data.indices.size(), 16)), nullptr,
                       GL_DYNAMIC_STORAGE_BIT);
  glNamedBufferSubData(mesh.indices, 0, static_cast<GLsizeiptr>(data.indices.size()), data.indices.data());
  glCreateVertexArrays(1, &mesh.vao);
  glVertexArrayVertexBuffer(mesh.vao, kVertexBufferBinding, mesh.vertices, 0, data.format.stride);
  glVertexArrayElementBuffer(mesh.vao, mesh.indices);
  AttributeFormat(mesh.vao, kPositionLocation, data.format.position);
  // Left disabled without normals, so the shader reads the constant attribute value that Render
  // sets.
  if (data.format.normal.components > 0) AttributeFormat(mesh.vao, kNormalLocation, data.format.normal);
  glEnableVertexArrayAttrib(mesh.vao, kInstanceWordLocation);
  // The integer format passes the word's bits through unchanged. The float format used for the
  // other attributes would convert them and lose the packed byte.
  glVertexArrayAttribIFormat(mesh.vao, kInstanceWordLocation, 1, GL_UNSIGNED_INT, 0);
  glVertexArrayAttribBinding(mesh.vao, kInstanceWordLocation, kVisibleBufferBinding);
  // A divisor of 1 advances the word once per instance instead of once per vertex.
  glVertexArrayBindingDivisor(mesh.vao, kVisibleBufferBinding, 1);
  s.meshes.emplace(data.id, std::move(mesh));
  gl::CheckErrors("uploading a mesh");
}

// Writes to the CPU copy alone and makes no GL call; the GPU sees the change at the next Render.
// Later handles for the same slot overwrite earlier ones.
void Renderer::UploadTransforms(const TransformUpload& upload) {
  State& s = *state_;
  const size_t perSlot = upload.initialUpload ? 2 : 1;
  if (upload.matrices.size() < upload.handles.size() * perSlot) Invalid("fewer upload matrices than handles");
  for (size_t slot = 0; slot < upload.handles.size(); ++slot) {
    const InstanceHandle handle = upload.handles[slot];
    // Bit 0 of the handle picks the base and the rest is added to it: handle 11 with bases {0,
    // 100} gives 5 + 100 = 105.
    const int64_t index = static_cast<int64_t>(handle >> 1) + upload.kindBaseIndices[handle & 1];
    // The index must fit the 24 bits CheckRun keeps of a visible word, or it would be mistaken for
    // another instance.
    if (handle < 0 || index < 0 || index > kGpuIndexMask) Invalid("an upload handle has no GPU instance index");
    // Grows to reach the index; slots skipped on the way hold zero matrices until they are
    // uploaded.
    if (static_cast<size_t>(index) >= s.transformSlots.size()) s.transformSlots.resize(index + 1, PackedMatrix3x4{});
    // With pairs, slot 3 reads matrices[6], the current matrix, and skips the previous one at 7.
    s.transformSlots[index] = upload.matrices[slot * perSlot];
    s.firstChanged = std::min(s.firstChanged, static_cast<size_t>(index));
  }
}

Image Renderer::Render(const View& view, const DrawList& draws, const Lights& lights, const FrameOptions& options) {
  State& s = *state_;
  s.context.MakeCurrent();
  if (lights.colours.size() != lights.records.size()) Invalid("one colour per light");
  const int32_t lightCount = static_cast<int32_t>(lights.records.size());
  // Must come before the draws, which fetch their matrices from this buffer.
  s.FlushTransforms();

  std::vector<GpuLight> gpuLights;
  // Keeps the records' order, because bit k of the masks refers to light k.
  for (int32_t i = 0; i < lightCount; ++i) gpuLights.push_back(ToGpu(lights.records[i], lights.colours[i]));
  Upload(s.lights, std::span<const GpuLight>(gpuLights));
  const GridData grid = ShadingGrid(lights, options.lightLoop, s.width, s.height);
  Upload(s.tileMasks, std::span<const uint32_t>(grid.tileMasks));
  Upload(s.binWords, std::span<const uint32_t>(grid.binWords));
  Upload(s.tileWords, std::span<const uint32_t>(grid.tileWords));

  const GLuint program = s.sceneProgram;
  glProgramUniformMatrix4fv(program, kWorldToView, 1, GL_FALSE, &view.worldToView.c0.x);
  glProgramUniformMatrix4fv(program, kViewToClip, 1, GL_FALSE, &view.viewToClip.c0.x);
  glProgramUniform3f(program, kAmbient, options.ambient.x, options.ambient.y, options.ambient.z);
  glProgramUniform3f(program, kSunDirection, options.sunDirection.x, options.sunDirection.y, options.sunDirection.z);
  glProgramUniform3f(program, kSunColour, options.sunColour.x, options.sunColour.y, options.sunColour.z);
  s.SetGridUniforms(program, grid.grid, lightCount);
  glProgramUniform1i(program, kBinCount, grid.grid.binCount);
  glProgramUniform1f(program, kBinScale, grid.grid.binScale);
  glProgramUniform1f(program, kBinBias, grid.grid.binBias);
  glProgramUniform1i(program, kLinearBins, grid.grid.linearBins ? 1 : 0);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kTransformsBinding, s.transforms);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kLightsBinding, s.lights);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kTileMasksBinding, s.tileMasks);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kBinWordsBinding, s.binWords);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kTileWordsBinding, s.tileWords);

  // Binds the framebuffer for both drawing and reading; the readback below depends on the latter.
  glBindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
  glViewport(0, 0, s.width, s.height);
  glDisable(GL_BLEND);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  // glClear obeys the depth mask, so it has to be on before the clear or old depth values would
  // survive.
  glDepthMask(GL_TRUE);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  glClearColor(options.background.x, options.background.y, options.background.z, options.background.w);
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glVertexAttrib3f(kNormalLocation, 0, 1, 0);  // meshes without normals face up
  glUseProgram(program);
  // Direct and indirect draws share one depth buffer, so they hide each other correctly whichever
  // comes first.
  s.DrawDirect(draws.direct);
  s.DrawIndirect(draws.indirect);
  // Comes last because it blends over the finished picture with the depth test off; scene draws
  // after it would cover it.
  if (options.tileOverlay) s.DrawOverlay(lights);

  Image image{s.width, s.height, std::vector<uint8_t>(static_cast<size_t>(s.width) * s.height * 4)};
  std::vector<uint8_t> bottomUp(image.rgba.size());
  glNamedFramebufferReadBuffer(s.framebuffer, GL_COLOR_ATTACHMENT0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // Waits for the drawing to finish, since the pixels go to client memory.
  glReadPixels(0, 0, s.width, s.height, GL_RGBA, GL_UNSIGNED_BYTE, bottomUp.data());
  const size_t row = static_cast<size_t>(s.width) * 4;
  for (int32_t y = 0; y < s.height; ++y) {
    // GL returns the bottom row first and Image wants the top one first: at height 720, output row
    // 0 is copied from row 719.
    std::copy_n(bottomUp.data() + (s.height - 1 - y) * row, row, image.rgba.data() + y * row);
  }
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl::CheckErrors("rendering");
  return image;
}

}  // namespace skarp::renderer
