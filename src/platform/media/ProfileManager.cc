/*
 * Turns a profile's text into a profile object: the exported function hands out a manager, whose
 * load call parses the text and maps failures to HRESULTs.
 */
#include "platform/media/ProfileManager.h"

#include <new>
#include <string_view>

#include "platform/media/ProfileDescription.h"
#include "platform/media/ProfileObject.h"

namespace kp::media {

std::span<const InterfaceEntry> ProfileManager::InterfaceTable() {
  static constexpr InterfaceEntry table[] = {
      InterfaceEntryFor<ProfileManager, IWMProfileManager>(IID_IWMProfileManager),
  };
  return table;
}

HRESULT ProfileManager::LoadProfileByData(const WCHAR* pwszProfile, IWMProfile** ppProfile) try {
  if (ppProfile == nullptr) return E_POINTER;
  *ppProfile = nullptr;
  // The output is already null here, so each failure from here on leaves the caller no stale
  // pointer.
  if (pwszProfile == nullptr) return E_POINTER;
  // The view measures the text up to its terminating zero, which must be there.
  std::optional<ProfileDescription> description = ReadProfileText(std::u16string_view(pwszProfile));
  if (!description) return E_INVALIDARG;
  *ppProfile = new ProfileObject(std::move(*description));
  return S_OK;
} catch (const std::bad_alloc&) {
  return E_OUTOFMEMORY;
} catch (...) {
  return E_UNEXPECTED;
}

}  // namespace kp::media

extern "C" KP_API HRESULT WMCreateProfileManager(IWMProfileManager** ppProfileManager) {
  if (ppProfileManager == nullptr) return E_POINTER;
  *ppProfileManager = new (std::nothrow) kp::media::ProfileManager();
  // With no catch here, a failed allocation arrives as null.
  return *ppProfileManager != nullptr ? S_OK : E_OUTOFMEMORY;
}
