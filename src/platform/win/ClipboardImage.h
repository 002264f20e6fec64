// A CF_DIB as the X11 clipboard bridge offers it to other programs: the
// block's bytes, checked once, and the files made from them. Each file is
// encoded on the first request for it and kept for as long as the image is,
// so a content that is pasted many times is encoded once. The files are
// shared, so a transfer still under way keeps its bytes when the content
// changes. One thread uses an image (the presenter's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/gfx/ImageEncoding.h"

namespace kp::win {

class ClipboardImage {
 public:
  using File = std::shared_ptr<const std::vector<uint8_t>>;

  // Nothing unless the bytes hold a whole 24-bit BI_RGB picture: a
  // BITMAPINFOHEADER (or a larger header that begins with one) of one
  // plane, a width above 0 and a height other than 0 (negative: rows
  // top-down), then biClrUsed colour entries of 4 bytes, then the rows, each
  // padded to a multiple of 4 bytes. biSizeImage, when not 0, must cover the
  // rows. Bytes past the rows are ignored.
  static std::optional<ClipboardImage> FromDib(std::vector<uint8_t> dib);

  int Width() const { return width_; }
  int Height() const { return height_; }
  // The picture upright, as the encoders read it.
  gfx::PixelView View() const;
  // The picture as a file of the format; null when the encoder fails (and
  // it is not tried again for this image).
  File Encoded(gfx::ImageFormat format);

 private:
  ClipboardImage() = default;

  struct Cached {
    gfx::ImageFormat format;
    File file;  // null: the encoder failed
  };

  std::vector<uint8_t> dib_;
  size_t bitsOffset_ = 0;
  size_t stride_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool bottomUp_ = true;
  std::vector<Cached> cached_;
};

}  // namespace kp::win
