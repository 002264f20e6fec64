// The picture and region properties on the control: their defaults, what a
// put keeps, that a put takes effect with the next frame, and the region
// count that reaches the host as OnChangeEventCount.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/FrameBuffers.h"
#include "support/ControlHarness.h"

namespace kestrova {
namespace {

using test::ControlHarness;

TEST(PipelineProperties, StartNeutral) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  LONG l = -1;
  DOUBLE d = 0;
  VARIANT_BOOL b = VARIANT_TRUE;
  OLE_COLOR colour = 0;
  EXPECT_EQ(c->get_Brightness(&l), S_OK);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(c->get_Contrast(&l), S_OK);
  EXPECT_EQ(l, 100);
  EXPECT_EQ(c->get_Gamma(&d), S_OK);
  EXPECT_EQ(d, 1.0);
  EXPECT_EQ(c->get_Desaturate(&b), S_OK);
  EXPECT_EQ(b, VARIANT_FALSE);
  EXPECT_EQ(c->get_ShowDateTime(&b), S_OK);
  EXPECT_EQ(b, VARIANT_FALSE);
  EXPECT_EQ(c->get_EventDetectionEnable(&b), S_OK);
  EXPECT_EQ(b, VARIANT_FALSE);
  EXPECT_EQ(c->get_EventDetectionLevel(&l), S_OK);
  EXPECT_EQ(l, 42);
  EXPECT_EQ(c->get_EventDetectionMinSquare(&l), S_OK);
  EXPECT_EQ(l, 8);
  EXPECT_EQ(c->get_EventColor(&colour), S_OK);
  EXPECT_EQ(colour, 0x000000FFu);
}

TEST(PipelineProperties, PutsKeepWhatTheyAcceptAndNeverFail) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  LONG l = 0;
  DOUBLE d = 0;
  VARIANT_BOOL b = 0;
  OLE_COLOR colour = 0;

  EXPECT_EQ(c->put_Brightness(-40), S_OK);
  EXPECT_EQ(c->put_Brightness(256), S_OK);  // ignored
  c->get_Brightness(&l);
  EXPECT_EQ(l, -40);
  EXPECT_EQ(c->put_Contrast(0), S_OK);
  EXPECT_EQ(c->put_Contrast(201), S_OK);  // ignored
  EXPECT_EQ(c->put_Contrast(-1), S_OK);   // ignored
  c->get_Contrast(&l);
  EXPECT_EQ(l, 0);
  EXPECT_EQ(c->put_Gamma(-3.0), S_OK);
  c->get_Gamma(&d);
  EXPECT_EQ(d, 0.001);
  EXPECT_EQ(c->put_Desaturate(5), S_OK);  // any non-zero value is TRUE
  c->get_Desaturate(&b);
  EXPECT_EQ(b, VARIANT_TRUE);
  EXPECT_EQ(c->put_ShowDateTime(VARIANT_TRUE), S_OK);
  c->get_ShowDateTime(&b);
  EXPECT_EQ(b, VARIANT_TRUE);

  // The detection parameters are stored as they come, negative included.
  EXPECT_EQ(c->put_EventDetectionLevel(-7), S_OK);
  c->get_EventDetectionLevel(&l);
  EXPECT_EQ(l, -7);
  EXPECT_EQ(c->put_EventDetectionMinSquare(-1), S_OK);
  c->get_EventDetectionMinSquare(&l);
  EXPECT_EQ(l, -1);

  // OLE colours in, alpha dropped on the way out; the system-colour flag in
  // the top byte is not translated.
  EXPECT_EQ(c->put_EventColor(0x0000FF00), S_OK);
  c->get_EventColor(&colour);
  EXPECT_EQ(colour, 0x0000FF00u);
  EXPECT_EQ(c->put_EventColor(0x80123456), S_OK);
  c->get_EventColor(&colour);
  EXPECT_EQ(colour, 0x00123456u);

  EXPECT_EQ(c->ResetVideoSettings(), S_OK);
  c->get_Brightness(&l);
  EXPECT_EQ(l, 0);
  c->get_Contrast(&l);
  EXPECT_EQ(l, 100);
  c->get_Gamma(&d);
  EXPECT_EQ(d, 1.0);
  c->get_Desaturate(&b);
  EXPECT_EQ(b, VARIANT_FALSE);
  c->get_ShowDateTime(&b);
  EXPECT_EQ(b, VARIANT_FALSE);
  // The region settings are not picture settings.
  c->get_EventDetectionLevel(&l);
  EXPECT_EQ(l, -7);
}

TEST(PipelineProperties, APutTakesEffectWithTheNextFrame) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  ASSERT_TRUE(c->Pump().AllocateFrameBuffers(64, 48));
  harness.PumpFrames(1, 100);
  EXPECT_EQ(harness.frame[0], 100);  // neutral: untouched

  c->put_Brightness(40);
  harness.PumpFrames(1, 100);
  EXPECT_EQ(harness.frame[0], 140);
  // The raw copy the stills and the motion measure read is undecorated.
  c->Pump().WithFrameBuffers(
      [](const FrameBuffers& frames) { EXPECT_EQ(frames.Newest()[0], 100); });

  c->put_Desaturate(VARIANT_TRUE);
  c->put_Brightness(0);
  harness.frame.assign(harness.frame.size(), 0);
  harness.frame[0] = 10;
  harness.frame[1] = 20;
  harness.frame[2] = 31;
  c->Pump().OnVideoFrame(harness.frame.data(), static_cast<uint32_t>(harness.frame.size()));
  EXPECT_EQ(harness.frame[0], 20);
  EXPECT_EQ(harness.frame[2], 20);
}

