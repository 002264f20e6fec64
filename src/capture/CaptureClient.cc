#include "capture/CaptureClient.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/capwindow/CaptureDriver.h"
#include "platform/com/Automation.h"
#include "platform/log/Log.h"

namespace kestrova {
namespace {

// Wakes a stop that sleeps in WaitMessage once its time is up.
void WakeWaitingStop(HWND, UINT, UINT_PTR, DWORD) {}

const std::u16string kNoText;

}  // namespace

CaptureClient::CaptureClient(FramePump& pump, CaptureEvents& events)
    : pump_(pump), events_(events) {}

LRESULT CaptureClient::SendCaptureMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // A message whose answer is used counts as refused when it cannot be sent.
  if (captureWindow_ == nullptr || !IsWindow(captureWindow_)) return 0;
  return SendMessage(captureWindow_, message, wParam, lParam);
}

void CaptureClient::ReportStreamState() {
  const std::optional<FrameSize> size = ChosenSize();
  events_.OnStreamState(previewRunning_ || captureRunning_, size ? size->width : 0,
                        size ? size->height : 0);
}

bool CaptureClient::CreateCaptureWindow(HWND owner, int32_t width, int32_t height) {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (owner == nullptr || captureWindow_ != nullptr) return false;
  owner_ = owner;
  RECT client{};
  GetClientRect(owner, &client);
  // Signed division truncating toward zero: a control smaller than the
  // capture window gets it at negative offsets, clipped on every side.
  const int32_t x = (client.right - width + client.left) / 2;
  const int32_t y = (client.bottom - height + client.top) / 2;
  captureWindow_ = capCreateCaptureWindowA("My Capture Window", WS_CHILD | WS_VISIBLE, x, y, width,
                                           height, owner, 0);
  events_.OnCaptureWindows(owner, captureWindow_, POINT{x, y});
  ReportStreamState();
  if (captureWindow_ == nullptr) return false;
  // The callbacks find this client through the window's user data.
  SendCaptureMessage(WM_CAP_SET_USER_DATA, 0, reinterpret_cast<LPARAM>(this));
  return true;
}

void CaptureClient::WindowsGone() {
  KP_DCHECK_CALLED_ON(controlThread_);
  owner_ = nullptr;
  captureWindow_ = nullptr;
  events_.OnCaptureWindows(nullptr, nullptr, POINT{});
  ReportStreamState();
}

void CaptureClient::EnumerateDrivers() {
  KP_DCHECK_CALLED_ON(controlThread_);
  for (int index = 0; index < kMaxCaptureDrivers; ++index) {
    char name[kCaptureDriverTextSize] = {};
    char version[kCaptureDriverTextSize] = {};
    if (!capGetDriverDescriptionA(static_cast<WORD>(index), name, sizeof name, version,
                                  sizeof version)) {
      break;  // the list ends at the first gap
    }
    try {
      driverNames_[index] = kp::Utf8ToUtf16(name);
      driverVersions_[index] = kp::Utf8ToUtf16(version);
    } catch (const std::bad_alloc&) {
      // Out of memory: the list ends with the drivers stored so far.
      driverNames_[index].clear();
      driverVersions_[index].clear();
      break;
    }
    ++captureDriverCount_;
  }
}

const std::u16string& CaptureClient::DriverName(int32_t index) const {
  if (index < 0 || index >= captureDriverCount_) return kNoText;
  return driverNames_[index];
}

const std::u16string& CaptureClient::DriverVersion(int32_t index) const {
  if (index < 0 || index >= captureDriverCount_) return kNoText;
  return driverVersions_[index];
}

bool CaptureClient::Refuse(std::string why) {
  refusal_ = std::move(why);
  return false;
}

bool CaptureClient::ConnectDriver(uint16_t index) {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (captureWindow_ == nullptr) return Refuse("the control has no window");
  if (captureDriverCount_ == 0) return Refuse("no capture driver is installed");
  if (index >= captureDriverCount_) {
    return Refuse("there is no capture driver " + std::to_string(index) + " (" +
                  std::to_string(captureDriverCount_) + " installed)");
  }
  // A running recording and preview are stopped before the driver changes.
  StopRecording();
  StopStreaming();
  DisconnectDriver();
  if (SendCaptureMessage(WM_CAP_DRIVER_CONNECT, index, 0) != 0) {
    captureDriverIndex_ = index;
    driverConnected_ = true;
    return true;
  }
  StartDeviceDetection();
  // The driver's own reason names its device and the system's error.
  const std::shared_ptr<kp::CaptureDriver> driver = kp::CaptureDriverAt(index);
  std::string why = driver ? driver->ConnectRefusal() : std::string();
  if (why.empty()) why = "its device is in use, by another control or program, or gone";
  return Refuse("the capture driver " + std::to_string(index) + " (" +
                kp::Utf16ToUtf8(driverNames_[index]) + ") refused the connection: " + why);
}

