// The built-in test pattern, driven directly as the capture thread drives
// it: the sizes it offers, the picture (bars, a moving square, a counter),
// the tone with its continuous phase, and the real-time pacing of both.
#include <cmath>

#include <gtest/gtest.h>

#include "CaptureTestSupport.h"
#include "platform/capwindow/TestPatternDriver.h"

namespace capwindow_test {
namespace {

using kp::CaptureEvent;
using kp::TestPatternDriver;

TEST(TestPatternDriver, OffersExactlyTheSixCandidateSizes) {
  TestPatternDriver driver;
  EXPECT_EQ(driver.Name(), "Kestrova Test Pattern");
  EXPECT_FALSE(driver.ShowSourceDialog());
  ASSERT_TRUE(driver.Connect());
  EXPECT_FALSE(driver.Connect());  // one window at a time
  const struct {
    int32_t width;
    int32_t height;
    bool accepted;
  } sizes[] = {{160, 120, true}, {176, 144, true},    {320, 240, true},  {352, 288, true},
               {640, 480, true}, {800, 600, true},    {161, 120, false}, {640, 360, false},
               {0, 0, false},    {1920, 1080, false}, {120, 160, false}};
  for (const auto& s : sizes) {
    EXPECT_EQ(driver.SetFormat(s.width, s.height), s.accepted) << s.width << "x" << s.height;
  }
  EXPECT_EQ(driver.FramePeriodMicroseconds(), 33333u);
  const kp::CaptureSoundFormat sound = driver.SoundFormat();
  EXPECT_EQ(sound.channels, 2);
  EXPECT_EQ(sound.samplesPerSec, 44100u);
  EXPECT_EQ(sound.bitsPerSample, 16);
  EXPECT_EQ(sound.bufferBytes, 17640u);
}

// A stream of the pattern at one size, pulled as the capture thread does.
class TestPatternStream : public ::testing::Test {
 protected:
  static constexpr int32_t kWidth = 320;
  static constexpr int32_t kHeight = 240;

  void SetUp() override {
    ASSERT_TRUE(driver_.Connect());
    ASSERT_TRUE(driver_.SetFormat(kWidth, kHeight));
    ASSERT_TRUE(driver_.StartStream(true));
    frame_.resize(FrameBytes(kWidth, kHeight));
    sound_.resize(17640);
  }
  void TearDown() override { driver_.StopStream(); }

  // Pulls until `frames` frames came; keeps every frame and sound buffer.
  void Pull(size_t frames) {
    while (frames_.size() < frames) {
      const CaptureEvent e =
          driver_.WaitForData(frame_.data(), static_cast<uint32_t>(frame_.size()), sound_.data(),
                              static_cast<uint32_t>(sound_.size()), 50);
      ASSERT_NE(e.kind, CaptureEvent::kFailed);
      if (e.kind == CaptureEvent::kFrame) {
        ASSERT_EQ(e.length, frame_.size());
        frames_.push_back(frame_);
        order_ += 'F';
      } else if (e.kind == CaptureEvent::kSound) {
        sounds_.emplace_back(sound_.begin(), sound_.begin() + e.length);
        order_ += 'S';
      }
    }
  }
  // The pixel at (x, y) in picture terms, y from the top.
  static const uint8_t* Pixel(const std::vector<uint8_t>& frame, int32_t x, int32_t y) {
    return frame.data() + static_cast<size_t>(kHeight - 1 - y) * FrameBytes(kWidth, 1) + 3 * x;
  }
  // The bounding box of the pixels that differ between two frames within
  // picture rows [top, bottom).
  static std::array<int32_t, 4> Changed(const std::vector<uint8_t>& a,
                                        const std::vector<uint8_t>& b, int32_t top,
                                        int32_t bottom) {
    std::array<int32_t, 4> box{kWidth, kHeight, -1, -1};
    for (int32_t y = top; y < bottom; ++y) {
      for (int32_t x = 0; x < kWidth; ++x) {
        if (std::memcmp(Pixel(a, x, y), Pixel(b, x, y), 3) != 0) {
          box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x),
                 std::max(box[3], y)};
        }
      }
    }
    return box;
  }

