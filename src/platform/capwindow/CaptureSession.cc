#include "platform/capwindow/CaptureSession.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <new>

namespace kp {
namespace {

// How long the capture thread waits for the driver before it looks at the
// stop flag again; it bounds how long a stop takes.
constexpr uint32_t kWaitForDataMs = 20;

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

void CaptureSession::SetCallback(CallbackKind kind, AnyCallback callback) {
  MutexLock lock(callbackMutex_);
  const AnyCallback old = callbacks_[kind];
  callbacks_[kind] = callback;
  if (old == nullptr || old == callback) return;
  // The capture thread may be inside the old callback; it is never started
  // again, so this wait ends with the call in flight.
  callbackDone_.wait(lock.Native(), [&]() NO_THREAD_SAFETY_ANALYSIS {
    return running_[kind] != old;
  });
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
    return false;
  }
  bool started = false;
  {
    MutexLock lock(stateMutex_);
    stateChanged_.wait(lock.Native(), [this]() NO_THREAD_SAFETY_ANALYSIS {
      return phase_ != Phase::kStarting;
    });
    started = phase_ == Phase::kStreaming;
  }
  if (!started) {
    thread_.join();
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
  const bool started = driver.StartStream(settings_.withSound);
  {
    MutexLock lock(stateMutex_);
    phase_ = started ? Phase::kStreaming : Phase::kRefused;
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
  while (!StopRequested()) {
    if (settings_.timeLimitMs != 0 && elapsedMs() >= settings_.timeLimitMs) break;
    const CaptureEvent event = driver.WaitForData(frame_.data(), frameBytes,
                                                  soundBytes != 0 ? sound_.data() : nullptr,
                                                  soundBytes, kWaitForDataMs);
    bool goOn = true;
    switch (event.kind) {
      case CaptureEvent::kTimeout:
        break;
      case CaptureEvent::kFrame:
        // A driver cannot have written more than the buffer holds.
        goOn = DeliverFrame(std::min(event.length, frameBytes), static_cast<DWORD>(elapsedMs()));
        break;
      case CaptureEvent::kSound:
        if (soundBytes != 0) goOn = DeliverSound(std::min(event.length, soundBytes));
        break;
      case CaptureEvent::kFailed:
        goOn = false;  // the device went away
        break;
    }
    if (!goOn) break;
  }

  driver.StopStream();
  if (settings_.file) settings_.file->Finish();
  // The capture is over before its end is reported, so that whoever hears
  // of it may set the window up again at once.
  {
    MutexLock lock(stateMutex_);
    phase_ = Phase::kEnded;
  }
  if (driver.ReportsEndOfCapture()) ReportStatus(kCaptureStatusEnd, "End of capture");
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
  if (settings_.file && length == frame_.size()) return settings_.file->WriteVideo(frame_.data(), length);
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

void CaptureSession::ReportStatus(int id, const char* text) {
  if (AnyCallback callback = BeginCall(kStatus)) {
    reinterpret_cast<CAPSTATUSCALLBACKA>(callback)(window_, id, text);
    EndCall(kStatus);
  }
}

}  // namespace kp
