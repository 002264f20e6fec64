// The drawing library's calls run their work through Guarded, so that no C++
// exception crosses the ABI: running out of memory is OutOfMemory, anything
// else thrown is GenericError.
#pragma once

#include <new>

#include "platform/gfx/Gdiplus.h"

namespace kp::gfx {

template <class Call>
GpStatus Guarded(Call&& call) noexcept {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return OutOfMemory;
  } catch (...) {
    return GenericError;
  }
}

}  // namespace kp::gfx
