// The renderer's shaders. Uniform locations and buffer bindings are fixed
// here and mirrored by the enums in renderer.cpp. Fragment shaders are
// compiled after kVersion and kGridInterface.
#pragma once

namespace skarp::renderer::shaders {

inline constexpr const char* kVersion = "#version 450 core\n";

// Instances: the GPU instance word arrives as an instanced attribute; its
// low 24 bits index the packed 3x4 transforms, its top byte is the fade.
inline constexpr const char* kSceneVertex = R"(
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 3) in uint instanceWord;

layout(std430, binding = 0) readonly buffer Transforms { float transforms[]; };

layout(location = 0) uniform mat4 worldToView;
layout(location = 1) uniform mat4 viewToClip;

out vec3 worldPosition;
out vec3 worldNormal;
flat out uint word;
invariant gl_Position;

void main() {
  uint base = (instanceWord & 0xFFFFFFu) * 12u;
  mat4x3 localToWorld;
  for (uint c = 0u; c < 4u; ++c) {
    localToWorld[c] = vec3(transforms[base + 3u * c], transforms[base + 3u * c + 1u], transforms[base + 3u * c + 2u]);
  }
  vec4 world = vec4(localToWorld * vec4(position, 1.0), 1.0);
  worldPosition = world.xyz;
  worldNormal = transpose(inverse(mat3(localToWorld))) * normal;
  word = instanceWord;
  gl_Position = viewToClip * (worldToView * world);
}
)";

// What both fragment shaders read of the light grid: tile masks and the
// light count (mask bits past it are the second kind of item, not lights).
inline constexpr const char* kGridInterface = R"(
layout(std430, binding = 2) readonly buffer TileMasks { uint tileMasks[]; };
layout(location = 3) uniform int lightCount;
layout(location = 4) uniform int maskWordCount;
layout(location = 5) uniform int tileSize;
layout(location = 6) uniform int tileColumns;
layout(location = 7) uniform int tileRows;

int TileIndex(ivec2 pixel) {
  ivec2 tile = min(pixel / tileSize, ivec2(tileColumns - 1, tileRows - 1));
  return tile.y * tileColumns + tile.x;
}

int TileMaskBase(ivec2 pixel) { return TileIndex(pixel) * maskWordCount; }

uint LightBits(uint bits, int word) {
  int left = lightCount - word * 32;
  return left < 32 ? bits & ((1u << left) - 1u) : bits;
}
)";

// One light loop for both modes: the every-light mode differs only in the
// masks it is given (all bits set), so the two run the same instructions in
// the same light order and agree bit for bit wherever the skipped lights
// contribute exactly zero.
inline constexpr const char* kSceneFragment = R"(
in vec3 worldPosition;
in vec3 worldNormal;
flat in uint word;
layout(location = 0) out vec4 colour;

struct Light {
  vec4 positionRange;
  vec4 forwardCosHalfAngle;
  vec4 colourType;  // type: 0 spot, 2 point, -1 none
};
layout(std430, binding = 1) readonly buffer Lights { Light lights[]; };
layout(std430, binding = 3) readonly buffer BinWords { uint binWords[]; };
// Per tile, a bit per word of its mask that holds a light.
layout(std430, binding = 4) readonly buffer TileWords { uint tileWords[]; };

layout(location = 0) uniform mat4 worldToView;
layout(location = 2) uniform vec3 ambient;
layout(location = 8) uniform int binCount;
layout(location = 9) uniform float binScale;
layout(location = 10) uniform float binBias;
layout(location = 11) uniform int linearBins;
layout(location = 13) uniform vec3 meshAlbedo;
layout(location = 14) uniform vec3 sunDirection;
layout(location = 15) uniform vec3 sunColour;

// Rank 0..63 of a pixel in an 8x8 ordered-dither matrix.
int DitherRank(ivec2 pixel) {
  int y = pixel.y & 7, z = (pixel.x ^ pixel.y) & 7;
  return ((z & 1) << 5) | ((y & 1) << 4) | ((z & 2) << 2) | ((y & 2) << 1) | ((z & 4) >> 1) | ((y & 4) >> 2);
}

// Fade byte s as a signed value: s > 0 keeps the ranks below s/127 of the
// pattern, s < 0 the ranks from -s/127 up, so s and -s (the two sides of
// one transition) cover complementary pixels. 0 is no fade.
bool FadedOut(int fade) {
  if (fade == 0) return false;
  int rank = DitherRank(ivec2(gl_FragCoord.xy));
  return fade > 0 ? rank * 127 >= fade * 64 : rank * 127 < -fade * 64;
}

