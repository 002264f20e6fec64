// The module's type library, KestrovaLib: the event dispinterface, the
// VideoCapture class and the IVideoCapture dual interface, in that order.
// Its members, with their parameters' names and flags, come from the member
// table (VideoCaptureMembers.h) and the events table below, so the library
// cannot disagree with what IDispatch answers. The same description is what
// the module carries as its TYPELIB resource (written at build time by
// kestrova-write-typelib, resources/WriteTypeLib.cc) and what the control's
// GetTypeInfo and IProvideClassInfo answer from.
#pragma once

#include <cstddef>
#include <span>

#include "kestrova/IVideoCapture.h"
#include "platform/com/TypeLibrary.h"

namespace kestrova {

struct EventInfo {
  const char* name;
  DISPID dispid;
  // The one argument, by value (VT_BOOL or VT_I4); VT_EMPTY for none.
  VARTYPE param;
  const char* paramName;
  const char* help;
};

// The events of _IVideoCaptureEvents, in DISPID order.
std::span<const EventInfo> VideoCaptureEvents();

// The library's description, built afresh.
kp::TypeLibDescription KestrovaLibDescription();

// The library object, made once per process from the description; one
// reference for the caller.
HRESULT KestrovaTypeLib(ITypeLib** library);

// The type information of one of the library's types, by GUID.
HRESULT KestrovaTypeInfo(const GUID& guid, ITypeInfo** info);

}  // namespace kestrova
