/*
 * Draws into a flat array of RGB bytes held in memory and moves such images to and from PNG files
 * through libpng. Lines and text both end in the one clipped pixel write: circles become chords
 * drawn as lines, and text becomes one filled square per lit font pixel. Shapes may therefore hang
 * over any edge of the image, while reading a pixel back is unchecked. The pixels lie row by row
 * from the top with no padding, which lets both PNG directions use the array directly.
 */
#include "png_image.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace skarp::host {

// Neither dimension may be negative, since the product is taken as size_t and would become
// enormous. Zero gives an image without pixels.
RgbImage::RgbImage(int32_t width, int32_t height, Rgb background)
    : width_(width), height_(height), pixels_(3 * static_cast<size_t>(width) * height) {
  for (size_t i = 0; i < pixels_.size(); i += 3) std::copy(background.begin(), background.end(), pixels_.begin() + i);
}

// The clipping here is what lets Line and Circle pass coordinates outside the image.
void RgbImage::Set(int32_t x, int32_t y, Rgb colour) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  // The cast comes before the multiplication so that large images don't overflow 32 bits. In an
  // image 10 wide, (2, 1) starts at byte 3 * (1 * 10 + 2) = 36.
  std::copy(colour.begin(), colour.end(), pixels_.begin() + 3 * (static_cast<size_t>(y) * width_ + x));
}

// Unlike Set, this doesn't check its coordinates: the caller must keep them inside the image.
Rgb RgbImage::At(int32_t x, int32_t y) const {
  const size_t i = 3 * (static_cast<size_t>(y) * width_ + x);
  return {pixels_[i], pixels_[i + 1], pixels_[i + 2]};
}

void RgbImage::FillRect(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Rgb colour) {
  // Clipping the loop bounds, rather than leaving it to Set, keeps a huge rectangle from costing
  // more than the image's own pixels. An empty or reversed rectangle draws nothing.
  for (int32_t y = std::max(0, y0); y < std::min(height_, y1); ++y) {
    for (int32_t x = std::max(0, x0); x < std::min(width_, x1); ++x) Set(x, y, colour);
  }
}

void RgbImage::Line(float x0, float y0, float x1, float y1, Rgb colour) {
  // One step more than the longer axis needs, so neighbouring samples lie less than a pixel apart
  // and leave no gaps. It also keeps the divisor at 1 or more when both ends coincide. From (0, 0)
  // to (3, 1) there are 4 steps, setting (0, 0), (1, 0), (2, 1) twice and (3, 1).
  const int32_t steps = static_cast<int32_t>(std::ceil(std::max(std::fabs(x1 - x0), std::fabs(y1 - y0)))) + 1;
  // Such a line is dropped whole, even if a part of it would cross the image.
  if (steps > 100000) return;  // far off the image
  for (int32_t s = 0; s <= steps; ++s) {
    const float t = static_cast<float>(s) / static_cast<float>(steps);
    Set(static_cast<int32_t>(std::lround(x0 + t * (x1 - x0))), static_cast<int32_t>(std::lround(y0 + t * (y1 - y0))), colour);
  }
}

void RgbImage::Circle(float cx, float cy, float radius, Rgb colour) {
  // Seven chords per pixel of radius is a little more than the circumference, so a chord is just
  // under a pixel long: radius 10 gives 70. The lower bound keeps tiny circles round, the upper
  // one limits the work for large ones, whose longer chords Line still fills.
  const int32_t steps = std::clamp(static_cast<int32_t>(radius * 7), 16, 4096);
  for (int32_t s = 0; s < steps; ++s) {
    const float a = 6.2831853f * static_cast<float>(s) / static_cast<float>(steps);
    // The last chord ends at the full turn, which closes the outline.
    const float b = 6.2831853f * static_cast<float>(s + 1) / static_cast<float>(steps);
    Line(cx + radius * std::cos(a), cy + radius * std::sin(a), cx + radius * std::cos(b), cy + radius * std::sin(b), colour);
  }
}

