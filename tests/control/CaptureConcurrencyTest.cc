// Starts, stops, size changes and recordings on the control thread while the
// capture thread pumps frames through every stage. Run under
// ThreadSanitizer.
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "support/ControlHarness.h"
#include "support/Processes.h"

namespace kestrova {
namespace {

using test::ControlHarness;

TEST(CaptureConcurrency, StartStopAndSizeCyclesWhileFramesFlow) {
  auto camera = std::make_shared<kp::FakeCaptureDriver>("Camera", "1.0");
  camera->SetFramePeriod(2000);  // 500 frames a second: plenty to race with
  camera->SetSound({2, 44100, 16, 8820});
  ControlHarness::Options options;
  options.drivers = {camera};
  ControlHarness harness(options);
  VideoCaptureControl* c = harness.control;
  test::ScratchFolder folder;

  c->put_CaptureDriverIndex(0);
  c->put_ShowDateTime(VARIANT_TRUE);
  c->put_Brightness(30);
  c->put_MotionDetectionEnable(VARIANT_TRUE);
  for (int round = 0; round < 12; ++round) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    c->StartPreview(&ok);
    ASSERT_EQ(ok, VARIANT_TRUE) << round;
    c->put_EventDetectionEnable(VARIANT_TRUE);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    harness.Advance(300, 50);  // motion timer, posted counts
    c->put_VideoSizeIndex(round % 3);
    c->StartBackgroundDetect();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    harness.Pump();
    if (round % 3 == 0) {
      BSTR name = kp::AllocBstrFromUtf8(folder.File("r" + std::to_string(round) + ".avi"));
      c->StartCapture(name, &ok);
      SysFreeString(name);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      c->StopCapture();
    }
    c->put_Contrast(100 + round);
    c->StopPreview();
  }
  EXPECT_FALSE(c->Capture().PreviewRunning());
  EXPECT_FALSE(camera->Streaming());
  EXPECT_GT(c->Pump().RateFrameCount(), 0u);
}

}  // namespace
}  // namespace kestrova
