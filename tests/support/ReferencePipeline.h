// The frame pump's stages run the straightforward way, one after the other
// as they are written down: the raw copy, learning, detection, the
// adjustments and the stamp through the reference decorator, then the
// count and the marks through the reference region model. The identity
// tests compare the real pump with this, byte for byte; the benchmarks
// measure the real pump against it.
#pragma once

#include <cstdint>
#include <vector>

#include "support/ReferenceDecorator.h"
#include "support/ReferenceRegions.h"

namespace kestrova::reference {

struct Pipeline {
  // Sizes the raw buffers, the decorator's surface, the background and the
  // marking surface for one frame size, as a preview start with
  // StartBackgroundDetect leaves them.
  void Start(int32_t width, int32_t height);
  // One frame through every stage; answers the count that OnChangeEventCount
  // reports for it, or -2 when nothing is reported.
  int32_t Run(uint8_t* frame, int32_t length);

  Decorator decorator;
  Model model;
  bool eventDetectionEnable = false;
  int32_t lastEventCount = -1;
  std::vector<uint8_t> raw[2];
  int toggle = 0;
};

}  // namespace kestrova::reference
