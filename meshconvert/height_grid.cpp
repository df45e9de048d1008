// A regular grid of height samples turned into mesh data: one vertex per
// sample (position, texture coordinate, Sobel-filtered normal) and two
// triangles per cell; a cell whose flag bit 0 is clear gets six zero
// indices, a degenerate pair in its place. Each sample writes only its own
// vertex and the indices of the cell whose first corner it is.
#include "skarp/meshconvert.h"
#include "vector_math.h"

SKARP_BEGIN_VARIANT
namespace {

struct Grid {
  const float* heights;
  int32_t width, height;
  float heightScale;

  // Scaled height at column a, row b.
  float At(int32_t a, int32_t b) const { return heights[static_cast<int64_t>(b) * width + a] * heightScale; }
};

// The minimum with the upper bound first, then the maximum with 0.
inline int32_t Clamp(int32_t v, int32_t upper) { return Max(Min(v, upper), 0); }

void BuildVertex(const BuildHeightGridMeshJobData& data, const Grid& grid, int32_t i) {
  const int32_t w = grid.width, h = grid.height;
  const int32_t x = i % w, z = i / w;
  const float sx = data.scale.x, sz = data.scale.z;

  data.positions.data[i] = {static_cast<float>(x) * sx, grid.At(x, z), static_cast<float>(z) * sz};
  data.uvs.data[2 * static_cast<int64_t>(i)] = static_cast<float>(x) / static_cast<float>(w);
  data.uvs.data[2 * static_cast<int64_t>(i) + 1] = static_cast<float>(z) / static_cast<float>(h);

  // Border samples repeat the edge sample through the clamps.
  const int32_t xm = Clamp(x - 1, w - 1), xp = Clamp(x + 1, w - 1);
  const int32_t zm = Clamp(z - 1, h - 1), zp = Clamp(z + 1, h - 1);
  const float gx = grid.At(xp, zm) + 2.0f * grid.At(xp, z) + grid.At(xp, zp) - grid.At(xm, zm) -
                   2.0f * grid.At(xm, z) - grid.At(xm, zp);
  const float gz = grid.At(xm, zp) + 2.0f * grid.At(x, zp) + grid.At(xp, zp) - grid.At(xm, zm) -
                   2.0f * grid.At(x, zm) - grid.At(xp, zm);
  // 8 is the sum of one side's filter weights: n is proportional to
  // (-dh/dx, 1, -dh/dz) in world units.
  data.normals.data[i] = Normalize({-gx / sx, 8.0f, -gz / sz});

  if (x < w - 1 && z < h - 1) {
    const int64_t cell = static_cast<int64_t>(z) * (w - 1) + x;
    int32_t* const out = data.triangles.data + 6 * cell;
    if (data.cellFlags.data[cell] & 1) {
      const int32_t corner[6] = {i, i + w + 1, i + 1, i, i + w, i + w + 1};
      __builtin_memcpy(out, corner, sizeof corner);
    } else {
      __builtin_memset(out, 0, 6 * sizeof(int32_t));
    }
  }
}

}  // namespace

SKARP_JOB(BuildHeightGridMeshJob) {
  const auto& data = *static_cast<const BuildHeightGridMeshJobData*>(jobData);
  const Grid grid{data.heights.data, data.gridSize.width, data.gridSize.height, data.scale.y};
  ForEachWorkRange(ranges, jobIndex, [&](int32_t begin, int32_t end) {
    for (int32_t i = begin; i < end; ++i) BuildVertex(data, grid, i);
  });
}

SKARP_END_VARIANT
