// The renderer's inputs from the kit's records, as an engine's batch
// renderer takes them: a request's commands, visible lists and argument
// records, and a light tiling's lights, masks and bins.
//
//   renderer.UploadTransforms(TransformUploadOf(uploads, kindBaseIndices));
//   renderer.Render(camera, DrawListOf(cameraResult), LightsOf(tiling, 16, LightColours(tiling.lights)));
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include <array>

#include "integration/draw_pipeline.h"
#include "integration/instance_world.h"
#include "integration/light_tiling.h"
#include "renderer.h"

namespace skarp::renderer {

// Views of the result's commands, visible lists and argument records.
DrawList DrawListOf(const host::DrawResult& result);

// An upload list of PackInstanceTransformsJob, with the GPU index bases the
// emission was given.
TransformUpload TransformUploadOf(const host::TransformUploadList& list, std::array<int32_t, 2> kindBaseIndices);

// The tiling's lights with their colours, and view 0's tile masks and
// depth bins (probes are the items after the lights in the masks).
Lights LightsOf(const host::lighting::LightTiling& tiling, int32_t tileSize, std::span<const float3> colours);

// A colour per light, street lamps mostly, picked by the light's own
// record, so that it keeps its colour whatever list it is in.
std::vector<float3> LightColours(std::span<const LightRecord> lights);

}  // namespace skarp::renderer
