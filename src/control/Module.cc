// The module's entry points, the only symbols libKestrova.so exports. No
// C++ exception crosses them: each answers an HRESULT.
#include "control/EntryGuard.h"
#include "control/ModuleRegistration.h"
#include "control/ModuleState.h"
#include "control/VideoCaptureFactory.h"
#include "kestrova/IVideoCapture.h"

#define KESTROVA_EXPORT extern "C" __attribute__((visibility("default")))

KESTROVA_EXPORT HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) try {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_VideoCapture) return CLASS_E_CLASSNOTAVAILABLE;
  kestrova::VideoCaptureFactory* factory = kestrova::VideoCaptureFactory::Create();
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}
KESTROVA_CATCH_RETURN_HRESULT()

KESTROVA_EXPORT HRESULT DllCanUnloadNow() {
  return kestrova::ModuleReferences() == 0 ? S_OK : S_FALSE;
}

// Registration: the AppID script (REGISTRY 101), the class script
// (REGISTRY 103), then the type library (TYPELIB 1), all resources of this
// module, read from its own file. The first failing step ends it with its
// HRESULT; steps already done stay.
KESTROVA_EXPORT HRESULT DllRegisterServer() try { return kestrova::RegisterModule(true); }
KESTROVA_CATCH_RETURN_HRESULT()

// Removes what registration wrote, in the same order.
KESTROVA_EXPORT HRESULT DllUnregisterServer() try { return kestrova::RegisterModule(false); }
KESTROVA_CATCH_RETURN_HRESULT()
