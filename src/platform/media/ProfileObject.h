// IWMProfile: one profile read by the profile manager. Its description is
// fixed when it is made. Internal to the platform: the writer finds the
// description of a profile handed to SetProfile by asking the profile for
// IID_KpProfileObject, which only this object answers.
#pragma once

#include <span>

#include "platform/com/ComObject.h"
#include "platform/media/ProfileDescription.h"
#include "platform/media/WindowsMedia.h"

namespace kp::media {

// Answers the ProfileObject itself (one reference added).
inline constexpr IID IID_KpProfileObject = {
    0x6B1E4C2A, 0x58D3, 0x4F0E, {0x9A, 0x41, 0x3C, 0x7D, 0x12, 0xE8, 0x05, 0xB6}};

class ProfileObject final : public ComObject<ProfileObject, IWMProfile> {
 public:
  explicit ProfileObject(ProfileDescription description);
  static std::span<const InterfaceEntry> InterfaceTable();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE GetName(WCHAR* pwszName, DWORD* pcchName) override;

  const ProfileDescription& Description() const { return description_; }

 private:
  const ProfileDescription description_;
};

}  // namespace kp::media
