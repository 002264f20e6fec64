#include "wmv/WmvWriterBase.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <optional>

#include "platform/com/Automation.h"
#include "platform/log/Log.h"
#include "platform/media/WindowsDirectory.h"
#include "platform/media/XmlDocument.h"
#include "platform/sync/Mutex.h"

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

// One line for what is wrong with the catalogue, told once however many
// writers read the same file.
void CatalogueProblem(const std::string& file, const std::string& why) {
  static kp::Mutex mutex{kp::kCatalogueReportLockLevel};
  static std::string last GUARDED_BY(mutex);
  const std::string line =
      file + (!why.empty() && why[0] >= '0' && why[0] <= '9' ? ":" : ": ") + why;
  {
    kp::MutexLock lock(mutex);
    if (line == last) return;
    last = line;
  }
  kp::Log(KP_LOG_ERROR, "%s", line.c_str());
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
  profileData_.clear();
  profileNames_.clear();
  try {
    const std::string file = path.empty() ? SystemCataloguePath() : kp::Utf16ToUtf8(path);
    if (file.empty()) {
      CatalogueProblem("the profile catalogue", "has no folder: the Windows directory is unknown");
      return;
    }
    std::string why;
    const std::optional<kp::XmlDocument> document = kp::XmlDocument::Load(file, &why);
    if (!document) {
      CatalogueProblem(file, why);
      return;
    }
    const kp::XmlElement root = document->RootElement("PRX");
    if (!root) {
      const kp::XmlElement found = document->Root();
      CatalogueProblem(file, std::to_string(found.Line()) + ": the root element is <" +
                                 found.Name() + ">, not <PRX>: no profiles are listed");
      return;
    }
    for (const kp::XmlElement& profile : root.ElementsByTagName("profile")) {
      if (!CarriesSound(profile)) continue;
      if (ProfileCount() == kMaxProfiles) {
        CatalogueProblem(file, std::to_string(profile.Line()) + ": profiles past the first " +
                                   std::to_string(kMaxProfiles) + " with sound are not listed");
        break;
      }
      std::u16string data = kp::Utf8ToUtf16(profile.Xml());
      std::u16string name;
      if (profileManager_) {
        kp::ComPtr<IWMProfile> loaded;
        const HRESULT hr = profileManager_->LoadProfileByData(data.c_str(), loaded.GetAddressOf());
        if (SUCCEEDED(hr) && loaded && !ReadName(loaded.Get(), name)) name.clear();
        if (FAILED(hr) || !loaded) {
          char code[16];
          std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
          CatalogueProblem(file, std::to_string(profile.Line()) + ": profile \"" +
                                     profile.Attribute("name").value_or("") + "\" is refused (" +
                                     code +
                                     "): it is listed without a name and cannot be selected");
        }
      }
      profileData_.push_back(std::move(data));
      profileNames_.push_back(std::move(name));
    }
    if (ProfileCount() == 0)
      CatalogueProblem(file, std::to_string(root.Line()) + ": holds no profile with sound");
  } catch (const std::bad_alloc&) {
    // Out of memory: the list ends where it stands, data and names paired.
    profileNames_.resize(profileData_.size());
  }
}

