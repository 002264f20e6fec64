// Late binding for IVideoCapture: GetIDsOfNames and Invoke over the member
// table. Names are matched without regard to ASCII case, as automation
// clients expect; the names after a member's are its parameters' names as
// the type library lists them, each answered with its position (named
// arguments are inputs: Invoke refuses the out value's position with
// DISP_E_PARAMNOTFOUND, since the out value is the result). Invoke converts each argument to its
// parameter's type, calls the member through the interface's own slot and hands the out value back
// as the result; a member that fails is reported as DISP_E_EXCEPTION with its HRESULT in the
// exception information when the caller gave some, and as its own HRESULT otherwise.
#pragma once

#include "kestrova/IVideoCapture.h"

namespace kestrova {

HRESULT DispatchGetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids);

HRESULT DispatchInvoke(IVideoCapture* target, DISPID member, REFIID riid, WORD flags,
                       DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception, UINT* argError);

}  // namespace kestrova
