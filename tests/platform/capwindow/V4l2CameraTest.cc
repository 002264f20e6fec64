// The V4L2 camera driver against a scripted node: which sizes it accepts,
// how frames come out (converted to BGR, bottom-up, padded rows), what it
// makes of frames and errors a device should not deliver, that it gives
// everything back when it stops, and its sound next to the pictures.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/capwindow/V4l2Camera.h"
#include "platform/capwindow/V4l2FakeDevice.h"
#include "platform/capwindow/V4l2FakeSound.h"

namespace kp {
namespace {

using Sizes = std::vector<std::pair<uint32_t, uint32_t>>;

// Rounds the three bytes per pixel up to a multiple of four, the row length of the driver's
// output: width 4 gives 12, width 5 gives 16 (15 rounded up) and width 6 gives 20.
uint32_t Stride(uint32_t width) { return (width * 3 + 3) & ~3u; }

// Full-range YCbCr of pure colours, as JPEG defines them, and the BGR they
// stand for. Their chroma saturates, so any BT.601 conversion lands within
// a few steps of these values.
struct Colour {
  uint8_t y, u, v;
  // Kept in the order the output stores a pixel, so b is compared with row[x * 3], g with the next
  // byte and r with the one after.
  uint8_t b, g, r;
};
// Luma is 0.299 x 255 = 76, and the red chroma comes to 128 + 127.5, which is held at 255.
constexpr Colour kRed{76, 85, 255, 0, 0, 255};
constexpr Colour kGreen{150, 44, 21, 0, 255, 0};
constexpr Colour kBlue{29, 255, 107, 255, 0, 0};
constexpr Colour kWhite{255, 128, 128, 255, 255, 255};

// A YUYV picture whose row r is all rowColours[r].
std::vector<uint8_t> YuyvRows(uint32_t width, const std::vector<Colour>& rowColours) {
  std::vector<uint8_t> bytes;
  for (const Colour& colour : rowColours) {
    // Four bytes Y U Y V carry two pixels that share their chroma, so the loop steps by two and
    // the width must be even. Width 6 gives three groups, 12 bytes a row.
    for (uint32_t x = 0; x < width; x += 2) {
      bytes.insert(bytes.end(), {colour.y, colour.u, colour.y, colour.v});
    }
  }
  return bytes;
}

// A packed 24-bit picture where every byte tells its pixel and channel
// apart, with `padding` bytes after each row.
std::vector<uint8_t> Packed24(uint32_t width, uint32_t height, uint32_t padding) {
  std::vector<uint8_t> bytes;
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // The first byte of pixel (x, y) is y * 40 + x * 3. Rows stay distinct while three times the
      // width is at most 40, and the largest value the tests reach is 2 * 40 + 4 * 3 + 2 = 94, so
      // the cast cuts nothing off.
      bytes.insert(bytes.end(),
                   {static_cast<uint8_t>(y * 40 + x * 3), static_cast<uint8_t>(y * 40 + x * 3 + 1),
                    static_cast<uint8_t>(y * 40 + x * 3 + 2)});
    }
    // 0xEE is far above any pixel value used here, so padding mistaken for pixels shows up in a
    // comparison.
    bytes.insert(bytes.end(), padding, 0xEE);
  }
  return bytes;
}

// Joins a real driver to a fake node and fake sound. A test calls Make, then StartAt (or its three
// steps one by one), queues frames on device_ and collects them with Wait. Tests that run several
// cases stop, disconnect and call TearDown at the end of a case, because the next Make replaces
// device_ and its leak checks would otherwise be skipped.
class V4l2CameraTest : public ::testing::Test {
 protected:
  void Make(std::vector<V4l2FakeFormat> formats, V4l2FakeIdentity identity = {}) {
    device_ = std::make_shared<V4l2FakeDevice>(std::move(identity), std::move(formats));
    opener_ = std::make_shared<V4l2FakeOpener>();
    opener_->Add("/dev/video0", device_);
    // The sound factory hands out the fixture's one sound_, so a test can script it after Make, as
    // long as it does so before the driver needs the setting. The probed format, for example, must
    // be in place by Connect.
    const auto cameras = FindV4l2Cameras(opener_, [this] { return sound_; });
    ASSERT_EQ(cameras.size(), 1u);
    // The list holds the general driver type, while the tests also need calls such as
    // SkippedFrames and SetSilenceLimit. The cast is unchecked and relies on FindV4l2Cameras
    // building V4l2Camera objects.
    camera_ = std::static_pointer_cast<V4l2Camera>(cameras[0]);
  }

