/*
 * Captures from Video4Linux2 nodes and hands pictures over as bottom-up 24-bit BGR, with sound
 * from a separate source beside them. FindV4l2Cameras queries the nodes and builds a driver for
 * each usable one; Connect opens the node again and ranks its pixel formats, SetFormat settles a
 * size, StartStream sets up buffers and converter, and WaitForData then yields one event per call
 * until StopStream. Connection state sits behind mutex_, but the streaming calls use stream_
 * without a lock, so they must not overlap one another. A stream marked failed stays failed until
 * it is stopped and started again.
 */
#include "platform/capwindow/V4l2Camera.h"

#include <libv4l-plugin.h>
#include <libv4lconvert.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

namespace kp {
namespace {

// Selects how GeometryOf works out line length and least frame size: interleaved pixels, a luma
// plane followed by quarter-size chroma, or data whose length is unknown until it is decoded.
enum class Layout { kPacked, kPlanar420, kCompressed };

// One row of the table below. A row's position is its rank, so moving a row changes which format
// SetFormat tries first.
struct SourceFormat {
  uint32_t pixelFormat;
  Layout layout;
  uint32_t bytesPerPixel;  // packed formats
  bool evenWidth;          // chroma shared by pixel pairs
  bool evenHeight;         // chroma shared by row pairs
};

// The formats the driver takes a device's frames in, best first: BGR needs
// nothing but the flip, RGB a swap, the YUV formats a cheap conversion, and
// JPEG a decode.
constexpr SourceFormat kSourceFormats[] = {
    {V4L2_PIX_FMT_BGR24, Layout::kPacked, 3, false, false},
    {V4L2_PIX_FMT_RGB24, Layout::kPacked, 3, false, false},
    {V4L2_PIX_FMT_YUYV, Layout::kPacked, 2, true, false},
    {V4L2_PIX_FMT_UYVY, Layout::kPacked, 2, true, false},
    {V4L2_PIX_FMT_YVYU, Layout::kPacked, 2, true, false},
    {V4L2_PIX_FMT_NV12, Layout::kPlanar420, 1, true, true},
    {V4L2_PIX_FMT_YUV420, Layout::kPlanar420, 1, true, true},
    {V4L2_PIX_FMT_YVU420, Layout::kPlanar420, 1, true, true},
    {V4L2_PIX_FMT_MJPEG, Layout::kCompressed, 0, false, false},
    {V4L2_PIX_FMT_JPEG, Layout::kCompressed, 0, false, false},
};

// A driver that lists more than these is broken; the lists stop there.
constexpr uint32_t kMostPixelFormats = 64;
constexpr uint32_t kMostFrameSizes = 512;
// A frame period beyond this (ten seconds) is no camera's.
constexpr uint64_t kLongestFramePeriod = 10'000'000;

// Null means that the format cannot be turned into BGR here. The pointer leads into the table
// itself, which is what lets Preference subtract the table's start from it.
const SourceFormat* FindSourceFormat(uint32_t pixelFormat) {
  for (const SourceFormat& format : kSourceFormats) {
    if (format.pixelFormat == pixelFormat) return &format;
  }
  return nullptr;
}

// Ranks by table position, lower being better: BGR24 is 0, YUYV 2 and MJPEG 8. An unknown format
// gets INT_MAX and so sorts last.
int Preference(uint32_t pixelFormat) {
  const SourceFormat* format = FindSourceFormat(pixelFormat);
  return format == nullptr ? INT_MAX : static_cast<int>(format - kSourceFormats);
}

// libv4lconvert reaches the device only through these, so that it works on
// whatever stands behind the seam.
void* DevInit(int) { return nullptr; }
// Does nothing because the camera's device_ owns the device; the converter only borrows it.
void DevClose(void*) {}
// The first argument is the pointer given to v4lconvert_create_with_dev_ops, handed back by the
// library; the descriptor is ignored in its favour.
int DevIoctl(void* device, int, unsigned long request, void* argument) {
  return V4l2Ioctl(*static_cast<V4l2Device*>(device), request, argument);
}
ssize_t DevRead(void* device, int, void* buffer, size_t length) {
  return static_cast<V4l2Device*>(device)->Read(buffer, length);
}
// Refuses the way write(2) does, with -1 and errno set, since conversion has nothing to write to a
// camera.
ssize_t DevWrite(void*, int, const void*, size_t) {
  errno = EINVAL;
  return -1;
}
// The seven null entries are the structure's reserved slots, which libv4l asks to be null.
const libv4l_dev_ops kDevOps = {DevInit, DevClose, DevIoctl, DevRead, DevWrite, nullptr,
                                nullptr, nullptr,  nullptr,  nullptr, nullptr,  nullptr};

// A fixed-size text field of the kernel's, which need not end in a NUL.
std::string FieldText(const __u8* field, size_t size) {
  const char* text = reinterpret_cast<const char*>(field);
  // strnlen stops at the field's end, so a 16-byte field filled with 16 characters yields all 16
  // and reads nothing beyond them.
  return std::string(text, strnlen(text, size));
}

// A V4L2 driver may adjust a request to the nearest format it has and still report success, so the
// answer has to be compared with what was asked.
bool SameSize(const v4l2_pix_format& a, uint32_t width, uint32_t height, uint32_t pixelFormat) {
  return a.width == width && a.height == height && a.pixelformat == pixelFormat;
}

// Both ends are included. With least 160, most 1920 and step 16, 176 passes (16 is a multiple of
// 16) and 170 does not (10 is left over). The range test comes first so that the unsigned
// subtraction cannot wrap.
bool SizeInRange(uint32_t value, uint32_t least, uint32_t most, uint32_t step) {
  if (value < least || value > most) return false;
  // A step of 0, which some drivers report, means any size in the range.
  return step == 0 || (value - least) % step == 0;
}

// kUnlisted is kept apart from kNo because a device that cannot list its sizes may still accept
// one; SetFormat passes over a format only on kNo.
enum class Offer { kYes, kNo, kUnlisted };

// Compares discrete sizes entry by entry. A stepwise or continuous entry describes the whole range
// at once, so it settles the answer without reading further.
Offer OffersSize(V4l2Device& device, uint32_t pixelFormat, uint32_t width, uint32_t height) {
  for (uint32_t index = 0; index < kMostFrameSizes; ++index) {
    v4l2_frmsizeenum size{};
    size.index = index;
    size.pixel_format = pixelFormat;
    // A refusal at index 0 means that there is no list at all; at a later index it is the normal
    // end of a list that did not hold the size.
    if (V4l2Ioctl(device, VIDIOC_ENUM_FRAMESIZES, &size) != 0) {
      return index == 0 ? Offer::kUnlisted : Offer::kNo;
    }
    switch (size.type) {
      case V4L2_FRMSIZE_TYPE_DISCRETE:
        if (size.discrete.width == width && size.discrete.height == height) return Offer::kYes;
        break;
      case V4L2_FRMSIZE_TYPE_STEPWISE:
      case V4L2_FRMSIZE_TYPE_CONTINUOUS: {
        const v4l2_frmsize_stepwise& range = size.stepwise;
        const bool continuous = size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS;
        return SizeInRange(width, range.min_width, range.max_width,
                           continuous ? 0 : range.step_width) &&
                       SizeInRange(height, range.min_height, range.max_height,
                                   continuous ? 0 : range.step_height)
                   ? Offer::kYes
                   : Offer::kNo;
      }
      default: break;
    }
  }
  return Offer::kNo;
}

// Turns the device's period, a fraction of a second, into microseconds rounded to the nearest:
// 1/30 gives 33333 and 1001/30000 gives 33367. The default stands in when the device does not
// answer or its answer is unusable.
uint32_t ReadFramePeriod(V4l2Device& device) {
  v4l2_streamparm parameters{};
  parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (V4l2Ioctl(device, VIDIOC_G_PARM, &parameters) != 0) {
    return V4l2Camera::kDefaultFramePeriodMicroseconds;
  }
  const v4l2_fract& period = parameters.parm.capture.timeperframe;
  if (period.numerator == 0 || period.denominator == 0) {
    return V4l2Camera::kDefaultFramePeriodMicroseconds;
  }
  // Computed in 64 bits because a 32-bit numerator times a million would overflow. Adding half the
  // denominator does the rounding.
  const uint64_t microseconds =
      (uint64_t{period.numerator} * 1'000'000 + period.denominator / 2) / period.denominator;
  // A tiny fraction can round to zero: 1/3000000 gives (1000000 + 1500000) / 3000000 = 0.
  if (microseconds == 0 || microseconds > kLongestFramePeriod) {
    return V4l2Camera::kDefaultFramePeriodMicroseconds;
  }
  return static_cast<uint32_t>(microseconds);
}

// Only a sound format a capture window can use counts; bufferBytes is
// always 100 ms of it.
CaptureSoundFormat UsableSound(const CaptureSoundFormat& format) {
  // The empty format returned on a mismatch has no channels, which OpenStream takes to mean that
  // there is no sound.
  if (format.channels == 0 || format.channels > 8 || format.bitsPerSample != 16 ||
      format.samplesPerSec < 8000 || format.samplesPerSec > 192000) {
    return {};
  }
  CaptureSoundFormat usable = format;
  // Dividing first keeps a whole number of sample frames: 44100 Hz in stereo gives 4410 x 2 x 2 =
  // 17640 bytes, and 11025 Hz in mono gives 1102 x 2 = 2204.
  usable.bufferBytes = (format.samplesPerSec / 10) * format.channels * 2;
  return usable;
}

// Rounds up, so that 0.2 ms left becomes 1 and the poll does not spin on zero just before the
// deadline. A deadline already past gives 0, not a negative number, which poll would take as a
// wait without end.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

}  // namespace

V4l2SoundSource::~V4l2SoundSource() = default;

std::optional<V4l2NodeInfo> DescribeV4l2Camera(const v4l2_capability& capability,
                                               const std::string& path) {
  // With V4L2_CAP_DEVICE_CAPS set, capabilities speaks for the whole physical device and
  // device_caps for this node alone. Reading the former would let a camera's metadata node pass
  // for a second camera.
  const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) != 0
                            ? capability.device_caps
                            : capability.capabilities;
  if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) return std::nullopt;
  // Frames can be had only by streaming buffers or by read; OpenStream chooses between the two
  // from the caps stored here.
  if ((caps & (V4L2_CAP_STREAMING | V4L2_CAP_READWRITE)) == 0) return std::nullopt;
  V4l2NodeInfo node;
  node.path = path;
  node.driver = FieldText(capability.driver, sizeof capability.driver);
  node.card = FieldText(capability.card, sizeof capability.card);
  node.busInfo = FieldText(capability.bus_info, sizeof capability.bus_info);
  node.version = capability.version;
  node.caps = caps;
  return node;
}

