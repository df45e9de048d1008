/*
 * Turns a finished demo result into two pictures and a JSON report. The tile map colours a grid by
 * light count, with a legend whose labelled steps adapt to the highest count; the culling map
 * plots instances from above, coloured by what the camera and shadow requests decided; the report
 * streams options, medians and raw per-frame lists straight to the file. The writers share no
 * state and only read their input. The report copies the picture paths held in the result, so
 * those must be set before it is written.
 */
#include "frame_outputs.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "png_image.h"

namespace skarp::host::demo {

namespace {

// Makes text fit between JSON quotes: a quote or backslash gains a backslash in front, and control
// characters below 0x20 are dropped rather than encoded, so a line break vanishes.
std::string Escaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    // The cast matters where char is signed: without it the bytes of UTF-8 sequences would be
    // negative, compare below 0x20 and be lost.
    if (static_cast<unsigned char>(c) >= 0x20) escaped += c;
  }
  return escaped;
}

constexpr int32_t kMargin = 16, kTextScale = 2, kLineHeight = RgbImage::kGlyphHeight * kTextScale;
constexpr int32_t kMapTop = kMargin + kLineHeight + 12, kLegendHeight = 28;
constexpr Rgb kBackground = {28, 28, 34}, kGridLine = {76, 76, 90}, kInk = {232, 232, 232};

// Labels every step-th count: the smallest of 1, 2, 5, 10, 20, 50, ... that
// leaves room between the widest labels.
int32_t LabelStep(int32_t most, double pixelsPerCount) {
  // The highest count has the most digits, so its label is the widest; three glyph widths on top
  // keep neighbours apart.
  const double room = RgbImage::TextWidth(std::to_string(most), kTextScale) + 3 * kTextScale * RgbImage::kGlyphWidth;
  for (int32_t power = 1;; power *= 10) {
    for (int32_t step : {power, 2 * power, 5 * power}) {
      // With room 60 and 10 pixels per count, steps 1, 2 and 5 give 10, 20 and 50 pixels, so 10 is
      // returned. Reaching the highest count also ends the search, which leaves at most the labels
      // 0 and that count. The step is at least 1, as the legend's label loop needs to advance.
      if (step * pixelsPerCount >= room || step >= most) return step;
    }
  }
}

