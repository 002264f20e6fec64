// Sound capture through ALSA: 16-bit little-endian PCM, stereo at 44,100 Hz
// when the device gives that, or the nearest it gives (the real values are
// reported). The camera's sound buffers hold 100 ms each.
//
// Threads: as every sound source (V4l2SoundSource.h).
#pragma once

#include <string>

#include "platform/capwindow/V4l2SoundSource.h"

struct _snd_pcm;

namespace kp {

class KP_API AlsaSound : public V4l2SoundSource {
 public:
  static constexpr uint32_t kWantedRate = 44100;
  static constexpr uint16_t kWantedChannels = 2;

  // `deviceName` is an ALSA PCM name ("default", "pulse", "hw:1,0").
  explicit AlsaSound(std::string deviceName = "default");
  ~AlsaSound() override;
  AlsaSound(const AlsaSound&) = delete;
  AlsaSound& operator=(const AlsaSound&) = delete;

  CaptureSoundFormat Probe() override;
  bool Start(const CaptureSoundFormat& format) override;
  void Stop() override;
  int PollDescriptors(pollfd* fds, int capacity) override;
  ReadResult Read(pollfd* fds, int count, uint8_t* buffer, uint32_t bytes) override;

  // Overruns recovered since the source started.
  uint64_t Overruns() const { return overruns_; }

 private:
  const std::string deviceName_;
  _snd_pcm* pcm_ = nullptr;  // while started
  uint32_t frameBytes_ = 0;  // channels x 2
  uint64_t overruns_ = 0;
};

}  // namespace kp
