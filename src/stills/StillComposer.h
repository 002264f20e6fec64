// The current picture as a still: the newest raw frame of the pump, given
// the treatment the live picture gets (the adjustments and the stamp with
// the live settings, then the region marks of the last live frame), in a
// copy of the still's own.
//
// Threads. The control thread alone uses a composer (asserted in debug
// builds: the thread that made it). ComposeStill holds the
// pipeline lock only while it copies the frame and reads the live settings,
// so the frame cannot change under the copy and the capture thread waits at
// most for one frame's copy; the decoration runs outside the lock, on the
// copy. FrameBuffers stays raw: a second still without a new frame looks
// like the first, and the motion measure keeps comparing raw frames.
//
// The composer keeps its decorator, its marking list and its pixel buffer
// from call to call, so that a still after the first costs a frame copy and
// one decoration, not the construction of the drawing tools.
#pragma once

#include <cstdint>
#include <memory>

#include "pipeline/EventRegionList.h"
#include "pipeline/FrameDecorator.h"
#include "pipeline/FramePump.h"
#include "platform/sync/ThreadChecker.h"

namespace kestrova {

class StillComposer {
 public:
  StillComposer() = default;
  StillComposer(const StillComposer&) = delete;
  StillComposer& operator=(const StillComposer&) = delete;

  // Composes the newest frame of a w x h stream. False, and nothing
  // composed, when the pump holds no frame yet (no buffers, no frame since
  // they were allocated) or its buffers are not of that size.
  bool ComposeStill(FramePump& pump, int32_t width, int32_t height);

  // The composed picture: bottom-up 24-bit rows of FrameStride(w) bytes,
  // blue, green, red, as a frame lies in FrameBuffers. Valid until the next
  // ComposeStill.
  const uint8_t* Pixels() const { return pixels_.get(); }
  uint8_t* Pixels() { return pixels_.get(); }
  int32_t Length() const { return length_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  int32_t Stride() const;

 private:
  // Fills the private decorator's and marking list's settings from the
  // live stages; the pipeline lock is held.
  void CopyLiveSettings(const PipelineStages& live);

  kp::ThreadChecker ownerThread_;
  FrameDecorator decorator_;
  bool toolsMade_ = false;
  EventRegionList marks_;
  bool markRegions_ = false;
  std::unique_ptr<uint8_t[]> pixels_;
  int32_t capacity_ = 0;
  int32_t length_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
};

}  // namespace kestrova
