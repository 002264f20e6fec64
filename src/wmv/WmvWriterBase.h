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
// Writing. The starter gives the video input (SetVideoInput) and the sound
// input (SetSoundInput), then StartWriting declares both inputs on the
// platform writer as 24-bit bottom-up RGB frames and PCM sound and begins
// writing. The writer is then a sink of the frame pump (WriterSink): frames
// are paced to at most the input frame rate and stamped with the real time
// since the first written frame; sound is stamped with the duration of the
// sound written before it. StopWriting ends the file.
//
// Calls the platform (platform/media) and is called by the frame pump.
//
// Threads. Everything but the two sink calls runs on the control's thread.
// OnFrame and OnSound run on the capture thread, and only while the writer
// is the pump's writer: the starter attaches it (FramePump::SetActiveWriter)
// after StartWriting succeeded and detaches it before StopWriting. The
// pump's lock makes the detach wait for a sample write in progress, so no
// sample reaches the platform writer once EndWriting has begun, and the
// clocks are never touched by both threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/FrameSink.h"
#include "platform/com/ComPtr.h"
#include "platform/media/WindowsMedia.h"
#include "platform/sync/ThreadChecker.h"

namespace kestrova {

class WmvWriterBase : public WriterSink {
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

  // The upper bound of the video input frame rate; every starter sets it
  // to kDefaultMaxInputFrameRate before SetVideoInput.
  static constexpr double kDefaultMaxInputFrameRate = 10.0;
  double MaxInputFrameRate() const { return maxInputFrameRate_; }
  void SetMaxInputFrameRate(double rate) { maxInputFrameRate_ = rate; }

  // The video input: frames of width x height, bottom-up 24-bit rows padded
  // to 4 bytes, at `frameRate` frames per second, kept at most
  // MaxInputFrameRate. A rate that is not a positive number (0.0 before the
  // pump has measured one) takes MaxInputFrameRate, so the frames are paced
  // rather than only the first one written.
  void SetVideoInput(int32_t width, int32_t height, double frameRate);
  // The sound input, PCM in the capture's format.
  void SetSoundInput(uint16_t channels, uint32_t samplesPerSecond, uint16_t bitsPerSample);

  // Declares the inputs on the platform writer and begins writing; false,
  // with nothing begun, when a step fails, and StartFailure then says which
  // failure it met (E_FAIL when the step gave none of its own). The
  // recorder names its file first.
  virtual bool StartWriting();
  HRESULT StartFailure() const { return startFailure_; }
  // What is known of a failed start beyond its HRESULT, as a clause for the
  // log ("the profile has sound and the device has none"); null for
  // nothing more.
  const char* StartRefusal() const { return startRefusal_; }
  // Ends writing, which completes the output; nothing when not writing.
  virtual void StopWriting();
  bool Writing() const { return writing_.load(std::memory_order_acquire); }

  // The sink calls, on the capture thread while the writer is attached.
  // A frame whose length is not the input's image size is not written, nor
  // any frame when the profile declares no video input.
  void OnFrame(const uint8_t* frame, uint32_t length) override;
  void OnSound(const uint8_t* data, uint32_t length) override;
  // Once a sample could not be written because the platform writer's
  // output failed (a full disk, an I/O error): that failure, until the next
  // start; S_OK while none. Read on any thread.
  bool OutputFailed() const override { return FAILED(OutputFailure()); }
  HRESULT OutputFailure() const { return outputFailure_.load(std::memory_order_acquire); }

  // The pacing step: writes the frame when an input frame period has passed
  // since the last written one (the first frame after a start always, at
  // time 0).
  void WriteVideoFrame(const uint8_t* frame);
  // Writes `length` bytes of sound at the sound clock and moves the clock
  // on by their duration.
  void WriteAudio(const uint8_t* data, uint32_t length);