  // Runs the three steps in the order the driver needs: connection, size, stream. Whatever the
  // device should answer during these calls must be scripted beforehand.
  void StartAt(int32_t width, int32_t height, bool withSound = false) {
    ASSERT_TRUE(camera_->Connect());
    ASSERT_TRUE(camera_->SetFormat(width, height));
    ASSERT_TRUE(camera_->StartStream(withSound));
    // The fill value is neither 0 nor a pixel value the exact comparisons expect, so bytes the
    // driver leaves untouched stand out, the row padding above all. At 6 x 4 the buffer is 20 * 4
    // = 80 bytes.
    frame_.assign(size_t{Stride(static_cast<uint32_t>(width))} * static_cast<uint32_t>(height),
                  0xAA);
  }

  CaptureEvent Wait(uint32_t timeoutMs = 1000) {
    return camera_->WaitForData(frame_.data(), static_cast<uint32_t>(frame_.size()),
                                sound_buffer_.empty() ? nullptr : sound_buffer_.data(),
                                static_cast<uint32_t>(sound_buffer_.size()), timeoutMs);
  }

  // Also called by hand inside the case loops, and then once more by the framework on the last
  // device. Stopping and disconnecting a second time must therefore do no harm.
  void TearDown() override {
    if (camera_) {
      camera_->StopStream();
      camera_->Disconnect();
    }
    // These checks have to follow Disconnect, which closes the node; before it the open handle
    // would be counted as a leak.
    if (device_) {
      EXPECT_EQ(device_->LiveMappings(), 0u) << "buffers left mapped";
      EXPECT_EQ(device_->BufferCount(), 0u) << "buffers left allocated";
      EXPECT_EQ(device_->OpenHandles(), 0) << "the node left open";
      for (const std::string& violation : device_->Violations()) ADD_FAILURE() << violation;
    }
  }

  // Made once per test and not per Make, so its settings carry over from one case of a loop to the
  // next unless the case sets them again.
  std::shared_ptr<V4l2FakeSound> sound_ = std::make_shared<V4l2FakeSound>();
  std::shared_ptr<V4l2FakeOpener> opener_;
  std::shared_ptr<V4l2FakeDevice> device_;
  std::shared_ptr<V4l2Camera> camera_;
  // Its size is the capacity Wait reports to the driver, so a test makes the buffer short simply
  // by resizing it.
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> sound_buffer_;
};

// --- Sizes ---

struct SizeCase {
  // Becomes the last part of the generated test name, so it must be unique in the list and made of
  // letters, digits or underscores.
  const char* name;
  std::vector<V4l2FakeFormat> formats;
  int32_t width;
  int32_t height;
  bool accepted;
  uint32_t source;  // the pixel format chosen, when accepted
};

// Works on its own copy. With the size list switched off, the driver can learn whether a size is
// offered only by trying it and comparing the answer with what it asked for.
V4l2FakeFormat Unlisted(V4l2FakeFormat format) {
  format.listsSizes = false;
  return format;
}

// The order is minimum, maximum and step, first for the width, then for the height. 176 x 144 lies
// on the grid (160 + 16, 120 + 3 * 8), while a width of 170 falls between 160 and 176.
const v4l2_frmsize_stepwise kSteps{160, 1280, 16, 120, 960, 8};
const v4l2_frmsize_stepwise kAnySize{1, 2000, 1, 1, 2000, 1};

