/*
 * Turns the results of a finished demo run into two PNG pictures and a JSON report. The three
 * writers only read what they are given and don't depend on each other, so they can be called in
 * any order. Each picture is painted into an in-memory image, later shapes over earlier ones, and
 * saved at the end. The culling map and its legend share one set of colour constants. The report
 * is printed piece by piece straight to the file, so the order of the print calls is the order of
 * the keys, and braces and commas must balance across them.
 */
#include "frame_demo_outputs.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "bitmap_font.h"
#include "png_image.h"

namespace skarp::host::demo {

namespace {

// Makes text fit for a JSON string: quotes and backslashes gain a backslash, and control
// characters are dropped rather than encoded.
std::string Escaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '"' || c == '\\') escaped += '\\';
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would lose them.
    if (static_cast<unsigned char>(c) >= 0x20) escaped += c;
  }
  return escaped;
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
  const char* const note = "LOD: the group's level, else the mesh LOD";
  // The box is as wide as its widest line, where an entry's line also counts its mark and a gap of
  // 10 pixels, so longer texts need no other change.
  int32_t width = TextWidth(title, kScale);
  for (const Entry& e : entries) width = std::max(width, kMark + 10 + TextWidth(e.text, kScale));
  width = std::max(width, TextWidth(note, kScale)) + 2 * kPad;
  // The two extra lines are the title and the note.
  const int32_t lines = static_cast<int32_t>(std::size(entries)) + 2;
  // The last line needs no gap below it, so the difference between line pitch and text height is
  // taken off again.
  const int32_t height = lines * kLine + 2 * kPad - (kLine - TextHeight(kScale));
  const int32_t x0 = image.Width() - width - 10, y0 = image.Height() - height - 10;
  image.FillRect(x0, y0, x0 + width, y0 + height, {8, 8, 12});
  const Rgb border = {120, 120, 130}, text = {230, 230, 235};
  image.Line(x0, y0, x0 + width - 1, y0, border), image.Line(x0, y0 + height - 1, x0 + width - 1, y0 + height - 1, border);
  image.Line(x0, y0, x0, y0 + height - 1, border), image.Line(x0 + width - 1, y0, x0 + width - 1, y0 + height - 1, border);
  int32_t y = y0 + kPad;
  DrawText(image, x0 + kPad, y, title, text, kScale);
  for (const Entry& e : entries) {
    // Stepping before drawing leaves y on the last entry after the loop, which is why the note
    // goes at y + kLine.
    y += kLine;
    // Centres the mark on the text's height.
    const int32_t mx = x0 + kPad, my = y + (TextHeight(kScale) - kMark) / 2;
    switch (e.mark) {
      case Mark::Square: image.FillRect(mx, my, mx + kMark, my + kMark, e.colour); break;
      case Mark::Line: image.Line(mx, my + kMark / 2, mx + kMark, my + kMark / 2, e.colour); break;
      case Mark::Circle: image.Circle(mx + kMark / 2.0f, my + kMark / 2.0f, kMark / 2.0f, e.colour); break;
    }
    DrawText(image, mx + kMark + 10, y, e.text, text, kScale);
  }
  DrawText(image, x0 + kPad, y + kLine, note, {170, 170, 180}, kScale);
}

}  // namespace

// Expects tileCounts row by row with row 0 at the bottom of the view, so the rows are flipped:
// with 45 rows, row 0 is painted at y = 44. Colours are relative to this frame's tileMax, so two
// pictures can't be compared by colour alone.
void WriteLightTiles(const FrameDemoResult& r, const std::string& path) {
  RgbImage image(r.tileColumns * kLightTilePixels, r.tileRows * kLightTilePixels);
  for (int32_t row = 0; row < r.tileRows; ++row) {
    for (int32_t x = 0; x < r.tileColumns; ++x) {
      const int32_t y = r.tileRows - 1 - row;  // the top of the view at the top of the picture
      image.FillRect(x * kLightTilePixels, y * kLightTilePixels, (x + 1) * kLightTilePixels, (y + 1) * kLightTilePixels,
                     HeatColour(r.tileCounts[static_cast<size_t>(row) * r.tileColumns + x], r.tileMax));
    }
  }
  image.WritePng(path);
}

