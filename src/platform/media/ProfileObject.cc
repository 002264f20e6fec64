/*
 * Holds one profile's description and answers its name, and hands the object itself to platform
 * code that asks for the private identifier.
 */
#include "platform/media/ProfileObject.h"

#include <algorithm>

namespace kp::media {

ProfileObject::ProfileObject(ProfileDescription description)
    : description_(std::move(description)) {}

std::span<const InterfaceEntry> ProfileObject::InterfaceTable() {
  static constexpr InterfaceEntry table[] = {
      InterfaceEntryFor<ProfileObject, IWMProfile>(IID_IWMProfile),
  };
  return table;
}

HRESULT ProfileObject::QueryInterface(REFIID iid, void** ppv) {
  // The result is a ProfileObject pointer, not an interface pointer, so the caller must cast it
  // back to exactly that type.
  if (ppv != nullptr && iid == IID_KpProfileObject) {
    AddRef();
    *ppv = this;
    return S_OK;
  }
  return ComObject::QueryInterface(iid, ppv);
}

HRESULT ProfileObject::GetName(WCHAR* pwszName, DWORD* pcchName) {
  if (pcchName == nullptr) return E_POINTER;
  const std::u16string& name = description_.name;
  // Counts include the terminator: "Clip" needs 5. A null buffer asks for the size only; a count
  // of 4 fails, leaves the buffer untouched and reports 5.
  const DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (pwszName == nullptr) {
    *pcchName = needed;
    return S_OK;
  }
  if (*pcchName < needed) {
    *pcchName = needed;
    return E_NOT_SUFFICIENT_BUFFER;
  }
  std::copy(name.begin(), name.end(), pwszName);
  pwszName[name.size()] = u'\0';
  *pcchName = needed;
  return S_OK;
}

}  // namespace kp::media
