// The capture thread of one capture window, and what the window's thread
// shares with it: the four callbacks and the stop flag.
//
// Threads. The window's thread creates the session, sets the callbacks, and
// starts and stops captures. Each capture runs on a thread of its own named
// "kp-capture", which starts the driver's stream, pulls frames and sound
// buffers from it and calls the callbacks. A Set*Callback that returns has
// waited for a running call of the callback it replaced, which is then never
// called again. Stop sets the stop flag and joins the thread: when it
// returns, no callback of that capture runs or will run. Both waits mean
// that a callback must never wait for the window's thread; it finds its
// owner with KpCaptureUserData.
//
// No lock is held while a callback runs: the capture thread marks the
// callback it is about to call under the callback lock, calls it, and clears
// the mark. A replacement takes effect for every later call at once and
// waits only for the call in flight, so a stream that hands over frames back
// to back never keeps it waiting for the lock.
//
// The thread starts the driver's stream and only then puts an AVI file in
// its target's place, so that a refused start leaves an old file as it was.
//
// The thread's last acts, in this order: after a stop or the time limit,
// what the driver has already captured (asked for with a timeout of 0, a
// bounded number of times) goes to the callbacks and the file as any other
// data; the driver's StopStream; the AVI file completed and closed; the
// capture counts as ended (Running answers false); the error callback with
// kCaptureErrorDeviceLost when the driver reported its device lost, or with
// kCaptureErrorWriteFailed when the file could not take everything or could
// not be completed; then status kCaptureStatusEnd to the status callback
// (unless the driver does not report the end of its captures). They run
// whether the capture was stopped, reached its time limit, lost its device
// or could not write its file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "platform/capwindow/AviWriter.h"
#include "platform/capwindow/CapWindow.h"
#include "platform/capwindow/CaptureDriver.h"
#include "platform/sync/Mutex.h"

namespace kp {

class CaptureSession {
 public:
  struct Settings {
    std::shared_ptr<CaptureDriver> driver;
    uint32_t frameBytes = 0;          // stride x height of the format set
    bool withSound = false;           // the driver has sound and the capture wants it
    uint32_t soundBytes = 0;          // the driver's sound buffer size, when withSound
    std::unique_ptr<AviWriter> file;  // null: streaming without a file
    uint32_t timeLimitMs = 0;         // 0: until stopped
  };

  explicit CaptureSession(HWND window);
  // Stops a running capture.
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // A null callback removes the one set before.
  void SetVideoCallback(CAPVIDEOCALLBACK callback);
  void SetStatusCallback(CAPSTATUSCALLBACKA callback);
  void SetWaveCallback(CAPWAVECALLBACK callback);
  void SetErrorCallback(CAPERRORCALLBACKA callback);

  // Starts a capture thread and waits until the driver's stream started
  // (true) or was refused (false; the thread is gone and the file, if any,
  // is closed). Refused while a capture runs. A refused start of a capture
  // that was asked for is logged at warning with its reason: the driver
  // refused to stream, the file could not take its target's place (with
  // the system's error), no memory or no thread.
  bool Start(Settings settings);
  // Ends the capture and joins its thread. True when there was a capture
  // thread to join, also one whose capture had ended on its own.
  bool Stop();
  // A capture is running: started, and neither stopped nor ended on its own.
  bool Running() const;

 private:
  enum class Phase { kIdle, kStarting, kStreaming, kRefused, kEnded };
  // Why the capture thread left its loop.
  enum class End { kNone, kStopped, kTimeLimit, kWriteFailed, kDeviceLost };

  void Run();
  bool StopRequested();
  // Hands on one event of the driver's; answers why the capture must end,
  // kNone when it goes on.
  End Deliver(const CaptureEvent& event, DWORD timeCaptured);
  bool DeliverFrame(uint32_t length, DWORD timeCaptured);
  bool DeliverSound(uint32_t length);
  void ReportStatus(int id, const char* text);
  void ReportError(int id, const char* text);

  const HWND window_;
  const DWORD ownerThread_;

  // Handed to the capture thread for the time it runs and back when it is
  // joined; the buffers are sized at the start, never per frame.
  Settings settings_;
  std::vector<uint8_t> frame_;
  std::vector<uint8_t> sound_;
  std::thread thread_;  // the window's thread only

  // The four callbacks by kind, each kept as an untyped function pointer so
  // that one rule serves all four; a call casts it back to its own type.
  enum CallbackKind { kVideo, kStatus, kWave, kError, kCallbackKinds };
  using AnyCallback = void (*)();
  void SetCallback(CallbackKind kind, AnyCallback callback);
  // The callback to call now, marked as running; null when none is set.
  AnyCallback BeginCall(CallbackKind kind);
  void EndCall(CallbackKind kind);

  Mutex callbackMutex_{kCaptureCallbackLockLevel};
  std::condition_variable callbackDone_;
  AnyCallback callbacks_[kCallbackKinds] GUARDED_BY(callbackMutex_) = {};
  AnyCallback running_[kCallbackKinds] GUARDED_BY(callbackMutex_) = {};

  mutable Mutex stateMutex_{kCaptureStateLockLevel};
  std::condition_variable stateChanged_;
  bool stopRequested_ GUARDED_BY(stateMutex_) = false;
  Phase phase_ GUARDED_BY(stateMutex_) = Phase::kIdle;
  // Why the last start was refused: kStreamRefused, or the errno of the
  // file's failure to take its target's place.
  static constexpr int kStreamRefused = -1;
  int refusal_ GUARDED_BY(stateMutex_) = 0;
};

}  // namespace kp