  // The input figures, as SetVideoInput and SetSoundInput left them.
  int32_t VideoWidth() const { return videoWidth_; }
  int32_t VideoHeight() const { return videoHeight_; }
  double InputFrameRate() const { return inputFrameRate_; }
  int32_t ImageSize() const { return imageSize_; }
  uint16_t SoundChannels() const { return soundChannels_; }
  uint32_t SoundSamplesPerSecond() const { return soundSamplesPerSec_; }
  uint16_t SoundBitsPerSample() const { return soundBitsPerSample_; }
  // Bytes of one sound sample frame (all channels).
  uint16_t SoundBlockAlign() const {
    return static_cast<uint16_t>(soundChannels_ * soundBitsPerSample_ / 8);
  }
  // The media types StartWriting declares, each a WM_MEDIA_TYPE with its
  // format block behind it in the same buffer.
  std::vector<uint8_t> SoundMediaType() const;
  std::vector<uint8_t> VideoMediaType() const;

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
  HRESULT startFailure_ = S_OK;
  const char* startRefusal_ = nullptr;
  kp::ComPtr<IWMProfileManager> profileManager_;

 private:
  enum class InputSearch { Found, Absent, Failed };
  void WriteVideoSample(const uint8_t* frame);
  // Both clocks back to "no frame or sound written since the start".
  void ResetClocks();
  // One sample of `length` bytes from the platform writer's pool, filled
  // and written to `input` at `timeMs`; false when any step fails, and the
  // sample is dropped.
  bool WriteSample(DWORD input, uint32_t timeMs, const uint8_t* data, DWORD length);
  // Sets one input's media type on its properties and the properties on
  // the writer.
  [[nodiscard]] bool DeclareInput(DWORD input, IWMInputMediaProps* props,
                                  std::vector<uint8_t>& mediaType);
  // Reads the media type of the first input of `majorType` into `buffer`
  // (a WM_MEDIA_TYPE with its format block behind it).
  InputSearch ReadInputMediaType(const GUID& majorType, std::vector<uint64_t>& buffer);
  // The profile's name (length first, then the text); false on failure.
  [[nodiscard]] static bool ReadName(IWMProfile* profile, std::u16string& name);

  kp::ThreadChecker ownerThread_;
  double maxInputFrameRate_ = kDefaultMaxInputFrameRate;
  std::atomic<bool> writing_{false};
  std::atomic<HRESULT> outputFailure_{S_OK};
  std::vector<std::u16string> profileData_;
  std::vector<std::u16string> profileNames_;
  int32_t selectedIndex_ = 0;
  std::u16string selectedName_;
  int32_t profileVideoWidth_ = 0;
  int32_t profileVideoHeight_ = 0;
  double profileVideoFrameRate_ = 0.0;
  uint16_t profileAudioChannels_ = 0;
  uint32_t profileAudioSamplesPerSec_ = 0;

  // The inputs, found and declared by StartWriting. Without a video input
  // (a sound-only profile) no frame is written.
  bool hasVideoInput_ = false;
  DWORD videoInput_ = 0;
  DWORD soundInput_ = 0;
  int32_t videoWidth_ = 0;
  int32_t videoHeight_ = 0;
  double inputFrameRate_ = 0.0;
  int32_t imageSize_ = 0;
  uint16_t soundChannels_ = 0;
  uint32_t soundSamplesPerSec_ = 0;
  uint16_t soundBitsPerSample_ = 0;

  // The clocks, in milliseconds, owned by the capture thread while the
  // writer is attached and reset by the control thread while it is not.
  // The tick of the first written frame counts only once clockStarted_ is
  // set, so a tick counter that reads 0 then does no harm.
  bool clockStarted_ = false;
  uint32_t startTick_ = 0;
  uint32_t videoTime_ = 0;
  uint32_t lastVideoTime_ = 0;
  uint32_t soundTime_ = 0;
  uint32_t soundFramesWritten_ = 0;
};

}  // namespace kestrova
