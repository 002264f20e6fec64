// An enumerator over a snapshot of items (IEnumConnections,
// IEnumConnectionPoints and their kind). Each item is held with a reference
// for the enumerator's life; Next hands out copies with a reference of their
// own, which the caller releases.
#pragma once

#include <span>
#include <vector>

#include "platform/com/ComObject.h"

namespace kp {

// Policy for interface pointers and for structures holding one (pUnk).
struct EnumCopyInterface {
  template <class T>
  static void AddRef(T* item) {
    if (item != nullptr) item->AddRef();
  }
  template <class T>
  static void Release(T* item) {
    if (item != nullptr) item->Release();
  }
};
struct EnumCopyConnectData {
  static void AddRef(const CONNECTDATA& item) {
    if (item.pUnk != nullptr) item.pUnk->AddRef();
  }
  static void Release(const CONNECTDATA& item) {
    if (item.pUnk != nullptr) item.pUnk->Release();
  }
};

// Policy for plain structures that hold no reference (FORMATETC without a
// target device).
struct EnumCopyPlain {
  template <class T>
  static void AddRef(const T&) {}
  template <class T>
  static void Release(const T&) {}
};

template <class Interface, const IID& Iid, class Item, class Policy>
class ComEnumerator final
    : public ComObject<ComEnumerator<Interface, Iid, Item, Policy>, Interface> {
 public:
  // Takes a reference on every item.
  static Interface* Create(std::vector<Item> items, size_t position = 0) {
    auto* enumerator = new ComEnumerator(std::move(items), position);
    return enumerator;
  }

  static std::span<const InterfaceEntry> InterfaceTable() {
    static constexpr InterfaceEntry table[] = {
        InterfaceEntryFor<ComEnumerator, Interface>(Iid),
    };
    return table;
  }

  HRESULT STDMETHODCALLTYPE Next(ULONG count, Item* out, ULONG* fetched) override {
    if (fetched != nullptr) *fetched = 0;
    if (out == nullptr) return E_POINTER;
    // Several items at once need the fetched count to tell how many came.
    if (count > 1 && fetched == nullptr) return E_POINTER;
    ULONG done = 0;
    while (done < count && position_ < items_.size()) {
      out[done] = items_[position_++];
      Policy::AddRef(out[done]);
      ++done;
    }
    if (fetched != nullptr) *fetched = done;
    return done == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    const size_t left = items_.size() - position_;
    if (count > left) {
      position_ = items_.size();
      return S_FALSE;
    }
    position_ += count;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    position_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(Interface** out) override {
    if (out == nullptr) return E_POINTER;
    *out = Create(items_, position_);
    return S_OK;
  }

 private:
  ComEnumerator(std::vector<Item> items, size_t position)
      : items_(std::move(items)), position_(position) {
    for (const Item& item : items_) Policy::AddRef(item);
  }
  ~ComEnumerator() override {
    for (const Item& item : items_) Policy::Release(item);
  }

  std::vector<Item> items_;
  size_t position_;
};

using ConnectionEnumerator =
    ComEnumerator<IEnumConnections, IID_IEnumConnections, CONNECTDATA, EnumCopyConnectData>;
using ConnectionPointEnumerator = ComEnumerator<IEnumConnectionPoints, IID_IEnumConnectionPoints,
                                                IConnectionPoint*, EnumCopyInterface>;

}  // namespace kp
