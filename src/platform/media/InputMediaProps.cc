/*
 * Answers a client's questions about one writer input from three values given at construction. The
 * name and kind stay fixed; the media type is a MediaTypeBlock that checks replacements and lays
 * itself out in the caller's memory. Nothing here locks, so SetMediaType must not run beside
 * another call that reads the type.
 */
#include "platform/media/InputMediaProps.h"

#include <algorithm>
#include <new>

namespace kp::media {
namespace {

// The length-then-buffer protocol with a 16-bit length.
HRESULT CopyName(std::u16string_view name, WCHAR* buffer, WORD* length) {
  if (length == nullptr) return E_POINTER;
  // The count includes the terminator and must fit a WORD, so 65534 characters is the longest name
  // that passes.
  if (name.size() + 1 > 0xFFFF) return E_UNEXPECTED;
  const WORD needed = static_cast<WORD>(name.size() + 1);
  if (buffer == nullptr) {
    *length = needed;
    return S_OK;
  }
  // A short buffer is left untouched and the needed count goes back, so the caller can retry: a
  // five-character name needs 6.
  if (*length < needed) {
    *length = needed;
    return E_NOT_SUFFICIENT_BUFFER;
  }
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = u'\0';
  *length = needed;
  return S_OK;
}

}  // namespace

InputMediaProps::InputMediaProps(std::u16string name, InputKind kind, MediaTypeBlock type)
    : name_(std::move(name)), kind_(kind), type_(std::move(type)) {}

std::span<const InterfaceEntry> InputMediaProps::InterfaceTable() {
  static constexpr InterfaceEntry table[] = {
      InterfaceEntryFor<InputMediaProps, IWMInputMediaProps>(IID_IWMInputMediaProps),
      InterfaceEntryFor<InputMediaProps, IWMMediaProps, IWMInputMediaProps>(IID_IWMMediaProps),
  };
  return table;
}

HRESULT InputMediaProps::GetType(GUID* pguidType) {
  if (pguidType == nullptr) return E_POINTER;
  *pguidType = kind_ == InputKind::Sound ? WMMEDIATYPE_Audio : WMMEDIATYPE_Video;
  return S_OK;
}

HRESULT InputMediaProps::GetMediaType(WM_MEDIA_TYPE* pType, DWORD* pcbType) {
  return type_.WriteTo(pType, pcbType);
}

HRESULT InputMediaProps::SetMediaType(WM_MEDIA_TYPE* pType) try {
  if (pType == nullptr) return E_POINTER;
  std::optional<MediaTypeBlock> copy = MediaTypeBlock::CopyOf(*pType);
  // Checked before the assignment, so a refused type leaves the held one unchanged.
  if (!copy || !copy->AcceptableFor(kind_)) return E_INVALIDARG;
  type_ = std::move(*copy);
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
} catch (...) {
  return E_UNEXPECTED;
}

HRESULT InputMediaProps::GetConnectionName(WCHAR* pwszName, WORD* pcchName) {
  return CopyName(name_, pwszName, pcchName);
}

HRESULT InputMediaProps::GetGroupName(WCHAR* pwszName, WORD* pcchName) {
  return CopyName(u"", pwszName, pcchName);
}

}  // namespace kp::media
