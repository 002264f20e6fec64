// The fast pump against the straightforward one: for a table of settings,
// frame sizes and scenes, every output byte and every reported count must
// be the same, with the stamp and the marks included, at every vector level
// this processor runs.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/FramePump.h"
#include "platform/cpu/CpuLevel.h"
#include "platform/gfx/Gdiplus.h"
#include "platform/win/Clock.h"
#include "support/ReferencePipeline.h"

namespace kestrova {
namespace {

// Keeps the counts in the order they were posted, so the test can compare number, order and values
// with the reference's in one step.
class CountRecorder : public FrameEvents {
 public:
  void PostEventCount(int32_t count) override { counts.push_back(count); }
  std::vector<int32_t> counts;
};

// Cases() fills this by position and leaves the tail to the defaults, so a new field belongs at
// the end; put in the middle, it would shift the values of the rows below.
struct Settings {
  const char* name;
  int32_t brightness = 0;
  int32_t contrast = 100;
  double gamma = 1.0;
  bool desaturate = false;
  bool stamp = false;
  bool detect = false;
  int32_t level = 42;
  int32_t minSquare = 8;
  uint32_t oleColour = 0x000000FF;
  // Frame 0 is still learned; from frame 1 on, both pipelines run with learning off.
  bool stopLearningAfterFirst = false;
};

struct Case {
  Settings settings;
  int32_t width;
  int32_t height;
  kp::cpu::Level level;
  // googletest finds this friend by argument-dependent lookup and prints the case with it when a
  // test fails, instead of the struct's raw bytes.
  friend void PrintTo(const Case& c, std::ostream* os) {
    *os << c.settings.name << " " << c.width << "x" << c.height << " "
        << kp::cpu::LevelName(c.level);
  }
};

// Noise over a gradient, with two bright squares that move from frame to
// frame, one of them across the border ring.
std::vector<std::vector<uint8_t>> Scene(int32_t width, int32_t height, int frames) {
  const int32_t stride = FrameStride(width);
  // The seed depends on the size alone (160x120 gives 5080), so every setting and level of one
  // size meets the same frames and a failure can be repeated.
  std::mt19937 random(static_cast<uint32_t>(width * 31 + height));
  std::vector<std::vector<uint8_t>> out;
  for (int f = 0; f < frames; ++f) {
    std::vector<uint8_t> frame(static_cast<size_t>(stride) * height);
    for (int32_t y = 0; y < height; ++y) {
      // Runs over the whole stride, not just width * 3, so the padding bytes carry noise too and a
      // stray write there shows. Sums above 255 wrap in the cast.
      for (int32_t x = 0; x < stride; ++x) {
        frame[static_cast<size_t>(y) * stride + x] =
            static_cast<uint8_t>((x + y) / 4 + static_cast<int>(random() % 24));
      }
    }
    // Clips the square to the frame, so a start outside it is allowed and a side of 0 draws
    // nothing, as width / 6 does for the 1-pixel-wide frame.
    auto square = [&](int32_t x0, int32_t y0, int32_t side, uint8_t value) {
      for (int32_t y = std::max(0, y0); y < std::min(height, y0 + side); ++y) {
        for (int32_t x = std::max(0, x0); x < std::min(width, x0 + side); ++x) {
          uint8_t* p = &frame[static_cast<size_t>(y) * stride + x * 3];
          p[0] = value;
          p[1] = static_cast<uint8_t>(value / 2);
          p[2] = static_cast<uint8_t>(255 - value);
        }
      }
    };
    square(width / 5 + f * 6, height / 3, width / 6, 240);
    // Starts at x = -4, then -1, then 2, so the left edge cuts the square in the first two frames.
    // The value 10 gives the bytes 10, 5 and 245.
    square(-4 + f * 3, height - height / 4, width / 8, 10);
    square(width / 2, height / 2 - f * 2, 12, 250);
    out.push_back(std::move(frame));
  }
  return out;
}

class PipelineIdentity : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // Relies on the levels being declared in ascending order. The skip leaves SetUp before
    // anything is changed.
    if (GetParam().level > kp::cpu::DetectedLevel()) {
      GTEST_SKIP() << "this processor does not run " << kp::cpu::LevelName(GetParam().level);
    }
    levelBefore_ = kp::cpu::ActiveLevel();
    kp::cpu::ForceLevel(GetParam().level);
    forced_ = true;
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
    // Wednesday 31 December 2008, 23:59:57. With a second added after each frame, frame 3 is
    // stamped at midnight, so the date and the time both roll over within the eight frames.
    clock_.SetLocalTime(SYSTEMTIME{2008, 12, 3, 31, 23, 59, 57, 0});
  }
  // Runs even after a skip or a failed assertion in SetUp, so it undoes only what was done:
  // forced_ guards the level, which the whole process shares, and a token of 0 means there is
  // nothing to shut down.
  void TearDown() override {
    if (forced_) kp::cpu::ForceLevel(levelBefore_);
    if (token_ != 0) GdiplusShutdown(token_);
  }