  TestPatternDriver driver_;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> sound_;
  std::vector<std::vector<uint8_t>> frames_;
  std::vector<std::vector<uint8_t>> sounds_;
  std::string order_;
};

TEST_F(TestPatternStream, ThePictureHasBarsAMovingSquareAndACounter) {
  Pull(3);
  // Bars, read where the square is not: near the bottom of the bars area.
  const uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                              {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
  for (int bar = 0; bar < 8; ++bar) {
    const uint8_t* p = Pixel(frames_[0], bar * kWidth / 8 + kWidth / 16, kHeight * 3 / 4 - 2);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 3), std::vector<uint8_t>(bars[bar], bars[bar] + 3))
        << "bar " << bar;
  }
  // The square moves a few pixels: the change between two frames is small
  // and at the top left, where it starts.
  const auto moved = Changed(frames_[0], frames_[1], 0, kHeight * 3 / 4);
  ASSERT_GE(moved[2], 0) << "nothing moved";
  EXPECT_LE(moved[2] - moved[0], kWidth / 4);
  EXPECT_LE(moved[3] - moved[1], kHeight / 4);
  EXPECT_LT(moved[0], kWidth / 4);
  // The counter, in the band below the bars, changes with every frame.
  const auto counted = Changed(frames_[1], frames_[2], kHeight * 3 / 4, kHeight);
  EXPECT_GE(counted[2], 0) << "the counter did not change";
}

TEST_F(TestPatternStream, ANewStreamStartsTheCounterAndTheSquareAgain) {
  Pull(2);
  driver_.StopStream();
  ASSERT_TRUE(driver_.StartStream(false));
  const std::vector<uint8_t> first = frames_[0];
  frames_.clear();
  Pull(1);
  EXPECT_EQ(frames_[0], first);
  EXPECT_TRUE(sounds_.empty());  // the first stream's 2 frames came before any sound
}

TEST_F(TestPatternStream, TheToneIsAContinuousSineInBothChannelsPacedWithTheFrames) {
  const auto start = std::chrono::steady_clock::now();
  Pull(13);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Frame 13 is due 13 periods after the start: the pacing never runs early.
  EXPECT_GE(elapsed, std::chrono::microseconds(13 * 33333 - 1000));
  // A buffer every 100 ms between the frames, whichever is due first: three
  // or four by 433 ms, depending on how late the last pull returned.
  ASSERT_GE(sounds_.size(), 3u);
  EXPECT_LE(sounds_.size(), 4u);
  EXPECT_EQ(order_.substr(0, 8), "FFFSFFFS") << order_;

  std::vector<int16_t> left;
  for (const auto& buffer : sounds_) {
    ASSERT_EQ(buffer.size(), 17640u);
    for (size_t i = 0; i + 4 <= buffer.size(); i += 4) {
      const int16_t l = static_cast<int16_t>(buffer[i] | (buffer[i + 1] << 8));
      const int16_t r = static_cast<int16_t>(buffer[i + 2] | (buffer[i + 3] << 8));
      ASSERT_EQ(l, r) << i;
      left.push_back(l);
    }
  }
  // One sine through every buffer boundary: sample n is sin(2 pi 1000 n /
  // 44100) at a quarter of full scale.
  double peak = 0;
  for (size_t n = 0; n < left.size(); ++n) {
    const double expected = 8192.0 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / 44100.0);
    ASSERT_NEAR(left[n], expected, 1.5) << "sample " << n;
    peak = std::max(peak, std::abs(static_cast<double>(left[n])));
  }
  EXPECT_GT(peak, 8000);
}

}  // namespace
}  // namespace capwindow_test