class V4l2CameraSizeTest : public V4l2CameraTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(V4l2CameraSizeTest, AcceptsExactlyTheSizesTheDeviceOffers) {
  const SizeCase& c = GetParam();
  Make(c.formats);
  ASSERT_TRUE(camera_->Connect());
  EXPECT_EQ(camera_->SetFormat(c.width, c.height), c.accepted);
  // Acceptance alone would not show that the size reached the device, so the node's own format is
  // read back. The source format tells which entry was picked when several offer the same size.
  if (c.accepted) {
    EXPECT_EQ(camera_->SourcePixelFormat(), c.source);
    const v4l2_pix_format current = device_->CurrentFormat();
    EXPECT_EQ(current.width, static_cast<uint32_t>(c.width));
    EXPECT_EQ(current.height, static_cast<uint32_t>(c.height));
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    V4l2Sizes, V4l2CameraSizeTest,
    ::testing::Values(
        SizeCase{"ListedDiscrete",
                 {V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{640, 480}, {320, 240}})},
                 320, 240, true, V4L2_PIX_FMT_YUYV},
        // The fake, as drivers do, would answer 320 x 240 for this.
        SizeCase{"UnlistedRefusedNotExchanged",
                 {V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{640, 480}, {320, 240}})},
                 400, 300, false, 0},
        SizeCase{"StepwiseOnAStep", {V4l2FakeFormat::Stepwise(V4L2_PIX_FMT_YUYV, kSteps)}, 176,
                 144, true, V4L2_PIX_FMT_YUYV},
        SizeCase{"StepwiseBetweenSteps", {V4l2FakeFormat::Stepwise(V4L2_PIX_FMT_YUYV, kSteps)},
                 170, 144, false, 0},
        SizeCase{"StepwiseBeyondTheRange",
                 {V4l2FakeFormat::Stepwise(V4L2_PIX_FMT_YUYV, kSteps)}, 1600, 1200, false, 0},
        SizeCase{"ContinuousAnySize", {V4l2FakeFormat::Continuous(V4L2_PIX_FMT_BGR24, kAnySize)},
                 333, 111, true, V4L2_PIX_FMT_BGR24},
        // Pixel pairs share their chroma: an odd width is no YUYV picture.
        SizeCase{"OddWidthInYuyv", {V4l2FakeFormat::Continuous(V4L2_PIX_FMT_YUYV, kAnySize)},
                 333, 112, false, 0},
        SizeCase{"NoListTryFormatDecides",
                 {Unlisted(V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{640, 480}}))}, 640, 480,
                 true, V4L2_PIX_FMT_YUYV},
        SizeCase{"NoListTryFormatExchanges",
                 {Unlisted(V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{640, 480}}))}, 800, 600,
                 false, 0},
        SizeCase{"BgrPreferredOverYuyv",
                 {V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{640, 480}}),
                  V4l2FakeFormat::Discrete(V4L2_PIX_FMT_BGR24, {{640, 480}})},
                 640, 480, true, V4L2_PIX_FMT_BGR24},
        SizeCase{"OnlyJpegHasTheSize",
                 {V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{640, 480}}),
                  V4l2FakeFormat::Discrete(V4L2_PIX_FMT_MJPEG, {{1280, 720}})},
                 1280, 720, true, V4L2_PIX_FMT_MJPEG},
        SizeCase{"UnconvertibleFormatIgnored",
                 {V4l2FakeFormat::Discrete(V4L2_PIX_FMT_H264, {{640, 480}}),
                  V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{320, 240}})},
                 640, 480, false, 0},
        SizeCase{"ZeroWidth", {V4l2FakeFormat::Continuous(V4L2_PIX_FMT_BGR24, kAnySize)}, 0, 10,
                 false, 0},
        SizeCase{"NegativeHeight", {V4l2FakeFormat::Continuous(V4L2_PIX_FMT_BGR24, kAnySize)}, 10,
                 -10, false, 0},
        SizeCase{"Enormous",
                 {V4l2FakeFormat::Continuous(V4L2_PIX_FMT_BGR24, {1, 100000, 1, 1, 100000, 1})},
                 100000, 100000, false, 0}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(V4l2CameraTest, ARefusedSizeKeepsTheFormatInForce) {
  Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_BGR24, {{640, 480}, {4, 2}})});
  ASSERT_TRUE(camera_->Connect());
  ASSERT_TRUE(camera_->SetFormat(4, 2));
  EXPECT_FALSE(camera_->SetFormat(400, 300));
  // The refusal must leave the node alone as well: had the driver tried 400 x 300 by setting it,
  // the device would no longer be at width 4.
  EXPECT_EQ(device_->CurrentFormat().width, 4u);

  ASSERT_TRUE(camera_->StartStream(false));
  // The device lists 640 x 480, so it is the running stream and not the size that causes this
  // refusal.
  EXPECT_FALSE(camera_->SetFormat(640, 480)) << "no size changes while streaming";
  frame_.assign(Stride(4) * 2, 0);
  device_->QueueFrame(Packed24(4, 2, 0));
  const CaptureEvent event = Wait();
  EXPECT_EQ(event.kind, CaptureEvent::kFrame);
  EXPECT_EQ(event.length, Stride(4) * 2);
}

TEST_F(V4l2CameraTest, FramePeriodComesFromTheDevice) {
  struct Case {
    uint32_t numerator, denominator, microseconds;
  };
  // The period is numerator / denominator seconds, rounded to the nearest microsecond: 1/15 s is
  // 66666.7 and gives 66667, 1001/30000 s is 33366.7 and gives 33367. A period of 100 s or of 0.1
  // microseconds is taken as nonsense and replaced by the default.
  const Case cases[] = {
      {1, 30, 33333},
      {1, 15, 66667},
      {1001, 30000, 33367},
      {0, 0, V4l2Camera::kDefaultFramePeriodMicroseconds},    // G_PARM refused
      {100, 1, V4l2Camera::kDefaultFramePeriodMicroseconds},  // no camera's
      {1, 10'000'000, V4l2Camera::kDefaultFramePeriodMicroseconds},
  };
  for (const Case& c : cases) {
    Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{640, 480}})});
    device_->SetFramePeriod(c.numerator, c.denominator);
    ASSERT_TRUE(camera_->Connect());
    EXPECT_EQ(camera_->FramePeriodMicroseconds(), c.microseconds)
        << c.numerator << "/" << c.denominator;
    camera_->Disconnect();
  }
}

