// The built-in test camera: a picture and a tone made up on the spot, for a
// machine without a camera and for demonstrations. It offers the six sizes
// 160 x 120, 176 x 144, 320 x 240, 352 x 288, 640 x 480 and 800 x 600 at 30
// frames a second. The picture has colour bars, a white square that moves a
// few pixels each frame, so that motion and region detection find it, and
// the frame's number in digits along the bottom. The sound is a 1 kHz tone,
// 16-bit stereo PCM at 44,100 Hz in buffers of 100 ms (17640 bytes), its
// phase continuous from buffer to buffer. Frames and sound buffers are paced
// in real time by the steady clock, whatever the tick counter says.
//
// Threads: as every driver (CaptureDriver.h). Nothing is allocated per frame
// or per buffer: the picture's background is made when the stream starts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/capwindow/CaptureDriver.h"
#include "platform/sync/Mutex.h"

namespace kp {

class KP_API TestPatternDriver : public CaptureDriver {
 public:
  static constexpr uint32_t kFramePeriodMicroseconds = 33333;
  static constexpr uint32_t kSamplesPerSec = 44100;
  static constexpr uint16_t kChannels = 2;
  static constexpr uint16_t kBitsPerSample = 16;
  static constexpr uint32_t kSoundBufferBytes = 17640;  // 100 ms
  static constexpr uint32_t kToneHz = 1000;

  TestPatternDriver();
  ~TestPatternDriver() override;

  std::string Name() const override;
  std::string Version() const override;
  bool Connect() override;
  void Disconnect() override;
  std::string ConnectRefusal() const override;
  bool SetFormat(int32_t width, int32_t height) override;
  uint32_t FramePeriodMicroseconds() const override;
  CaptureSoundFormat SoundFormat() const override;
  bool ShowSourceDialog() override;
  bool StartStream(bool withSound) override;
  CaptureEvent WaitForData(uint8_t* frame, uint32_t frameBytes, uint8_t* sound, uint32_t soundBytes,
                           uint32_t timeoutMs) override;
  void StopStream() override;

 private:
  using Clock = std::chrono::steady_clock;
  // The tone repeats exactly every 441 samples (10 periods of 1 kHz at
  // 44,100 Hz), so one table of that length gives a continuous phase.
  static constexpr uint32_t kToneTableLength = 441;

  void PaintFrame(uint64_t index, uint8_t* frame) const;
  void FillSound(uint8_t* sound, uint32_t length);

  mutable Mutex mutex_{kTestPatternLockLevel};
  bool connected_ GUARDED_BY(mutex_) = false;
  const char* connectRefusal_ GUARDED_BY(mutex_) = "";
  int32_t width_ GUARDED_BY(mutex_) = 0;
  int32_t height_ GUARDED_BY(mutex_) = 0;

  // The running stream: the capture thread's own between StartStream and
  // StopStream.
  int32_t streamWidth_ = 0;
  int32_t streamHeight_ = 0;
  uint32_t stride_ = 0;
  uint32_t frameBytes_ = 0;
  bool withSound_ = false;
  Clock::time_point start_;
  uint64_t frameIndex_ = 0;  // frames delivered: the number painted
  uint64_t frameSlot_ = 0;   // frame periods since the start that were used
  uint64_t soundSlot_ = 0;
  uint64_t sampleIndex_ = 0;
  std::vector<uint8_t> background_;  // bars and the counter's band, bottom-up
  std::array<int16_t, kToneTableLength> tone_{};
};

}  // namespace kp