void WriteCullingMap(const CullingPicture& p, const std::string& path) {
  constexpr int32_t kSize = 1024;
  // Leaves 5% of the city's size free on each side. For a size of 1000 the scale is 1024 / 1100 =
  // 0.931, and x = 0 lands at pixel 46.5, x = 1000 at 977.5.
  const float margin = 0.05f * p.city.size, scale = kSize / (p.city.size + 2 * margin);
  const auto px = [&](float x) { return (x + margin) * scale; };
  // Image rows grow downwards, so z is flipped to put larger z higher up.
  const auto py = [&](float z) { return kSize - 1 - (z + margin) * scale; };
  RgbImage image(kSize, kSize, {16, 16, 20});
  // Two passes: hidden instances first, so that any visible level of a
  // LOD group wins its place.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t slot = 0; slot < p.handles.size(); ++slot) {
      // Matrices and rendererOfSlot are indexed by slot, but visibility and meshLods by handle;
      // the two must not be mixed.
      const InstanceHandle h = p.handles[slot];
      const float4x4& m = p.arrays.localToWorldMatrices[slot];
      const int32_t renderer = p.city.rendererOfSlot[slot];
      if (p.city.scene.renderers[renderer].mesh == kTerrain) continue;
      const bool inCamera = p.camera.visibility[h] != 0, inShadow = p.shadow.visibility[h] != 0;
      // Pass 0 takes what the camera doesn't see and pass 1 what it does, so each instance is
      // painted in just one of them.
      if ((pass == 1) != inCamera) continue;
      Rgb colour = inShadow ? kShadowOnly : kCulled;
      if (inCamera) {
        // A negative group level means the renderer has none. The mesh LOD is then used, from the
        // low six bits of its entry, and a mesh with a single level counts as 0.
        int32_t level = p.city.groupLevel[renderer];
        if (level < 0) level = p.city.scene.meshes[p.city.scene.renderers[renderer].mesh].lodLevels > 1
                                   ? p.camera.meshLods[h] & 63 : 0;
        colour = kLevelColours[std::min(level, 2)];
      }
      const int32_t x = static_cast<int32_t>(px(m.c3.x)), y = static_cast<int32_t>(py(m.c3.z));
      image.FillRect(x - 1, y - 1, x + 1, y + 1, colour);
    }
  }
  // The camera's frustum seen from above, and the shadow cascades' spheres.
  const float3 eye = p.view.position;
  // The field of view is the full vertical angle in degrees: 60 gives tan(30°) = 0.577.
  const float halfHeight = std::tan(p.view.fieldOfView * 0.5f * 3.14159265f / 180.0f);
  float3 corners[4];
  for (int k = 0; k < 4; ++k) {
    // Bit 0 of k picks left or right and bit 1 bottom or top, so corners 0 to 3 are bottom left,
    // bottom right, top left, top right.
    const float sx = k % 2 ? 1.0f : -1.0f, sy = k / 2 ? 1.0f : -1.0f;
    const float d = p.view.farPlane, h = halfHeight * d, w = h * p.view.aspect;
    // Height is dropped, but the up vector still counts: when the camera is tilted, it moves the
    // top and bottom corners apart in x and z.
    corners[k] = {eye.x + d * p.view.forward.x + sx * w * p.view.right.x + sy * h * p.view.up.x, 0,
                  eye.z + d * p.view.forward.z + sx * w * p.view.right.z + sy * h * p.view.up.z};
    image.Line(px(eye.x), py(eye.z), px(corners[k].x), py(corners[k].z), kFrustum);
  }
  // Goes round the far rectangle as 0, 1, 3, 2; plain counting order would draw its diagonals.
  for (auto [a, b] : {std::pair{0, 1}, std::pair{1, 3}, std::pair{3, 2}, std::pair{2, 0}}) {
    image.Line(px(corners[a].x), py(corners[a].z), px(corners[b].x), py(corners[b].z), kFrustum);
  }
  for (const ViewSplit& split : p.shadowRequest.splits) {
    // A radius is a length, so it is scaled without the margin offset that positions get.
    image.Circle(px(split.boundCenter.x), py(split.boundCenter.z), split.boundRadius * scale, kCascade);
  }
  // Drawn last so that no dot or line runs through the legend.
  DrawCullingLegend(image);
  image.WritePng(path);
}