vec3 Albedo(uint index) {
  uint h = index * 2654435761u;
  h ^= h >> 15;
  h *= 2246822519u;
  h ^= h >> 13;
  vec3 own = vec3(h & 255u, (h >> 8) & 255u, (h >> 16) & 255u) / 255.0;
  if (meshAlbedo == vec3(0.0)) return vec3(0.3) + 0.65 * own;
  return meshAlbedo * (0.8 + 0.4 * own.g);
}

// Exactly zero outside the light's range and, for a spot, outside its cone.
vec3 Contribution(int index, vec3 p, vec3 n) {
  Light light = lights[index];
  if (light.colourType.w < 0.0) return vec3(0.0);
  vec3 toLight = light.positionRange.xyz - p;
  float range2 = light.positionRange.w * light.positionRange.w;
  float distance2 = dot(toLight, toLight);
  if (!(distance2 < range2)) return vec3(0.0);
  float falloff = 1.0 - distance2 / range2;
  falloff *= falloff;
  vec3 l = toLight * inversesqrt(max(distance2, 1e-12));
  if (light.colourType.w == 0.0) {
    float outer = light.forwardCosHalfAngle.w;
    float c = dot(-l, light.forwardCosHalfAngle.xyz);
    if (!(c > outer)) return vec3(0.0);
    falloff *= smoothstep(outer, outer + 0.25 * (1.0 - outer), c);
  }
  return light.colourType.rgb * (falloff * max(dot(n, l), 0.0));
}

int BinOf(float depth) {
  float f = linearBins != 0 ? depth : log2(max(depth, 1e-30));
  return int(clamp(f * binScale + binBias, 0.0, float(binCount - 1)));
}

void main() {
  if (FadedOut(bitfieldExtract(int(word), 24, 8))) discard;
  vec3 n = normalize(worldNormal);
  int tile = TileIndex(ivec2(gl_FragCoord.xy)), tileBase = tile * maskWordCount;
  int summaryWords = (maskWordCount + 31) / 32;
  // The shader's depth and log2 are not the library's to the last bit: a
  // fragment within rounding distance of a bin edge reads both bins.
  float depth = -(worldToView * vec4(worldPosition, 1.0)).z;
  int firstBin = BinOf(depth * (1.0 - 1e-4)), lastBin = BinOf(depth * (1.0 + 1e-4));
  precise vec3 sum = vec3(0.0);
  for (int s = 0; s < summaryWords; ++s) {
    uint words = tileWords[tile * summaryWords + s];
    while (words != 0u) {
      int w = s * 32 + findLSB(words);
      words &= words - 1u;
      uint binMask = 0u;
      for (int b = firstBin; b <= lastBin; ++b) binMask |= binWords[b * (maskWordCount + 2) + 2 + w];
      uint bits = LightBits(tileMasks[tileBase + w] & binMask, w);
      while (bits != 0u) {
        int k = findLSB(bits);
        bits &= bits - 1u;
        sum += Contribution(w * 32 + k, worldPosition, n);
      }
    }
  }
  vec3 sun = sunColour * max(dot(n, sunDirection), 0.0);
  colour = vec4(Albedo(word & 0xFFFFFFu) * (ambient + sun + sum), 1.0);
}
)";

// A full-screen triangle.
inline constexpr const char* kOverlayVertex = R"(
void main() {
  vec2 corner = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2);
  gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Tile borders, and each tile tinted by the number of lights in its mask.
inline constexpr const char* kOverlayFragment = R"(
layout(location = 0) out vec4 colour;
layout(location = 12) uniform int mostLights;

void main() {
  ivec2 pixel = ivec2(gl_FragCoord.xy), tile = pixel / tileSize;
  if (tile.x >= tileColumns || tile.y >= tileRows) discard;
  if (pixel.x % tileSize == 0 || pixel.y % tileSize == 0) {
    colour = vec4(0.85, 0.85, 0.85, 0.5);
    return;
  }
  int count = 0, base = TileMaskBase(pixel);
  for (int w = 0; w * 32 < lightCount; ++w) count += bitCount(LightBits(tileMasks[base + w], w));
  if (count == 0) discard;
  float t = float(count) / float(max(mostLights, 1));
  colour = vec4(mix(vec3(0.1, 0.3, 1.0), vec3(1.0, 0.25, 0.05), t), 0.35);
}
)";

}  // namespace skarp::renderer::shaders