// --- Frames ---

TEST_F(V4l2CameraTest, YuyvBecomesBottomUpBgrWithPaddedRows) {
  Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{6, 4}})});
  StartAt(6, 4);
  // Four different rows make a missing flip or two exchanged rows visible; a picture of one colour
  // would pass either way.
  const std::vector<Colour> rows = {kRed, kGreen, kBlue, kWhite};  // top to bottom
  device_->QueueFrame(YuyvRows(6, rows));
  const CaptureEvent event = Wait();
  ASSERT_EQ(event.kind, CaptureEvent::kFrame);
  ASSERT_EQ(event.length, Stride(6) * 4);
  ASSERT_EQ(Stride(6), 20u);
  for (uint32_t out = 0; out < 4; ++out) {
    const Colour& expected = rows[3 - out];  // the top row ends up last
    const uint8_t* row = frame_.data() + out * Stride(6);
    for (uint32_t x = 0; x < 6; ++x) {
      // The tolerance covers rounding in the stored colours. Green's blue, for instance, works out
      // as 150 + 1.772 * (44 - 128), about 1 instead of 0.
      EXPECT_NEAR(row[x * 3], expected.b, 8) << "row " << out << " pixel " << x;
      EXPECT_NEAR(row[x * 3 + 1], expected.g, 8) << "row " << out << " pixel " << x;
      EXPECT_NEAR(row[x * 3 + 2], expected.r, 8) << "row " << out << " pixel " << x;
    }
    // Six pixels fill bytes 0 to 17 of the 20-byte row. StartAt filled the buffer with 0xAA, so a
    // zero here proves that the driver wrote the padding.
    EXPECT_EQ(row[18], 0) << "padding of row " << out;
    EXPECT_EQ(row[19], 0) << "padding of row " << out;
  }
}

TEST_F(V4l2CameraTest, PackedRgbSourcesComeOutExactly) {
  for (const uint32_t pixelFormat : {V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_RGB24}) {
    V4l2FakeFormat format = V4l2FakeFormat::Discrete(pixelFormat, {{5, 3}});
    // Source rows are now 15 + 4 = 19 bytes long and output rows 16. A converter that stepped by
    // the pixel bytes alone would slip four bytes further with every row. The padding given to
    // Packed24 below must match this value.
    format.rowPadding = 4;  // bytesperline longer than the pixels
    Make({format});
    StartAt(5, 3);
    device_->QueueFrame(Packed24(5, 3, 4));
    ASSERT_EQ(Wait().kind, CaptureEvent::kFrame);
    std::vector<uint8_t> expected;
    for (uint32_t out = 0; out < 3; ++out) {
      const uint32_t y = 2 - out;
      for (uint32_t x = 0; x < 5; ++x) {
        const uint8_t first = static_cast<uint8_t>(y * 40 + x * 3);
        // BGR24 already has the output's byte order, while RGB24 needs its first and third bytes
        // exchanged. The first output pixel comes from y = 2, x = 0: it is 80, 81, 82 for BGR24
        // and 82, 81, 80 for RGB24.
        if (pixelFormat == V4L2_PIX_FMT_BGR24) {
          expected.insert(expected.end(), {first, uint8_t(first + 1), uint8_t(first + 2)});
        } else {
          expected.insert(expected.end(), {uint8_t(first + 2), uint8_t(first + 1), first});
        }
      }
      // Stride(5) is 16, so one zero byte closes the row.
      expected.insert(expected.end(), Stride(5) - 15, 0);
    }
    EXPECT_EQ(frame_, expected) << (pixelFormat == V4L2_PIX_FMT_BGR24 ? "BGR24" : "RGB24");
    camera_->StopStream();
    camera_->Disconnect();
    TearDown();
  }
}

TEST_F(V4l2CameraTest, AShortFrameBufferGetsWhatFits) {
  Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_BGR24, {{5, 3}})});
  StartAt(5, 3);
  frame_.assign(Stride(5) * 3 - 7, 0xAA);  // exactly this long: a write past it is caught
  device_->QueueFrame(Packed24(5, 3, 0));
  const CaptureEvent event = Wait();
  ASSERT_EQ(event.kind, CaptureEvent::kFrame);
  // 48 - 7 = 41 bytes: two whole output rows of 16 and the first 9 bytes of the third. The event
  // reports what was written, not the size of a full picture.
  EXPECT_EQ(event.length, Stride(5) * 3 - 7);
  EXPECT_EQ(frame_[0], 2 * 40);  // the bottom row first
}

