// The camera an engine draws through: where it stands, which way it looks,
// its projection and the picture it fills. The culling planes and view of
// a culling request, the light tiling's view and the renderer's matrices
// all come from it, so the three always agree.
//
//   Camera camera = Camera::LookingAlong({0, 20, 0}, {1, -0.3f, 0});
//   camera.farPlane = 500;
//   CullingRequest request = CameraRequest(camera);     // culling_requests.h
//   tiling.Cull({lighting::TilingViewOf(camera)}, ...);  // light_tiling.h
//   renderer.Render(camera, drawList, lights);           // host/renderer
#pragma once
#include <array>
#include <cstdint>

#include "skarp/culling.h"
#include "skarp/types.h"

namespace skarp::host {

struct Camera {
  // The frame the engine's culling reads: right = up x forward, so a camera
  // looking along +z with +y up has +x on its right.
  float3 position = {0, 0, 0};
  float3 right = {1, 0, 0}, up = {0, 1, 0}, forward = {0, 0, 1};
  bool orthographic = false;
  float fieldOfView = 60.0f;      // vertical, degrees (perspective)
  float orthographicSize = 5.0f;  // half the view's height (orthographic)
  float nearPlane = 0.3f, farPlane = 1000.0f;
  int32_t width = 1920, height = 1080;  // the picture, in pixels

  // Looking along `forward` (normalised), with up as close to the world's y
  // axis as the direction allows.
  static Camera LookingAlong(float3 position, float3 forward);

  float Aspect() const { return static_cast<float>(width) / static_cast<float>(height); }

  // Left, right, bottom, top, near, far: opposite planes in pairs, normals
  // pointing inside.
  std::array<Plane, 6> FrustumPlanes() const;
  // The engine's view-to-world: columns right, up, forward, position.
  float4x4 ViewToWorld() const;
  // World to view space looking down -z with y up, and view space to clip
  // space, as OpenGL takes them (column-major).
  float4x4 WorldToView() const;
  float4x4 ViewToClip() const;
};

// OpenGL projection matrices (column-major; view space looks down -z).
float4x4 PerspectiveMatrix(float verticalFieldOfViewDegrees, float aspect, float near, float far);
float4x4 OrthographicMatrix(float halfWidth, float halfHeight, float near, float far);

}  // namespace skarp::host
