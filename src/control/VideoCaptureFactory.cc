#include "control/VideoCaptureFactory.h"

#include <new>

#include "control/EntryGuard.h"
#include "control/ModuleState.h"
#include "control/VideoCaptureControl.h"

namespace kestrova {

VideoCaptureFactory* VideoCaptureFactory::Create() {
  return new (std::nothrow) VideoCaptureFactory();
}

VideoCaptureFactory::VideoCaptureFactory() { ModuleAddRef(); }
VideoCaptureFactory::~VideoCaptureFactory() { ModuleRelease(); }

std::span<const kp::InterfaceEntry> VideoCaptureFactory::InterfaceTable() {
  static constexpr kp::InterfaceEntry table[] = {
      kp::InterfaceEntryFor<VideoCaptureFactory, IClassFactory>(IID_IClassFactory),
  };
  return table;
}

HRESULT VideoCaptureFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                            void** ppvObject) try {
  if (ppvObject == nullptr) return E_POINTER;
  *ppvObject = nullptr;
  if (pUnkOuter != nullptr) return CLASS_E_NOAGGREGATION;
  VideoCaptureControl* control = VideoCaptureControl::Create();
  if (control == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr = control->QueryInterface(riid, ppvObject);
  control->Release();  // the creation reference; the caller holds its own now
  return hr;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureFactory::LockServer(BOOL fLock) try {
  if (fLock) {
    ModuleAddRef();
  } else {
    ModuleRelease();
  }
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

}  // namespace kestrova