TEST_F(V4l2CameraTest, FramesADeviceShouldNotDeliverAreSkipped) {
  struct Case {
    const char* what;
    uint32_t pixelFormat;
    std::vector<uint8_t> bytes;
    // Without a value the fake is left to report its own count; a value overrides it, so the count
    // can contradict the bytes really delivered.
    std::optional<uint32_t> bytesUsed;
    uint32_t flags;
  };
  // The size of the source picture without padding, 24 bytes. One byte less must already be
  // refused, or the converter would read past the valid data.
  const uint32_t needed = 4 * 3 * 2;
  const Case cases[] = {
      {"bytesused beyond the buffer", V4L2_PIX_FMT_BGR24, Packed24(4, 2, 0), 1u << 30, 0},
      {"bytesused short of a frame", V4L2_PIX_FMT_BGR24, Packed24(4, 2, 0), needed - 1, 0},
      {"bytesused 0", V4L2_PIX_FMT_BGR24, Packed24(4, 2, 0), 0u, 0},
      {"flagged broken", V4L2_PIX_FMT_BGR24, Packed24(4, 2, 0), std::nullopt, V4L2_BUF_FLAG_ERROR},
      {"short YUYV", V4L2_PIX_FMT_YUYV, YuyvRows(4, {kRed}), std::nullopt, 0},
      {"JPEG that is no JPEG", V4L2_PIX_FMT_MJPEG, std::vector<uint8_t>(100, 0x5A), std::nullopt,
       0},
  };
  for (const Case& c : cases) {
    Make({V4l2FakeFormat::Discrete(c.pixelFormat, {{4, 2}})});
    StartAt(4, 2);
    device_->QueueFrame(c.bytes, c.bytesUsed, c.flags);
    // A bad frame neither ends the wait nor fails the stream. The driver drops it and goes on
    // waiting until the time is up.
    EXPECT_EQ(Wait(100).kind, CaptureEvent::kTimeout) << c.what;
    EXPECT_EQ(camera_->SkippedFrames(), 1u) << c.what;
    // The buffer went back to the device: frames go on.
    if (c.pixelFormat == V4L2_PIX_FMT_BGR24) {
      device_->QueueFrame(Packed24(4, 2, 0));
      EXPECT_EQ(Wait().kind, CaptureEvent::kFrame) << c.what;
    }
    camera_->StopStream();
    camera_->Disconnect();
    TearDown();
  }
}

TEST_F(V4l2CameraTest, AGoneDeviceFailsTheStreamUntilItStops) {
  struct Case {
    const char* what;
    // Zero is free to mean unplugging because errno values are positive.
    int error;  // 0: unplugged
  };
  for (const Case& c :
       {Case{"DQBUF ENODEV", ENODEV}, Case{"DQBUF EIO", EIO}, Case{"unplugged", 0}}) {
    Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_BGR24, {{4, 2}})});
    StartAt(4, 2);
    if (c.error != 0) {
      device_->FailDequeue(c.error);
    } else {
      device_->Unplug();
    }
    EXPECT_EQ(Wait().kind, CaptureEvent::kFailed) << c.what;
    // Failure has to last: a caller that asks again must not find the stream apparently alive.
    EXPECT_EQ(Wait().kind, CaptureEvent::kFailed) << c.what;
    camera_->StopStream();
    // Stopping must unmap the buffers even when the device no longer answers as it should.
    EXPECT_EQ(device_->LiveMappings(), 0u) << c.what;
    camera_->Disconnect();
    TearDown();
  }
}

TEST_F(V4l2CameraTest, StopStreamsOffThenUnmapsThenFrees) {
  Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_BGR24, {{4, 2}})});
  StartAt(4, 2);
  EXPECT_EQ(device_->LiveMappings(), V4l2Camera::kBufferCount);
  // Forgets the calls made while connecting and starting, so the list below holds those of
  // StopStream alone.
  device_->ClearCalls();
  camera_->StopStream();
  const std::vector<std::string> calls = device_->Calls();
  // The device must stop filling the buffers before they are unmapped, and V4L2 allows a driver to
  // refuse freeing buffers that are still mapped. The four MUNMAP entries match kBufferCount and
  // must change with it.
  const std::vector<std::string> expected = {"STREAMOFF", "MUNMAP", "MUNMAP",
                                             "MUNMAP",    "MUNMAP", "REQBUFS 0"};
  EXPECT_EQ(calls, expected);
  EXPECT_FALSE(device_->Streaming());

  // A second stream on the same connection works as the first.
  ASSERT_TRUE(camera_->StartStream(false));
  device_->QueueFrame(Packed24(4, 2, 0));
  EXPECT_EQ(Wait().kind, CaptureEvent::kFrame);
  // A window that lets the driver go mid-stream still leaves nothing behind.
  camera_->Disconnect();
  EXPECT_EQ(device_->LiveMappings(), 0u);
}