// Opens nodes just long enough to query them: the handle is dropped at the end of each round, and
// Connect opens its own. Nodes that do not open, do not answer or are not cameras are passed over
// and do not count towards kMostV4l2Cameras.
std::vector<std::shared_ptr<CaptureDriver>> FindV4l2Cameras(
    const std::shared_ptr<V4l2DeviceOpener>& opener, const V4l2SoundFactory& sound) {
  std::vector<std::shared_ptr<CaptureDriver>> cameras;
  if (!opener) return cameras;
  for (const std::string& path : opener->Nodes()) {
    if (cameras.size() >= kMostV4l2Cameras) break;
    std::unique_ptr<V4l2Device> device = opener->Open(path);
    if (!device) continue;
    v4l2_capability capability{};
    if (V4l2Ioctl(*device, VIDIOC_QUERYCAP, &capability) != 0) continue;
    std::optional<V4l2NodeInfo> node = DescribeV4l2Camera(capability, path);
    if (!node) continue;
    cameras.push_back(
        std::make_shared<V4l2Camera>(opener, std::move(*node), sound ? sound() : nullptr));
  }
  return cameras;
}

V4l2Camera::V4l2Camera(std::shared_ptr<V4l2DeviceOpener> opener, V4l2NodeInfo node,
                       std::shared_ptr<V4l2SoundSource> sound)
    : opener_(std::move(opener)), node_(std::move(node)), sound_(std::move(sound)) {}

