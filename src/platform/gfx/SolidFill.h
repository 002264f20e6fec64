// A brush of one colour, the only brush the library has.
#pragma once

#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/Object.h"

namespace kp::gfx {

class SolidFill final : public Object {
 public:
  static constexpr Kind kKind = Kind::SolidFill;

  explicit SolidFill(ARGB colour) : Object(kKind), colour_(colour) {}
  ARGB Colour() const { return colour_; }

 private:
  const ARGB colour_;
};

}  // namespace kp::gfx