TEST_F(V4l2CameraTest, BuffersTheDeviceGrantsAreChecked) {
  struct Case {
    const char* what;
    uint32_t length;   // 0: the format's
    uint32_t granted;  // 0: as asked
    bool starts;
  };
  // A frame needs 24 bytes, so buffers of 23 are refused at the start instead of overrun later.
  // Fewer buffers than asked for are acceptable, down to one, but a count above VIDEO_MAX_FRAME is
  // not.
  const Case cases[] = {
      {"buffers too short for a frame", 4 * 3 * 2 - 1, 0, false},
      {"one buffer only", 0, 1, true},
      {"more buffers than V4L2 has", 0, VIDEO_MAX_FRAME + 1, false},
  };
  for (const Case& c : cases) {
    Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_BGR24, {{4, 2}})});
    device_->SetBufferLength(c.length);
    device_->SetGrantedBuffers(c.granted);
    ASSERT_TRUE(camera_->Connect());
    ASSERT_TRUE(camera_->SetFormat(4, 2));
    EXPECT_EQ(camera_->StartStream(false), c.starts) << c.what;
    if (c.starts) {
      frame_.assign(Stride(4) * 2, 0);
      // With a single buffer the second and third frames can arrive only if the driver hands the
      // buffer back after each one.
      for (int i = 0; i < 3; ++i) {
        device_->QueueFrame(Packed24(4, 2, 0));
        EXPECT_EQ(Wait().kind, CaptureEvent::kFrame) << c.what;
      }
    }
    // A refused start leaves nothing mapped or allocated.
    EXPECT_EQ(device_->LiveMappings(), c.starts ? device_->BufferCount() : 0u) << c.what;
    camera_->StopStream();
    camera_->Disconnect();
    TearDown();
  }
}

TEST_F(V4l2CameraTest, InterruptedCallsAreTriedAgain) {
  Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{4, 2}})});
  // Armed before StartAt, because setting the format and requesting buffers happen there. A signal
  // can make such calls fail with EINTR, which means "try again" and must not be reported as a
  // failure.
  device_->InterruptNext(VIDIOC_S_FMT, 1);
  device_->InterruptNext(VIDIOC_REQBUFS, 1);
  device_->InterruptNext(VIDIOC_DQBUF, 2);
  device_->InterruptNext(VIDIOC_QBUF, 1);
  device_->InterruptPolls(2);
  StartAt(4, 2);
  device_->QueueFrame(YuyvRows(4, {kWhite, kWhite}));
  EXPECT_EQ(Wait().kind, CaptureEvent::kFrame);
  device_->QueueFrame(YuyvRows(4, {kWhite, kWhite}));
  EXPECT_EQ(Wait().kind, CaptureEvent::kFrame);
  // White has neutral chroma, so it converts to 255 without the tolerance the other colours need.
  EXPECT_EQ(frame_[0], 255);
}

TEST_F(V4l2CameraTest, WaitingWithoutFramesTimesOut) {
  Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{4, 2}})});
  StartAt(4, 2);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Wait(50).kind, CaptureEvent::kTimeout);
  // Five milliseconds less than asked, to allow for differences in timer rounding; a wait that
  // returned at once would still fail.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  camera_->StopStream();
  // After the stop this must be a failure and not a timeout, or a caller looping on timeouts would
  // never end.
  EXPECT_EQ(Wait(0).kind, CaptureEvent::kFailed) << "no stream, nothing to wait for";
}

TEST_F(V4l2CameraTest, ReadOnlyDevicesDeliverThroughRead) {
  V4l2FakeIdentity identity;
  // V4L2_CAP_STREAMING is left out, so mapped buffers are not on offer and read() is the one way
  // to get frames. V4L2_CAP_DEVICE_CAPS below marks the deviceCaps field as valid.
  identity.deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE;
  identity.capabilities = identity.deviceCaps | V4L2_CAP_DEVICE_CAPS;
  Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_BGR24, {{4, 2}})}, identity);
  StartAt(4, 2);
  device_->QueueFrame(std::vector<uint8_t>(10, 1));  // short: skipped
  device_->QueueFrame(Packed24(4, 2, 0));
  // One wait covers both frames: the 10-byte one is dropped and counted, and the 24-byte one
  // behind it is returned.
  const CaptureEvent event = Wait();
  ASSERT_EQ(event.kind, CaptureEvent::kFrame);
  EXPECT_EQ(frame_[0], 40);
  EXPECT_EQ(camera_->SkippedFrames(), 1u);
  // Reading needs no buffers from the device, so none may have been requested.
  EXPECT_EQ(device_->BufferCount(), 0u);
}