std::string Fixed(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

// The colour bar from 0 to the most: one band per count, each count's
// colour as the map shows it, the labelled counts ticked under their band.
void DrawLegend(RgbImage& image, const FrameDemoResult& r, int32_t left, int32_t top, int32_t widest) {
  // Zero has a band of its own, so a highest count of 4 makes 5 bands. They ask for 56 pixels each
  // but at least 320 in all: here 320, or 64 per band, unless the widest allowed is less.
  const int32_t most = std::max(r.tileMax, 0), bands = most + 1;
  const int32_t width = std::min(widest, std::max(320, 56 * bands)), height = kLegendHeight;
  const double perCount = static_cast<double>(width) / bands;
  for (int32_t x = 0; x < width; ++x) {
    // Colouring by pixel column rather than by band still fills the bar when there are more counts
    // than pixels. The clamp keeps rounding at the right end from yielding a count past the
    // highest.
    const int32_t count = std::min(most, static_cast<int32_t>(x / perCount));
    image.FillRect(left + x, top, left + x + 1, top + height, HeatColour(count, most));
  }
  if (perCount >= 8) {  // wide bands read as swatches
    // Starts at 1 because the separators go between bands; the left edge gets its line from the
    // border below.
    for (int32_t count = 1; count < bands; ++count) {
      const int32_t x = left + static_cast<int32_t>(count * perCount);
      image.FillRect(x, top, x + 1, top + height, kBackground);
    }
  }
  // The border lies one pixel outside the bar on every side, so the caller must leave that pixel
  // free around the rectangle it passes.
  for (int32_t x : {left - 1, left + width}) image.FillRect(x, top - 1, x + 1, top + height + 1, kGridLine);
  for (int32_t y : {top - 1, top + height}) image.FillRect(left - 1, y, left + width + 1, y + 1, kGridLine);
  const int32_t step = LabelStep(most, perCount);
  for (int32_t count = 0; count <= most; count += step) {
    // The half count puts the tick in the middle of its band: at 64 pixels per count, count 2 is
    // ticked 160 pixels from the left.
    const int32_t x = left + static_cast<int32_t>((count + 0.5) * perCount);
    const std::string label = std::to_string(count);
    image.FillRect(x, top + height + 1, x + 1, top + height + 6, kInk);
    image.Text(x - RgbImage::TextWidth(label, kTextScale) / 2, top + height + 10, label, kInk, kTextScale);
  }
}

// The culling map's colours, and its legend.
constexpr Rgb kLevelColours[] = {{80, 220, 90}, {240, 220, 60}, {240, 130, 40}};
constexpr Rgb kShadowOnly = {50, 60, 150}, kCulled = {60, 60, 60}, kFrustum = {255, 255, 255}, kCascade = {255, 80, 200};

// A box in the bottom-right corner: a swatch, line or circle per entry.
void DrawCullingLegend(RgbImage& image) {
  enum class Mark { Square, Line, Circle };
  struct Entry {
    Mark mark;
    Rgb colour;
    const char* text;
  };
  const Entry entries[] = {
      {Mark::Square, kLevelColours[0], "seen by the camera, LOD level 0"},
      {Mark::Square, kLevelColours[1], "seen by the camera, LOD level 1"},
      {Mark::Square, kLevelColours[2], "seen by the camera, LOD level 2"},
      {Mark::Square, kShadowOnly, "shadow-only: casts into a cascade"},
      {Mark::Square, kCulled, "culled by both requests"},
      {Mark::Line, kFrustum, "camera frustum, to the far plane"},
      {Mark::Circle, kCascade, "shadow cascade spheres"},
  };
  constexpr int32_t kScale = 2, kLine = 22, kPad = 12, kMark = 14;
  const char* const title = "Culling, last frame, from above";
  const char* const note = "LOD: level of the LOD group, else of the mesh";
  int32_t width = RgbImage::TextWidth(title, kScale);
  // An entry needs the mark, a gap of 10 and its text. The same gap is used when the text is drawn
  // below, so change both together.
  for (const Entry& e : entries) width = std::max(width, kMark + 10 + RgbImage::TextWidth(e.text, kScale));
  width = std::max(width, RgbImage::TextWidth(note, kScale)) + 2 * kPad;
  // The two extra lines are the title above the entries and the note below them.
  const int32_t lines = static_cast<int32_t>(std::size(entries)) + 2;
  // The last line needs only the height of its glyphs, so the spacing that would follow it is
  // taken off and the padding matches at top and bottom.
  const int32_t height = lines * kLine + 2 * kPad - (kLine - RgbImage::kGlyphHeight * kScale);
  const int32_t x0 = image.Width() - width - 10, y0 = image.Height() - height - 10;
  image.FillRect(x0, y0, x0 + width, y0 + height, {8, 8, 12});
  const Rgb border = {120, 120, 130}, text = {230, 230, 235};
  image.Line(x0, y0, x0 + width - 1, y0, border), image.Line(x0, y0 + height - 1, x0 + width - 1, y0 + height - 1, border);
  image.Line(x0, y0, x0, y0 + height - 1, border), image.Line(x0 + width - 1, y0, x0 + width - 1, y0 + height - 1, border);
  int32_t y = y0 + kPad;
  image.Text(x0 + kPad, y, title, text, kScale);
  for (const Entry& e : entries) {
    y += kLine;
    // Centres the mark on the height of the text beside it.
    const int32_t mx = x0 + kPad, my = y + (RgbImage::kGlyphHeight * kScale - kMark) / 2;
    switch (e.mark) {
      case Mark::Square: image.FillRect(mx, my, mx + kMark, my + kMark, e.colour); break;
      case Mark::Line: image.Line(mx, my + kMark / 2, mx + kMark, my + kMark / 2, e.colour); break;
      case Mark::Circle: image.Circle(mx + kMark / 2.0f, my + kMark / 2.0f, kMark / 2.0f, e.colour); break;
    }
    image.Text(mx + kMark + 10, y, e.text, text, kScale);
  }
  // The loop leaves y on the last entry's row, so one more line down is the note's place.
  image.Text(x0 + kPad, y + kLine, note, {170, 170, 180}, kScale);
}

}  // namespace

