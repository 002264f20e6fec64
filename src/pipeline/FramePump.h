// The frame pump: every captured frame passes through OnVideoFrame, which
// keeps a raw copy of the last two frames, counts frames, keeps the average
// frame rate and runs the pipeline stages on the frame in their fixed order.
//
// Threads. OnVideoFrame and OnSoundBuffer run on the capture thread;
// everything else on the control thread. One lock, the pipeline lock, is
// held for each frame's raw copy, counters and stages and by every
// control-thread call that reads or changes pipeline state, so a reader
// never sees half a frame and a change never lands mid-frame. It covers the
// pump's own state and nothing else: the clock is read before it is taken,
// and what leaves the pump (the region count, the sinks' hand-offs, a
// writer's failure) leaves after it is released, so that no lock of the
// platform's windows, queues or media is ever taken under it. Nothing under
// the lock waits for another thread.
//
// A hand-off is decided under the lock (which sinks get this frame) and
// made after it, on the frame in the capture window's buffer, which the
// capture thread still owns. The pump counts the hand-offs begun and ended;
// a control-thread call that takes a sink away (SetActiveWriter,
// SetDisplaySink, SetLiveViewSink) waits until every hand-off begun before
// it has ended, so once it returns no call reaches the old sink: after a
// writer's detach no sample reaches it.
//
// The finished frame leaves through a short fixed list of sinks
// (pipeline/FrameSink.h), and the pump alone decides which sink gets which
// frame: with no writer attached, the display gets every frame; while a
// writer is attached, the display gets every second frame (counted from the
// attach) and the writer every frame once its gate is open. The gate opens
// with the first sound buffer after the attach, which is itself dropped, so
// the writer's picture and sound start together. The live view, while one
// is attached, gets every frame whatever the writer's gate, and keeps its
// own rate.
//
// The pump allocates nothing per frame: the two buffers are allocated by
// AllocateFrameBuffers, once per streaming start. Debug builds assert that
// the control-thread calls come from the thread that made the pump and that
// the frame and sound calls of one stream come from one thread.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "pipeline/EventDetector.h"
#include "pipeline/EventRegionList.h"
#include "pipeline/FrameBuffers.h"
#include "pipeline/FrameDecorator.h"
#include "pipeline/FrameSink.h"
#include "pipeline/LockOrder.h"
#include "platform/com/Types.h"
#include "platform/sync/Mutex.h"
#include "platform/sync/ThreadChecker.h"

namespace kestrova {

// What the pump reports to the control. Called on the capture thread with
// no lock of the pump held, in frame order: an implementation must not
// block.
class FrameEvents {
 public:
  // The region count of a frame changed; fired later on the control thread.
  virtual void PostEventCount(int32_t count) = 0;
  // The attached writer's output failed (once for each attach); the
  // control thread then ends it. A pump that never has a writer attached
  // has nothing to report.
  virtual void PostWriterFailure() {}

 protected:
  ~FrameEvents() = default;
};

// The stages that run on every frame and their settings. They live under
// the pipeline lock: the pump reaches them while it runs a frame, the
// control thread through FramePump::WithStages.
struct PipelineStages {
  PipelineStages() : detector(regions) {}
  FrameDecorator decorator;
  EventRegionList regions;
  EventDetector detector;
  // Changed-region detection, counting and marking run while this is set.
  bool eventDetectionEnable = false;
  // The region count last reported; -1 when none has been since a reset,
  // so the next counted frame reports whatever it counts.
  int32_t lastEventCount = -1;
};

class FramePump {
 public:
  explicit FramePump(FrameEvents& events);
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;

  // Control thread. Frees and reallocates both buffers for the frame size
  // (stride x height bytes each, zero-filled) and restarts the valid count.
  // A streaming start calls it, so the frames that follow may come from a
  // new capture thread.
  bool AllocateFrameBuffers(int32_t width, int32_t height) EXCLUDES(mutex_);
  // Control thread: a stream is about to start (a preview or a recording),
  // whose callbacks come from a capture thread of its own.
  void BeginStream() EXCLUDES(mutex_);

  // Control thread: the display sink, which gets the finished frames; null
  // for none. It must outlive the pump or be taken away first; once this
  // returns, no hand-off reaches the sink it replaced.
  void SetDisplaySink(FrameSink* display) EXCLUDES(mutex_);
  // Control thread: the live view's sink, or null; as for the display.
  void SetLiveViewSink(FrameSink* view) EXCLUDES(mutex_);
  // Control thread: attaches the active writer, or detaches it with null.
  // Either way the gate closes and RecordFrameCounter restarts at 0, so the
  // display decimation counts from here; once this returns, no frame or
  // sound reaches the writer it replaced.
  void SetActiveWriter(WriterSink* writer) EXCLUDES(mutex_);
  bool WriterAttached() const EXCLUDES(mutex_);
  bool WriterGateOpen() const EXCLUDES(mutex_);
  void FreeFrameBuffers() EXCLUDES(mutex_);
  // Restarts the frame-rate measurement at the current tick.
  void ResetFrameRate() EXCLUDES(mutex_);
  void ResetRecordFrameCounter() EXCLUDES(mutex_);

