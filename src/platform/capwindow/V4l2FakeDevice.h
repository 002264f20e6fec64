// A scripted V4L2 capture node that stands in for the kernel below the
// camera driver. It answers the ioctls a capture needs (QUERYCAP, ENUM_FMT,
// ENUM_FRAMESIZES, G/S/TRY_FMT, G_PARM, S_PRIORITY, REQBUFS, QUERYBUF,
// QBUF, DQBUF, STREAMON, STREAMOFF) with the formats and sizes the test
// chose, maps its buffers from its own memory (each exactly as long as the
// buffer, so a read past one is caught by the address sanitizer), hands out
// the frames the test queued, and keeps the rules a kernel keeps: REQBUFS 0
// is refused while buffers are mapped, the queue belongs to the handle that
// allocated it, S_FMT is refused while buffers exist. Every call is
// recorded, and every broken rule lands in Violations().
//
// Its descriptor is an eventfd, readable while a frame can be dequeued, so
// that a poll of it together with real descriptors (the sound's) behaves as
// a poll of a real node does. Other ioctls answer ENOTTY.
//
// All members may be called from any thread.
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/capwindow/V4l2Device.h"
#include "platform/sync/Mutex.h"

namespace kp {

// One pixel format of the fake and the sizes it offers in it.
struct KP_API V4l2FakeFormat {
  enum class Sizes { kDiscrete, kStepwise, kContinuous };

  uint32_t pixelFormat = 0;
  Sizes kind = Sizes::kDiscrete;
  std::vector<std::pair<uint32_t, uint32_t>> discrete;  // width, height
  v4l2_frmsize_stepwise range{};                        // stepwise and continuous
  // False: ENUM_FRAMESIZES answers ENOTTY, as some drivers do, and only
  // TRY_FMT tells which sizes there are.
  bool listsSizes = true;
  // Bytes the fake adds to every row's bytesperline.
  uint32_t rowPadding = 0;

  static V4l2FakeFormat Discrete(uint32_t pixelFormat,
                                 std::vector<std::pair<uint32_t, uint32_t>> sizes);
  static V4l2FakeFormat Stepwise(uint32_t pixelFormat, v4l2_frmsize_stepwise range);
  static V4l2FakeFormat Continuous(uint32_t pixelFormat, v4l2_frmsize_stepwise range);
};

struct V4l2FakeIdentity {
  std::string driver = "vivid";
  std::string card = "Fake Camera";
  std::string busInfo = "platform:fake-0";
  uint32_t version = (6u << 16) | (1u << 8) | 0u;
  // capabilities has V4L2_CAP_DEVICE_CAPS, so device_caps counts.
  uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
  uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
};

class KP_API V4l2FakeDevice : public std::enable_shared_from_this<V4l2FakeDevice> {
 public:
  V4l2FakeDevice(V4l2FakeIdentity identity, std::vector<V4l2FakeFormat> formats);
  ~V4l2FakeDevice();
  V4l2FakeDevice(const V4l2FakeDevice&) = delete;
  V4l2FakeDevice& operator=(const V4l2FakeDevice&) = delete;

  // A handle onto the node, as open(2) gives; null with errno ENODEV once
  // the node is unplugged.
  std::unique_ptr<V4l2Device> Open();

  // --- Script ---
  // What G_PARM answers; a numerator or denominator of 0 makes G_PARM
  // answer EINVAL.
  void SetFramePeriod(uint32_t numerator, uint32_t denominator);
  // Buffers REQBUFS allocates are this long (0: the format's sizeimage).
  void SetBufferLength(uint32_t length);
  // REQBUFS grants this many buffers whatever is asked (0: as asked, at
  // most 32).
  void SetGrantedBuffers(uint32_t count);
  // A frame for the next dequeue: its bytes are copied into the buffer (as
  // many as fit), and bytesused reports `bytesUsed` when given (even one
  // the buffer cannot hold), else the bytes' length.
  void QueueFrame(std::vector<uint8_t> bytes, std::optional<uint32_t> bytesUsed = std::nullopt,
                  uint32_t flags = 0);
  // Every later DQBUF answers this error (0: none).
  void FailDequeue(int error);
  // The device is gone: every ioctl and open answers ENODEV, and the
  // descriptor turns readable so that a waiting poll wakes.
  void Unplug();
  // The next `times` calls of this ioctl, or polls, answer EINTR.
  void InterruptNext(unsigned long request, int times);
  void InterruptPolls(int times);