// Finds the picture position of a tile's centre; WriteLightTiles places its cells from it too, so
// anything drawn at this point stays on the cell. Each tile starts with one pixel of grid line,
// hence the 1. Were a tile 12 pixels, 11 would be interior and the centre 1 + 5 = 6 pixels in, so
// column 2 would lie at kMargin + 30. With 10 rows, row 0 becomes picture row 9, at the bottom.
Pixel LightTileCentre(const FrameDemoResult& r, int32_t column, int32_t row) {
  const int32_t y = r.tileRows - 1 - row;  // the top of the view at the top of the picture
  return {kMargin + column * kLightTilePixels + 1 + (kLightTilePixels - 1) / 2,
          kMapTop + y * kLightTilePixels + 1 + (kLightTilePixels - 1) / 2};
}

void WriteLightTiles(const FrameDemoResult& r, const std::string& path) {
  // The extra pixel closes the grid on the right and bottom, since each tile brings only its left
  // and top line.
  const int32_t mapWidth = r.tileColumns * kLightTilePixels + 1, mapHeight = r.tileRows * kLightTilePixels + 1;
  const std::string title = "LIGHTS AND PROBES PER TILE (TOP OF THE VIEW AT THE TOP)";
  const std::string caption = "COLOUR: LIGHTS AND PROBES IN THE TILE";
  const std::string figures = std::to_string(r.tileColumns) + " X " + std::to_string(r.tileRows) + " TILES: MIN " +
                              std::to_string(r.tileMin) + ", MEAN " + Fixed(r.tileMean, 2) + ", MAX " +
                              std::to_string(r.tileMax);
  // From the top: title, map, caption, legend with its labels, figures.
  const int32_t captionTop = kMapTop + mapHeight + 20, legendTop = captionTop + kLineHeight + 10;
  // Leaves space for the count labels, which DrawLegend puts 10 pixels below the bar, and then a
  // gap of 20. Moving the labels there means changing this sum.
  const int32_t figuresTop = legendTop + kLegendHeight + 10 + kLineHeight + 20;
  const int32_t width = std::max({mapWidth, RgbImage::TextWidth(title, kTextScale), RgbImage::TextWidth(figures, kTextScale)});
  RgbImage image(width + 2 * kMargin, figuresTop + kLineHeight + kMargin, kBackground);
  image.Text(kMargin, kMargin, title, kInk, kTextScale);
  // The whole map is first filled with the line colour; the cells drawn over it leave one pixel
  // uncovered between them, and that is the grid.
  image.FillRect(kMargin, kMapTop, kMargin + mapWidth, kMapTop + mapHeight, kGridLine);
  const int32_t half = (kLightTilePixels - 1) / 2;
  // The counts are one flat list, row after row, so it must hold tileColumns * tileRows entries.
  // Colours are scaled to the run's highest count, so the same colour can mean different counts in
  // two pictures.
  for (int32_t row = 0; row < r.tileRows; ++row) {
    for (int32_t x = 0; x < r.tileColumns; ++x) {
      const Pixel c = LightTileCentre(r, x, row);
      image.FillRect(c.x - half, c.y - half, c.x - half + kLightTilePixels - 1, c.y - half + kLightTilePixels - 1,
                     HeatColour(r.tileCounts[static_cast<size_t>(row) * r.tileColumns + x], r.tileMax));
    }
  }
  image.Text(kMargin, captionTop, caption, kInk, kTextScale);
  // One pixel in from the left and two narrower than the map, so that the legend's outer border
  // lines up with the map's edges when the bar takes the full width.
  DrawLegend(image, r, kMargin + 1, legendTop, mapWidth - 2);
  image.Text(kMargin, figuresTop, figures, kInk, kTextScale);
  image.WritePng(path);
}

