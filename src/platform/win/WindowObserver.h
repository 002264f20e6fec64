// What a presenter learns from the window manager about top-level windows.
// The calls come on the thread that made the change, after the manager has
// let go of its lock; an observer only records them and returns (it must not
// call a window procedure nor wait for another thread). The observer reads
// the window's current state itself when it gets round to it, so the calls
// carry only what the state cannot tell.
#pragma once

#include "platform/win/Win.h"

namespace kp::win {

class WindowObserver {
 public:
  virtual void TopLevelCreated(HWND hwnd) = 0;
  // Size, position or visibility changed. fromPresenter: the change applies
  // a size that the presenter itself reported, so it is not to be sent back.
  virtual void TopLevelChanged(HWND hwnd, bool fromPresenter) = 0;
  // The handle is no window any more.
  virtual void TopLevelDestroyed(HWND hwnd) = 0;

 protected:
  ~WindowObserver() = default;
};

// A private message that a presenter posts to a top-level window when the
// display resized it: wParam the new client width, lParam the height.
// DefWindowProc applies it on the window's own thread with the window
// manager's move, which sends WM_SIZE.
inline constexpr UINT WM_KP_PRESENTED_SIZE = 0x03F1;

}  // namespace kp::win
