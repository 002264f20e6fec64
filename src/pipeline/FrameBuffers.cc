/*
 * Computes 24-bit frame sizes and manages a pair of equal buffers, with a 0 from FrameStride
 * passing through FrameLength to make Allocate refuse the size.
 */
#include "pipeline/FrameBuffers.h"

#include <limits>
#include <new>

namespace kestrova {

int32_t FrameStride(int32_t width) {
  if (width <= 0) return 0;
  // Width 5 gives 151, masked to 128 bits: 16 bytes for 15 of pixels. The 64-bit sum cannot
  // overflow.
  const int64_t bits = static_cast<int64_t>(width) * 24 + 31;
  const int64_t stride = (bits & ~int64_t{31}) / 8;
  if (stride > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(stride);
}

int32_t FrameLength(int32_t width, int32_t height) {
  const int32_t stride = FrameStride(width);
  if (stride == 0 || height <= 0) return 0;
  const int64_t length = static_cast<int64_t>(stride) * height;
  if (length > std::numeric_limits<int32_t>::max()) return 0;
  return static_cast<int32_t>(length);
}

void FrameBuffers::Free() {
  buffer[0].reset();
  buffer[1].reset();
  toggle = 0;
  validCount = 0;
  bufferLength = 0;
}

bool FrameBuffers::Allocate(int32_t width, int32_t height) {
  Free();
  const int32_t length = FrameLength(width, height);
  if (length == 0) return false;
  buffer[0].reset(new (std::nothrow) uint8_t[length]());
  buffer[1].reset(new (std::nothrow) uint8_t[length]());
  // If only one allocation succeeded, Free drops it, so the buffers exist together or not at all.
  if (!Allocated()) {
    Free();
    return false;
  }
  bufferLength = length;
  return true;
}

}  // namespace kestrova