// Stops a stream that is still running and releases the device; without a connection it does
// nothing.
V4l2Camera::~V4l2Camera() { Disconnect(); }

std::string V4l2Camera::ConnectRefusal() const {
  MutexLock lock(mutex_);
  return connectRefusal_;
}

// Falls back from the card's name to the driver's and then to the node's path, so that a device
// which reports no texts can still be told from others.
std::string V4l2Camera::Name() const {
  if (!node_.card.empty()) return node_.card;
  return node_.driver.empty() ? node_.path : node_.driver;
}

// Unpacks the kernel's version number, one byte a part: 0x060102 from the driver "uvcvideo" reads
// "uvcvideo 6.1.2".
std::string V4l2Camera::Version() const {
  char version[32];
  std::snprintf(version, sizeof version, "%u.%u.%u", (node_.version >> 16) & 0xFF,
                (node_.version >> 8) & 0xFF, node_.version & 0xFF);
  return node_.driver.empty() ? std::string(version) : node_.driver + " " + version;
}

// The opened device stays in a local until the last check has passed. A refusal therefore drops
// the handle and changes no member but connectRefusal_.
bool V4l2Camera::Connect() {
  MutexLock lock(mutex_);
  connectRefusal_.clear();
  // Each refusal keeps its reason, with the node and the system's error, for
  // ConnectRefusal; a refusal is never per frame.
  const auto refuse = [this](const char* what, int error) REQUIRES(mutex_) {
    connectRefusal_ = node_.path + " " + what;
    if (error != 0) connectRefusal_ += std::string(": ") + std::strerror(error);
    return false;
  };
  if (connected_) return refuse("is in use by another capture window", 0);
  if (!opener_) return refuse("cannot be opened", 0);
  std::unique_ptr<V4l2Device> device = opener_->Open(node_.path);
  // errno is read here as an argument, before the string work inside refuse could overwrite it.
  if (!device) return refuse("cannot be opened", errno);
  // Node numbers are handed out again after an unplug: the node must still
  // be the camera that was found there.
  v4l2_capability capability{};
  if (V4l2Ioctl(*device, VIDIOC_QUERYCAP, &capability) != 0) {
    return refuse("cannot be queried", errno);
  }
  std::optional<V4l2NodeInfo> now = DescribeV4l2Camera(capability, node_.path);
  if (!now || now->card != node_.card || now->busInfo != node_.busInfo ||
      now->driver != node_.driver) {
    return refuse("is another device now", 0);
  }
  // Record priority belongs to one handle at a time; another capture holds
  // it when this answers EBUSY. Drivers without priorities answer ENOTTY,
  // which leaves the node to whoever opens it.
  uint32_t priority = V4L2_PRIORITY_RECORD;
  if (V4l2Ioctl(*device, VIDIOC_S_PRIORITY, &priority) != 0 && errno == EBUSY) {
    return refuse("is in use by another capture", EBUSY);
  }

  std::vector<uint32_t> formats;
  // The list ends at the first index the device refuses. Formats that cannot be converted and
  // repeated ones are left out, so SetFormat tries a format at most once.
  for (uint32_t index = 0; index < kMostPixelFormats; ++index) {
    v4l2_fmtdesc description{};
    description.index = index;
    description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (V4l2Ioctl(*device, VIDIOC_ENUM_FMT, &description) != 0) break;
    if (FindSourceFormat(description.pixelformat) != nullptr &&
        std::find(formats.begin(), formats.end(), description.pixelformat) == formats.end()) {
      formats.push_back(description.pixelformat);
    }
  }
  if (formats.empty()) {  // nothing this driver can turn into BGR
    return refuse("offers no picture format that can be turned into BGR", 0);
  }
  // SetFormat takes the first format that works, so the order decides: a device that lists MJPEG
  // before YUYV is still tried with YUYV first.
  std::sort(formats.begin(), formats.end(),
            [](uint32_t a, uint32_t b) { return Preference(a) < Preference(b); });

  // The device's format as it stands serves until a size is set.
  v4l2_format current{};
  current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The standing format counts only if it is one of the formats kept above and its geometry is
  // usable. Otherwise StartStream refuses until SetFormat has succeeded.
  formatSet_ =
      V4l2Ioctl(*device, VIDIOC_G_FMT, &current) == 0 &&
      std::find(formats.begin(), formats.end(), current.fmt.pix.pixelformat) != formats.end() &&
      GeometryOf(current.fmt.pix).has_value();
  format_ = formatSet_ ? current : v4l2_format{};
  framePeriod_ = ReadFramePeriod(*device);
  soundFormat_ = sound_ ? UsableSound(sound_->Probe()) : CaptureSoundFormat{};
  pixelFormats_ = std::move(formats);
  device_ = std::move(device);
  connected_ = true;
  skippedFrames_ = 0;
  return true;
}

