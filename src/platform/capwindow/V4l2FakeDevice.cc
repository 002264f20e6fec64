/*
 * Plays a V4L2 capture node in memory: a test scripts formats, frames and failures, and the code
 * under test drives the node through handles that behave like open descriptors. Handle calls land
 * in the node's Handle methods, which take the mutex, record the call, change the shared state and
 * then refresh an eventfd, so that a real poll wakes when a frame or failure is due. Streaming
 * follows the kernel's order: set the format, request buffers, map and queue them, start, dequeue,
 * and on the way out stop, unmap and release. Breaches such as leaving buffers mapped are
 * collected as violations for the test to read.
 */
#include "platform/capwindow/V4l2FakeDevice.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kp {
namespace {

// Caps what a driver may ask for in REQBUFS; a count set with SetGrantedBuffers is not held to it.
constexpr uint32_t kMostBuffers = 32;

// Buffer offsets far enough apart that no mapping could reach the next.
constexpr int64_t kOffsetStep = int64_t{1} << 24;

// Decides how Adjust computes the row length and the image size of a format.
enum class Layout { kPacked, kPlanar420, kCompressed };

struct FakeLayout {
  Layout layout;
  uint32_t bytesPerPixel;  // packed formats
};

FakeLayout LayoutOf(uint32_t pixelFormat) {
  switch (pixelFormat) {
    case V4L2_PIX_FMT_BGR24:
    case V4L2_PIX_FMT_RGB24: return {Layout::kPacked, 3};
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_YVYU:
    case V4L2_PIX_FMT_RGB565: return {Layout::kPacked, 2};
    case V4L2_PIX_FMT_BGR32:
    case V4L2_PIX_FMT_RGB32: return {Layout::kPacked, 4};
    case V4L2_PIX_FMT_GREY: return {Layout::kPacked, 1};
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_YVU420: return {Layout::kPlanar420, 1};
    // A format not listed above is treated as compressed, so it has no row length and ENUM_FMT
    // flags it V4L2_FMT_FLAG_COMPRESSED. A new raw format must be added here to get proper sizes.
    default: return {Layout::kCompressed, 0};
  }
}

// Gives the text under which a request appears in the call list, which tests compare against.
// Being named here does not mean the node answers a request: G_PRIORITY has a name, yet Dispatch
// fails it with ENOTTY.
std::string RequestName(unsigned long request) {
  switch (request) {
    case VIDIOC_QUERYCAP: return "QUERYCAP";
    case VIDIOC_ENUM_FMT: return "ENUM_FMT";
    case VIDIOC_ENUM_FRAMESIZES: return "ENUM_FRAMESIZES";
    case VIDIOC_G_FMT: return "G_FMT";
    case VIDIOC_S_FMT: return "S_FMT";
    case VIDIOC_TRY_FMT: return "TRY_FMT";
    case VIDIOC_G_PARM: return "G_PARM";
    case VIDIOC_S_PRIORITY: return "S_PRIORITY";
    case VIDIOC_G_PRIORITY: return "G_PRIORITY";
    case VIDIOC_REQBUFS: return "REQBUFS";
    case VIDIOC_QUERYBUF: return "QUERYBUF";
    case VIDIOC_QBUF: return "QBUF";
    case VIDIOC_DQBUF: return "DQBUF";
    case VIDIOC_STREAMON: return "STREAMON";
    case VIDIOC_STREAMOFF: return "STREAMOFF";
    default: {
      char name[32];
      std::snprintf(name, sizeof name, "0x%lx", request);
      return name;
    }
  }
}

void CopyName(const std::string& text, __u8* field, size_t size) {
  std::memset(field, 0, size);
  // Copies at most size - 1 bytes, so the zero fill leaves a terminator. In the 16-byte driver
  // field a name of 20 characters keeps its first 15.
  std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// The step of a range, where a step of 0 (which some drivers report) means
// any size.
uint32_t StepOf(uint32_t step) { return step == 0 ? 1 : step; }

// Clamps to the range, then rounds to the nearest step counted from the least value, not from
// zero. With 160 to 1920 in steps of 16, a wish of 645 gives (485 + 8) / 16 = 30 steps, so 160 +
// 480 = 640.
uint32_t FitToRange(uint32_t wanted, uint32_t least, uint32_t most, uint32_t step) {
  if (wanted <= least) return least;
  if (wanted >= most) return most;
  const uint32_t steps = (wanted - least + StepOf(step) / 2) / StepOf(step);
  // The top of a range need not lie on a step, so rounding up could pass it without this limit.
  return std::min(most, least + steps * StepOf(step));
}

// One open descriptor on the node. Several handles may share a node, and the id lets the node tell
// which of them owns the buffer queue or the recording priority. The shared pointer keeps the node
// alive until its last handle is gone, and destroying a handle is what closes it.
class FakeHandle : public V4l2Device {
 public:
  FakeHandle(std::shared_ptr<V4l2FakeDevice> node, int id) : node_(std::move(node)), id_(id) {}
  ~FakeHandle() override { node_->HandleClose(id_); }

  int Fd() const override { return node_->Fd(); }
  int Ioctl(unsigned long request, void* argument) override {
    return node_->HandleIoctl(id_, request, argument);
  }
  void* Mmap(size_t length, int protection, int flags, int64_t offset) override {
    // Mapping and unmapping pass no id, because the node keeps its mappings per buffer and not per
    // handle.
    return node_->HandleMmap(length, protection, flags, offset);
  }
  int Munmap(void* address, size_t length) override { return node_->HandleMunmap(address, length); }
  int Poll(pollfd* fds, nfds_t count, int timeoutMs) override {
    return node_->HandlePoll(fds, count, timeoutMs);
  }
  ssize_t Read(void* buffer, size_t length) override {
    return node_->HandleRead(id_, buffer, length);
  }

 private:
  const std::shared_ptr<V4l2FakeDevice> node_;
  const int id_;
};

}  // namespace

V4l2FakeFormat V4l2FakeFormat::Discrete(uint32_t pixelFormat,
                                        std::vector<std::pair<uint32_t, uint32_t>> sizes) {
  V4l2FakeFormat format;
  format.pixelFormat = pixelFormat;
  format.kind = Sizes::kDiscrete;
  format.discrete = std::move(sizes);
  return format;
}

V4l2FakeFormat V4l2FakeFormat::Stepwise(uint32_t pixelFormat, v4l2_frmsize_stepwise range) {
  V4l2FakeFormat format;
  format.pixelFormat = pixelFormat;
  format.kind = Sizes::kStepwise;
  format.range = range;
  return format;
}

V4l2FakeFormat V4l2FakeFormat::Continuous(uint32_t pixelFormat, v4l2_frmsize_stepwise range) {
  V4l2FakeFormat format = Stepwise(pixelFormat, range);
  format.kind = Sizes::kContinuous;
  // Continuous means that any size in the range will do, so whatever steps the caller passed are
  // replaced by 1.
  format.range.step_width = 1;
  format.range.step_height = 1;
  return format;
}

V4l2FakeDevice::V4l2FakeDevice(V4l2FakeIdentity identity, std::vector<V4l2FakeFormat> formats)
    : identity_(std::move(identity)),
      formats_(std::move(formats)),
      eventFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  MutexLock lock(mutex_);
  if (!formats_.empty()) {
    v4l2_pix_format first{};
    first.pixelformat = formats_.front().pixelFormat;
    // A node starts out with a format already set, as a real one does. The wish here is 0x0, so a
    // range yields its smallest size and a discrete list the size nearest to zero.
    current_ = Adjust(first);
  }
}

