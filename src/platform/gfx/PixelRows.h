// Row conversions between the pixel layouts the library and the window
// surfaces use: 3 bytes a pixel (blue, green, red) and 4 bytes a pixel
// (blue, green, red and a fourth byte, which is alpha in a bitmap and zero
// in a window surface). They are the inner loops of every blit, so they use
// the processor's byte shuffles where it has them. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kp::gfx {

// What a conversion writes as the fourth byte of a 4-byte pixel: the
// source's own fourth byte (from a 4-byte source), or a fixed value.
inline constexpr int kKeepFourth = -1;

// Converts count pixels from srcBytes (3 or 4) a pixel to dstBytes (3 or 4).
// fourth is a byte value or kKeepFourth; a 3-byte source has no fourth byte
// to keep, and gives 255 instead. The rows must not overlap.
void ConvertRow(const uint8_t* src, int srcBytes, uint8_t* dst, int dstBytes, size_t count,
                int fourth);

}  // namespace kp::gfx
