// The class factory of the VideoCapture class. It creates controls for the
// calling thread and counts server locks for DllCanUnloadNow. Any thread may
// use it; each control it creates belongs to the thread that asked.
#pragma once

#include <span>

#include "platform/com/ComObject.h"

namespace kestrova {

class VideoCaptureFactory final : public kp::ComObject<VideoCaptureFactory, IClassFactory> {
 public:
  static VideoCaptureFactory* Create();
  static std::span<const kp::InterfaceEntry> InterfaceTable();

  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                           void** ppvObject) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;

 private:
  VideoCaptureFactory();
  ~VideoCaptureFactory() override;
};

}  // namespace kestrova
