// ComPtr<T>: an owning pointer to a component interface. It holds one
// reference: taking a raw pointer adds one (AddRef), giving it up or being
// destroyed drops it (Release). Attach and Adopt take over a reference the
// caller already owns, for pointers that come out of a creation function or
// an out parameter.
//
// Both forms of taking over a reference cannot be named Attach: C++ does not
// allow a static and a non-static member with the same parameters. The member
// form keeps the name Attach, so that `p.Attach(raw)` works as everywhere
// else; the static form is Adopt.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "platform/com/Interfaces.h"

namespace kp {

template <class T>
class ComPtr {
 public:
  using InterfaceType = T;

  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Adds a reference: the caller keeps its own.
  ComPtr(T* p) noexcept : p_(p) { AddRefIfAny(); }
  ComPtr(const ComPtr& other) noexcept : p_(other.p_) { AddRefIfAny(); }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // From a pointer to a derived interface (ComPtr<IDispatch> to
  // ComPtr<IUnknown>).
  // clang-format off
  template <class U>
    requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>)
  ComPtr(const ComPtr<U>& other) noexcept : p_(other.Get()) {
    AddRefIfAny();
  }
  template <class U>
    requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>)
  ComPtr(ComPtr<U>&& other) noexcept : p_(other.Detach()) {}

  // clang-format on
  ~ComPtr() { ReleaseIfAny(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(T* p) noexcept {
    ComPtr(p).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  // Takes over a reference the caller owns, without adding one.
  [[nodiscard]] static ComPtr Adopt(T* p) noexcept {
    ComPtr result;
    result.p_ = p;
    return result;
  }
  // Releases the current pointer and takes over p's reference without adding
  // one. Attaching the pointer already held still releases once: the caller
  // handed over a second reference and only one is kept.
  void Attach(T* p) noexcept {
    T* old = std::exchange(p_, p);
    if (old != nullptr) old->Release();
  }
  // Gives up the reference to the caller, who must release it.
  [[nodiscard]] T* Detach() noexcept { return std::exchange(p_, nullptr); }

  void Reset() noexcept {
    T* old = std::exchange(p_, nullptr);
    if (old != nullptr) old->Release();
  }

  T* Get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // For an out parameter when the pointer is known to be empty; a held
  // reference would leak if the callee overwrote it.
  T** GetAddressOf() noexcept { return &p_; }
  // For an out parameter: releases what is held first.
  T** ReleaseAndGetAddressOf() noexcept {
    Reset();
    return &p_;
  }

  // QueryInterface for iid into *out (which is released first). Answers
  // E_POINTER when this or out is empty.
  template <class U>
  HRESULT As(ComPtr<U>* out, REFIID iid) const noexcept {
    if (out == nullptr) return E_POINTER;
    if (p_ == nullptr) {
      out->Reset();
      return E_POINTER;
    }
    void* found = nullptr;
    const HRESULT hr = p_->QueryInterface(iid, &found);
    // A failing QueryInterface must clear its out parameter, but a careless
    // one might not; nothing is adopted unless it succeeded.
    out->Attach(SUCCEEDED(hr) ? static_cast<U*>(found) : nullptr);
    return hr;
  }

  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

  friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.p_ == nullptr; }
  template <class U>
  friend bool operator==(const ComPtr& a, const ComPtr<U>& b) noexcept {
    return a.Get() == b.Get();
  }

 private:
  void AddRefIfAny() const noexcept {
    if (p_ != nullptr) p_->AddRef();
  }
  void ReleaseIfAny() noexcept {
    if (p_ != nullptr) p_->Release();
  }

  T* p_ = nullptr;
};

}  // namespace kp
