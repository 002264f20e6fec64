#include "platform/capwindow/TestPatternDriver.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace kp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::pair<int32_t, int32_t> kSizes[] = {{160, 120}, {176, 144}, {320, 240},
                                                  {352, 288}, {640, 480}, {800, 600}};

// 30 frames a second exactly, so that the frames do not drift from the
// sound; the period reported is the same rounded to microseconds.
constexpr int64_t kFrameNanoseconds = 1000000000 / 30;
constexpr int64_t kFrameNumerator = 1000000000;
constexpr int64_t kFrameDenominator = 30;
constexpr int64_t kSoundNanoseconds = 100000000;  // 100 ms buffers

// Colour bars left to right, as blue, green, red.
constexpr uint8_t kBars[8][3] = {
    {255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
    {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0},
};
constexpr uint8_t kBandGrey = 32;

// Digits of 3 x 5 pixels, one row per entry, the leftmost pixel in bit 2.
constexpr uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};
constexpr int kCounterDigits = 6;

// Where a point moving `speed` pixels a frame across `range` pixels and back
// is at frame `index`: a triangle wave, so the square bounces off the edges.
int32_t Bounce(uint64_t index, int32_t speed, int32_t range) {
  if (range <= 0) return 0;
  const uint64_t travel = index * static_cast<uint64_t>(speed) % (2 * static_cast<uint64_t>(range));
  return static_cast<int32_t>(travel <= static_cast<uint64_t>(range) ? travel : 2 * range - travel);
}

struct Layout {
  int32_t barsHeight;  // picture rows 0 to barsHeight - 1 hold the bars
  int32_t square;      // the moving square's side
  int32_t border;      // its black border
  int32_t speedX;
  int32_t speedY;
  int32_t digitScale;  // pixels per font pixel
};

Layout LayoutFor(int32_t width, int32_t height) {
  Layout layout{};
  layout.barsHeight = height * 3 / 4;
  layout.square = std::max(4, height / 8);
  layout.border = std::max(1, layout.square / 8);
  layout.speedX = std::max(2, width / 80);
  layout.speedY = std::max(1, height / 120);
  layout.digitScale = std::max(1, height / 40);
  return layout;
}

}  // namespace

TestPatternDriver::TestPatternDriver() {
  constexpr double kTwoPi = 6.283185307179586;
  for (uint32_t n = 0; n < kToneTableLength; ++n) {
    const double phase = kTwoPi * kToneHz * n / kSamplesPerSec;
    // A quarter of full scale: clearly audible, never clipped.
    tone_[n] = static_cast<int16_t>(std::lround(8192.0 * std::sin(phase)));
  }
}

TestPatternDriver::~TestPatternDriver() = default;

std::string TestPatternDriver::Name() const { return "Kestrova Test Pattern"; }
std::string TestPatternDriver::Version() const { return "Kestrova 1.0"; }

bool TestPatternDriver::Connect() {
  MutexLock lock(mutex_);
  connectRefusal_ = "";
  if (connected_) {
    connectRefusal_ = "the test pattern is in use by another capture window";
    return false;
  }
  connected_ = true;
  return true;
}

std::string TestPatternDriver::ConnectRefusal() const {
  MutexLock lock(mutex_);
  return connectRefusal_;
}

void TestPatternDriver::Disconnect() {
  MutexLock lock(mutex_);
  connected_ = false;
}

bool TestPatternDriver::SetFormat(int32_t width, int32_t height) {
  if (std::find(std::begin(kSizes), std::end(kSizes), std::make_pair(width, height)) ==
      std::end(kSizes)) {
    return false;
  }
  MutexLock lock(mutex_);
  if (!connected_) return false;
  width_ = width;
  height_ = height;
  return true;
}

uint32_t TestPatternDriver::FramePeriodMicroseconds() const { return kFramePeriodMicroseconds; }

CaptureSoundFormat TestPatternDriver::SoundFormat() const {
  return {kChannels, kSamplesPerSec, kBitsPerSample, kSoundBufferBytes};
}

bool TestPatternDriver::ShowSourceDialog() { return false; }

bool TestPatternDriver::StartStream(bool withSound) {
  {
    MutexLock lock(mutex_);
    if (!connected_ || width_ == 0) return false;
    streamWidth_ = width_;
    streamHeight_ = height_;
  }
  stride_ = static_cast<uint32_t>(((streamWidth_ * 24 + 31) & ~31) / 8);
  frameBytes_ = stride_ * static_cast<uint32_t>(streamHeight_);
  withSound_ = withSound;
  frameIndex_ = 0;
  frameSlot_ = 0;
  soundSlot_ = 0;
  sampleIndex_ = 0;

  // The background: the bars above, a grey band for the counter below.
  background_.assign(frameBytes_, 0);
  const Layout layout = LayoutFor(streamWidth_, streamHeight_);
  for (int32_t y = 0; y < streamHeight_; ++y) {
    uint8_t* row = background_.data() + static_cast<size_t>(streamHeight_ - 1 - y) * stride_;
    for (int32_t x = 0; x < streamWidth_; ++x) {
      uint8_t* pixel = row + 3 * x;
      if (y < layout.barsHeight) {
        std::memcpy(pixel, kBars[x * 8 / streamWidth_], 3);
      } else {
        std::memset(pixel, kBandGrey, 3);
      }
    }
  }
  start_ = Clock::now();
  return true;
}

