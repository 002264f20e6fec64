#include "platform/win/ClipboardImage.h"

#include <cstring>
#include <limits>
#include <new>

#include "platform/win/Win.h"

namespace kp::win {

std::optional<ClipboardImage> ClipboardImage::FromDib(std::vector<uint8_t> dib) {
  BITMAPINFOHEADER header{};
  if (dib.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, dib.data(), sizeof header);
  if (header.biSize < sizeof header || header.biSize > dib.size()) return std::nullopt;
  if (header.biPlanes != 1 || header.biBitCount != 24 || header.biCompression != BI_RGB) {
    return std::nullopt;
  }
  // INT32_MIN has no positive height to stand for.
  if (header.biWidth <= 0 || header.biHeight == 0 ||
      header.biHeight == std::numeric_limits<LONG>::min()) {
    return std::nullopt;
  }
  const bool bottomUp = header.biHeight > 0;
  const uint64_t height = bottomUp ? static_cast<uint64_t>(header.biHeight)
                                   : static_cast<uint64_t>(-static_cast<int64_t>(header.biHeight));
  // The stride is below 2^33 and the height at most 2^31, the header size
  // and the colour count below 2^32: none of these can overflow 64 bits.
  const uint64_t stride = (static_cast<uint64_t>(header.biWidth) * 3 + 3) & ~uint64_t{3};
  const uint64_t rows = stride * height;
  const uint64_t bitsOffset = uint64_t{header.biSize} + uint64_t{header.biClrUsed} * 4;
  if (header.biSizeImage != 0 && header.biSizeImage < rows) return std::nullopt;
  if (bitsOffset > dib.size() || rows > dib.size() - bitsOffset) return std::nullopt;
  ClipboardImage image;
  image.dib_ = std::move(dib);
  image.bitsOffset_ = static_cast<size_t>(bitsOffset);
  image.stride_ = static_cast<size_t>(stride);
  image.width_ = header.biWidth;
  image.height_ = static_cast<int>(height);
  image.bottomUp_ = bottomUp;
  return image;
}

gfx::PixelView ClipboardImage::View() const {
  const uint8_t* bits = dib_.data() + bitsOffset_;
  const auto stride = static_cast<ptrdiff_t>(stride_);
  if (!bottomUp_) return gfx::PixelView{bits, width_, height_, stride};
  // The last row in memory is the top of the picture.
  return gfx::PixelView{bits + static_cast<ptrdiff_t>(height_ - 1) * stride, width_, height_,
                        -stride};
}

ClipboardImage::File ClipboardImage::Encoded(gfx::ImageFormat format) {
  for (const Cached& cached : cached_) {
    if (cached.format == format) return cached.file;
  }
  File file;
  try {
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    if (gfx::EncodeImage(format, View(), gfx::EncodeOptions{}, *bytes)) file = std::move(bytes);
    cached_.push_back(Cached{format, file});
  } catch (const std::bad_alloc&) {
    // Out of memory now may not be out of memory at the next request, so
    // nothing is remembered.
    return nullptr;
  }
  return file;
}

}  // namespace kp::win
