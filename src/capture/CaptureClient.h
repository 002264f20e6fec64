// The capture-window client: everything the control does with its capture
// window. It creates the window, lists the installed drivers once, connects
// and disconnects a driver, polls for a device whose connection was refused,
// probes the candidate frame sizes and gives the driver the chosen format,
// starts and stops the preview stream and the AVI recording, waits for a
// stop's end of capture, and receives the window's three callbacks.
//
// It calls the frame pump (buffers, the frames and sound of its callbacks)
// and knows no consumer of the frames: what the preview display and the
// Windows Media writers must follow (the windows, the stream's state and
// size, a capture's end, a recording with VideoFormat 1 starting and
// ending, a stream lost) it reports through CaptureEvents, and the control
// calls them. The control sequences its operations; each operation tests
// its own preconditions and answers false without side effects when one
// fails, so callers chain them freely.
//
// Threads. Everything runs on the control thread, except the callbacks,
// which run on the capture window's capture thread and touch only the
// pump, CaptureEndPending (atomic) and the events meant for that thread.
// They find their client through the window's user data, so two controls
// can each run a device. While a stop waits for the end of capture, the
// control thread dispatches its messages, so host code may call back into
// the control and so into the client; the client's state is consistent at
// every such point.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/FrameBuffers.h"
#include "pipeline/FramePump.h"
#include "platform/capwindow/CapWindow.h"
#include "platform/com/Types.h"
#include "platform/sync/ThreadChecker.h"
#include "platform/win/Win.h"

namespace kestrova {

// The sound format read from the capture window before a writer starts.
struct AudioFormatInfo {
  uint16_t channels = 0;
  uint32_t samplesPerSecond = 0;
  uint16_t bitsPerSample = 0;
};

// What the client reports to the control.
class CaptureEvents {
 public:
  // Control thread: the progress of a size probe, 0 to 100.
  virtual void OnStartUp(int32_t percent) = 0;
  // Control thread: FALSE when a stop starts waiting for its end of
  // capture, TRUE when the wait is over.
  virtual void OnEnableControls(bool enable) = 0;
  // Capture thread: the end of a capture was reported, or the capture ended
  // on its own. Must only post: the control thread then wakes a stop that
  // waits, or calls OnCaptureEndNotice.
  virtual void OnCaptureEnd() = 0;
  // Control thread: the windows the picture is shown in (the control's,
  // and the capture window at `captureOrigin` in it), or nulls when they
  // are gone.
  virtual void OnCaptureWindows(HWND owner, HWND captureWindow, POINT captureOrigin) = 0;
  // Control thread: whether a stream runs (a preview or a recording) and
  // the chosen size (0 x 0 for none), whenever either changes.
  virtual void OnStreamState(bool running, int32_t width, int32_t height) = 0;
  // Control thread: the driver took a new format.
  virtual void OnFormatApplied() = 0;
  // The picture on show is no longer the stream's (a capture ended): it is
  // cleared. On the control thread, and on the capture thread at the end of
  // capture, where it must not wait for the control thread, which may be
  // waiting for that end.
  virtual void OnClearPicture() = 0;
  // Control thread: a recording with VideoFormat 1 starts beside the
  // running preview, into `fileName` (empty for none); the sound format
  // has just been read. True when its writer runs.
  virtual bool OnWriterRecordingStart(std::u16string_view fileName) = 0;
  // Control thread: that recording ends by a stop; its writer must end
  // before the client goes on.
  virtual void OnWriterRecordingStop() = 0;
  // Control thread: the stream ended on its own (its device was lost, or
  // its file could not be written), before the client takes it down: what
  // it fed ends with it, or waits for the next.
  virtual void OnStreamLost() = 0;

 protected:
  ~CaptureEvents() = default;
};

class CaptureClient {
 public:
  static constexpr FrameSize kCandidateSizes[6] = {{160, 120}, {176, 144}, {320, 240},
                                                   {352, 288}, {640, 480}, {800, 600}};
  // The timer of the owner window that polls for a refused device.
  static constexpr UINT_PTR kDeviceDetectionTimer = 2;
  static constexpr UINT kDeviceDetectionPeriod = 2000;
  // A stop that hears no end of capture gives up after this long.
  static constexpr DWORD kCaptureEndTimeout = 5000;

  CaptureClient(FramePump& pump, CaptureEvents& events);
  CaptureClient(const CaptureClient&) = delete;
  CaptureClient& operator=(const CaptureClient&) = delete;