void WmvWriterBase::SelectProfile(int32_t index) {
  KP_DCHECK_CALLED_ON(ownerThread_);
  if (ProfileCount() == 0 || writing_) return;
  if (index < 0) index = 0;
  if (index >= ProfileCount()) index = ProfileCount() - 1;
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
    if (ReadInputMediaType(WMMEDIATYPE_Audio, buffer) != InputSearch::Found) return;
    const auto* sound = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
    if (sound->pbFormat == nullptr || sound->cbFormat < sizeof(WAVEFORMATEX)) return;
    WAVEFORMATEX wave;
    std::memcpy(&wave, sound->pbFormat, sizeof wave);
    profileAudioSamplesPerSec_ = wave.nSamplesPerSec;
    profileAudioChannels_ = wave.nChannels;

    const InputSearch video = ReadInputMediaType(WMMEDIATYPE_Video, buffer);
    if (video == InputSearch::Failed) return;
    if (video == InputSearch::Found) {
      const auto* type = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
      if (type->pbFormat != nullptr && type->cbFormat >= sizeof(VIDEOINFOHEADER)) {
        VIDEOINFOHEADER header;
        std::memcpy(&header, type->pbFormat, sizeof header);
        profileVideoWidth_ = header.rcTarget.right;
        profileVideoHeight_ = header.rcTarget.bottom;
        profileVideoFrameRate_ = header.AvgTimePerFrame > 0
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

namespace {

// A media type with its format block behind it in one buffer; pbFormat is
// left null, since the buffer may move: DeclareInput points it at the block.
template <class Format>
std::vector<uint8_t> MediaTypeBlock(const GUID& major, const GUID& sub, ULONG sampleSize,
                                    const GUID& formatType, const Format& format) {
  std::vector<uint8_t> block(sizeof(WM_MEDIA_TYPE) + sizeof(Format), 0);
  WM_MEDIA_TYPE type{};
  type.majortype = major;
  type.subtype = sub;
  type.bFixedSizeSamples = TRUE;
  type.bTemporalCompression = FALSE;
  type.lSampleSize = sampleSize;
  type.formattype = formatType;
  type.pUnk = nullptr;
  type.cbFormat = sizeof(Format);
  type.pbFormat = nullptr;
  std::memcpy(block.data(), &type, sizeof type);
  std::memcpy(block.data() + sizeof type, &format, sizeof format);
  return block;
}

// Bytes of one row of a 24-bit bitmap, padded to a multiple of 4.
int32_t Stride24(int32_t width) {
  return static_cast<int32_t>(((static_cast<int64_t>(width) * 24 + 31) & ~int64_t{31}) / 8);
}

}  // namespace

void WmvWriterBase::SetVideoInput(int32_t width, int32_t height, double frameRate) {
  KP_DCHECK_CALLED_ON(ownerThread_);
  videoWidth_ = width;
  videoHeight_ = height;
  // A rate that is not a positive number has no frame period: before the
  // pump has measured a rate it reads 0.0, and the writer is paced at the
  // upper bound instead.
  inputFrameRate_ =
      frameRate > 0.0 && frameRate <= maxInputFrameRate_ ? frameRate : maxInputFrameRate_;
  const int64_t size = static_cast<int64_t>(Stride24(width)) * height;
  imageSize_ = size > 0 && size <= INT32_MAX ? static_cast<int32_t>(size) : 0;
}

void WmvWriterBase::SetSoundInput(uint16_t channels, uint32_t samplesPerSecond,
                                  uint16_t bitsPerSample) {
  KP_DCHECK_CALLED_ON(ownerThread_);
  soundChannels_ = channels;
  soundSamplesPerSec_ = samplesPerSecond;
  soundBitsPerSample_ = bitsPerSample;
}

std::vector<uint8_t> WmvWriterBase::SoundMediaType() const {
  const uint16_t blockAlign = SoundBlockAlign();
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = soundChannels_;
  wave.nSamplesPerSec = soundSamplesPerSec_;
  wave.nAvgBytesPerSec = static_cast<DWORD>(blockAlign) * soundSamplesPerSec_;
  wave.nBlockAlign = blockAlign;
  wave.wBitsPerSample = soundBitsPerSample_;
  wave.cbSize = 0;
  return MediaTypeBlock(WMMEDIATYPE_Audio, WMMEDIASUBTYPE_PCM, blockAlign, WMFORMAT_WaveFormatEx,
                        wave);
}

std::vector<uint8_t> WmvWriterBase::VideoMediaType() const {
  VIDEOINFOHEADER video{};
  video.rcSource = RECT{0, 0, videoWidth_, videoHeight_};
  video.rcTarget = RECT{0, 0, videoWidth_, videoHeight_};
  // Both figures are truncated toward zero; the rate is a positive number
  // at most MaxInputFrameRate (SetVideoInput), so both have a value.
  video.dwBitRate = static_cast<DWORD>(static_cast<double>(imageSize_) * 8.0 * inputFrameRate_);
  video.dwBitErrorRate = 0;
  video.AvgTimePerFrame = static_cast<REFERENCE_TIME>(10'000'000.0 / inputFrameRate_);
  BITMAPINFOHEADER& header = video.bmiHeader;
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = videoWidth_;
  header.biHeight = videoHeight_;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(imageSize_);
  return MediaTypeBlock(WMMEDIATYPE_Video, WMMEDIASUBTYPE_RGB24, static_cast<ULONG>(imageSize_),
                        WMFORMAT_VideoInfo, video);
}

bool WmvWriterBase::DeclareInput(DWORD input, IWMInputMediaProps* props,
                                 std::vector<uint8_t>& mediaType) {
  auto* type = reinterpret_cast<WM_MEDIA_TYPE*>(mediaType.data());
  type->pbFormat = mediaType.data() + sizeof(WM_MEDIA_TYPE);
  if (FAILED(props->SetMediaType(type))) return false;
  return SUCCEEDED(writer_->SetInputProps(input, props));
}

bool WmvWriterBase::StartWriting() {
  KP_DCHECK_CALLED_ON(ownerThread_);
  startFailure_ = E_FAIL;
  startRefusal_ = nullptr;
  if (!writer_ || Writing()) return false;
  try {
    DWORD count = 0;
    if (FAILED(writer_->GetInputCount(&count))) return false;
    // A sound-only profile has no video input: its frames go nowhere. Left
    // at an earlier profile's number, they would be written into the sound.
    hasVideoInput_ = false;
    for (DWORD input = 0; input < count; ++input) {
      kp::ComPtr<IWMInputMediaProps> props;
      if (FAILED(writer_->GetInputProps(input, props.GetAddressOf())) || !props) return false;
      GUID type{};
      if (FAILED(props->GetType(&type))) return false;
      if (type == WMMEDIATYPE_Audio) {
        std::vector<uint8_t> mediaType = SoundMediaType();
        soundInput_ = input;
        // Told should the start fail, whichever step then refuses it.
        if (soundChannels_ == 0) startRefusal_ = "the profile has sound and the device has none";
        if (!DeclareInput(input, props.Get(), mediaType)) {
          if (startRefusal_ == nullptr) startRefusal_ = "the writer refused the sound input";
          return false;
        }
      } else if (type == WMMEDIATYPE_Video) {
        std::vector<uint8_t> mediaType = VideoMediaType();
        videoInput_ = input;
        hasVideoInput_ = true;
        if (!DeclareInput(input, props.Get(), mediaType)) {
          if (startRefusal_ == nullptr) startRefusal_ = "the writer refused the video input";
          return false;
        }
      }
    }
    if (const HRESULT begun = writer_->BeginWriting(); FAILED(begun)) {
      startFailure_ = begun;
      return false;
    }
  } catch (const std::bad_alloc&) {
    startFailure_ = E_OUTOFMEMORY;
    return false;
  }
  startFailure_ = S_OK;
  startRefusal_ = nullptr;
  ResetClocks();
  outputFailure_.store(S_OK, std::memory_order_release);
  writing_.store(true, std::memory_order_release);
  return true;
}

void WmvWriterBase::StopWriting() {
  // An idle writer may be destroyed on any thread (a control that never
  // had a window ends on the thread of its last release); one that writes
  // is stopped on the control's thread.
  if (!Writing()) return;
  KP_DCHECK_CALLED_ON(ownerThread_);
  // The writer is detached from the pump by now; the flag goes first all
  // the same, so that nothing offered late is handed on.
  writing_.store(false, std::memory_order_release);
  (void)writer_->EndWriting();
  ResetClocks();
}

void WmvWriterBase::ResetClocks() {
  clockStarted_ = false;
  startTick_ = 0;
  videoTime_ = 0;
  lastVideoTime_ = 0;
  soundTime_ = 0;
  soundFramesWritten_ = 0;
}

void WmvWriterBase::OnFrame(const uint8_t* frame, uint32_t length) {
  if (frame == nullptr || imageSize_ <= 0 || length != static_cast<uint32_t>(imageSize_)) return;
  WriteVideoFrame(frame);
}

void WmvWriterBase::OnSound(const uint8_t* data, uint32_t length) {
  if (data == nullptr) return;
  WriteAudio(data, length);
}

void WmvWriterBase::WriteVideoFrame(const uint8_t* frame) {
  if (!Writing() || !hasVideoInput_) return;
  const uint32_t now = GetTickCount();
  if (!clockStarted_) {
    // The first frame after a start is always written, at time 0.
    clockStarted_ = true;
    startTick_ = now;
    videoTime_ = 0;
    WriteVideoSample(frame);
    return;
  }
  // Unsigned arithmetic: a wrap of the tick counter does no harm.
  videoTime_ = now - startTick_;
  const double elapsed = static_cast<double>(videoTime_ - lastVideoTime_);
  if (elapsed >= 1000.0 / inputFrameRate_) WriteVideoSample(frame);
}

void WmvWriterBase::WriteVideoSample(const uint8_t* frame) {
  if (WriteSample(videoInput_, videoTime_, frame, static_cast<DWORD>(imageSize_)))
    lastVideoTime_ = videoTime_;
}

bool WmvWriterBase::WriteSample(DWORD input, uint32_t timeMs, const uint8_t* data, DWORD length) {
  kp::ComPtr<INSSBuffer> sample;
  if (FAILED(writer_->AllocateSample(length, sample.GetAddressOf())) || !sample) return false;
  BYTE* buffer = nullptr;
  DWORD size = 0;
  if (FAILED(sample->GetBufferAndLength(&buffer, &size)) || buffer == nullptr || size != length)
    return false;
  std::memcpy(buffer, data, length);
  const QWORD time = static_cast<QWORD>(timeMs) * 10'000;
  if (SUCCEEDED(writer_->WriteSample(input, time, 0, sample.Get()))) return true;
  // A refused sample is dropped; one refused because the output failed
  // ends the writing, which the pump reports.
  HRESULT failure = S_OK;
  if (SUCCEEDED(KpGetWriterFailure(writer_.Get(), &failure)) && FAILED(failure))
    outputFailure_.store(failure, std::memory_order_release);
  return false;
}

void WmvWriterBase::WriteAudio(const uint8_t* data, uint32_t length) {
  if (!Writing() || length == 0) return;
  // Without whole sample frames the clock cannot count: nothing is written.
  const uint16_t blockAlign = SoundBlockAlign();
  if (blockAlign == 0 || soundSamplesPerSec_ == 0) return;
  if (!WriteSample(soundInput_, soundTime_, data, length)) return;
  // The clock is the running total's duration, so truncating it to whole
  // milliseconds does not accumulate.
  soundFramesWritten_ += length / blockAlign;
  soundTime_ = static_cast<uint32_t>(static_cast<double>(soundFramesWritten_) * 1000.0 /
                                     static_cast<double>(soundSamplesPerSec_));
}

}  // namespace kestrova