  uintptr_t token_ = 0;
  kp::cpu::Level levelBefore_ = kp::cpu::Level::kScalar;
  bool forced_ = false;
  kp::FakeClock clock_;
};

TEST_P(PipelineIdentity, FastPumpGivesTheReferenceBytes) {
  const Case& c = GetParam();
  const Settings& s = c.settings;
  // Declared before the pump that is given it, so it is destroyed after the pump.
  CountRecorder events;
  FramePump pump(events);
  ASSERT_TRUE(pump.AllocateFrameBuffers(c.width, c.height));
  pump.WithStages([&](PipelineStages& stages) {
    stages.decorator.CreateDrawingTools();
    stages.decorator.SetFrameSize(c.width, c.height);
    stages.decorator.SetBrightness(s.brightness);
    stages.decorator.SetContrast(s.contrast);
    stages.decorator.SetGamma(s.gamma);
    stages.decorator.SetDesaturate(s.desaturate);
    stages.decorator.SetShowDateTime(s.stamp);
    ASSERT_TRUE(stages.regions.SetMarkingSize(c.width, c.height));
    stages.regions.SetEventColor(s.oleColour);
    stages.detector.SetLearningBackground(true);
    stages.detector.SetFirstFramePending(true);
    ASSERT_TRUE(stages.detector.AllocateBackground(c.width, c.height));
    stages.detector.SetEventDetectionLevel(s.level);
    stages.detector.SetEventDetectionMinSquare(s.minSquare);
    stages.eventDetectionEnable = s.detect;
  });

  reference::Pipeline ref;
  ref.decorator.CreateDrawingTools();
  ref.Start(c.width, c.height);
  // These must mirror the settings given to the pump's stages above; one changed on a single side
  // would make the outputs differ for no fault of the fast code.
  ref.decorator.SetBrightness(s.brightness);
  ref.decorator.SetContrast(s.contrast);
  ref.decorator.SetGamma(s.gamma);
  ref.decorator.desaturate = s.desaturate;
  ref.decorator.showDateTime = s.stamp;
  reference::PutEventColor(ref.model, s.oleColour);
  ref.model.EventDetectionLevel = s.level;
  ref.model.EventDetectionMinSquare = s.minSquare;
  ref.eventDetectionEnable = s.detect;

  std::vector<int32_t> refCounts;
  const auto scene = Scene(c.width, c.height, 8);
  for (size_t f = 0; f < scene.size(); ++f) {
    // Both pipelines change the frame in place, so each gets its own copy of the untouched scene.
    std::vector<uint8_t> fast = scene[f];
    std::vector<uint8_t> slow = scene[f];
    pump.OnVideoFrame(fast.data(), static_cast<uint32_t>(fast.size()));
    const int32_t reported = ref.Run(slow.data(), static_cast<int32_t>(slow.size()));
    // -2 stands for a frame without a count. It is left out because the recorder holds only counts
    // that were posted.
    if (reported != -2) refCounts.push_back(reported);
    ASSERT_EQ(fast.size(), slow.size());
    // Finds the offset of the first mismatch, which tells more than a plain unequal. In a
    // 160-pixel-wide frame with 480-byte rows, byte 1000 is row 2, pixel 13, second channel.
    size_t first = 0;
    while (first < fast.size() && fast[first] == slow[first]) ++first;
    ASSERT_EQ(first, fast.size()) << "frame " << f << ": first differing byte " << first;
    // Advanced only once both pipelines have handled the frame, so both see the same time.
    clock_.Advance(1000);  // the stamp's seconds move on
    if (s.stopLearningAfterFirst && f == 0) {
      pump.WithStages([](PipelineStages& stages) { stages.detector.SetLearningBackground(false); });
      ref.model.LearningBackground = false;
    }
  }
  EXPECT_EQ(events.counts, refCounts);
  // Two empty lists would also be equal; this makes sure detection really reported something.
  if (s.detect) EXPECT_FALSE(events.counts.empty());
}

