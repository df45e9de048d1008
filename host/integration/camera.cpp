/*
 * Derives culling planes and matrices from one camera frame of position, right, up and forward.
 * LookingAlong builds the frame, and the planes and view matrices rely on its axes being
 * perpendicular unit vectors. The engine side looks along +z, while the OpenGL matrices look down
 * -z, so WorldToView flips two axes before the projection is applied.
 */
#include "camera.h"

#include <cmath>

#include "vector_operations.h"

namespace skarp::host {

namespace {

// Inside is where the normal points; the plane passes through `point`.
Plane PlaneThrough(float3 normal, float3 point) {
  // The normal must have unit length for the plane to measure distance. Normal (0, 0, 2) through
  // (0, 0, 5) gives (0, 0, 1) and -5, so a point at z = 7 lies 2 inside.
  const float3 n = Normalize(normal);
  return {n, -Dot(n, point)};
}

}  // namespace

Camera Camera::LookingAlong(float3 position, float3 forward) {
  Camera camera;
  camera.position = position;
  camera.forward = Normalize(forward);
  // Looking almost straight up or down, the cross product with y would nearly vanish, so z takes
  // over. Forward (0, -1, 0) then gives right (1, 0, 0) and up (0, 0, 1).
  const float3 worldUp = std::fabs(camera.forward.y) > 0.99f ? float3{0, 0, 1} : float3{0, 1, 0};
  camera.right = Normalize(Cross(worldUp, camera.forward));
  camera.up = Cross(camera.forward, camera.right);
  return camera;
}

std::array<Plane, 6> Camera::FrustumPlanes() const {
  const float3 p = position;
  if (orthographic) {
    const float h = orthographicSize, w = h * Aspect();
    return {PlaneThrough(right, p - w * right),  PlaneThrough(-right, p + w * right),
            PlaneThrough(up, p - h * up),        PlaneThrough(-up, p + h * up),
            PlaneThrough(forward, p + nearPlane * forward), PlaneThrough(-forward, p + farPlane * forward)};
  }
  const float tanV = std::tan(fieldOfView * 0.5f * 3.14159265f / 180.0f), tanH = tanV * Aspect();
  // The side planes all pass through the eye, their normals tilted forward by the half-angle's
  // tangent. At a 90 degree field of view tanV is 1, so a point 10 ahead and 10 down lies exactly
  // on the bottom plane.
  return {PlaneThrough(right + tanH * forward, p), PlaneThrough(-right + tanH * forward, p),
          PlaneThrough(up + tanV * forward, p),    PlaneThrough(-up + tanV * forward, p),
          PlaneThrough(forward, p + nearPlane * forward), PlaneThrough(-forward, p + farPlane * forward)};
}

float4x4 Camera::ViewToWorld() const {
  return {{right.x, right.y, right.z, 0},
          {up.x, up.y, up.z, 0},
          {forward.x, forward.y, forward.z, 0},
          {position.x, position.y, position.z, 1}};
}

// OpenGL's view space is right-handed: its x axis is the engine's left.
float4x4 Camera::WorldToView() const {
  const float3 s = -right, u = up, f = forward;
  return {{s.x, u.x, -f.x, 0}, {s.y, u.y, -f.y, 0}, {s.z, u.z, -f.z, 0},
          {-Dot(s, position), -Dot(u, position), Dot(f, position), 1}};
}

float4x4 Camera::ViewToClip() const {
  if (orthographic) return OrthographicMatrix(orthographicSize * Aspect(), orthographicSize, nearPlane, farPlane);
  return PerspectiveMatrix(fieldOfView, Aspect(), nearPlane, farPlane);
}

float4x4 PerspectiveMatrix(float verticalFieldOfViewDegrees, float aspect, float near, float far) {
  const float f = 1.0f / std::tan(verticalFieldOfViewDegrees * 0.5f * 0.017453292f);
  // Depth maps to -1 at the near plane and 1 at the far plane after division by w, which is the
  // distance ahead. Near and far must differ, and near must be above zero.
  return {{f / aspect, 0, 0, 0}, {0, f, 0, 0}, {0, 0, (far + near) / (near - far), -1}, {0, 0, 2 * far * near / (near - far), 0}};
}

float4x4 OrthographicMatrix(float halfWidth, float halfHeight, float near, float far) {
  return {{1 / halfWidth, 0, 0, 0}, {0, 1 / halfHeight, 0, 0}, {0, 0, -2 / (far - near), 0},
          {0, 0, -(far + near) / (far - near), 1}};
}

}  // namespace skarp::host
