#include "pipeline/FramePump.h"

#include <cstring>

#include "pipeline/MeasureMotion.h"
#include "platform/win/Win.h"

namespace kestrova {

FramePump::FramePump(FrameEvents& events) : events_(events) {}

bool FramePump::AllocateFrameBuffers(int32_t width, int32_t height) {
  kp::MutexLock lock(mutex_);
  return frames_.Allocate(width, height);
}

void FramePump::FreeFrameBuffers() {
  kp::MutexLock lock(mutex_);
  frames_.Free();
}

void FramePump::ResetFrameRate() {
  const uint32_t now = GetTickCount();
  kp::MutexLock lock(mutex_);
  rateStartTick_ = now;
  rateFrameCount_ = 0;
}

void FramePump::ResetRecordFrameCounter() {
  kp::MutexLock lock(mutex_);
  recordFrameCounter_ = 0;
}

VARIANT_BOOL FramePump::MeasureMotion(int32_t level) const {
  kp::MutexLock lock(mutex_);
  return kestrova::MeasureMotion(frames_, level);
}

double FramePump::AverageFrameRate() const {
  kp::MutexLock lock(mutex_);
  return averageFrameRate_;
}

uint32_t FramePump::RateFrameCount() const {
  kp::MutexLock lock(mutex_);
  return rateFrameCount_;
}

uint32_t FramePump::RecordFrameCounter() const {
  kp::MutexLock lock(mutex_);
  return recordFrameCounter_;
}

intptr_t FramePump::OnVideoFrame(uint8_t* data, uint32_t length) {
  kp::MutexLock lock(mutex_);
  if (!frames_.Allocated()) {
    // No buffers yet: the frame is dropped and no counter moves.
    frames_.toggle ^= 1;
    return 0;
  }
  if (data == nullptr || length != static_cast<uint32_t>(frames_.bufferLength)) return 0;

  frames_.toggle ^= 1;
  std::memcpy(frames_.buffer[frames_.toggle].get(), data, length);
  if (frames_.validCount < 2) ++frames_.validCount;

  ++rateFrameCount_;
  ++recordFrameCounter_;
  const uint32_t tick = GetTickCount();
  if (tick > rateStartTick_) {
    // Both operands are unsigned 32-bit values; the difference of a tick
    // counter that wrapped below the start is never used (the test above).
    averageFrameRate_ = static_cast<double>(rateFrameCount_) /
                        (static_cast<double>(tick - rateStartTick_) * 0.001);
  } else {
    averageFrameRate_ = 0.0;
  }

  RunStages(data, length);
  return 0;
}

void FramePump::RunStages(uint8_t* frame, uint32_t length) {
  PipelineStages& s = stages_;
  // Detection sees the raw frame; the marks go over the decorated picture.
  if (s.detector.LearningBackground()) s.detector.LearnFrame(frame, length);
  if (s.eventDetectionEnable) s.detector.DetectRegions(frame, length);
  s.decorator.Decorate(frame, static_cast<int32_t>(length));
  if (s.eventDetectionEnable) {
    // Regions found on frames of another size are not this frame's: they
    // are dropped before they are counted or drawn.
    if (FrameLength(s.regions.MarkingWidth(), s.regions.MarkingHeight()) !=
        static_cast<int64_t>(length)) {
      s.regions.Clear();
    }
    const int32_t previous = s.lastEventCount;
    const int32_t count = s.regions.MergeRegions();
    s.lastEventCount = count;
    if (count != previous) events_.PostEventCount(count);
    s.regions.MarkRegions(frame, length);
  }
  // The active writer joins here; while one writes, only every second frame
  // is displayed.
  events_.DrawFrame(frame, length);
}

}  // namespace kestrova
