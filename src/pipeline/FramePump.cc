#include "pipeline/FramePump.h"

#include <cstring>

#include "pipeline/MeasureMotion.h"
#include "platform/win/Win.h"

namespace kestrova {

FramePump::FramePump(FrameEvents& events) : events_(events) {}

bool FramePump::AllocateFrameBuffers(int32_t width, int32_t height) {
  KP_DCHECK_CALLED_ON(controlThread_);
  captureThread_.Detach();
  kp::MutexLock lock(mutex_);
  return frames_.Allocate(width, height);
}

void FramePump::BeginStream() {
  KP_DCHECK_CALLED_ON(controlThread_);
  captureThread_.Detach();
}

void FramePump::FreeFrameBuffers() {
  KP_DCHECK_CALLED_ON(controlThread_);
  kp::MutexLock lock(mutex_);
  frames_.Free();
}

void FramePump::ResetFrameRate() {
  KP_DCHECK_CALLED_ON(controlThread_);
  const uint32_t now = GetTickCount();
  kp::MutexLock lock(mutex_);
  rateStartTick_ = now;
  rateFrameCount_ = 0;
}

void FramePump::ResetRecordFrameCounter() {
  KP_DCHECK_CALLED_ON(controlThread_);
  kp::MutexLock lock(mutex_);
  recordFrameCounter_ = 0;
}

void FramePump::SetDisplaySink(FrameSink* display) {
  KP_DCHECK_CALLED_ON(controlThread_);
  kp::MutexLock lock(mutex_);
  display_ = display;
}

void FramePump::SetActiveWriter(WriterSink* writer) {
  KP_DCHECK_CALLED_ON(controlThread_);
  kp::MutexLock lock(mutex_);
  writer_ = writer;
  writerGateOpen_ = false;
  writerFailureNoted_ = false;
  writerFailed_.store(false, std::memory_order_release);
  recordFrameCounter_ = 0;
}

bool FramePump::WriterAttached() const {
  KP_DCHECK_CALLED_ON(controlThread_);
  kp::MutexLock lock(mutex_);
  return writer_ != nullptr;
}

bool FramePump::WriterGateOpen() const {
  KP_DCHECK_CALLED_ON(controlThread_);
  kp::MutexLock lock(mutex_);
  return writerGateOpen_;
}

VARIANT_BOOL FramePump::MeasureMotion(int32_t level) const {
  KP_DCHECK_CALLED_ON(controlThread_);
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

void FramePump::OnSoundBuffer(const uint8_t* data, uint32_t length) {
  KP_DCHECK_CALLED_ON(captureThread_);
  {
    kp::MutexLock lock(mutex_);
    if (writer_ == nullptr || data == nullptr) return;
    if (!writerGateOpen_) {
      writerGateOpen_ = true;
      return;
    }
    writer_->OnSound(data, length);
    NoteWriterFailure();
  }
  ReportWriterFailure();
}

void FramePump::NoteWriterFailure() {
  if (writer_->OutputFailed() && !writerFailureNoted_) {
    writerFailureNoted_ = true;
    writerFailed_.store(true, std::memory_order_release);
  }
}

void FramePump::ReportWriterFailure() {
  if (writerFailed_.exchange(false, std::memory_order_acq_rel)) events_.PostWriterFailure();
}

intptr_t FramePump::OnVideoFrame(uint8_t* data, uint32_t length) {
  KP_DCHECK_CALLED_ON(captureThread_);
  {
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
  }
  ReportWriterFailure();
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
  HandToSinks(frame, length);
}

void FramePump::HandToSinks(const uint8_t* frame, uint32_t length) {
  if (writer_ == nullptr) {
    if (display_ != nullptr) display_->OnFrame(frame, length);
    return;
  }
  // While a writer writes, the screen gets every second frame, so that the
  // capture thread's time goes to the writer first.
  if (writerGateOpen_) {
    writer_->OnFrame(frame, length);
    NoteWriterFailure();
  }
  if (display_ != nullptr && recordFrameCounter_ % 2 == 0) display_->OnFrame(frame, length);
}

}  // namespace kestrova