// The lock is let go before StopStream, which takes mutex_ itself. The stream has to end before
// device_ is reset, because stream_ holds a plain pointer to that device.
void V4l2Camera::Disconnect() {
  bool streaming;
  {
    MutexLock lock(mutex_);
    if (!connected_) return;
    streaming = streaming_;
  }
  // A window stops its capture before it lets the driver go; one that did
  // not gets the stream stopped here rather than buffers left mapped.
  if (streaming) StopStream();
  MutexLock lock(mutex_);
  device_.reset();
  connected_ = false;
  formatSet_ = false;
  format_ = v4l2_format{};
  pixelFormats_.clear();
  framePeriod_ = kDefaultFramePeriodMicroseconds;
  soundFormat_ = {};
}

// Works out line lengths and byte counts for a format, or returns nothing if it cannot be used.
// Connect, SetFormat and OpenStream all pass formats through here, so Convert can rely on these
// numbers.
std::optional<V4l2Camera::Geometry> V4l2Camera::GeometryOf(const v4l2_pix_format& format) {
  const SourceFormat* source = FindSourceFormat(format.pixelformat);
  if (source == nullptr) return std::nullopt;
  const uint32_t width = format.width;
  const uint32_t height = format.height;
  if (width == 0 || height == 0 || width > kLargestDimension || height > kLargestDimension) {
    return std::nullopt;
  }
  if ((source->evenWidth && width % 2 != 0) || (source->evenHeight && height % 2 != 0)) {
    return std::nullopt;
  }
  Geometry geometry;
  geometry.width = width;
  geometry.height = height;
  uint64_t needed = 0;
  switch (source->layout) {
    case Layout::kPacked: {
      const uint64_t rowBytes = uint64_t{width} * source->bytesPerPixel;
      // A line length of 0 is taken as no padding. YUYV at 640 x 480 then has 1280 bytes a line
      // and needs 1280 x 479 + 1280 = 614400 bytes.
      const uint64_t line = format.bytesperline == 0 ? rowBytes : format.bytesperline;
      if (line < rowBytes) return std::nullopt;
      geometry.bytesPerLine = static_cast<uint32_t>(line);
      // The last row need not carry its padding.
      needed = line * (height - 1) + rowBytes;
      break;
    }
    case Layout::kPlanar420: {
      const uint64_t line = format.bytesperline == 0 ? width : format.bytesperline;
      // libv4lconvert reads NV12 as tightly packed whatever the line says.
      if (line < width || (format.pixelformat == V4L2_PIX_FMT_NV12 && line != width)) {
        return std::nullopt;
      }
      geometry.bytesPerLine = static_cast<uint32_t>(line);
      // The luma plane plus two chroma planes halved both ways: 640 x 480 without padding needs
      // 307200 + 2 x (320 x 240) = 460800 bytes.
      needed = line * height + 2 * (((line + 1) / 2) * ((height + 1) / 2));
      break;
    }
    case Layout::kCompressed:
      geometry.bytesPerLine = 0;
      // A compressed frame's length is not known beforehand, so only an empty one is too short;
      // the decoder judges the rest.
      needed = 1;
      break;
  }
  // libv4lconvert measures buffers in int.
  if (needed > INT_MAX) return std::nullopt;
  geometry.neededBytes = static_cast<uint32_t>(needed);
  // Rounds a row up to a multiple of four: 638 pixels are 1914 bytes and take 1916, while 640
  // pixels are 1920 and stay so.
  geometry.outputStride = (width * 3 + 3) & ~3u;
  const uint64_t output = uint64_t{geometry.outputStride} * height;
  // Checked apart from the input, because a compressed format's single needed byte says nothing
  // about how large the decoded picture is.
  if (output > INT_MAX) return std::nullopt;
  geometry.outputBytes = static_cast<uint32_t>(output);
  return geometry;
}

