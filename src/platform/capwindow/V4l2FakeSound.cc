/*
 * Plays a sound card from memory: a test pushes bytes and failures in, and the capture side starts
 * the source, polls its descriptor and reads whole frames back out. The script setters, the
 * counters and the source calls share one mutex. Calls that change whether a read has something to
 * report end by bringing the eventfd in line with that state. Bytes may be delivered before Start,
 * but the descriptor turns readable and Read answers data only while the source runs.
 */
#include "platform/capwindow/V4l2FakeSound.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

namespace kp {

V4l2FakeSound::V4l2FakeSound() : eventFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

V4l2FakeSound::~V4l2FakeSound() {
  if (eventFd_ >= 0) ::close(eventFd_);
}

uint32_t V4l2FakeSound::FrameBytes() const {
  // 16-bit stereo gives 2 * (16 / 8) = 4. The floor of 1 keeps the modulo in Read from dividing by
  // zero when the format has no channels or fewer than 8 bits.
  return std::max<uint32_t>(
      1, static_cast<uint32_t>(started_.channels) * (started_.bitsPerSample / 8));
}

void V4l2FakeSound::UpdateReadiness() {
  // Less than one frame is nothing to read yet, as on a sound card.
  const bool ready = running_ && (pending_.size() >= FrameBytes() || overrunNext_ || failReads_);
  // signalled_ remembers whether the eventfd holds a count, so it is written once per change to
  // ready and drained once per change back. It changes only when the system call succeeded, so a
  // failed one is tried again at the next update.
  if (ready == signalled_ || eventFd_ < 0) return;
  if (ready) {
    const uint64_t one = 1;
    if (::write(eventFd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) signalled_ = true;
  } else {
    uint64_t value = 0;
    if (::read(eventFd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      signalled_ = false;
    }
  }
}

void V4l2FakeSound::SetProbedFormat(CaptureSoundFormat format) {
  MutexLock lock(mutex_);
  probed_ = format;
}

void V4l2FakeSound::Deliver(std::vector<uint8_t> bytes) {
  MutexLock lock(mutex_);
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  UpdateReadiness();
}

void V4l2FakeSound::SetReadChunk(uint32_t chunk) {
  MutexLock lock(mutex_);
  chunk_ = chunk;
}

void V4l2FakeSound::Overrun() {
  MutexLock lock(mutex_);
  overrunNext_ = true;
  UpdateReadiness();
}

void V4l2FakeSound::FailReads() {
  MutexLock lock(mutex_);
  failReads_ = true;
  UpdateReadiness();
}

void V4l2FakeSound::RefuseStarts() {
  MutexLock lock(mutex_);
  refuseStarts_ = true;
}

int V4l2FakeSound::ProbeCount() const {
  MutexLock lock(mutex_);
  return probes_;
}

int V4l2FakeSound::StartCount() const {
  MutexLock lock(mutex_);
  return starts_;
}

int V4l2FakeSound::StopCount() const {
  MutexLock lock(mutex_);
  return stops_;
}

bool V4l2FakeSound::Started() const {
  MutexLock lock(mutex_);
  return running_;
}

uint64_t V4l2FakeSound::OverrunsRecovered() const {
  MutexLock lock(mutex_);
  return overruns_;
}

CaptureSoundFormat V4l2FakeSound::StartedFormat() const {
  MutexLock lock(mutex_);
  return started_;
}

CaptureSoundFormat V4l2FakeSound::Probe() {
  MutexLock lock(mutex_);
  ++probes_;
  return probed_;
}

bool V4l2FakeSound::Start(const CaptureSoundFormat& format) {
  MutexLock lock(mutex_);
  // A refused start changes nothing: the count, the format and a running state stay as they were.
  if (refuseStarts_ || probed_.channels == 0 || eventFd_ < 0) return false;
  ++starts_;
  running_ = true;
  started_ = format;
  UpdateReadiness();
  return true;
}

void V4l2FakeSound::Stop() {
  MutexLock lock(mutex_);
  // Stopping twice counts once. Unread bytes stay in pending_ and can be read after the next
  // Start.
  if (!running_) return;
  ++stops_;
  running_ = false;
  UpdateReadiness();
}

int V4l2FakeSound::PollDescriptors(pollfd* fds, int capacity) {
  MutexLock lock(mutex_);
  if (!running_ || fds == nullptr || capacity < 1) return 0;
  fds[0] = pollfd{eventFd_, POLLIN, 0};
  return 1;
}

V4l2SoundSource::ReadResult V4l2FakeSound::Read(pollfd* fds, int count, uint8_t* buffer,
                                                uint32_t bytes) {
  MutexLock lock(mutex_);
  if (!running_ || failReads_) return {ReadStatus::kFailed, 0};
  // The overrun is used up here and leaves the pending bytes alone, so the next read can deliver
  // them.
  if (overrunNext_) {
    overrunNext_ = false;
    ++overruns_;
    UpdateReadiness();
    return {ReadStatus::kNothing, 0};
  }
  // Whole frames only, as ALSA hands them out.
  const uint32_t frameBytes = FrameBytes();
  uint32_t take = std::min<uint64_t>(bytes, pending_.size());
  if (chunk_ != 0) take = std::min(take, chunk_);
  // With 4-byte frames, 10 bytes pending and a chunk of 7, take goes from 10 to 7 to 4. A chunk
  // smaller than one frame rounds down to 0 and reads nothing.
  take -= take % frameBytes;
  if (buffer == nullptr || take == 0) return {ReadStatus::kNothing, 0};
  std::copy_n(pending_.begin(), take, buffer);
  pending_.erase(pending_.begin(), pending_.begin() + take);
  UpdateReadiness();
  return {ReadStatus::kData, take};
}

}  // namespace kp
