#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/capwindow/AviWriter.h"
#include "platform/capwindow/CapWindow.h"
#include "platform/capwindow/CaptureDriver.h"
#include "platform/capwindow/CaptureSession.h"
#include "platform/log/Log.h"
#include "platform/sync/Mutex.h"

namespace kp {
namespace {

// Formats beyond these are not believed: a frame must fit a buffer that the
// capture window allocates and an AVI packet.
constexpr int32_t kLargestSide = 16384;
constexpr uint64_t kLargestFrameBytes = 256ULL * 1024 * 1024;
// A sound buffer a device asks for beyond this is not believed either.
constexpr uint32_t kLargestSoundBytes = 16U * 1024 * 1024;
// The frame period reported before a driver is connected: 15 frames a second.
constexpr DWORD kDefaultMicroSecPerFrame = 66667;
constexpr size_t kLongestPath = 4096;

uint64_t FrameBytes(int32_t width, int32_t height) {
  const uint64_t stride = ((static_cast<uint64_t>(width) * 24 + 31) & ~31ULL) / 8;
  return stride * static_cast<uint64_t>(height);
}

// The user data of every capture window, by handle. The capture threads read
// it while the windows' threads may change it, so it lives outside the
// windows' own state; it is never destroyed, as a capture thread may still
// read it while the process exits.
class UserDataRegistry {
 public:
  static UserDataRegistry& Instance() {
    static auto* registry = new UserDataRegistry();
    return *registry;
  }
  void Add(HWND hwnd) {
    MutexLock lock(mutex_);
    values_[hwnd] = 0;
  }
  void Remove(HWND hwnd) {
    MutexLock lock(mutex_);
    values_.erase(hwnd);
  }
  void Set(HWND hwnd, LONG_PTR value) {
    MutexLock lock(mutex_);
    auto it = values_.find(hwnd);
    if (it != values_.end()) it->second = value;
  }
  LONG_PTR Get(HWND hwnd) {
    MutexLock lock(mutex_);
    auto it = values_.find(hwnd);
    return it == values_.end() ? 0 : it->second;
  }

 private:
  Mutex mutex_{kCaptureUserDataLockLevel};
  std::unordered_map<HWND, LONG_PTR> values_ GUARDED_BY(mutex_);
};

// A format block as SET_VIDEOFORMAT takes it: a whole uncompressed 24-bit
// one-plane header of a size the window can allocate.
bool ReadVideoFormat(WPARAM size, LPARAM block, int32_t& width, int32_t& height) {
  if (block == 0 || size < sizeof(BITMAPINFOHEADER)) return false;
  BITMAPINFOHEADER header{};
  std::memcpy(&header, reinterpret_cast<const void*>(block), sizeof header);
  if (header.biSize < sizeof header || header.biSize > size) return false;
  if (header.biPlanes != 1 || header.biBitCount != 24 || header.biCompression != BI_RGB) {
    return false;
  }
  if (header.biWidth <= 0 || header.biHeight <= 0 || header.biWidth > kLargestSide ||
      header.biHeight > kLargestSide) {
    return false;
  }
  const uint64_t bytes = FrameBytes(header.biWidth, header.biHeight);
  if (bytes > kLargestFrameBytes) return false;
  if (header.biSizeImage != 0 && header.biSizeImage != bytes) return false;
  width = header.biWidth;
  height = header.biHeight;
  return true;
}

// Copies at most `size` bytes of a record into the caller's buffer and
// answers the bytes copied.
template <typename Record>
LRESULT CopyRecord(const Record& record, WPARAM size, LPARAM buffer) {
  const size_t count = std::min(static_cast<size_t>(size), sizeof record);
  std::memcpy(reinterpret_cast<void*>(buffer), &record, count);
  return static_cast<LRESULT>(count);
}

// What one capture window holds. It lives from WM_CREATE to WM_NCDESTROY and
// is reached through the window's user data; only the window's thread
// touches it. What the capture thread shares with it is in the session.
class CaptureWindowState {
 public:
  explicit CaptureWindowState(HWND hwnd) : hwnd_(hwnd), session_(hwnd) {
    parameters_ = DefaultParameters();
  }
  ~CaptureWindowState() { Disconnect(); }

  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  // Stops a capture as STOP does and lets the driver go.
  void Disconnect() {
    session_.Stop();
    if (driver_) driver_->Disconnect();
    driver_.reset();
    formatSet_ = false;
  }