// Tries the connected device's formats in order of preference and keeps the first that gives
// exactly this size. On failure the format in force before stays in format_.
bool V4l2Camera::SetFormat(int32_t width, int32_t height) {
  MutexLock lock(mutex_);
  // A running stream has its buffers and geometry laid out for the current format, so the format
  // cannot change under it.
  if (!connected_ || streaming_) return false;
  if (width <= 0 || height <= 0 || static_cast<uint32_t>(width) > kLargestDimension ||
      static_cast<uint32_t>(height) > kLargestDimension) {
    return false;
  }
  const auto w = static_cast<uint32_t>(width);
  const auto h = static_cast<uint32_t>(height);
  bool deviceChanged = false;
  for (uint32_t pixelFormat : pixelFormats_) {
    // The lookup cannot give null here: Connect put only formats found in the table into
    // pixelFormats_.
    const SourceFormat& source = *FindSourceFormat(pixelFormat);
    if ((source.evenWidth && w % 2 != 0) || (source.evenHeight && h % 2 != 0)) continue;
    if (OffersSize(*device_, pixelFormat, w, h) == Offer::kNo) continue;
    // Listed or not, the device must give back exactly this size.
    v4l2_format wanted{};
    wanted.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    wanted.fmt.pix.width = w;
    wanted.fmt.pix.height = h;
    wanted.fmt.pix.pixelformat = pixelFormat;
    wanted.fmt.pix.field = V4L2_FIELD_NONE;
    v4l2_format tried = wanted;
    // VIDIOC_TRY_FMT asks without changing the device, so a format turned down at this step leaves
    // nothing to undo.
    if (V4l2Ioctl(*device_, VIDIOC_TRY_FMT, &tried) != 0 ||
        !SameSize(tried.fmt.pix, w, h, pixelFormat) || !GeometryOf(tried.fmt.pix)) {
      continue;
    }
    v4l2_format applied = wanted;
    if (V4l2Ioctl(*device_, VIDIOC_S_FMT, &applied) != 0) continue;
    if (!SameSize(applied.fmt.pix, w, h, pixelFormat) || !GeometryOf(applied.fmt.pix)) {
      // The device accepted the call but chose something else, so it no longer matches format_.
      deviceChanged = true;
      continue;
    }
    // Keeps the device's answer, not the request, because the answer carries its line length and
    // image size.
    format_ = applied;
    formatSet_ = true;
    // Read again because a device's frame rate can depend on its format.
    framePeriod_ = ReadFramePeriod(*device_);
    return true;
  }
  if (deviceChanged && formatSet_) {
    // Put the device back into the format that stays in force.
    v4l2_format previous = format_;
    // The result is not checked, since OpenStream sets the format again and refuses the stream if
    // that fails.
    V4l2Ioctl(*device_, VIDIOC_S_FMT, &previous);
  }
  return false;
}

uint32_t V4l2Camera::FramePeriodMicroseconds() const {
  MutexLock lock(mutex_);
  return framePeriod_;
}

CaptureSoundFormat V4l2Camera::SoundFormat() const {
  MutexLock lock(mutex_);
  return soundFormat_;
}

uint32_t V4l2Camera::SourcePixelFormat() const {
  MutexLock lock(mutex_);
  return formatSet_ ? format_.fmt.pix.pixelformat : 0;
}

bool V4l2Camera::ShowSourceDialog() { return false; }

// Copies what it needs under the lock and sets the stream up outside it, so the getters do not
// wait on device calls. streaming_ turns true only after the whole setup has worked; a partial one
// is torn down.
bool V4l2Camera::StartStream(bool withSound) {
  V4l2Device* device = nullptr;
  v4l2_format format{};
  CaptureSoundFormat sound;
  {
    MutexLock lock(mutex_);
    if (!connected_ || streaming_ || !formatSet_) return false;
    device = device_.get();
    format = format_;
    sound = soundFormat_;
  }
  if (!OpenStream(withSound, device, format, sound)) {
    TearDownStream();
    return false;
  }
  // The silence is measured from here until the first buffer.
  stream_.lastBuffer = std::chrono::steady_clock::now();
  // Read once per stream, so a change made during a stream counts from the next start. A limit of
  // 0 turns the watch off in WaitForData.
  stream_.silenceLimit = std::chrono::milliseconds(silenceLimitMs_.load());
  MutexLock lock(mutex_);
  streaming_ = true;
  return true;
}

