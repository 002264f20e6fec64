// The still's composition: the live treatment applied once, to a copy, so
// that the frame buffers stay raw and every still looks like the preview.
#include "stills/StillComposer.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gfx/Gdiplus.h"
#include "platform/win/Clock.h"

namespace kestrova {
namespace {

class NoEvents : public FrameEvents {
 public:
  void PostEventCount(int32_t) override {}
};

class StillComposerTest : public testing::Test {
 protected:
  static constexpr int32_t kWidth = 64;
  static constexpr int32_t kHeight = 48;

  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    ASSERT_TRUE(pump_.AllocateFrameBuffers(kWidth, kHeight));
    frame_.assign(static_cast<size_t>(FrameLength(kWidth, kHeight)), 100);
  }
  void TearDown() override { GdiplusShutdown(token_); }

  void Feed() {
    std::vector<uint8_t> copy = frame_;
    pump_.OnVideoFrame(copy.data(), static_cast<uint32_t>(copy.size()));
  }
  std::vector<uint8_t> Newest() const {
    return pump_.WithFrameBuffers([](const FrameBuffers& f) {
      return std::vector<uint8_t>(f.Newest(), f.Newest() + f.bufferLength);
    });
  }
  std::vector<uint8_t> Compose() {
    EXPECT_TRUE(composer_.ComposeStill(pump_, kWidth, kHeight));
    return std::vector<uint8_t>(composer_.Pixels(), composer_.Pixels() + composer_.Length());
  }

  kp::FakeClock clock_{5000};
  uintptr_t token_ = 0;
  NoEvents events_;
  FramePump pump_{events_};
  StillComposer composer_;
  std::vector<uint8_t> frame_;
};

TEST_F(StillComposerTest, NoStillWithoutAFrameOfThatSize) {
  // Buffers allocated, nothing arrived yet.
  EXPECT_FALSE(composer_.ComposeStill(pump_, kWidth, kHeight));
  Feed();
  EXPECT_TRUE(composer_.ComposeStill(pump_, kWidth, kHeight));
  // The buffers are for another size than the one asked for.
  EXPECT_FALSE(composer_.ComposeStill(pump_, 32, 24));
  pump_.FreeFrameBuffers();
  EXPECT_FALSE(composer_.ComposeStill(pump_, kWidth, kHeight));
  EXPECT_FALSE(composer_.ComposeStill(pump_, 0, 10));
}

TEST_F(StillComposerTest, RepeatedStillsApplyTheSettingsOnceAndLeaveTheFramesRaw) {
  pump_.WithStages([](PipelineStages& s) { s.decorator.SetBrightness(40); });
  Feed();
  Feed();
  const std::vector<uint8_t> raw = Newest();
  const std::vector<uint8_t> first = Compose();
  const std::vector<uint8_t> second = Compose();
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[0], 140);
  EXPECT_EQ(raw[0], 100);
  EXPECT_EQ(Newest(), raw);
  // Two like frames: a decorated newest buffer would measure as motion.
  EXPECT_EQ(pump_.MeasureMotion(1), VARIANT_FALSE);
}

TEST_F(StillComposerTest, TheStillFollowsTheLiveSettingsAtTheTimeOfTheCall) {
  Feed();
  const std::vector<uint8_t> plain = Compose();
  pump_.WithStages([](PipelineStages& s) {
    s.decorator.SetBrightness(-30);
    s.decorator.SetDesaturate(true);
  });
  // No new frame: the raw copy is decorated with the new settings.
  const std::vector<uint8_t> darker = Compose();
  EXPECT_EQ(plain[0], 100);
  EXPECT_LT(darker[0], 100);
  pump_.WithStages([](PipelineStages& s) { s.decorator.ResetVideoSettings(); });
  EXPECT_EQ(Compose(), plain);
}

TEST_F(StillComposerTest, MarksAreTheLastLiveFramesAndOnlyForItsSize) {
  const EventRegion region{10, 10, 20, 12};
  pump_.WithStages([&](PipelineStages& s) {
    s.eventDetectionEnable = true;
    s.regions.SetMarkingSize(kWidth, kHeight);
    s.regions.Append(region);
  });
  Feed();
  // The pump ran detection on the frame, which found nothing: the list the
  // still reads is the live one after that frame.
  pump_.WithStages([&](PipelineStages& s) {
    s.regions.Clear();
    s.regions.Append(region);
  });
  const std::vector<uint8_t> marked = Compose();
  const int32_t stride = FrameStride(kWidth);
  // Regions are in the buffer's row order: the outline's top edge runs
  // through row 10 of the buffer, in the default red.
  const size_t at = static_cast<size_t>(10) * stride + 15 * 3;
  EXPECT_EQ(marked[at], 0);
  EXPECT_EQ(marked[at + 1], 0);
  EXPECT_EQ(marked[at + 2], 255);
  // Regions measured for another size are not drawn.
  pump_.WithStages([&](PipelineStages& s) { s.regions.SetMarkingSize(32, 24); });
  const std::vector<uint8_t> unmarked = Compose();
  EXPECT_EQ(unmarked[at], 100);
  // Nor with detection off.
  pump_.WithStages([&](PipelineStages& s) {
    s.regions.SetMarkingSize(kWidth, kHeight);
    s.eventDetectionEnable = false;
  });
  EXPECT_EQ(Compose()[at], 100);
}

#ifndef NDEBUG
TEST_F(StillComposerTest, ComposingOnAnotherThreadThanTheOwnersAbortsInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Feed();
  EXPECT_DEATH(std::thread([&] { (void)composer_.ComposeStill(pump_, kWidth, kHeight); }).join(),
               "CalledOnValidThread");
}
#endif

}  // namespace
}  // namespace kestrova
