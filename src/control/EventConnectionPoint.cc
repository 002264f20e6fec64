/*
 * Keeps the sinks a host connects and calls them when an event fires. Advise stores the interface
 * a sink answers for iid_, Fire invokes each stored one as an IDispatch, and Unadvise or
 * DisconnectAll gives the references back. Sinks are host code that may call back in here at any
 * time, so the methods bring slots_ into its final state, or take an extra reference, before
 * running them.
 */
#include "control/EventConnectionPoint.h"

#include <new>

#include "control/EntryGuard.h"
#include "platform/com/Automation.h"
#include "platform/com/ComEnumerator.h"
#include "platform/win/Win.h"

namespace kestrova {

// The container is kept as a plain reference, not counted: a counted one would be the container
// holding itself, and its count could never reach zero.
EventConnectionPoint::EventConnectionPoint(IConnectionPointContainer& container, const IID& iid,
                                           DWORD thread, bool dispatch)
    : container_(container), iid_(iid), thread_(thread), dispatch_(dispatch) {}

EventConnectionPoint::~EventConnectionPoint() { DisconnectAll(); }

bool EventConnectionPoint::OnOwnerThread() const { return GetCurrentThreadId() == thread_; }

HRESULT EventConnectionPoint::QueryInterface(REFIID riid, void** ppv) try {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}
KESTROVA_CATCH_RETURN_HRESULT()

ULONG EventConnectionPoint::AddRef() { return container_.AddRef(); }
ULONG EventConnectionPoint::Release() { return container_.Release(); }

HRESULT EventConnectionPoint::GetConnectionInterface(IID* pIID) try {
  if (pIID == nullptr) return E_POINTER;
  *pIID = iid_;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT EventConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) try {
  if (ppCPC == nullptr) return E_POINTER;
  return container_.QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(ppCPC));
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT EventConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) try {
  // Cleared before any check, so a failed call leaves 0, which Unadvise refuses as a cookie.
  if (pdwCookie != nullptr) *pdwCookie = 0;
  if (pUnkSink == nullptr || pdwCookie == nullptr) return E_POINTER;
  if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;

  // The sink is asked before slots_ is searched, since its QueryInterface may itself call Advise
  // or Unadvise. The reference it hands over becomes the slot's own, so a later exit that stores
  // nothing has to release it.
  void* found = nullptr;
  const HRESULT hr = pUnkSink->QueryInterface(iid_, &found);
  if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
  if (FAILED(hr)) return hr;
  if (found == nullptr) return CONNECT_E_CANNOTCONNECT;
  auto* sink = static_cast<IUnknown*>(found);

  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] == nullptr) {
      slots_[i] = sink;
      *pdwCookie = static_cast<DWORD>(i + 1);
      return S_OK;
    }
  }
  // Keeps the largest cookie at 0xFFFFFFFE, so the cast of the position to DWORD loses nothing and
  // cannot wrap to 0.
  if (slots_.size() >= 0xFFFFFFFEu) {
    sink->Release();
    return CONNECT_E_ADVISELIMIT;
  }
  // Caught here rather than by the guard at the end, because the sink's reference must be released
  // first.
  try {
    slots_.push_back(sink);
  } catch (const std::bad_alloc&) {
    sink->Release();
    return CONNECT_E_ADVISELIMIT;
  }
  *pdwCookie = static_cast<DWORD>(slots_.size());
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT EventConnectionPoint::Unadvise(DWORD dwCookie) try {
  if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
  if (dwCookie == 0 || dwCookie > slots_.size()) return CONNECT_E_NOCONNECTION;
  IUnknown*& slot = slots_[dwCookie - 1];
  if (slot == nullptr) return CONNECT_E_NOCONNECTION;
  IUnknown* sink = slot;
  // Emptied, not erased, so later sinks keep their positions: with cookies 1, 2 and 3, Unadvise(2)
  // clears index 1 and cookie 3 still finds index 2.
  slot = nullptr;
  // Released last: the sink's release may run host code that calls back.
  sink->Release();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT EventConnectionPoint::EnumConnections(IEnumConnections** ppEnum) try {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  if (!OnOwnerThread()) return RPC_E_WRONG_THREAD;
  std::vector<CONNECTDATA> connections;
  try {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] != nullptr) connections.push_back({slots_[i], static_cast<DWORD>(i + 1)});
    }
    *ppEnum = kp::ConnectionEnumerator::Create(std::move(connections));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT EventConnectionPoint::Fire(DISPID dispid, const VARIANT* argument) try {
  if (!dispatch_) return E_UNEXPECTED;
  HRESULT last = S_OK;
  const size_t count = slots_.size();
  // The size is read again each round because a sink may cause DisconnectAll, which leaves slots_
  // empty in mid-loop.
  for (size_t i = 0; i < count && i < slots_.size(); ++i) {
    // What the sink answered for a dispinterface is an IDispatch.
    auto* sink = static_cast<IDispatch*>(static_cast<void*>(slots_[i]));
    if (sink == nullptr) continue;
    // A sink may unadvise itself inside Invoke, dropping the slot's reference; this one keeps it
    // alive until the call is over.
    sink->AddRef();
    VARIANT arg;
    VariantInit(&arg);
    // Each sink gets its own copy, so nothing one does to its argument reaches the next.
    if (argument != nullptr) VariantCopy(&arg, argument);
    DISPPARAMS params{argument != nullptr ? &arg : nullptr, nullptr, argument != nullptr ? 1u : 0u,
                      0};
    VARIANT result;
    VariantInit(&result);
    last = sink->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                        nullptr, nullptr);
    VariantClear(&result);
    VariantClear(&arg);
    sink->Release();
  }
  return last;
}
KESTROVA_CATCH_RETURN_HRESULT()

void EventConnectionPoint::DisconnectAll() {
  std::vector<IUnknown*> sinks;
  // The list is emptied before the first Release, so a sink that calls Unadvise from there gets
  // CONNECT_E_NOCONNECTION instead of a second release.
  sinks.swap(slots_);
  for (IUnknown* sink : sinks) {
    if (sink != nullptr) sink->Release();
  }
}

}  // namespace kestrova
