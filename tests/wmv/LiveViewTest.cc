// The broadcast's live view for browsers: a sink of the pump of its own,
// taking the camera's frames at the camera's rate up to its bound, and
// shown to browsers whatever the broadcast's Windows Media encoder gets.
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/FrameBuffers.h"
#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "platform/win/Clock.h"
#include "support/ControlHarness.h"
#include "support/MediaChecks.h"
#include "support/Processes.h"
#include "wmv/LiveViewSink.h"

namespace kestrova {
namespace {

using test::ControlHarness;

TEST(LiveViewSink, TakesTheCamerasRateUpToItsBound) {
  // Ten seconds of frames on the tick counter, each camera's frame times
  // rounded to the counter's milliseconds as a real camera's are.
  struct Case {
    double cameraRate;
    double bound;
    int expected;
  } cases[] = {
      {5, 15, 50},   {10, 15, 100}, {14.9, 15, 149}, {15, 15, 150}, {25, 15, 150},
      {30, 15, 150}, {60, 15, 150}, {30, 5, 50},     {30, 30, 300},
  };
  kp::ComPtr<IWMWriterNetworkSink> sink;
  ASSERT_EQ(WMCreateWriterNetworkSink(sink.GetAddressOf()), S_OK);
  std::vector<uint8_t> frame(static_cast<size_t>(FrameLength(160, 120)), 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cameraRate) + " a second, at most " + std::to_string(c.bound));
    kp::FakeClock clock{7000};
    LiveViewSink view;
    ASSERT_TRUE(view.Start(sink.Get(), 160, 120, c.bound));
    DWORD now = 0;
    for (int k = 0;; ++k) {
      const auto at = static_cast<DWORD>(std::lround(k * 1000.0 / c.cameraRate));
      if (at >= 10'000) break;
      clock.Advance(at - now);
      now = at;
      view.OnFrame(frame.data(), static_cast<uint32_t>(frame.size()));
    }
    EXPECT_NEAR(static_cast<double>(view.FramesOffered()), c.expected, 1.0);
    // A frame of another size is none of the view's.
    const uint64_t before = view.FramesOffered();
    clock.Advance(1000);
    view.OnFrame(frame.data(), static_cast<uint32_t>(frame.size()) - 4);
    EXPECT_EQ(view.FramesOffered(), before);
  }
}

class LiveView : public testing::Test {
 protected:
  ~LiveView() override { harness_.reset(); }

  void Preview() {
    harness_ = ControlHarness::WithOneCamera({.script = test::FillTone});  // 320 x 240
    camera_ = harness_->camera;
    c_ = harness_->control;
    ASSERT_TRUE(harness_->StartPreview());
  }
  std::string ProfileName() { return harness_->ProfileName(); }
  uint16_t Port() {
    const std::u16string url = c_->Broadcaster()->HostUrl();
    return static_cast<uint16_t>(std::stoi(kp::Utf16ToUtf8(url.substr(url.rfind(u':') + 1))));
  }

  std::shared_ptr<kp::FakeCaptureDriver> camera_;
  std::unique_ptr<ControlHarness> harness_;
  VideoCaptureControl* c_ = nullptr;
};

TEST_F(LiveView, BrowsersSeeTheCameraWhileTheBroadcastsEncoderGetsNoPicture) {
  Preview();
  test::RealTimeClock realTime(harness_->clock);
  // A profile without video: its encoder gets sound alone, yet the page's
  // picture is the camera's, frame after frame.
  LONG count = 0;
  c_->get_ProfileCount(&count);
  LONG soundOnly = -1;
  for (LONG index = 0; index < count && soundOnly < 0; ++index) {
    c_->put_ProfileIndex(index);
    if (ProfileName().rfind("Sound for", 0) == 0) soundOnly = index;
  }
  ASSERT_GE(soundOnly, 0) << "the catalogue lists a sound-only profile";
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(c_->StartBroadcast(0, &ok), S_OK);
  ASSERT_EQ(ok, VARIANT_TRUE);
  const std::string url = "http://127.0.0.1:" + std::to_string(Port()) + "/live.mjpg";
  // ffmpeg reads six pictures as a browser would; the control thread goes
  // on serving its window meanwhile.
  test::ScratchFolder folder;
  int status = -1;
  std::string out;
  std::thread viewer([&] {
    out = test::RunCommand("ffmpeg -v error -nostdin -rw_timeout 10000000 -f mpjpeg -i " +
                               test::ShellQuote(url) + " -frames:v 6 -f framemd5 - 2>" +
                               test::ShellQuote(folder.File("errors")),
                           &status);
  });
  std::atomic<bool> done{false};
  std::thread watch([&] {
    viewer.join();
    done.store(true);
  });
  EXPECT_TRUE(harness_->WaitFor([&] { return done.load(); }));
  watch.join();
  EXPECT_EQ(status, 0) << out;
  std::set<std::string> pictures;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("0,", 0) == 0) pictures.insert(line.substr(line.rfind(',') + 1));
  }
  EXPECT_EQ(pictures.size(), 6u) << "six pictures, each another frame:\n" << out;
  EXPECT_NE(out.find("#dimensions 0: 320x240"), std::string::npos) << out;
  EXPECT_GE(c_->Writers().LiveView().FramesOffered(), 6u);
  c_->StopBroadcast();
  VARIANT_BOOL running = VARIANT_TRUE;
  c_->get_BroadcastIsRun(&running);
  EXPECT_EQ(running, VARIANT_FALSE);
}

}  // namespace
}  // namespace kestrova
