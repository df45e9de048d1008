/*
 * Prepares lights, probes and camera views for the tiling jobs, runs the jobs and gives access to
 * their results. The constructor or Cull sets the items, then SetViews derives the job data and
 * sizes the output arrays from them. Each Run method first calls Link to point the job data at the
 * current vectors. Tile masks are built from the tile ranges and depth bins from the depth ranges,
 * so those two stages come after the ones that fill them. Culling tests each item's bounding
 * volume against the cameras' frustum planes. Matrices are held as four columns, the translation
 * in the last.
 */
#include "light_tiling.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "array_view.h"
#include "entries.h"
#include "job_runner.h"
#include "vector_operations.h"

namespace skarp::host::lighting {
namespace {

// Quaternion of an orthonormal rotation given by its columns.
quaternion FromColumns(const float3& c0, const float3& c1, const float3& c2) {
  // Each branch first computes one component from the diagonal and divides by four times it, so
  // the branch is picked to keep that divisor away from zero. Identity has trace 3, so s is 4 and
  // the result (0, 0, 0, 1); a half turn about x has trace -1 and takes the second branch, giving
  // x = 1.
  const float m00 = c0.x, m11 = c1.y, m22 = c2.z;
  const float trace = m00 + m11 + m22;
  quaternion q;
  if (trace > 0) {
    const float s = std::sqrt(trace + 1.0f) * 2;
    q = {(c1.z - c2.y) / s, (c2.x - c0.z) / s, (c0.y - c1.x) / s, 0.25f * s};
  } else if (m00 > m11 && m00 > m22) {
    const float s = std::sqrt(1.0f + m00 - m11 - m22) * 2;
    q = {0.25f * s, (c1.x + c0.y) / s, (c2.x + c0.z) / s, (c1.z - c2.y) / s};
  } else if (m11 > m22) {
    const float s = std::sqrt(1.0f + m11 - m00 - m22) * 2;
    q = {(c1.x + c0.y) / s, 0.25f * s, (c2.y + c1.z) / s, (c2.x - c0.z) / s};
  } else {
    const float s = std::sqrt(1.0f + m22 - m00 - m11) * 2;
    q = {(c2.x + c0.z) / s, (c2.y + c1.z) / s, 0.25f * s, (c0.y - c1.x) / s};
  }
  return q;
}

// Computes v + w * t + u x t with t = 2 * (u x v), which equals the rotation only for a unit
// quaternion.
float3 Rotate(const quaternion& q, const float3& v) {
  const float3 u = {q.x, q.y, q.z};
  const float3 t = 2.0f * Cross(u, v);
  const float3 c = Cross(u, t);
  return {v.x + q.w * t.x + c.x, v.y + q.w * t.y + c.y, v.z + q.w * t.z + c.z};
}

// Half the view's height in projected units: y/depth, or view units.
float HalfHeight(const TilingView& camera, bool orthographic) {
  // The perspective value is the tangent of half the angle, a slope per unit of depth: 90 degrees
  // gives 1. The orthographic size is already a half height.
  return orthographic ? camera.orthographicSize
                      : std::tan(camera.verticalFieldOfViewDegrees * 0.5f * 3.14159265f / 180.0f);
}

float3 Xyz(const float4& v) { return {v.x, v.y, v.z}; }

// Inside is where the normal points: Dot(normal, p) + distance >= 0.
struct FrustumPlane {
  float3 normal;
  float distance;
};

// The camera's six planes in world space. They are set up in view space
// and carried back through the world-to-view transform; normalising
// afterwards keeps distances in world units for any invertible transform.
std::array<FrustumPlane, 6> WorldFrustum(const TilingView& camera, bool orthographic, float aspect) {
  // In perspective, w and h are slopes, so the normal (1, 0, -w) tests x - w * z >= 0, which with
  // z negative in front of the eye means x >= -w * depth.
  const float h = HalfHeight(camera, orthographic), w = h * aspect;
  const FrustumPlane near = {{0, 0, -1}, -camera.near}, far = {{0, 0, 1}, camera.far};
  // View space looks down -z: perspective sides pass through the eye,
  // orthographic ones stand at the half extents.
  const std::array<FrustumPlane, 6> view =
      orthographic ? std::array<FrustumPlane, 6>{{{{1, 0, 0}, w}, {{-1, 0, 0}, w}, {{0, 1, 0}, h}, {{0, -1, 0}, h}, near, far}}
                   : std::array<FrustumPlane, 6>{{{{1, 0, -w}, 0}, {{-1, 0, -w}, 0}, {{0, 1, -h}, 0}, {{0, -1, -h}, 0}, near, far}};
  // A plane moves from view to world space through the transpose of the matrix: Dot(n, M * p)
  // equals the dot of p with n taken against each column. The translation column only adds to the
  // distance.
  const Matrix& m = camera.worldToView;
  std::array<FrustumPlane, 6> world;
  for (size_t p = 0; p < view.size(); ++p) {
    const float3 n = view[p].normal;
    const float3 normal = {Dot(n, Xyz(m[0])), Dot(n, Xyz(m[1])), Dot(n, Xyz(m[2]))};
    // The perspective side normals are not unit length even in view space, and LightReach and
    // ProbeReach expect a unit direction, so normal and distance are scaled together.
    const float scale = 1.0f / std::sqrt(Dot(normal, normal));
    world[p] = {scale * normal, scale * (Dot(n, Xyz(m[3])) + view[p].distance)};
  }
  return world;
}

// How far the volume reaches from its centre (a spot: its apex) along the
// unit direction n. A NaN anywhere keeps the item.
float LightReach(const LightRecord& light, const float3& n) {
  // Any type but a spot counts as a sphere, with the same reach in every direction.
  if (light.type != kLightTypeSpot) return light.range;
  const float halfAngle = light.spotAngle * 0.5f * 3.14159265f / 180.0f;
  const float cosHalf = std::cos(halfAngle), sinHalf = std::sin(halfAngle);
  // The light's axis is the third column, where SpotLight puts its forward direction; normalising
  // removes any scale in the matrix.
  const float cosToAxis = Dot(n, Normalize(Xyz(light.localToWorld[2])));
  // The comparison is negated so that a NaN takes this branch too and gets the full range.
  if (!(cosToAxis < cosHalf)) return light.range;  // n points into the cone: its cap's farthest point
  // Otherwise the farthest point lies on the rim generator nearest n, or is
  // the apex when that generator points away.
  const float sinToAxis = std::sqrt(std::max(0.0f, 1 - cosToAxis * cosToAxis));
  // A 60 degree spot of range 10 seen at right angles to its axis reaches 10 * sin(30) = 5.
  // Straight behind the axis the sum is negative and the clamp leaves 0, the apex itself.
  return light.range * std::max(0.0f, cosToAxis * cosHalf + sinToAxis * sinHalf);
}

// The reach of a box is the sum of its half extents, each projected on n. With world axes, extents
// (1, 2, 3) and n = (0.6, 0.8, 0) give 0.6 + 1.6 = 2.2. The absolute values pick the corner
// farthest along n.
float ProbeReach(const ProbeRecord& probe, const float3& n, bool useRotation) {
  const float extents[3] = {probe.extents.x, probe.extents.y, probe.extents.z};
  float reach = 0;
  const float3 worldAxes[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int a = 0; a < 3; ++a) {
    const float3 axis = useRotation ? Normalize(Xyz(probe.localToWorld[a])) : worldAxes[a];
    reach += std::fabs(extents[a]) * std::fabs(Dot(n, axis));
  }
  return reach;
}

// Whether some camera has no plane with the whole volume outside it.
template <class Reach>
bool ReachesAnyFrustum(std::span<const std::array<FrustumPlane, 6>> frustums, const float3& centre, Reach&& reach) {
  // One plane with the whole volume behind it rejects the item for that camera. Planes are tested
  // one at a time, so a large volume near a frustum corner may be kept although it misses the
  // frustum. A NaN makes the comparison false, and that plane then rejects nothing.
  return std::any_of(frustums.begin(), frustums.end(), [&](const std::array<FrustumPlane, 6>& planes) {
    return std::none_of(planes.begin(), planes.end(), [&](const FrustumPlane& plane) {
      return Dot(plane.normal, centre) + plane.distance + reach(plane.normal) < 0;
    });
  });
}


}  // namespace

// The columns are passed on unchanged, so the camera's view space has to look down -z, as
// WorldFrustum assumes.
TilingView TilingViewOf(const host::Camera& camera) {
  const float4x4 m = camera.WorldToView();
  return {.worldToView = {m.c0, m.c1, m.c2, m.c3},
          .orthographic = camera.orthographic,
          .verticalFieldOfViewDegrees = camera.fieldOfView,
          .orthographicSize = camera.orthographicSize,
          .near = camera.nearPlane,
          .far = camera.farPlane};
}

Matrix Identity() { return {float4{1, 0, 0, 0}, float4{0, 1, 0, 0}, float4{0, 0, 1, 0}, float4{0, 0, 0, 1}}; }

// Column c of the result is a applied to column c of b, so the product applies b first and then a.
Matrix Multiply(const Matrix& a, const Matrix& b) {
  Matrix result{};
  for (int c = 0; c < 4; ++c) {
    const float k[4] = {b[c].x, b[c].y, b[c].z, b[c].w};
    float out[4] = {};
    for (int i = 0; i < 4; ++i) {
      const float column[4] = {a[i].x, a[i].y, a[i].z, a[i].w};
      for (int r = 0; r < 4; ++r) out[r] += column[r] * k[i];
    }
    result[c] = {out[0], out[1], out[2], out[3]};
  }
  return result;
}

// The columns are the rotated unit axes, so the matrix is free of scale only when the quaternion
// has unit length.
Matrix RigidTransform(const quaternion& rotation, const float3& position) {
  const float3 x = Rotate(rotation, {1, 0, 0}), y = Rotate(rotation, {0, 1, 0}), z = Rotate(rotation, {0, 0, 1});
  return {float4{x.x, x.y, x.z, 0}, float4{y.x, y.y, y.z, 0}, float4{z.x, z.y, z.z, 0},
          float4{position.x, position.y, position.z, 1}};
}

// Builds a world-to-view matrix whose rows are side, up and negated forward. The eye maps to the
// origin, and a point d units ahead of it to z = -d.
Matrix LookAlong(const float3& eye, const float3& forward, const float3& up) {
  const float3 f = Normalize(forward);
  float3 s = Cross(f, up);
  // When forward is parallel to up the cross product vanishes and could not be normalised. The x
  // axis stands in for up, or z when forward itself lies close to x.
  if (Dot(s, s) < 1e-12f) s = Cross(f, std::fabs(f.x) < 0.9f ? float3{1, 0, 0} : float3{0, 0, 1});
  s = Normalize(s);
  const float3 u = Cross(s, f);
  return {float4{s.x, u.x, -f.x, 0}, float4{s.y, u.y, -f.y, 0}, float4{s.z, u.z, -f.z, 0},
          float4{-Dot(s, eye), -Dot(u, eye), Dot(f, eye), 1}};
}

// Turns +z towards forward, unlike LookAlong, whose view looks down -z. Up loses its part along
// forward, and the x column is up x forward, which keeps the three columns right-handed as
// FromColumns needs.
quaternion RotationTowards(const float3& forward, const float3& up) {
  const float3 f = Normalize(forward);
  float3 u = up - Dot(f, up) * f;
  // Nothing is left of up when it is parallel to forward, so another axis that cannot be parallel
  // takes its place.
  if (Dot(u, u) < 1e-12f) {
    const float3 other = std::fabs(f.x) < 0.9f ? float3{1, 0, 0} : float3{0, 0, 1};
    u = other - Dot(f, other) * f;
  }
  u = Normalize(u);
  return FromColumns(Cross(u, f), u, f);
}

// A quaternion holds the sine and cosine of half the angle: a half turn about y gives (0, 1, 0, 0)
// up to rounding.
quaternion AxisAngle(const float3& axis, float radians) {
  const float3 a = Normalize(axis);
  const float s = std::sin(radians * 0.5f);
  return {a.x * s, a.y * s, a.z * s, std::cos(radians * 0.5f)};
}

// The position is stored only as the matrix's last column, which is where CullToFrustums reads a
// light's centre.
LightRecord PointLight(const float3& position, float range) {
  LightRecord light{};
  light.type = kLightTypePoint;
  const Matrix m = RigidTransform({0, 0, 0, 1}, position);
  std::copy(m.begin(), m.end(), light.localToWorld);
  light.range = range;
  return light;
}

// The angle is the full cone angle in degrees; LightReach halves it. The matrix's third column
// becomes the cone axis and its last column the apex.
LightRecord SpotLight(const float3& position, const float3& forward, float range, float spotAngleDegrees) {
  LightRecord light{};
  light.type = kLightTypeSpot;
  const Matrix m = RigidTransform(RotationTowards(forward), position);
  std::copy(m.begin(), m.end(), light.localToWorld);
  light.range = range;
  light.spotAngle = spotAngleDegrees;
  return light;
}

// The centre goes into both the field and the matrix. Culling takes the position from the field
// and uses the matrix columns only when probe rotation is on.
ProbeRecord Probe(const float3& center, const float3& extents, const quaternion& rotation) {
  ProbeRecord probe{};
  probe.center = center;
  probe.extents = extents;
  const Matrix m = RigidTransform(rotation, center);
  std::copy(m.begin(), m.end(), probe.localToWorld);
  return probe;
}

LightTiling::LightTiling(const std::vector<TilingView>& cameras, const TilingSettings& settings, std::vector<LightRecord> lightList,
             std::vector<ProbeRecord> probeList)
    : lights(std::move(lightList)), probes(std::move(probeList)) {
  // The lists are used as given, without culling. They must be in place by now, because SetViews
  // sizes everything by their lengths.
  SetViews(cameras, settings);
}

void LightTiling::Cull(std::span<const TilingView> cameras, const TilingSettings& settings, const std::vector<LightRecord>& sceneLights,
                 const std::vector<ProbeRecord>& sceneProbes) {
  // Lends the member vectors' storage to the cull, which clears and refills it, so repeated calls
  // can reuse their capacity. The scene lists must therefore be other vectors than this object's
  // own lights and probes.
  visible_.lights.swap(lights), visible_.probes.swap(probes);
  CullToFrustums(cameras, settings, sceneLights, sceneProbes, visible_);
  lights.swap(visible_.lights), probes.swap(visible_.probes);
  lightIndices.swap(visible_.lightIndices), probeIndices.swap(visible_.probeIndices);
  // Comes after the swap back, since the counts and array sizes must be those of the surviving
  // items.
  SetViews(cameras, settings);
}

void LightTiling::SetViews(std::span<const TilingView> cameras, const TilingSettings& settings) {
  // Resetting the job data also clears the pointers that Link sets, so the jobs can run only after
  // another Link.
  tiling = {}, lightDepth = {}, probeDepth = {}, bins = {}, expand = {};
  if (cameras.empty() || cameras.size() > 2) throw std::invalid_argument("a tiling run has one or two views");
  if (settings.width <= 0 || settings.height <= 0 || settings.tileSize <= 0 || settings.binCount <= 0) {
    throw std::invalid_argument("view size, tile size and bin count must be positive");
  }
  const TilingView& first = cameras[0];
  viewCount_ = static_cast<int32_t>(cameras.size());
  const int32_t lightCount = static_cast<int32_t>(lights.size()), probeCount = static_cast<int32_t>(probes.size());
  itemsPerView_ = lightCount + probeCount;
  if (itemsPerView_ > 32768) throw std::invalid_argument("at most 32768 lights and probes per view");
  // Rounded up so that a partial tile at the edge counts: 1920 x 1080 with 32 pixel tiles gives 60
  // columns and 34 rows.
  columns_ = (settings.width + settings.tileSize - 1) / settings.tileSize;
  rows_ = (settings.height + settings.tileSize - 1) / settings.tileSize;
  // One bit per item, so 33 items need two words. At least one word is kept even without items,
  // which keeps the strides of the mask and bin arrays above zero.
  maskWordCount_ = std::max(1, (itemsPerView_ + 31) / 32);
  // Each item has one range of rows, followed by one range of columns for each tile row; see
  // RowRange and ColumnRange.
  const int32_t rangesPerItem = 1 + rows_;
  const float aspect = static_cast<float>(settings.width) / static_cast<float>(settings.height);

  tiling.lightCount = lightCount;
  tiling.useProbeRotation = settings.useProbeRotation;
  tiling.itemsPerView = itemsPerView_;
  tiling.rangesPerItem = rangesPerItem;
  // Left unrounded, unlike the tile counts: 1080 pixels over 32 gives 33.75 rows, so the last row
  // keeps its true, partial size.
  tiling.tileScale[0] = static_cast<float>(settings.width) / static_cast<float>(settings.tileSize);
  tiling.tileScale[1] = static_cast<float>(settings.height) / static_cast<float>(settings.tileSize);
  tiling.rowFraction = static_cast<float>(settings.tileSize) / static_cast<float>(settings.height);
  tiling.tileCount[0] = columns_;
  tiling.tileCount[1] = rows_;
  // The near plane and the kind of projection come from the first camera and hold for both views.
  tiling.near = first.near;
  tiling.orthographic = first.orthographic;
  for (int32_t v = 0; v < viewCount_; ++v) {
    const TilingView& camera = cameras[v];
    std::copy(camera.worldToView.begin(), camera.worldToView.end(), tiling.worldToView[v]);
    std::copy(camera.worldToView.begin(), camera.worldToView.end(), lightDepth.worldToView[v]);
    std::copy(camera.worldToView.begin(), camera.worldToView.end(), probeDepth.worldToView[v]);
    // Each view has its own field of view or size, but it is read by the first camera's projection
    // kind, just as in CullToFrustums.
    const float halfHeight = HalfHeight(camera, first.orthographic);
    const float halfWidth = halfHeight * aspect;
    tiling.viewBottom[v] = -halfHeight;
    tiling.viewTop[v] = halfHeight;
    // As scale and offset, these take -halfWidth..halfWidth and -halfHeight..halfHeight to 0..1:
    // with halfWidth 2, x = 2 gives 2 * 0.25 + 0.5 = 1.
    tiling.viewportScaleOffset[v] = {0.5f / halfWidth, 0.5f / halfHeight, 0.5f, 0.5f};
  }

  lightDepth.lightsPerView = lightCount;
  probeDepth.probesPerView = probeCount;
  probeDepth.useProbeRotation = settings.useProbeRotation;

  // Both views are binned over the first camera's depth range.
  const float near = first.near, far = first.far;
  bins.binCount = settings.binCount;
  bins.maskWordCount = maskWordCount_;
  bins.lightCount = lightCount;
  bins.probeCount = probeCount;
  // Bins are processed in chunks of 128, the last possibly partial: 1000 bins make 8 chunks.
  // RunDepthBins uses one job index per chunk and view.
  bins.chunksPerView = (settings.binCount + 127) / 128;
  bins.viewCount = viewCount_;
  bins.linearBins = settings.linearBins;
  if (settings.linearBins) {
    // Depth * scale + bias is 0 at near and binCount at far. With near 1, far 101 and 200 bins the
    // scale is 2 and the bias -2, so depth 51 falls on bin 100.
    bins.binScale = static_cast<float>(settings.binCount) / (far - near);
    bins.binBias = -near * bins.binScale;
  } else {
    // The same mapping on log2(depth), which gives each doubling of depth equally many bins. Near
    // 0.5, far 512 and 100 bins give scale 10 and bias 10, so depth 1 falls on bin 10. Near must
    // be above zero here, and far must differ from near.
    bins.binScale = static_cast<float>(settings.binCount) / std::log2(far / near);
    bins.binBias = -std::log2(near) * bins.binScale;
  }

  expand.rangesPerItem = rangesPerItem;
  expand.itemsPerView = itemsPerView_;
  expand.maskWordCount = maskWordCount_;
  expand.tileColumns = columns_;
  expand.tileRows = rows_;

  // The leading cast makes these products 64-bit on a 64-bit platform, before the int32 factors
  // could overflow. Assigning also drops the results of an earlier run.
  tileRanges.assign(static_cast<size_t>(viewCount_) * itemsPerView_ * rangesPerItem, kEmptyTileRange);
  depthRanges.assign(static_cast<size_t>(viewCount_) * itemsPerView_, DepthRange{0, 0});
  tileMasks.assign(static_cast<size_t>(viewCount_) * rows_ * columns_ * maskWordCount_, 0);
  // Each bin holds two words besides its item mask, a stride that BinEntry repeats.
  binWords.assign(static_cast<size_t>(viewCount_) * settings.binCount * (maskWordCount_ + 2), 0);
}

// The job data holds raw pointers and views into the vectors, which go stale when a vector
// reallocates or is swapped, so each stage links again before it runs.
void LightTiling::Link() {
  tiling.lights = lights.data();
  tiling.probes = probes.data();
  tiling.tileRanges = tileRanges.data();
  lightDepth.lights = lights.data();
  lightDepth.depthRanges = depthRanges.data();
  probeDepth.probes = probes.data();
  // Depth ranges hold the lights of all views first and then the probes of all views: with 2 views
  // and 10 lights, the probes start at 20. ProbeDepth relies on the same layout.
  probeDepth.depthRanges = depthRanges.data() + static_cast<size_t>(viewCount_) * lights.size();
  bins.binWords = ArrayView(binWords);
  bins.depthRanges = ArrayView(depthRanges);
  expand.tileRanges = ArrayView(tileRanges);
  expand.tileMasks = ArrayView(tileMasks);
}

bool LightTiling::RunDepthRanges(Variant variant, int threads) {
  Link();
  const int32_t lightItems = viewCount_ * static_cast<int32_t>(lights.size());
  const int32_t probeItems = viewCount_ * static_cast<int32_t>(probes.size());
  // Results are combined with &=, so the probe job still runs when the light job has aborted. A
  // job with no items is skipped.
  bool ok = true;
  if (lightItems > 0) {
    ok &= JobRunner::Instance().Run(entries::LightDepthRangeJob, lightDepth, lightItems,
                                    {.threads = threads, .batch = 16, .variant = variant});
  }
  if (probeItems > 0) {
    ok &= JobRunner::Instance().Run(entries::ProbeDepthRangeJob, probeDepth, probeItems,
                                    {.threads = threads, .batch = 16, .variant = variant});
  }
  return ok;
}

bool LightTiling::RunTiling(Variant variant, int threads) {
  Link();
  return JobRunner::Instance().Run(entries::TilingJob, tiling, viewCount_ * itemsPerView_,
                                   {.threads = threads, .batch = 8, .variant = variant});
}

bool LightTiling::RunTileMasks(Variant variant, int threads) {
  Link();
  // Clears the masks so that a repeated run does not start from the bits of the one before.
  // RunTiling must have filled tileRanges by now; each job index is one tile row of one view.
  std::fill(tileMasks.begin(), tileMasks.end(), 0u);
  return JobRunner::Instance().Run(entries::ExpandTileRangesJob, expand, viewCount_ * rows_,
                                   {.threads = threads, .variant = variant});
}

bool LightTiling::RunDepthBins(Variant variant, int threads) {
  Link();
  // Starts from zeros for the same reason as the tile masks, and needs the ranges written by
  // RunDepthRanges.
  std::fill(binWords.begin(), binWords.end(), 0u);
  return JobRunner::Instance().Run(entries::BinLightsByDepthJob, bins, viewCount_ * bins.chunksPerView,
                                   {.threads = threads, .variant = variant});
}

bool LightTiling::Run(Variant variant, int threads) {
  const int64_t items = int64_t{viewCount_} * itemsPerView_;
  // With too few items per worker all four stages run with one thread; items are counted once per
  // view.
  if (items < int64_t{threads} * leastItemsPerWorker) threads = 1;
  // The && chain stops at the first stage that aborts, so no later stage reads its incomplete
  // output.
  return RunDepthRanges(variant, threads) && RunTiling(variant, threads) && RunTileMasks(variant, threads) &&
         RunDepthBins(variant, threads);
}

// Indices are not checked here or in the accessors below; the row range is the first of the item's
// ranges.
TileRange LightTiling::RowRange(int32_t view, int32_t local) const {
  return tileRanges[(static_cast<size_t>(view) * itemsPerView_ + local) * tiling.rangesPerItem];
}

// Skips the row range: with 34 rows an item has 35 ranges, so item 2 of view 0 has row 5 at 2 * 35
// + 1 + 5 = 76.
TileRange LightTiling::ColumnRange(int32_t view, int32_t local, int32_t row) const {
  return tileRanges[(static_cast<size_t>(view) * itemsPerView_ + local) * tiling.rangesPerItem + 1 + row];
}

// Tiles are stored by view, then row, then column. With 60 columns and 2 words per tile, row 1,
// column 3 of view 0 starts at word 126. The pointer refers to maskWordCount_ words and holds
// until the views are set again.
const uint32_t* LightTiling::TileMask(int32_t view, int32_t row, int32_t column) const {
  return tileMasks.data() + ((static_cast<size_t>(view) * rows_ + row) * columns_ + column) * maskWordCount_;
}

const uint32_t* LightTiling::BinEntry(int32_t view, int32_t bin) const {
  return binWords.data() + (static_cast<size_t>(view) * bins.binCount + bin) * (maskWordCount_ + 2);
}

DepthRange LightTiling::LightDepth(int32_t view, int32_t light) const {
  return depthRanges[static_cast<size_t>(view) * lights.size() + light];
}

DepthRange LightTiling::ProbeDepth(int32_t view, int32_t probe) const {
  return depthRanges[static_cast<size_t>(viewCount_) * lights.size() + static_cast<size_t>(view) * probes.size() + probe];
}

// Returns fresh lists; the overload below refills the caller's lists and so can reuse their
// storage.
VisibleItems CullToFrustums(const std::vector<TilingView>& cameras, const TilingSettings& settings,
                            const std::vector<LightRecord>& lights, const std::vector<ProbeRecord>& probes) {
  VisibleItems visible;
  CullToFrustums(cameras, settings, lights, probes, visible);
  return visible;
}

void CullToFrustums(std::span<const TilingView> cameras, const TilingSettings& settings, const std::vector<LightRecord>& lights,
                    const std::vector<ProbeRecord>& probes, VisibleItems& visible) {
  if (cameras.empty() || cameras.size() > 2) throw std::invalid_argument("a tiling run has one or two views");
  const float aspect = static_cast<float>(settings.width) / static_cast<float>(settings.height);
  std::array<std::array<FrustumPlane, 6>, 2> frustums;
  for (size_t c = 0; c < cameras.size(); ++c) frustums[c] = WorldFrustum(cameras[c], cameras[0].orthographic, aspect);
  // Limited to the cameras given, because with one camera the second frustum is never filled in.
  const std::span<const std::array<FrustumPlane, 6>> views(frustums.data(), cameras.size());
  // Clearing keeps the capacity for the next call. The output lists must not be the input ones,
  // which would be emptied here before being read.
  visible.lights.clear(), visible.probes.clear(), visible.lightIndices.clear(), visible.probeIndices.clear();
  for (size_t i = 0; i < lights.size(); ++i) {
    const LightRecord& light = lights[i];
    if (!ReachesAnyFrustum(views, Xyz(light.localToWorld[3]), [&](const float3& n) { return LightReach(light, n); })) {
      continue;
    }
    visible.lights.push_back(light);
    // Survivors keep their scene order, and entry k of the index list gives the scene position of
    // visible light k; probes work the same way.
    visible.lightIndices.push_back(static_cast<int32_t>(i));
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    const ProbeRecord& probe = probes[i];
    const auto reach = [&](const float3& n) { return ProbeReach(probe, n, settings.useProbeRotation); };
    if (!ReachesAnyFrustum(views, probe.center, reach)) continue;
    visible.probes.push_back(probe);
    visible.probeIndices.push_back(static_cast<int32_t>(i));
  }
}

}  // namespace skarp::host::lighting
