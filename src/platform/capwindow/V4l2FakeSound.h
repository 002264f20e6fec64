// A scripted sound source for tests of the V4L2 camera's sound path. The
// test chooses the format Probe answers (none by default) and hands in the
// sound bytes to deliver; its descriptor (an eventfd) is readable while
// bytes wait, so that it wakes the camera's poll as a sound card does.
//
// All members may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/capwindow/V4l2SoundSource.h"
#include "platform/sync/Mutex.h"

namespace kp {

class KP_API V4l2FakeSound : public V4l2SoundSource {
 public:
  V4l2FakeSound();
  ~V4l2FakeSound() override;
  V4l2FakeSound(const V4l2FakeSound&) = delete;
  V4l2FakeSound& operator=(const V4l2FakeSound&) = delete;

  // What Probe answers from now on; channels 0 is a machine without a
  // capture device.
  void SetProbedFormat(CaptureSoundFormat format);
  // Bytes the device captured; they wait until read. Reads hand out at most
  // `chunk` bytes at a time (0: as many as asked), as a device delivers a
  // period at a time.
  void Deliver(std::vector<uint8_t> bytes);
  void SetReadChunk(uint32_t chunk);
  // The next read reports an overrun that the source recovers from (it
  // reads nothing that time); FailReads makes every later read fail.
  void Overrun();
  void FailReads();
  // Start answers false from now on, as a busy device does.
  void RefuseStarts();

  int ProbeCount() const;
  int StartCount() const;
  int StopCount() const;
  bool Started() const;
  uint64_t OverrunsRecovered() const;
  CaptureSoundFormat StartedFormat() const;

  CaptureSoundFormat Probe() override;
  bool Start(const CaptureSoundFormat& format) override;
  void Stop() override;
  int PollDescriptors(pollfd* fds, int capacity) override;
  ReadResult Read(pollfd* fds, int count, uint8_t* buffer, uint32_t bytes) override;

 private:
  uint32_t FrameBytes() const REQUIRES(mutex_);
  void UpdateReadiness() REQUIRES(mutex_);

  const int eventFd_;
  mutable Mutex mutex_{kV4l2FakeSoundLockLevel};
  CaptureSoundFormat probed_ GUARDED_BY(mutex_);
  CaptureSoundFormat started_ GUARDED_BY(mutex_);
  std::deque<uint8_t> pending_ GUARDED_BY(mutex_);
  uint32_t chunk_ GUARDED_BY(mutex_) = 0;
  bool overrunNext_ GUARDED_BY(mutex_) = false;
  bool failReads_ GUARDED_BY(mutex_) = false;
  bool refuseStarts_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;
  bool signalled_ GUARDED_BY(mutex_) = false;
  int probes_ GUARDED_BY(mutex_) = 0;
  int starts_ GUARDED_BY(mutex_) = 0;
  int stops_ GUARDED_BY(mutex_) = 0;
  uint64_t overruns_ GUARDED_BY(mutex_) = 0;
};

}  // namespace kp
