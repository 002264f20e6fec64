/*
 * Finds the machine's video nodes in /dev and passes calls on an open one straight to the kernel.
 * SystemV4l2Opener hands out an opener whose Nodes lists paths and whose Open turns one into a
 * device that owns its descriptor. Callers go through V4l2Ioctl instead of the device's own Ioctl
 * when a signal must not surface as a failure.
 */
#include "platform/capwindow/V4l2Device.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace kp {
namespace {

// Owns the descriptor from construction until the destructor closes it. Copying is deleted because
// two owners would close the same descriptor twice.
class SystemV4l2Device : public V4l2Device {
 public:
  explicit SystemV4l2Device(int fd) : fd_(fd) {}
  ~SystemV4l2Device() override { ::close(fd_); }
  SystemV4l2Device(const SystemV4l2Device&) = delete;
  SystemV4l2Device& operator=(const SystemV4l2Device&) = delete;

  int Fd() const override { return fd_; }
  int Ioctl(unsigned long request, void* argument) override {
    return ::ioctl(fd_, request, argument);
  }
  void* Mmap(size_t length, int protection, int flags, int64_t offset) override {
    return ::mmap(nullptr, length, protection, flags, fd_, static_cast<off_t>(offset));
  }
  int Munmap(void* address, size_t length) override { return ::munmap(address, length); }
  int Poll(pollfd* fds, nfds_t count, int timeoutMs) override {
    return ::poll(fds, count, timeoutMs);
  }
  ssize_t Read(void* buffer, size_t length) override { return ::read(fd_, buffer, length); }

 private:
  const int fd_;
};

// The number after "video" in a node's name, or -1 for a name that is not
// "video" followed by digits alone.
long NodeNumber(const char* name) {
  static constexpr char kPrefix[] = "video";
  const size_t prefixLength = sizeof kPrefix - 1;
  if (std::char_traits<char>::compare(name, kPrefix, prefixLength) != 0) return -1;
  const char* digits = name + prefixLength;
  if (*digits == '\0') return -1;
  long number = 0;
  for (const char* c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return -1;
    // Kernels number nodes below 256; anything longer is not a video node.
    if (c - digits >= 6) return -1;
    // Builds the number digit by digit: "video10" gives 1, then 1 * 10 + 0 = 10.
    number = number * 10 + (*c - '0');
  }
  return number;
}

class SystemOpener : public V4l2DeviceOpener {
 public:
  std::vector<std::string> Nodes() override {
    std::vector<std::pair<long, std::string>> found;
    DIR* directory = ::opendir("/dev");
    // A /dev that cannot be read counts as a machine without cameras, not as an error.
    if (directory == nullptr) return {};
    while (const dirent* entry = ::readdir(directory)) {
      const long number = NodeNumber(entry->d_name);
      if (number >= 0) found.emplace_back(number, std::string("/dev/") + entry->d_name);
    }
    ::closedir(directory);
    // Pairs compare by number first, so video2 comes before video10, which sorting the paths as
    // text would reverse.
    std::sort(found.begin(), found.end());
    std::vector<std::string> nodes;
    nodes.reserve(found.size());
    for (auto& node : found) nodes.push_back(std::move(node.second));
    return nodes;
  }

  std::unique_ptr<V4l2Device> Open(const std::string& path) override {
    int fd;
    do {
      // O_NONBLOCK makes a dequeue or read with no frame ready fail with EAGAIN instead of
      // waiting, so waiting is left to Poll. O_CLOEXEC keeps the descriptor out of programs this
      // process starts.
      fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return std::make_unique<SystemV4l2Device>(fd);
  }
};

}  // namespace

V4l2Device::~V4l2Device() = default;
V4l2DeviceOpener::~V4l2DeviceOpener() = default;

std::shared_ptr<V4l2DeviceOpener> SystemV4l2Opener() { return std::make_shared<SystemOpener>(); }

int V4l2Ioctl(V4l2Device& device, unsigned long request, void* argument) {
  int result;
  do {
    // Only EINTR is retried; another failure returns at once with errno as the call left it.
    result = device.Ioctl(request, argument);
  } while (result == -1 && errno == EINTR);
  return result;
}

}  // namespace kp
