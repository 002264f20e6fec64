/*
 * Reads writer profiles from an XML catalogue and applies one of them to a Windows Media writer.
 * LoadProfiles keeps the profiles that carry sound as two parallel lists, XML text and name,
 * sharing one index. SelectProfile hands the chosen text to the profile manager, sets the
 * resulting profile on the writer, then reads the writer's inputs back to learn the sound and
 * picture formats. Loading must therefore come before selecting, as in the constructor.
 */
#include "wmv/WmvWriterBase.h"

#include <cstring>
#include <new>
#include <optional>

#include "platform/com/Automation.h"
#include "platform/media/WindowsDirectory.h"
#include "platform/media/XmlDocument.h"

namespace kestrova {
namespace {

// The system catalogue: the Windows directory and the file's name.
std::string SystemCataloguePath() {
  char folder[1024] = {};
  const UINT length = GetWindowsDirectoryA(folder, sizeof folder);
  // For a buffer that is too small the call returns the size it needs, so a result of 1024 or more
  // means no usable path. The empty string makes LoadProfiles stop with an empty list.
  if (length == 0 || length >= sizeof folder) return {};
  return std::string(folder, length) + "/" + WmvWriterBase::kCatalogueName;
}

// A profile qualifies when a stream configuration's inputname starts with
// "Audio", compared case-sensitively; what follows is not looked at.
bool CarriesSound(const kp::XmlElement& profile) {
  for (const kp::XmlElement& stream : profile.ElementsByTagName("streamconfig")) {
    const std::optional<std::string> inputName = stream.Attribute("inputname");
    // "Audio409" matches; "audio409" and the shorter "Aud" do not.
    if (inputName && inputName->compare(0, 5, "Audio") == 0) return true;
  }
  return false;
}

}  // namespace

WmvWriterBase::WmvWriterBase() {
  // Creation failures leave the pointers empty; every use checks them.
  (void)WMCreateWriter(nullptr, writer_.GetAddressOf());
  (void)WMCreateProfileManager(profileManager_.GetAddressOf());
  LoadProfiles(u"");
  SelectProfile(kInitialProfileIndex);
}

WmvWriterBase::~WmvWriterBase() = default;

void WmvWriterBase::LoadProfiles(std::u16string_view path) {
  KP_DCHECK_CALLED_ON(ownerThread_);
  // Cleared before anything can fail, so an unreadable catalogue leaves an empty list rather than
  // the previous one.
  profileData_.clear();
  profileNames_.clear();
  try {
    const std::string file = path.empty() ? SystemCataloguePath() : kp::Utf16ToUtf8(path);
    if (file.empty()) return;
    const std::optional<kp::XmlDocument> document = kp::XmlDocument::Load(file);
    if (!document) return;
    const kp::XmlElement root = document->RootElement("PRX");
    if (!root) return;
    for (const kp::XmlElement& profile : root.ElementsByTagName("profile")) {
      if (!CarriesSound(profile)) continue;
      // Tested after the sound check, so skipped profiles do not count towards the limit.
      if (ProfileCount() == kMaxProfiles) break;
      std::u16string data = kp::Utf8ToUtf16(profile.Xml());
      std::u16string name;
      // A profile without a readable name is still listed, with an empty one, so both lists keep
      // the same indexes.
      if (profileManager_) {
        kp::ComPtr<IWMProfile> loaded;
        if (SUCCEEDED(profileManager_->LoadProfileByData(data.c_str(), loaded.GetAddressOf())) &&
            loaded && !ReadName(loaded.Get(), name))
          name.clear();
      }
      profileData_.push_back(std::move(data));
      profileNames_.push_back(std::move(name));
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the list ends where it stands, data and names paired.
    profileNames_.resize(profileData_.size());
  }
}

void WmvWriterBase::SelectProfile(int32_t index) {
  KP_DCHECK_CALLED_ON(ownerThread_);
  if (ProfileCount() == 0 || writing_) return;
  // Out-of-range indexes are clamped: with 8 profiles, -3 selects 0 and 12 selects 7.
  if (index < 0) index = 0;
  if (index >= ProfileCount()) index = ProfileCount() - 1;
  // The index is stored even if the steps below fail; without a manager or writer it is all that a
  // selection changes.
  selectedIndex_ = index;
  if (!profileManager_ || !writer_) return;
  try {
    kp::ComPtr<IWMProfile> profile;
    if (FAILED(profileManager_->LoadProfileByData(profileData_[index].c_str(),
                                                  profile.GetAddressOf())) ||
        !profile)
      return;
    (void)writer_->SetProfile(profile.Get());

    std::vector<uint64_t> buffer;
    // Must follow SetProfile, which gives the writer the inputs searched here.
    if (ReadInputMediaType(WMMEDIATYPE_Audio, buffer) != InputSearch::Found) return;
    const auto* sound = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
    if (sound->pbFormat == nullptr || sound->cbFormat < sizeof(WAVEFORMATEX)) return;
    WAVEFORMATEX wave;
    // Copied out because pbFormat points into buffer, which the video search below overwrites.
    std::memcpy(&wave, sound->pbFormat, sizeof wave);
    profileAudioSamplesPerSec_ = wave.nSamplesPerSec;
    profileAudioChannels_ = wave.nChannels;

    const InputSearch video = ReadInputMediaType(WMMEDIATYPE_Video, buffer);
    // Only an error stops here; a profile with no video input goes on to its name.
    if (video == InputSearch::Failed) return;
    if (video == InputSearch::Found) {
      const auto* type = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
      if (type->pbFormat != nullptr && type->cbFormat >= sizeof(VIDEOINFOHEADER)) {
        VIDEOINFOHEADER header;
        std::memcpy(&header, type->pbFormat, sizeof header);
        profileVideoWidth_ = header.rcTarget.right;
        profileVideoHeight_ = header.rcTarget.bottom;
        // AvgTimePerFrame counts 100 ns units: 400,000 gives 25 frames per second. Zero or less
        // gives a rate of 0.
        profileVideoFrameRate_ =
            header.AvgTimePerFrame > 0
                ? 10'000'000.0 / static_cast<double>(header.AvgTimePerFrame)
                : 0.0;
      }
    }

    std::u16string name;
    if (ReadName(profile.Get(), name)) selectedName_ = std::move(name);
  } catch (const std::bad_alloc&) {
    // Out of memory: the selection ends where it stands.
  }
}

std::u16string WmvWriterBase::ProfileName(int32_t index) const {
  // An empty result can also mean a listed profile whose name could not be read.
  if (index < 0 || index >= ProfileCount()) return {};
  return profileNames_[index];
}

// Finds the first input of the major type and leaves its WM_MEDIA_TYPE, format block included, in
// buffer. Absent means every input was looked at; an error on the way gives Failed.
WmvWriterBase::InputSearch WmvWriterBase::ReadInputMediaType(const GUID& majorType,
                                                             std::vector<uint64_t>& buffer) {
  DWORD count = 0;
  if (FAILED(writer_->GetInputCount(&count))) return InputSearch::Failed;
  for (DWORD input = 0; input < count; ++input) {
    kp::ComPtr<IWMInputMediaProps> props;
    if (FAILED(writer_->GetInputProps(input, props.GetAddressOf())) || !props)
      return InputSearch::Failed;
    GUID type{};
    if (FAILED(props->GetType(&type))) return InputSearch::Failed;
    if (type != majorType) continue;
    DWORD size = 0;
    if (FAILED(props->GetMediaType(nullptr, &size)) || size < sizeof(WM_MEDIA_TYPE))
      return InputSearch::Failed;
    // Rounded up to whole 64-bit words, which keeps the structure aligned: 100 bytes take 13
    // words, 104 bytes.
    buffer.assign((size + 7) / 8, 0);
    if (FAILED(props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data()), &size)))
      return InputSearch::Failed;
    return InputSearch::Found;
  }
  return InputSearch::Absent;
}

// Asks for the length, then the text; name is written only on success.
bool WmvWriterBase::ReadName(IWMProfile* profile, std::u16string& name) {
  DWORD length = 0;
  if (FAILED(profile->GetName(nullptr, &length)) || length == 0) return false;
  std::u16string text(length, u'\0');
  if (FAILED(profile->GetName(text.data(), &length))) return false;
  // The reported length includes the terminator: "News" comes back as 5 and is cut to 4.
  text.resize(std::char_traits<char16_t>::length(text.c_str()));
  name = std::move(text);
  return true;
}

}  // namespace kestrova
