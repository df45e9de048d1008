/*
 * Repackages the host's culling, transform and light tiling results as the renderer's input
 * structures, and picks a display colour for each light.
 */
#include "kit_inputs.h"

#include <cstring>

namespace skarp::renderer {

DrawList DrawListOf(const host::DrawResult& result) {
  return {.direct = {result.directCommands, result.directVisible},
          .indirect = {result.indirectCommands, result.indirectArgs, result.indirectBases.firstArgs,
                       result.indirectVisible, result.indirectBases.firstVisible}};
}

TransformUpload TransformUploadOf(const host::TransformUploadList& list, std::array<int32_t, 2> kindBaseIndices) {
  return {list.handles, list.matrices, {kindBaseIndices[0], kindBaseIndices[1]}, list.initialUpload};
}

Lights LightsOf(const host::lighting::LightTiling& tiling, int32_t tileSize, std::span<const float3> colours) {
  const int32_t words = tiling.MaskWordCount(), binCount = tiling.bins.binCount;
  // These spans view the tiling's own storage, so they are valid only while it lives unchanged.
  const std::span<const uint32_t> masks(tiling.tileMasks), bins(tiling.binWords);
  return {tiling.lights, colours,
          {.tileSize = tileSize,
           .columns = tiling.Columns(),
           .rows = tiling.Rows(),
           .maskWordCount = words,
           .tileMasks = masks.first(static_cast<size_t>(tiling.Rows()) * tiling.Columns() * words),
           .binCount = binCount,
           .binScale = tiling.bins.binScale,
           .binBias = tiling.bins.binBias,
           .linearBins = tiling.bins.linearBins != 0,
           .binWords = bins.first(static_cast<size_t>(binCount) * (words + 2))}};
}

std::vector<float3> LightColours(std::span<const LightRecord> lights) {
  // Sodium and mercury lamps, a cool white, and the odd sign.
  static constexpr float3 kPalette[] = {{3.6f, 2.2f, 0.9f}, {3.2f, 2.5f, 1.6f}, {2.4f, 3.0f, 3.6f},
                                        {3.6f, 2.2f, 0.9f}, {1.0f, 3.0f, 3.4f}, {3.4f, 0.9f, 2.6f}};
  std::vector<float3> colours;
  for (const LightRecord& light : lights) {
    // Hashes the raw bits at localToWorld[3], so a light's colour does not depend on its place in
    // the list but can change when those values do. Palette entries 0 and 3 are equal, which makes
    // that colour twice as likely.
    uint32_t bits[3];
    std::memcpy(bits, &light.localToWorld[3], sizeof bits);
    uint32_t h = bits[0] * 73856093u ^ bits[1] * 19349663u ^ bits[2] * 83492791u;
    h ^= h >> 13;
    colours.push_back(kPalette[h % std::size(kPalette)]);
  }
  return colours;
}

}  // namespace skarp::renderer
