// The seam between the frame pump and what consumes its finished frames:
// the preview display and, while one writes, the active writer.
//
// Threads. The pump calls a sink on the capture thread once per frame it
// hands over, after it has released the pipeline lock, so a sink may take
// the platform's locks (windows, queues, media) without holding the pump's.
// A sink only reads the frame, must not keep the pointer past the call,
// must not wait for the control thread (which may be waiting for the call
// to end, to take the sink away), and never calls back into the pump.
#pragma once

#include <cstdint>

namespace kestrova {

class FrameSink {
 public:
  // The finished frame: adjusted, stamped and marked, `length` bytes of
  // bottom-up 24-bit rows.
  virtual void OnFrame(const uint8_t* frame, uint32_t length) = 0;

 protected:
  ~FrameSink() = default;
};

// A sink that also takes the capture's sound: the writers. The pump hands
// it every frame once its gate is open, and every sound buffer after the
// one that opened the gate.
class WriterSink : public FrameSink {
 public:
  virtual void OnSound(const uint8_t* data, uint32_t length) = 0;
  // Whether the writer's output has failed (its file could not be
  // written): it takes nothing more, and the recording must end. Read by
  // the pump after each call it makes.
  virtual bool OutputFailed() const { return false; }

 protected:
  ~WriterSink() = default;
};

}  // namespace kestrova
