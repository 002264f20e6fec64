// Owners for the two automation values that hold memory: UniqueBstr frees
// its BSTR with SysFreeString, UniqueVariant clears its VARIANT with
// VariantClear. Both move but do not copy, since a copy can fail and a
// constructor could not say so.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/com/Automation.h"

namespace kp {

class UniqueBstr {
 public:
  UniqueBstr() noexcept = default;
  // Takes over bstr.
  explicit UniqueBstr(BSTR bstr) noexcept : bstr_(bstr) {}
  UniqueBstr(UniqueBstr&& other) noexcept : bstr_(std::exchange(other.bstr_, nullptr)) {}
  UniqueBstr& operator=(UniqueBstr&& other) noexcept {
    Reset(std::exchange(other.bstr_, nullptr));
    return *this;
  }
  UniqueBstr(const UniqueBstr&) = delete;
  UniqueBstr& operator=(const UniqueBstr&) = delete;
  ~UniqueBstr() { SysFreeString(bstr_); }

  // New strings; the result is empty (null) only when memory runs out.
  static UniqueBstr FromUtf16(std::u16string_view text) { return UniqueBstr(AllocBstr(text)); }
  static UniqueBstr FromUtf8(std::string_view text) { return UniqueBstr(AllocBstrFromUtf8(text)); }

  BSTR Get() const noexcept { return bstr_; }
  explicit operator bool() const noexcept { return bstr_ != nullptr; }
  // The text, embedded NULs included; a null BSTR is empty.
  std::u16string_view View() const noexcept { return BstrView(bstr_); }
  std::string Utf8() const { return Utf16ToUtf8(View()); }
  UINT Length() const noexcept { return SysStringLen(bstr_); }

  // Frees the current string and takes over bstr.
  void Reset(BSTR bstr = nullptr) noexcept {
    BSTR old = std::exchange(bstr_, bstr);
    if (old != bstr) SysFreeString(old);
  }
  // Gives the string to the caller, who must free it.
  [[nodiscard]] BSTR Detach() noexcept { return std::exchange(bstr_, nullptr); }
  // For an out parameter: frees the current string first.
  BSTR* ReleaseAndGetAddressOf() noexcept {
    Reset();
    return &bstr_;
  }

 private:
  BSTR bstr_ = nullptr;
};

class UniqueVariant {
 public:
  UniqueVariant() noexcept { VariantInit(&v_); }
  // Takes over the value of v, leaving v empty.
  explicit UniqueVariant(VARIANT* v) noexcept : v_(*v) { VariantInit(v); }
  UniqueVariant(UniqueVariant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }
  UniqueVariant& operator=(UniqueVariant&& other) noexcept {
    if (this != &other) {
      VariantClear(&v_);
      v_ = other.v_;
      VariantInit(&other.v_);
    }
    return *this;
  }
  UniqueVariant(const UniqueVariant&) = delete;
  UniqueVariant& operator=(const UniqueVariant&) = delete;
  ~UniqueVariant() { VariantClear(&v_); }

  VARIANT* Get() noexcept { return &v_; }
  const VARIANT* Get() const noexcept { return &v_; }
  VARIANT* operator->() noexcept { return &v_; }
  const VARIANT* operator->() const noexcept { return &v_; }

  // Clears the value; answers VariantClear's result.
  HRESULT Reset() noexcept { return VariantClear(&v_); }
  // Gives the value to the caller, who must clear it; this becomes empty.
  [[nodiscard]] VARIANT Detach() noexcept {
    VARIANT out = v_;
    VariantInit(&v_);
    return out;
  }
  // For an out parameter: clears the current value first.
  VARIANT* ReleaseAndGetAddressOf() noexcept {
    VariantClear(&v_);
    return &v_;
  }

 private:
  VARIANT v_;
};

}  // namespace kp
