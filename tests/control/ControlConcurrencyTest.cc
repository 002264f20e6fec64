// The capture thread and the control thread at once: frames pumped while the
// control thread measures motion, reads the rate and puts properties, and
// region counts posted from the capture thread that fire on the control
// thread in frame order. Run under ThreadSanitizer.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/ModuleState.h"
#include "pipeline/FrameBuffers.h"
#include "support/ControlHarness.h"

namespace kestrova {
namespace {

using test::ControlHarness;

TEST(ControlConcurrency, FramesPumpWhileTheControlThreadMeasuresAndPuts) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  ASSERT_TRUE(c->Pump().AllocateFrameBuffers(160, 120));
  c->Pump().ResetFrameRate();
  c->put_MotionDetectionInterval(50);
  c->put_MotionDetectionEnable(VARIANT_TRUE);

  constexpr int kFrames = 2000;
  std::atomic<bool> done{false};
  std::thread capture([&] {
    const int32_t length = FrameLength(160, 120);
    std::vector<uint8_t> frame(static_cast<size_t>(length));
    for (int i = 0; i < kFrames; ++i) {
      std::fill(frame.begin(), frame.end(), static_cast<uint8_t>((i % 2) * 200));
      c->Pump().OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
    }
    done.store(true);
  });

  int rounds = 0;
  while (!done.load() || rounds < 20) {
    harness.Advance(50, 50);
    double rate = 0;
    c->get_AverageFrameRate(&rate);
    EXPECT_GE(rate, 0.0);
    c->put_MotionDetectionLevel(rounds % 2 == 0 ? 40 : 300);
    c->put_MotionDetectionInterval(50 + rounds % 3);
    ++rounds;
  }
  capture.join();
  MotionDetectionLevel().store(40);
  EXPECT_EQ(c->Pump().RateFrameCount(), static_cast<uint32_t>(kFrames));
  EXPECT_GE(harness.sink->Of(DISPID_OnMotionDetected).size(), 1u);
}

TEST(ControlConcurrency, EventCountsFireOnTheControlThreadInFrameOrder) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  const DWORD controlThread = GetCurrentThreadId();
  std::vector<DWORD> firingThreads;
  harness.sink->onEvent = [&](const test::RecordedEvent&) {
    firingThreads.push_back(GetCurrentThreadId());
  };

  constexpr int kCounts = 500;
  std::thread capture([&] {
    for (int i = 0; i < kCounts; ++i) c->PostEventCount(i % 7 == 0 ? 0 : i);
  });
  // The control thread keeps its message loop going meanwhile.
  std::vector<int32_t> seen;
  while (seen.size() < kCounts) {
    MSG msg;
    if (GetMessage(&msg, nullptr, 0, 0) == 0) break;
    DispatchMessage(&msg);
    seen.clear();
    for (const auto& event : harness.sink->Of(DISPID_OnChangeEventCount))
      seen.push_back(event.value);
  }
  capture.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kCounts));
  for (int i = 0; i < kCounts; ++i) EXPECT_EQ(seen[i], i % 7 == 0 ? 0 : i);
  for (DWORD thread : firingThreads) EXPECT_EQ(thread, controlThread);
  const auto events = harness.sink->Of(DISPID_OnChangeEventCount);
  EXPECT_EQ(events[1].vt, VT_I4);
}

TEST(ControlConcurrency, CountsPostedAfterTheWindowIsGoneAreDropped) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  DestroyWindow(c->ControlWindow());
  std::thread capture([&] { c->PostEventCount(3); });
  capture.join();
  harness.Pump();
  EXPECT_TRUE(harness.sink->Of(DISPID_OnChangeEventCount).empty());
}

TEST(ControlConcurrency, EveryPipelinePropertyChangesWhileFramesFlow) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  constexpr int32_t W = 160, H = 120;
  ASSERT_TRUE(c->Pump().AllocateFrameBuffers(W, H));
  c->Pump().WithStages([&](PipelineStages& s) {
    s.decorator.SetFrameSize(W, H);
    ASSERT_TRUE(s.regions.SetMarkingSize(W, H));
    ASSERT_TRUE(s.detector.AllocateBackground(W, H));
    s.detector.SetLearningBackground(true);
  });

  c->put_EventDetectionEnable(VARIANT_TRUE);

  // The capture thread pumps until the control thread has been through
  // enough rounds of puts, however the two are scheduled.
  constexpr int kRounds = 60;
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> pumped{0};
  std::thread capture([&] {
    const size_t length = static_cast<size_t>(FrameLength(W, H));
    std::vector<uint8_t> frame(length);
    for (int i = 0; !stop.load(); ++i) {
      // A moving bright square over a dark scene, so regions come and go.
      std::fill(frame.begin(), frame.end(), static_cast<uint8_t>(20));
      const int32_t x = 8 + (i * 3) % (W - 48);
      for (int32_t row = 40; row < 80; ++row) {
        std::fill_n(frame.begin() + row * FrameStride(W) + x * 3, 32 * 3,
                    static_cast<uint8_t>(230));
      }
      c->Pump().OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
      pumped.fetch_add(1);
    }
  });

  // Rounds go on until both threads have done enough, so that the puts and
  // the frames really interleave.
  for (int round = 0; round < kRounds || pumped.load() < 200; ++round) {
    c->put_Brightness(round % 50 - 25);
    c->put_Contrast(80 + round % 60);
    c->put_Gamma(round % 2 == 0 ? 1.0 : 0.5 + (round % 7) * 0.25);
    c->put_Desaturate(round % 3 == 0 ? VARIANT_TRUE : VARIANT_FALSE);
    c->put_ShowDateTime(round % 4 < 2 ? VARIANT_TRUE : VARIANT_FALSE);
    c->put_EventDetectionEnable(round % 5 != 4 ? VARIANT_TRUE : VARIANT_FALSE);
    c->put_EventDetectionLevel(30 + round % 20);
    c->put_EventDetectionMinSquare(round % 10);
    c->put_EventColor(round % 2 == 0 ? 0x0000FF00 : 0x000000FF);
    if (round % 11 == 10) c->StopBackgroundDetect();
    if (round % 13 == 12) c->ResetVideoSettings();
    LONG l = 0;
    c->get_EventDetectionLevel(&l);
    harness.Advance(5, 5);  // fires the counts posted meanwhile
  }
  // Detection on at the end: the frames that follow report a count.
  c->put_EventDetectionEnable(VARIANT_TRUE);
  const uint32_t seen = pumped.load();
  while (pumped.load() < seen + 20) std::this_thread::yield();
  stop.store(true);
  capture.join();
  harness.Pump();
  EXPECT_EQ(c->Pump().RateFrameCount(), pumped.load());
  EXPECT_FALSE(harness.sink->Of(DISPID_OnChangeEventCount).empty());
}

}  // namespace
}  // namespace kestrova
