// The five encoders behind EncodeImage, one file each (BmpEncoder.cc,
// JpegEncoder.cc, GifEncoder.cc, TiffEncoder.cc, PngEncoder.cc). Each takes a
// view that IsReadableView accepted and a sink, and answers true once the
// whole file is in the sink. They keep no state between calls and report
// nothing on any stream: a library's complaint becomes false. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gfx/ImageEncoding.h"

namespace kp::gfx {

// Row y of the picture, 0 being the top row whatever the memory order.
inline const uint8_t* PictureRow(const PixelView& picture, int y) {
  return picture.scan0 + static_cast<ptrdiff_t>(y) * picture.stride;
}

// 24 bits, BI_RGB, rows bottom-up padded to 4 bytes, 96 dpi; our own writer.
bool EncodeBmp(const PixelView& picture, ImageSink& sink);
// libjpeg: baseline, 4:2:0, quality 0 to 100 on libjpeg's scale.
bool EncodeJpeg(const PixelView& picture, int quality, ImageSink& sink);
// giflib: GIF89a, one frame, the picture's own colours when it has at most
// 256, else 256 chosen by our median cut (IndexedPicture.h).
bool EncodeGif(const PixelView& picture, ImageSink& sink);
// libtiff: 8-bit RGB, contiguous samples, LZW.
bool EncodeTiff(const PixelView& picture, ImageSink& sink);
// libpng: 8-bit RGB, not interlaced, compressed for speed (see
// PngEncoder.cc for the level and filter).
bool EncodePng(const PixelView& picture, ImageSink& sink);

}  // namespace kp::gfx
