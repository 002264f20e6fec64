// The sound that goes with a V4L2 camera, behind a small seam: ALSA
// (AlsaSound.h) on a machine, a scripted fake (V4l2FakeSound.h) in tests.
//
// Threads: Probe runs on the thread of the capture window that connects the
// camera; Start, PollDescriptors, Read and Stop on that window's capture
// thread, between StartStream and StopStream.
//
// Sound is 16-bit PCM, interleaved. Read never blocks: the camera polls the
// source's descriptors together with the video node's and reads when they
// say so.
#pragma once

#include <poll.h>

#include <cstdint>

#include "platform/capwindow/CaptureDriver.h"

namespace kp {

class KP_API V4l2SoundSource {
 public:
  // A source never needs more descriptors than this; more count as a
  // failed start.
  static constexpr int kMaxPollDescriptors = 8;

  virtual ~V4l2SoundSource();

  // Opens the capture device briefly and answers the format it gives, with
  // bufferBytes for 100 ms; channels 0 when there is no capture device.
  virtual CaptureSoundFormat Probe() = 0;
  // Opens the device and starts capturing in exactly this format (one that
  // Probe answered); false when that is not possible now.
  virtual bool Start(const CaptureSoundFormat& format) = 0;
  virtual void Stop() = 0;

  // Fills at most `capacity` descriptors to poll while started; answers how
  // many.
  virtual int PollDescriptors(pollfd* fds, int capacity) = 0;

  enum class ReadStatus { kData, kNothing, kFailed };
  struct ReadResult {
    ReadStatus status = ReadStatus::kNothing;
    uint32_t bytes = 0;  // whole frames written into the buffer
  };
  // After a poll of the descriptors PollDescriptors gave (`fds`, with their
  // revents): reads what is there, at most `bytes`, without blocking. An
  // overrun is recovered and reads on; kFailed means the device is gone
  // for this stream.
  virtual ReadResult Read(pollfd* fds, int count, uint8_t* buffer, uint32_t bytes) = 0;
};

}  // namespace kp