 private:
  bool HasSound() const { return driver_ && SoundFormat().channels > 0; }
  CaptureSoundFormat SoundFormat() const;
  CAPTUREPARMS DefaultParameters() const;
  LRESULT Connect(WPARAM index);
  LRESULT SetVideoFormat(WPARAM size, LPARAM block);
  LRESULT GetVideoFormat(WPARAM size, LPARAM block) const;
  LRESULT GetAudioFormat(WPARAM size, LPARAM buffer) const;
  LRESULT SetSequenceSetup(WPARAM size, LPARAM record);
  LRESULT StartCapture(bool toFile);

  const HWND hwnd_;
  std::shared_ptr<CaptureDriver> driver_;  // the connected driver, or null
  bool formatSet_ = false;                 // a format was set since the connection
  int32_t width_ = 0;
  int32_t height_ = 0;
  CAPTUREPARMS parameters_{};
  POINT scroll_{};
  std::string captureFile_;
  CaptureSession session_;
};

CaptureSoundFormat CaptureWindowState::SoundFormat() const {
  if (!driver_) return {};
  CaptureSoundFormat format = driver_->SoundFormat();
  // A format the window could not describe or buffer counts as no sound.
  if (format.channels == 0 || format.samplesPerSec == 0 || format.bitsPerSample == 0 ||
      format.bitsPerSample % 8 != 0 || format.bufferBytes == 0 ||
      format.bufferBytes > kLargestSoundBytes) {
    return {};
  }
  return format;
}

CAPTUREPARMS CaptureWindowState::DefaultParameters() const {
  CAPTUREPARMS parameters{};
  const DWORD period = driver_ ? driver_->FramePeriodMicroseconds() : 0;
  parameters.dwRequestMicroSecPerFrame = period != 0 ? period : kDefaultMicroSecPerFrame;
  parameters.wPercentDropForError = 10;
  parameters.fYield = FALSE;
  parameters.fCaptureAudio = HasSound() ? TRUE : FALSE;
  parameters.fLimitEnabled = FALSE;
  parameters.wTimeLimit = 0;
  return parameters;
}

LRESULT CaptureWindowState::Connect(WPARAM index) {
  // A capture window holds one driver at a time: a running capture stops
  // and the old driver goes first.
  Disconnect();
  if (index >= static_cast<WPARAM>(kMaxCaptureDrivers)) return FALSE;
  std::shared_ptr<CaptureDriver> driver = CaptureDriverAt(static_cast<int>(index));
  if (!driver || !driver->Connect()) return FALSE;
  driver_ = std::move(driver);
  // The parameters follow the new driver: its frame period and its sound.
  parameters_ = DefaultParameters();
  return TRUE;
}

LRESULT CaptureWindowState::SetVideoFormat(WPARAM size, LPARAM block) {
  if (!driver_ || session_.Running()) return FALSE;
  int32_t width = 0;
  int32_t height = 0;
  if (!ReadVideoFormat(size, block, width, height)) return FALSE;
  if (!driver_->SetFormat(width, height)) return FALSE;
  formatSet_ = true;
  width_ = width;
  height_ = height;
  return TRUE;
}

LRESULT CaptureWindowState::GetVideoFormat(WPARAM size, LPARAM block) const {
  if (!driver_) return 0;
  if (block == 0) return sizeof(BITMAPINFOHEADER);
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  if (formatSet_) {
    header.biWidth = width_;
    header.biHeight = height_;
    header.biSizeImage = static_cast<DWORD>(FrameBytes(width_, height_));
  }
  return CopyRecord(header, size, block);
}

LRESULT CaptureWindowState::GetAudioFormat(WPARAM size, LPARAM buffer) const {
  const CaptureSoundFormat sound = SoundFormat();
  if (sound.channels == 0) return 0;
  if (buffer == 0) return sizeof(WAVEFORMATEX);
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = sound.channels;
  format.nSamplesPerSec = sound.samplesPerSec;
  format.nBlockAlign = static_cast<WORD>(sound.channels * (sound.bitsPerSample / 8));
  format.nAvgBytesPerSec = sound.samplesPerSec * format.nBlockAlign;
  format.wBitsPerSample = sound.bitsPerSample;
  format.cbSize = 0;
  return CopyRecord(format, size, buffer);
}

LRESULT CaptureWindowState::SetSequenceSetup(WPARAM size, LPARAM record) {
  if (size != sizeof(CAPTUREPARMS) || record == 0 || session_.Running()) return FALSE;
  CAPTUREPARMS parameters{};
  std::memcpy(&parameters, reinterpret_cast<const void*>(record), sizeof parameters);
  if (parameters.dwRequestMicroSecPerFrame == 0) return FALSE;
  parameters_ = parameters;
  return TRUE;
}

LRESULT CaptureWindowState::StartCapture(bool toFile) {
  if (!driver_ || !formatSet_ || session_.Running()) return FALSE;
  if (toFile && captureFile_.empty()) return FALSE;
  const CaptureSoundFormat sound = SoundFormat();
  CaptureSession::Settings settings;
  settings.driver = driver_;
  settings.frameBytes = static_cast<uint32_t>(FrameBytes(width_, height_));
  settings.withSound = parameters_.fCaptureAudio != FALSE && sound.channels > 0;
  settings.soundBytes = settings.withSound ? sound.bufferBytes : 0;
  if (parameters_.fLimitEnabled != FALSE && parameters_.wTimeLimit != 0) {
    settings.timeLimitMs = static_cast<uint32_t>(
        std::min<uint64_t>(static_cast<uint64_t>(parameters_.wTimeLimit) * 1000, UINT32_MAX));
  }
  if (toFile) {
    AviVideoFormat video;
    video.width = width_;
    video.height = height_;
    video.microSecPerFrame = parameters_.dwRequestMicroSecPerFrame;
    errno = 0;
    settings.file =
        AviWriter::Create(captureFile_, video, settings.withSound ? sound : CaptureSoundFormat{});
    if (!settings.file) {
      // The window's owner learns only that the capture was refused: the
      // reason, with the system's error and the path, goes to the log.
      const int error = errno;
      Log(KP_LOG_WARNING, "the capture file '%s' cannot be created: %s", captureFile_.c_str(),
          error != 0 ? std::strerror(error) : "the writer cannot take its format");
      return FALSE;
    }
  }
  return session_.Start(std::move(settings)) ? TRUE : FALSE;
}

LRESULT CaptureWindowState::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CAP_DRIVER_CONNECT: return Connect(wParam);
    case WM_CAP_DRIVER_DISCONNECT: {
      const bool wasConnected = static_cast<bool>(driver_);
      Disconnect();
      return wasConnected ? TRUE : FALSE;
    }
    case WM_CAP_GET_VIDEOFORMAT: return GetVideoFormat(wParam, lParam);
    case WM_CAP_SET_VIDEOFORMAT: return SetVideoFormat(wParam, lParam);
    case WM_CAP_SET_SCROLL:
      // The control draws the picture itself; the window only keeps where
      // the picture's origin would be.
      if (lParam == 0) return FALSE;
      std::memcpy(&scroll_, reinterpret_cast<const void*>(lParam), sizeof scroll_);
      return TRUE;
    case WM_CAP_DLG_VIDEOSOURCE:
      if (!driver_) return FALSE;
      return driver_->ShowSourceDialog() ? TRUE : FALSE;
    case WM_CAP_GET_SEQUENCE_SETUP:
      if (wParam != sizeof(CAPTUREPARMS) || lParam == 0) return FALSE;
      std::memcpy(reinterpret_cast<void*>(lParam), &parameters_, sizeof parameters_);
      return TRUE;
    case WM_CAP_SET_SEQUENCE_SETUP: return SetSequenceSetup(wParam, lParam);
    case WM_CAP_SET_CALLBACK_VIDEOSTREAM:
      session_.SetVideoCallback(reinterpret_cast<CAPVIDEOCALLBACK>(lParam));
      return TRUE;
    case WM_CAP_SET_CALLBACK_STATUSA:
      session_.SetStatusCallback(reinterpret_cast<CAPSTATUSCALLBACKA>(lParam));
      return TRUE;
    case WM_CAP_SET_CALLBACK_WAVESTREAM:
      session_.SetWaveCallback(reinterpret_cast<CAPWAVECALLBACK>(lParam));
      return TRUE;
    case WM_CAP_SET_CALLBACK_ERRORA:
      session_.SetErrorCallback(reinterpret_cast<CAPERRORCALLBACKA>(lParam));
      return TRUE;
    case WM_CAP_SET_USER_DATA: UserDataRegistry::Instance().Set(hwnd_, lParam); return TRUE;
    case WM_CAP_GET_USER_DATA: return UserDataRegistry::Instance().Get(hwnd_);
    case WM_CAP_FILE_SET_CAPTURE_FILEA: {
      if (lParam == 0) return FALSE;
      const char* name = reinterpret_cast<const char*>(lParam);
      const size_t length = strnlen(name, kLongestPath + 1);
      if (length == 0 || length > kLongestPath) return FALSE;
      captureFile_.assign(name, length);
      return TRUE;
    }
    case WM_CAP_SEQUENCE: return StartCapture(true);
    case WM_CAP_SEQUENCE_NOFILE: return StartCapture(false);
    case WM_CAP_STOP: return session_.Stop() ? TRUE : FALSE;
    case WM_CAP_GET_AUDIOFORMAT: return GetAudioFormat(wParam, lParam);
    default:
      // Capture messages the window does not know are refused.
      if (message >= WM_CAP_START && message <= WM_CAP_START + 100) return FALSE;
      return DefWindowProc(hwnd_, message, wParam, lParam);
  }
}