// Records each step in stream_ once it has succeeded, so that after a false return TearDownStream
// undoes exactly the steps that were taken.
bool V4l2Camera::OpenStream(bool withSound, V4l2Device* device, const v4l2_format& format,
                            const CaptureSoundFormat& sound) {
  stream_ = Stream{};
  stream_.device = device;
  skippedFrames_ = 0;
  // The format again: a refused size may have left the device in another.
  v4l2_format applied = format;
  if (V4l2Ioctl(*device, VIDIOC_S_FMT, &applied) != 0 ||
      !SameSize(applied.fmt.pix, format.fmt.pix.width, format.fmt.pix.height,
                format.fmt.pix.pixelformat)) {
    return false;
  }
  // Worked out afresh from the device's latest answer, whose line length and image size SameSize
  // does not compare.
  const std::optional<Geometry> geometry = GeometryOf(applied.fmt.pix);
  if (!geometry) return false;
  stream_.source = applied;
  stream_.geometry = *geometry;
  // Scratch for one output row. Convert builds the padded row here and then copies only as much as
  // the caller's buffer still has room for.
  stream_.row.assign(geometry->outputStride, 0);

  const uint32_t pixelFormat = applied.fmt.pix.pixelformat;
  // BGR and RGB are copied row by row without the library; other formats pass through the
  // converter into a BGR picture without row padding.
  if (pixelFormat != V4L2_PIX_FMT_BGR24 && pixelFormat != V4L2_PIX_FMT_RGB24) {
    stream_.converter = v4lconvert_create_with_dev_ops(device->Fd(), device, &kDevOps);
    if (stream_.converter == nullptr) return false;
    stream_.converted.assign(size_t{geometry->width} * 3 * geometry->height, 0);
  }

  // Mapped buffers are preferred: read is used only on a node that cannot stream.
  stream_.readIo = (node_.caps & V4L2_CAP_STREAMING) == 0;
  if (stream_.readIo) {
    // A read hands over one frame; the device's image size bounds it.
    const uint32_t image = std::max(applied.fmt.pix.sizeimage, geometry->neededBytes);
    // Convert passes the length to libv4lconvert as an int.
    if (image > INT_MAX) return false;
    stream_.readBuffer.assign(image, 0);
  } else {
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (V4l2Ioctl(*device, VIDIOC_REQBUFS, &request) != 0) return false;
    // Set before the count is looked at, so that buffers granted in an unusable number are still
    // freed.
    stream_.buffersRequested = true;
    if (request.count == 0 || request.count > VIDEO_MAX_FRAME) return false;
    // The kernel may grant another number of buffers than was asked for, so both loops go by
    // request.count.
    for (uint32_t index = 0; index < request.count; ++index) {
      v4l2_buffer buffer{};
      buffer.index = index;
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (V4l2Ioctl(*device, VIDIOC_QUERYBUF, &buffer) != 0) return false;
      // A buffer that cannot hold a frame would only ever give short ones.
      if (buffer.length < geometry->neededBytes) return false;
      void* address =
          device->Mmap(buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, buffer.m.offset);
      if (address == MAP_FAILED) return false;
      // Added in index order, because TakeFrame finds a buffer's memory by its index. If a later
      // buffer fails, the ones already listed are unmapped.
      stream_.mappings.push_back(Mapping{address, buffer.length});
    }
    // The buffers are queued before streaming starts, so the device has somewhere to put its first
    // frames.
    for (uint32_t index = 0; index < request.count; ++index) {
      v4l2_buffer buffer{};
      buffer.index = index;
      buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      buffer.memory = V4L2_MEMORY_MMAP;
      if (V4l2Ioctl(*device, VIDIOC_QBUF, &buffer) != 0) return false;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (V4l2Ioctl(*device, VIDIOC_STREAMON, &type) != 0) return false;
    stream_.streamOn = true;
  }

  // Without its sound the stream still runs: pictures matter most.
  if (withSound && sound.channels != 0 && sound_) {
    // UsableSound leaves at least 1600 bytes here (8000 Hz, one channel), so an empty buffer
    // cannot pass for a full one in WaitForData.
    stream_.sound.assign(sound.bufferBytes, 0);
    stream_.soundOn = sound_->Start(sound);
    if (!stream_.soundOn) stream_.sound.clear();
  }
  return true;
}

// Undoes whatever OpenStream got done, going by the flags and pointers in stream_. The reset at
// the end makes a second call find nothing to do.
void V4l2Camera::TearDownStream() {
  V4l2Device* device = stream_.device;
  if (device != nullptr) {
    // The order the kernel wants: stop, unmap, then free the buffers (it
    // refuses to free buffers that are still mapped).
    if (stream_.streamOn) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      V4l2Ioctl(*device, VIDIOC_STREAMOFF, &type);
    }
    for (const Mapping& mapping : stream_.mappings) device->Munmap(mapping.address, mapping.length);
    if (stream_.buffersRequested) {
      v4l2_requestbuffers request{};
      request.count = 0;
      request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      request.memory = V4L2_MEMORY_MMAP;
      V4l2Ioctl(*device, VIDIOC_REQBUFS, &request);
    }
  }
  // The converter holds a pointer to the device, so it has to go while the device still exists.
  if (stream_.converter != nullptr) v4lconvert_destroy(stream_.converter);
  if (stream_.soundOn && sound_) sound_->Stop();
  stream_ = Stream{};
}

// streaming_ stays true until the teardown is over, so that SetFormat and StartStream are refused
// in the meantime.
void V4l2Camera::StopStream() {
  {
    MutexLock lock(mutex_);
    if (!streaming_) return;
  }
  TearDownStream();
  MutexLock lock(mutex_);
  streaming_ = false;
}

// Hands over the filled buffer and marks it empty, even if the caller's is smaller or null; what
// does not fit is dropped.
CaptureEvent V4l2Camera::DeliverSound(uint8_t* sound, uint32_t soundBytes) {
  CaptureEvent event;
  event.kind = CaptureEvent::kSound;
  if (sound != nullptr) {
    event.length = std::min<uint32_t>(soundBytes, static_cast<uint32_t>(stream_.sound.size()));
    std::memcpy(sound, stream_.sound.data(), event.length);
  }
  stream_.soundFill = 0;
  return event;
}