// --- Sound ---

CaptureSoundFormat Sound(uint16_t channels, uint32_t rate, uint16_t bits) {
  CaptureSoundFormat format;
  format.channels = channels;
  format.samplesPerSec = rate;
  format.bitsPerSample = bits;
  format.bufferBytes = 1;  // whatever the source says, the driver makes it 100 ms
  return format;
}

TEST_F(V4l2CameraTest, SoundFormatIsWhatTheDeviceGives) {
  struct Case {
    const char* what;
    CaptureSoundFormat probed;
    uint16_t channels;
    uint32_t bufferBytes;
  };
  // The expected buffer is a tenth of a second: 44100 * 2 channels * 2 bytes / 10 = 17640, and
  // 22050 * 2 / 10 = 4410. Zero channels stands for no sound, which is also the answer to a format
  // the driver will not pass on.
  const Case cases[] = {
      {"no capture device", CaptureSoundFormat{}, 0, 0},
      {"CD stereo", Sound(2, 44100, 16), 2, 17640},
      {"mono at 22 kHz", Sound(1, 22050, 16), 1, 4410},
      {"24-bit", Sound(2, 48000, 24), 0, 0},
      {"a rate no device has", Sound(2, 1000, 16), 0, 0},
      {"more channels than a window takes", Sound(32, 48000, 16), 0, 0},
  };
  for (const Case& c : cases) {
    Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{4, 2}})});
    sound_->SetProbedFormat(c.probed);
    EXPECT_EQ(camera_->SoundFormat().channels, 0) << "before Connect: " << c.what;
    ASSERT_TRUE(camera_->Connect());
    const CaptureSoundFormat format = camera_->SoundFormat();
    EXPECT_EQ(format.channels, c.channels) << c.what;
    EXPECT_EQ(format.bufferBytes, c.bufferBytes) << c.what;
    ASSERT_TRUE(camera_->SetFormat(4, 2));
    // Asking for sound where there is none must not stop the pictures: the start succeeds in all
    // these cases, and the sound source runs only where a format was accepted.
    ASSERT_TRUE(camera_->StartStream(true));
    EXPECT_EQ(sound_->Started(), c.channels != 0) << c.what;
    camera_->StopStream();
    EXPECT_FALSE(sound_->Started()) << c.what;
    camera_->Disconnect();
  }
}

TEST_F(V4l2CameraTest, SoundBuffersComeBetweenFrames) {
  Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_BGR24, {{4, 2}})});
  sound_->SetProbedFormat(Sound(1, 8000, 16));  // 1600-byte buffers
  // Five reads bring 1500 bytes, so a sixth is needed to fill a buffer of 1600. The driver has to
  // keep the partial buffer between reads and report it when full.
  sound_->SetReadChunk(300);                    // less than a buffer per read
  const uint32_t soundBytes = 1600;
  sound_buffer_.assign(soundBytes, 0);
  StartAt(4, 2, /*withSound=*/true);
  ASSERT_EQ(sound_->StartedFormat().samplesPerSec, 8000u);
  EXPECT_EQ(sound_->ProbeCount(), 1) << "probed once, at Connect";

  std::vector<uint8_t> captured(soundBytes * 2);
  // The pattern repeats every 256 bytes, and 1600 is no multiple of that: the second buffer starts
  // with 192, the first with 0. Buffers exchanged or delivered twice would therefore differ from
  // what was captured.
  for (size_t i = 0; i < captured.size(); ++i) captured[i] = static_cast<uint8_t>(i * 7);
  sound_->Deliver(captured);
  for (int i = 0; i < 3; ++i) device_->QueueFrame(Packed24(4, 2, 0));

  int frames = 0;
  std::vector<uint8_t> heard;
  // Frames and sound may come in any order, so the loop runs until it has three frames and both
  // buffers. The limit of 20 waits ends the test if something goes missing.
  for (int i = 0; i < 20 && (frames < 3 || heard.size() < captured.size()); ++i) {
    const CaptureEvent event = Wait();
    if (event.kind == CaptureEvent::kFrame) ++frames;
    if (event.kind == CaptureEvent::kSound) {
      ASSERT_EQ(event.length, soundBytes);
      heard.insert(heard.end(), sound_buffer_.begin(), sound_buffer_.end());
    }
    ASSERT_NE(event.kind, CaptureEvent::kFailed);
  }
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(heard, captured) << "sound in order, nothing lost or doubled";
}