V4l2FakeDevice::~V4l2FakeDevice() {
  if (eventFd_ >= 0) ::close(eventFd_);
}

std::unique_ptr<V4l2Device> V4l2FakeDevice::Open() {
  MutexLock lock(mutex_);
  Record("OPEN");
  if (unplugged_ || eventFd_ < 0) {
    errno = ENODEV;
    return nullptr;
  }
  ++openHandles_;
  // shared_from_this requires that the node itself is held by a shared_ptr; a node on the stack
  // cannot be opened. Ids are not reused, so a closed handle's id cannot be mistaken for a later
  // one.
  return std::make_unique<FakeHandle>(shared_from_this(), nextHandle_++);
}

// --- Script ---

void V4l2FakeDevice::SetFramePeriod(uint32_t numerator, uint32_t denominator) {
  MutexLock lock(mutex_);
  periodNumerator_ = numerator;
  periodDenominator_ = denominator;
}

// Takes effect at the next REQBUFS, leaving existing buffers as they are. Zero means the current
// format's image size.
void V4l2FakeDevice::SetBufferLength(uint32_t length) {
  MutexLock lock(mutex_);
  bufferLength_ = length;
}

// Makes REQBUFS grant this many buffers whatever was asked, fewer or more, so that a driver's
// handling of the returned count can be tested. Zero grants the wish, up to kMostBuffers.
void V4l2FakeDevice::SetGrantedBuffers(uint32_t count) {
  MutexLock lock(mutex_);
  grantedBuffers_ = count;
}