bool CaptureClient::DisconnectDriver() {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || !driverConnected_) return false;
  SendCaptureMessage(WM_CAP_DRIVER_DISCONNECT, 0, 0);
  driverConnected_ = false;
  return true;
}

void CaptureClient::StartDeviceDetection() {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (deviceDetectionActive_ || owner_ == nullptr) return;
  if (SetTimer(owner_, kDeviceDetectionTimer, kDeviceDetectionPeriod, nullptr) == 0) return;
  deviceDetectionActive_ = true;
}

void CaptureClient::StopDeviceDetection() {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (!deviceDetectionActive_) return;
  if (owner_ != nullptr) KillTimer(owner_, kDeviceDetectionTimer);
  deviceDetectionActive_ = false;
}

bool CaptureClient::PollDeviceDetection() {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (driverConnected_ || !ConnectDriver(static_cast<uint16_t>(captureDriverIndex_ & 0xFFFF))) {
    return false;
  }
  DisconnectDriver();
  StopDeviceDetection();
  return true;
}

std::optional<FrameSize> CaptureClient::ChosenSize() const {
  if (videoSizeIndex_ < 0 || static_cast<size_t>(videoSizeIndex_) >= supportedWidths_.size() ||
      static_cast<size_t>(videoSizeIndex_) >= supportedHeights_.size()) {
    return std::nullopt;
  }
  return FrameSize{supportedWidths_[static_cast<size_t>(videoSizeIndex_)],
                   supportedHeights_[static_cast<size_t>(videoSizeIndex_)]};
}

void CaptureClient::SelectVideoSize(int32_t index) {
  KP_DCHECK_CALLED_ON(controlThread_);
  videoSizeIndex_ = index;
  ReportStreamState();
}

bool CaptureClient::ApplyVideoFormat(int32_t width, int32_t height) {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || !driverConnected_) {
    return Refuse("no capture driver is connected");
  }
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  const int32_t imageSize = FrameLength(width, height);
  if (imageSize <= 0) return Refuse("the size " + size + " is no frame size");
  // The block is the size the window reports, at least a whole bitmap
  // header; a report beyond any format block's size is not believed.
  constexpr LRESULT kLargestFormatBlock = 64 * 1024;
  const LRESULT reported = SendCaptureMessage(WM_CAP_GET_VIDEOFORMAT, 0, 0);
  const size_t blockSize = static_cast<size_t>(
      std::clamp<LRESULT>(reported, sizeof(BITMAPINFOHEADER), kLargestFormatBlock));
  std::vector<uint8_t> block(blockSize, 0);
  BITMAPINFOHEADER header{};
  header.biSize = sizeof(BITMAPINFOHEADER);
  header.biWidth = width;
  header.biHeight = height;  // positive: rows bottom-up
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(imageSize);
  std::memcpy(block.data(), &header, sizeof header);
  if (SendCaptureMessage(WM_CAP_SET_VIDEOFORMAT, blockSize,
                         reinterpret_cast<LPARAM>(block.data())) == 0) {
    return Refuse("the device refused the size " + size);
  }
  // The picture sits where an 800 x 600 one would be centred.
  const FrameSize& largest = kCandidateSizes[5];
  POINT scroll{-((largest.width - width) / 2), -((largest.height - height) / 2)};
  SendCaptureMessage(WM_CAP_SET_SCROLL, 0, reinterpret_cast<LPARAM>(&scroll));
  pump_.WithStages([&](PipelineStages& stages) { stages.decorator.SetFrameSize(width, height); });
  events_.OnFormatApplied();
  return true;
}

bool CaptureClient::ApplyChosenFormat() {
  const std::optional<FrameSize> size = ChosenSize();
  if (!size)
    return Refuse("no frame size is chosen (the device's sizes are unknown, or it offered none)");
  if (!ApplyVideoFormat(size->width, size->height)) return false;
  appliedSizeIndex_ = videoSizeIndex_;
  return true;
}

void CaptureClient::ApplyChosenFormatIfChanged() {
  if (videoSizeIndex_ != appliedSizeIndex_) (void)ApplyChosenFormat();
}

