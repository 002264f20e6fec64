// A V4L2 camera as a capture driver. Its name is the card's name, its
// version the kernel driver's name and version ("uvcvideo 6.1.0").
//
// Connect opens the node and takes it for the caller (record priority, so a
// second capture on it is refused, here or in another process that asks
// for the same) and learns the pixel formats it can convert, the frame
// period and whether there is sound (the sound source is probed once).
// SetFormat accepts a size only when the device delivers exactly that size
// in a pixel format libv4lconvert turns into BGR: a size listed by
// VIDIOC_ENUM_FRAMESIZES (discrete, stepwise or continuous), or one TRY_FMT
// gives back unchanged; the first such format in the order BGR24, RGB24,
// YUYV, UYVY, YVYU, NV12, YUV420, YVU420, MJPEG, JPEG wins. A refused size
// leaves the previous format in force.
//
// StartStream allocates everything a stream needs (memory-mapped buffers,
// the converter, the sound buffer), so that nothing is allocated per frame.
// WaitForData waits on the node and the sound together. A frame whose
// buffer the device flags as broken, or whose bytesused is below what the
// format needs or beyond its buffer, is skipped: it is handed back to the
// device and not delivered (SkippedFrames counts it). A delivered frame is
// 24-bit BGR, rows bottom-up, each padded to 4 bytes; a frame buffer shorter
// than that gets what fits, and the event's length says how much.
//
// Losing the device. A node that answers ENODEV, EIO or any other error but
// EAGAIN to a dequeue or a read, or whose poll reports an error, has gone;
// so has one that hands over no buffer (a frame, or one skipped as broken)
// for 3 seconds of real (monotonic) time while streaming, counted from the
// stream's start or its last buffer: a camera that hangs, or whose USB link
// stalls, says nothing at all. Either way WaitForData answers kFailed, and
// again until the stream stops. Sound coming on does not count as the
// camera's sign of life. Sound arrives in buffers of 100 ms; a sound device
// that fails mid-stream is dropped and the pictures go on.
//
// Threads: as every driver (CaptureDriver.h). The stream's state belongs to
// the capture thread between StartStream and StopStream; what the window's
// thread may ask meanwhile (format, period, sound) is under a lock.
#pragma once

#include <linux/videodev2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capwindow/CaptureDriver.h"
#include "platform/capwindow/V4l2Device.h"
#include "platform/capwindow/V4l2SoundSource.h"
#include "platform/sync/Mutex.h"

struct v4lconvert_data;

namespace kp {

// What discovery learnt of a node from VIDIOC_QUERYCAP.
struct V4l2NodeInfo {
  std::string path;
  std::string driver;
  std::string card;
  std::string busInfo;
  uint32_t version = 0;
  uint32_t caps = 0;  // the node's own: device_caps when the driver gives them
};

// The node's names, version and capabilities when those make it a camera: video
// capture with streaming or read I/O. Metadata, output and multi-planar
// nodes are not cameras.
KP_API std::optional<V4l2NodeInfo> DescribeV4l2Camera(const v4l2_capability& capability,
                                                      const std::string& path);

using V4l2SoundFactory = std::function<std::shared_ptr<V4l2SoundSource>()>;

// The cameras among the opener's nodes, in the opener's order, at most
// kMostV4l2Cameras; each camera gets a sound source from the factory (none
// when it is empty).
inline constexpr size_t kMostV4l2Cameras = 9;
KP_API std::vector<std::shared_ptr<CaptureDriver>> FindV4l2Cameras(
    const std::shared_ptr<V4l2DeviceOpener>& opener, const V4l2SoundFactory& sound);

class KP_API V4l2Camera : public CaptureDriver {
 public:
  static constexpr uint32_t kDefaultFramePeriodMicroseconds = 33333;
  static constexpr uint32_t kBufferCount = 4;
  // Sizes beyond this are no camera's, and keep every size computation
  // far inside 32 bits.
  static constexpr uint32_t kLargestDimension = 16384;
  // How long a streaming device may hand over nothing before it counts as
  // lost.
  static constexpr uint32_t kSilenceLimitMs = 3000;

