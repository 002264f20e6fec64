// The thin seam below the V4L2 camera driver: an open video node answers
// ioctl, mmap, munmap, poll and read as the kernel does (-1 and errno on
// failure, MAP_FAILED for a failed mapping), and closes when it is
// destroyed. The real one goes straight to the system calls; a scripted fake
// (V4l2FakeDevice.h) stands in for the kernel in tests.
//
// A device is used by one thread at a time: the thread of the capture window
// that connected it, or that window's capture thread while it streams.
// An opener may be asked for nodes from any thread.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/Types.h"

namespace kp {

class KP_API V4l2Device {
 public:
  virtual ~V4l2Device();

  // The descriptor that poll watches for this device. It stays valid until
  // the device is destroyed.
  virtual int Fd() const = 0;
  virtual int Ioctl(unsigned long request, void* argument) = 0;
  virtual void* Mmap(size_t length, int protection, int flags, int64_t offset) = 0;
  virtual int Munmap(void* address, size_t length) = 0;
  // Polls `fds`, whose first entry is this device's descriptor; the others
  // (the sound's) are polled with it so that one wait serves both.
  virtual int Poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;
  virtual ssize_t Read(void* buffer, size_t length) = 0;
};

class KP_API V4l2DeviceOpener {
 public:
  virtual ~V4l2DeviceOpener();

  // The video nodes that may be cameras, sorted by their number
  // (/dev/video2 before /dev/video10).
  virtual std::vector<std::string> Nodes() = 0;
  // Opens a node for reading and writing without blocking; null (and errno)
  // when it cannot be opened.
  virtual std::unique_ptr<V4l2Device> Open(const std::string& path) = 0;
};

// The machine's own video nodes, through the system calls.
KP_API std::shared_ptr<V4l2DeviceOpener> SystemV4l2Opener();

// An ioctl that is tried again when a signal interrupts it, as every V4L2
// call must be.
KP_API int V4l2Ioctl(V4l2Device& device, unsigned long request, void* argument);

}  // namespace kp