// Frames wait in order and each is used up by one dequeue or read. They may be queued before
// streaming starts and survive a stop. Without bytesUsed, a dequeue reports the frame's own size.
void V4l2FakeDevice::QueueFrame(std::vector<uint8_t> bytes, std::optional<uint32_t> bytesUsed,
                                uint32_t flags) {
  MutexLock lock(mutex_);
  frames_.push_back(Frame{std::move(bytes), bytesUsed, flags});
  UpdateReadiness();
}

// The error stays: dequeues on a running stream keep failing with it until another value is set,
// and 0 ends it. Waiting frames are kept meanwhile.
void V4l2FakeDevice::FailDequeue(int error) {
  MutexLock lock(mutex_);
  dequeueError_ = error;
  UpdateReadiness();
}

void V4l2FakeDevice::Unplug() {
  MutexLock lock(mutex_);
  // From here on opening, mapping, reading and the ioctls fail with ENODEV, while unmapping and
  // closing still work so that a driver can clean up.
  unplugged_ = true;
  UpdateReadiness();
}

void V4l2FakeDevice::InterruptNext(unsigned long request, int times) {
  MutexLock lock(mutex_);
  // Replaces what is left of an earlier count for the same request instead of adding to it.
  interrupts_[request] = times;
}

void V4l2FakeDevice::InterruptPolls(int times) {
  MutexLock lock(mutex_);
  pollInterrupts_ = times;
}

// --- What happened ---

std::vector<std::string> V4l2FakeDevice::Calls() const {
  MutexLock lock(mutex_);
  return calls_;
}

void V4l2FakeDevice::ClearCalls() {
  MutexLock lock(mutex_);
  calls_.clear();
}

std::vector<std::string> V4l2FakeDevice::Violations() const {
  MutexLock lock(mutex_);
  return violations_;
}

size_t V4l2FakeDevice::LiveMappings() const {
  MutexLock lock(mutex_);
  return mappings_.size();
}

int V4l2FakeDevice::OpenHandles() const {
  MutexLock lock(mutex_);
  return openHandles_;
}

bool V4l2FakeDevice::Streaming() const {
  MutexLock lock(mutex_);
  return streaming_;
}

size_t V4l2FakeDevice::BufferCount() const {
  MutexLock lock(mutex_);
  return buffers_.size();
}

size_t V4l2FakeDevice::PendingFrames() const {
  MutexLock lock(mutex_);
  return frames_.size();
}

int V4l2FakeDevice::PollCount() const {
  MutexLock lock(mutex_);
  return polls_;
}

v4l2_pix_format V4l2FakeDevice::CurrentFormat() const {
  MutexLock lock(mutex_);
  return current_;
}

// --- The node ---

const V4l2FakeFormat& V4l2FakeDevice::FormatFor(uint32_t pixelFormat) const {
  for (const V4l2FakeFormat& format : formats_) {
    if (format.pixelFormat == pixelFormat) return format;
  }
  // As drivers do, a format the node does not have becomes its first.
  return formats_.front();
}

