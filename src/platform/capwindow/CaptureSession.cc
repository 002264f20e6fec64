#include "platform/capwindow/CaptureSession.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>

#include "platform/log/Log.h"

namespace kp {
namespace {

// How long the capture thread waits for the driver before it looks at the
// stop flag again; it bounds how long a stop takes.
constexpr uint32_t kWaitForDataMs = 20;
// After a stop, the driver is asked this many times at most for what it had
// already captured: enough for a device's queued frames and sound, and a
// bound for a driver that always has something ready.
constexpr int kMostDrainedEvents = 16;

constexpr char kWriteFailedText[] = "The capture file could not be written";
constexpr char kDeviceLostText[] = "The capture device was lost";

}  // namespace

CaptureSession::CaptureSession(HWND window) : window_(window), ownerThread_(GetCurrentThreadId()) {}

CaptureSession::~CaptureSession() { Stop(); }

void CaptureSession::SetVideoCallback(CAPVIDEOCALLBACK callback) {
  SetCallback(kVideo, reinterpret_cast<AnyCallback>(callback));
}

void CaptureSession::SetStatusCallback(CAPSTATUSCALLBACKA callback) {
  SetCallback(kStatus, reinterpret_cast<AnyCallback>(callback));
}

void CaptureSession::SetWaveCallback(CAPWAVECALLBACK callback) {
  SetCallback(kWave, reinterpret_cast<AnyCallback>(callback));
}

void CaptureSession::SetErrorCallback(CAPERRORCALLBACKA callback) {
  SetCallback(kError, reinterpret_cast<AnyCallback>(callback));
}

void CaptureSession::SetCallback(CallbackKind kind, AnyCallback callback) {
  MutexLock lock(callbackMutex_);
  const AnyCallback old = callbacks_[kind];
  callbacks_[kind] = callback;
  if (old == nullptr || old == callback) return;
  // The capture thread may be inside the old callback; it is never started
  // again, so this wait ends with the call in flight.
  callbackDone_.wait(lock.Native(),
                     [&]() NO_THREAD_SAFETY_ANALYSIS { return running_[kind] != old; });
}

CaptureSession::AnyCallback CaptureSession::BeginCall(CallbackKind kind) {
  MutexLock lock(callbackMutex_);
  running_[kind] = callbacks_[kind];
  return running_[kind];
}

void CaptureSession::EndCall(CallbackKind kind) {
  {
    MutexLock lock(callbackMutex_);
    running_[kind] = nullptr;
  }
  callbackDone_.notify_all();
}

bool CaptureSession::Running() const {
  MutexLock lock(stateMutex_);
  return phase_ == Phase::kStarting || phase_ == Phase::kStreaming;
}

bool CaptureSession::Start(Settings settings) {
  assert(GetCurrentThreadId() == ownerThread_);
  if (!settings.driver || settings.frameBytes == 0 || Running()) return false;
  // A capture that ended on its own still has its thread to join.
  Stop();
  settings_ = std::move(settings);
  try {
    frame_.resize(settings_.frameBytes);
    sound_.resize(settings_.withSound ? settings_.soundBytes : 0);
  } catch (const std::bad_alloc&) {
    settings_ = Settings{};  // closes the file
    Log(KP_LOG_WARNING, "the capture did not start: there is no memory for its buffers");
    return false;
  }
  {
    MutexLock lock(stateMutex_);
    stopRequested_ = false;
    phase_ = Phase::kStarting;
  }
  try {
    thread_ = std::thread(&CaptureSession::Run, this);
  } catch (const std::exception&) {
    // No memory or no thread left: the capture is refused, and the session
    // can be started again later.
    {
      MutexLock lock(stateMutex_);
      phase_ = Phase::kIdle;
    }
    settings_ = Settings{};
    Log(KP_LOG_WARNING, "the capture did not start: its thread could not be made");
    return false;
  }
  bool started = false;
  int refusal = 0;
  {
    MutexLock lock(stateMutex_);
    stateChanged_.wait(lock.Native(),
                       [this]() NO_THREAD_SAFETY_ANALYSIS { return phase_ != Phase::kStarting; });
    started = phase_ == Phase::kStreaming;
    refusal = refusal_;
  }
  if (!started) {
    thread_.join();
    // Told here, on the window's thread with no lock held, once for each
    // refused start: the window's owner learns only that it was refused.
    if (refusal == kStreamRefused) {
      Log(KP_LOG_WARNING,
          "the capture did not start: the capture driver '%s' refused to stream (its device is "
          "in use or gone)",
          settings_.driver->Name().c_str());
    } else {
      Log(KP_LOG_WARNING,
          "the capture did not start: its file could not take the place of the target: %s",
          std::strerror(refusal));
    }
    settings_ = Settings{};  // closes the file
    return false;
  }
  return true;
}

bool CaptureSession::Stop() {
  assert(GetCurrentThreadId() == ownerThread_);
  if (!thread_.joinable()) return false;
  {
    MutexLock lock(stateMutex_);
    stopRequested_ = true;
  }
  thread_.join();
  settings_ = Settings{};
  {
    MutexLock lock(stateMutex_);
    phase_ = Phase::kIdle;
  }
  return true;
}

bool CaptureSession::StopRequested() {
  MutexLock lock(stateMutex_);
  return stopRequested_;
}

void CaptureSession::Run() {
  pthread_setname_np(pthread_self(), "kp-capture");
  CaptureDriver& driver = *settings_.driver;
  bool started = driver.StartStream(settings_.withSound);
  int refusal = started ? 0 : kStreamRefused;
  // The file replaces its target only once the capture has really started.
  if (started && settings_.file && !settings_.file->Publish()) {
    refusal = errno != 0 ? errno : EIO;
    driver.StopStream();
    started = false;
  }
  {
    MutexLock lock(stateMutex_);
    phase_ = started ? Phase::kStreaming : Phase::kRefused;
    refusal_ = refusal;
  }
  stateChanged_.notify_all();
  if (!started) return;

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const auto elapsedMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  const uint32_t frameBytes = static_cast<uint32_t>(frame_.size());
  const uint32_t soundBytes = static_cast<uint32_t>(sound_.size());
  const auto waitForData = [&](uint32_t timeoutMs) {
    return driver.WaitForData(frame_.data(), frameBytes, soundBytes != 0 ? sound_.data() : nullptr,
                              soundBytes, timeoutMs);
  };
  End end = End::kNone;
  while (end == End::kNone) {
    if (StopRequested()) {
      end = End::kStopped;
    } else if (settings_.timeLimitMs != 0 && elapsedMs() >= settings_.timeLimitMs) {
      end = End::kTimeLimit;
    } else {
      end = Deliver(waitForData(kWaitForDataMs), static_cast<DWORD>(elapsedMs()));
    }
  }
  if (end == End::kStopped || end == End::kTimeLimit) {
    // A buffer the device captured while this thread was busy with the
    // last frame still belongs to the capture: without this, a stop loses
    // the sound's last buffer whenever it lands in a frame's callback.
    for (int i = 0; i < kMostDrainedEvents; ++i) {
      const CaptureEvent event = waitForData(0);
      if (event.kind != CaptureEvent::kFrame && event.kind != CaptureEvent::kSound) break;
      if (Deliver(event, static_cast<DWORD>(elapsedMs())) == End::kWriteFailed) {
        end = End::kWriteFailed;
        break;
      }
    }
  }

  driver.StopStream();
  bool fileFailed = end == End::kWriteFailed;
  if (settings_.file) {
    const bool completed = settings_.file->Finish();
    fileFailed = fileFailed || !completed || settings_.file->Failed();
  }
  // The capture is over before its end is reported, so that whoever hears
  // of it may set the window up again at once.
  {
    MutexLock lock(stateMutex_);
    phase_ = Phase::kEnded;
  }
  if (end == End::kDeviceLost) {
    ReportError(kCaptureErrorDeviceLost, kDeviceLostText);
  } else if (fileFailed) {
    ReportError(kCaptureErrorWriteFailed, kWriteFailedText);
  }
  if (driver.ReportsEndOfCapture()) ReportStatus(kCaptureStatusEnd, "End of capture");
}

CaptureSession::End CaptureSession::Deliver(const CaptureEvent& event, DWORD timeCaptured) {
  const uint32_t frameBytes = static_cast<uint32_t>(frame_.size());
  const uint32_t soundBytes = static_cast<uint32_t>(sound_.size());
  switch (event.kind) {
    case CaptureEvent::kTimeout: return End::kNone;
    case CaptureEvent::kFrame:
      // A driver cannot have written more than the buffer holds.
      return DeliverFrame(std::min(event.length, frameBytes), timeCaptured) ? End::kNone
                                                                            : End::kWriteFailed;
    case CaptureEvent::kSound:
      if (soundBytes == 0) return End::kNone;
      return DeliverSound(std::min(event.length, soundBytes)) ? End::kNone : End::kWriteFailed;
    case CaptureEvent::kFailed: return End::kDeviceLost;
  }
  return End::kNone;
}

bool CaptureSession::DeliverFrame(uint32_t length, DWORD timeCaptured) {
  VIDEOHDR header{};
  header.lpData = frame_.data();
  header.dwBufferLength = length;
  header.dwBytesUsed = length;
  header.dwTimeCaptured = timeCaptured;
  header.dwUser = static_cast<uintptr_t>(KpCaptureUserData(window_));
  header.dwFlags = VHDR_DONE | VHDR_KEYFRAME;
  if (AnyCallback callback = BeginCall(kVideo)) {
    reinterpret_cast<CAPVIDEOCALLBACK>(callback)(window_, &header);
    EndCall(kVideo);
  }
  // The file takes the frame as the callback left it. A frame of another
  // length than the format's would not fit the file's stream.
  if (settings_.file && length == frame_.size())
    return settings_.file->WriteVideo(frame_.data(), length);
  return true;
}

bool CaptureSession::DeliverSound(uint32_t length) {
  WAVEHDR header{};
  header.lpData = reinterpret_cast<char*>(sound_.data());
  header.dwBufferLength = length;
  header.dwBytesRecorded = length;
  header.dwUser = static_cast<uintptr_t>(KpCaptureUserData(window_));
  header.dwFlags = WHDR_DONE;
  if (AnyCallback callback = BeginCall(kWave)) {
    reinterpret_cast<CAPWAVECALLBACK>(callback)(window_, &header);
    EndCall(kWave);
  }
  if (settings_.file && settings_.file->HasSound()) {
    return settings_.file->WriteSound(sound_.data(), length);
  }
  return true;
}

void CaptureSession::ReportError(int id, const char* text) {
  if (AnyCallback callback = BeginCall(kError)) {
    reinterpret_cast<CAPERRORCALLBACKA>(callback)(window_, id, text);
    EndCall(kError);
  }
}

void CaptureSession::ReportStatus(int id, const char* text) {
  if (AnyCallback callback = BeginCall(kStatus)) {
    reinterpret_cast<CAPSTATUSCALLBACKA>(callback)(window_, id, text);
    EndCall(kStatus);
  }
}

}  // namespace kp