  // --- What happened ---
  std::vector<std::string> Calls() const;  // "S_FMT", "REQBUFS 4", "MMAP", "MUNMAP", ...
  void ClearCalls();
  std::vector<std::string> Violations() const;
  size_t LiveMappings() const;
  int OpenHandles() const;
  bool Streaming() const;
  size_t BufferCount() const;
  size_t PendingFrames() const;
  int PollCount() const;
  v4l2_pix_format CurrentFormat() const;

  // The handle's side; the handle class lives in the .cc.
  int HandleIoctl(int handle, unsigned long request, void* argument);
  void* HandleMmap(size_t length, int protection, int flags, int64_t offset);
  int HandleMunmap(void* address, size_t length);
  int HandlePoll(pollfd* fds, nfds_t count, int timeoutMs);
  ssize_t HandleRead(int handle, void* buffer, size_t length);
  void HandleClose(int handle);
  int Fd() const { return eventFd_; }

 private:
  struct Buffer {
    std::vector<uint8_t> memory;
    bool queued = false;
    int mappings = 0;
  };
  struct Frame {
    std::vector<uint8_t> bytes;
    std::optional<uint32_t> bytesUsed;
    uint32_t flags = 0;
  };
  struct Mapping {
    size_t buffer;
    size_t length;
  };

  const V4l2FakeFormat& FormatFor(uint32_t pixelFormat) const;
  v4l2_pix_format Adjust(const v4l2_pix_format& wanted) const;
  int Dispatch(int handle, unsigned long request, void* argument) REQUIRES(mutex_);
  int RequestBuffers(int handle, v4l2_requestbuffers& request) REQUIRES(mutex_);
  int Dequeue(int handle, v4l2_buffer& buffer) REQUIRES(mutex_);
  void FillBuffer(size_t index, v4l2_buffer& buffer) const REQUIRES(mutex_);
  void FreeBuffers() REQUIRES(mutex_);
  void UpdateReadiness() REQUIRES(mutex_);
  void Record(std::string call) REQUIRES(mutex_);
  void Violate(std::string what) REQUIRES(mutex_);

  const V4l2FakeIdentity identity_;
  const std::vector<V4l2FakeFormat> formats_;
  const int eventFd_;

  mutable Mutex mutex_{kV4l2FakeDeviceLockLevel};
  v4l2_pix_format current_ GUARDED_BY(mutex_){};
  uint32_t periodNumerator_ GUARDED_BY(mutex_) = 1;
  uint32_t periodDenominator_ GUARDED_BY(mutex_) = 30;
  uint32_t bufferLength_ GUARDED_BY(mutex_) = 0;
  uint32_t grantedBuffers_ GUARDED_BY(mutex_) = 0;
  std::deque<Frame> frames_ GUARDED_BY(mutex_);
  int dequeueError_ GUARDED_BY(mutex_) = 0;
  bool unplugged_ GUARDED_BY(mutex_) = false;
  std::map<unsigned long, int> interrupts_ GUARDED_BY(mutex_);
  int pollInterrupts_ GUARDED_BY(mutex_) = 0;

  int nextHandle_ GUARDED_BY(mutex_) = 1;
  int openHandles_ GUARDED_BY(mutex_) = 0;
  int queueOwner_ GUARDED_BY(mutex_) = 0;     // the handle that allocated buffers
  int priorityOwner_ GUARDED_BY(mutex_) = 0;  // the handle with record priority
  std::vector<Buffer> buffers_ GUARDED_BY(mutex_);
  std::map<const void*, Mapping> mappings_ GUARDED_BY(mutex_);
  bool streaming_ GUARDED_BY(mutex_) = false;
  uint32_t sequence_ GUARDED_BY(mutex_) = 0;
  bool signalled_ GUARDED_BY(mutex_) = false;
  int polls_ GUARDED_BY(mutex_) = 0;
  std::vector<std::string> calls_ GUARDED_BY(mutex_);
  std::vector<std::string> violations_ GUARDED_BY(mutex_);
};

// A set of fake nodes by path, in the order they were added.
class KP_API V4l2FakeOpener : public V4l2DeviceOpener {
 public:
  void Add(std::string path, std::shared_ptr<V4l2FakeDevice> device);
  void Remove(const std::string& path);

  std::vector<std::string> Nodes() override;
  std::unique_ptr<V4l2Device> Open(const std::string& path) override;

 private:
  Mutex mutex_{kV4l2FakeOpenerLockLevel};
  std::vector<std::pair<std::string, std::shared_ptr<V4l2FakeDevice>>> nodes_ GUARDED_BY(mutex_);
};

}  // namespace kp
