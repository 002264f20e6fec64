#include "platform/gfx/Pen.h"

#include <algorithm>
#include <cmath>

namespace kp::gfx {

GpStatus Pen::Create(ARGB colour, REAL width, GpUnit unit, std::unique_ptr<Pen>& made) {
  // The negated test also refuses a NaN.
  if (!(width >= 0.0f)) return InvalidParameter;
  // Without a transformation, world, display and pixel units are all one
  // pixel of the bitmap.
  if (unit != UnitWorld && unit != UnitDisplay && unit != UnitPixel) return InvalidParameter;
  const int pixels = std::max(1, static_cast<int>(std::lround(std::min(width, kMaxWidth))));
  made.reset(new Pen(colour, pixels));
  return Ok;
}

}  // namespace kp::gfx
