// Pictures compared pixel for pixel, for the renderer's tests and the
// picture oracles.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "renderer/renderer.h"

namespace skarp::test {

// Counts the pixels whose four bytes differ between two pictures and keeps the place of the first
// in row order, which the failure text prints. The position stays -1, -1 while nothing differs.
struct Difference {
  int64_t pixels = 0;
  int32_t firstX = -1, firstY = -1;
};

inline Difference Compare(const renderer::Image& a, const renderer::Image& b) {
  Difference d;
  // The loops run over a's size, so b must be at least as large.
  for (int32_t y = 0; y < a.height; ++y) {
    for (int32_t x = 0; x < a.width; ++x) {
      if (std::memcmp(a.Pixel(x, y), b.Pixel(x, y), 4) == 0) continue;
      if (d.pixels++ == 0) d.firstX = x, d.firstY = y;
    }
  }
  return d;
}

inline std::string Describe(const Difference& d) {
  return std::to_string(d.pixels) + " pixels differ, the first at (" + std::to_string(d.firstX) + ", " +
         std::to_string(d.firstY) + ")";
}

inline int64_t DistinctColours(const renderer::Image& image) {
  std::vector<uint32_t> colours(image.rgba.size() / 4);
  std::memcpy(colours.data(), image.rgba.data(), image.rgba.size());
  // Sorting brings equal pixels together, since std::unique drops only neighbouring repeats.
  std::sort(colours.begin(), colours.end());
  return std::unique(colours.begin(), colours.end()) - colours.begin();
}

}  // namespace skarp::test
