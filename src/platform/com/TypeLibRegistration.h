// Registering a type library: the TypeLib and Interface keys that let hosts
// find a library by its LIBID and its interfaces by their IIDs
// (Activation.h lists the keys), and loading a library through them.
//
//   RegisterTypeLib     writes the keys for `library`, found at `fullPath`
//                       (absolute), with `helpDir` (null: the path's folder).
//   UnRegisterTypeLib   removes them: the library registered for LIBID,
//                       version and locale is loaded again from its path to
//                       list its interfaces; when it cannot be loaded, only
//                       the library's own keys go. TYPE_E_REGISTRYACCESS when
//                       the version is not registered.
//   LoadRegTypeLib      loads the library registered for LIBID and version
//                       (the locale's entry, else the neutral one 0);
//                       TYPE_E_LIBNOTREGISTERED when there is none.
#pragma once

#include "platform/com/TypeInfo.h"
#include "platform/com/Types.h"

extern "C" {

KP_API HRESULT RegisterTypeLib(ITypeLib* ptlib, LPCOLESTR szFullPath, LPCOLESTR szHelpDir);
KP_API HRESULT UnRegisterTypeLib(REFGUID libID, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                                 SYSKIND syskind);
KP_API HRESULT LoadRegTypeLib(REFGUID rguid, WORD wVerMajor, WORD wVerMinor, LCID lcid,
                              ITypeLib** pptlib);

}  // extern "C"
