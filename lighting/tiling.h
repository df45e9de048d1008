// State and shared steps of TilingJob: one item (a light or a probe in one
// view) is rasterised conservatively into a row range and one column range
// per tile row. Extreme points of the item's volume fix the rows and mark
// their own tiles; row sweeps intersect the volume with the planes between
// tile rows and mark the columns found there in both neighbouring rows.
#pragma once
#include "light_math.h"

SKARP_BEGIN_VARIANT
namespace lighting {

// Tile coordinate to int, saturating: a point far off the grid still lands
// on the correct side of it.
inline int32_t TruncateSaturated(float c) {
  if (c >= 2147483648.0f) return 2147483647;
  if (!(c > -2147483648.0f)) return -2147483647 - 1;
  return static_cast<int32_t>(c);
}

struct ColumnInterval {
  int32_t lo = 32767;
  int32_t hi = -32768;
  void Add(int32_t column) {
    lo = Min(lo, column);
    hi = Max(hi, column);
  }
};

struct TileItem {
  const TilingJobData& job;
  int32_t view;
  TileRange* ranges;  // the item's entries: rows, then one column range per row
  int32_t columns, rows;
  float scaleX, scaleY, offsetX, offsetY;
  float viewBottom, viewTop;
  // Working row range and the lowest and highest projected y of the points
  // added so far (to tell when the volume crosses the view's bottom or top).
  int32_t rowStart = 32767, rowEnd = -32768;
  float lowestY = kFloatMax, highestY = -kFloatMax;

  TileItem(const TilingJobData& data, int32_t item)
      : job(data),
        view(item / data.itemsPerView),
        ranges(data.tileRanges + static_cast<int64_t>(item) * data.rangesPerItem),
        columns(data.tileCount[0]),
        rows(data.tileCount[1]),
        scaleX(data.viewportScaleOffset[view].x),
        scaleY(data.viewportScaleOffset[view].y),
        offsetX(data.viewportScaleOffset[view].z),
        offsetY(data.viewportScaleOffset[view].w),
        viewBottom(data.viewBottom[view]),
        viewTop(data.viewTop[view]) {}

  const float4 (&WorldToView() const)[4] { return job.worldToView[view]; }

  void MergeColumn(int32_t row, int32_t column) {
    TileRange& range = ranges[1 + row];
    range.start = static_cast<int16_t>(Min<int32_t>(range.start, column));
    range.end = static_cast<int16_t>(Max<int32_t>(range.end, column));
  }
  void MergeColumns(int32_t row, const ColumnInterval& interval) {
    if (interval.lo > interval.hi) return;
    MergeColumn(row, interval.lo);
    MergeColumn(row, interval.hi);
  }

  // A point of the volume, already projected (x/depth, y/depth; orthographic
  // x, y). Its row always counts, clamped to the grid; its column counts in
  // its own row, clamped as well, so that a volume leaving the view sideways
  // keeps the edge column. A view may reach past its grid's last row (a grid
  // of whole tiles): its pixels there belong to the edge row, so a point
  // beyond the grid but still within the view's height marks its column in
  // the edge row, as one beside the grid marks the edge column. A NaN point
  // does not exist and adds nothing.
  void AddPoint(Vec2 q) {
    if (IsNaN(q.x) || IsNaN(q.y)) return;
    const int32_t tx = TruncateSaturated(job.tileScale[0] * (offsetX + scaleX * q.x));
    const int32_t ty = TruncateSaturated(job.tileScale[1] * (offsetY + scaleY * q.y));
    const int32_t row = Max(0, Min(rows - 1, ty));
    rowStart = Min(rowStart, row);
    rowEnd = Max(rowEnd, row);
    const bool withinViewHeight = q.y >= Min(viewBottom, viewTop) && q.y <= Max(viewBottom, viewTop);
    if ((ty >= 0 && ty < rows) || withinViewHeight) MergeColumn(row, Max(0, Min(columns - 1, tx)));
    lowestY = Min(lowestY, q.y);
    highestY = Max(highestY, q.y);
  }
  // A view-space point in the depth frame, perspective.
  void AddPerspective(Vec3 p) { AddPoint({p.x / p.z, p.y / p.z}); }

  // Column of a projected x: NaN and everything right of the grid go to the
  // last column, everything left of it to the first.
  int32_t ColumnOf(float x) const {
    float c = job.tileScale[0] * (offsetX + scaleX * x);
    const float last = static_cast<float>(columns - 1);
    if (IsNaN(c) || c > last) c = last;
    return static_cast<int32_t>(Max(c, 0.0f));
  }

  // Projected height of the boundary below row k.
  float Boundary(int32_t k) const {
    return viewBottom + (viewTop - viewBottom) * static_cast<float>(k) * job.rowFraction;
  }

  // Finishes the row range and sweeps the volume's sections: every boundary
  // between two rows of the range marks both rows, and where the volume
  // crosses the view's bottom or top edge, the section along that edge marks
  // the edge row (the rows' own extreme points lie off the view there).
  // section(b, interval) adds the columns of the section at projected
  // height b. Writes the row range last.
  template <class Section>
  void SweepAndFinish(Section&& section) {
    const int32_t start = Max(rowStart, 0);
    const int32_t end = Min(rows - 1, rowEnd);
    for (int32_t k = start + 1; k <= end; ++k) {
      ColumnInterval interval;
      section(Boundary(k), interval);
      MergeColumns(k - 1, interval);
      MergeColumns(k, interval);
    }
    if (start <= end) {
      if (lowestY < viewBottom && highestY >= viewBottom) {
        ColumnInterval interval;
        section(viewBottom, interval);
        MergeColumns(start, interval);
      }
      if (highestY > viewTop && lowestY <= viewTop) {
        ColumnInterval interval;
        section(viewTop, interval);
        MergeColumns(end, interval);
      }
    }
    ranges[0] = {static_cast<int16_t>(start), static_cast<int16_t>(end)};
  }
};

// Cone with apex o, unit axis d, slope r and cross-section basis (u, v): the
// angles phi of its surface points o + s (d + r (cos phi u + sin phi v)) on
// the plane depth = near at height y, (phi+, phi-).
Vec2 FindNearConicYTheta(float near, Vec3 o, Vec3 d, float r, Vec3 u, Vec3 v, float y);

void TileLight(TileItem& item, int32_t lightIndex);
void TileLightOrthographic(TileItem& item, int32_t lightIndex);
void TileReflectionProbe(TileItem& item, int32_t index);

}  // namespace lighting
SKARP_END_VARIANT