CaptureWindowState* StateOf(HWND hwnd) {
  return reinterpret_cast<CaptureWindowState*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
}

LRESULT HandleCaptureMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      UserDataRegistry::Instance().Add(hwnd);
      SetWindowLongPtr(hwnd, GWLP_USERDATA,
                       reinterpret_cast<LONG_PTR>(new CaptureWindowState(hwnd)));
      return 0;
    case WM_DESTROY: {
      // The capture ends while the window is still a window, so that its
      // last callbacks still find the user data.
      CaptureWindowState* state = StateOf(hwnd);
      if (state != nullptr) state->Disconnect();
      return 0;
    }
    case WM_NCDESTROY: {
      CaptureWindowState* state = StateOf(hwnd);
      SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
      delete state;
      UserDataRegistry::Instance().Remove(hwnd);
      return 0;
    }
    default: break;
  }
  CaptureWindowState* state = StateOf(hwnd);
  if (state == nullptr) return DefWindowProc(hwnd, message, wParam, lParam);
  return state->Handle(message, wParam, lParam);
}

LRESULT CaptureWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // A message the window cannot carry out for want of memory is refused,
  // like any other it cannot carry out; a window that cannot be made is not
  // made.
  try {
    return HandleCaptureMessage(hwnd, message, wParam, lParam);
  } catch (const std::exception&) {
    if (message == WM_CREATE) {
      UserDataRegistry::Instance().Remove(hwnd);
      return -1;
    }
    return FALSE;
  }
}

ATOM RegisterCaptureWindowClass() {
  static std::once_flag once;
  static ATOM atom = 0;
  std::call_once(once, [] {
    WNDCLASS wc{};
    wc.lpfnWndProc = &CaptureWindowProc;
    wc.lpszClassName = kCaptureWindowClass;
    atom = RegisterClass(&wc);
  });
  return atom;
}

}  // namespace
}  // namespace kp

LONG_PTR KpCaptureUserData(HWND hwnd) { return kp::UserDataRegistry::Instance().Get(hwnd); }

HWND capCreateCaptureWindowA(const char* lpszWindowName, DWORD dwStyle, int x, int y, int nWidth,
                             int nHeight, HWND hwndParent, int nID) {
  if (kp::RegisterCaptureWindowClass() == 0) return nullptr;
  return CreateWindowEx(0, kCaptureWindowClass, lpszWindowName, dwStyle, x, y, nWidth, nHeight,
                        hwndParent, static_cast<HMENU>(nID), nullptr, nullptr);
}
