// A registered window class. Immutable once registered: windows keep a
// shared pointer to it, so unregistering never pulls it from under them.
#pragma once

#include <string>

#include "platform/win/Win.h"

namespace kp::win {

struct WindowClass {
  std::string name;
  ATOM atom = 0;
  UINT style = 0;
  WNDPROC proc = nullptr;
  HBRUSH background = nullptr;
};

}  // namespace kp::win
