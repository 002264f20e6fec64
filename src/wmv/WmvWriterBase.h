// WmvWriterBase: the common base of the two Windows Media writers. It owns
// a platform writer (IWMWriter) and a profile manager, and holds the profile
// list: the system catalogue's profiles that carry sound, read once by the
// constructor, and the selected profile with its figures as the platform
// writer derives them from the profile's default inputs.
//
// Construction: LoadProfiles with the system catalogue, then
// SelectProfile(38). A selection sets the profile on the platform writer
// at once; it stays set until the next selection.
//
// Writing is not built yet: Writing() answers false, so a selection is
// never refused for it.
//
// Calls only the platform (platform/media). Threads: the control's thread
// only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/media/WindowsMedia.h"
#include "platform/sync/ThreadChecker.h"

namespace kestrova {

class WmvWriterBase {
 public:
  // At most this many profiles are listed.
  static constexpr int32_t kMaxProfiles = 1000;
  // The entry selected at construction (clamped to the list).
  static constexpr int32_t kInitialProfileIndex = 38;
  // The catalogue's file name in the Windows directory.
  static constexpr const char* kCatalogueName = "WMSysPr9.prx";

  WmvWriterBase();
  virtual ~WmvWriterBase();
  WmvWriterBase(const WmvWriterBase&) = delete;
  WmvWriterBase& operator=(const WmvWriterBase&) = delete;

  // Reads the list from the catalogue at `path` (UTF-16; empty: the system
  // catalogue in the Windows directory). A missing, unreadable or
  // ill-formed file, or one without a PRX root, leaves the list empty. A
  // profile is listed once when one of its stream configurations has an
  // inputname whose first five characters are "Audio"; an entry whose text
  // the profile manager refuses keeps an empty name.
  void LoadProfiles(std::u16string_view path);
  // Selects the entry at `index`, clamped to the list; nothing with an
  // empty list or while writing. The index is stored first; a refused
  // profile or a failing platform call ends the selection there, the name
  // and the figures keeping their values. A profile without video keeps the
  // video figures of the one before.
  void SelectProfile(int32_t index);

  bool Writing() const { return writing_; }

  int32_t ProfileCount() const { return static_cast<int32_t>(profileData_.size()); }
  // The name at `index`; empty for an index outside the list.
  std::u16string ProfileName(int32_t index) const;
  int32_t SelectedIndex() const { return selectedIndex_; }
  const std::u16string& SelectedName() const { return selectedName_; }
  int32_t ProfileVideoWidth() const { return profileVideoWidth_; }
  int32_t ProfileVideoHeight() const { return profileVideoHeight_; }
  double ProfileVideoFrameRate() const { return profileVideoFrameRate_; }
  uint16_t ProfileAudioChannels() const { return profileAudioChannels_; }
  uint32_t ProfileAudioSamplesPerSec() const { return profileAudioSamplesPerSec_; }

 protected:
  kp::ComPtr<IWMWriter> writer_;
  kp::ComPtr<IWMProfileManager> profileManager_;

 private:
  enum class InputSearch { Found, Absent, Failed };
  // Reads the media type of the first input of `majorType` into `buffer`
  // (a WM_MEDIA_TYPE with its format block behind it).
  InputSearch ReadInputMediaType(const GUID& majorType, std::vector<uint64_t>& buffer);
  // The profile's name (length first, then the text); false on failure.
  [[nodiscard]] static bool ReadName(IWMProfile* profile, std::u16string& name);

  kp::ThreadChecker ownerThread_;
  bool writing_ = false;
  std::vector<std::u16string> profileData_;
  std::vector<std::u16string> profileNames_;
  int32_t selectedIndex_ = 0;
  std::u16string selectedName_;
  int32_t profileVideoWidth_ = 0;
  int32_t profileVideoHeight_ = 0;
  double profileVideoFrameRate_ = 0.0;
  uint16_t profileAudioChannels_ = 0;
  uint32_t profileAudioSamplesPerSec_ = 0;
};

}  // namespace kestrova
