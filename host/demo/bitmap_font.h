// A small bitmap font for the demo's pictures: 5 x 8 cells (capitals and
// digits 7 rows high, one row below the line for descenders), ASCII
// letters, digits, and the punctuation the legends use.
//
//   DrawText(image, 10, 10, "LOD level 1", {240, 220, 60}, 2);
#pragma once
#include <cstdint>
#include <string_view>

#include "png_image.h"

namespace skarp::host::demo {

inline constexpr int32_t kGlyphWidth = 5, kGlyphHeight = 8, kGlyphAdvance = 6;

// The text's top-left corner at (x, y), each pixel of a glyph a square of
// `scale` pixels; a character without a glyph is drawn as '?'.
void DrawText(RgbImage& image, int32_t x, int32_t y, std::string_view text, Rgb colour, int32_t scale = 1);
int32_t TextWidth(std::string_view text, int32_t scale = 1);
inline int32_t TextHeight(int32_t scale = 1) { return kGlyphHeight * scale; }

}  // namespace skarp::host::demo