TEST(PipelineProperties, StartBackgroundDetectNeedsARunningPreview) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  EXPECT_EQ(c->StartBackgroundDetect(), S_OK);
  c->Pump().WithStages([](PipelineStages& s) {
    EXPECT_FALSE(s.detector.LearningBackground());
    EXPECT_EQ(s.detector.Background(), nullptr);
    EXPECT_EQ(s.regions.MarkingWidth(), 0);
  });
  EXPECT_EQ(c->StopBackgroundDetect(), S_OK);
}

// A background and marking surface of the frame size, as a running
// preview's StartBackgroundDetect leaves them, and then frozen.
void LearnBlack(VideoCaptureControl* c, int32_t width, int32_t height) {
  c->Pump().WithStages([&](PipelineStages& s) {
    ASSERT_TRUE(s.regions.SetMarkingSize(width, height));
    ASSERT_TRUE(s.detector.AllocateBackground(width, height));
  });
}

// A frame with a bright square of `side` pixels at (x, y) on black.
std::vector<uint8_t> SquareFrame(int32_t width, int32_t height, int32_t x, int32_t y,
                                 int32_t side) {
  std::vector<uint8_t> frame(static_cast<size_t>(FrameLength(width, height)), 0);
  const int32_t stride = FrameStride(width);
  for (int32_t row = y; row < y + side; ++row) {
    std::memset(&frame[static_cast<size_t>(row) * stride + x * 3], 200,
                static_cast<size_t>(side) * 3);
  }
  return frame;
}

TEST(PipelineProperties, RegionCountsReachTheHostWhenTheyChange) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  constexpr int32_t W = 160, H = 120;
  ASSERT_TRUE(c->Pump().AllocateFrameBuffers(W, H));
  LearnBlack(c, W, H);
  c->put_EventDetectionEnable(VARIANT_TRUE);

  auto pump = [&](std::vector<uint8_t> frame) {
    c->Pump().OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
    harness.Pump();
  };
  auto counts = [&] {
    std::vector<int32_t> out;
    for (const auto& e : harness.sink->Of(DISPID_OnChangeEventCount)) out.push_back(e.value);
    return out;
  };
  const std::vector<uint8_t> still(static_cast<size_t>(FrameLength(W, H)), 0);
  pump(still);  // 0, reported once after the reset to -1
  pump(still);
  pump(SquareFrame(W, H, 40, 40, 20));  // one region
  pump(SquareFrame(W, H, 40, 40, 20));
  pump(SquareFrame(W, H, 40, 40, 20));
  EXPECT_EQ(counts(), (std::vector<int32_t>{0, 1}));

  // Re-enabling reports the count again, though it has not changed.
  c->put_EventDetectionEnable(VARIANT_TRUE);
  pump(SquareFrame(W, H, 40, 40, 20));
  EXPECT_EQ(counts(), (std::vector<int32_t>{0, 1, 1}));

  // The marks are drawn over the picture in EventColor.
  c->put_EventColor(0x0000FF00);
  std::vector<uint8_t> frame = SquareFrame(W, H, 40, 40, 20);
  c->Pump().OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
  int green = 0;
  for (size_t i = 0; i + 2 < frame.size(); i += 3) {
    if (frame[i] == 0 && frame[i + 1] == 255 && frame[i + 2] == 0) ++green;
  }
  EXPECT_GT(green, 0);

  // Off: no more counts, and the frame is left alone.
  c->put_EventDetectionEnable(VARIANT_FALSE);
  frame = SquareFrame(W, H, 40, 40, 20);
  const std::vector<uint8_t> before = frame;
  c->Pump().OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
  harness.Pump();
  EXPECT_EQ(frame, before);
  EXPECT_EQ(counts().size(), 3u);
}

TEST(PipelineProperties, RegionsOfAnotherFrameSizeAreNeitherCountedNorDrawn) {
  ControlHarness harness;
  VideoCaptureControl* c = harness.control;
  ASSERT_TRUE(c->Pump().AllocateFrameBuffers(320, 240));
  LearnBlack(c, 320, 240);
  c->put_EventDetectionEnable(VARIANT_TRUE);
  std::vector<uint8_t> frame = SquareFrame(320, 240, 200, 150, 40);
  c->Pump().OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
  harness.Pump();

  // The size changes: the model goes, the old regions and surface stay as
  // they were, and detection is switched on again before a new start.
  ASSERT_TRUE(c->Pump().AllocateFrameBuffers(160, 120));
  c->Pump().WithStages([](PipelineStages& s) { s.detector.ReleaseBackground(); });
  c->put_EventDetectionEnable(VARIANT_TRUE);
  std::vector<uint8_t> small(static_cast<size_t>(FrameLength(160, 120)), 9);
  const std::vector<uint8_t> before = small;
  c->Pump().OnVideoFrame(small.data(), static_cast<uint32_t>(small.size()));
  harness.Pump();
  EXPECT_EQ(small, before);
  const auto events = harness.sink->Of(DISPID_OnChangeEventCount);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].value, 1);
  EXPECT_EQ(events[1].value, 0);
}

}  // namespace
}  // namespace kestrova