bool CaptureClient::ProbeVideoSizes(uint16_t index) {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || index >= captureDriverCount_ ||
      !driverConnected_) {
    return false;
  }
  supportedWidths_.clear();
  supportedHeights_.clear();
  // Largest first, so that the smallest accepted size is the format the
  // driver was given last. The progress events run host code, which must
  // not change the driver under the probe.
  std::vector<FrameSize> accepted;
  probing_ = true;
  struct EndProbe {
    bool& flag;
    ~EndProbe() { flag = false; }
  } endProbe{probing_};
  for (int k = 5; k >= 0; --k) {
    events_.OnStartUp(20 * (5 - k));
    if (ApplyVideoFormat(kCandidateSizes[k].width, kCandidateSizes[k].height)) {
      accepted.push_back(kCandidateSizes[k]);
    }
  }
  if (accepted.empty()) return false;
  for (auto it = accepted.rbegin(); it != accepted.rend(); ++it) {
    supportedWidths_.push_back(it->width);
    supportedHeights_.push_back(it->height);
  }
  videoSizeIndex_ = 0;
  appliedSizeIndex_ = 0;
  ReportStreamState();
  return true;
}

void CaptureClient::RegisterCallbacks(bool withSound) {
  SendCaptureMessage(WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0,
                     reinterpret_cast<LPARAM>(&CaptureClient::VideoStreamCallback));
  SendCaptureMessage(WM_CAP_SET_CALLBACK_STATUSA, 0,
                     reinterpret_cast<LPARAM>(&CaptureClient::StatusCallback));
  SendCaptureMessage(WM_CAP_SET_CALLBACK_ERRORA, 0,
                     reinterpret_cast<LPARAM>(&CaptureClient::ErrorCallback));
  if (withSound) {
    SendCaptureMessage(WM_CAP_SET_CALLBACK_WAVESTREAM, 0,
                       reinterpret_cast<LPARAM>(&CaptureClient::WaveStreamCallback));
  }
}

void CaptureClient::RemoveCallbacks(bool withSound) {
  SendCaptureMessage(WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0, 0);
  SendCaptureMessage(WM_CAP_SET_CALLBACK_STATUSA, 0, 0);
  SendCaptureMessage(WM_CAP_SET_CALLBACK_ERRORA, 0, 0);
  if (withSound) SendCaptureMessage(WM_CAP_SET_CALLBACK_WAVESTREAM, 0, 0);
}

bool CaptureClient::WriteSequenceParameters() {
  // The six parameters the control sets; the rest keep what the capture
  // window reported (frame period, time limit, sound buffers).
  CAPTUREPARMS parms{};
  SendCaptureMessage(WM_CAP_GET_SEQUENCE_SETUP, sizeof parms, reinterpret_cast<LPARAM>(&parms));
  parms.fYield = TRUE;
  parms.fCaptureAudio = TRUE;
  parms.wPercentDropForError = 20;
  parms.vKeyAbort = 0;
  parms.fAbortLeftMouse = FALSE;
  parms.fAbortRightMouse = FALSE;
  return SendCaptureMessage(WM_CAP_SET_SEQUENCE_SETUP, sizeof parms,
                            reinterpret_cast<LPARAM>(&parms)) != 0;
}

bool CaptureClient::StartStreaming() {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || !driverConnected_) {
    return Refuse("no capture driver is connected");
  }
  const std::optional<FrameSize> size = ChosenSize();
  if (!size) return Refuse("no frame size is chosen");
  pump_.AllocateFrameBuffers(size->width, size->height);
  if (!WriteSequenceParameters()) return Refuse("the capture window refused its settings");
  ForgetLastEnd();
  RegisterCallbacks(true);
  // The capture window logs why it refuses a stream.
  if (SendCaptureMessage(WM_CAP_SEQUENCE_NOFILE, 0, 0) == 0) return Refuse("");
  previewRunning_ = true;
  ReportStreamState();
  return true;
}

bool CaptureClient::StopStreaming() {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || !driverConnected_ ||
      !previewRunning_) {
    return false;
  }
  StopRecording();
  RequestCaptureEnd();
  WaitForCaptureEnd();
  RemoveCallbacks(true);
  previewRunning_ = false;
  ReportStreamState();
  return true;
}

