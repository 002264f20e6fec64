// The BMP writer: a 14-byte file header, a 40-byte info header and the
// rows, bottom row first, each padded with zeros to a multiple of 4 bytes.
// The pixels are already in the file's blue, green, red order, so each row
// goes to the sink as it is.
#include <cstring>
#include <limits>

#include "platform/gfx/ImageEncoders.h"

namespace kp::gfx {
namespace {

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kPixelsOffset = kFileHeaderBytes + kInfoHeaderBytes;
// 96 dots an inch in pixels a metre, rounded.
constexpr int32_t kPixelsPerMetre = 3780;

void Put16(uint8_t*& p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p += 2;
}

void Put32(uint8_t*& p, uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
  p += 4;
}

}  // namespace

bool EncodeBmp(const PixelView& picture, ImageSink& sink) {
  const size_t rowBytes = static_cast<size_t>(picture.width) * 3;
  const size_t padding = (4 - rowBytes % 4) % 4;
  const uint64_t imageBytes = static_cast<uint64_t>(rowBytes + padding) * picture.height;
  // Both sizes are 32-bit fields.
  if (imageBytes > std::numeric_limits<uint32_t>::max() - kPixelsOffset) return false;

  uint8_t header[kPixelsOffset];
  uint8_t* p = header;
  *p++ = 'B';
  *p++ = 'M';
  Put32(p, static_cast<uint32_t>(imageBytes) + kPixelsOffset);
  Put16(p, 0);
  Put16(p, 0);
  Put32(p, kPixelsOffset);
  Put32(p, kInfoHeaderBytes);
  Put32(p, static_cast<uint32_t>(picture.width));
  // A positive height says the rows are stored bottom-up.
  Put32(p, static_cast<uint32_t>(picture.height));
  Put16(p, 1);   // planes
  Put16(p, 24);  // bits a pixel
  Put32(p, 0);   // BI_RGB: not compressed
  Put32(p, static_cast<uint32_t>(imageBytes));
  Put32(p, static_cast<uint32_t>(kPixelsPerMetre));
  Put32(p, static_cast<uint32_t>(kPixelsPerMetre));
  Put32(p, 0);  // colours used: none, there is no palette
  Put32(p, 0);  // important colours: all
  if (!sink.Write(header, sizeof header)) return false;

  static constexpr uint8_t kZeros[4] = {};
  for (int y = picture.height - 1; y >= 0; --y) {
    if (!sink.Write(PictureRow(picture, y), rowBytes)) return false;
    if (padding != 0 && !sink.Write(kZeros, padding)) return false;
  }
  return true;
}

}  // namespace kp::gfx
