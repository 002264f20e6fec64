#include "platform/capwindow/AlsaSound.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace kp {
namespace {

// Rates and channel counts outside these bounds are not sound a capture
// window can describe sensibly; such a device counts as none.
constexpr unsigned kLowestRate = 8000;
constexpr unsigned kHighestRate = 192000;
constexpr unsigned kMostChannels = 8;

// ALSA wakes the poll every period; several periods per 100 ms buffer keep
// the delivery smooth, and a half-second ring rides out a busy capture
// thread without an overrun.
constexpr unsigned kPeriodMicroseconds = 25000;
constexpr unsigned kRingMicroseconds = 500000;

uint32_t BufferBytesFor(unsigned rate, unsigned channels) { return (rate / 10) * channels * 2; }

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

PcmHandle OpenCapture(const std::string& name) {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK) < 0) {
    return nullptr;
  }
  return PcmHandle(pcm);
}

// Restricts the device's configuration space to interleaved S16_LE, and
// answers false when the device cannot give that at all.
bool ChooseAccessAndSampleFormat(snd_pcm_t* pcm, snd_pcm_hw_params_t* params) {
  return snd_pcm_hw_params_any(pcm, params) >= 0 &&
         snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
         snd_pcm_hw_params_set_format(pcm, params, SND_PCM_FORMAT_S16_LE) >= 0;
}

}  // namespace

AlsaSound::AlsaSound(std::string deviceName) : deviceName_(std::move(deviceName)) {}

AlsaSound::~AlsaSound() { Stop(); }

CaptureSoundFormat AlsaSound::Probe() {
  PcmHandle pcm = OpenCapture(deviceName_);
  if (!pcm) return {};
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  if (!ChooseAccessAndSampleFormat(pcm.get(), params)) return {};
  unsigned channels = kWantedChannels;
  unsigned rate = kWantedRate;
  int direction = 0;
  if (snd_pcm_hw_params_set_channels_near(pcm.get(), params, &channels) < 0 ||
      snd_pcm_hw_params_set_rate_near(pcm.get(), params, &rate, &direction) < 0) {
    return {};
  }
  if (channels == 0 || channels > kMostChannels || rate < kLowestRate || rate > kHighestRate) {
    return {};
  }
  CaptureSoundFormat format;
  format.channels = static_cast<uint16_t>(channels);
  format.samplesPerSec = rate;
  format.bitsPerSample = 16;
  format.bufferBytes = BufferBytesFor(rate, channels);
  return format;
}

bool AlsaSound::Start(const CaptureSoundFormat& format) {
  Stop();
  if (format.bitsPerSample != 16 || format.channels == 0 || format.channels > kMostChannels ||
      format.samplesPerSec < kLowestRate || format.samplesPerSec > kHighestRate) {
    return false;
  }
  PcmHandle pcm = OpenCapture(deviceName_);
  if (!pcm) return false;
  snd_pcm_hw_params_t* params = nullptr;
  snd_pcm_hw_params_alloca(&params);
  if (!ChooseAccessAndSampleFormat(pcm.get(), params) ||
      snd_pcm_hw_params_set_channels(pcm.get(), params, format.channels) < 0 ||
      snd_pcm_hw_params_set_rate(pcm.get(), params, format.samplesPerSec, 0) < 0) {
    return false;
  }
  unsigned periodTime = kPeriodMicroseconds;
  unsigned ringTime = kRingMicroseconds;
  int direction = 0;
  // The device may round these as it likes; only the format must be exact.
  snd_pcm_hw_params_set_period_time_near(pcm.get(), params, &periodTime, &direction);
  direction = 0;
  snd_pcm_hw_params_set_buffer_time_near(pcm.get(), params, &ringTime, &direction);
  if (snd_pcm_hw_params(pcm.get(), params) < 0) return false;

  snd_pcm_uframes_t period = 0;
  direction = 0;
  snd_pcm_hw_params_get_period_size(params, &period, &direction);
  snd_pcm_sw_params_t* software = nullptr;
  snd_pcm_sw_params_alloca(&software);
  if (snd_pcm_sw_params_current(pcm.get(), software) >= 0) {
    if (period > 0) snd_pcm_sw_params_set_avail_min(pcm.get(), software, period);
    snd_pcm_sw_params(pcm.get(), software);
  }
  // A capture that is only prepared never wakes a poll; start it now.
  if (snd_pcm_start(pcm.get()) < 0) return false;
  frameBytes_ = static_cast<uint32_t>(format.channels) * 2;
  overruns_ = 0;
  pcm_ = pcm.release();
  return true;
}

void AlsaSound::Stop() {
  if (pcm_ == nullptr) return;
  snd_pcm_drop(pcm_);
  snd_pcm_close(pcm_);
  pcm_ = nullptr;
}

int AlsaSound::PollDescriptors(pollfd* fds, int capacity) {
  if (pcm_ == nullptr || fds == nullptr || capacity <= 0) return 0;
  const int count = snd_pcm_poll_descriptors_count(pcm_);
  if (count <= 0 || count > capacity) return 0;
  const int filled = snd_pcm_poll_descriptors(pcm_, fds, static_cast<unsigned>(count));
  return filled > 0 ? filled : 0;
}

V4l2SoundSource::ReadResult AlsaSound::Read(pollfd* fds, int count, uint8_t* buffer,
                                            uint32_t bytes) {
  if (pcm_ == nullptr) return {ReadStatus::kFailed, 0};
  if (count > 0 && fds != nullptr) {
    unsigned short events = 0;
    // Plugins (pulse among them) speak through their own descriptors; ALSA
    // says what their revents mean for the stream.
    if (snd_pcm_poll_descriptors_revents(pcm_, fds, static_cast<unsigned>(count), &events) >= 0 &&
        (events & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) == 0) {
      return {ReadStatus::kNothing, 0};
    }
  }
  const snd_pcm_uframes_t frames = bytes / frameBytes_;
  if (buffer == nullptr || frames == 0) return {ReadStatus::kNothing, 0};
  const snd_pcm_sframes_t read = snd_pcm_readi(pcm_, buffer, frames);
  if (read > 0) {
    return {ReadStatus::kData, static_cast<uint32_t>(read) * frameBytes_};
  }
  if (read == 0 || read == -EAGAIN) return {ReadStatus::kNothing, 0};
  if (read == -EPIPE || read == -ESTRPIPE || read == -EINTR) {
    if (read == -EPIPE) ++overruns_;
    if (snd_pcm_recover(pcm_, static_cast<int>(read), 1) < 0) return {ReadStatus::kFailed, 0};
    if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED && snd_pcm_start(pcm_) < 0) {
      return {ReadStatus::kFailed, 0};
    }
    return {ReadStatus::kNothing, 0};
  }
  return {ReadStatus::kFailed, 0};
}

}  // namespace kp
