// State and shared steps of TilingJob: one item (a light or a probe in one
// view) is rasterised conservatively into a row range and one column range
// per tile row. Extreme points of the item's volume fix the rows and mark
// their own tiles; row sweeps intersect the volume with the planes between
// tile rows and mark the columns found there in both neighbouring rows.
//
// Single precision cannot place a point exactly, so every point comes with
// a bound on its error, derived from the roundings that made it (see
// rounding.h), and marks every tile its exact counterpart may lie in; a
// volume that reaches a tile by less than the arithmetic can resolve still
// marks it. Ordinary volumes lie far from tile borders compared with these
// bounds (a millionth of a tile or so) and mark what they always did.
#pragma once
#include "rounding.h"

SKARP_BEGIN_VARIANT
namespace lighting {

// Tile coordinate to int, saturating: a point far off the grid still lands
// on the correct side of it.
inline int32_t TruncateSaturated(float c) {
  if (c >= 2147483648.0f) return 2147483647;
  if (!(c > -2147483648.0f)) return -2147483647 - 1;
  return static_cast<int32_t>(c);
}

// How far a projected point (both coordinates) may lie from its exact
// place, in projected units and in tiles along x and y (the tile mapping's
// own rounding included).
struct Margin {
  float projected, x, y;
};

// The tile x coordinates a section reaches, the lowest and the highest;
// turned into columns once, when the section is merged into its rows.
struct ColumnInterval {
  float lo = kInfinity;
  float hi = -kInfinity;
  void Add(float lowTile, float highTile) {
    lo = Min(lo, lowTile);
    hi = Max(hi, highTile);
  }
};

struct TileItem {
  const TilingJobData& job;
  int32_t view;
  TileRange* ranges;  // the item's entries: rows, then one column range per row
  int32_t columns, rows;
  float scaleX, scaleY, offsetX, offsetY;
  float viewBottom, viewTop;
  // Tiles per projected unit along x and y.
  float tilesPerX, tilesPerY;
  // Every height the sweep evaluates a section at (a row boundary, or the
  // view's bottom or top edge) lies within sweepSlack of the height the
  // tile mapping puts that boundary at, and within sweepHeight of 0.
  float sweepSlack, sweepHeight;
  // The largest projected |x| or |y| of the grid's and the view's edges;
  // points farther out than one more than that mark only the grid's edges.
  float extent;
  float lastColumn;
  // The item's margin for perspective points within marginError of exact
  // and at least marginDepth deep (UsePerspectiveMargin); others work out
  // their own.
  float marginError = -1, marginDepth = 0;
  Margin margin = {};
  // Working row range and the lowest and highest projected y the points
  // added so far may have (to tell when the volume crosses the view's bottom
  // or top).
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
        viewTop(data.viewTop[view]),
        tilesPerX(Abs(data.tileScale[0] * scaleX)),
        tilesPerY(Abs(data.tileScale[1] * scaleY)) {
    // Boundary k is off by a part linear in k (the boundary formula and the
    // tile mapping round their constants apart), largest at an end of the
    // grid, and by the roundings of the formula itself.
    const float last = Boundary(rows);
    const float formula = 4 * kRoundoff * (Abs(viewBottom) + Abs(last - viewBottom));
    sweepSlack = Up(Max(Max(BoundarySlack(viewBottom, 0.0f), BoundarySlack(last, static_cast<float>(rows))),
                        BoundarySlack(viewTop, job.tileScale[1])) +
                    2 * formula);
    sweepHeight = Max(Max(Abs(viewBottom), Abs(viewTop)), Abs(last));
    const float gridX = static_cast<float>(columns) / job.tileScale[0], gridY = static_cast<float>(rows) / job.tileScale[1];
    extent = Max(Max(Max(Abs(offsetX / scaleX), Abs((1.0f - offsetX) / scaleX)), Abs((gridX - offsetX) / scaleX)),
                 Max(Max(Abs(offsetY / scaleY), Abs((1.0f - offsetY) / scaleY)), Abs((gridY - offsetY) / scaleY)));
    extent = Up(Max(extent, sweepHeight));
    lastColumn = static_cast<float>(columns - 1);
  }

