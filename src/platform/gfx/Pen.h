// A pen: a colour and a width in whole pixels.
#pragma once

#include <memory>

#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/Object.h"

namespace kp::gfx {

class Pen final : public Object {
 public:
  static constexpr Kind kKind = Kind::Pen;
  // Wider pens are cut to this; nothing drawn could tell them apart on a
  // bitmap of any sensible size, and the pixel arithmetic stays small.
  static constexpr REAL kMaxWidth = 65536.0f;

  // InvalidParameter for a width that is negative or not a number, or a
  // unit that is not one pixel.
  static GpStatus Create(ARGB colour, REAL width, GpUnit unit, std::unique_ptr<Pen>& made);

  ARGB Colour() const { return colour_; }
  // The pixels the pen covers across a line: its width rounded to the
  // nearest whole number, at least one.
  int Pixels() const { return pixels_; }

 private:
  Pen(ARGB colour, int pixels) : Object(kKind), colour_(colour), pixels_(pixels) {}

  const ARGB colour_;
  const int pixels_;
};

}  // namespace kp::gfx