  V4l2Camera(std::shared_ptr<V4l2DeviceOpener> opener, V4l2NodeInfo node,
             std::shared_ptr<V4l2SoundSource> sound);
  ~V4l2Camera() override;
  V4l2Camera(const V4l2Camera&) = delete;
  V4l2Camera& operator=(const V4l2Camera&) = delete;

  std::string Name() const override;
  std::string Version() const override;
  bool Connect() override;
  void Disconnect() override;
  std::string ConnectRefusal() const override;
  bool SetFormat(int32_t width, int32_t height) override;
  uint32_t FramePeriodMicroseconds() const override;
  CaptureSoundFormat SoundFormat() const override;
  bool ShowSourceDialog() override;
  bool StartStream(bool withSound) override;
  CaptureEvent WaitForData(uint8_t* frame, uint32_t frameBytes, uint8_t* sound, uint32_t soundBytes,
                           uint32_t timeoutMs) override;
  void StopStream() override;

  // The pixel format the device delivers in, 0 before one is set.
  uint32_t SourcePixelFormat() const;
  // Frames skipped since the stream started (see above).
  uint64_t SkippedFrames() const { return skippedFrames_.load(); }
  // The silence after which the device counts as lost, for the next
  // stream; tests shorten it. 0 is never.
  void SetSilenceLimit(uint32_t milliseconds) { silenceLimitMs_.store(milliseconds); }

 private:
  struct Geometry {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerLine = 0;
    uint32_t neededBytes = 0;  // what a frame must hold at the least
    uint32_t outputStride = 0;
    uint32_t outputBytes = 0;
  };
  struct Mapping {
    void* address = nullptr;
    size_t length = 0;
  };
  // The capture thread's, between StartStream and StopStream.
  struct Stream {
    V4l2Device* device = nullptr;
    v4l2_format source{};
    Geometry geometry;
    bool readIo = false;
    bool buffersRequested = false;
    bool streamOn = false;
    bool failed = false;
    std::vector<Mapping> mappings;
    std::vector<uint8_t> readBuffer;  // read I/O
    v4lconvert_data* converter = nullptr;
    std::vector<uint8_t> converted;  // tight top-down BGR from the converter
    std::vector<uint8_t> row;        // one output row, padding included
    bool soundOn = false;
    std::vector<uint8_t> sound;
    uint32_t soundFill = 0;
    // When the device last handed over a buffer (or the stream started),
    // and how long it may stay silent; a zero limit is none.
    std::chrono::steady_clock::time_point lastBuffer;
    std::chrono::milliseconds silenceLimit{0};
  };
  enum class Take { kFrame, kNothing, kFailed };

  static std::optional<Geometry> GeometryOf(const v4l2_pix_format& format);
  bool OpenStream(bool withSound, V4l2Device* device, const v4l2_format& format,
                  const CaptureSoundFormat& sound);
  void TearDownStream();
  Take TakeFrame(uint8_t* frame, uint32_t frameBytes, uint32_t& length);
  bool Convert(const uint8_t* source, uint32_t sourceBytes, uint8_t* frame, uint32_t frameBytes,
               uint32_t& length);
  CaptureEvent DeliverSound(uint8_t* sound, uint32_t soundBytes);

  const std::shared_ptr<V4l2DeviceOpener> opener_;
  const V4l2NodeInfo node_;
  const std::shared_ptr<V4l2SoundSource> sound_;

  mutable Mutex mutex_{kV4l2CameraLockLevel};
  std::unique_ptr<V4l2Device> device_ GUARDED_BY(mutex_);
  bool connected_ GUARDED_BY(mutex_) = false;
  std::string connectRefusal_ GUARDED_BY(mutex_);
  bool streaming_ GUARDED_BY(mutex_) = false;
  std::vector<uint32_t> pixelFormats_ GUARDED_BY(mutex_);  // convertible, best first
  bool formatSet_ GUARDED_BY(mutex_) = false;
  v4l2_format format_ GUARDED_BY(mutex_){};
  uint32_t framePeriod_ GUARDED_BY(mutex_) = kDefaultFramePeriodMicroseconds;
  CaptureSoundFormat soundFormat_ GUARDED_BY(mutex_);

  Stream stream_;
  std::atomic<uint64_t> skippedFrames_{0};
  std::atomic<uint32_t> silenceLimitMs_{kSilenceLimitMs};
};

}  // namespace kp
