// The platform's image encoders as the rest of the platform calls them:
// one stateless call that turns a 24-bit picture into the bytes of a
// standard file of the chosen format. GdipSaveImageToFile and the X11
// clipboard's image targets both go through here. May be called on any
// thread; calls do not share state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kp::gfx {

enum class ImageFormat { Bmp, Jpeg, Gif, Tiff, Png };

// A picture of 24-bit pixels in blue, green, red order. Row y (0 = the top
// row) starts at scan0 + y x stride; a negative stride shows a bottom-up
// picture upright. |stride| >= width x 3; the bytes past a row's pixels are
// never read.
struct PixelView {
  const uint8_t* scan0 = nullptr;
  int width = 0;
  int height = 0;
  ptrdiff_t stride = 0;
};

struct EncodeOptions {
  // JPEG only: 0 (smallest) to 100 (best), libjpeg's standard scale.
  int jpegQuality = 90;
};

// Clears out, then fills it with the whole file and answers true. Answers
// false, out empty, for a malformed view (scan0 null, width or height below
// 1, a stride that does not span a row) or when the encoder fails.
bool EncodeImage(ImageFormat format, const PixelView& picture, const EncodeOptions& options,
                 std::vector<uint8_t>& out);

}  // namespace kp::gfx
