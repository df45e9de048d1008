// TilingJob: conservativeness against sampled volumes, the edge cases of the
// tiling rules, agreement of the two variants, and concurrency; and the
// frustum culling that picks the items the tiling is given.
#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "testing/tiling_oracle.h"
#include "test_support.h"

namespace skarp::test {

namespace lighting = host::tiling_oracle;
namespace {

namespace hl = host::lighting;
using lighting::D3;
using lighting::ToFloat;
using lighting::World;
using lighting::Random;
using lighting::Volume;

constexpr int kSamplesPerItem = 10000;
constexpr double kBoundarySlack = 1e-4;  // tile units


hl::TilingView PerspectiveCamera(const hl::Matrix& worldToView = hl::Identity()) {
  hl::TilingView camera;
  camera.worldToView = worldToView;
  camera.verticalFieldOfViewDegrees = 60;
  camera.near = 0.3f;
  return camera;
}
hl::TilingView OrthographicCamera(const hl::Matrix& worldToView = hl::Identity(), float size = 6) {
  hl::TilingView camera = PerspectiveCamera(worldToView);
  camera.orthographic = true;
  camera.orthographicSize = size;
  return camera;
}
hl::Matrix SecondView() { return hl::LookAlong({2, 1, 3}, {-0.25f, -0.1f, -1}); }

// --- random scenes: lights and probes around the first camera's frustum,
// and across the borders of every view ---

D3 RandomCentre(Random& random) {
  const double depth = random.Uniform() < 0.3 ? random.Uniform(-3, 3) : random.Uniform(0.5, 40);
  const double spread = std::fabs(depth) * 0.7 + 1.5;
  return {random.Uniform(-1.6, 1.6) * spread, random.Uniform(-1.0, 1.0) * spread, depth};
}

struct Scene {
  std::vector<LightRecord> lights;
  std::vector<ProbeRecord> probes;
  std::vector<std::string> labels;  // per local item
};

std::string Text(D3 p) {
  std::ostringstream text;
  text << "(" << p.x << ", " << p.y << ", " << p.z << ")";
  return text.str();
}

void AddSpot(Scene& scene, D3 apex, D3 forward, double range, double angle, const std::string& label) {
  scene.lights.push_back(hl::SpotLight(World(apex), World(forward), static_cast<float>(range), static_cast<float>(angle)));
  std::ostringstream text;
  text << label << " apex" << Text(apex) << " forward" << Text(forward) << " range " << range << " angle " << angle;
  scene.labels.push_back(text.str());
}

// Where a view's borders lie: its world-to-view transform and its half
// extents in projected units (x/depth and y/depth, or view units).
struct ViewShape {
  hl::Matrix worldToView;
  bool orthographic;
  double halfWidth, halfHeight;
};

// The shapes the frame gives its views (the first camera decides the
// projection kind).
std::vector<ViewShape> ShapesOf(const std::vector<hl::TilingView>& cameras, const hl::TilingSettings& settings = {}) {
  std::vector<ViewShape> shapes;
  const double aspect = static_cast<double>(settings.width) / settings.height;
  for (const hl::TilingView& camera : cameras) {
    const bool orthographic = cameras[0].orthographic;
    const double halfHeight =
        orthographic ? camera.orthographicSize : std::tan(camera.verticalFieldOfViewDegrees * 0.5 * M_PI / 180.0);
    shapes.push_back({camera.worldToView, orthographic, halfHeight * aspect, halfHeight});
  }
  return shapes;
}

// Borders 0 to 3 are the left, right, bottom and top edges, 4 to 7 the
// bottom-left, bottom-right, top-left and top-right corners.
constexpr int kBorders = 8;
const char* const kBorderNames[kBorders] = {"left edge",          "right edge",          "bottom edge",     "top edge",
                                            "bottom-left corner", "bottom-right corner", "top-left corner", "top-right corner"};

// A point of the given border of the view at the given depth (depth frame
// of the view); along an edge its place is random.
D3 BorderPoint(const ViewShape& view, int border, double depth, Random& random) {
  double x = random.Uniform(-1, 1), y = random.Uniform(-1, 1);
  if (border < 2) x = border == 0 ? -1 : 1;
  else if (border < 4) y = border == 2 ? -1 : 1;
  else x = (border & 1) ? 1 : -1, y = (border & 2) ? 1 : -1;
  x *= view.halfWidth, y *= view.halfHeight;
  return view.orthographic ? D3{x, y, depth} : D3{x * depth, y * depth, depth};
}

// Items across the borders of the views, by turns over the borders and the
// views: point lights, spots and probes near a border point, sized from a
// fraction of a tile row (items within one row) to about the view's height.
// Their own generator keeps the other items of a scene unchanged.
struct BorderItem {
  const ViewShape& view;
  int viewIndex, border;
  D3 anchor;    // on the border, depth frame of the view
  double size;  // the item's range or largest half extent
  std::string Label(const char* kind) const {
    std::ostringstream text;
    text << kind << " at the " << kBorderNames[border] << " of view " << viewIndex << ", anchor" << Text(anchor)
         << " size " << size;
    return text.str();
  }
  // World point and direction of a point and direction in the view's depth frame.
  float3 Point(D3 p) const { return ToFloat(lighting::FromViewDepth(view.worldToView.data(), p)); }
  float3 Direction(D3 d) const { return ToFloat(lighting::DirectionFromViewDepth(view.worldToView.data(), d)); }
};

// Sizes of the random items: the oracle tests' own, or wider (every finite
// size a light or probe may have, in SizeRanges::Any).
struct SizeRanges {
  double pointRange[2] = {0.1, 12};
  double spotRange[2] = {0.2, 15};
  double spotAngle[2] = {2, 175};  // degrees, full angle
  double extents[2] = {0.05, 4};
  double borderSize[2] = {0.003, 1.5};  // in view heights at the item's depth
  static SizeRanges Any() { return {{1e-3, 40}, {1e-3, 40}, {0.05, 180}, {1e-3, 10}, {1e-5, 2}}; }
};

BorderItem RandomBorderItem(const std::vector<ViewShape>& views, int index, Random& random, const SizeRanges& sizes) {
  const int viewIndex = index / kBorders % static_cast<int>(views.size());
  const ViewShape& view = views[viewIndex];
  double depth;
  if (view.orthographic) {
    depth = random.Uniform(-3, 30);
  } else {
    depth = random.Uniform() < 0.4 ? random.Uniform(0.05, 2.5) : random.LogUniform(1, 40);
  }
  const int border = index % kBorders;
  const D3 anchor = BorderPoint(view, border, depth, random);
  const double scale = view.halfHeight * (view.orthographic ? 1.0 : depth);
  return {view, viewIndex, border, anchor, scale * random.LogUniform(sizes.borderSize[0], sizes.borderSize[1])};
}

Scene RandomScene(uint64_t seed, int points, int spots, int probes, const std::vector<ViewShape>& views = {},
                  int perKindAtBorders = 0, const SizeRanges& sizes = {}) {
  Random random(seed), atBorders(seed ^ 0x5EED5EED);
  Scene scene;
  for (int i = 0; i < points; ++i) {
    D3 centre = RandomCentre(random);
    double range = random.LogUniform(sizes.pointRange[0], sizes.pointRange[1]);
    if (i % 10 == 0) range = std::sqrt(Dot(centre, centre)) + random.Uniform(0.05, 3);  // eye inside
    scene.lights.push_back(hl::PointLight(World(centre), static_cast<float>(range)));
    std::ostringstream text;
    text << "point centre" << Text(centre) << " range " << range;
    scene.labels.push_back(text.str());
  }
  for (int i = 0; !views.empty() && i < perKindAtBorders; ++i) {
    const BorderItem item = RandomBorderItem(views, i, atBorders, sizes);
    const D3 centre = item.anchor + atBorders.UnitVector() * (item.size * atBorders.Uniform(0, 1.2));
    scene.lights.push_back(hl::PointLight(item.Point(centre), static_cast<float>(item.size)));
    scene.labels.push_back(item.Label("point") + " centre" + Text(centre));
  }
  for (int i = 0; i < spots; ++i) {
    D3 apex = RandomCentre(random);
    const double range = random.LogUniform(sizes.spotRange[0], sizes.spotRange[1]);
    double angle = random.LogUniform(sizes.spotAngle[0], sizes.spotAngle[1]);
    const D3 towardsEye = Normalize(apex * -1.0);
    D3 forward;
    std::string label;
    switch (i % 6) {
      case 0: forward = Normalize(towardsEye + random.UnitVector() * 0.4), label = "spot towards"; break;
      case 1: forward = Normalize(towardsEye * -1.0 + random.UnitVector() * 0.4), label = "spot away"; break;
      case 2:  // across the line of sight, exactly or nearly
        forward = Normalize(Cross(towardsEye, random.UnitVector()));
        if (i % 12 == 2) forward = Normalize(forward + towardsEye * random.Uniform(-1e-3, 1e-3));
        label = "spot across";
        break;
      case 3:  // the eye inside the cone
        forward = random.UnitVector();
        angle = random.Uniform(20, 170);
        apex = forward * -random.Uniform(0.2, 6) + random.UnitVector() * random.Uniform(0, 0.1);
        label = "spot eye inside";
        break;
      case 4:  // apex behind or on the near plane
        apex.z = random.Uniform(-2, 0.3);
        forward = Normalize(D3{random.Uniform(-1, 1), random.Uniform(-1, 1), random.Uniform(-0.5, 1)});
        label = "spot apex behind near";
        break;
      default: forward = random.UnitVector(), label = "spot random"; break;
    }
    AddSpot(scene, apex, forward, range, angle, label);
  }
  for (int i = 0; !views.empty() && i < perKindAtBorders; ++i) {
    // The axis runs through the border point, so the cone crosses the border
    // unless it runs along it.
    const BorderItem item = RandomBorderItem(views, i, atBorders, sizes);
    const D3 forward = atBorders.UnitVector();
    const D3 apex = item.anchor - forward * (item.size * atBorders.Uniform(0, 1));
    const double angle = atBorders.LogUniform(sizes.spotAngle[0], sizes.spotAngle[1]);
    scene.lights.push_back(hl::SpotLight(item.Point(apex), item.Direction(forward), static_cast<float>(item.size),
                                         static_cast<float>(angle)));
    std::ostringstream text;
    text << item.Label("spot") << " apex" << Text(apex) << " forward" << Text(forward) << " angle " << angle;
    scene.labels.push_back(text.str());
  }
  for (int i = 0; i < probes; ++i) {
    D3 centre = RandomCentre(random);
    if (i % 4 == 0) centre.z = random.Uniform(-1.5, 2);  // crossing the near plane
    const float3 extents = ToFloat({random.LogUniform(sizes.extents[0], sizes.extents[1]),
                                    random.LogUniform(sizes.extents[0], sizes.extents[1]),
                                    random.LogUniform(sizes.extents[0], sizes.extents[1])});
    const quaternion rotation =
        i % 3 == 0 ? quaternion{0, 0, 0, 1} : hl::AxisAngle(ToFloat(random.UnitVector()), static_cast<float>(random.Uniform(0, 6.3)));
    scene.probes.push_back(hl::Probe(World(centre), extents, rotation));
    std::ostringstream text;
    text << "probe centre" << Text(centre) << " extents(" << extents.x << ", " << extents.y << ", " << extents.z << ")";
    scene.labels.push_back(text.str());
  }
  for (int i = 0; !views.empty() && i < perKindAtBorders; ++i) {
    const BorderItem item = RandomBorderItem(views, i, atBorders, sizes);
    const D3 centre = item.anchor + atBorders.UnitVector() * (item.size * atBorders.Uniform(0, 1));
    const D3 extents = {item.size * atBorders.LogUniform(0.1, 1), item.size * atBorders.LogUniform(0.1, 1),
                        item.size * atBorders.LogUniform(0.1, 1)};
    // Half of them square to the view, the others turned.
    const D3 forward = i % 2 ? atBorders.UnitVector() : D3{0, 0, 1}, up = i % 2 ? atBorders.UnitVector() : D3{0, 1, 0};
    scene.probes.push_back(hl::Probe(item.Point(centre), ToFloat(extents),
                                     hl::RotationTowards(item.Direction(forward), item.Direction(up))));
    scene.labels.push_back(item.Label("probe") + " centre" + Text(centre) + " extents" + Text(extents));
  }
  return scene;
}

// --- the oracle ---

struct Tightness {
  double ratioSum = 0;
  int count = 0;
  double Mean() const { return count ? ratioSum / count : 0; }
};

// Per volume kind: tightness over all its items and over those whose
// on-screen part reaches the view's bottom or top edge; how many items
// cross each border of each view (a corner: the outline holds it), and how
// many of those crossing the bottom or top edge stay within one tile row.
struct KindReport {
  Tightness all, atBottomOrTop;
  int crossings[2][kBorders] = {};
  int singleRowAtBottomOrTop[2] = {};
};

struct OracleReport {
  int failures = 0;  // items that miss a tile
  std::string firstFailure;
  int64_t missed = 0, missedInFirstRow = 0, missedInLastRow = 0, missedInSideColumns = 0;
  KindReport kinds[3];  // by Volume::Kind
};

bool Marked(const hl::LightTiling& frame, int view, int local, int64_t tx, int64_t ty) {
  if (tx < 0 || ty < 0 || tx >= frame.tiling.tileCount[0] || ty >= frame.tiling.tileCount[1]) return false;
  const TileRange rows = frame.RowRange(view, local);
  if (ty < rows.start || ty > rows.end) return false;
  const TileRange columns = frame.ColumnRange(view, local, static_cast<int32_t>(ty));
  return tx >= columns.start && tx <= columns.end;
}

struct P2 {
  double x, y;
};

// Convex hull (monotone chain), counter-clockwise.
std::vector<P2> Hull(std::vector<P2> points) {
  std::sort(points.begin(), points.end(), [](P2 a, P2 b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  if (points.size() < 3) return points;
  const auto turn = [](P2 o, P2 a, P2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); };
  std::vector<P2> hull(2 * points.size());
  size_t k = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    while (k >= 2 && turn(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  for (size_t i = points.size() - 1, lower = k + 1; i > 0; --i) {
    while (k >= lower && turn(hull[k - 2], hull[k - 1], points[i - 1]) <= 0) --k;
    hull[k++] = points[i - 1];
  }
  hull.resize(k - 1);
  return hull;
}

bool Contains(const std::vector<P2>& hull, P2 p) {
  if (hull.size() < 3) return false;
  for (size_t i = 0; i < hull.size(); ++i) {
    const P2 a = hull[i], b = hull[(i + 1) % hull.size()];
    if ((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x) < 0) return false;
  }
  return true;
}

// The part of a convex polygon inside the rectangle [x0, x1] x [y0, y1];
// points on a side of the rectangle take the side's exact value.
std::vector<P2> Clip(std::vector<P2> polygon, double x0, double x1, double y0, double y1) {
  struct Side {
    bool alongX;
    double value;
    bool keepBelow;
  };
  for (const Side side : {Side{true, x0, false}, Side{true, x1, true}, Side{false, y0, false}, Side{false, y1, true}}) {
    const auto coordinate = [&](P2 p) { return side.alongX ? p.x : p.y; };
    const auto inside = [&](P2 p) {
      return side.keepBelow ? coordinate(p) <= side.value : coordinate(p) >= side.value;
    };
    std::vector<P2> kept;
    for (size_t i = 0; i < polygon.size(); ++i) {
      const P2 a = polygon[i], b = polygon[(i + 1) % polygon.size()];
      if (inside(a)) kept.push_back(a);
      if (inside(a) != inside(b)) {
        const double t = (side.value - coordinate(a)) / (coordinate(b) - coordinate(a));
        P2 p = {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
        (side.alongX ? p.x : p.y) = side.value;
        kept.push_back(p);
      }
    }
    polygon.swap(kept);
  }
  return polygon;
}

// Which borders of a view width x height a convex outline crosses; it
// crosses a corner when it holds it.
std::array<bool, kBorders> Crossings(const std::vector<P2>& hull, double width, double height) {
  double left = 1e300, right = -1e300, below = 1e300, above = -1e300;
  for (const P2& p : hull) {
    left = std::min(left, p.x), right = std::max(right, p.x);
    below = std::min(below, p.y), above = std::max(above, p.y);
  }
  return {left < 0,
          right > width,
          below < 0,
          above > height,
          Contains(hull, {0, 0}),
          Contains(hull, {width, 0}),
          Contains(hull, {0, height}),
          Contains(hull, {width, height})};
}

// x extent of a convex polygon within the strip y0 <= y <= y1.
bool ExtentInStrip(const std::vector<P2>& polygon, double y0, double y1, double& lo, double& hi) {
  lo = 1e300, hi = -1e300;
  const auto take = [&](double x) { lo = std::min(lo, x), hi = std::max(hi, x); };
  for (size_t i = 0; i < polygon.size(); ++i) {
    const P2 a = polygon[i], b = polygon[(i + 1) % polygon.size()];
    if (a.y >= y0 && a.y <= y1) take(a.x);
    for (double y : {y0, y1}) {
      if ((a.y - y) * (b.y - y) < 0) take(a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y));
    }
  }
  return lo <= hi;
}

// Samples every item's volume in front of the near plane. The convex hull
// of the samples' projections lies inside the item's true outline; its part
// on the screen (the hull clipped by the view's borders, so that the
// samples off the screen drop out but the sections along the borders stay)
// is what the item must mark: every tile it covers, except where it only
// reaches within `slack` of the tile. Tightness compares the marked tiles
// with the tiles that part covers.
OracleReport CheckConservative(const hl::LightTiling& frame, const Scene& scene, uint64_t seed, double slack) {
  OracleReport report;
  Random random(seed);
  const TilingJobData& job = frame.tiling;
  const double near = job.near, width = job.tileScale[0], height = job.tileScale[1];
  std::vector<P2> projected;
  for (int view = 0; view < frame.ViewCount(); ++view) {
    for (int local = 0; local < frame.ItemsPerView(); ++local) {
      const bool isLight = local < job.lightCount;
      const Volume volume = isLight ? lighting::LightVolume(job, view, scene.lights[local])
                                    : lighting::ProbeVolume(job, view, scene.probes[local - job.lightCount]);
      projected.clear();
      for (int attempt = 0; attempt < 4 * kSamplesPerItem && projected.size() < kSamplesPerItem; ++attempt) {
        const D3 p = lighting::SamplePoint(volume, near, random);
        if (!(p.z >= near)) continue;
        const lighting::TileCoordinates c = lighting::Project(job, view, p);
        projected.push_back({c.x, c.y});
      }
      if (projected.empty()) continue;
      const std::vector<P2> hull = Hull(projected);
      const std::vector<P2> onScreen =
          Clip(hull, slack, width - slack, slack, height - slack);
      if (onScreen.empty()) continue;
      int64_t covered = 0;
      std::string failure;
      // A view larger than the grid puts its pixels beyond the grid into the
      // last row and column.
      const int64_t columns = job.tileCount[0], rows = job.tileCount[1];
      const auto rowOf = [&](double y) { return std::clamp<int64_t>(static_cast<int64_t>(std::floor(y)), 0, rows - 1); };
      double top = -1e300, bottom = 1e300;
      for (const P2& p : onScreen) top = std::max(top, p.y), bottom = std::min(bottom, p.y);
      for (int64_t ty = rowOf(bottom); ty <= rowOf(top); ++ty) {
        double lo, hi;
        const double stripTop = ty == rows - 1 ? std::max<double>(ty + 1, height) : ty + 1;
        if (!ExtentInStrip(onScreen, ty + slack, stripTop - slack, lo, hi)) continue;
        const double x0 = lo + slack, x1 = hi - slack;
        if (x0 > x1) continue;
        const int64_t first = std::min<int64_t>(static_cast<int64_t>(std::floor(x0)), columns - 1);
        const int64_t last = std::min<int64_t>(static_cast<int64_t>(std::floor(x1)), columns - 1);
        for (int64_t tx = first; tx <= last; ++tx) {
          ++covered;
          if (Marked(frame, view, local, tx, ty)) continue;
          ++report.missed;
          report.missedInFirstRow += ty == 0;
          report.missedInLastRow += ty == rows - 1;
          report.missedInSideColumns += tx == 0 || tx == columns - 1;
          if (failure.empty()) {
            std::ostringstream text;
            const TileRange itemRows = frame.RowRange(view, local), rowColumns = frame.ColumnRange(view, local, ty);
            text << "view " << view << " item " << local << " (" << scene.labels[local] << "): tile (" << tx << ", " << ty
                 << ") reached (x " << lo << ".." << hi << ") but rows are " << itemRows.start << ".." << itemRows.end
                 << " and columns of the row " << rowColumns.start << ".." << rowColumns.end;
            failure = text.str();
          }
        }
      }
      if (!failure.empty() && report.failures++ == 0) report.firstFailure = failure;
      if (covered == 0) continue;

      KindReport& kind = report.kinds[volume.kind];
      const std::array<bool, kBorders> crosses = Crossings(hull, width, height);
      for (int border = 0; border < kBorders; ++border) kind.crossings[view][border] += crosses[border];
      const bool atBottomOrTop = crosses[2] || crosses[3];
      if (atBottomOrTop && rowOf(bottom) == rowOf(top)) ++kind.singleRowAtBottomOrTop[view];

      int64_t marked = 0;
      const TileRange rowRange = frame.RowRange(view, local);
      for (int64_t row = std::max<int64_t>(rowRange.start, 0); row <= std::min<int64_t>(rowRange.end, rows - 1); ++row) {
        const TileRange marks = frame.ColumnRange(view, local, static_cast<int32_t>(row));
        marked += std::max<int64_t>(0, std::min<int64_t>(marks.end, columns - 1) - std::max<int64_t>(marks.start, 0) + 1);
      }
      const double ratio = static_cast<double>(marked) / static_cast<double>(covered);
      kind.all.ratioSum += ratio, ++kind.all.count;
      if (atBottomOrTop) kind.atBottomOrTop.ratioSum += ratio, ++kind.atBottomOrTop.count;
    }
  }
  return report;
}

const char* const kKindNames[3] = {"spheres", "spots", "boxes"};

void ExpectConservative(const hl::LightTiling& frame, const Scene& scene, uint64_t seed, const char* what,
                        bool acrossEveryBorder = false, double slack = kBoundarySlack) {
  const OracleReport report = CheckConservative(frame, scene, seed, slack);
  EXPECT_EQ(report.failures, 0) << report.missed << " tiles missed (" << report.missedInFirstRow << " in the first row, "
                                << report.missedInLastRow << " in the last row, " << report.missedInSideColumns
                                << " in the side columns); the first: " << report.firstFailure;
  std::cout << "[ tightness ] " << what << ": marked/hit tiles, mean over items (count), all | at the bottom or top edge:";
  for (int kind = 0; kind < 3; ++kind) {
    const KindReport& k = report.kinds[kind];
    std::cout << " " << kKindNames[kind] << " " << k.all.Mean() << " (" << k.all.count << ") | " << k.atBottomOrTop.Mean()
              << " (" << k.atBottomOrTop.count << ")";
  }
  std::cout << "\n";
  if (!acrossEveryBorder) return;
  // The scenes reach what they are meant to: every border of every view
  // with every kind of volume, and items within one row at the bottom or
  // top edge.
  for (int view = 0; view < frame.ViewCount(); ++view) {
    for (int kind = 0; kind < 3; ++kind) {
      const KindReport& k = report.kinds[kind];
      std::ostringstream counts;
      for (int border = 0; border < kBorders; ++border) {
        counts << " " << k.crossings[view][border];
        EXPECT_GE(k.crossings[view][border], 3) << what << ", view " << view << ", " << kKindNames[kind] << " across the "
                                                << kBorderNames[border];
      }
      EXPECT_GE(k.singleRowAtBottomOrTop[view], 1) << what << ", view " << view << ", " << kKindNames[kind];
      std::cout << "[ borders   ] " << what << ", view " << view << ", " << kKindNames[kind]
                << ": items across each edge and corner" << counts.str() << ", within one row at the bottom or top "
                << k.singleRowAtBottomOrTop[view] << "\n";
    }
  }
}

class TilingTest : public VariantTest {};

// The oracle's frames: two different views on the reference host's grid,
// whose last row reaches past the view's top (1080 pixels are 67.5 rows of
// 16); and a stereo pair on a grid of the whole tiles inside a view of
// 410 x 250 pixels (25.6 x 15.6 tiles), whose pixels past the last whole row
// and column belong to that row and column.
struct OracleFrame {
  const char* name;
  hl::TilingSettings settings;
  bool wholeTiles, stereo;
};
const OracleFrame kOracleFrames[] = {{"1920 x 1080", {}, false, false},
                                     {"410 x 250 in whole tiles, stereo", {.width = 410, .height = 250}, true, true}};

void UseWholeTiles(hl::LightTiling& frame) {
  frame.tiling.tileCount[0] = static_cast<int32_t>(frame.tiling.tileScale[0]);
  frame.tiling.tileCount[1] = static_cast<int32_t>(frame.tiling.tileScale[1]);
}

// The right eye to a left one, 6.4 cm beside it.
hl::TilingView RightEye(hl::TilingView left) {
  left.worldToView = hl::Multiply(hl::RigidTransform({0, 0, 0, 1}, {-0.064f, 0, 0}), left.worldToView);
  return left;
}

// The random scene, with items across every border of both views, through
// the oracle on each frame; the scene's sizes, its counts and the oracle's
// slack at tile borders as given.
struct OracleScene {
  SizeRanges sizes;
  int points = 150, spots = 240, probes = 120, perKindAtBorders = 96;
  double slack = kBoundarySlack;
  bool acrossEveryBorder = true;  // and check that the items reach every border
};

void ExpectConservativeInEveryFrame(Variant variant, const hl::TilingView& first, const hl::TilingView& second,
                                    uint64_t seed, const std::string& what, const OracleScene& options = {}) {
  for (const OracleFrame& oracle : kOracleFrames) {
    const std::vector<hl::TilingView> cameras = {first, oracle.stereo ? RightEye(first) : second};
    const Scene scene = RandomScene(seed, options.points, options.spots, options.probes,
                                    ShapesOf(cameras, oracle.settings), options.perKindAtBorders, options.sizes);
    hl::LightTiling frame(cameras, oracle.settings, scene.lights, scene.probes);
    if (oracle.wholeTiles) UseWholeTiles(frame);
    frame.RunTiling(variant);
    ExpectConservative(frame, scene, seed + 90, (what + ", " + oracle.name).c_str(), options.acrossEveryBorder,
                       options.slack);
  }
}

TEST_P(TilingTest, PerspectiveCoversEverySampledTile) {
  ExpectConservativeInEveryFrame(GetParam(), PerspectiveCamera(), PerspectiveCamera(SecondView()), 11,
                                 "perspective");
}

TEST_P(TilingTest, OrthographicCoversEverySampledTile) {
  ExpectConservativeInEveryFrame(GetParam(), OrthographicCamera(), OrthographicCamera(SecondView(), 9), 12,
                                 "orthographic");
}

// Every finite size: lights from a thousandth of a unit to 40 units, spots
// from a twentieth of a degree to a half space, boxes from a thousandth of a
// unit, items across the views' borders down to a hundred-thousandth of the
// view's height; held to the oracle with no slack at tile borders beyond
// the oracle's own rounding.
TEST_P(TilingTest, EveryFiniteSizeStaysConservative) {
  OracleScene options;
  options.sizes = SizeRanges::Any();
  options.points = 60, options.spots = 120, options.probes = 60, options.perKindAtBorders = 48;
  options.slack = 1e-9;
  options.acrossEveryBorder = false;
  ExpectConservativeInEveryFrame(GetParam(), PerspectiveCamera(), PerspectiveCamera(SecondView()), 16,
                                 "every size, perspective", options);
  ExpectConservativeInEveryFrame(GetParam(), OrthographicCamera(), OrthographicCamera(SecondView(), 9), 17,
                                 "every size, orthographic", options);
}

// Spot lights whose axis is perpendicular, or nearly so, to the line of
// sight to the apex, in every direction around it, narrow to wide.
TEST_P(TilingTest, SpotsAcrossTheLineOfSightStayConservative) {
  Random random(13);
  Scene scene;
  for (int i = 0; i < 160; ++i) {
    const D3 apex = {random.Uniform(-3, 3), random.Uniform(-2, 2), random.Uniform(0.5, 12)};
    const D3 sight = Normalize(apex);
    const D3 across = Normalize(Cross(sight, random.UnitVector()));
    const double tilt = i % 2 ? 0.0 : random.Uniform(-1e-4, 1e-4);
    AddSpot(scene, apex, Normalize(across + sight * tilt), random.LogUniform(0.3, 20), random.LogUniform(1, 170),
            "spot across");
  }
  hl::LightTiling frame({PerspectiveCamera()}, {}, scene.lights, scene.probes);
  frame.RunTiling(GetParam());
  ExpectConservative(frame, scene, 103, "spots across the line of sight");
}

// --- narrow and small items against tile boundaries ---

// Sides of an outline: 0 left, 1 right, 2 bottom, 3 top.
const char* const kSideNames[4] = {"left", "right", "bottom", "top"};
using lighting::Extreme;

// An item whose outline's extreme towards `side` lies `past` tiles beyond a
// tile boundary (into the tile on that side), with the record that puts it
// there.
template <class Record>
struct Placed {
  Record record;
  Extreme extreme;
  int side;
  double past;
};

// Moves an item (made at a view-space position by `make`; the camera is the
// identity) across the screen until its extreme towards `side` lies `past`
// tiles beyond the boundary nearest to it. False when the record's float
// position cannot get within a tenth of `past` of it, or the boundary is an
// edge of the grid.
template <class Record, class Make, class VolumeOf>
bool PlaceAgainstBoundary(const hl::LightTiling& frame, D3 position, int side, double past, Make&& make, VolumeOf&& volumeOf,
                          Placed<Record>& placed) {
  const TilingJobData& job = frame.tiling;
  const bool alongY = side >= 2;
  const double sign = (side & 1) ? 1.0 : -1.0;
  const double tilesPerUnit = job.tileScale[alongY] * (alongY ? job.viewportScaleOffset[0].y : job.viewportScaleOffset[0].x);
  Extreme extreme = lighting::OutlineExtreme(job, 0, volumeOf(make(position)), side);
  const double boundary = std::round(extreme.tile);
  if (boundary < 1 || boundary > std::floor(job.tileScale[alongY]) - 1) return false;
  const double target = boundary + sign * past;
  for (int step = 0; step < 8; ++step) {
    const double shift = (target - extreme.tile) / tilesPerUnit * (job.orthographic ? 1.0 : extreme.point.z);
    (alongY ? position.y : position.x) += shift;
    extreme = lighting::OutlineExtreme(job, 0, volumeOf(make(position)), side);
  }
  if (!(std::fabs(extreme.tile - target) <= 0.1 * past)) return false;
  placed = {make(position), extreme, side, past};
  return true;
}

// Is the tile that holds an extreme's point marked? Points on a tile border
// along the other axis, or off the grid, are not asked about.
template <class Record>
bool ExtremeMarked(const hl::LightTiling& frame, int local, const Placed<Record>& placed, std::string& where) {
  const lighting::TileCoordinates c = lighting::Project(frame.tiling, 0, placed.extreme.point);
  const bool alongY = placed.side >= 2;
  const double across = alongY ? c.x : c.y;
  if (!(across > 0 && across < (alongY ? frame.Columns() : frame.Rows()))) return true;
  if (std::fabs(across - std::round(across)) < 1e-6) return true;
  const int64_t tx = static_cast<int64_t>(std::floor(c.x)), ty = static_cast<int64_t>(std::floor(c.y));
  if (Marked(frame, 0, local, tx, ty)) return true;
  const TileRange rows = frame.RowRange(0, local);
  const TileRange columns = frame.ColumnRange(0, local, static_cast<int32_t>(std::clamp<int64_t>(ty, 0, frame.Rows() - 1)));
  std::ostringstream text;
  text << "its " << kSideNames[placed.side] << " extreme " << placed.past << " tile past the boundary lies in tile (" << tx
       << ", " << ty << "), at " << c.x << ", " << c.y << ", but rows are " << rows.start << ".." << rows.end
       << " and that row's columns " << columns.start << ".." << columns.end;
  where = text.str();
  return false;
}

// Narrow and small spots (0.5 to 5 degrees, ranges 0.02 to 1), small point
// lights and small boxes, from 0.8 to 50 units away, each moved across the
// screen until one extreme of its outline lies 2e-5 to 3e-3 tiles past a tile
// boundary.
struct BoundaryItems {
  Scene scene;
  std::vector<Placed<LightRecord>> lights;
  std::vector<Placed<ProbeRecord>> probes;
};

BoundaryItems ItemsAgainstBoundaries(const hl::LightTiling& shape, uint64_t seed, int perKindAndSide) {
  Random random(seed);
  BoundaryItems items;
  const TilingJobData& job = shape.tiling;
  const double near = job.near;
  const auto lightVolume = [&](const LightRecord& light) { return lighting::LightVolume(job, 0, light); };
  const auto probeVolume = [&](const ProbeRecord& probe) { return lighting::ProbeVolume(job, 0, probe); };
  const auto inFront = [&](const Volume& volume) { return -lighting::SupportOf(volume, {0, 0, -1}).reach > near * 1.01; };
  // A place on the screen (perspective) or in the view (orthographic).
  const auto somewhere = [&](double depth) {
    const double x = random.Uniform(-0.9, 0.9) / job.viewportScaleOffset[0].x * 0.5;
    const double y = random.Uniform(-0.9, 0.9) / job.viewportScaleOffset[0].y * 0.5;
    return job.orthographic ? D3{x, y, depth} : D3{x * depth, y * depth, depth};
  };
  for (int kind = 0; kind < 3; ++kind) {
    for (int side = 0; side < 4; ++side) {
      for (int placed = 0, attempts = 0; placed < perKindAndSide && attempts < 50 * perKindAndSide; ++attempts) {
        const double depth = random.LogUniform(0.8, 50), past = random.LogUniform(2e-5, 3e-3);
        const D3 position = somewhere(depth);
        std::ostringstream label;
        if (kind == 2) {
          const float3 extents = ToFloat({random.LogUniform(0.005, 0.5), random.LogUniform(0.005, 0.5), random.LogUniform(0.005, 0.5)});
          const quaternion rotation = hl::AxisAngle(ToFloat(random.UnitVector()), static_cast<float>(random.Uniform(0, 6.3)));
          const auto make = [&](D3 at) { return hl::Probe(World(at), extents, rotation); };
          Placed<ProbeRecord> probe;
          if (!inFront(probeVolume(make(position))) ||
              !PlaceAgainstBoundary<ProbeRecord>(shape, position, side, past, make, probeVolume, probe)) {
            continue;
          }
          label << "small box, extents(" << extents.x << ", " << extents.y << ", " << extents.z << ") at depth " << depth;
          items.probes.push_back(probe);
          items.scene.probes.push_back(probe.record);
        } else {
          const bool spot = kind == 1;
          const double range = spot ? random.LogUniform(0.02, 1) : random.LogUniform(0.005, 0.5);
          const double angle = random.LogUniform(0.5, 5);
          const D3 forward = random.UnitVector();
          const auto make = [&](D3 at) {
            return spot ? hl::SpotLight(World(at), World(forward), static_cast<float>(range), static_cast<float>(angle))
                        : hl::PointLight(World(at), static_cast<float>(range));
          };
          Placed<LightRecord> light;
          if (!inFront(lightVolume(make(position))) ||
              !PlaceAgainstBoundary<LightRecord>(shape, position, side, past, make, lightVolume, light)) {
            continue;
          }
          if (spot) {
            label << "narrow spot, forward" << Text(forward) << " range " << range << " angle " << angle;
          } else {
            label << "small point light, range " << range;
          }
          label << " at depth " << depth;
          items.lights.push_back(light);
          items.scene.lights.push_back(light.record);
        }
        items.scene.labels.push_back(label.str() + ", " + kSideNames[side] + " extreme past a boundary");
        ++placed;
      }
    }
  }
  return items;  // boxes come last: probes follow the lights in the item numbering
}

// The items above, in a perspective and an orthographic view: the tile that
// holds each placed extreme is marked, and so is every tile the oracle
// samples, however close to a tile border. (Single precision used to lose
// such slivers of narrow spots in perspective: the cap's extremes came from
// a quadratic whose terms cancelled, and whole rows went dark.)
TEST_P(TilingTest, NarrowAndSmallItemsAgainstTileBoundaries) {
  struct Case {
    const char* name;
    hl::TilingView camera;
  };
  const Case cases[] = {{"perspective", PerspectiveCamera()}, {"orthographic", OrthographicCamera()}};
  for (const Case& c : cases) {
    const hl::LightTiling shape({c.camera}, {}, {}, {});
    const BoundaryItems items = ItemsAgainstBoundaries(shape, 31, 32);
    hl::LightTiling frame({c.camera}, {}, items.scene.lights, items.scene.probes);
    frame.RunTiling(GetParam());
    int missed = 0, checked = 0;
    std::string first;
    const auto check = [&](int local, const auto& placed) {
      ++checked;
      std::string where;
      if (ExtremeMarked(frame, local, placed, where)) return;
      if (missed++ == 0) first = items.scene.labels[local] + ": " + where;
    };
    for (size_t i = 0; i < items.lights.size(); ++i) check(static_cast<int>(i), items.lights[i]);
    for (size_t i = 0; i < items.probes.size(); ++i) check(static_cast<int>(items.lights.size() + i), items.probes[i]);
    EXPECT_GE(checked, 3 * 4 * 24) << c.name << ": items placed";
    EXPECT_EQ(missed, 0) << c.name << ": " << missed << " of " << checked << " extremes missed; the first: " << first;
    std::cout << "[ boundary  ] " << c.name << ": " << checked << " items with an extreme just past a tile boundary, "
              << missed << " missed\n";
    ExpectConservative(frame, items.scene, 32, (std::string("narrow and small items at tile boundaries, ") + c.name).c_str(),
                       false, 1e-9);
  }
}

// --- edge cases of the tiling rules ---

// A frame over one item with a small square view: 256 x 256 pixels in 16
// tiles of 16, orthographic views span [-8, 8] so that row boundaries fall
// on whole view units.
std::unique_ptr<hl::LightTiling> OneItem(const hl::TilingView& camera, std::vector<LightRecord> lights,
                                   std::vector<ProbeRecord> probes, int height = 256) {
  hl::TilingSettings settings;
  settings.width = 256;
  settings.height = height;
  return std::make_unique<hl::LightTiling>(std::vector<hl::TilingView>{camera}, settings, std::move(lights), std::move(probes));
}

void ExpectEmpty(const hl::LightTiling& frame, int local) {
  const TileRange rows = frame.RowRange(0, local);
  EXPECT_EQ(rows.start, 32767);
  EXPECT_EQ(rows.end, -32768);
  for (int row = 0; row < frame.Rows(); ++row) {
    const TileRange columns = frame.ColumnRange(0, local, row);
    EXPECT_EQ(columns.start, 32767);
    EXPECT_EQ(columns.end, -32768);
  }
}

TEST_P(TilingTest, ItemsThatCannotBeSeenStayEmpty) {
  LightRecord directional = hl::PointLight({0, 0, -5}, 2);
  directional.type = 1;
  auto frame = OneItem(PerspectiveCamera(),
                       {hl::PointLight({0, 0, 1.5f}, 1.0f),        // behind the eye
                        hl::PointLight({0.1f, 0, -0.1f}, 0.15f),   // between the eye and the near plane
                        directional,                               // not a point or spot light
                        hl::SpotLight({0, 0, 2}, {0, 0, 1}, 1.5f, 60)},  // behind, pointing away
                       {hl::Probe({0, 0, 3}, {1, 1, 1})});         // box behind the camera
  frame->RunTiling(GetParam());
  for (int local = 0; local < 5; ++local) ExpectEmpty(*frame, local);
}

TEST_P(TilingTest, EyeInsideASphereMarksTheWholeView) {
  auto frame = OneItem(PerspectiveCamera(), {hl::PointLight({0.2f, -0.1f, 0.3f}, 2.0f)}, {});
  frame->RunTiling(GetParam());
  const TileRange rows = frame->RowRange(0, 0);
  EXPECT_EQ(rows.start, 0);
  EXPECT_EQ(rows.end, frame->Rows() - 1);
  for (int row = 0; row < frame->Rows(); ++row) {
    const TileRange columns = frame->ColumnRange(0, 0, row);
    EXPECT_EQ(columns.start, 0) << row;
    EXPECT_EQ(columns.end, frame->Columns() - 1) << row;
  }
}

TEST_P(TilingTest, OrthographicTreatsOtherTypesAsConeTests) {
  // Type 1 in an orthographic view: its sphere's extremes inside the cone
  // count (here the whole sphere, a 360-degree cone is not possible, so a
  // wide one pointing at +x keeps only the right extreme and the centre).
  // The centre lies inside a tile: a point on a tile border, computed with
  // rounding, marks the tiles on both sides.
  LightRecord other = hl::SpotLight({0.5f, 0.5f, -5}, {1, 0, 0}, 2, 90);
  other.type = 1;
  auto frame = OneItem(OrthographicCamera(hl::Identity(), 8), {other}, {});
  frame->RunTiling(GetParam());
  const TileRange rows = frame->RowRange(0, 0);
  EXPECT_EQ(rows.start, 8);
  EXPECT_EQ(rows.end, 8);
  const TileRange columns = frame->ColumnRange(0, 0, 8);
  EXPECT_EQ(columns.start, 8);   // centre
  EXPECT_EQ(columns.end, 10);    // right extreme, x = 2.5
}

TEST_P(TilingTest, SingleRowRunsNoSweep) {
  // One tile row: the extreme points alone give the columns.
  hl::TilingView camera = OrthographicCamera(hl::Identity(), 0.5f);  // view 16 x 1 units
  auto frame = OneItem(camera, {hl::PointLight({2.2f, 0, -5}, 0.4f)}, {}, 16);
  ASSERT_EQ(frame->Rows(), 1);
  frame->RunTiling(GetParam());
  EXPECT_EQ(frame->RowRange(0, 0).start, 0);
  EXPECT_EQ(frame->RowRange(0, 0).end, 0);
  const TileRange columns = frame->ColumnRange(0, 0, 0);
  EXPECT_EQ(columns.start, 9);   // x = 1.8
  EXPECT_EQ(columns.end, 10);    // x = 2.6
}

TEST_P(TilingTest, ColumnsClampAtTheViewSides) {
  // A sphere across the right edge: every row it touches ends in the last
  // column; one across the left edge starts in the first.
  auto frame = OneItem(OrthographicCamera(hl::Identity(), 8),
                       {hl::PointLight({7.5f, 0, -5}, 1.2f), hl::PointLight({-9, 0.4f, -5}, 1.5f)}, {});
  frame->RunTiling(GetParam());
  const TileRange right = frame->RowRange(0, 0);
  EXPECT_EQ(right.start, 6);
  EXPECT_EQ(right.end, 9);
  for (int row = right.start; row <= right.end; ++row) {
    EXPECT_EQ(frame->ColumnRange(0, 0, row).end, 15) << row;
    EXPECT_GE(frame->ColumnRange(0, 0, row).start, 14) << row;
  }
  const TileRange left = frame->RowRange(0, 1);
  EXPECT_EQ(left.start, 6);
  EXPECT_EQ(left.end, 9);
  for (int row = left.start; row <= left.end; ++row) EXPECT_EQ(frame->ColumnRange(0, 1, row).start, 0) << row;
}

TEST_P(TilingTest, HorizontalProbeEdgeOnABoundaryMarksToTheLastColumn) {
  // The box's top edge projects exactly onto the boundary below row 10: the
  // edge parameter there is 0/0, a NaN that passes, and a NaN column is the
  // last one. Its other edges lie inside tiles (x within +-1.5, y from 0.5):
  // an edge on a tile border, computed with rounding, marks both sides.
  auto frame = OneItem(OrthographicCamera(hl::Identity(), 8), {}, {hl::Probe({0, 1.25f, -5}, {1.5f, 0.75f, 1})});
  frame->RunTiling(GetParam());
  EXPECT_EQ(frame->RowRange(0, 0).start, 8);
  EXPECT_EQ(frame->RowRange(0, 0).end, 10);
  EXPECT_EQ(frame->ColumnRange(0, 0, 8).start, 6);
  EXPECT_EQ(frame->ColumnRange(0, 0, 8).end, 9);
  for (int row : {9, 10}) {
    EXPECT_EQ(frame->ColumnRange(0, 0, row).start, 6) << row;
    EXPECT_EQ(frame->ColumnRange(0, 0, row).end, 15) << row;
  }
}

// --- the mended faults, made concrete ---

TEST_P(TilingTest, VolumeCrossingTheBottomEdgeMarksTheEdgeSection) {
  // The sphere pokes into row 0 from below; its widest part in that row is
  // along the view's bottom edge (x within +-1.32), not at its top point.
  auto frame = OneItem(OrthographicCamera(hl::Identity(), 8),
                       {hl::PointLight({0, -9.5f, -5}, 2), hl::PointLight({0, 9.5f, -5}, 2)}, {});
  frame->RunTiling(GetParam());
  for (int local : {0, 1}) {
    const int row = local == 0 ? 0 : 15;
    EXPECT_EQ(frame->RowRange(0, local).start, row);
    EXPECT_EQ(frame->RowRange(0, local).end, row);
    EXPECT_EQ(frame->ColumnRange(0, local, row).start, 6);
    EXPECT_EQ(frame->ColumnRange(0, local, row).end, 9);
  }
}

TEST_P(TilingTest, ExtremePointsLeftOfTheViewKeepTheFirstColumn) {
  // A long flat box inside one row reaching far off the left side: its
  // left corners' columns clamp to 0 instead of being dropped.
  auto frame = OneItem(OrthographicCamera(hl::Identity(), 8), {}, {hl::Probe({-8, 0.5f, -5}, {6, 0.2f, 0.2f})});
  frame->RunTiling(GetParam());
  EXPECT_EQ(frame->RowRange(0, 0).start, 8);
  EXPECT_EQ(frame->RowRange(0, 0).end, 8);
  EXPECT_EQ(frame->ColumnRange(0, 0, 8).start, 0);
  EXPECT_EQ(frame->ColumnRange(0, 0, 8).end, 6);
}

TEST_P(TilingTest, VolumeBeyondTheLastWholeRowMarksTheEdgeRow) {
  // A view of 16.5 tile rows over a grid of 16 whole rows: the view's top
  // half row belongs to row 15. The sphere lies within that half row (y 7.55
  // to 7.95 of the view's [-8, 8]; a row is 16/16.5 units), above the grid
  // but on the view, at x -0.2 to 0.2 (columns 7 and 8).
  auto frame = OneItem(OrthographicCamera(hl::Identity(), 8), {hl::PointLight({0, 7.75f, -5}, 0.2f)}, {}, 264);
  UseWholeTiles(*frame);
  ASSERT_EQ(frame->tiling.tileCount[1], 16);
  frame->RunTiling(GetParam());
  EXPECT_EQ(frame->RowRange(0, 0).start, 15);
  EXPECT_EQ(frame->RowRange(0, 0).end, 15);
  EXPECT_EQ(frame->ColumnRange(0, 0, 15).start, 7);
  EXPECT_EQ(frame->ColumnRange(0, 0, 15).end, 8);
}

TEST_P(TilingTest, EdgeCasesStayConservative) {
  // The targeted scenes above, and a few perspective ones, through the oracle.
  Scene scene;
  const std::pair<D3, double> spheres[] = {{{0, -3.2, 5}, 1.5}, {{0, 3.4, 5}, 1.6}, {{-5.5, 0.2, 5}, 1.2},
                                           {{0.2, -0.1, -0.3}, 2}, {{0, 0, 0.2}, 0.3}};
  for (const auto& [centre, range] : spheres) {
    scene.lights.push_back(hl::PointLight(World(centre), static_cast<float>(range)));
    scene.labels.push_back("point");
  }
  AddSpot(scene, {0, -4, 6}, {0, 1, 0}, 3, 60, "spot up from below the view");
  AddSpot(scene, {0, 0, 0.1}, {0, 0, 1}, 10, 30, "spot from the eye");
  AddSpot(scene, {1, 0, 2}, {-1, 0, 0}, 4, 120, "spot across, wide");
  scene.probes.push_back(hl::Probe(World({0, -3.6, 6}), {3, 1, 1}));
  scene.probes.push_back(hl::Probe(World({-9, 0.3, 6}), {6, 0.2f, 0.2f}));
  scene.probes.push_back(hl::Probe(World({-7, 0.32, 6}), {6, 0.02f, 0.02f}));
  scene.probes.push_back(hl::Probe(World({0.5, 0.2, 0.3}), {1, 1, 1}, hl::AxisAngle({1, 1, 0}, 0.7f)));
  scene.labels.insert(scene.labels.end(), {"box below", "box off left", "thin box off left", "box across the near plane"});
  hl::LightTiling perspective({PerspectiveCamera()}, {}, scene.lights, scene.probes);
  perspective.RunTiling(GetParam());
  ExpectConservative(perspective, scene, 104, "edge cases, perspective");
  hl::LightTiling orthographic({OrthographicCamera(hl::Identity(), 3)}, {}, scene.lights, scene.probes);
  orthographic.RunTiling(GetParam());
  ExpectConservative(orthographic, scene, 105, "edge cases, orthographic");
}

// --- variants and threads ---

// All five lighting kernels: depth ranges, tiling, tile masks and depth bins.
TEST_P(TilingTest, ConcurrentEightThreadsWriteWhatOneWrites) {
  const Scene scene = RandomScene(14, 60, 90, 40);
  hl::LightTiling once({PerspectiveCamera(), PerspectiveCamera(SecondView())}, {}, scene.lights, scene.probes);
  hl::LightTiling threaded({PerspectiveCamera(), PerspectiveCamera(SecondView())}, {}, scene.lights, scene.probes);
  threaded.leastItemsPerWorker = 0;  // every worker, however few the items
  ASSERT_TRUE(once.Run(GetParam(), 1));
  ASSERT_TRUE(threaded.Run(GetParam(), 8));
  const auto same = [](const auto& a, const auto& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
  };
  EXPECT_TRUE(same(once.tileRanges, threaded.tileRanges));
  EXPECT_TRUE(same(once.depthRanges, threaded.depthRanges));
  EXPECT_TRUE(same(once.tileMasks, threaded.tileMasks));
  EXPECT_TRUE(same(once.binWords, threaded.binWords));
}

// No lights or probes: the range table is empty, every tile mask stays
// clear and every depth bin names neither a light nor a probe.
TEST_P(TilingTest, AFrameWithoutItemsMarksNothing) {
  hl::LightTiling frame({PerspectiveCamera(), PerspectiveCamera(SecondView())}, {}, {}, {});
  ASSERT_TRUE(frame.Run(GetParam(), 2));
  EXPECT_TRUE(std::all_of(frame.tileMasks.begin(), frame.tileMasks.end(), [](uint32_t w) { return w == 0; }));
  const size_t stride = 2 + frame.MaskWordCount();
  ASSERT_FALSE(frame.binWords.empty());
  for (size_t entry = 0; entry < frame.binWords.size(); entry += stride) {
    EXPECT_EQ(frame.binWords[entry], 0xFFFFu) << entry;
    EXPECT_EQ(frame.binWords[entry + 1], 0xFFFFu) << entry;
    for (size_t w = 2; w < stride; ++w) EXPECT_EQ(frame.binWords[entry + w], 0u) << entry;
  }
}

SKARP_INSTANTIATE_VARIANTS(TilingTest);

// The tiling evaluates no fused multiply-adds, so both variants agree bit
// for bit.
TEST(TilingVariants, AgreeByteForByte) {
  if (!TheHost().library.Avx2Supported()) GTEST_SKIP() << "no AVX2 on this processor";
  for (const bool orthographic : {false, true}) {
    const hl::TilingView first = orthographic ? OrthographicCamera() : PerspectiveCamera();
    hl::TilingView second = first;
    second.worldToView = SecondView();
    const Scene scene = RandomScene(15 + orthographic, 150, 240, 120, ShapesOf({first, second}), 96);
    hl::LightTiling sse2({first, second}, {}, scene.lights, scene.probes);
    hl::LightTiling avx2({first, second}, {}, scene.lights, scene.probes);
    sse2.RunTiling(Variant::Sse2);
    avx2.RunTiling(Variant::Avx2);
    EXPECT_EQ(std::memcmp(sse2.tileRanges.data(), avx2.tileRanges.data(), sse2.tileRanges.size() * sizeof(TileRange)), 0)
        << (orthographic ? "orthographic" : "perspective");
  }
}

// --- the frustum culling before the tiling ---

// Signed distances of a depth-frame point to a view's left, right, bottom,
// top, near and far planes, positive inside.
std::array<double, 6> PlaneDistances(const ViewShape& view, const hl::TilingView& camera, D3 p) {
  const double w = view.halfWidth, h = view.halfHeight;
  if (view.orthographic) return {p.x + w, w - p.x, p.y + h, h - p.y, p.z - camera.near, camera.far - p.z};
  const double sw = std::sqrt(1 + w * w), sh = std::sqrt(1 + h * h);
  return {(p.x + w * p.z) / sw, (w * p.z - p.x) / sw, (p.y + h * p.z) / sh, (h * p.z - p.y) / sh, p.z - camera.near,
          camera.far - p.z};
}

double Size(const Volume& volume) {
  if (volume.kind != Volume::kBox) return volume.range;
  return std::sqrt(Dot(volume.boxAxes[0], volume.boxAxes[0]) + Dot(volume.boxAxes[1], volume.boxAxes[1]) +
                   Dot(volume.boxAxes[2], volume.boxAxes[2]));
}

// What sampling one volume in one view says: whether a sample lies inside
// the frustum, and whether all samples lie outside one plane, by more than
// the samples' spacing can hide.
struct FrustumSamples {
  bool touches = false, beyondAPlane = false;
};

FrustumSamples SampleAgainstFrustum(const Volume& volume, const ViewShape& view, const hl::TilingView& camera,
                                    Random& random) {
  constexpr int kSamples = 4000;
  const double size = Size(volume), inside = 1e-4 * size, outside = 0.02 * size;
  FrustumSamples result;
  std::array<double, 6> farthestIn;
  farthestIn.fill(-1e300);
  for (int s = 0; s < kSamples; ++s) {
    const std::array<double, 6> d = PlaneDistances(view, camera, lighting::SamplePoint(volume, camera.near, random));
    result.touches = result.touches || *std::min_element(d.begin(), d.end()) >= inside;
    for (int p = 0; p < 6; ++p) farthestIn[p] = std::max(farthestIn[p], d[p]);
  }
  result.beyondAPlane = *std::min_element(farthestIn.begin(), farthestIn.end()) < -outside;
  return result;
}

template <class Record>
void ExpectMapsBack(const std::vector<Record>& culled, const std::vector<int32_t>& indices,
                    const std::vector<Record>& scene, const char* what) {
  ASSERT_EQ(culled.size(), indices.size()) << what;
  for (size_t k = 0; k < culled.size(); ++k) {
    ASSERT_TRUE(indices[k] >= 0 && static_cast<size_t>(indices[k]) < scene.size()) << what << " " << k;
    if (k > 0) EXPECT_LT(indices[k - 1], indices[k]) << what << ": the scene's order";
    EXPECT_EQ(std::memcmp(&culled[k], &scene[indices[k]], sizeof(Record)), 0) << what << " " << k;
  }
}

hl::TilingView WithFar(hl::TilingView camera, float far) {
  camera.far = far;
  return camera;
}

// Random scenes around and across the frustums, every kind of volume:
// an item with a sampled point inside some camera's frustum is kept, one
// whose samples all lie beyond one plane of every camera is dropped (items
// in neither class may go either way: the test is per plane).
TEST(LightCulling, KeepsWhatTouchesAFrustumAndDropsWhatLiesBeyondAPlane) {
  struct Case {
    const char* name;
    std::vector<hl::TilingView> cameras;
  };
  const hl::TilingView perspective = WithFar(PerspectiveCamera(), 25);
  const Case cases[] = {
      {"perspective", {perspective}},
      {"perspective, two views", {perspective, WithFar(PerspectiveCamera(SecondView()), 30)}},
      {"perspective, stereo pair", {perspective, RightEye(perspective)}},
      {"orthographic, turned", {WithFar(OrthographicCamera(SecondView(), 9), 25)}},
  };
  int coneDecided = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ViewShape> shapes = ShapesOf(c.cameras);
    const Scene scene = RandomScene(21, 150, 240, 120, shapes, 96);
    const hl::VisibleItems visible = hl::CullToFrustums(c.cameras, {}, scene.lights, scene.probes);
    ExpectMapsBack(visible.lights, visible.lightIndices, scene.lights, "lights");
    ExpectMapsBack(visible.probes, visible.probeIndices, scene.probes, "probes");
    std::vector<bool> kept(scene.lights.size() + scene.probes.size());
    for (int32_t i : visible.lightIndices) kept[i] = true;
    for (int32_t i : visible.probeIndices) kept[scene.lights.size() + i] = true;

    const hl::LightTiling frame(c.cameras, {}, scene.lights, scene.probes);  // for the views' transforms
    Random random(22);
    int touching = 0, beyond = 0;
    for (size_t local = 0; local < kept.size(); ++local) {
      const bool isLight = local < scene.lights.size();
      bool touches = false, beyondEveryView = true, rangeSphereReachesIn = isLight;
      for (int view = 0; view < frame.ViewCount(); ++view) {
        const Volume volume = isLight ? lighting::LightVolume(frame.tiling, view, scene.lights[local])
                                      : lighting::ProbeVolume(frame.tiling, view, scene.probes[local - scene.lights.size()]);
        const FrustumSamples samples = SampleAgainstFrustum(volume, shapes[view], c.cameras[view], random);
        touches = touches || samples.touches;
        beyondEveryView = beyondEveryView && samples.beyondAPlane;
        const std::array<double, 6> apex = PlaneDistances(shapes[view], c.cameras[view], volume.centre);
        rangeSphereReachesIn = rangeSphereReachesIn && *std::min_element(apex.begin(), apex.end()) > -volume.range;
      }
      touching += touches, beyond += beyondEveryView;
      if (touches) EXPECT_TRUE(kept[local]) << "reaches into the frustum but dropped: " << scene.labels[local];
      if (beyondEveryView) EXPECT_FALSE(kept[local]) << "beyond a plane but kept: " << scene.labels[local];
      coneDecided += beyondEveryView && rangeSphereReachesIn;
    }
    // Both claims are exercised on a good share of the items.
    EXPECT_GE(touching, static_cast<int>(kept.size()) / 4);
    EXPECT_GE(beyond, static_cast<int>(kept.size()) / 6);
    std::cout << "[ culling   ] " << c.name << ": " << kept.size() << " items, " << touching << " touching, " << beyond
              << " beyond a plane, " << visible.lights.size() + visible.probes.size() << " kept\n";
  }
  EXPECT_GE(coneDecided, 3) << "spots beyond a plane whose range sphere reaches in: the cone's own shape decides";
}

// Items placed by hand against one plane of a perspective view (60
// degrees, 16:9, near 0.3, far 25), at a signed distance from it in units
// of the item's size: just beyond is dropped, just touching is kept.
TEST(LightCulling, ItemsAgainstOnePlane) {
  const hl::TilingView camera = WithFar(PerspectiveCamera(), 25);
  const ViewShape shape = ShapesOf({camera})[0];
  struct Plane {
    D3 anchor, inward;  // a point on it and its unit normal, depth frame
  };
  const double w = shape.halfWidth, h = shape.halfHeight;
  const Plane left = {{-w * 10, 0, 10}, Normalize(D3{1, 0, w})}, top = {{0, h * 10, 10}, Normalize(D3{0, -1, h})};
  const Plane near = {{0, 0, camera.near}, {0, 0, 1}}, far = {{0, 0, camera.far}, {0, 0, -1}};
  const D3 alongLeft = Normalize(Cross(left.inward, {0, 1, 0}));  // in the left plane, away from the eye
  struct Case {
    const char* what;
    const Plane& plane;
    double distance;  // of the centre, or a spot's apex, in sizes (range, or a cube's half side)
    enum { kPoint, kSpot, kCube } kind;
    D3 forward;           // spot
    double angle;         // spot: full angle; cube: turn about the view axis, degrees
    bool kept;
  };
  const Case cases[] = {
      {"point light clear of the left side", left, -1.01, Case::kPoint, {}, 0, false},
      {"point light grazing the left side", left, -0.99, Case::kPoint, {}, 0, true},
      {"point light past the far plane", far, -1.01, Case::kPoint, {}, 0, false},
      {"point light grazing the far plane", far, -0.99, Case::kPoint, {}, 0, true},
      {"point light behind the near plane", near, -1.01, Case::kPoint, {}, 0, false},
      {"narrow spot along the left side, outside it", left, -0.5, Case::kSpot, alongLeft, 40, false},
      {"wide spot along the left side, reaching in", left, -0.5, Case::kSpot, alongLeft, 120, true},
      {"narrow spot outside the left side, pointing in", left, -0.5, Case::kSpot, left.inward, 20, true},
      {"narrow spot inside the left side, pointing out", left, 0.02, Case::kSpot, left.inward * -1.0, 20, true},
      {"cube above the top, square", top, -1.5, Case::kCube, {}, 0, false},
      {"cube above the top, turned: an edge reaches down into the view", top, -1.5, Case::kCube, {}, 45, true},
  };
  for (const Case& c : cases) {
    const double size = 2;
    const D3 centre = c.plane.anchor + c.plane.inward * (c.distance * size);
    LightRecord light = hl::PointLight(World(centre), static_cast<float>(size));
    if (c.kind == Case::kSpot) light = hl::SpotLight(World(centre), World(c.forward), static_cast<float>(size), static_cast<float>(c.angle));
    std::vector<LightRecord> lights;
    std::vector<ProbeRecord> probes;
    if (c.kind == Case::kCube) {
      probes.push_back(hl::Probe(World(centre), {2, 2, 2}, hl::AxisAngle({0, 0, 1}, static_cast<float>(c.angle * M_PI / 180))));
    } else {
      lights.push_back(light);
    }
    const hl::VisibleItems visible = hl::CullToFrustums({camera}, {}, lights, probes);
    EXPECT_EQ(visible.lights.size() + visible.probes.size(), c.kept ? 1u : 0u) << c.what;
  }
}

}  // namespace
}  // namespace skarp::test
