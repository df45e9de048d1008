// What the OpenGL renderer (host/renderer) is given from the host's own
// records, for the demo and the picture tests alike: one camera as the
// light tiling sees it and as the renderer draws it, a request's commands,
// and a tiling frame's lights, masks and bins.
//
//   const lighting::Frame tiling({TilingCamera(view)}, {.width = 1280, .height = 720}, lights, probes);
//   const std::vector<float3> colours = LightColours(tiling.lights);
//   renderer.Render(RenderView(view), DrawListOf(cameraResult), LightsOf(tiling, 16, colours));
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "integration/culling_requests.h"
#include "integration/draw_pipeline.h"
#include "integration/light_tiling.h"
#include "renderer/renderer.h"

namespace skarp::host {

// Both look through the view's frame with its projection; the tiling's
// grid must be laid over a picture of the view's aspect.
lighting::Camera TilingCamera(const View& view);
renderer::View RenderView(const View& view);

// Views of the result's commands, visible lists and argument records.
renderer::DrawList DrawListOf(const DrawResult& result);

// The frame's lights with their colours, and view 0's tile masks and
// depth bins (probes are the items after the lights in the masks).
renderer::Lights LightsOf(const lighting::Frame& frame, int32_t tileSize, std::span<const float3> colours);

// A colour per light, street lamps mostly, picked by the light's own
// record, so that it keeps its colour whatever list it is in.
std::vector<float3> LightColours(std::span<const LightRecord> lights);

}  // namespace skarp::host
