/*
 * Feeds one frame's culling and light tiling results to the renderer and returns the picture. The
 * constructor gives the renderer all meshes once; after that, transforms are uploaded and frames
 * drawn through the same renderer_, with the conversions to its input types made here. A separate
 * function saves a picture as PNG.
 */
#include "render_stage.h"

#include "integration/vector_operations.h"
#include "png_image.h"
#include "renderer/kit_inputs.h"

namespace skarp::host::demo {

namespace {

// Per CityMesh: glassy towers, brick houses, trees, concrete offices, grass.
constexpr float3 kAlbedo[kCityMeshCount] = {{0.5f, 0.6f, 0.72f},  {0.78f, 0.5f, 0.36f}, {0.3f, 0.55f, 0.26f},
                                            {0.66f, 0.64f, 0.6f}, {0.66f, 0.64f, 0.6f}, {0.66f, 0.64f, 0.6f},
                                            {0.3f, 0.36f, 0.28f}};
// Real models after them: pale stone, so that their shape shows.
constexpr float3 kAssetAlbedo = {0.8f, 0.76f, 0.66f};

}  // namespace

RenderStage::RenderStage(const std::vector<ConvertedMesh>& meshes) : renderer_(kFrameWidth, kFrameHeight) {
  for (size_t k = 0; k < meshes.size(); ++k) {
    renderer::MeshData data = meshes[k].Data(RegisteredMeshID(k));
    // The position in the list decides the colour, so the city's meshes must come first and in the
    // order of kAlbedo. The test also keeps k inside that table.
    data.albedo = k < kCityMeshCount ? kAlbedo[k] : kAssetAlbedo;
    renderer_.AddMesh(data);
  }
}

void RenderStage::UploadTransforms(const TransformUploadList& upload, std::array<int32_t, 2> kindBaseIndices) {
  renderer_.UploadTransforms(renderer::TransformUploadOf(upload, kindBaseIndices));
}

renderer::Image RenderStage::Render(const Camera& camera, const DrawResult& cameraDraws, const lighting::LightTiling& lights,
                                    bool tileOverlay) {
  const std::vector<float3> colours = renderer::LightColours(lights.lights);
  // A moonlit night: the lamps make most of the light.
  const renderer::FrameOptions options = {.tileOverlay = tileOverlay,
                                          .ambient = {0.1f, 0.11f, 0.15f},
                                          .sunDirection = Normalize(-kSunDirection),
                                          .sunColour = {0.22f, 0.25f, 0.36f},
                                          .background = {0.02f, 0.03f, 0.06f, 1}};
  return renderer_.Render(camera, renderer::DrawListOf(cameraDraws), renderer::LightsOf(lights, kFrameTileSize, colours),
                          options);
}

// Copies the first three bytes of each pixel and drops the rest, as RgbImage has no alpha. Throws
// what RgbImage::WritePng throws.
void WritePng(const renderer::Image& image, const std::string& path) {
  RgbImage rgb(image.width, image.height);
  for (int32_t y = 0; y < image.height; ++y) {
    for (int32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = image.Pixel(x, y);
      rgb.Set(x, y, {p[0], p[1], p[2]});
    }
  }
  rgb.WritePng(path);
}

}  // namespace skarp::host::demo
