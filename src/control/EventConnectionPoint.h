// The connection point through which the control reports to its host: a
// list of slots, each empty or holding one sink, whose cookie is its
// position counted from 1. An emptied slot is reused by the next Advise, so
// a cookie stays valid until its own Unadvise.
//
// Threads: every call belongs to the control's thread; from any other thread
// the connection point answers RPC_E_WRONG_THREAD (AddRef and Release
// excepted). Firing happens on the control's thread too, so the list needs no
// lock. The connection point lives inside the control and shares its
// reference count.
#pragma once

#include <vector>

#include "platform/com/Interfaces.h"

namespace kestrova {

class EventConnectionPoint final : public IConnectionPoint {
 public:
  // `container` owns this connection point; `thread` is the control's
  // thread. `dispatch` says iid is a dispinterface, whose sinks Fire calls.
  EventConnectionPoint(IConnectionPointContainer& container, const IID& iid, DWORD thread,
                       bool dispatch = true);
  ~EventConnectionPoint();
  EventConnectionPoint(const EventConnectionPoint&) = delete;
  EventConnectionPoint& operator=(const EventConnectionPoint&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override;
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override;
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override;

  const IID& Iid() const { return iid_; }

  // Calls Invoke(dispid) on every connected sink, in cookie order, with one
  // argument or none. The number of slots is taken at the start: a sink
  // connected during the firing is called only if its slot lies below that
  // count, and a slot emptied during the firing is skipped. Every sink is
  // called whatever the others answer. Answers the last sink's HRESULT, S_OK
  // when no sink is connected; E_UNEXPECTED for a point that is not a
  // dispinterface's.
  HRESULT Fire(DISPID dispid, const VARIANT* argument);

  // Drops every sink; used when the control goes away.
  void DisconnectAll();

 private:
  bool OnOwnerThread() const;

  IConnectionPointContainer& container_;
  const IID iid_;
  const DWORD thread_;
  const bool dispatch_;
  // The interface obtained from each sink for iid_, with one reference each.
  std::vector<IUnknown*> slots_;
};

}  // namespace kestrova