// What TRY_FMT makes of a wish: the nearest size the format offers, with the
// row length and image size the node will deliver.
v4l2_pix_format V4l2FakeDevice::Adjust(const v4l2_pix_format& wanted) const {
  v4l2_pix_format result{};
  if (formats_.empty()) return result;
  const V4l2FakeFormat& format = FormatFor(wanted.pixelformat);
  result.pixelformat = format.pixelFormat;
  uint32_t width = wanted.width;
  uint32_t height = wanted.height;
  if (format.kind == V4l2FakeFormat::Sizes::kDiscrete) {
    // The nearest size has the least squared distance. A wish of 800x600 is 160² + 120² = 40000
    // from 640x480 and 480² + 120² = 244800 from 1280x720, so it becomes 640x480. On a tie the
    // size listed first wins.
    uint64_t best = UINT64_MAX;
    for (const auto& [w, h] : format.discrete) {
      // Signed 64-bit differences, because an offered size below the wish would wrap around in
      // unsigned arithmetic.
      const int64_t dw = int64_t{w} - wanted.width;
      const int64_t dh = int64_t{h} - wanted.height;
      const uint64_t distance = static_cast<uint64_t>(dw * dw + dh * dh);
      if (distance < best) {
        best = distance;
        width = w;
        height = h;
      }
    }
  } else {
    width = FitToRange(wanted.width, format.range.min_width, format.range.max_width,
                       format.range.step_width);
    height = FitToRange(wanted.height, format.range.min_height, format.range.max_height,
                        format.range.step_height);
  }
  result.width = width;
  result.height = height;
  result.field = V4L2_FIELD_NONE;
  result.colorspace = V4L2_COLORSPACE_SRGB;
  const FakeLayout layout = LayoutOf(format.pixelFormat);
  switch (layout.layout) {
    case Layout::kPacked:
      // Padding is added in bytes, not pixels. YUYV at 640x480 without padding has rows of 640 * 2
      // = 1280 bytes and an image of 614400.
      result.bytesperline = width * layout.bytesPerPixel + format.rowPadding;
      result.sizeimage = result.bytesperline * height;
      break;
    case Layout::kPlanar420:
      result.bytesperline = width + format.rowPadding;
      // The full-size luma plane is followed by chroma at half its size: 640x480 without padding
      // needs 307200 * 3 / 2 = 460800 bytes.
      result.sizeimage = result.bytesperline * height * 3 / 2;
      break;
    case Layout::kCompressed:
      result.bytesperline = 0;
      // Compressed frames vary in length, so this is only room for one, at two bytes a pixel.
      result.sizeimage = width * height * 2;
      break;
  }
  return result;
}

void V4l2FakeDevice::Record(std::string call) { calls_.push_back(std::move(call)); }

void V4l2FakeDevice::Violate(std::string what) { violations_.push_back(std::move(what)); }

