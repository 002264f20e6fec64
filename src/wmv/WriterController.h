// WriterController: the one owner of the Windows Media writers. It makes
// the broadcaster and then the recorder, keeps them for the control's life,
// and knows which of them is the active writer, the one the frame pump
// feeds. Every writer's start and end goes through it, so that a start is
// written once (the input bound, the video input from the chosen size and
// the rate the pump has measured, the sound input from the capture's
// format, the attach to the pump), and a writer ends the same way whatever
// ends it: taken from the pump first, which waits for a sample write in
// progress, then stopped, which completes its output.
//
// One writer writes at a time: a start while either writes is refused.
//
// A broadcast also has its live view for browsers (LiveViewSink), a sink of
// the pump of its own, attached after the broadcaster and taken away with
// it, so that the pictures browsers are shown follow the camera, not the
// broadcaster's encoder.
//
// Calls the frame pump (the active writer, the live view, the measured
// rate) and the two writers; called by the control, which sequences it with
// the capture client and fires the events.
//
// Threads: everything on the control's thread. The writers' sink calls
// reach them on the capture thread through the pump, only while attached.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/FramePump.h"
#include "wmv/LiveViewSink.h"
#include "wmv/WmvBroadcaster.h"
#include "wmv/WmvFileRecorder.h"

namespace kestrova {

// What a writer is fed: frames of the chosen size and the capture's sound.
struct WriterInputs {
  int32_t width = 0;
  int32_t height = 0;
  uint16_t channels = 0;
  uint32_t samplesPerSecond = 0;
  uint16_t bitsPerSample = 0;
};

// What a broadcast is started with besides its inputs.
struct BroadcastSettings {
  uint32_t port = WmvBroadcaster::kDefaultPort;
  uint32_t jpegQuality = 90;
  // The connected driver's name, which the browsers' page shows.
  std::u16string_view sourceName;
};

class WriterController {
 public:
  // Which writer is the active one.
  enum class Active { None, Recording, Broadcast };
  // Why the stream that fed the active writer ended on its own.
  enum class StreamEnd {
    // The stream stopped (its device was lost): a recording ends with it,
    // its file completed; a broadcast stays on without samples, as under
    // StopPreview, so that its clients see the picture again once a
    // preview runs.
    StreamLost,
    // The active writer's output failed (its file could not be written):
    // that writer ends, whichever it is, and the log says why.
    OutputFailed,
  };

  explicit WriterController(FramePump& pump);
  // Ends a writer that still writes (taken from the pump first), then
  // deletes the broadcaster and the recorder in the order they were made.
  ~WriterController();
  WriterController(const WriterController&) = delete;
  WriterController& operator=(const WriterController&) = delete;

  // Makes the broadcaster, then the recorder, each reading the profile
  // catalogue. When memory runs out neither is kept, and every start is
  // refused.
  void CreateWriters();

  // The writers; null only when they could not be made.
  WmvBroadcaster* Broadcaster() { return broadcaster_.get(); }
  const WmvBroadcaster* Broadcaster() const { return broadcaster_.get(); }
  WmvFileRecorder* Recorder() { return recorder_.get(); }
  const WmvFileRecorder* Recorder() const { return recorder_.get(); }
  // The writer the pump feeds, or null.
  WmvWriterBase* ActiveWriter() const { return active_; }

  bool Recording() const { return recorder_ != nullptr && recorder_->Writing(); }
  bool Broadcasting() const { return broadcaster_ != nullptr && broadcaster_->Writing(); }
  bool Writing() const { return Recording() || Broadcasting(); }

  // Starts the recorder into `fileName` (none: the platform writer refuses
  // it) and attaches it to the pump; false, with nothing attached, when a
  // writer writes already or the start fails.
  [[nodiscard]] bool StartRecording(const WriterInputs& inputs,
                                    std::optional<std::u16string> fileName);
  // Starts the broadcaster on the settings' port and attaches it; false as
  // for a recording (the broadcaster undoes a start that failed part-way).
  [[nodiscard]] bool StartBroadcast(const WriterInputs& inputs, const BroadcastSettings& settings);
  // Ends the active writer; answers which one ended (None when none ran).
  Active StopActive();
  // The stream that fed the active writer ended on its own; answers which
  // writer ended (None when none did).
  Active StreamEnded(StreamEnd why);

  // Selects the profile at `index` in both writers (the broadcaster's list
  // is the one the profile members read); nothing while either writes.
  void SelectProfile(int32_t index);
  // The quality of the pictures browsers are shown, also while a broadcast
  // runs.
  void SetJpegQuality(uint32_t quality);
  // The live view's bound, pictures a second, for the next broadcast.
  void SetLiveViewMaxRate(double rate) { liveViewMaxRate_ = rate; }
  const LiveViewSink& LiveView() const { return liveView_; }

 private:
  // The one writer start: the inputs, the writer's own start, the attach.
  [[nodiscard]] bool Start(WmvWriterBase& writer, const WriterInputs& inputs);
  Active KindOf(const WmvWriterBase* writer) const;

  FramePump& pump_;
  kp::ThreadChecker controlThread_;
  std::unique_ptr<WmvBroadcaster> broadcaster_;
  std::unique_ptr<WmvFileRecorder> recorder_;
  WmvWriterBase* active_ = nullptr;
  LiveViewSink liveView_;
  bool liveViewAttached_ = false;
  double liveViewMaxRate_ = LiveViewSink::kDefaultMaxRate;
};

}  // namespace kestrova
