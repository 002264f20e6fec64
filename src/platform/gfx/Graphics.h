// A drawing context on a bitmap. It names its bitmap by handle and serial
// and looks it up for every call, so that a context whose bitmap was
// disposed answers WrongState instead of drawing on freed memory.
#pragma once

#include <cstddef>

#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/Object.h"

namespace kp::gfx {

class Bitmap;
class Font;
class Pen;

class Graphics final : public Object {
 public:
  static constexpr Kind kKind = Kind::Graphics;

  explicit Graphics(const Bitmap& target);

  GpStatus Clear(ARGB colour);
  // Fills columns x .. x + width - 1 and rows y .. y + height - 1.
  GpStatus FillRectangle(ARGB colour, const GpRect& rect);
  // All rectangles are checked before any is drawn, so a refused call
  // leaves the bitmap as it was.
  GpStatus DrawRectangles(const Pen& pen, const GpRect* rects, size_t count);
  GpStatus DrawString(Font& font, const WCHAR* text, size_t length, REAL x, REAL y,
                      ARGB colour);

 private:
  // The bitmap, while it exists and is not locked.
  GpStatus Target(Bitmap*& bitmap) const;

  const void* const bitmap_;
  const uint64_t serial_;
};

}  // namespace kp::gfx
