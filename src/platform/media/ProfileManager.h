// IWMProfileManager: turns a profile's text into a profile
// (ProfileDescription.h says which text it reads).
#pragma once

#include <span>

#include "platform/com/ComObject.h"
#include "platform/media/WindowsMedia.h"

namespace kp::media {

class ProfileManager final : public ComObject<ProfileManager, IWMProfileManager> {
 public:
  static std::span<const InterfaceEntry> InterfaceTable();

  HRESULT STDMETHODCALLTYPE LoadProfileByData(const WCHAR* pwszProfile,
                                              IWMProfile** ppProfile) override;
};

}  // namespace kp::media