// Brings the eventfd in line with the state. It must run, with the mutex held, after a change to
// frames, buffers, streaming, errors or the plug; otherwise a poll would sleep through a frame or
// wake for nothing.
void V4l2FakeDevice::UpdateReadiness() {
  bool anyQueued = false;
  for (const Buffer& buffer : buffers_) anyQueued = anyQueued || buffer.queued;
  // Reading is possible only while no handle owns the buffer queue, the same condition HandleRead
  // checks.
  const bool readMode = queueOwner_ == 0 && (identity_.deviceCaps & V4L2_CAP_READWRITE) != 0;
  // Unplugging and a scripted error count as ready too, so that a waiting driver wakes and meets
  // the failure in its next call. A waiting frame alone is not enough for streaming: a buffer must
  // be queued to receive it.
  const bool ready = unplugged_ || (dequeueError_ != 0 && streaming_) ||
                     (streaming_ && anyQueued && !frames_.empty()) ||
                     (readMode && !frames_.empty());
  // Writing only on a change keeps the counter at 0 or 1, so a single read below is enough to
  // clear it.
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

int V4l2FakeDevice::HandleIoctl(int handle, unsigned long request, void* argument) {
  MutexLock lock(mutex_);
  // A scripted interruption comes before Dispatch, so the request has no effect and a retry starts
  // afresh. Two interruptions of DQBUF leave "EINTR DQBUF" twice in the call list, then "DQBUF"
  // when the retry gets through.
  auto interrupt = interrupts_.find(request);
  if (interrupt != interrupts_.end() && interrupt->second > 0) {
    --interrupt->second;
    Record("EINTR " + RequestName(request));
    errno = EINTR;
    return -1;
  }
  const int result = Dispatch(handle, request, argument);
  UpdateReadiness();
  return result;
}

int V4l2FakeDevice::Dispatch(int handle, unsigned long request, void* argument) {
  const auto fail = [](int error) {
    errno = error;
    return -1;
  };
  // REQBUFS is left to RequestBuffers, which records it with its count; recording it here as well
  // would list the call twice.
  if (request != VIDIOC_REQBUFS) Record(RequestName(request));
  if (argument == nullptr) return fail(EFAULT);
  if (unplugged_) return fail(ENODEV);
  switch (request) {
    case VIDIOC_QUERYCAP: {
      auto& cap = *static_cast<v4l2_capability*>(argument);
      std::memset(&cap, 0, sizeof cap);
      CopyName(identity_.driver, cap.driver, sizeof cap.driver);
      CopyName(identity_.card, cap.card, sizeof cap.card);
      CopyName(identity_.busInfo, cap.bus_info, sizeof cap.bus_info);
      cap.version = identity_.version;
      cap.capabilities = identity_.capabilities;
      cap.device_caps = identity_.deviceCaps;
      return 0;
    }
    case VIDIOC_ENUM_FMT: {
      auto& description = *static_cast<v4l2_fmtdesc*>(argument);
      // A driver lists formats by raising the index from 0 until this EINVAL tells it that the
      // list has ended.
      if (description.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || description.index >= formats_.size()) {
        return fail(EINVAL);
      }
      // The index is saved first because clearing the struct would wipe it.
      const uint32_t index = description.index;
      std::memset(&description, 0, sizeof description);
      description.index = index;
      description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      description.pixelformat = formats_[index].pixelFormat;
      if (LayoutOf(description.pixelformat).layout == Layout::kCompressed) {
        description.flags = V4L2_FMT_FLAG_COMPRESSED;
      }
      std::snprintf(reinterpret_cast<char*>(description.description),
                    sizeof description.description, "Fake %u", index);
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto& size = *static_cast<v4l2_frmsizeenum*>(argument);
      const V4l2FakeFormat* format = nullptr;
      for (const V4l2FakeFormat& candidate : formats_) {
        if (candidate.pixelFormat == size.pixel_format) format = &candidate;
      }
      if (format == nullptr) return fail(EINVAL);
      // ENOTTY plays a driver that does not implement this request, which a caller can tell from
      // the EINVAL that ends a list.
      if (!format->listsSizes) return fail(ENOTTY);
      std::memset(size.reserved, 0, sizeof size.reserved);
      if (format->kind == V4l2FakeFormat::Sizes::kDiscrete) {
        if (size.index >= format->discrete.size()) return fail(EINVAL);
        size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size.discrete.width = format->discrete[size.index].first;
        size.discrete.height = format->discrete[size.index].second;
        return 0;
      }
      // A range is described by a single entry, so index 1 already ends the list.
      if (size.index != 0) return fail(EINVAL);
      size.type = format->kind == V4l2FakeFormat::Sizes::kStepwise ? V4L2_FRMSIZE_TYPE_STEPWISE
                                                                   : V4L2_FRMSIZE_TYPE_CONTINUOUS;
      size.stepwise = format->range;
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto& format = *static_cast<v4l2_format*>(argument);
      if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      format.fmt.pix = current_;
      return 0;
    }
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
      auto& format = *static_cast<v4l2_format*>(argument);
      if (format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || formats_.empty()) return fail(EINVAL);
      // The buffers were sized for the current format, so it may not change until REQBUFS 0 frees
      // them. TRY_FMT changes nothing and stays allowed.
      if (request == VIDIOC_S_FMT && !buffers_.empty()) return fail(EBUSY);
      format.fmt.pix = Adjust(format.fmt.pix);
      if (request == VIDIOC_S_FMT) current_ = format.fmt.pix;
      return 0;
    }
    case VIDIOC_G_PARM: {
      auto& parameters = *static_cast<v4l2_streamparm*>(argument);
      if (parameters.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || periodNumerator_ == 0 ||
          periodDenominator_ == 0) {
        return fail(EINVAL);
      }
      std::memset(&parameters.parm, 0, sizeof parameters.parm);
      parameters.parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
      parameters.parm.capture.timeperframe.numerator = periodNumerator_;
      parameters.parm.capture.timeperframe.denominator = periodDenominator_;
      return 0;
    }
    case VIDIOC_S_PRIORITY: {
      const auto priority = *static_cast<const uint32_t*>(argument);
      if (priority == V4L2_PRIORITY_RECORD) {
        // One handle at a time can hold the recording priority, and 0 means that none does. The
        // holder gives it up by setting another priority or by closing; asking for it again is
        // harmless.
        if (priorityOwner_ != 0 && priorityOwner_ != handle) return fail(EBUSY);
        priorityOwner_ = handle;
      } else if (priorityOwner_ == handle) {
        priorityOwner_ = 0;
      }
      return 0;
    }
    case VIDIOC_REQBUFS:
      return RequestBuffers(handle, *static_cast<v4l2_requestbuffers*>(argument));
    case VIDIOC_QUERYBUF: {
      auto& buffer = *static_cast<v4l2_buffer*>(argument);
      if (buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer.index >= buffers_.size()) {
        return fail(EINVAL);
      }
      FillBuffer(buffer.index, buffer);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto& buffer = *static_cast<v4l2_buffer*>(argument);
      // Only the handle whose REQBUFS made the buffers may queue them. Without buffers there is no
      // owner, so the answer is EBUSY here too.
      if (queueOwner_ != handle) return fail(EBUSY);
      if (buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer.memory != V4L2_MEMORY_MMAP ||
          buffer.index >= buffers_.size()) {
        return fail(EINVAL);
      }
      if (buffers_[buffer.index].queued) {
        Violate("QBUF of a buffer that is queued already");
        return fail(EINVAL);
      }
      buffers_[buffer.index].queued = true;
      FillBuffer(buffer.index, buffer);
      return 0;
    }
    case VIDIOC_DQBUF: return Dequeue(handle, *static_cast<v4l2_buffer*>(argument));
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF: {
      if (*static_cast<const int*>(argument) != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
      if (queueOwner_ != handle) return fail(EBUSY);
      if (request == VIDIOC_STREAMON) {
        if (buffers_.empty()) return fail(EINVAL);
        streaming_ = true;
      } else {
        // As in the kernel, stopping hands every queued buffer back.
        streaming_ = false;
        for (Buffer& buffer : buffers_) buffer.queued = false;
      }
      return 0;
    }
    default: return fail(ENOTTY);
  }
}

// Allocates the buffers and makes the caller their owner, or frees them when the count is 0.
// Streaming must be stopped and the buffers unmapped first, because a mapping points straight into
// the memory freed here.
int V4l2FakeDevice::RequestBuffers(int handle, v4l2_requestbuffers& request) {
  Record("REQBUFS " + std::to_string(request.count));
  if (request.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request.memory != V4L2_MEMORY_MMAP) {
    errno = EINVAL;
    return -1;
  }
  if ((queueOwner_ != 0 && queueOwner_ != handle) || streaming_) {
    errno = EBUSY;
    return -1;
  }
  if (!mappings_.empty()) {
    // The kernel keeps mapped buffers; a driver must unmap them first.
    Violate("REQBUFS with " + std::to_string(mappings_.size()) + " buffers still mapped");
    errno = EBUSY;
    return -1;
  }
  FreeBuffers();
  if (request.count == 0) {
    // Giving up the queue lets another handle request buffers and makes READ possible again.
    queueOwner_ = 0;
    return 0;
  }
  const uint32_t count =
      grantedBuffers_ != 0 ? grantedBuffers_ : std::min(request.count, kMostBuffers);
  const uint32_t length = bufferLength_ != 0 ? bufferLength_ : current_.sizeimage;
  buffers_.resize(count);
  for (Buffer& buffer : buffers_) buffer.memory.assign(length, 0);
  // The caller must use this count, which may differ from the one it asked for.
  request.count = count;
  queueOwner_ = handle;
  return 0;
}

void V4l2FakeDevice::FillBuffer(size_t index, v4l2_buffer& buffer) const {
  const Buffer& own = buffers_[index];
  buffer.index = static_cast<uint32_t>(index);
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  buffer.length = static_cast<uint32_t>(own.memory.size());
  // The offset is a token that HandleMmap divides back into the index: buffer 3 gets 3 * 16777216
  // = 50331648.
  buffer.m.offset = static_cast<uint32_t>(static_cast<int64_t>(index) * kOffsetStep);
  buffer.flags =
      (own.queued ? V4L2_BUF_FLAG_QUEUED : 0u) | (own.mappings > 0 ? V4L2_BUF_FLAG_MAPPED : 0u);
  buffer.field = V4L2_FIELD_NONE;
}

// Moves the oldest waiting frame into a queued buffer and hands that buffer to the caller. The
// buffer is then no longer queued and receives nothing more until the driver queues it again.
int V4l2FakeDevice::Dequeue(int handle, v4l2_buffer& buffer) {
  if (queueOwner_ != handle) {
    errno = EBUSY;
    return -1;
  }
  if (buffer.type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer.memory != V4L2_MEMORY_MMAP ||
      !streaming_) {
    errno = EINVAL;
    return -1;
  }
  if (dequeueError_ != 0) {
    errno = dequeueError_;
    return -1;
  }
  // Takes the queued buffer with the lowest index, not the one queued longest, so a driver must go
  // by the index it gets back.
  auto queued = std::find_if(buffers_.begin(), buffers_.end(),
                             [](const Buffer& candidate) { return candidate.queued; });
  if (queued == buffers_.end() || frames_.empty()) {
    // Nothing is used up here: the frame or the buffer keeps waiting for its counterpart.
    errno = EAGAIN;
    return -1;
  }
  Frame frame = std::move(frames_.front());
  frames_.pop_front();
  queued->queued = false;
  const size_t index = static_cast<size_t>(queued - buffers_.begin());
  // A frame longer than the buffer is cut, while bytesused below still tells its full or scripted
  // size. A shorter one leaves the rest of the buffer as it was.
  std::memcpy(queued->memory.data(), frame.bytes.data(),
              std::min(frame.bytes.size(), queued->memory.size()));
  FillBuffer(index, buffer);
  buffer.bytesused = frame.bytesUsed ? *frame.bytesUsed : static_cast<uint32_t>(frame.bytes.size());
  // Added after FillBuffer, which assigns the flags anew and would erase these.
  buffer.flags |= V4L2_BUF_FLAG_DONE | frame.flags;
  buffer.sequence = sequence_++;
  return 0;
}

void V4l2FakeDevice::FreeBuffers() {
  buffers_.clear();
  streaming_ = false;
}

// Hands out the buffer's own memory instead of making a real mapping, so what Dequeue copies in
// shows at the address the driver holds.
void* V4l2FakeDevice::HandleMmap(size_t length, int protection, int flags, int64_t offset) {
  MutexLock lock(mutex_);
  Record("MMAP");
  if (unplugged_) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  if ((flags & MAP_SHARED) == 0) {
    Violate("a buffer mapped without MAP_SHARED");
    errno = EINVAL;
    return MAP_FAILED;
  }
  if (offset < 0 || offset % kOffsetStep != 0 ||
      static_cast<uint64_t>(offset / kOffsetStep) >= buffers_.size()) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  const size_t index = static_cast<size_t>(offset / kOffsetStep);
  Buffer& buffer = buffers_[index];
  // A mapping may be shorter than the buffer but not longer; the length given here must be
  // repeated when unmapping.
  if (length == 0 || length > buffer.memory.size()) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  if (buffer.mappings > 0) {
    // One mapping per buffer keeps the bookkeeping exact; a driver needs
    // no more.
    Violate("a buffer mapped twice");
    errno = EINVAL;
    return MAP_FAILED;
  }
  ++buffer.mappings;
  void* address = buffer.memory.data();
  mappings_[address] = Mapping{index, length};
  return address;
}

int V4l2FakeDevice::HandleMunmap(void* address, size_t length) {
  MutexLock lock(mutex_);
  Record("MUNMAP");
  auto mapping = mappings_.find(address);
  // The address must be the one HandleMmap returned and the length must match exactly, so
  // unmapping twice or in part is reported as a violation.
  if (mapping == mappings_.end() || mapping->second.length != length) {
    Violate("munmap of a region that is not mapped");
    errno = EINVAL;
    return -1;
  }
  if (mapping->second.buffer < buffers_.size()) --buffers_[mapping->second.buffer].mappings;
  mappings_.erase(mapping);
  return 0;
}

int V4l2FakeDevice::HandlePoll(pollfd* fds, nfds_t count, int timeoutMs) {
  {
    MutexLock lock(mutex_);
    ++polls_;
    if (pollInterrupts_ > 0) {
      --pollInterrupts_;
      errno = EINTR;
      return -1;
    }
  }
  // The wait itself runs unlocked, so a test may queue a frame meanwhile.
  return ::poll(fds, count, timeoutMs);
}

ssize_t V4l2FakeDevice::HandleRead(int handle, void* buffer, size_t length) {
  MutexLock lock(mutex_);
  Record("READ");
  ssize_t result = -1;
  if (unplugged_) {
    errno = ENODEV;
  } else if ((identity_.deviceCaps & V4L2_CAP_READWRITE) == 0) {
    errno = EINVAL;
  } else if (queueOwner_ != 0) {
    errno = EBUSY;
  } else if (frames_.empty()) {
    errno = EAGAIN;
  } else {
    Frame frame = std::move(frames_.front());
    frames_.pop_front();
    // One read takes one whole frame: reading 60 bytes of a 100-byte frame returns 60 and drops
    // the other 40.
    const size_t count = std::min(length, frame.bytes.size());
    std::memcpy(buffer, frame.bytes.data(), count);
    result = static_cast<ssize_t>(count);
  }
  UpdateReadiness();
  return result;
}

// Runs when a handle is destroyed and gives back what it held: the recording priority, the stream
// and the buffer queue. Other handles keep theirs.
void V4l2FakeDevice::HandleClose(int handle) {
  MutexLock lock(mutex_);
  Record("CLOSE");
  --openHandles_;
  if (priorityOwner_ == handle) priorityOwner_ = 0;
  if (queueOwner_ == handle) {
    streaming_ = false;
    if (!mappings_.empty()) {
      // The memory stays while it is mapped, as the kernel keeps it.
      Violate("closed with " + std::to_string(mappings_.size()) + " buffers still mapped");
    } else {
      FreeBuffers();
    }
    // Ownership ends even if mapped buffers remain. They can still be unmapped, and REQBUFS
    // refuses until they are.
    queueOwner_ = 0;
  }
  UpdateReadiness();
}

// --- The opener ---

void V4l2FakeOpener::Add(std::string path, std::shared_ptr<V4l2FakeDevice> device) {
  MutexLock lock(mutex_);
  nodes_.emplace_back(std::move(path), std::move(device));
}

void V4l2FakeOpener::Remove(const std::string& path) {
  MutexLock lock(mutex_);
  // Only the path disappears from the list. Handles that are open on the node go on working,
  // unlike after Unplug.
  std::erase_if(nodes_, [&](const auto& node) { return node.first == path; });
}

std::vector<std::string> V4l2FakeOpener::Nodes() {
  MutexLock lock(mutex_);
  std::vector<std::string> paths;
  // Paths come back in the order they were added, so a test that wants them by number must add
  // them that way.
  for (const auto& node : nodes_) paths.push_back(node.first);
  return paths;
}

std::unique_ptr<V4l2Device> V4l2FakeOpener::Open(const std::string& path) {
  std::shared_ptr<V4l2FakeDevice> device;
  {
    // The opener's lock covers only the lookup. The copied pointer keeps the node alive if another
    // thread removes it before Open is called, and the two locks are never held together here.
    MutexLock lock(mutex_);
    for (const auto& node : nodes_) {
      if (node.first == path) device = node.second;
    }
  }
  if (!device) {
    errno = ENOENT;
    return nullptr;
  }
  return device->Open();
}

}  // namespace kp
