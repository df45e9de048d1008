// Host side of tiled light culling, as the engine drives it per camera:
// light and probe records, the job data of the five lighting kernels for
// one or two views, the buffers they write, and the run in kernel order
// (depth ranges, tiling, tile masks, depth bins); and the frustum culling
// that picks the lights and probes the tiling is given.
//
//   lighting::LightTiling tiling;                         // kept from frame to frame
//   tiling.Cull({TilingViewOf(camera)}, settings, sceneLights, sceneProbes);
//   tiling.Run();
//   tiling.TileMask(view, row, column)  // words of the tile's item bit mask: bit k of the
//                                       // lights is scene light tiling.lightIndices[k]
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "camera.h"
#include "library.h"
#include "skarp/lighting.h"

namespace skarp::host::lighting {

using Matrix = std::array<float4, 4>;  // column-major

Matrix Identity();
Matrix Multiply(const Matrix& a, const Matrix& b);
// Rotation and translation: local to world.
Matrix RigidTransform(const quaternion& rotation, const float3& position);
// World to view for a camera at eye looking along forward; view space
// looks down -z with y up.
Matrix LookAlong(const float3& eye, const float3& forward, const float3& up = {0, 1, 0});
// Rotation that turns +z into the given direction.
quaternion RotationTowards(const float3& forward, const float3& up = {0, 1, 0});
quaternion AxisAngle(const float3& axis, float radians);

LightRecord PointLight(const float3& position, float range);
LightRecord SpotLight(const float3& position, const float3& forward, float range, float spotAngleDegrees);
ProbeRecord Probe(const float3& center, const float3& extents, const quaternion& rotation = {0, 0, 0, 1});

struct TilingView {
  Matrix worldToView = Identity();
  bool orthographic = false;
  float verticalFieldOfViewDegrees = 60;  // perspective
  float orthographicSize = 5;             // half the view height, orthographic
  float near = 0.3f;
  float far = 100;
};

struct TilingSettings {
  int32_t width = 1920;
  int32_t height = 1080;
  int32_t tileSize = 16;
  int32_t binCount = 32;
  bool linearBins = false;
  bool useProbeRotation = true;
};

// The tiling's view of a camera: its orientation and projection; the
// tiling's grid must be laid over a picture of the camera's aspect.
TilingView TilingViewOf(const host::Camera& camera);

struct VisibleItems {
  std::vector<LightRecord> lights;
  std::vector<ProbeRecord> probes;
  // lights[k] is the scene's light lightIndices[k]; the same for probes.
  // A tiling run over the lists numbers its items, tile mask bits and
  // depth ranges by k: per-light results map back through these.
  std::vector<int32_t> lightIndices, probeIndices;
};

// One tiling run: job data and buffers for one or two views that share the
// projection shape (size, tiles, near plane) of the first camera. The job
// data points into the run's own buffers: a LightTiling is neither copied
// nor moved.
class LightTiling {
 public:
  LightTiling() = default;
  LightTiling(const std::vector<TilingView>& cameras, const TilingSettings& settings, std::vector<LightRecord> lights,
              std::vector<ProbeRecord> probes);
  // Refilled for another run, every buffer's storage kept: the scene's
  // lights and probes culled to the cameras' frustums (CullToFrustums
  // below; the run's item k is the scene's light lightIndices[k]), then
  // the job data and buffers laid out for them: what an engine does every
  // frame with the tiling it keeps.
  void Cull(std::span<const TilingView> cameras, const TilingSettings& settings, const std::vector<LightRecord>& sceneLights,
            const std::vector<ProbeRecord>& sceneProbes);
  LightTiling(const LightTiling&) = delete;
  LightTiling& operator=(const LightTiling&) = delete;

  // Runs the five kernels in order; tile masks and bin words are cleared
  // first, as the kernels expect. Each returns false when a kernel aborted
  // (Run stops there).
  bool Run(Variant variant = Variant::Dispatch, int threads = 2);
  // Run wakes workers only when the run has at least this many items (lights
  // and probes over every view) for each: a few hundred lights take one
  // thread less time than waking a second for each of the five kernels.
  // 0 wakes every worker asked for.
  int32_t leastItemsPerWorker = 512;
  bool RunDepthRanges(Variant variant = Variant::Dispatch, int threads = 2);
  bool RunTiling(Variant variant = Variant::Dispatch, int threads = 2);
  bool RunTileMasks(Variant variant = Variant::Dispatch, int threads = 2);
  bool RunDepthBins(Variant variant = Variant::Dispatch, int threads = 2);

  int32_t ViewCount() const { return viewCount_; }
  int32_t Columns() const { return columns_; }
  int32_t Rows() const { return rows_; }
  int32_t ItemsPerView() const { return itemsPerView_; }
  int32_t MaskWordCount() const { return maskWordCount_; }

  // Rows of item (view, local), then columns of one of its rows.
  TileRange RowRange(int32_t view, int32_t local) const;
  TileRange ColumnRange(int32_t view, int32_t local, int32_t row) const;
  const uint32_t* TileMask(int32_t view, int32_t row, int32_t column) const;
  const uint32_t* BinEntry(int32_t view, int32_t bin) const;  // 2 + MaskWordCount() words
  DepthRange LightDepth(int32_t view, int32_t light) const;
  DepthRange ProbeDepth(int32_t view, int32_t probe) const;

  std::vector<LightRecord> lights;
  std::vector<ProbeRecord> probes;
  std::vector<int32_t> lightIndices, probeIndices;  // the scene's index of each, after Cull
  std::vector<TileRange> tileRanges;
  std::vector<DepthRange> depthRanges;  // lights of every view, then probes of every view
  std::vector<uint32_t> tileMasks;
  std::vector<uint32_t> binWords;

  TilingJobData tiling{};
  LightDepthRangeJobData lightDepth{};
  ProbeDepthRangeJobData probeDepth{};
  BinLightsByDepthJobData bins{};
  ExpandTileRangesJobData expand{};

 private:
  void SetViews(std::span<const TilingView> cameras, const TilingSettings& settings);
  void Link();  // points the job data at the buffers

  int32_t viewCount_ = 0, columns_ = 0, rows_ = 0, itemsPerView_ = 0, maskWordCount_ = 0;
  VisibleItems visible_;  // storage Cull swaps in and out
};

// The lights and probes that reach inside the frustum of at least one of
// the cameras, as the tiling will project them (the first camera decides
// perspective or orthographic, the settings the aspect): what an engine
// hands the tiling, so that nothing beside or behind the view clamps into
// the edge tiles. The test is conservative and per plane: an item is
// dropped only when its volume lies wholly outside one of a camera's six
// planes, so one near an edge or corner of the frustum may stay. Point
// lights are spheres, spot lights their cone with its spherical cap (each
// plane meets the cone's own farthest point, which is tighter than any
// bounding sphere), other light types the sphere of their range, probes
// their oriented boxes. Both lists keep the scene's order.
VisibleItems CullToFrustums(const std::vector<TilingView>& cameras, const TilingSettings& settings,
                            const std::vector<LightRecord>& lights, const std::vector<ProbeRecord>& probes);
// The same into lists that keep their storage.
void CullToFrustums(std::span<const TilingView> cameras, const TilingSettings& settings, const std::vector<LightRecord>& lights,
                    const std::vector<ProbeRecord>& probes, VisibleItems& visible);

}  // namespace skarp::host::lighting
