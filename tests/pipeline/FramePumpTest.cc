#include "pipeline/FramePump.h"

#include <vector>

#include <gtest/gtest.h>

#include "platform/win/Clock.h"

namespace kestrova {
namespace {

class CountingEvents : public FrameEvents {
 public:
  void PostEventCount(int32_t count) override { counts.push_back(count); }
  std::vector<int32_t> counts;
};

class FramePumpTest : public testing::Test {
 protected:
  // 8 x 2 pixels: stride 24, 48 bytes.
  void SetUp() override { ASSERT_TRUE(pump.AllocateFrameBuffers(8, 2)); }

  intptr_t Feed(uint8_t value, uint32_t length = 48) {
    frame.assign(length, value);
    return pump.OnVideoFrame(frame.data(), length);
  }
  uint8_t Byte(int buffer) const {
    return pump.WithFrameBuffers([buffer](const FrameBuffers& f) { return f.buffer[buffer][0]; });
  }
  int32_t Toggle() const {
    return pump.WithFrameBuffers([](const FrameBuffers& f) { return f.toggle; });
  }
  int32_t Valid() const {
    return pump.WithFrameBuffers([](const FrameBuffers& f) { return f.validCount; });
  }

  kp::FakeClock clock{5000};
  CountingEvents events;
  FramePump pump{events};
  std::vector<uint8_t> frame;
};

TEST(FrameGeometry, StrideRoundsRowsToFourBytes) {
  struct Case {
    int32_t width, height, stride, length;
  };
  for (const Case& c : std::vector<Case>{{1, 1, 4, 4},
                                         {2, 3, 8, 24},
                                         {3, 1, 12, 12},
                                         {4, 1, 12, 12},
                                         {5, 2, 16, 32},
                                         {160, 120, 480, 57600},
                                         {176, 144, 528, 76032},
                                         {800, 600, 2400, 1440000},
                                         {0, 10, 0, 0},
                                         {-4, 10, 0, 0},
                                         {10, 0, 32, 0},
                                         {0x7FFFFFFF, 1, 0, 0},
                                         {40000, 40000, 120000, 0}}) {
    EXPECT_EQ(FrameStride(c.width), c.stride) << c.width;
    EXPECT_EQ(FrameLength(c.width, c.height), c.length) << c.width << "x" << c.height;
  }
}

TEST_F(FramePumpTest, FirstFrameGoesToBufferOneAndTheValidCountStopsAtTwo) {
  EXPECT_EQ(Feed(11), 0);
  EXPECT_EQ(Toggle(), 1);
  EXPECT_EQ(Byte(1), 11);
  EXPECT_EQ(Valid(), 1);
  Feed(22);
  EXPECT_EQ(Toggle(), 0);
  EXPECT_EQ(Byte(0), 22);
  EXPECT_EQ(Byte(1), 11);
  EXPECT_EQ(Valid(), 2);
  Feed(33);
  EXPECT_EQ(Byte(1), 33);
  EXPECT_EQ(Valid(), 2);
  EXPECT_EQ(pump.RateFrameCount(), 3u);
  EXPECT_EQ(pump.RecordFrameCounter(), 3u);
}

TEST_F(FramePumpTest, AllocationStartsAfresh) {
  Feed(1);
  Feed(2);
  ASSERT_TRUE(pump.AllocateFrameBuffers(4, 4));
  EXPECT_EQ(Valid(), 0);
  EXPECT_EQ(Toggle(), 0);
  EXPECT_EQ(pump.WithFrameBuffers([](const FrameBuffers& f) { return f.bufferLength; }), 48);
  EXPECT_EQ(Byte(0), 0);
  EXPECT_EQ(Byte(1), 0);
  EXPECT_FALSE(pump.AllocateFrameBuffers(0, 10));
  EXPECT_EQ(pump.WithFrameBuffers([](const FrameBuffers& f) { return f.Allocated(); }), false);
}

TEST_F(FramePumpTest, AverageRateIsTheMeanSinceTheReset) {
  pump.ResetFrameRate();
  clock.Advance(1000);
  for (int i = 0; i < 30; ++i) Feed(static_cast<uint8_t>(i));
  EXPECT_DOUBLE_EQ(pump.AverageFrameRate(), 30.0);
  clock.Advance(1000);
  Feed(0);
  EXPECT_DOUBLE_EQ(pump.AverageFrameRate(), 31.0 / 2.0);
}

TEST_F(FramePumpTest, RateIsZeroAtTheResetTickAndAfterTheCounterWrapped) {
  clock.SetTick(0xFFFFFF00u);
  pump.ResetFrameRate();
  Feed(1);
  EXPECT_DOUBLE_EQ(pump.AverageFrameRate(), 0.0);  // equal tick
  clock.SetTick(0xFFFFFFFFu);
  Feed(1);
  EXPECT_DOUBLE_EQ(pump.AverageFrameRate(), 2.0 / (255 * 0.001));
  clock.SetTick(0x00000010u);  // wrapped below the start
  Feed(1);
  EXPECT_DOUBLE_EQ(pump.AverageFrameRate(), 0.0);
}

TEST_F(FramePumpTest, FrameOfAnotherLengthIsDroppedWhole) {
  Feed(7);
  for (uint32_t length : {0u, 47u, 49u, 4096u}) {
    Feed(99, length);
    EXPECT_EQ(Toggle(), 1) << length;
    EXPECT_EQ(Byte(1), 7) << length;
    EXPECT_EQ(Byte(0), 0) << length;
    EXPECT_EQ(Valid(), 1) << length;
    EXPECT_EQ(pump.RateFrameCount(), 1u) << length;
  }
  EXPECT_EQ(pump.OnVideoFrame(nullptr, 48), 0);
  EXPECT_EQ(pump.RateFrameCount(), 1u);
}

TEST_F(FramePumpTest, FrameBeforeAnyBuffersIsDropped) {
  pump.FreeFrameBuffers();
  EXPECT_EQ(Feed(5), 0);
  EXPECT_EQ(pump.RateFrameCount(), 0u);
  EXPECT_EQ(pump.MeasureMotion(0), VARIANT_FALSE);
}

TEST_F(FramePumpTest, MotionComparesTheLastTwoRawFrames) {
  Feed(10);
  EXPECT_EQ(pump.MeasureMotion(1), VARIANT_FALSE);  // one frame only
  Feed(60);
  EXPECT_EQ(pump.MeasureMotion(50), VARIANT_TRUE);
  EXPECT_EQ(pump.MeasureMotion(51), VARIANT_FALSE);
  Feed(60);
  EXPECT_EQ(pump.MeasureMotion(1), VARIANT_FALSE);
}

TEST_F(FramePumpTest, RecordCounterResetsAlone) {
  Feed(1);
  Feed(1);
  pump.ResetRecordFrameCounter();
  Feed(1);
  EXPECT_EQ(pump.RecordFrameCounter(), 1u);
  EXPECT_EQ(pump.RateFrameCount(), 3u);
}

}  // namespace
}  // namespace kestrova
