// The capture path allocates nothing per frame. This binary counts every
// allocation made through operator new while a flag is set.
#include <algorithm>
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/FramePump.h"
#include "platform/gfx/Gdiplus.h"
#include "platform/win/Clock.h"
#include "support/PipelineSetup.h"
#include "support/ReplacedNew.h"

#ifndef KESTROVA_NO_NEW_REPLACEMENT

namespace kestrova {
namespace {

std::atomic<bool>& counting = test::countingAllocations;
std::atomic<long>& allocations = test::countedAllocations;

class NoEvents : public FrameEvents {
 public:
  void PostEventCount(int32_t) override {}
};

TEST(FramePumpAllocation, PumpingFramesAllocatesNothing) {
  NoEvents events;
  FramePump pump(events);
  ASSERT_TRUE(pump.AllocateFrameBuffers(800, 600));
  std::vector<uint8_t> frame(static_cast<size_t>(FrameLength(800, 600)), 7);
  std::vector<uint8_t> wrong(frame.size() - 1, 7);

  // One frame first, so that what the platform sets up once on first use
  // (the clock) is not counted as a frame's.
  pump.OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));

  allocations.store(0);
  counting.store(true);
  for (int i = 0; i < 50; ++i) {
    pump.OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
    pump.OnVideoFrame(wrong.data(), static_cast<uint32_t>(wrong.size()));
    pump.MeasureMotion(40);
  }
  counting.store(false);
  EXPECT_EQ(allocations.load(), 0);
  EXPECT_EQ(pump.RateFrameCount(), 51u);
}

// Every stage on, over a scene with a moving object, so that regions are
// found, merged, counted and marked on every frame.
TEST(FramePumpAllocation, EveryStageOnAllocatesNothingOnceWarm) {
  GdiplusStartupInput input;
  uintptr_t token = 0;
  ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
  {
    constexpr int32_t W = 320, H = 240;
    kp::FakeClock clock;
    clock.SetLocalTime(SYSTEMTIME{2008, 12, 3, 31, 22, 22, 22, 0});
    NoEvents events;
    FramePump pump(events);
    ASSERT_TRUE(pump.AllocateFrameBuffers(W, H));
    pump.WithStages([&](PipelineStages& s) { ASSERT_TRUE(test::EnableEveryStage(s, W, H)); });
    const int32_t stride = FrameStride(W);
    auto scene = [&](int i) {
      std::vector<uint8_t> frame(static_cast<size_t>(FrameLength(W, H)), 40);
      for (int32_t row = 60; row < 120; ++row) {
        std::fill_n(frame.begin() + row * stride + (40 + (i % 20) * 8) * 3, 60 * 3, uint8_t{220});
      }
      return frame;
    };
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 40; ++i) frames.push_back(scene(i));
    std::vector<uint8_t> work(frames[0].size());
    // A first round warms what grows once and stays: the region array.
    for (const auto& f : frames) {
      work = f;
      pump.OnVideoFrame(work.data(), static_cast<uint32_t>(work.size()));
    }
    // The stamp's seconds go through every digit while counting.
    allocations.store(0);
    counting.store(true);
    for (const auto& f : frames) {
      std::copy(f.begin(), f.end(), work.begin());
      pump.OnVideoFrame(work.data(), static_cast<uint32_t>(work.size()));
      clock.Advance(1000);
    }
    counting.store(false);
    EXPECT_EQ(allocations.load(), 0);
    pump.WithStages([](PipelineStages& s) { EXPECT_GE(s.lastEventCount, 1); });
  }
  GdiplusShutdown(token);
}

}  // namespace
}  // namespace kestrova

#endif  // KESTROVA_NO_NEW_REPLACEMENT
