// Copies of the last two raw frames, as the frame pump keeps them for the
// motion measure and the stills. Plain data: the frame pump guards it with
// its pipeline lock.
#pragma once

#include <cstdint>
#include <memory>

namespace kestrova {

// A frame's width and height in pixels.
struct FrameSize {
  int32_t width;
  int32_t height;
};

// Row length of a 24-bit bitmap, rounded up to a multiple of 4 bytes.
// Answers 0 for a width of 0 or less, or one whose row would not fit 31 bits.
int32_t FrameStride(int32_t width);
// stride x height, or 0 when either is out of range or the product would not
// fit 31 bits.
int32_t FrameLength(int32_t width, int32_t height);

struct FrameBuffers {
  std::unique_ptr<uint8_t[]> buffer[2];
  int32_t toggle = 0;        // the buffer that holds the most recent frame
  int32_t validCount = 0;    // frames held since the last allocation, 0 to 2
  int32_t bufferLength = 0;  // bytes in each buffer

  // Frees both buffers, resets the counts and allocates two zero-filled
  // buffers of stride x height bytes. Answers false, with no buffers and a
  // length of 0, when the size is unusable or memory runs out.
  bool Allocate(int32_t width, int32_t height);
  void Free();
  bool Allocated() const { return buffer[0] != nullptr && buffer[1] != nullptr; }
  const uint8_t* Newest() const { return buffer[toggle].get(); }
};

}  // namespace kestrova