// Replaces an existing file at the path and throws if it can't be opened.
void WriteFrameJson(const FrameDemoOptions& o, const FrameDemoResult& r, const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) throw std::runtime_error("cannot write " + path);
  // The format must match the element type as passed to printf: %d for int32_t, PRId64 for
  // int64_t, %.3f for floating point. An empty container gives [].
  const auto list = [&](const auto& values, const char* format) {
    std::fputc('[', f);
    for (size_t i = 0; i < values.size(); ++i) std::fputs(i ? ", " : "", f), std::fprintf(f, format, values[i]);
    std::fputc(']', f);
  };
  // Prints one request as a member of lastFrame; last leaves out the trailing comma, and both
  // calls pass false because more keys follow.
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
  // Every stage can end with a comma because the frame key always follows, even when there are no
  // stages.
  for (size_t s = 0; s < r.stageNames.size(); ++s) std::fprintf(f, "\"%s\": %.3f, ", r.stageNames[s].c_str(), r.Median(r.stageMs[s]));
  std::fprintf(f, "\"frame\": %.3f},\n  \"stageMilliseconds\": {", r.Median(r.frameMs));
  // stageMs runs parallel to stageNames: entry s holds that stage's samples.
  for (size_t s = 0; s < r.stageNames.size(); ++s) {
    std::fprintf(f, "%s\"%s\": ", s ? ", " : "", r.stageNames[s].c_str());
    list(r.stageMs[s], "%.3f");
  }
  std::fprintf(f, "},\n  \"frameMilliseconds\": ");
  list(r.frameMs, "%.3f");
  // Not part of the frame: the OpenGL draw of the camera's view, readback included.
  std::fprintf(f, ",\n  \"render\": {\"device\": \"%s\", \"medianMilliseconds\": %.3f, \"milliseconds\": ",
               Escaped(r.renderDevice).c_str(), r.Median(r.renderMs));
  list(r.renderMs, "%.3f");
  // Closes the render object opened before the sample list.
  std::fputc('}', f);
  std::fprintf(f, ",\n  \"lastFrame\": {\n");
  request("camera", r.camera, false);
  request("shadow", r.shadow, false);
  std::fprintf(f, "    \"everyCheckedRequestMatched\": %s,\n", r.everyFrameMatched ? "true" : "false");
  std::fprintf(f, "    \"decals\": {\"drawn\": %d, \"batches\": %d, \"rebuilt\": %d},\n", r.decalsDrawn, r.decalBatches, r.decalsRebuilt);
  std::fprintf(f, "    \"uploadedTransforms\": %d, \"stoppedInstances\": %d, \"runningMeshLodTransitions\": %d, "
               "\"renderersRemovedAndReturned\": %d,\n",
               r.uploadedTransforms, r.stoppedInstances, r.runningMeshLodTransitions, r.removedRenderers);
  // Also closes lastFrame, so a new key for that object has to be printed before this call.
  std::fprintf(f, "    \"lightTiles\": {\"columns\": %d, \"rows\": %d, \"min\": %d, \"mean\": %.3f, \"max\": %d}\n  },\n",
               r.tileColumns, r.tileRows, r.tileMin, r.tileMean, r.tileMax);
  std::fprintf(f, "  \"lightsPerTile\": ");  // row 0 at the bottom of the view
  // A flat list; a reader finds tile (x, row) at row * columns + x, with columns taken from
  // lightTiles above.
  list(r.tileCounts, "%d");
  std::fprintf(f, ",\n");
  std::fprintf(f, "  \"referenceCheckMilliseconds\": %.3f,\n", r.checkMs);
  // The paths are escaped because a backslash in one would otherwise break the JSON. This call
  // also closes the outermost object, so it has to stay last.
  std::fprintf(f, "  \"peakTrackedBytes\": %lld,\n  \"outputs\": {\"lightTiles\": \"%s\", \"culling\": \"%s\", \"frame\": \"%s\"}\n}\n",
               static_cast<long long>(r.peakBytes), Escaped(r.lightTilesPng).c_str(), Escaped(r.cullingPng).c_str(),
               Escaped(r.framePng).c_str());
  std::fclose(f);
}

}  // namespace skarp::host::demo
