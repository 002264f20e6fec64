// The member table of IVideoCapture: one row per interface slot, in slot
// order, with the member's name, DISPID, kind, parameter types and help
// string. The control's IDispatch is driven by this table alone, so every
// member a host can call early-bound it can also call late-bound.
#pragma once

#include <cstddef>
#include <span>

#include "kestrova/IVideoCapture.h"

namespace kestrova {

enum class MemberKind : uint8_t { Method, PropertyGet, PropertyPut };

inline constexpr size_t kMaxMemberParams = 3;

struct MemberInfo {
  const char* name;
  DISPID dispid;
  MemberKind kind;
  // Input parameters in declaration order (VT_I4, VT_R8, VT_BOOL, VT_BSTR or
  // VT_UI4 for an OLE colour); a property put has its value here.
  VARTYPE params[kMaxMemberParams];
  // Their names, for named arguments; a property put's value has none.
  const char* paramNames[kMaxMemberParams];
  size_t paramCount;
  // The type of the out value (retval), VT_EMPTY when there is none.
  VARTYPE retval;
  const char* help;
  // Calls the member on target with args[i] the i-th input (already
  // converted to params[i]) and stores the out value in *result. Answers the
  // member's HRESULT.
  HRESULT (*invoke)(IVideoCapture* target, VARIANT* const* args, VARIANT* result);
  // The member's slot in the interface's table, counted from 0 (IUnknown's
  // QueryInterface).
  size_t (*slot)();
};

// The rows, in slot order: row i is slot 7 + i.
std::span<const MemberInfo> VideoCaptureMembers();

}  // namespace kestrova