  // Creates the capture window as a child of `owner` (the control's
  // window), centred in its client area; its timers go to `owner` too.
  [[nodiscard]] bool CreateCaptureWindow(HWND owner, int32_t width, int32_t height);
  // The owner window is going: the client forgets both windows.
  void WindowsGone();
  void EnumerateDrivers();
  [[nodiscard]] bool ConnectDriver(uint16_t index);
  bool DisconnectDriver();
  void StartDeviceDetection();
  void StopDeviceDetection();
  // One tick of the detection timer: when the refused driver now connects,
  // it is disconnected again, detection stops, and the answer is true.
  [[nodiscard]] bool PollDeviceDetection();
  [[nodiscard]] bool ApplyVideoFormat(int32_t width, int32_t height);
  // Gives the driver the size at VideoSizeIndex; true when it took it.
  [[nodiscard]] bool ApplyChosenFormat();
  // As ApplyChosenFormat, but only when the chosen size is not the one the
  // driver was last given.
  void ApplyChosenFormatIfChanged();
  bool ProbeVideoSizes(uint16_t index);
  // Sets VideoSizeIndex; the caller has checked that it names a size.
  void SelectVideoSize(int32_t index);
  [[nodiscard]] bool StartStreaming();
  bool StopStreaming();
  bool StopRecording();
  // Waits for the end of capture a stop asked for, dispatching the thread's
  // messages at least once, and then ends the stop's guard.
  void WaitForCaptureEnd();
  // VideoFormat 0: the capture window records an AVI file (the caller has
  // stopped the preview stream). VideoFormat 1: the preview goes on and a
  // Windows Media writer records it (OnWriterRecordingStart).
  [[nodiscard]] bool StartRecording(BSTR fileName);
  // The Windows Media recording ended without a stop (its writer's output
  // failed and its writer has ended): the recording's state is cleared;
  // the preview goes on.
  void WriterRecordingEnded();
  void QueryAudioFormat();
  // The driver's own source dialog, with the stream stopped around it.
  void ShowVideoSourceDialog();
  // Control thread, after OnCaptureEnd: when the capture ended on its own
  // (its AVI file could not be written, or its device was lost), the client
  // ends it as a stop would, after OnStreamLost. An AVI recording that lost
  // its file ends as StopCapture ends one, and the preview comes back; a
  // lost device ends the preview or recording and starts the device
  // detection, which reports the device when it is back. A requested end
  // is the stop's own business.
  void OnCaptureEndNotice();

  // State.
  HWND CaptureWindow() const { return captureWindow_; }
  int32_t CaptureDriverCount() const { return captureDriverCount_; }
  int32_t CaptureDriverIndex() const { return captureDriverIndex_; }
  // The name and version of driver `index`; empty outside the list.
  const std::u16string& DriverName(int32_t index) const;
  const std::u16string& DriverVersion(int32_t index) const;
  const std::vector<int32_t>& SupportedWidths() const { return supportedWidths_; }
  const std::vector<int32_t>& SupportedHeights() const { return supportedHeights_; }
  int32_t VideoSizeIndex() const { return videoSizeIndex_; }
  // The size at VideoSizeIndex, when the index names one.
  std::optional<FrameSize> ChosenSize() const;
  bool DriverConnected() const { return driverConnected_; }
  bool DeviceDetectionActive() const { return deviceDetectionActive_; }
  bool PreviewRunning() const { return previewRunning_; }
  bool CaptureRunning() const { return captureRunning_; }
  // From a stop's request until its end of capture has been handled, on
  // whichever thread the end was reported.
  bool CaptureEndPending() const { return captureEndPending_; }
  // A stop waits or a size probe runs: both dispatch the control thread's
  // messages, and host code they reach must not start or stop anything.
  bool Busy() const { return captureEndPending_ || probing_; }
  int32_t VideoFormat() const { return videoFormat_; }
  void SetVideoFormat(int32_t format) { videoFormat_ = format; }
  const AudioFormatInfo& AudioFormat() const { return audioFormat_; }
  // Why the last ConnectDriver, ApplyChosenFormat, StartStreaming or
  // StartRecording answered false, as a clause for the log; empty when the
  // capture window or the writer has logged the reason itself.
  const std::string& Refusal() const { return refusal_; }

 private:
  // Keeps `why` as the refusal and answers false.
  bool Refuse(std::string why);
  LRESULT SendCaptureMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // Sets the stop's guard and asks the window to end the capture.
  void RequestCaptureEnd();
  bool WriteSequenceParameters();
  void RegisterCallbacks(bool withSound);
  void RemoveCallbacks(bool withSound);
  // Tells the control the stream's state and size (OnStreamState), which
  // the display follows.
  void ReportStreamState();

  // The capture window's callbacks, on its capture thread.
  static LRESULT VideoStreamCallback(HWND hwnd, VIDEOHDR* header);
  static LRESULT StatusCallback(HWND hwnd, int id, const char* text);
  static LRESULT WaveStreamCallback(HWND hwnd, WAVEHDR* header);
  static LRESULT ErrorCallback(HWND hwnd, int id, const char* text);
  void OnCaptureStatus(int id);
  void OnCaptureError(int id);
  // A new stream starts: what the last one reported is forgotten.
  void ForgetLastEnd();

  FramePump& pump_;
  CaptureEvents& events_;
  kp::ThreadChecker controlThread_;

  HWND owner_ = nullptr;
  HWND captureWindow_ = nullptr;
  int32_t captureDriverCount_ = 0;
  int32_t captureDriverIndex_ = 0;
  std::u16string driverNames_[kMaxCaptureDrivers];
  std::u16string driverVersions_[kMaxCaptureDrivers];
  std::vector<int32_t> supportedWidths_;
  std::vector<int32_t> supportedHeights_;
  int32_t videoSizeIndex_ = -1;
  // The size index whose format the driver was last given.
  int32_t appliedSizeIndex_ = -1;
  bool driverConnected_ = false;
  bool deviceDetectionActive_ = false;
  bool previewRunning_ = false;
  bool captureRunning_ = false;
  int32_t videoFormat_ = 0;
  AudioFormatInfo audioFormat_;
  // Set before a stop request and cleared once the wait for its end is
  // over, both on the control thread.
  bool captureEndPending_ = false;
  // Set on the capture thread when the end of capture is reported; polled
  // by the wait.
  std::atomic<bool> captureEndReported_{false};
  // Set on the capture thread when a capture ends on its own: the error it
  // reported (kCaptureErrorWriteFailed, kCaptureErrorDeviceLost); 0 for
  // none.
  std::atomic<int> endedOnItsOwn_{0};
  // A size probe is running; its OnStartUp events may run host code.
  bool probing_ = false;
  std::string refusal_;
};

}  // namespace kestrova