bool CaptureClient::StopRecording() {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || !driverConnected_ ||
      !captureRunning_) {
    return false;
  }
  if (videoFormat_ != 0) {
    // The writer stops; the preview stream that fed it goes on, so there
    // is no wait.
    events_.OnWriterRecordingStop();
  } else {
    RequestCaptureEnd();
    WaitForCaptureEnd();
    RemoveCallbacks(false);
  }
  pump_.ResetRecordFrameCounter();
  captureRunning_ = false;
  ReportStreamState();
  return true;
}

void CaptureClient::RequestCaptureEnd() {
  // The guard holds from here to the end of the wait, whether the end is
  // reported before the stop message returns, later, or never. A capture
  // that ended on its own has reported its end already, and the wait takes
  // that report.
  captureEndPending_ = true;
  SendCaptureMessage(WM_CAP_STOP, 0, 0);
}

void CaptureClient::ForgetLastEnd() {
  captureEndReported_.store(false);
  endedOnItsOwn_.store(0);
}

void CaptureClient::WaitForCaptureEnd() {
  KP_DCHECK_CALLED_ON(controlThread_);
  events_.OnEnableControls(false);
  // The control keeps serving its window, its timers and host calls while
  // it waits, with at least one pass over what waits in the queue even when
  // the end came with the stop. It sleeps until a message comes: the end of
  // capture posts one, and a timer wakes it when the wait has lasted too
  // long, in which case the stop completes as if the end had been reported.
  const DWORD start = GetTickCount();
  const UINT_PTR timer = SetTimer(nullptr, 0, kCaptureEndTimeout, &WakeWaitingStop);
  for (;;) {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    if (captureEndReported_.load()) break;
    if (GetTickCount() - start >= kCaptureEndTimeout) break;
    WaitMessage();
  }
  if (timer != 0) KillTimer(nullptr, timer);
  captureEndPending_ = false;
  events_.OnEnableControls(true);
}

void CaptureClient::QueryAudioFormat() {
  KP_DCHECK_CALLED_ON(controlThread_);
  audioFormat_ = AudioFormatInfo{};
  const LRESULT size = SendCaptureMessage(WM_CAP_GET_AUDIOFORMAT, 0, 0);
  // A window without sound reports no record, or one too short to hold the
  // fields read: the format stays empty and the writers record no sound.
  if (size < static_cast<LRESULT>(sizeof(WAVEFORMATEX)) || size > 64 * 1024) return;
  std::vector<uint8_t> record(static_cast<size_t>(size), 0);
  if (SendCaptureMessage(WM_CAP_GET_AUDIOFORMAT, static_cast<WPARAM>(size),
                         reinterpret_cast<LPARAM>(record.data())) <
      static_cast<LRESULT>(sizeof(WAVEFORMATEX))) {
    return;
  }
  WAVEFORMATEX format{};
  std::memcpy(&format, record.data(), sizeof format);
  audioFormat_.channels = format.nChannels;
  audioFormat_.samplesPerSecond = format.nSamplesPerSec;
  audioFormat_.bitsPerSample = format.wBitsPerSample;
}

bool CaptureClient::StartRecording(BSTR fileName) {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (captureWindow_ == nullptr || captureDriverCount_ == 0) {
    return Refuse("no capture driver is connected");
  }
  if (captureRunning_) return Refuse("a recording runs");
  QueryAudioFormat();
  // A name with a NUL inside is refused: cut there it would name another
  // file.
  if (kp::BstrView(fileName).find(u'\0') != std::u16string_view::npos) {
    return Refuse("the file name holds a NUL character");
  }
  if (videoFormat_ == 1) {
    // Attached, the writer gets frames and sound once the first sound
    // buffer has opened its gate. The writer logs why it does not start.
    if (!ChosenSize()) return Refuse("no frame size is chosen");
    if (!events_.OnWriterRecordingStart(kp::BstrView(fileName))) return Refuse("");
    captureRunning_ = true;
    ReportStreamState();
    return true;
  }
  // The platform takes file names as UTF-8.
  std::string name;
  try {
    name = kp::Utf16ToUtf8(kp::BstrView(fileName));
  } catch (const std::bad_alloc&) {
    return Refuse("there is no memory for the file name");
  }
  if (SendCaptureMessage(WM_CAP_FILE_SET_CAPTURE_FILEA, 0,
                         reinterpret_cast<LPARAM>(name.c_str())) == 0) {
    return Refuse(name.empty() ? "the file name is empty"
                               : "the file name '" + name + "' is too long");
  }
  if (!WriteSequenceParameters()) return Refuse("the capture window refused its settings");
  // The sound goes into the file, not to a callback.
  ForgetLastEnd();
  RegisterCallbacks(false);
  pump_.BeginStream();
  // The capture window logs why it refuses the capture: the file that
  // cannot be created (the system's error and the path), the stream.
  if (SendCaptureMessage(WM_CAP_SEQUENCE, 0, 0) == 0) return Refuse("");
  pump_.ResetRecordFrameCounter();
  captureRunning_ = true;
  ReportStreamState();
  return true;
}

