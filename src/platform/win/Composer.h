// Composing a window tree into one picture, for the screenshot and the
// presenters. A Composer keeps the list of placed windows between calls, so
// that a presenter composing every frame allocates nothing. One thread at a
// time per Composer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win/WindowManager.h"

namespace kp::win {

class Composer {
 public:
  // Composes root and its visible descendants into a buffer of width x
  // height pixels (stride pixels from row to row), the root's client origin
  // at its top-left. Pixels that no window covers are black. False for a
  // handle that is no window.
  bool Compose(HWND root, uint32_t* out, int width, int height, ptrdiff_t stride);

 private:
  std::vector<PlacedWindow> placed_;
};

}  // namespace kp::win
