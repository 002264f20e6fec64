#include "wmv/WriterController.h"

#include <cstdio>
#include <new>
#include <string>

#include "platform/com/Automation.h"
#include "platform/log/Log.h"

namespace kestrova {
namespace {

// What the log says of a writer's output failure.
const char* FailureText(HRESULT failure) {
  if (failure == static_cast<HRESULT>(0x80070070)) return "the disk is full";
  if (failure == static_cast<HRESULT>(0x8007001D)) return "an input/output error";
  if (failure == E_ACCESSDENIED) return "access is denied";
  return "the writer failed";
}

// What the log says of a recording that did not start.
std::string StartFailureText(HRESULT failure) {
  if (failure == static_cast<HRESULT>(0x80070003)) return "the folder does not exist";
  if (failure == static_cast<HRESULT>(0x80070070)) return "the disk is full";
  if (failure == E_ACCESSDENIED) return "access is denied";
  if (failure == E_POINTER) return "no file was named";
  if (failure == E_INVALIDARG) return "the name is not a file's";
  if (failure == E_OUTOFMEMORY) return "there is no memory for it";
  char text[48];
  std::snprintf(text, sizeof text, "the writer failed (0x%08X)", static_cast<unsigned>(failure));
  return text;
}

}  // namespace

WriterController::WriterController(FramePump& pump) : pump_(pump) {}

WriterController::~WriterController() {
  // An idle owner may go on any thread (a control that never had a window
  // ends on the thread of its last release); a writer that writes is only
  // ever stopped on the control's thread.
  if (active_ != nullptr) StopActive();
  broadcaster_.reset();
  recorder_.reset();
}

void WriterController::CreateWriters() {
  KP_DCHECK_CALLED_ON(controlThread_);
  try {
    broadcaster_ = std::make_unique<WmvBroadcaster>();
    recorder_ = std::make_unique<WmvFileRecorder>();
  } catch (const std::bad_alloc&) {
    // The profile members then answer as for an empty list.
    broadcaster_.reset();
    recorder_.reset();
  }
}

WriterController::Active WriterController::KindOf(const WmvWriterBase* writer) const {
  if (writer == nullptr) return Active::None;
  return writer == recorder_.get() ? Active::Recording : Active::Broadcast;
}

bool WriterController::Start(WmvWriterBase& writer, const WriterInputs& inputs) {
  writer.SetMaxInputFrameRate(WmvWriterBase::kDefaultMaxInputFrameRate);
  writer.SetVideoInput(inputs.width, inputs.height, pump_.AverageFrameRate());
  writer.SetSoundInput(inputs.channels, inputs.samplesPerSecond, inputs.bitsPerSample);
  if (!writer.StartWriting()) return false;
  // Attached, the writer gets frames and sound once the first sound buffer
  // has opened its gate; that buffer and every frame before it are not
  // written.
  active_ = &writer;
  pump_.SetActiveWriter(&writer);
  return true;
}

bool WriterController::StartRecording(const WriterInputs& inputs,
                                      std::optional<std::u16string> fileName) {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (recorder_ == nullptr) {
    kp::Log(KP_LOG_WARNING, "the Windows Media recording did not start: there is no writer");
    return false;
  }
  if (Writing()) {
    kp::Log(KP_LOG_WARNING, "the Windows Media recording did not start: %s",
            Broadcasting() ? "a broadcast runs" : "a recording runs");
    return false;
  }
  const std::string name = fileName ? kp::Utf16ToUtf8(*fileName) : std::string();
  recorder_->SetOutputFileName(std::move(fileName));
  if (Start(*recorder_, inputs)) return true;
  const char* known = recorder_->StartRefusal();
  const HRESULT failure = recorder_->StartFailure();
  // A file the system would not make is named as such, with the reason.
  const bool file = known == nullptr && !name.empty() &&
                    (failure == static_cast<HRESULT>(0x80070003) ||
                     failure == static_cast<HRESULT>(0x80070070) || failure == E_ACCESSDENIED);
  if (file) {
    kp::Log(KP_LOG_WARNING, "the Windows Media file '%s' cannot be created: %s", name.c_str(),
            StartFailureText(failure).c_str());
  } else {
    kp::Log(KP_LOG_WARNING, "the Windows Media recording into '%s' did not start: %s", name.c_str(),
            known != nullptr ? known : StartFailureText(failure).c_str());
  }
  return false;
}

bool WriterController::StartBroadcast(const WriterInputs& inputs,
                                      const BroadcastSettings& settings) {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (broadcaster_ == nullptr || Writing()) return false;
  broadcaster_->SetPort(settings.port);
  broadcaster_->SetJpegQuality(settings.jpegQuality);
  broadcaster_->SetSourceName(settings.sourceName);
  if (!Start(*broadcaster_, inputs)) return false;
  // Without a view (no memory for its buffers) the broadcast runs all the
  // same; browsers then see no picture.
  if (liveView_.Start(broadcaster_->Sink(), inputs.width, inputs.height, liveViewMaxRate_)) {
    pump_.SetLiveViewSink(&liveView_);
    liveViewAttached_ = true;
  }
  return true;
}

WriterController::Active WriterController::StopActive() {
  KP_DCHECK_CALLED_ON(controlThread_);
  WmvWriterBase* const writer = active_;
  if (writer == nullptr) return Active::None;
  const Active kind = KindOf(writer);
  // Taken from the pump first: once the detach returns no sample reaches
  // the writer, so none arrives after its end has begun.
  active_ = nullptr;
  pump_.SetActiveWriter(nullptr);
  if (liveViewAttached_) {
    pump_.SetLiveViewSink(nullptr);
    liveViewAttached_ = false;
  }
  liveView_.Stop();
  writer->StopWriting();
  return kind;
}

WriterController::Active WriterController::StreamEnded(StreamEnd why) {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (active_ == nullptr) return Active::None;
  const Active kind = KindOf(active_);
  if (why == StreamEnd::StreamLost) {
    // A broadcast waits for the preview to come back; a recording's file
    // ends where its stream did.
    if (kind != Active::Recording) return Active::None;
    return StopActive();
  }
  // A failure noticed for a writer that has ended since (and maybe another
  // started) is not this writer's.
  const HRESULT failure = active_->OutputFailure();
  if (SUCCEEDED(failure)) return Active::None;
  kp::Log(KP_LOG_ERROR,
          kind == Active::Recording
              ? "the Windows Media recording ended: its file could not be written (%s)"
              : "the broadcast ended: its output could not be written (%s)",
          FailureText(failure));
  return StopActive();
}

void WriterController::SelectProfile(int32_t index) {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (Writing()) return;
  if (broadcaster_ != nullptr) broadcaster_->SelectProfile(index);
  if (recorder_ != nullptr) recorder_->SelectProfile(index);
}

void WriterController::SetJpegQuality(uint32_t quality) {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (broadcaster_ != nullptr) broadcaster_->SetJpegQuality(quality);
}

}  // namespace kestrova