void CaptureClient::WriterRecordingEnded() {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (!captureRunning_ || videoFormat_ == 0) return;
  pump_.ResetRecordFrameCounter();
  captureRunning_ = false;
  ReportStreamState();
}

void CaptureClient::ShowVideoSourceDialog() {
  KP_DCHECK_CALLED_ON(controlThread_);
  if (captureWindow_ == nullptr || !driverConnected_ || Busy()) return;
  const bool wasStreaming = previewRunning_;
  if (wasStreaming) StopStreaming();
  SendCaptureMessage(WM_CAP_DLG_VIDEOSOURCE, 0, 0);
  if (wasStreaming) (void)StartStreaming();
}

LRESULT CaptureClient::VideoStreamCallback(HWND, VIDEOHDR* header) {
  // The header carries the window's user data: this client.
  if (header == nullptr) return 0;
  auto* client = reinterpret_cast<CaptureClient*>(header->dwUser);
  if (client == nullptr) return 0;
  return client->pump_.OnVideoFrame(header->lpData, header->dwBufferLength);
}

LRESULT CaptureClient::StatusCallback(HWND hwnd, int id, const char*) {
  auto* client = reinterpret_cast<CaptureClient*>(KpCaptureUserData(hwnd));
  if (client != nullptr) client->OnCaptureStatus(id);
  return 0;
}

LRESULT CaptureClient::WaveStreamCallback(HWND, WAVEHDR* header) {
  if (header == nullptr) return 0;
  auto* client = reinterpret_cast<CaptureClient*>(header->dwUser);
  if (client == nullptr) return 0;
  // The pump drops the buffer while no writer writes, and opens the
  // writer's gate with the first one after a start.
  client->pump_.OnSoundBuffer(reinterpret_cast<const uint8_t*>(header->lpData),
                              header->dwBufferLength);
  return 0;
}

LRESULT CaptureClient::ErrorCallback(HWND hwnd, int id, const char*) {
  auto* client = reinterpret_cast<CaptureClient*>(KpCaptureUserData(hwnd));
  if (client != nullptr) client->OnCaptureError(id);
  return 0;
}

void CaptureClient::OnCaptureError(int id) {
  if (id != kCaptureErrorWriteFailed && id != kCaptureErrorDeviceLost) return;
  // The capture has ended: the control thread learns why from the notice,
  // also when the driver never reports an end of capture.
  endedOnItsOwn_.store(id);
  events_.OnCaptureEnd();
}

void CaptureClient::OnCaptureEndNotice() {
  KP_DCHECK_CALLED_ON(controlThread_);
  // A stop that waits takes the end itself; so does the one that ends a
  // capture after its own error.
  if (captureEndPending_) return;
  const int reason = endedOnItsOwn_.exchange(0);
  if (reason == 0 || (!previewRunning_ && !captureRunning_)) return;
  const bool recordingToFile = captureRunning_ && videoFormat_ == 0;
  // What the stream fed goes before the stream: a Windows Media recording
  // ends with it, and its file is completed.
  events_.OnStreamLost();
  // The capture thread has ended already: the stop only joins it.
  SendCaptureMessage(WM_CAP_STOP, 0, 0);
  RemoveCallbacks(previewRunning_);
  if (captureRunning_) {
    pump_.ResetRecordFrameCounter();
    captureRunning_ = false;
  }
  previewRunning_ = false;
  ReportStreamState();
  events_.OnClearPicture();
  if (reason == kCaptureErrorDeviceLost) {
    // Nothing streams until the device is back; the detection tells.
    DisconnectDriver();
    StartDeviceDetection();
    return;
  }
  if (recordingToFile) {
    kp::Log(KP_LOG_ERROR, "the AVI recording ended: its file could not be written");
    // The file ends where the disk did; the device is fine, so the preview
    // comes back as after StopCapture.
    ApplyChosenFormatIfChanged();
    (void)StartStreaming();
  }
}

void CaptureClient::OnCaptureStatus(int id) {
  if (id != kCaptureStatusEnd) return;
  events_.OnClearPicture();
  captureEndReported_.store(true);
  events_.OnCaptureEnd();
}

}  // namespace kestrova
