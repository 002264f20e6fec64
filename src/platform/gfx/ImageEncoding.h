// The platform's image encoders as the rest of the platform calls them:
// one stateless call that turns a 24-bit picture into the bytes of a
// standard file of the chosen format. GdipSaveImageToFile and the X11
// clipboard's image targets both go through here. May be called on any
// thread; calls do not share state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/com/Types.h"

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
KP_API bool EncodeImage(ImageFormat format, const PixelView& picture, const EncodeOptions& options,
                        std::vector<uint8_t>& out);

// Where an encoder puts a file's bytes when they should not be gathered in
// memory first (a file being saved). Bytes land at the position, which
// starts at 0 and moves past what is written. Only the TIFF writer moves the
// position itself, to patch its header and to start its directory one byte
// past the end (a gap reads as zeros). Every call answers false once the
// bytes cannot be kept; the encoder then gives up. Never throws.
class ImageSink {
 public:
  virtual bool Write(const void* bytes, size_t count) noexcept = 0;
  virtual bool Seek(uint64_t position) noexcept = 0;
  virtual uint64_t Position() const noexcept = 0;
  virtual uint64_t Size() const noexcept = 0;

 protected:
  ~ImageSink() = default;
};

// The same encoders writing into a sink. Answers true once the whole file
// has been handed to it; after false, what the sink holds is not a file and
// is to be thrown away. The rules for the view are those above, and both
// forms refuse a JPEG quality outside 0 to 100, with nothing written.
KP_API bool EncodeImage(ImageFormat format, const PixelView& picture, const EncodeOptions& options,
                        ImageSink& sink);

// Whether a view can be read as it says: scan0 set, width and height at
// least 1, |stride| >= width x 3, and every row inside the address space,
// with no byte count that overflows.
KP_API bool IsReadableView(const PixelView& picture);

}  // namespace kp::gfx
