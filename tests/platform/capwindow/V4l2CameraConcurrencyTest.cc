// The V4L2 camera streams on a capture thread while the window's thread
// asks it what a window may ask meanwhile (format, period, sound, a new
// size or connection, both refused) and the device delivers from a third
// thread. Run under ThreadSanitizer, this finds any state the two sides
// share without the lock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/capwindow/V4l2Camera.h"
#include "platform/capwindow/V4l2FakeDevice.h"
#include "platform/capwindow/V4l2FakeSound.h"

namespace kp {
namespace {

TEST(V4l2CameraConcurrency, TheWindowAsksWhileTheCaptureThreadStreams) {
  auto device = std::make_shared<V4l2FakeDevice>(
      V4l2FakeIdentity{},
      std::vector<V4l2FakeFormat>{V4l2FakeFormat::Discrete(V4L2_PIX_FMT_YUYV, {{8, 4}, {16, 8}})});
  auto opener = std::make_shared<V4l2FakeOpener>();
  opener->Add("/dev/video0", device);
  auto sound = std::make_shared<V4l2FakeSound>();
  CaptureSoundFormat format;
  format.channels = 1;
  format.samplesPerSec = 8000;
  format.bitsPerSample = 16;
  sound->SetProbedFormat(format);
  const auto cameras = FindV4l2Cameras(opener, [&] { return sound; });
  ASSERT_EQ(cameras.size(), 1u);
  const std::shared_ptr<CaptureDriver>& camera = cameras[0];
  ASSERT_TRUE(camera->Connect());
  ASSERT_TRUE(camera->SetFormat(8, 4));

  constexpr int kFrames = 200;
  std::atomic<int> frames{0};
  std::atomic<bool> started{false};
  // The stream stays up until the asking thread has finished asking, so that
  // every question it asks is asked of a streaming camera.
  std::atomic<bool> doneAsking{false};
  std::thread capture([&] {
    // However the stream goes, the other threads must get to their end.
    const bool streaming = camera->StartStream(true);
    EXPECT_TRUE(streaming);
    started = true;
    if (!streaming) {
      frames = kFrames;
      return;
    }
    std::vector<uint8_t> frame(24 * 4);
    std::vector<uint8_t> buffer(1600);
    while (frames < kFrames) {
      const CaptureEvent event = camera->WaitForData(frame.data(), 96, buffer.data(), 1600, 200);
      EXPECT_NE(event.kind, CaptureEvent::kFailed);
      if (event.kind == CaptureEvent::kFailed) frames = kFrames;
      if (event.kind == CaptureEvent::kFrame) ++frames;
    }
    while (!doneAsking) std::this_thread::yield();
    camera->StopStream();
  });
  std::thread deliver([&] {
    while (!started) std::this_thread::yield();
    for (int i = 0; i < kFrames; ++i) {
      device->QueueFrame(std::vector<uint8_t>(8 * 4 * 2, 128));
      if (i % 10 == 0) sound->Deliver(std::vector<uint8_t>(400, 1));
      std::this_thread::yield();
    }
  });
  while (!started) std::this_thread::yield();
  while (frames < kFrames) {
    EXPECT_EQ(camera->SoundFormat().bufferBytes, 1600u);
    EXPECT_EQ(camera->FramePeriodMicroseconds(), 33333u);
    EXPECT_FALSE(camera->SetFormat(16, 8)) << "no new size while streaming";
    EXPECT_FALSE(camera->Connect());
  }
  doneAsking = true;
  deliver.join();
  capture.join();
  camera->Disconnect();
  EXPECT_EQ(device->LiveMappings(), 0u);
  EXPECT_EQ(device->OpenHandles(), 0);
  EXPECT_TRUE(device->Violations().empty());
}

}  // namespace
}  // namespace kp
