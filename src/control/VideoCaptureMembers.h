// The member table of IVideoCapture: one row per interface slot, in slot
// order, with the member's name, DISPID, kind, parameters and help string.
// The control's IDispatch is driven by this table alone, so every member a
// host can call early-bound it can also call late-bound, and the type
// library is written from it, so the names and flags a browser shows are
// the ones the dispatcher resolves. The table is constant data, read from
// any thread.
#pragma once

#include <cstddef>
#include <span>

#include "kestrova/IVideoCapture.h"
#include "platform/com/TypeInfo.h"

namespace kestrova {

enum class MemberKind : uint8_t { Method, PropertyGet, PropertyPut };

inline constexpr size_t kMaxMemberParams = 3;

// One parameter as the type library declares it.
struct MemberParam {
  // The name named-argument callers and type-library browsers use; null
  // only for the out value of a member that has none.
  const char* name;
  // The value's type: VT_I4, VT_R8, VT_BOOL, VT_BSTR or VT_UI4 (an OLE
  // colour) for an input; an out value may also be VT_ARRAY | VT_UI1 (a
  // byte array) or VT_DISPATCH (a picture). An out value is passed as a
  // pointer to its type. VT_EMPTY for no out value.
  VARTYPE type;
  // PARAMFLAG_*: the methods' inputs carry no direction flag except
  // GetProfileName's Index, which carries in; a put's value carries in;
  // every out value carries out and retval.
  USHORT flags;
};

struct MemberInfo {
  const char* name;
  DISPID dispid;
  MemberKind kind;
  // Input parameters in declaration order; a property put has its value
  // here.
  MemberParam params[kMaxMemberParams];
  size_t paramCount;
  // The out value (retval), the interface's last parameter; type VT_EMPTY
  // when there is none.
  MemberParam retval;
  const char* help;
  // Calls the member on target with args[i] the i-th input (already
  // converted to params[i].type) and stores the out value in *result.
  // Answers the member's HRESULT.
  HRESULT (*invoke)(IVideoCapture* target, VARIANT* const* args, VARIANT* result);
  // The member's slot in the interface's table, counted from 0 (IUnknown's
  // QueryInterface).
  size_t (*slot)();
};

// The rows, in slot order: row i is slot 7 + i.
std::span<const MemberInfo> VideoCaptureMembers();

}  // namespace kestrova
