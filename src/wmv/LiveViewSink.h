// LiveViewSink: the broadcast's live view for browsers, a sink of the frame
// pump of its own beside the writers. It takes the finished frame on the
// capture thread at its own bounded rate, the camera's up to MaxRate a
// second, and offers it to the broadcaster's network sink, which copies it
// only while a browser watches and encodes it on a thread of its own. So
// the view follows the camera rather than the Windows Media encoder, which
// takes at most 10 frames a second and may fall behind, and never holds the
// capture thread for an encoding.
//
// The rate is kept on the tick counter (GetTickCount, which tests replace):
// a frame is taken when its time has come, within a quarter of a period, so
// that a camera at the bound's own rate loses no frame to the clock's
// rounding, and the next is due a period later (never less than half a
// period after this one), so that over any stretch no more than the bound
// is taken.
//
// Calls the platform's network sink (platform/media); called by the pump.
//
// Threads: Start and Stop on the control's thread, while the pump does not
// hold the sink (the writers' owner attaches it after Start and takes it
// away before Stop); OnFrame on the capture thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "pipeline/FrameSink.h"
#include "platform/com/ComPtr.h"
#include "platform/media/WindowsMedia.h"

namespace kestrova {

class LiveViewSink final : public FrameSink {
 public:
  // Pictures a second the view takes at most, unless told otherwise.
  static constexpr double kDefaultMaxRate = 15.0;

  // Frames of width x height go to `sink`, at most `maxRate` a second;
  // false, with nothing offered, when the sink cannot take frames of that
  // size (or there is none).
  [[nodiscard]] bool Start(IWMWriterNetworkSink* sink, int32_t width, int32_t height,
                           double maxRate = kDefaultMaxRate);
  void Stop();

  void OnFrame(const uint8_t* frame, uint32_t length) override;
  // Frames offered to the sink since the last Start; read on any thread.
  uint64_t FramesOffered() const { return offered_.load(std::memory_order_relaxed); }

 private:
  kp::ComPtr<IWMWriterNetworkSink> sink_;
  uint32_t length_ = 0;
  double period_ = 0.0;  // milliseconds
  // The capture thread's, reset by Start.
  bool started_ = false;
  uint32_t firstTick_ = 0;
  double due_ = 0.0;  // milliseconds after the first frame
  std::atomic<uint64_t> offered_{0};
};

}  // namespace kestrova
