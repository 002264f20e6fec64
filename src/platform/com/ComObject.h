// The object helper for component objects: a reference count and a
// QueryInterface that walks the object's interface table in its stated
// order. IID_IUnknown always answers the first entry's interface, so every
// IUnknown pointer of one object is the same pointer (the identity rule).
//
// An implementation derives from ComObject<Self, Interfaces...> and defines
//
//   static std::span<const kp::InterfaceEntry> InterfaceTable() {
//     static constexpr kp::InterfaceEntry table[] = {
//         kp::InterfaceEntryFor<Self, IFoo>(IID_IFoo),
//         kp::InterfaceEntryFor<Self, IDispatch, IFoo>(IID_IDispatch), ...};
//     return table;
//   }
//
// where the optional third argument names the base through which an
// interface reached more than once is handed out. Objects are created with
// new and destroyed by the Release that drops the count to zero; reference
// counting is atomic, so AddRef and Release may come from any thread. An
// object that must be destroyed on a thread of its own (one with a window)
// defines `void DestroyOnFinalRelease()`, which the final Release calls in
// place of the delete.
#pragma once

#include <atomic>
#include <span>

#include "platform/com/Interfaces.h"

namespace kp {

struct InterfaceEntry {
  const IID* iid;
  IUnknown* (*cast)(void* object);
};

template <class Object, class Interface, class Via = Interface>
constexpr InterfaceEntry InterfaceEntryFor(const IID& iid) {
  return {&iid, [](void* object) -> IUnknown* {
            return static_cast<Interface*>(static_cast<Via*>(static_cast<Object*>(object)));
          }};
}

// Answers the interface of the table for iid with one reference added, or
// E_NOINTERFACE; *ppv is cleared first, E_POINTER when ppv is null.
inline HRESULT QueryInterfaceFromTable(void* object, std::span<const InterfaceEntry> table,
                                       REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (table.empty()) return E_NOINTERFACE;
  IUnknown* found = nullptr;
  if (iid == IID_IUnknown) {
    found = table.front().cast(object);
  } else {
    for (const InterfaceEntry& entry : table) {
      if (*entry.iid == iid) {
        found = entry.cast(object);
        break;
      }
    }
  }
  if (found == nullptr) return E_NOINTERFACE;
  found->AddRef();
  *ppv = found;
  return S_OK;
}

template <class Self, class... Interfaces>
class ComObject : public Interfaces... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    return QueryInterfaceFromTable(static_cast<Self*>(this), Self::InterfaceTable(), iid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) static_cast<Self*>(this)->DestroyOnFinalRelease();
    return left;
  }

  // The default end: the object goes at once, on the releasing thread.
  void DestroyOnFinalRelease() { delete this; }

 protected:
  ComObject() = default;
  // Virtual so that the final Release destroys the whole object. Its slots
  // come after every interface method, so the interface tables keep their
  // layout.
  virtual ~ComObject() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace kp