// Plots the last frame's instances by their x and z on a square picture. Handles, matrices and
// rendererOfSlot run in parallel by slot, while the visibility and mesh-LOD results are indexed by
// the handle found in that slot; mixing up the two indices would colour the wrong instances.
void WriteCullingMap(const CullingPicture& p, const std::string& path) {
  constexpr int32_t kSize = 1024;
  // A margin of 5% on each side makes the picture span 1.1 city sizes. For a size of 100 the scale
  // is about 9.31 pixels per unit, and x = 0 falls near pixel 47, x = 100 near 977.
  const float margin = 0.05f * p.city.size, scale = kSize / (p.city.size + 2 * margin);
  const auto px = [&](float x) { return (x + margin) * scale; };
  // Picture rows count downwards, so z is flipped to make larger z lie nearer the top.
  const auto py = [&](float z) { return kSize - 1 - (z + margin) * scale; };
  RgbImage image(kSize, kSize, {16, 16, 20});
  // Two passes: hidden instances first, so that any visible level of a
  // LOD group wins its place.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t slot = 0; slot < p.handles.size(); ++slot) {
      const InstanceHandle h = p.handles[slot];
      const float4x4& m = p.arrays.localToWorldMatrices[slot];
      const int32_t renderer = p.city.rendererOfSlot[slot];
      if (p.city.scene.renderers[renderer].mesh == kTerrain) continue;
      const bool inCamera = p.camera.visibility[h] != 0, inShadow = p.shadow.visibility[h] != 0;
      // Pass 0 keeps what the camera does not see, pass 1 what it does, so each instance is drawn
      // in just one of them. The shadow result therefore only decides the colour in pass 0.
      if ((pass == 1) != inCamera) continue;
      Rgb colour = inShadow ? kShadowOnly : kCulled;
      if (inCamera) {
        int32_t level = p.city.groupLevel[renderer];
        // A negative group level marks a renderer outside any LOD group. Its level then comes from
        // the low six bits of the camera's mesh-LOD value, so 66 reads as level 2; a mesh with
        // fewer than two levels counts as level 0.
        if (level < 0) level = p.city.scene.meshes[p.city.scene.renderers[renderer].mesh].lodLevels > 1
                                   ? p.camera.meshLods[h] & 63 : 0;
        // Levels beyond 2 share the last colour, which also keeps the index inside the table.
        colour = kLevelColours[std::min(level, 2)];
      }
      const int32_t x = static_cast<int32_t>(px(m.c3.x)), y = static_cast<int32_t>(py(m.c3.z));
      image.FillRect(x - 1, y - 1, x + 1, y + 1, colour);
    }
  }
  // The camera's frustum seen from above, and the shadow cascades' spheres.
  const float3 eye = p.view.position;
  // The field of view is the full vertical angle in degrees. At 60 degrees the half height is
  // tan(30°), about 0.577 per unit of distance, so a far plane at 1000 reaches 577 above and below
  // the view's axis.
  const float halfHeight = std::tan(p.view.fieldOfView * 0.5f * 3.14159265f / 180.0f);
  float3 corners[4];
  for (int k = 0; k < 4; ++k) {
    // Bit 0 of k picks left or right and bit 1 picks down or up, giving the four corners of the
    // far plane.
    const float sx = k % 2 ? 1.0f : -1.0f, sy = k / 2 ? 1.0f : -1.0f;
    const float d = p.view.farPlane, h = halfHeight * d, w = h * p.view.Aspect();
    // Height is dropped for the view from above, yet the up vector still counts: when the camera
    // is pitched, it shifts the upper and lower corners apart in x and z.
    corners[k] = {eye.x + d * p.view.forward.x + sx * w * p.view.right.x + sy * h * p.view.up.x, 0,
                  eye.z + d * p.view.forward.z + sx * w * p.view.right.z + sy * h * p.view.up.z};
    image.Line(px(eye.x), py(eye.z), px(corners[k].x), py(corners[k].z), kFrustum);
  }
  // The order 0, 1, 3, 2 walks round the rectangle; taking the corners in index order would draw
  // its diagonals.
  for (auto [a, b] : {std::pair{0, 1}, std::pair{1, 3}, std::pair{3, 2}, std::pair{2, 0}}) {
    image.Line(px(corners[a].x), py(corners[a].z), px(corners[b].x), py(corners[b].z), kFrustum);
  }
  for (const ViewSplit& split : p.shadowRequest.splits) {
    image.Circle(px(split.boundCenter.x), py(split.boundCenter.z), split.boundRadius * scale, kCascade);
  }
  // Drawn last so that no instance, frustum line or cascade circle crosses the legend's box.
  DrawCullingLegend(image);
  image.WritePng(path);
}

