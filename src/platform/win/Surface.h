// Reading a window's surface, for the presenters that put windows on a
// display and for tests. A pixel is 32-bit XRGB: 0x00RRGGBB, the top byte
// zero; rows follow each other without padding, top row first.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/win/Win.h"

namespace kp {

struct SurfaceView {
  const uint32_t* pixels;
  int width;
  int height;
  int stride;  // in pixels
};

// Copies the surface out. False, and the arguments untouched, for a handle
// that is no window. Any thread.
KP_API bool ReadWindowSurface(HWND hwnd, std::vector<uint32_t>& pixels, int& width, int& height);

// Lets visit read the surface in place, without a copy, while the window's
// surface lock is held: visit must be quick and must not call the window
// manager. False for a handle that is no window. Any thread.
KP_API bool VisitWindowSurface(HWND hwnd, const std::function<void(const SurfaceView&)>& visit);

}  // namespace kp