namespace {

// One character of the font: seven rows, the leftmost pixel in bit 4.
struct Glyph {
  char character;
  // From the top row down, as Text draws them.
  uint8_t rows[RgbImage::kGlyphHeight];
};

// Searched from the front by GlyphOf, so the order is free. Letters must be entered as capitals,
// because small ones are converted before the search.
constexpr Glyph kFont[] = {
    {'0', {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110}},
    {'1', {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'2', {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111}},
    {'3', {0b11111, 0b00010, 0b00100, 0b00010, 0b00001, 0b10001, 0b01110}},
    {'4', {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010}},
    {'5', {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110}},
    {'6', {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110}},
    {'7', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000}},
    {'8', {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110}},
    {'9', {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100}},
    {'A', {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'B', {0b11110, 0b10001, 0b10001, 0b11110, 0b10001, 0b10001, 0b11110}},
    {'C', {0b01110, 0b10001, 0b10000, 0b10000, 0b10000, 0b10001, 0b01110}},
    {'D', {0b11100, 0b10010, 0b10001, 0b10001, 0b10001, 0b10010, 0b11100}},
    {'E', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111}},
    {'F', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'G', {0b01110, 0b10001, 0b10000, 0b10111, 0b10001, 0b10001, 0b01111}},
    {'H', {0b10001, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
    {'I', {0b01110, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110}},
    {'J', {0b00111, 0b00010, 0b00010, 0b00010, 0b00010, 0b10010, 0b01100}},
    {'K', {0b10001, 0b10010, 0b10100, 0b11000, 0b10100, 0b10010, 0b10001}},
    {'L', {0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b11111}},
    {'M', {0b10001, 0b11011, 0b10101, 0b10101, 0b10001, 0b10001, 0b10001}},
    {'N', {0b10001, 0b10001, 0b11001, 0b10101, 0b10011, 0b10001, 0b10001}},
    {'O', {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'P', {0b11110, 0b10001, 0b10001, 0b11110, 0b10000, 0b10000, 0b10000}},
    {'Q', {0b01110, 0b10001, 0b10001, 0b10001, 0b10101, 0b10010, 0b01101}},
    {'R', {0b11110, 0b10001, 0b10001, 0b11110, 0b10100, 0b10010, 0b10001}},
    {'S', {0b01111, 0b10000, 0b10000, 0b01110, 0b00001, 0b00001, 0b11110}},
    {'T', {0b11111, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100}},
    {'U', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110}},
    {'V', {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01010, 0b00100}},
    {'W', {0b10001, 0b10001, 0b10001, 0b10101, 0b10101, 0b10101, 0b01010}},
    {'X', {0b10001, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001, 0b10001}},
    {'Y', {0b10001, 0b10001, 0b01010, 0b00100, 0b00100, 0b00100, 0b00100}},
    {'Z', {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b11111}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
    {'.', {0, 0, 0, 0, 0, 0b01100, 0b01100}},
    {',', {0, 0, 0, 0, 0b01100, 0b00100, 0b01000}},
    {':', {0, 0b01100, 0b01100, 0, 0b01100, 0b01100, 0}},
    {'-', {0, 0, 0, 0b11111, 0, 0, 0}},
    {'(', {0b00010, 0b00100, 0b01000, 0b01000, 0b01000, 0b00100, 0b00010}},
    {')', {0b01000, 0b00100, 0b00010, 0b00010, 0b00010, 0b00100, 0b01000}},
    {'/', {0, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0}},
    {'+', {0, 0b00100, 0b00100, 0b11111, 0b00100, 0b00100, 0}},
    {'=', {0, 0, 0b11111, 0, 0b11111, 0, 0}},
    {'<', {0b00010, 0b00100, 0b01000, 0b10000, 0b01000, 0b00100, 0b00010}},
};
constexpr Glyph kMissingGlyph = {'?', {0b11111, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b11111}};

// The reference points into constant tables and stays valid. Each byte is looked up alone, so a
// character of several UTF-8 bytes becomes several boxes.
const Glyph& GlyphOf(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const Glyph& glyph : kFont) {
    if (glyph.character == c) return glyph;
  }
  return kMissingGlyph;
}

constexpr int32_t kGlyphAdvance = RgbImage::kGlyphWidth + 1;  // one font pixel between characters

}  // namespace

void RgbImage::Text(int32_t x, int32_t y, const std::string& text, Rgb colour, int32_t scale) {
  for (size_t i = 0; i < text.size(); ++i) {
    const Glyph& glyph = GlyphOf(text[i]);
    // The place depends only on the index, as all characters are equally wide: at scale 2 the
    // third one starts 2 * 6 * 2 = 24 pixels right of x. A line break doesn't start a new line.
    const int32_t left = x + static_cast<int32_t>(i) * kGlyphAdvance * scale;
    for (int32_t row = 0; row < kGlyphHeight; ++row) {
      for (int32_t column = 0; column < kGlyphWidth; ++column) {
        // Column 0 tests bit 4 and column 4 bit 0. Unlit font pixels are skipped, so what lies
        // behind the text shows through.
        if (!((glyph.rows[row] >> (kGlyphWidth - 1 - column)) & 1)) continue;
        const int32_t px = left + column * scale, py = y + row * scale;
        FillRect(px, py, px + scale, py + scale, colour);
      }
    }
  }
}

int32_t RgbImage::TextWidth(const std::string& text, int32_t scale) {
  // The gap after the last character is not counted: three characters at scale 2 take (3 * 6 - 1)
  // * 2 = 34 pixels. Without the test, empty text would get a negative width.
  return text.empty() ? 0 : (static_cast<int32_t>(text.size()) * kGlyphAdvance - 1) * scale;
}

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

void RgbImage::WritePng(const std::string& path) const {
  // Owned from before the setjmp below, so the file is closed on each way out, the throws
  // included.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) throw std::runtime_error("cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // Skipped when the first allocation failed, so the one test of info covers both.
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("libpng: out of memory");
  }
  // libpng reports an error by jumping back here, where setjmp then returns nonzero. This must
  // stand before the calls that write, and no object with a destructor should be created between
  // it and them, since the jump would skip the destructor.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("libpng: cannot write " + path);
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(width_), static_cast<png_uint_32>(height_), 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int32_t y = 0; y < height_; ++y) {
    // The cast only satisfies the parameter type; libpng reads the row and leaves it unchanged.
    png_write_row(png, const_cast<png_bytep>(pixels_.data() + 3 * static_cast<size_t>(y) * width_));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
}

RgbImage RgbImage::ReadPng(const std::string& path) {
  png_image image{};
  // Must be set before the call below, which refuses a structure with another version.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) throw std::runtime_error("cannot read " + path);
  // Set between the two calls: the first stores the file's own format here, the second converts to
  // the one it finds, so grey, palette and 16-bit files also arrive as three bytes per pixel.
  image.format = PNG_FORMAT_RGB;
  RgbImage result(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height));
  // Row stride 0 means tightly packed rows, as pixels_ has them. With no background given,
  // transparent pixels are blended onto what the buffer holds, here the constructor's black.
  if (!png_image_finish_read(&image, nullptr, result.pixels_.data(), 0, nullptr)) {
    png_image_free(&image);
    throw std::runtime_error("cannot decode " + path);
  }
  return result;
}

Rgb HeatColour(int32_t value, int32_t most) {
  // Also keeps a zero out of the division below.
  if (value <= 0 || most <= 0) return {0, 0, 0};
  // Four ramps; distinct values map to distinct colours for up to 4 * 255 steps.
  const float t = std::min(1.0f, static_cast<float>(value) / static_cast<float>(most));
  const auto c = [](float f) { return static_cast<uint8_t>(std::lround(std::clamp(f, 0.0f, 1.0f) * 255)); };
  // Starts at a quarter of full blue, so that the smallest positive value still stands out from
  // the black of zero.
  if (t < 0.25f) return {0, 0, c(0.25f + 3 * t)};
  // Each ramp starts at the colour where the one before ends. For 3 of 8, t is 0.375, and red and
  // blue are both 0.5, giving {128, 0, 128}.
  if (t < 0.5f) return {c(4 * (t - 0.25f)), 0, c(1 - 4 * (t - 0.25f))};
  if (t < 0.75f) return {255, c(4 * (t - 0.5f)), 0};
  return {255, 255, c(4 * (t - 0.75f))};
}

}  // namespace skarp::host