// Waits for video and sound together and returns at the first full sound buffer, usable frame,
// failure or timeout. Partly gathered sound stays in stream_ for the next call.
CaptureEvent V4l2Camera::WaitForData(uint8_t* frame, uint32_t frameBytes, uint8_t* sound,
                                     uint32_t soundBytes, uint32_t timeoutMs) {
  if (stream_.device == nullptr || stream_.failed) return {CaptureEvent::kFailed, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  const bool watched = stream_.silenceLimit.count() > 0;
  const auto silenceEnds = stream_.lastBuffer + stream_.silenceLimit;
  const auto silenceOver = [&] {
    return watched && std::chrono::steady_clock::now() >= stream_.lastBuffer + stream_.silenceLimit;
  };
  // Slot 0 is the camera's; the sound source fills the slots after it.
  pollfd fds[1 + V4l2SoundSource::kMaxPollDescriptors];
  for (;;) {
    // A device that has handed over nothing for so long is gone, whatever
    // the sound does.
    if (silenceOver()) {
      stream_.failed = true;
      return {CaptureEvent::kFailed, 0};
    }
    // A full sound buffer goes first: sound cannot wait the way a frame
    // can without the device overrunning.
    if (stream_.soundOn && stream_.soundFill == stream_.sound.size()) {
      return DeliverSound(sound, soundBytes);
    }
    fds[0] = pollfd{stream_.device->Fd(), POLLIN, 0};
    nfds_t count = 1;
    if (stream_.soundOn) {
      count += static_cast<nfds_t>(
          sound_->PollDescriptors(fds + 1, V4l2SoundSource::kMaxPollDescriptors));
    }
    // The wait ends at the caller's deadline or when the silence would be
    // over, whichever comes first.
    const int remaining =
        watched ? std::min(RemainingMs(deadline), RemainingMs(silenceEnds)) : RemainingMs(deadline);
    const int ready = stream_.device->Poll(fds, count, remaining);
    if (ready < 0) {
      // A signal cut the wait short; the next round works out the time left anew.
      if (errno == EINTR) continue;
      stream_.failed = true;
      return {CaptureEvent::kFailed, 0};
    }
    if (ready == 0) {
      // When the silence limit has run out as well, the loop goes round once more so that its top
      // reports the failure instead of a timeout.
      if (RemainingMs(deadline) == 0 && !silenceOver()) return {CaptureEvent::kTimeout, 0};
      continue;
    }

    if (stream_.soundOn && count > 1) {
      bool soundReady = false;
      // Any event counts, errors included, so that the sound source's own Read finds out what
      // happened.
      for (nfds_t i = 1; i < count; ++i) soundReady = soundReady || fds[i].revents != 0;
      if (soundReady) {
        const uint32_t room = static_cast<uint32_t>(stream_.sound.size()) - stream_.soundFill;
        const V4l2SoundSource::ReadResult read = sound_->Read(
            fds + 1, static_cast<int>(count - 1), stream_.sound.data() + stream_.soundFill, room);
        if (read.status == V4l2SoundSource::ReadStatus::kData) {
          // Capped at the room that was offered, so the fill cannot pass the buffer's end whatever
          // the source reports.
          stream_.soundFill += std::min(read.bytes, room);
          // A frame that became ready in the same poll is not lost: it stays with the device, and
          // the next call finds it.
          if (stream_.soundFill == stream_.sound.size()) return DeliverSound(sound, soundBytes);
        } else if (read.status == V4l2SoundSource::ReadStatus::kFailed) {
          // Losing the sound ends only the sound. With soundOn false, later rounds poll the camera
          // alone and TearDownStream does not stop the source a second time.
          sound_->Stop();
          stream_.soundOn = false;
          stream_.soundFill = 0;
        }
      }
    }

    const short video = fds[0].revents;
    // Looked at before the error flags, so that a frame reported together with an error is still
    // taken.
    if ((video & POLLIN) != 0) {
      uint32_t length = 0;
      switch (TakeFrame(frame, frameBytes, length)) {
        case Take::kFrame: return {CaptureEvent::kFrame, length};
        case Take::kFailed: return {CaptureEvent::kFailed, 0};
        // No buffer was ready or the frame was unusable; the wait goes on towards the same
        // deadline.
        case Take::kNothing: break;
      }
    } else if ((video & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      // A streaming node reports an error only when it has gone.
      stream_.failed = true;
      return {CaptureEvent::kFailed, 0};
    }
    // Skipped frames and partial sound wake the poll without ending the call, so the deadline is
    // tested here too.
    if (RemainingMs(deadline) == 0 && !silenceOver()) return {CaptureEvent::kTimeout, 0};
  }
}

// Takes one frame from the device and converts it into the caller's buffer. kNothing means that
// none was ready or that one was lost, and the stream goes on; kFailed means that it is over.
V4l2Camera::Take V4l2Camera::TakeFrame(uint8_t* frame, uint32_t frameBytes, uint32_t& length) {
  V4l2Device& device = *stream_.device;
  if (stream_.readIo) {
    ssize_t read;
    do {
      read = device.Read(stream_.readBuffer.data(), stream_.readBuffer.size());
    } while (read < 0 && errno == EINTR);
    if (read < 0) {
      // Nothing was ready after all, which is no fault of the stream.
      if (errno == EAGAIN) return Take::kNothing;
      stream_.failed = true;
      return Take::kFailed;
    }
    stream_.lastBuffer = std::chrono::steady_clock::now();
    const auto bytes = static_cast<uint32_t>(
        std::min<size_t>(static_cast<size_t>(read), stream_.readBuffer.size()));
    // A short read cannot hold a whole picture, and Convert would run past its valid bytes, so it
    // is counted as skipped instead.
    if (bytes < stream_.geometry.neededBytes ||
        !Convert(stream_.readBuffer.data(), bytes, frame, frameBytes, length)) {
      ++skippedFrames_;
      return Take::kNothing;
    }
    return Take::kFrame;
  }

  v4l2_buffer buffer{};
  buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffer.memory = V4L2_MEMORY_MMAP;
  if (V4l2Ioctl(device, VIDIOC_DQBUF, &buffer) != 0) {
    if (errno == EAGAIN) return Take::kNothing;
    // ENODEV and EIO are an unplugged device; nothing else lets the stream
    // go on either.
    stream_.failed = true;
    return Take::kFailed;
  }
  if (buffer.index >= stream_.mappings.size()) {
    // A buffer the device never gave cannot be handed back.
    stream_.failed = true;
    return Take::kFailed;
  }
  // Any buffer, broken or not, shows that the device is still there.
  stream_.lastBuffer = std::chrono::steady_clock::now();
  const Mapping& mapping = stream_.mappings[buffer.index];
  // The device's byte count is checked both ways: at most the mapping, so that Convert stays
  // inside it, and at least one whole picture.
  const bool usable = (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0 &&
                      buffer.bytesused <= mapping.length &&
                      buffer.bytesused >= stream_.geometry.neededBytes;
  // Converted before the buffer is queued again, because from then on the device may overwrite it.
  const bool delivered = usable && Convert(static_cast<const uint8_t*>(mapping.address),
                                           buffer.bytesused, frame, frameBytes, length);
  if (!delivered) ++skippedFrames_;

  v4l2_buffer requeue{};
  requeue.index = buffer.index;
  requeue.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  requeue.memory = V4L2_MEMORY_MMAP;
  // Broken buffers go back as well; each one kept would leave the device one fewer to fill, until
  // the stream stalled.
  if (V4l2Ioctl(device, VIDIOC_QBUF, &requeue) != 0) {
    // The frame in hand still goes out; the next wait reports the failure.
    stream_.failed = true;
    return delivered ? Take::kFrame : Take::kFailed;
  }
  return delivered ? Take::kFrame : Take::kNothing;
}

// Writes the picture bottom-up into frame and sets length to the bytes written. It returns false
// only if libv4lconvert cannot decode the source; a null frame succeeds with length 0.
bool V4l2Camera::Convert(const uint8_t* source, uint32_t sourceBytes, uint8_t* frame,
                         uint32_t frameBytes, uint32_t& length) {
  const Geometry& geometry = stream_.geometry;
  const uint32_t pixelFormat = stream_.source.fmt.pix.pixelformat;
  const uint8_t* rows = source;
  size_t sourceStride = geometry.bytesPerLine;
  bool swap = pixelFormat == V4L2_PIX_FMT_RGB24;
  if (stream_.converter != nullptr) {
    v4l2_format target{};
    target.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    target.fmt.pix.width = geometry.width;
    target.fmt.pix.height = geometry.height;
    target.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
    target.fmt.pix.field = V4L2_FIELD_NONE;
    target.fmt.pix.bytesperline = geometry.width * 3;
    target.fmt.pix.sizeimage = static_cast<uint32_t>(stream_.converted.size());
    const int converted =
        v4lconvert_convert(stream_.converter, &stream_.source, &target,
                           const_cast<uint8_t*>(source), static_cast<int>(sourceBytes),
                           stream_.converted.data(), static_cast<int>(stream_.converted.size()));
    // A broken JPEG and the like: the frame is lost, not the stream.
    if (converted < 0) return false;
    rows = stream_.converted.data();
    // The library was asked for BGR without padding, so the device's line length and the red-blue
    // swap no longer apply.
    sourceStride = size_t{geometry.width} * 3;
    swap = false;
  }
  // A buffer smaller than the picture gets the part that fits, beginning with the bottom rows.
  const uint32_t total = std::min(frameBytes, geometry.outputBytes);
  length = frame != nullptr ? total : 0;
  if (frame == nullptr) return true;
  // The picture's top row goes last: rows are bottom-up.
  const size_t pixelBytes = size_t{geometry.width} * 3;
  uint8_t* row = stream_.row.data();
  for (uint32_t out = 0; out < geometry.height; ++out) {
    const size_t offset = size_t{out} * geometry.outputStride;
    if (offset >= total) break;
    // At a height of 480, output row 0 reads source row 479 and output row 479 reads source row 0.
    const uint8_t* in = rows + size_t{geometry.height - 1 - out} * sourceStride;
    if (swap) {
      for (size_t x = 0; x < pixelBytes; x += 3) {
        row[x] = in[x + 2];
        row[x + 1] = in[x + 1];
        row[x + 2] = in[x];
      }
    } else {
      std::memcpy(row, in, pixelBytes);
    }
    // Clears the padding, so that no bytes of an earlier row reach the caller: at 638 pixels,
    // bytes 1914 and 1915.
    std::memset(row + pixelBytes, 0, geometry.outputStride - pixelBytes);
    // The last row may be cut: with rows of 1920 bytes and room for 5000, the third row gets 5000
    // - 3840 = 1160 bytes.
    std::memcpy(frame + offset, row, std::min<size_t>(geometry.outputStride, total - offset));
  }
  return true;
}

}  // namespace kp