  // The margin of projected points within `error` of exact, their
  // coordinates at most `reach` in size: the tile mapping's three roundings
  // (of scale q, of the offset sum and of the product) at that size added.
  Margin MarginOf(float error, float reach) const {
    const float x = 3 * kRoundoff * job.tileScale[0] * (Abs(offsetX) + 2 * Abs(scaleX) * reach);
    const float y = 3 * kRoundoff * job.tileScale[1] * (Abs(offsetY) + 2 * Abs(scaleY) * reach);
    return {error, Up(tilesPerX * error + x), Up(tilesPerY * error + y)};
  }
  // One margin for all the perspective points of an item that lie within
  // `error` of exact and at least `depth` deep. Where the projection of such
  // a point reaches beyond extent + 1, its error, at most error (1 + |q|) /
  // (depth - error), is smaller than its distance beyond the extent so long
  // as error / (depth - error) stays below 1 / (extent + 2): the exact point
  // lies beyond the grid and the view on the same side, and marks the same
  // edge. Within, the error is at most that at |q| = extent + 1, with the
  // two roundings of x * (1 / depth).
  //
  // The one margin saves working out each point's own, and costs nothing
  // measurable in tightness while it stays below kSharedMarginTiles; an
  // item whose points may be off by more (one near the eye, or reaching far
  // across the view) works out each point's margin instead.
  static constexpr float kSharedMarginTiles = 1.0f / 1024;
  void UsePerspectiveMargin(float error, float depth) {
    const float reach = extent + 1.0f;
    const float ratio = error / (depth - error);
    if (!(ratio >= 0.0f && ratio * (reach + 1.0f) < 1.0f)) return;
    const Margin shared = MarginOf(Up(ratio * (1.0f + reach) + 3 * kRoundoff * reach), reach);
    if (!(shared.x <= kSharedMarginTiles && shared.y <= kSharedMarginTiles)) return;
    marginError = error;
    marginDepth = depth;
    margin = shared;
  }
  Margin PerspectiveMargin(Vec3 p, Vec2 q, float inverse, float error) const {
    if (error <= marginError && p.z >= marginDepth) return margin;
    const float projected = ProjectionError(p.z, inverse, Max(Abs(q.x), Abs(q.y)), error);
    return MarginOf(projected, Max(Abs(q.x), Abs(q.y)));
  }

  const float4 (&WorldToView() const)[4] { return job.worldToView[view]; }

  float TileX(float x) const { return job.tileScale[0] * (offsetX + scaleX * x); }
  float TileY(float y) const { return job.tileScale[1] * (offsetY + scaleY * y); }
  // Rounding of TileY (tile value t of projected coordinate y): three
  // roundings, of scale y, of the offset sum and of the product.
  float TileRoundingY(float t, float y) const { return 3 * kRoundoff * (Abs(t) + Abs(job.tileScale[1] * scaleY * y)); }
  // How far the projected height b may lie from the height the tile
  // mapping gives tile coordinate `tile` (the boundary formula and the
  // mapping round their constants apart), in projected units.
  float BoundarySlack(float b, float tile) const {
    const float t = TileY(b);
    return Up((Abs(t - tile) + TileRoundingY(t, b)) / tilesPerY);
  }

  void MergeColumn(int32_t row, int32_t column) {
    TileRange& range = ranges[1 + row];
    range.start = static_cast<int16_t>(Min<int32_t>(range.start, column));
    range.end = static_cast<int16_t>(Max<int32_t>(range.end, column));
  }
  void MergeColumns(int32_t row, const ColumnInterval& interval) {
    if (!(interval.lo <= interval.hi)) return;
    MergeColumn(row, ColumnOfTile(interval.lo));
    MergeColumn(row, ColumnOfTile(interval.hi));
  }
  int32_t ClampRow(float tile) const { return Max(0, Min(rows - 1, TruncateSaturated(tile))); }
  int32_t ClampColumn(float tile) const { return Max(0, Min(columns - 1, TruncateSaturated(tile))); }

