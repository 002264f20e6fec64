// The guard at every entry point of the control's interfaces: no C++
// exception crosses them. Each entry point is a function-try-block that ends
// in KESTROVA_CATCH_RETURN_HRESULT():
//
//   HRESULT VideoCaptureControl::StartPreview(VARIANT_BOOL* pVal) try {
//     ...
//   } KESTROVA_CATCH_RETURN_HRESULT()
//
// A failed allocation answers E_OUTOFMEMORY, anything else E_UNEXPECTED.
// Operations below the entry points that must end cleanly on a failed
// allocation (a list cut short, a refused start) catch it themselves.
#pragma once

#include "platform/com/CaughtException.h"

#define KESTROVA_CATCH_RETURN_HRESULT()        \
  catch (...) {                                \
    return ::kp::HResultFromCaughtException(); \
  }

// Every call on the control belongs to the control's thread: inside a
// member of the control, the first statement of each entry point. The call
// then holds a reference on the control until it returns, so that a host
// that releases its last reference from an event handler the call fired
// (or from anything else the call runs) ends the control after the call,
// not under it.
#define RETURN_IF_WRONG_THREAD()                     \
  if (!OnControlThread()) return RPC_E_WRONG_THREAD; \
  const auto kestrovaCallHold = HoldDuringCall()
