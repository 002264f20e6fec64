// A stack-allocated component object for the automation tests: it counts the
// references taken on it and never deletes itself, so that a test can check
// that every AddRef was balanced by a Release. It answers IDispatch only when
// asked to, which is what the conversion tests need.
#pragma once

#include "platform/com/Interfaces.h"

namespace kp::test {

class CountingUnknown final : public IDispatch {
 public:
  explicit CountingUnknown(bool dispatchable = true) : dispatchable_(dispatchable) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    ++queries;
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || (dispatchable_ && riid == IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }

  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                   UINT*) override {
    return E_NOTIMPL;
  }

  IUnknown* Unknown() { return static_cast<IUnknown*>(this); }

  // Starts at 1: the test's own reference.
  ULONG refs = 1;
  int queries = 0;

 private:
  bool dispatchable_;
};

}  // namespace kp::test
