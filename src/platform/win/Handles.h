// Handle values. Windows, device contexts, brushes, bitmaps, DrawDib handles
// and movable global blocks draw their handles from one counter that never
// goes back, so a handle of a destroyed object never names a later one, and
// a handle of one kind is never mistaken for another.
#pragma once

#include <atomic>
#include <cstdint>

namespace kp::win {

inline uintptr_t NextHandleValue() {
  // Starting well above zero keeps small integers, which callers sometimes
  // pass by mistake, from ever being valid handles.
  static std::atomic<uintptr_t> next{0x10000};
  return next.fetch_add(4, std::memory_order_relaxed);
}

template <typename Handle>
Handle NewHandle() {
  return reinterpret_cast<Handle>(NextHandleValue());
}

}  // namespace kp::win
