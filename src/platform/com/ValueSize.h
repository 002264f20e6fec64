// The byte size of one value of a VARTYPE, as a safe array stores it and as a
// VT_BYREF pointer points at it; 0 for a type the platform does not store.
// Internal to platform/com.
#pragma once

#include <cstddef>

#include "platform/com/Types.h"

namespace kp::detail {

inline size_t ValueSize(VARTYPE vt) {
  switch (vt) {
    case VT_UI1:
    case VT_I1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_R8:
    case VT_I8:
    case VT_UI8:
    case VT_CY:
    case VT_DATE: return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

}  // namespace kp::detail
