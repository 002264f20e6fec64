// The platform's own side of the presenters (kestrova/Presenter.h): a
// window's picture composed as the display would show it.
#pragma once

#include <cstdint>
#include <vector>

#include "../../../include/kestrova/Presenter.h"
#include "../../../include/kestrova/Win.h"

namespace kp {

// The window's picture as it would be shown: its surface, then each visible
// child's surface at its position, clipped by its parent's client area
// (recursively, children in creation order, later ones on top). out is
// width x height pixels of 0x00RRGGBB, top row first, the window's client
// size; a window is composed whether or not it is itself visible. False,
// and the arguments untouched, for a handle that is no window.
KP_API bool ComposeWindow(HWND hwnd, std::vector<uint32_t>& out, int& width, int& height);

}  // namespace kp
