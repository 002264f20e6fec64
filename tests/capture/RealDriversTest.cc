// The control driven through IVideoCapture on the drivers a machine has: the
// built-in test pattern, and a V4L2 camera (a scripted device below the V4L2
// seam, since no camera exists here), with the frames they deliver reaching
// the pump the right way up.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/FrameBuffers.h"
#include "platform/capwindow/TestPatternDriver.h"
#include "platform/capwindow/V4l2Camera.h"
#include "platform/capwindow/V4l2FakeDevice.h"
#include "platform/capwindow/V4l2FakeSound.h"
#include "platform/com/Automation.h"
#include "support/ControlHarness.h"

namespace kestrova {
namespace {

using test::ControlHarness;

TEST(RealDrivers, ThePreviewRunsOnTheTestPattern) {
  ControlHarness::Options options;
  options.drivers = {std::make_shared<kp::TestPatternDriver>()};
  ControlHarness harness(options);
  VideoCaptureControl* c = harness.control;
  c->put_CaptureDriverIndex(0);
  LONG sizes = 0;
  c->get_VideoSizeCount(&sizes);
  EXPECT_EQ(sizes, 6);
  c->put_VideoSizeIndex(2);
  VARIANT_BOOL ok = VARIANT_FALSE;
  c->StartPreview(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  ASSERT_TRUE(harness.WaitFor([&] { return c->Pump().RateFrameCount() >= 4; }));
  // The picture moves, so the motion measure finds it.
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  harness.Advance(250, 50);
  const auto motion = harness.sink->Of(DISPID_OnMotionDetected);
  ASSERT_FALSE(motion.empty());
  EXPECT_EQ(motion.back().value, VARIANT_TRUE);
  c->StopPreview();
  EXPECT_FALSE(c->Capture().PreviewRunning());
}

// A picture whose top half is white and bottom half black, as a camera
// sends it: rows top-down, packed BGR.
std::vector<uint8_t> TopWhite(uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes(size_t{width} * height * 3, 0);
  std::fill(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bytes.size() / 2), 255);
  return bytes;
}

TEST(RealDrivers, ThePreviewRunsOnAV4l2CameraUpright) {
  auto device = std::make_shared<kp::V4l2FakeDevice>(
      kp::V4l2FakeIdentity{}, std::vector<kp::V4l2FakeFormat>{kp::V4l2FakeFormat::Discrete(
                                  V4L2_PIX_FMT_BGR24, {{640, 480}, {320, 240}})});
  auto opener = std::make_shared<kp::V4l2FakeOpener>();
  opener->Add("/dev/video0", device);
  auto sound = std::make_shared<kp::V4l2FakeSound>();
  const auto cameras = kp::FindV4l2Cameras(opener, [sound] { return sound; });
  ASSERT_EQ(cameras.size(), 1u);

  ControlHarness::Options options;
  options.drivers = {cameras[0]};
  ControlHarness harness(options);
  VideoCaptureControl* c = harness.control;
  BSTR name = nullptr;
  c->get_CaptureDriverName(&name);
  EXPECT_EQ(kp::BstrView(name), u"Fake Camera");
  SysFreeString(name);
  c->put_CaptureDriverIndex(0);
  LONG sizes = 0;
  c->get_VideoSizeCount(&sizes);
  ASSERT_EQ(sizes, 2);  // only the sizes the device offers
  LONG width = 0;
  c->GetVideoWidth(0, &width);
  EXPECT_EQ(width, 320);

  VARIANT_BOOL ok = VARIANT_FALSE;
  c->StartPreview(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  // The frames come once the preview has started, so that its rate count
  // sees every one of them.
  for (int i = 0; i < 4; ++i) device->QueueFrame(TopWhite(320, 240));
  ASSERT_TRUE(harness.WaitFor([&] { return c->Pump().RateFrameCount() >= 3; }));
  // Bottom-up in the pump: the first rows in memory are the picture's
  // bottom, black; the last are its top, white.
  c->Pump().WithFrameBuffers([](const FrameBuffers& frames) {
    ASSERT_EQ(frames.bufferLength, FrameLength(320, 240));
    const uint8_t* newest = frames.Newest();
    EXPECT_EQ(newest[0], 0);
    EXPECT_EQ(newest[frames.bufferLength - 1], 255);
  });
  c->StopPreview();
  EXPECT_FALSE(device->Streaming());
  EXPECT_EQ(device->OpenHandles(), 0);
  EXPECT_EQ(device->LiveMappings(), 0u);
}

}  // namespace
}  // namespace kestrova