TEST_F(V4l2CameraTest, SoundOverrunsAreRiddenOutAndAFailedSoundLeavesThePictures) {
  Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_BGR24, {{4, 2}})});
  sound_->SetProbedFormat(Sound(1, 8000, 16));
  sound_buffer_.assign(1600, 0);
  StartAt(4, 2, true);

  sound_->Overrun();
  // With no frame queued a timeout is the right answer; the overrun itself must be neither
  // reported as a failure nor passed off as sound.
  EXPECT_EQ(Wait(50).kind, CaptureEvent::kTimeout);
  EXPECT_EQ(sound_->OverrunsRecovered(), 1u);
  sound_->Deliver(std::vector<uint8_t>(1600, 3));
  EXPECT_EQ(Wait().kind, CaptureEvent::kSound);

  // Unlike an overrun this does not recover, so the driver gives up the sound and the stream
  // continues with pictures alone.
  sound_->FailReads();
  device_->QueueFrame(Packed24(4, 2, 0));
  EXPECT_EQ(Wait().kind, CaptureEvent::kFrame);
  EXPECT_FALSE(sound_->Started()) << "the failed sound is let go";
  device_->QueueFrame(Packed24(4, 2, 0));
  EXPECT_EQ(Wait().kind, CaptureEvent::kFrame);
}

TEST_F(V4l2CameraTest, ABusySoundDeviceLeavesThePictures) {
  Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_BGR24, {{4, 2}})});
  sound_->SetProbedFormat(Sound(2, 44100, 16));
  // StartAt still asserts that StartStream succeeds, so a refused sound start must be absorbed by
  // the driver.
  sound_->RefuseStarts();
  StartAt(4, 2, true);
  device_->QueueFrame(Packed24(4, 2, 0));
  EXPECT_EQ(Wait().kind, CaptureEvent::kFrame);
}

TEST_F(V4l2CameraTest, ADeviceThatHandsOverNoBufferForTheSilenceLimitIsLost) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLimit = std::chrono::milliseconds(250);
  struct Case {
    const char* what;
    // What the loop hands the fakes before each wait. Sound does not count as a sign of life from
    // the camera; a broken frame does, because the device still handed over a buffer.
    enum Feed { kNothing, kSoundOnly, kFrames, kBrokenFrames } feed;
    bool lost;
  };
  const Case cases[] = {
      {"nothing at all", Case::kNothing, true},
      {"sound but no frames", Case::kSoundOnly, true},
      {"frames", Case::kFrames, false},
      {"frames the device flags as broken", Case::kBrokenFrames, false},
  };
  for (const Case& c : cases) {
    Make({V4l2FakeFormat::Discrete(V4L2_PIX_FMT_BGR24, {{4, 2}})});
    sound_->SetProbedFormat(Sound(1, 8000, 16));
    sound_buffer_.assign(1600, 0);
    // Set before the stream starts, since counting begins there.
    camera_->SetSilenceLimit(static_cast<uint32_t>(kLimit.count()));
    // The silence counts from the stream's start, which comes after this.
    const Clock::time_point start = Clock::now();
    StartAt(4, 2, /*withSound=*/true);
    // Short waits, fed each time, for well beyond the limit: a loss shows
    // within one wait of it.
    CaptureEvent last;
    // Runs for 5 * 250 / 2 = 625 ms, two and a half times the limit, so a driver that failed to
    // reset its count on a frame would be caught as well.
    while (Clock::now() - start < 5 * kLimit / 2) {
      if (c.feed == Case::kSoundOnly) sound_->Deliver(std::vector<uint8_t>(1600, 1));
      if (c.feed == Case::kFrames) device_->QueueFrame(Packed24(4, 2, 0));
      if (c.feed == Case::kBrokenFrames) {
        device_->QueueFrame(Packed24(4, 2, 0), std::nullopt, V4L2_BUF_FLAG_ERROR);
      }
      last = Wait(20);
      // Leaves at the first failure, so last still holds it for the checks below and the elapsed
      // time is that of the loss.
      if (last.kind == CaptureEvent::kFailed) break;
    }
    if (c.lost) {
      EXPECT_EQ(last.kind, CaptureEvent::kFailed) << c.what;
      // Because start was taken before the stream began, the elapsed time includes the whole
      // silence, and a correct driver cannot come out below the limit.
      EXPECT_GE(Clock::now() - start, kLimit) << c.what << ": lost before the limit";
      EXPECT_EQ(Wait(0).kind, CaptureEvent::kFailed) << c.what << ": until the stream stops";
    } else {
      EXPECT_NE(last.kind, CaptureEvent::kFailed) << c.what;
    }
    camera_->StopStream();
    camera_->Disconnect();
    TearDown();
  }
}

}  // namespace
}  // namespace kp
