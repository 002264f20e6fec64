// The HRESULT for a C++ exception caught at an interface's edge, where no
// exception may pass: a failed allocation is E_OUTOFMEMORY, anything else
// E_UNEXPECTED. Call it inside a catch block.
#pragma once

#include <new>

#include "platform/com/Types.h"

namespace kp {

inline HRESULT HResultFromCaughtException() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace kp