void TestPatternDriver::PaintFrame(uint64_t index, uint8_t* frame) const {
  std::memcpy(frame, background_.data(), frameBytes_);
  const Layout layout = LayoutFor(streamWidth_, streamHeight_);
  const int32_t width = streamWidth_;
  const int32_t height = streamHeight_;
  // Picture rows run top-down; the frame's rows bottom-up.
  const auto fill = [&](int32_t left, int32_t top, int32_t w, int32_t h, uint8_t value) {
    for (int32_t y = std::max(top, 0); y < std::min(top + h, height); ++y) {
      uint8_t* row = frame + static_cast<size_t>(height - 1 - y) * stride_;
      const int32_t from = std::max(left, 0);
      const int32_t to = std::min(left + w, width);
      if (to > from) std::memset(row + 3 * from, value, static_cast<size_t>(3 * (to - from)));
    }
  };

  const int32_t x = Bounce(index, layout.speedX, width - layout.square);
  const int32_t y = Bounce(index, layout.speedY, layout.barsHeight - layout.square);
  fill(x, y, layout.square, layout.square, 0);
  fill(x + layout.border, y + layout.border, layout.square - 2 * layout.border,
       layout.square - 2 * layout.border, 255);

  const int32_t scale = layout.digitScale;
  const int32_t bandHeight = height - layout.barsHeight;
  const int32_t top = layout.barsHeight + std::max(0, (bandHeight - 5 * scale) / 2);
  uint64_t number = index;
  for (int digit = kCounterDigits - 1; digit >= 0; --digit) {
    const uint8_t(&glyph)[5] = kDigits[number % 10];
    number /= 10;
    const int32_t left = 2 * scale + digit * 4 * scale;
    for (int32_t row = 0; row < 5; ++row) {
      for (int32_t column = 0; column < 3; ++column) {
        if ((glyph[row] >> (2 - column)) & 1) {
          fill(left + column * scale, top + row * scale, scale, scale, 255);
        }
      }
    }
  }
}

void TestPatternDriver::FillSound(uint8_t* sound, uint32_t length) {
  const uint32_t blockAlign = kChannels * (kBitsPerSample / 8);
  for (uint32_t offset = 0; offset + blockAlign <= length; offset += blockAlign) {
    const int16_t value = tone_[sampleIndex_ % kToneTableLength];
    ++sampleIndex_;
    const uint16_t bits = static_cast<uint16_t>(value);
    for (uint32_t channel = 0; channel < kChannels; ++channel) {
      sound[offset + 2 * channel] = static_cast<uint8_t>(bits & 0xFF);  // little-endian
      sound[offset + 2 * channel + 1] = static_cast<uint8_t>(bits >> 8);
    }
  }
}

CaptureEvent TestPatternDriver::WaitForData(uint8_t* frame, uint32_t frameBytes, uint8_t* sound,
                                            uint32_t soundBytes, uint32_t timeoutMs) {
  if (frameBytes_ == 0) return {CaptureEvent::kTimeout, 0};
  // A buffer too small for the format set is the window's fault, not a
  // frame to cut.
  if (frame == nullptr || frameBytes < frameBytes_) return {CaptureEvent::kFailed, 0};
  const bool soundWanted = withSound_ && sound != nullptr && soundBytes > 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const auto frameDue = [&] {
    return start_ + std::chrono::nanoseconds(static_cast<int64_t>(frameSlot_ + 1) *
                                             kFrameNumerator / kFrameDenominator);
  };
  const auto soundDue = [&] {
    return start_ +
           std::chrono::nanoseconds(static_cast<int64_t>(soundSlot_ + 1) * kSoundNanoseconds);
  };
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point nextFrame = frameDue();
    const Clock::time_point nextSound = soundWanted ? soundDue() : Clock::time_point::max();
    const Clock::time_point next = std::min(nextFrame, nextSound);
    if (next > now) {
      if (next > deadline) {
        std::this_thread::sleep_until(deadline);
        return {CaptureEvent::kTimeout, 0};
      }
      std::this_thread::sleep_until(next);
      continue;
    }
    // A stream that fell behind (a slow callback) goes on from now rather
    // than catching up with a burst, as a camera drops the frames it could
    // not hand over.
    // The periods that have begun since the start, for a period of
    // numerator / denominator nanoseconds.
    const auto slotNow = [&](int64_t numerator, int64_t denominator) {
      const int64_t elapsed =
          std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_).count();
      return static_cast<uint64_t>(elapsed * denominator / numerator);
    };
    if (nextFrame <= nextSound) {
      ++frameSlot_;
      if (now - nextFrame > std::chrono::nanoseconds(2 * kFrameNanoseconds)) {
        frameSlot_ = slotNow(kFrameNumerator, kFrameDenominator);
      }
      PaintFrame(frameIndex_++, frame);
      return {CaptureEvent::kFrame, frameBytes_};
    }
    ++soundSlot_;
    if (now - nextSound > std::chrono::nanoseconds(2 * kSoundNanoseconds)) {
      soundSlot_ = slotNow(kSoundNanoseconds, 1);
    }
    const uint32_t blockAlign = kChannels * (kBitsPerSample / 8);
    const uint32_t length = std::min(kSoundBufferBytes, soundBytes) / blockAlign * blockAlign;
    FillSound(sound, length);
    return {CaptureEvent::kSound, length};
  }
}

void TestPatternDriver::StopStream() { frameBytes_ = 0; }

}  // namespace kp
