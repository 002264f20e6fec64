#include "pipeline/MeasureMotion.h"

namespace kestrova {

VARIANT_BOOL MeasureMotion(const FrameBuffers& frames, int32_t level) {
  if (!frames.Allocated() || frames.validCount < 2) return VARIANT_FALSE;
  const int32_t length = frames.bufferLength;
  if (length <= 0) return VARIANT_FALSE;
  const uint8_t* a = frames.buffer[0].get();
  const uint8_t* b = frames.buffer[1].get();
  int64_t sum = 0;
  int samples = 0;
  for (int32_t offset = 0; offset < length; offset += 10) {
    const int difference = static_cast<int>(a[offset]) - static_cast<int>(b[offset]);
    sum += difference < 0 ? -difference : difference;
    if (++samples == 4) {
      // The mean is taken with integer division, so level 40 needs a sum of
      // 160; a level of 0 or less makes every complete group count.
      if (sum / 4 >= level) return VARIANT_TRUE;
      sum = 0;
      samples = 0;
    }
  }
  return VARIANT_FALSE;
}

}  // namespace kestrova