  // A point of the volume, already projected (x/depth, y/depth; orthographic
  // x, y), each coordinate within `error` of the exact one. Its rows always
  // count, clamped to the grid; its columns count in those rows, clamped as
  // well, so that a volume leaving the view sideways keeps the edge column.
  // A view may reach past its grid's last row (a grid of whole tiles): its
  // pixels there belong to the edge row, so a point beyond the grid but
  // still within the view's height marks its column in the edge row, as one
  // beside the grid marks the edge column. A NaN point does not exist and
  // adds nothing.
  void AddPoint(Vec2 q, float error) { AddPoint(q, MarginOf(error, Max(Abs(q.x), Abs(q.y)))); }
  void AddPoint(Vec2 q, const Margin& m) {
    if (IsNaN(q.x) || IsNaN(q.y)) return;
    const float tx = TileX(q.x), ty = TileY(q.y);
    const int32_t rowLo = ClampRow(ty - m.y), rowHi = ClampRow(ty + m.y);
    rowStart = Min(rowStart, rowLo);
    rowEnd = Max(rowEnd, rowHi);
    // Truncation puts a tile coordinate above -1 into row 0.
    const bool onGridRows = ty + m.y > -1.0f && ty - m.y < static_cast<float>(rows);
    const bool withinViewHeight =
        q.y + m.projected >= Min(viewBottom, viewTop) && q.y - m.projected <= Max(viewBottom, viewTop);
    if (onGridRows || withinViewHeight) {
      const int32_t columnLo = ClampColumn(tx - m.x), columnHi = ClampColumn(tx + m.x);
      for (int32_t row = rowLo; row <= rowHi; ++row) {
        MergeColumn(row, columnLo);
        MergeColumn(row, columnHi);
      }
    }
    lowestY = Min(lowestY, q.y - m.projected);
    highestY = Max(highestY, q.y + m.projected);
  }
  // A view-space point in the depth frame, perspective, each coordinate
  // within `error` of the exact point.
  void AddPerspective(Vec3 p, float error) {
    const float inverse = 1.0f / p.z;
    const Vec2 q = {p.x * inverse, p.y * inverse};
    AddPoint(q, PerspectiveMargin(p, q, inverse, error));
  }

  // Columns of a projected x within the margin of the exact one: NaN and
  // everything right of the grid go to the last column, everything left of
  // it to the first.
  void AddColumns(ColumnInterval& interval, float x, float error) const {
    AddColumns(interval, x, MarginOf(error, Abs(x)));
  }
  void AddColumns(ColumnInterval& interval, float x, const Margin& m) const {
    const float c = TileX(x);
    if (IsNaN(c)) {
      interval.Add(lastColumn, lastColumn);
    } else {
      interval.Add(c - m.x, c + m.x);
    }
  }
  int32_t ColumnOfTile(float c) const {
    if (IsNaN(c) || c > lastColumn) c = lastColumn;
    return static_cast<int32_t>(Max(c, 0.0f));
  }
  // Columns of a perspective point of a section (see AddPerspective).
  void AddPerspectiveColumns(ColumnInterval& interval, Vec3 p, float error) const {
    const float inverse = 1.0f / p.z;
    const Vec2 q = {p.x * inverse, 0.0f};
    AddColumns(interval, q.x, PerspectiveMargin(p, q, inverse, error));
  }

  // Projected height of the boundary below row k.
  float Boundary(int32_t k) const {
    return viewBottom + (viewTop - viewBottom) * static_cast<float>(k) * job.rowFraction;
  }

  // Finishes the row range and sweeps the volume's sections: every boundary
  // between two rows of the range marks both rows, and where the volume
  // crosses the view's bottom or top edge, the section along that edge marks
  // the edge row (the rows' own extreme points lie off the view there).
  // section(b, interval) adds the columns of the section at projected height
  // b, where b stands for the grid's boundary and may lie up to sweepSlack
  // from it: an error of b like any other. Writes the row range last.
  template <class Section>
  void SweepAndFinish(Section&& section) {
    const int32_t start = Max(rowStart, 0);
    const int32_t end = Min(rows - 1, rowEnd);
    for (int32_t k = start + 1; k <= end; ++k) {
      const float b = Boundary(k);
      ColumnInterval interval;
      section(b, interval);
      MergeColumns(k - 1, interval);
      MergeColumns(k, interval);
    }
    if (start <= end) {
      // The view's edges against the tile mapping's: the unit viewport's 0
      // and 1, in tile coordinates 0 and tileScale.y.
      if (lowestY < viewBottom + sweepSlack && highestY >= viewBottom - sweepSlack) {
        ColumnInterval interval;
        section(viewBottom, interval);
        MergeColumns(start, interval);
      }
      if (highestY > viewTop - sweepSlack && lowestY <= viewTop + sweepSlack) {
        ColumnInterval interval;
        section(viewTop, interval);
        MergeColumns(end, interval);
      }
    }
    ranges[0] = {static_cast<int16_t>(start), static_cast<int16_t>(end)};
  }
};

void TileLight(TileItem& item, int32_t lightIndex);
void TileLightOrthographic(TileItem& item, int32_t lightIndex);
void TileReflectionProbe(TileItem& item, int32_t index);

}  // namespace lighting
SKARP_END_VARIANT