// Writes the report piece by piece, so every comma and closing bracket is placed by hand: a key
// added or moved must keep its neighbours' separators right. Stage and setup names become keys
// unescaped and must hold no quotes, backslashes or control characters. stageMs and stageFloorMs
// need an entry for each stage name. Throws if the file can't be opened; an existing one is
// replaced.
void WriteFrameJson(const FrameDemoOptions& o, const FrameDemoResult& r, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  // Writes any list as a JSON array, with the separator before each element but the first, so an
  // empty list gives []. The format must match the element type, because it goes through to
  // fprintf: PRId64 for int64_t, %d for int32_t.
  const auto list = [&](const auto& values, const char* format) {
    std::fputc('[', f);
    for (size_t i = 0; i < values.size(); ++i) std::fputs(i ? ", " : "", f), std::fprintf(f, format, values[i]);
    std::fputc(']', f);
  };
  // The last flag leaves out the comma after the object. Both calls below pass false, since more
  // keys of lastFrame follow them.
  const auto request = [&](const char* name, const RequestCounts& c, bool last) {
    std::fprintf(f, "    \"%s\": {\"visiblePerSplit\": ", name);
    list(c.visiblePerSplit, "%" PRId64);
    std::fprintf(f,
                 ", \"drawnInstances\": %lld, \"referenceDrawnInstances\": %lld, \"matchesReference\": %s, "
                 "\"directCommands\": %d, \"indirectCommands\": %d}%s\n",
                 static_cast<long long>(c.drawn), static_cast<long long>(c.referenceDrawn),
                 c.matchesReference ? "true" : "false", c.directCommands, c.indirectCommands, last ? "" : ",");
  };
  std::fprintf(f, "{\n  \"options\": {\"instances\": %d, \"lights\": %d, \"probes\": %d, \"decals\": %d, \"frames\": %d, "
               "\"threads\": %d, \"variant\": \"%s\", \"seed\": %u, \"tileOverlay\": %s},\n",
               o.instances, o.lights, o.probes, o.decals, o.frames, o.threads, VariantName(o.variant), o.seed,
               o.tileOverlay ? "true" : "false");
  std::fprintf(f, "  \"scene\": {\"instances\": %d, \"renderers\": %d, \"lodGroups\": %d, \"meshes\": %d, \"materials\": %d, "
               "\"movingInstances\": %d, \"mirroredInstances\": %d, \"renderersOffUnsupportedMaterial\": %d, "
               "\"drawInstances\": %d, \"drawBatches\": %d, \"drawRanges\": %d},\n",
               r.instanceCount, r.rendererCount, r.lodGroupCount, r.meshCount, r.materialCount, r.movingInstances,
               r.mirroredInstances, r.reassignedRenderers, r.drawInstances, r.drawBatches, r.drawRanges);
  const MeshImportCounts& m = r.meshImport;
  std::fprintf(f, "  \"meshImport\": {\"vertices\": %d, \"triangles\": %d, \"skinnedVertices\": %d, \"terrainVertices\": %d, "
               "\"terrainTriangles\": %d, \"verified\": %s},\n",
               m.vertices, m.triangles, m.skinnedVertices, m.terrainVertices, m.terrainTriangles, m.verified ? "true" : "false");
  std::fprintf(f, "  \"setupMilliseconds\": {");
  for (size_t i = 0; i < r.setupMs.size(); ++i) std::fprintf(f, "%s\"%s\": %.3f", i ? ", " : "", r.setupMs[i].first.c_str(), r.setupMs[i].second);
  std::fprintf(f, "},\n  \"medianMilliseconds\": {");
  // Each stage can end with a comma because the frame's own entry always follows, which holds even
  // when there are no stages. The floor and ratio objects below work the same way.
  for (size_t s = 0; s < r.stageNames.size(); ++s) std::fprintf(f, "\"%s\": %.3f, ", r.stageNames[s].c_str(), r.Median(r.stageMs[s]));
  std::fprintf(f, "\"frame\": %.3f},\n", r.Median(r.frameMs));
  // The memory floor of each stage and the median time over it (0: no floor).
  std::fprintf(f, "  \"bandwidth\": {\"threads\": %d, \"readBytesPerSecond\": %.0f, \"copyBytesPerSecond\": %.0f},\n",
               r.bandwidth.threads, r.bandwidth.readBytesPerSecond, r.bandwidth.copyBytesPerSecond);
  std::fprintf(f, "  \"medianFloorMilliseconds\": {");
  for (size_t s = 0; s < r.stageNames.size(); ++s) std::fprintf(f, "\"%s\": %.4f, ", r.stageNames[s].c_str(), r.Median(r.stageFloorMs[s]));
  std::fprintf(f, "\"frame\": %.4f},\n  \"timeOverFloor\": {", r.Median(r.frameFloorMs));
  for (size_t s = 0; s < r.stageNames.size(); ++s) {
    // This is the ratio of two medians, not the median of per-frame ratios: times 2, 3, 10 over
    // floors 1, 1.5, 2 give 3 / 1.5 = 2.
    std::fprintf(f, "\"%s\": %.3f, ", r.stageNames[s].c_str(), r.TimeOverFloor(r.stageMs[s], r.stageFloorMs[s]));
  }
  std::fprintf(f, "\"frame\": %.3f},\n  \"stageMilliseconds\": {", r.TimeOverFloor(r.frameMs, r.frameFloorMs));
  for (size_t s = 0; s < r.stageNames.size(); ++s) {
    // Nothing follows the last stage in this object, so here the separator goes before each entry
    // instead.
    std::fprintf(f, "%s\"%s\": ", s ? ", " : "", r.stageNames[s].c_str());
    list(r.stageMs[s], "%.3f");
  }
  std::fprintf(f, "},\n  \"frameMilliseconds\": ");
  list(r.frameMs, "%.3f");
  // Not part of the frame: the OpenGL draw of the camera's view, readback included.
  std::fprintf(f, ",\n  \"render\": {\"device\": \"%s\", \"medianMilliseconds\": %.3f, \"milliseconds\": ",
               Escaped(r.renderDevice).c_str(), r.Median(r.renderMs));
  list(r.renderMs, "%.3f");
  std::fputc('}', f);
  std::fprintf(f, ",\n  \"lastFrame\": {\n");
  request("camera", r.camera, false);
  request("shadow", r.shadow, false);
  std::fprintf(f, "    \"everyCheckedRequestMatched\": %s,\n", r.everyFrameMatched ? "true" : "false");
  std::fprintf(f, "    \"decals\": {\"drawn\": %d, \"batches\": %d, \"rebuilt\": %d},\n", r.decalsDrawn, r.decalBatches, r.decalsRebuilt);
  std::fprintf(f, "    \"uploadedTransforms\": %d, \"stoppedInstances\": %d, \"runningMeshLodTransitions\": %d, "
               "\"renderersRemovedAndReturned\": %d,\n",
               r.uploadedTransforms, r.stoppedInstances, r.runningMeshLodTransitions, r.removedRenderers);
  std::fprintf(f, "    \"lightCulling\": {\"lights\": %d, \"lightsVisible\": %d, \"probes\": %d, \"probesVisible\": %d},\n",
               o.lights, r.visibleLights, o.probes, r.visibleProbes);
  std::fprintf(f, "    \"lightTiles\": {\"columns\": %d, \"rows\": %d, \"min\": %d, \"mean\": %.3f, \"max\": %d}\n  },\n",
               r.tileColumns, r.tileRows, r.tileMin, r.tileMean, r.tileMax);
  std::fprintf(f, "  \"lightsPerTile\": ");  // row 0 at the bottom of the view
  // A flat list: the count of a tile is at row * columns + column, with columns taken from
  // lightTiles above. The rows are not flipped here as they are in the picture.
  list(r.tileCounts, "%d");
  std::fprintf(f, ",\n");
  std::fprintf(f, "  \"referenceCheckMilliseconds\": %.3f,\n", r.checkMs);
  // Per window of frames: the mean and 95th percentile of each stage, in the
  // order of stageNames, the frame last.
  std::fprintf(f, "  \"windows\": [");
  for (size_t w = 0; w < r.windows.size(); ++w) {
    std::fprintf(f, "%s{\"firstFrame\": %d, \"frames\": %d, \"meanMilliseconds\": ", w ? ", " : "", r.windows[w].first,
                 r.windows[w].frames);
    list(r.windows[w].meanMs, "%.3f");
    std::fprintf(f, ", \"p95Milliseconds\": ");
    list(r.windows[w].p95Ms, "%.3f");
    std::fputc('}', f);
  }
  std::fprintf(f, "],\n  \"frameTimeHolds\": %s, \"memoryPlateaus\": %s,\n", r.frameTimeFlat ? "true" : "false",
               r.memoryPlateaued ? "true" : "false");
  // What each frame's stages took from the system (-1: not counted here).
  std::fprintf(f, "  \"systemPerFrame\": {\"hostAllocations\": ");
  list(r.hostAllocationsPerFrame, "%" PRId64);
  std::fprintf(f, ", \"operatorNew\": ");
  list(r.heapAllocationsPerFrame, "%" PRId64);
  std::fprintf(f, ", \"minorPageFaults\": ");
  list(r.minorFaultsPerFrame, "%" PRId64);
  std::fprintf(f, "},\n");
  // The same frames on the other worker count (--compare-threads).
  if (const FrameDemoResult* other = r.otherWorkers.get()) {
    // The key is present only when a second run was made, so readers must allow for its absence.
    // It ends with a comma either way the lists turn out, as peakBytesInUse always comes next.
    std::fprintf(f, "  \"otherWorkers\": {\"threads\": %d, \"readBytesPerSecond\": %.0f, \"copyBytesPerSecond\": %.0f, "
                 "\"medianMilliseconds\": {",
                 other->bandwidth.threads, other->bandwidth.readBytesPerSecond, other->bandwidth.copyBytesPerSecond);
    // Goes by the other run's own stage names, so its times and floors are matched within that
    // result and not against this run's list.
    for (size_t s = 0; s < other->stageNames.size(); ++s) {
      std::fprintf(f, "\"%s\": %.3f, ", other->stageNames[s].c_str(), other->Median(other->stageMs[s]));
    }
    std::fprintf(f, "\"frame\": %.3f}, \"medianFloorMilliseconds\": {", other->Median(other->frameMs));
    for (size_t s = 0; s < other->stageNames.size(); ++s) {
      std::fprintf(f, "\"%s\": %.4f, ", other->stageNames[s].c_str(), other->Median(other->stageFloorMs[s]));
    }
    std::fprintf(f, "\"frame\": %.4f}, \"frameMilliseconds\": ", other->Median(other->frameFloorMs));
    list(other->frameMs, "%.3f");
    std::fprintf(f, "},\n");
  }
  // Paths are escaped because they may hold backslashes: out\a.png is written as out\\a.png. A
  // picture whose path was left empty appears as an empty string.
  std::fprintf(f, "  \"peakBytesInUse\": %lld,\n  \"outputs\": {\"lightTiles\": \"%s\", \"culling\": \"%s\", \"frame\": \"%s\", "
               "\"stages\": \"%s\"}\n}\n",
               static_cast<long long>(r.peakBytes), Escaped(r.lightTilesPng).c_str(), Escaped(r.cullingPng).c_str(),
               Escaped(r.framePng).c_str(), Escaped(r.stagesPng).c_str());
  std::fclose(f);
}

}  // namespace skarp::host::demo
