#include "pipeline/FramePump.h"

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

void FramePump::WaitForHandoffs(kp::MutexLock& lock) {
  // The capture thread may begin the next hand-off meanwhile; it goes to
  // the new sinks, and only those begun before the change are waited for.
  const uint64_t begun = handoffsBegun_;
  while (handoffsEnded_ < begun) handoffEnded_.wait(lock.Native());
}

void FramePump::SetDisplaySink(FrameSink* display) {
  KP_DCHECK_CALLED_ON(controlThread_);
  kp::MutexLock lock(mutex_);
  display_ = display;
  WaitForHandoffs(lock);
}

void FramePump::SetLiveViewSink(FrameSink* view) {
  KP_DCHECK_CALLED_ON(controlThread_);
  kp::MutexLock lock(mutex_);
  liveView_ = view;
  WaitForHandoffs(lock);
}

void FramePump::SetActiveWriter(WriterSink* writer) {
  KP_DCHECK_CALLED_ON(controlThread_);
  kp::MutexLock lock(mutex_);
  writer_ = writer;
  ++writerAttach_;
  writerGateOpen_ = false;
  writerFailureNoted_ = false;
  recordFrameCounter_ = 0;
  WaitForHandoffs(lock);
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
  Handoff handoff;
  {
    kp::MutexLock lock(mutex_);
    if (writer_ == nullptr || data == nullptr) return;
    if (!writerGateOpen_) {
      writerGateOpen_ = true;
      return;
    }
    handoff.writer = writer_;
    handoff.writerAttach = writerAttach_;
    handoff.begun = true;
    ++handoffsBegun_;
  }
  handoff.writer->OnSound(data, length);
  EndHandoff(handoff);
}

intptr_t FramePump::OnVideoFrame(uint8_t* data, uint32_t length) {
  KP_DCHECK_CALLED_ON(captureThread_);
  // The clock has a lock of its own: it is read before the pipeline lock.
  const uint32_t tick = GetTickCount();
  SYSTEMTIME now{};
  GetLocalTime(&now);
  Handoff handoff;
  {
    kp::MutexLock lock(mutex_);
    if (!frames_.Allocated()) {
      // No buffers yet: the frame is dropped and no counter moves.
      frames_.toggle ^= 1;
      return 0;
    }
    if (data == nullptr || length != static_cast<uint32_t>(frames_.bufferLength)) return 0;

    // The raw copy is taken by the picture adjustments' pass (RunStages).
    frames_.toggle ^= 1;
    if (frames_.validCount < 2) ++frames_.validCount;

    ++rateFrameCount_;
    ++recordFrameCounter_;
    if (tick > rateStartTick_) {
      // Both operands are unsigned 32-bit values; the difference of a tick
      // counter that wrapped below the start is never used (the test above).
      averageFrameRate_ = static_cast<double>(rateFrameCount_) /
                          (static_cast<double>(tick - rateStartTick_) * 0.001);
    } else {
      averageFrameRate_ = 0.0;
    }

    RunStages(data, length, now, handoff);
  }
  Deliver(handoff, data, length);
  return 0;
}

void FramePump::RunStages(uint8_t* frame, uint32_t length, const SYSTEMTIME& now,
                          Handoff& handoff) {
  PipelineStages& s = stages_;
  // Detection sees the raw frame; the marks go over the decorated picture.
  // Learning and detection share one walk through the frame, and the raw
  // copy is written by the adjustments' pass, which reads the frame anyway.
  if (s.detector.LearningBackground() || s.eventDetectionEnable) {
    s.detector.LearnAndDetect(frame, length, s.eventDetectionEnable);
  }
  s.decorator.SetStampTime(now);
  s.decorator.Decorate(frame, static_cast<int32_t>(length), frames_.buffer[frames_.toggle].get());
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
    // Posted once the lock is released, before the sinks get the frame.
    if (count != previous) {
      handoff.postCount = true;
      handoff.count = count;
    }
    s.regions.MarkRegions(frame, length);
  }
  PlanHandoff(handoff);
}

void FramePump::PlanHandoff(Handoff& handoff) {
  if (writer_ == nullptr) {
    handoff.display = display_;
  } else {
    if (writerGateOpen_) {
      handoff.writer = writer_;
      handoff.writerAttach = writerAttach_;
    }
    // While a writer writes, the screen gets every second frame, so that
    // the capture thread's time goes to the writer first.
    if (recordFrameCounter_ % 2 == 0) handoff.display = display_;
  }
  handoff.liveView = liveView_;
  if (handoff.display != nullptr || handoff.writer != nullptr || handoff.liveView != nullptr) {
    handoff.begun = true;
    ++handoffsBegun_;
  }
}

void FramePump::Deliver(const Handoff& handoff, const uint8_t* frame, uint32_t length) {
  if (handoff.postCount) events_.PostEventCount(handoff.count);
  if (!handoff.begun) return;
  if (handoff.writer != nullptr) handoff.writer->OnFrame(frame, length);
  if (handoff.display != nullptr) handoff.display->OnFrame(frame, length);
  if (handoff.liveView != nullptr) handoff.liveView->OnFrame(frame, length);
  EndHandoff(handoff);
}

void FramePump::EndHandoff(const Handoff& handoff) {
  // Asked while the hand-off still holds the writer: a detach waits for it.
  const bool failed = handoff.writer != nullptr && handoff.writer->OutputFailed();
  bool report = false;
  {
    kp::MutexLock lock(mutex_);
    ++handoffsEnded_;
    if (failed && handoff.writerAttach == writerAttach_ && !writerFailureNoted_) {
      writerFailureNoted_ = true;
      report = true;
    }
  }
  handoffEnded_.notify_all();
  if (report) events_.PostWriterFailure();
}

}  // namespace kestrova