  // Control thread: the motion measure on a consistent pair of frames.
  VARIANT_BOOL MeasureMotion(int32_t level) const EXCLUDES(mutex_);
  double AverageFrameRate() const EXCLUDES(mutex_);
  uint32_t RateFrameCount() const EXCLUDES(mutex_);
  uint32_t RecordFrameCounter() const EXCLUDES(mutex_);

  // Runs f(const FrameBuffers&) under the pipeline lock.
  template <class F>
  auto WithFrameBuffers(F&& f) const EXCLUDES(mutex_) {
    kp::MutexLock lock(mutex_);
    return f(static_cast<const FrameBuffers&>(frames_));
  }

  // Runs f(const FrameBuffers&, const PipelineStages&) under the pipeline
  // lock: a frame and the settings it would be shown with, together.
  template <class F>
  auto WithFramesAndStages(F&& f) const EXCLUDES(mutex_) {
    kp::MutexLock lock(mutex_);
    return f(static_cast<const FrameBuffers&>(frames_),
             static_cast<const PipelineStages&>(stages_));
  }
  // Runs f(PipelineStages&) under the pipeline lock: every change to a
  // stage lands between two frames.
  template <class F>
  auto WithStages(F&& f) EXCLUDES(mutex_) {
    kp::MutexLock lock(mutex_);
    return f(stages_);
  }

  // Capture thread: one frame of `length` bytes, changed in place by the
  // stages and then handed to the sinks; `data` must stay the caller's
  // until the call returns. A frame whose length is not the buffer length
  // is dropped whole: neither copied nor processed, so nothing reads or
  // writes past either buffer. Answers 0.
  intptr_t OnVideoFrame(uint8_t* data, uint32_t length) EXCLUDES(mutex_);
  // Capture thread: one sound buffer. Dropped while no writer is attached;
  // the first one after an attach opens the gate and is dropped; the rest
  // go to the writer.
  void OnSoundBuffer(const uint8_t* data, uint32_t length) EXCLUDES(mutex_);

 private:
  // What leaves the pump for one frame or sound buffer once the lock is
  // released.
  struct Handoff {
    bool postCount = false;
    int32_t count = 0;
    // The sinks the frame goes to; `begun` once it counts as a hand-off.
    FrameSink* display = nullptr;
    WriterSink* writer = nullptr;
    FrameSink* liveView = nullptr;
    uint64_t writerAttach = 0;
    bool begun = false;
  };
  void RunStages(uint8_t* frame, uint32_t length, const SYSTEMTIME& now, Handoff& handoff)
      REQUIRES(mutex_);
  // Which sinks get the finished frame.
  void PlanHandoff(Handoff& handoff) REQUIRES(mutex_);
  // Out of the lock: the count, then the frame to its sinks.
  void Deliver(const Handoff& handoff, const uint8_t* frame, uint32_t length) EXCLUDES(mutex_);
  // Counts the hand-off as ended, notes a failure of the writer it reached
  // (once for each attach) and reports it.
  void EndHandoff(const Handoff& handoff) EXCLUDES(mutex_);
  // With the lock held: waits until every hand-off begun so far has ended.
  void WaitForHandoffs(kp::MutexLock& lock) REQUIRES(mutex_);

  FrameEvents& events_;
  kp::ThreadChecker controlThread_;
  kp::ThreadChecker captureThread_;
  mutable kp::Mutex mutex_{kPipelineLockLevel};
  FrameBuffers frames_ GUARDED_BY(mutex_);
  PipelineStages stages_ GUARDED_BY(mutex_);
  uint32_t rateFrameCount_ GUARDED_BY(mutex_) = 0;
  uint32_t rateStartTick_ GUARDED_BY(mutex_) = 0;
  double averageFrameRate_ GUARDED_BY(mutex_) = 0.0;
  uint32_t recordFrameCounter_ GUARDED_BY(mutex_) = 0;
  FrameSink* display_ GUARDED_BY(mutex_) = nullptr;
  WriterSink* writer_ GUARDED_BY(mutex_) = nullptr;
  FrameSink* liveView_ GUARDED_BY(mutex_) = nullptr;
  // Counts the attaches, so that a failure seen by a hand-off to an
  // earlier one is not the attached writer's.
  uint64_t writerAttach_ GUARDED_BY(mutex_) = 0;
  bool writerGateOpen_ GUARDED_BY(mutex_) = false;
  bool writerFailureNoted_ GUARDED_BY(mutex_) = false;
  uint64_t handoffsBegun_ GUARDED_BY(mutex_) = 0;
  uint64_t handoffsEnded_ GUARDED_BY(mutex_) = 0;
  std::condition_variable handoffEnded_;
};

}  // namespace kestrova
