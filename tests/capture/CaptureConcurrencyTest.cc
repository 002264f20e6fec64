// Starts, stops, size changes and recordings on the control thread while the
// capture thread pumps frames through every stage. Run under
// ThreadSanitizer.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/com/Automation.h"
#include "support/ControlHarness.h"
#include "support/Loopback.h"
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

TEST(CaptureConcurrency, WindowsMediaRecordingsStartAndStopWhileFramesAndSoundFlow) {
  // Each stop lands while the capture thread may be inside a sample write:
  // the stop waits for it, and no sample reaches the writer after its end
  // has begun. Every file is then whole.
  auto camera = std::make_shared<kp::FakeCaptureDriver>("Camera", "1.0");
  camera->SetFramePeriod(4000);            // 250 frames a second
  camera->SetSound({2, 44100, 16, 1764});  // a buffer every 10 ms
  ControlHarness::Options options;
  options.drivers = {camera};
  ControlHarness harness(options);
  VideoCaptureControl* c = harness.control;
  test::ScratchFolder folder;

  c->put_CaptureDriverIndex(0);
  c->put_VideoSizeIndex(0);
  c->put_VideoFormat(1);
  c->put_ShowDateTime(VARIANT_TRUE);
  VARIANT_BOOL ok = VARIANT_FALSE;
  c->StartPreview(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  std::vector<std::string> files;
  for (int round = 0; round < 10; ++round) {
    files.push_back(folder.File("r" + std::to_string(round) + ".wmv"));
    BSTR name = kp::AllocBstrFromUtf8(files.back());
    c->StartCapture(name, &ok);
    SysFreeString(name);
    ASSERT_EQ(ok, VARIANT_TRUE) << round;
    // The tick counter moves, so frames pass the pacing and are written.
    for (int step = 0; step < 4; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
      harness.Advance(100, 50);
    }
    if (round % 2 == 0) {
      c->StopCapture();
    } else {
      c->StopPreview();  // the recording ends with the stream
      c->StartPreview(&ok);
      ASSERT_EQ(ok, VARIANT_TRUE) << round;
    }
  }
  c->StopPreview();
  for (const std::string& file : files) {
    EXPECT_EQ(
        test::RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name "
                         "-of csv=p=0 " +
                         test::ShellQuote(file)),
        "wmv2\n")
        << file;
  }
}

TEST(CaptureConcurrency, ABroadcastWithClientsComingAndGoingWhileFramesFlow) {
  auto camera = std::make_shared<kp::FakeCaptureDriver>("Camera", "1.0");
  camera->SetFramePeriod(4000);
  camera->SetSound({2, 44100, 16, 1764});
  ControlHarness::Options options;
  options.drivers = {camera};
  ControlHarness harness(options);
  VideoCaptureControl* c = harness.control;
  c->Broadcaster()->SetListenAddress(0x7F000001);
  c->put_CaptureDriverIndex(0);
  c->put_VideoSizeIndex(0);
  VARIANT_BOOL ok = VARIANT_FALSE;
  c->StartPreview(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  for (int round = 0; round < 3; ++round) {
    // Port 0: the sink takes a free one; the URL tells which.
    c->StartBroadcast(0, &ok);
    ASSERT_EQ(ok, VARIANT_TRUE) << round;
    const std::u16string url = c->Broadcaster()->HostUrl();
    const uint16_t port =
        static_cast<uint16_t>(std::stoi(kp::Utf16ToUtf8(url.substr(url.rfind(u':') + 1))));
    std::atomic<bool> stop{false};
    // Clients connect, read a little and leave, from two threads.
    auto visitor = [&](const char* source) {
      while (!stop.load()) {
        kestrova::test::LoopbackClient client(kestrova::test::Ipv4(source), port);
        if (client.Connected()) {
          client.Get();
          client.StatusLine(std::chrono::seconds(1));
        }
      }
    };
    std::thread first(visitor, "127.0.0.2");
    std::thread second(visitor, "127.0.0.3");
    for (int step = 0; step < 6; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      harness.Advance(500, 100);  // the client poll
      LONG count = -1;
      c->get_ClientCount(&count);
      EXPECT_GE(count, 0);
      EXPECT_LE(count, 10);
    }
    stop.store(true);
    first.join();
    second.join();
    c->StopBroadcast();
    LONG count = -1;
    c->get_ClientCount(&count);
    EXPECT_EQ(count, 0);
  }
  c->StopPreview();
}

}  // namespace
}  // namespace kestrova
