// An RGB image the demos draw into and write as PNG through libpng.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace skarp::host {

using Rgb = std::array<uint8_t, 3>;

class RgbImage {
 public:
  RgbImage(int32_t width, int32_t height, Rgb background = {0, 0, 0});
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  // (x, y) from the top-left corner; points outside are ignored.
  void Set(int32_t x, int32_t y, Rgb colour);
  Rgb At(int32_t x, int32_t y) const;
  void FillRect(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Rgb colour);  // [x0, x1) x [y0, y1)
  void Line(float x0, float y0, float x1, float y1, Rgb colour);
  void Circle(float cx, float cy, float radius, Rgb colour);
  // Text in a 5 x 7 font of digits, capital letters (small ones are drawn
  // as capitals) and . , : - ( ) / + = <, from (x, y) at its top-left corner,
  // each font pixel a scale x scale square; a character without a glyph is
  // an empty box.
  void Text(int32_t x, int32_t y, const std::string& text, Rgb colour, int32_t scale = 1);
  static int32_t TextWidth(const std::string& text, int32_t scale = 1);
  static constexpr int32_t kGlyphWidth = 5, kGlyphHeight = 7;
  const std::vector<uint8_t>& Pixels() const { return pixels_; }

  // Throws std::runtime_error when the file cannot be written.
  void WritePng(const std::string& path) const;
  static RgbImage ReadPng(const std::string& path);

 private:
  int32_t width_, height_;
  std::vector<uint8_t> pixels_;
};

// A heat colour for value / most (black, blue, red, yellow, white).
Rgb HeatColour(int32_t value, int32_t most);

}  // namespace skarp::host