// Gives 4 levels x (13 settings x 7 sizes + 1) = 368 cases. Levels the processor lacks are listed
// too and skipped in SetUp.
std::vector<Case> Cases() {
  const Settings settings[] = {
      {"Neutral"},
      {"Tables", 25, 140, 1.7},
      {"TablesDark", -60, 60, 0.4},
      {"DesaturateOnly", 0, 100, 1.0, true},
      {"TablesAndGrey", 10, 200, 2.2, true},
      {"Stamp", 0, 100, 1.0, false, true},
      {"StampOverGrey", -10, 120, 0.8, true, true},
      {"Detect", 0, 100, 1.0, false, false, true},
      {"DetectFrozen", 0, 100, 1.0, false, false, true, 42, 8, 0x0000FF00, true},
      {"DetectLowLevel", 0, 100, 1.0, false, false, true, 10, 2, 0x00FF00FF, true},
      {"DetectNegative", 0, 100, 1.0, false, false, true, -1, -1, 0x00FFFFFF, true},
      {"DetectDeaf", 0, 100, 1.0, false, false, true, 255, 8, 0x000000FF, true},
      {"Everything", 30, 150, 1.5, true, true, true, 30, 4, 0x0000FF00, true},
  };
  // Besides the usual sizes, widths that are no multiple of any vector's
  // width, with rows padded by one or three bytes.
  const std::pair<int32_t, int32_t> sizes[] = {{160, 120}, {320, 240}, {162, 98}, {1, 5},
                                               {7, 13},    {33, 21},   {321, 37}};
  const kp::cpu::Level levels[] = {kp::cpu::Level::kScalar, kp::cpu::Level::kSse2,
                                   kp::cpu::Level::kAvx2, kp::cpu::Level::kAvx512};
  std::vector<Case> out;
  for (kp::cpu::Level level : levels) {
    for (const Settings& s : settings) {
      for (auto [w, h] : sizes) out.push_back(Case{s, w, h, level});
    }
    // Index 12 is the last row, "Everything"; a row inserted before it shifts the index. 640x480
    // is not among the sizes, so the case's name stays unique.
    out.push_back(Case{settings[12], 640, 480, level});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Settings, PipelineIdentity, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           // googletest accepts only letters, digits and underscores here and
                           // refuses duplicates, so each row of settings needs a distinct name
                           // without spaces or hyphens.
                           return std::string(info.param.settings.name) + "_" +
                                  std::to_string(info.param.width) + "x" +
                                  std::to_string(info.param.height) + "_" +
                                  kp::cpu::LevelName(info.param.level);
                         });

}  // namespace
}  // namespace kestrova
