#include "control/VideoCaptureControl.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

#include "control/AutomationDispatcher.h"
#include "control/ModuleState.h"
#include "platform/capwindow/CapWindow.h"
#include "platform/com/Automation.h"
#include "platform/com/Picture.h"
#include "platform/com/ComEnumerator.h"

namespace kestrova {
namespace {

// Every automation call belongs to the control's thread.
#define RETURN_IF_WRONG_THREAD() \
  do {                           \
    if (!OnControlThread()) return RPC_E_WRONG_THREAD; \
  } while (false)

constexpr VARIANT_BOOL ToVariantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

// A copy of the text for the caller; an empty text is the null string.
HRESULT CopyString(const std::u16string& text, BSTR* out) {
  *out = nullptr;
  if (text.empty()) return S_OK;
  *out = kp::AllocBstr(text);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

ATOM RegisterControlWindowClass(WNDPROC proc) {
  static std::once_flag once;
  static ATOM atom = 0;
  std::call_once(once, [proc] {
    WNDCLASS wc{};
    wc.lpfnWndProc = proc;
    wc.lpszClassName = VideoCaptureControl::kWindowClass;
    atom = RegisterClass(&wc);
  });
  return atom;
}

}  // namespace

VideoCaptureControl* VideoCaptureControl::Create() {
  auto* control = new (std::nothrow) VideoCaptureControl();
  if (control != nullptr) control->FinalConstruct();
  return control;
}

VideoCaptureControl::VideoCaptureControl()
    : controlThread_(GetCurrentThreadId()),
      events_(*this, DIID__IVideoCaptureEvents, controlThread_),
      pump_(*this) {
  ModuleAddRef();
}

VideoCaptureControl::~VideoCaptureControl() {
  FinalRelease();
  ModuleRelease();
}

std::span<const kp::InterfaceEntry> VideoCaptureControl::InterfaceTable() {
  static constexpr kp::InterfaceEntry table[] = {
      kp::InterfaceEntryFor<VideoCaptureControl, IVideoCapture>(IID_IVideoCapture),
      kp::InterfaceEntryFor<VideoCaptureControl, IDispatch, IVideoCapture>(IID_IDispatch),
      kp::InterfaceEntryFor<VideoCaptureControl, IConnectionPointContainer>(
          IID_IConnectionPointContainer),
      kp::InterfaceEntryFor<VideoCaptureControl, IOleObject>(IID_IOleObject),
      kp::InterfaceEntryFor<VideoCaptureControl, IOleInPlaceObject>(IID_IOleInPlaceObject),
      kp::InterfaceEntryFor<VideoCaptureControl, IOleWindow, IOleInPlaceObject>(IID_IOleWindow),
      kp::InterfaceEntryFor<VideoCaptureControl, IViewObject>(IID_IViewObject),
  };
  return table;
}

void VideoCaptureControl::FinalConstruct() {
  // The per-control defaults are the members' initialisers; the frame rate
  // starts at 0.0 in the pump. The stamp's brush and font are made once,
  // here; its surface follows the video format.
  pump_.WithStages([](PipelineStages& s) { s.decorator.CreateDrawingTools(); });
  drawDib_ = DrawDibOpen();
}

void VideoCaptureControl::FinalRelease() {
  if (controlWindow_ != nullptr && IsWindow(controlWindow_) && OnControlThread()) {
    // The window still shows the control: take it down as deactivation
    // would, so that what the window ran is stopped.
    releasing_ = true;
    DestroyWindow(controlWindow_);
  }
  events_.DisconnectAll();
  if (clientSite_ != nullptr) clientSite_->Release();
  clientSite_ = nullptr;
  pump_.FreeFrameBuffers();
  pump_.WithStages([](PipelineStages& s) {
    s.decorator.ReleaseDrawingTools();
    s.detector.ReleaseBackground();
  });
  {
    kp::MutexLock lock(displayMutex_);
    ReleaseDisplayObjects();
    if (displayBitmap_ != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(displayBitmap_));
    displayBitmap_ = nullptr;
  }
  if (drawDib_ != nullptr) DrawDibClose(drawDib_);
  drawDib_ = nullptr;
}

bool VideoCaptureControl::OnControlThread() const {
  return GetCurrentThreadId() == controlThread_;
}

// ---------------------------------------------------------------------------
// The window.

HWND VideoCaptureControl::CreateControlWindow(HWND parent, const RECT& rect) {
  if (!OnControlThread() || controlWindow_ != nullptr) return nullptr;
  if (RegisterControlWindowClass(&VideoCaptureControl::WindowProc) == 0) return nullptr;
  const DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
  return CreateWindowEx(0, kWindowClass, "", parent != nullptr ? style : WS_POPUP | WS_VISIBLE,
                        rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                        parent, 0, nullptr, this);
}

LRESULT VideoCaptureControl::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* control = reinterpret_cast<VideoCaptureControl*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  if (message == WM_CREATE) {
    control = reinterpret_cast<VideoCaptureControl*>(lParam);
    if (control == nullptr) return -1;
    SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(control));
    control->controlWindow_ = hwnd;
    control->eventWindow_.store(hwnd);
  }
  if (control == nullptr) return DefWindowProc(hwnd, message, wParam, lParam);
  // A handler may run host code (an event sink) that releases the last
  // reference; the control stays alive until the message is handled.
  const bool hold = !control->releasing_;
  if (hold) control->AddRef();
  const LRESULT result = control->HandleMessage(hwnd, message, wParam, lParam);
  if (hold) control->Release();
  return result;
}

LRESULT VideoCaptureControl::HandleMessage(HWND hwnd, UINT message, WPARAM wParam,
                                           LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      // A motion detection switched on before the window existed starts now.
      if (motionDetectionEnable_) StartMotionTimer();
      return 0;
    case WM_SIZE:
      return OnSize();
    case WM_TIMER:
      return OnTimer();
    case WM_DESTROY:
      return OnDestroy();
    case WM_NCDESTROY:
      SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
      eventWindow_.store(nullptr);
      controlWindow_ = nullptr;
      captureWindow_ = nullptr;
      UpdateDisplayState();
      return 0;
    case kEventCountMessage:
      FireOnChangeEventCount(static_cast<int32_t>(static_cast<uint32_t>(wParam)));
      return 0;
    case kCaptureEndMessage:
      return 0;  // only wakes a stop that waits for the end of capture
    default:
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

LRESULT VideoCaptureControl::OnSize() {
  // Only the first resize counts: the capture window keeps its first size
  // and position, and the driver list is made once.
  if (!firstSizePending_) return 0;
  const FrameSize& largest = kCandidateSizes[5];
  if (CreateCaptureWindow(largest.width, largest.height)) EnumerateDrivers();
  firstSizePending_ = false;
  UpdateDisplayState();
  return 0;
}

LRESULT VideoCaptureControl::OnTimer() {
  // Both timers run the same steps; the timer id is not looked at.
  if (!deviceDetectionActive_) {
    if (motionDetectionEnable_) {
      FireOnMotionDetected(pump_.MeasureMotion(MotionDetectionLevel().load()));
    }
  } else if (!driverConnected_ &&
             ConnectDriver(static_cast<uint16_t>(captureDriverIndex_ & 0xFFFF))) {
    DisconnectDriver();
    if (deviceDetectionActive_) {
      if (controlWindow_ != nullptr) KillTimer(controlWindow_, kDeviceDetectionTimer);
      deviceDetectionActive_ = false;
    }
    FireOnCaptureDeviceIsDetected();
  }
  // The broadcaster's client check joins here with the broadcast.
  return 0;
}

LRESULT VideoCaptureControl::OnDestroy() {
  // With both running only the recording is stopped; the stream ends with
  // the capture window.
  if (captureRunning_) {
    StopRecording();
  } else if (previewRunning_) {
    StopStreaming();
  }
  DisconnectDriver();
  if (motionDetectionEnable_ && controlWindow_ != nullptr) {
    KillTimer(controlWindow_, kMotionTimer);
  }
  if (deviceDetectionActive_) {
    if (controlWindow_ != nullptr) KillTimer(controlWindow_, kDeviceDetectionTimer);
    deviceDetectionActive_ = false;
  }
  return 0;
}

void VideoCaptureControl::PostEventCount(int32_t count) {
  const HWND window = eventWindow_.load();
  if (window != nullptr) {
    PostMessage(window, kEventCountMessage, static_cast<WPARAM>(static_cast<uint32_t>(count)), 0);
  }
}

// ---------------------------------------------------------------------------
// The capture window and the drivers.

LRESULT VideoCaptureControl::SendCaptureMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // A message whose answer is used counts as refused when it cannot be sent.
  if (captureWindow_ == nullptr || !IsWindow(captureWindow_)) return 0;
  return SendMessage(captureWindow_, message, wParam, lParam);
}

bool VideoCaptureControl::CreateCaptureWindow(int32_t width, int32_t height) {
  if (controlWindow_ == nullptr) return false;
  RECT client{};
  GetClientRect(controlWindow_, &client);
  // Signed division truncating toward zero: a control smaller than the
  // capture window gets it at negative offsets, clipped on every side.
  const int32_t x = (client.right - width + client.left) / 2;
  const int32_t y = (client.bottom - height + client.top) / 2;
  captureWindow_ = capCreateCaptureWindowA("My Capture Window", WS_CHILD | WS_VISIBLE, x, y, width,
                                           height, controlWindow_, 0);
  if (captureWindow_ == nullptr) return false;
  // The callbacks find this control through the window's user data.
  SendCaptureMessage(WM_CAP_SET_USER_DATA, 0, reinterpret_cast<LPARAM>(this));
  return true;
}

void VideoCaptureControl::EnumerateDrivers() {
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

bool VideoCaptureControl::ConnectDriver(uint16_t index) {
  if (captureWindow_ == nullptr) return false;
  if (captureDriverCount_ == 0 || index >= captureDriverCount_) return false;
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
  return false;
}

bool VideoCaptureControl::DisconnectDriver() {
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || !driverConnected_) return false;
  SendCaptureMessage(WM_CAP_DRIVER_DISCONNECT, 0, 0);
  driverConnected_ = false;
  return true;
}

void VideoCaptureControl::StartDeviceDetection() {
  if (deviceDetectionActive_ || controlWindow_ == nullptr) return;
  if (SetTimer(controlWindow_, kDeviceDetectionTimer, kDeviceDetectionPeriod, nullptr) == 0) return;
  deviceDetectionActive_ = true;
}

bool VideoCaptureControl::ChosenSize(FrameSize& size) const {
  if (videoSizeIndex_ < 0 || static_cast<size_t>(videoSizeIndex_) >= supportedWidths_.size() ||
      static_cast<size_t>(videoSizeIndex_) >= supportedHeights_.size()) {
    return false;
  }
  size = {supportedWidths_[static_cast<size_t>(videoSizeIndex_)],
          supportedHeights_[static_cast<size_t>(videoSizeIndex_)]};
  return true;
}

bool VideoCaptureControl::ComposeCurrentStill() {
  // During an AVI recording no preview runs, so nothing is composed.
  if (!previewRunning_) return false;
  FrameSize size{};
  if (!ChosenSize(size)) return false;
  return stills_.ComposeStill(pump_, size.width, size.height);
}

GpBitmap* VideoCaptureControl::MakeStillBitmap() {
  if (stills_.Length() <= 0) return nullptr;
  // The composed rows are bottom-up; seen from the last row with a negative
  // stride they are the picture the right way up, without a flip.
  const int32_t stride = stills_.Stride();
  BYTE* top = stills_.Pixels() + static_cast<ptrdiff_t>(stills_.Height() - 1) * stride;
  GpBitmap* bitmap = nullptr;
  if (GdipCreateBitmapFromScan0(stills_.Width(), stills_.Height(), -stride, PixelFormat24bppRGB,
                                top, &bitmap) != Ok) {
    return nullptr;
  }
  return bitmap;
}

bool VideoCaptureControl::ApplyVideoFormat(int32_t width, int32_t height) {
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || !driverConnected_) return false;
  const int32_t imageSize = FrameLength(width, height);
  if (imageSize <= 0) return false;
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
    return false;
  }
  // The picture sits where an 800 x 600 one would be centred.
  const FrameSize& largest = kCandidateSizes[5];
  POINT scroll{-((largest.width - width) / 2), -((largest.height - height) / 2)};
  SendCaptureMessage(WM_CAP_SET_SCROLL, 0, reinterpret_cast<LPARAM>(&scroll));
  pump_.WithStages([&](PipelineStages& stages) { stages.decorator.SetFrameSize(width, height); });
  {
    kp::MutexLock lock(displayMutex_);
    // The next zoomed frame makes the view for the new size.
    if (displayBitmap_ != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(displayBitmap_));
    displayBitmap_ = nullptr;
  }
  return true;
}

bool VideoCaptureControl::ProbeVideoSizes(uint16_t index) {
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || index >= captureDriverCount_ ||
      !driverConnected_) {
    return false;
  }
  supportedWidths_.clear();
  supportedHeights_.clear();
  // Largest first, so that the smallest accepted size is the format the
  // driver was given last.
  std::vector<FrameSize> accepted;
  for (int k = 5; k >= 0; --k) {
    FireOnStartUp(20 * (5 - k));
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
  UpdateDisplayState();
  return true;
}

void VideoCaptureControl::RegisterCallbacks(bool withSound) {
  SendCaptureMessage(WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0,
                     reinterpret_cast<LPARAM>(&VideoCaptureControl::VideoStreamCallback));
  SendCaptureMessage(WM_CAP_SET_CALLBACK_STATUSA, 0,
                     reinterpret_cast<LPARAM>(&VideoCaptureControl::StatusCallback));
  if (withSound) {
    SendCaptureMessage(WM_CAP_SET_CALLBACK_WAVESTREAM, 0,
                       reinterpret_cast<LPARAM>(&VideoCaptureControl::WaveStreamCallback));
  }
}

void VideoCaptureControl::RemoveCallbacks(bool withSound) {
  SendCaptureMessage(WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0, 0);
  SendCaptureMessage(WM_CAP_SET_CALLBACK_STATUSA, 0, 0);
  if (withSound) SendCaptureMessage(WM_CAP_SET_CALLBACK_WAVESTREAM, 0, 0);
}

bool VideoCaptureControl::WriteSequenceParameters() {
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

bool VideoCaptureControl::StartStreaming() {
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || !driverConnected_) return false;
  FrameSize size{};
  if (!ChosenSize(size)) return false;
  pump_.AllocateFrameBuffers(size.width, size.height);
  if (!WriteSequenceParameters()) return false;
  RegisterCallbacks(true);
  if (SendCaptureMessage(WM_CAP_SEQUENCE_NOFILE, 0, 0) == 0) return false;
  previewRunning_ = true;
  UpdateDisplayState();
  return true;
}

bool VideoCaptureControl::StopStreaming() {
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || !driverConnected_ ||
      !previewRunning_) {
    return false;
  }
  StopRecording();
  captureEndPending_.store(true);
  SendCaptureMessage(WM_CAP_STOP, 0, 0);
  WaitForCaptureEnd();
  RemoveCallbacks(true);
  previewRunning_ = false;
  UpdateDisplayState();
  return true;
}

bool VideoCaptureControl::StopRecording() {
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || !driverConnected_ ||
      !captureRunning_) {
    return false;
  }
  if (videoFormat_ != 0) {
    // The Windows Media writer stops here once it exists; the preview
    // stream that feeds it goes on.
  } else {
    captureEndPending_.store(true);
    SendCaptureMessage(WM_CAP_STOP, 0, 0);
    WaitForCaptureEnd();
    RemoveCallbacks(false);
  }
  pump_.ResetRecordFrameCounter();
  captureRunning_ = false;
  UpdateDisplayState();
  return true;
}

namespace {
void WakeWaitingStop(HWND, UINT, UINT_PTR, DWORD) {}
}  // namespace

void VideoCaptureControl::WaitForCaptureEnd() {
  FireOnEnableControls(VARIANT_FALSE);
  // The control keeps serving its window, its timers and host calls while
  // it waits. It sleeps until a message comes: the end of capture posts one,
  // and a timer wakes it when the wait has lasted too long, in which case
  // the stop completes as if the end had been reported.
  const DWORD start = GetTickCount();
  const UINT_PTR timer = SetTimer(nullptr, 0, kCaptureEndTimeout, &WakeWaitingStop);
  while (captureEndPending_.load()) {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    if (!captureEndPending_.load()) break;
    if (GetTickCount() - start >= kCaptureEndTimeout) {
      captureEndPending_.store(false);
      break;
    }
    WaitMessage();
  }
  if (timer != 0) KillTimer(nullptr, timer);
  FireOnEnableControls(VARIANT_TRUE);
}

void VideoCaptureControl::QueryAudioFormat() {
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

bool VideoCaptureControl::StartRecording(BSTR fileName) {
  if (captureWindow_ == nullptr || captureDriverCount_ == 0 || captureRunning_) return false;
  QueryAudioFormat();
  if (videoFormat_ == 1) {
    // The Windows Media recorder is not there yet: no recording starts.
    return false;
  }
  // The platform takes file names as UTF-8.
  std::string name;
  try {
    name = kp::Utf16ToUtf8(kp::BstrView(fileName));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (SendCaptureMessage(WM_CAP_FILE_SET_CAPTURE_FILEA, 0, reinterpret_cast<LPARAM>(name.c_str())) ==
      0) {
    return false;
  }
  if (!WriteSequenceParameters()) return false;
  // The sound goes into the file, not to a callback.
  RegisterCallbacks(false);
  if (SendCaptureMessage(WM_CAP_SEQUENCE, 0, 0) == 0) return false;
  pump_.ResetRecordFrameCounter();
  captureRunning_ = true;
  UpdateDisplayState();
  return true;
}

LRESULT VideoCaptureControl::VideoStreamCallback(HWND, VIDEOHDR* header) {
  // The header carries the window's user data: this control.
  if (header == nullptr) return 0;
  auto* control = reinterpret_cast<VideoCaptureControl*>(header->dwUser);
  if (control == nullptr) return 0;
  return control->pump_.OnVideoFrame(header->lpData, header->dwBufferLength);
}

LRESULT VideoCaptureControl::StatusCallback(HWND hwnd, int id, const char*) {
  auto* control = reinterpret_cast<VideoCaptureControl*>(KpCaptureUserData(hwnd));
  if (control != nullptr) control->OnCaptureStatus(id);
  return 0;
}

LRESULT VideoCaptureControl::WaveStreamCallback(HWND, WAVEHDR* header) {
  if (header == nullptr) return 0;
  auto* control = reinterpret_cast<VideoCaptureControl*>(header->dwUser);
  if (control != nullptr) control->OnWaveData(header);
  return 0;
}

void VideoCaptureControl::OnCaptureStatus(int id) {
  if (id != kCaptureStatusEnd) return;
  ClearDisplay(nullptr);
  captureEndPending_.store(false);
  const HWND window = eventWindow_.load();
  if (window != nullptr) PostMessage(window, kCaptureEndMessage, 0, 0);
}

void VideoCaptureControl::OnWaveData(WAVEHDR* header) {
  if (!WriterWriting()) return;
  // The first buffer after a writer start opens the gate and is dropped.
  if (!writerGateOpen_.exchange(true)) return;
  (void)header;  // the active writer takes the sound here once it exists
}

bool VideoCaptureControl::BroadcastRuns() const {
  // No broadcaster exists yet, so no broadcast can run.
  return false;
}

bool VideoCaptureControl::WriterWriting() const {
  // Neither Windows Media writer exists yet, so none can be writing.
  return false;
}

void VideoCaptureControl::StartMotionTimer() {
  if (controlWindow_ == nullptr) return;
  SetTimer(controlWindow_, kMotionTimer, static_cast<UINT>(motionDetectionInterval_), nullptr);
}

// ---------------------------------------------------------------------------
// Events.

void VideoCaptureControl::FireOnMotionDetected(VARIANT_BOOL motion) {
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BOOL;
  arg.boolVal = motion;
  events_.Fire(DISPID_OnMotionDetected, &arg);
}

void VideoCaptureControl::FireOnCaptureDeviceIsDetected() {
  events_.Fire(DISPID_OnCaptureDeviceIsDetected, nullptr);
}

void VideoCaptureControl::FireOnEnableControls(VARIANT_BOOL enable) {
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BOOL;
  arg.boolVal = enable;
  events_.Fire(DISPID_OnEnableControls, &arg);
}

void VideoCaptureControl::FireOnStartUp(int32_t percent) {
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = percent;
  events_.Fire(DISPID_OnStartUp, &arg);
}

void VideoCaptureControl::FireOnChangeClientCount() {
  events_.Fire(DISPID_OnChangeClientCount, nullptr);
}

void VideoCaptureControl::FireOnChangeEventCount(int32_t count) {
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = count;
  events_.Fire(DISPID_OnChangeEventCount, &arg);
}

// ---------------------------------------------------------------------------
// IDispatch and IConnectionPointContainer.

HRESULT VideoCaptureControl::GetTypeInfoCount(UINT* pctinfo) {
  if (pctinfo == nullptr) return E_POINTER;
  *pctinfo = 0;
  RETURN_IF_WRONG_THREAD();
  return S_OK;
}

HRESULT VideoCaptureControl::GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) {
  if (ppTInfo == nullptr) return E_POINTER;
  *ppTInfo = nullptr;
  RETURN_IF_WRONG_THREAD();
  return DISP_E_BADINDEX;  // no type information is offered yet
}

HRESULT VideoCaptureControl::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                           LCID lcid, DISPID* rgDispId) {
  RETURN_IF_WRONG_THREAD();
  return DispatchGetIDsOfNames(riid, rgszNames, cNames, rgDispId);
}

HRESULT VideoCaptureControl::Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                    DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                    EXCEPINFO* pExcepInfo, UINT* puArgErr) {
  RETURN_IF_WRONG_THREAD();
  return DispatchInvoke(this, dispIdMember, riid, wFlags, pDispParams, pVarResult, pExcepInfo,
                        puArgErr);
}

HRESULT VideoCaptureControl::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  RETURN_IF_WRONG_THREAD();
  try {
    *ppEnum = kp::ConnectionPointEnumerator::Create({&events_});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT VideoCaptureControl::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (ppCP == nullptr) return E_POINTER;
  *ppCP = nullptr;
  RETURN_IF_WRONG_THREAD();
  if (riid != events_.Iid()) return CONNECT_E_NOCONNECTION;
  *ppCP = &events_;
  events_.AddRef();
  return S_OK;
}

// ---------------------------------------------------------------------------
// IVideoCapture: methods.

HRESULT VideoCaptureControl::StartPreview(VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  if (captureEndPending_.load() || previewRunning_) return S_OK;
  if (!ConnectDriver(static_cast<uint16_t>(captureDriverIndex_ & 0xFFFF))) return S_OK;
  // Without a chosen size there is nothing to stream; the driver stays
  // connected, as after a refused format.
  FrameSize size{};
  if (!ChosenSize(size) || !ApplyVideoFormat(size.width, size.height)) return S_OK;
  appliedSizeIndex_ = videoSizeIndex_;
  if (!StartStreaming()) return S_OK;
  *pVal = VARIANT_TRUE;
  pump_.ResetFrameRate();
  return S_OK;
}

HRESULT VideoCaptureControl::StopPreview() {
  RETURN_IF_WRONG_THREAD();
  if (captureEndPending_.load() || !previewRunning_) return S_OK;
  StopStreaming();
  DisconnectDriver();
  return S_OK;
}

HRESULT VideoCaptureControl::StartCapture(BSTR FileName, VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  if (BroadcastRuns() || captureEndPending_.load()) return S_OK;
  // A recording needs a running preview, and one runs at a time.
  if (captureRunning_ || !previewRunning_) return S_OK;
  if (videoFormat_ == 0) StopStreaming();
  if (StartRecording(FileName)) {
    *pVal = VARIANT_TRUE;
    return S_OK;
  }
  if (videoFormat_ == 0) StartStreaming();
  return S_OK;
}

HRESULT VideoCaptureControl::StopCapture() {
  RETURN_IF_WRONG_THREAD();
  if (captureEndPending_.load() || !captureRunning_) return S_OK;
  StopRecording();
  if (videoFormat_ == 0) {
    // The preview comes back on the same connection. A size chosen during
    // the recording reaches the driver first, so that the frames fit the
    // buffers StartStreaming makes.
    FrameSize size{};
    if (videoSizeIndex_ != appliedSizeIndex_ && ChosenSize(size) &&
        ApplyVideoFormat(size.width, size.height)) {
      appliedSizeIndex_ = videoSizeIndex_;
    }
    StartStreaming();
  }
  return S_OK;
}

HRESULT VideoCaptureControl::Copy() {
  RETURN_IF_WRONG_THREAD();
  CopyToClipboard();
  return S_OK;
}

bool VideoCaptureControl::CopyToClipboard() {
  if (!previewRunning_) return false;
  if (!OpenClipboard(controlWindow_)) return true;
  // The clipboard stays open across the composition. Without a picture
  // (no frame of this stream yet) what another program put there stays.
  if (ComposeCurrentStill()) {
    EmptyClipboard();
    const int32_t length = stills_.Length();
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = stills_.Width();
    header.biHeight = stills_.Height();  // positive: rows bottom-up, as composed
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    header.biSizeImage = static_cast<DWORD>(length);
    // The 40-byte header, the pixels with no colour table, 4 unused bytes.
    const SIZE_T bytes = sizeof header + static_cast<SIZE_T>(length) + 4;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
    void* memory = block != nullptr ? GlobalLock(block) : nullptr;
    if (memory != nullptr) {
      auto* p = static_cast<uint8_t*>(memory);
      std::memcpy(p, &header, sizeof header);
      std::memcpy(p + sizeof header, stills_.Pixels(), static_cast<size_t>(length));
      std::memset(p + sizeof header + length, 0, 4);
      GlobalUnlock(block);
      // The clipboard owns the block from here; a block it refused is ours
      // to free.
      if (SetClipboardData(CF_DIB, block) == nullptr) GlobalFree(block);
    } else if (block != nullptr) {
      GlobalFree(block);
    }
  }
  CloseClipboard();
  return true;
}

HRESULT VideoCaptureControl::GetCurFrame(SAFEARRAY** pArray) {
  RETURN_IF_WRONG_THREAD();
  if (pArray == nullptr) return E_POINTER;
  *pArray = nullptr;
  FrameSize size{160, 120};
  if (!supportedWidths_.empty() && !ChosenSize(size)) size = {160, 120};
  const uint64_t bytes = uint64_t{4} * static_cast<uint32_t>(size.width) *
                         static_cast<uint32_t>(size.height);
  if (bytes == 0 || bytes > UINT32_MAX) return E_OUTOFMEMORY;
  SAFEARRAYBOUND bound{static_cast<ULONG>(bytes), 0};
  SAFEARRAY* array = SafeArrayCreate(VT_UI1, 1, &bound);
  // An array that cannot be made is an error of its own, not a picture.
  if (array == nullptr) return E_OUTOFMEMORY;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data)) || data == nullptr) {
    SafeArrayDestroy(array);
    return E_OUTOFMEMORY;
  }
  bool drawn = false;
  if (ComposeCurrentStill()) {
    // The upright view drawn 1:1 into a 32-bit bitmap over the array's
    // memory: every pixel gets the still's colour and alpha 255, top row
    // first, with no copy between.
    GpBitmap* still = MakeStillBitmap();
    GpBitmap* target = nullptr;
    GpGraphics* graphics = nullptr;
    if (still != nullptr &&
        GdipCreateBitmapFromScan0(size.width, size.height, size.width * 4, PixelFormat32bppARGB,
                                  static_cast<BYTE*>(data), &target) == Ok &&
        GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(target), &graphics) == Ok) {
      drawn = GdipDrawImageI(graphics, reinterpret_cast<GpImage*>(still), 0, 0) == Ok;
    }
    if (graphics != nullptr) GdipDeleteGraphics(graphics);
    if (target != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(target));
    if (still != nullptr) GdipDisposeImage(reinterpret_cast<GpImage*>(still));
  }
  if (!drawn) {
    // Opaque black: every fourth byte, the alpha, 255.
    auto* p = static_cast<uint8_t*>(data);
    for (uint64_t k = 0; k < bytes; k += 4) {
      p[k] = p[k + 1] = p[k + 2] = 0;
      p[k + 3] = 255;
    }
  }
  SafeArrayUnaccessData(array);
  *pArray = array;
  return S_OK;
}

HRESULT VideoCaptureControl::SaveCurFrame(BSTR FileName, LONG Type, VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  // The encoders by Type; any other Type writes nothing.
  static constexpr const char16_t* kMimeTypes[] = {u"image/bmp", u"image/jpeg", u"image/gif",
                                                    u"image/tiff", u"image/png"};
  if (Type < 0 || Type > 4) return S_OK;
  if (captureWindow_ == nullptr || !ComposeCurrentStill()) return S_OK;
  CLSID encoder{};
  if (FindEncoder(kMimeTypes[Type], encoder) < 0) return S_OK;
  GpBitmap* still = MakeStillBitmap();
  if (still == nullptr) return S_OK;
  LONG quality = jpegQuality_;
  EncoderParameters parameters{};
  parameters.Count = 1;
  parameters.Parameter[0] = {EncoderQuality, 1, EncoderParameterValueTypeLong, &quality};
  // The name goes to the encoder as it stands: its extension is not
  // compared with Type. A failed save leaves an existing file alone.
  const char16_t* name = FileName != nullptr ? FileName : u"";
  if (GdipSaveImageToFile(reinterpret_cast<GpImage*>(still), name, &encoder,
                          Type == 1 ? &parameters : nullptr) == Ok) {
    *pVal = VARIANT_TRUE;
  }
  GdipDisposeImage(reinterpret_cast<GpImage*>(still));
  return S_OK;
}

int32_t VideoCaptureControl::FindEncoder(const char16_t* mime, CLSID& clsid) {
  UINT count = 0;
  UINT size = 0;
  if (GdipGetImageEncodersSize(&count, &size) != Ok || size == 0) return -1;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size]);
  if (buffer == nullptr) return -1;
  auto* encoders = reinterpret_cast<ImageCodecInfo*>(buffer.get());
  if (GdipGetImageEncoders(count, size, encoders) != Ok) return -1;
  const std::u16string_view wanted(mime);
  for (UINT i = 0; i < count; ++i) {
    if (encoders[i].MimeType != nullptr && wanted == encoders[i].MimeType) {
      clsid = encoders[i].Clsid;
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

HRESULT VideoCaptureControl::ResetVideoSettings() {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([](PipelineStages& stages) { stages.decorator.ResetVideoSettings(); });
  return S_OK;
}

HRESULT VideoCaptureControl::GetCaptureDriverNameByIndex(LONG Index, BSTR* Name) {
  RETURN_IF_WRONG_THREAD();
  if (Name == nullptr) return E_POINTER;
  *Name = nullptr;
  if (Index < 0 || Index >= captureDriverCount_) return S_OK;
  return CopyString(driverNames_[Index], Name);
}

HRESULT VideoCaptureControl::GetCaptureDriverVersionByIndex(LONG Index, BSTR* Version) {
  RETURN_IF_WRONG_THREAD();
  if (Version == nullptr) return E_POINTER;
  *Version = nullptr;
  if (Index < 0 || Index >= captureDriverCount_) return S_OK;
  return CopyString(driverVersions_[Index], Version);
}

HRESULT VideoCaptureControl::GetVideoWidth(LONG Index, LONG* Width) {
  RETURN_IF_WRONG_THREAD();
  if (Width == nullptr) return E_POINTER;
  *Width = Index >= 0 && static_cast<size_t>(Index) < supportedWidths_.size()
               ? supportedWidths_[Index]
               : 0;
  return S_OK;
}

HRESULT VideoCaptureControl::GetVideoHeight(LONG Index, LONG* Height) {
  RETURN_IF_WRONG_THREAD();
  if (Height == nullptr) return E_POINTER;
  *Height = Index >= 0 && static_cast<size_t>(Index) < supportedHeights_.size()
                ? supportedHeights_[Index]
                : 0;
  return S_OK;
}

HRESULT VideoCaptureControl::StartBroadcast(LONG Port, VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::StopBroadcast() {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::GetProfileName(LONG Index, BSTR* ProfileName) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::GetClientIPasString(LONG Index, BSTR* str) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::GetClientIPasLong(LONG Index, LONG* ip) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::StartBackgroundDetect() {
  RETURN_IF_WRONG_THREAD();
  // Learning needs a running preview: the size it streams at.
  if (captureWindow_ == nullptr || !previewRunning_) return S_OK;
  if (videoSizeIndex_ < 0 || static_cast<size_t>(videoSizeIndex_) >= supportedWidths_.size() ||
      static_cast<size_t>(videoSizeIndex_) >= supportedHeights_.size()) {
    return S_OK;
  }
  const int32_t width = supportedWidths_[static_cast<size_t>(videoSizeIndex_)];
  const int32_t height = supportedHeights_[static_cast<size_t>(videoSizeIndex_)];
  pump_.WithStages([&](PipelineStages& s) {
    s.regions.SetMarkingSize(width, height);
    s.detector.SetLearningBackground(true);
    s.detector.SetFirstFramePending(true);
    s.detector.AllocateBackground(width, height);
  });
  return S_OK;
}

HRESULT VideoCaptureControl::StopBackgroundDetect() {
  RETURN_IF_WRONG_THREAD();
  // The background stops changing; detection goes on using it.
  pump_.WithStages([](PipelineStages& s) { s.detector.SetLearningBackground(false); });
  return S_OK;
}

HRESULT VideoCaptureControl::CaptureToVBPicture(IPictureDisp** pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (captureWindow_ == nullptr || !ComposeCurrentStill()) return S_OK;
  GpBitmap* still = MakeStillBitmap();
  if (still == nullptr) return S_OK;
  HBITMAP handle = nullptr;
  if (GdipCreateHBITMAPFromBitmap(still, &handle, 0xFFFFFFFF) == Ok && handle != nullptr) {
    PICTDESC description{};
    description.cbSizeofstruct = sizeof description;
    description.picType = PICTYPE_BITMAP;
    description.bmp.hbitmap = handle;
    description.bmp.hpal = nullptr;
    // The picture owns the handle from here; a picture that was not made
    // leaves it to us.
    if (FAILED(OleCreatePictureIndirect(&description, IID_IPictureDisp, TRUE,
                                        reinterpret_cast<void**>(pVal)))) {
      *pVal = nullptr;
      DeleteObject(handle);
    }
  }
  GdipDisposeImage(reinterpret_cast<GpImage*>(still));
  return S_OK;
}

HRESULT VideoCaptureControl::ShowVideoSourceDlg() {
  RETURN_IF_WRONG_THREAD();
  if (captureWindow_ == nullptr || captureRunning_ || BroadcastRuns() || !driverConnected_) {
    return S_OK;
  }
  const bool wasStreaming = previewRunning_;
  if (wasStreaming) StopStreaming();
  SendCaptureMessage(WM_CAP_DLG_VIDEOSOURCE, 0, 0);
  if (wasStreaming) StartStreaming();
  return S_OK;
}

// ---------------------------------------------------------------------------
// IVideoCapture: properties.

HRESULT VideoCaptureControl::get_CaptureDriverCount(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = captureDriverCount_;
  return S_OK;
}

HRESULT VideoCaptureControl::get_CaptureDriverIndex(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = captureDriverIndex_;
  return S_OK;
}

HRESULT VideoCaptureControl::put_CaptureDriverIndex(LONG newVal) {
  RETURN_IF_WRONG_THREAD();
  if (WriterWriting() || captureEndPending_.load()) return S_OK;
  const auto index = static_cast<uint16_t>(static_cast<uint32_t>(newVal) & 0xFFFF);
  if (!ConnectDriver(index)) return S_OK;
  ProbeVideoSizes(index);
  DisconnectDriver();
  return S_OK;
}

HRESULT VideoCaptureControl::get_VideoSizeIndex(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = videoSizeIndex_;
  return S_OK;
}

HRESULT VideoCaptureControl::put_VideoSizeIndex(LONG newVal) {
  RETURN_IF_WRONG_THREAD();
  if (WriterWriting() || captureEndPending_.load()) return S_OK;
  // An index that names no supported size is ignored, as the other puts
  // with a range ignore a value outside it.
  if (newVal < 0 || static_cast<size_t>(newVal) >= supportedWidths_.size()) return S_OK;
  if (previewRunning_) {
    pump_.WithStages([](PipelineStages& stages) {
      stages.eventDetectionEnable = false;
      stages.lastEventCount = -1;
      stages.detector.ReleaseBackground();
    });
    StopStreaming();
    videoSizeIndex_ = newVal;
    FrameSize size{};
    if (ChosenSize(size) && ApplyVideoFormat(size.width, size.height)) {
      appliedSizeIndex_ = videoSizeIndex_;
    }
    StartStreaming();
  } else {
    videoSizeIndex_ = newVal;
  }
  UpdateDisplayState();
  return S_OK;
}

HRESULT VideoCaptureControl::get_VideoSizeCount(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(supportedWidths_.size());
  return S_OK;
}

HRESULT VideoCaptureControl::get_VideoWidth(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = videoSizeIndex_ >= 0 && static_cast<size_t>(videoSizeIndex_) < supportedWidths_.size()
              ? supportedWidths_[videoSizeIndex_]
              : 0;
  return S_OK;
}

HRESULT VideoCaptureControl::get_VideoHeight(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  // Both lists have the same length; the range test uses the widths'.
  *pVal = videoSizeIndex_ >= 0 && static_cast<size_t>(videoSizeIndex_) < supportedWidths_.size()
              ? supportedHeights_[videoSizeIndex_]
              : 0;
  return S_OK;
}

HRESULT VideoCaptureControl::get_CaptureDriverName(BSTR* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (captureDriverCount_ == 0 || captureDriverIndex_ < 0 || captureDriverIndex_ >= 10) return S_OK;
  return CopyString(driverNames_[captureDriverIndex_], pVal);
}

HRESULT VideoCaptureControl::get_CaptureDriverVersion(BSTR* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (captureDriverCount_ == 0 || captureDriverIndex_ < 0 || captureDriverIndex_ >= 10) return S_OK;
  return CopyString(driverVersions_[captureDriverIndex_], pVal);
}

HRESULT VideoCaptureControl::get_IsCapturingNow(VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = ToVariantBool(captureRunning_);
  return S_OK;
}

HRESULT VideoCaptureControl::get_MotionDetectionEnable(VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = ToVariantBool(motionDetectionEnable_);
  return S_OK;
}

HRESULT VideoCaptureControl::put_MotionDetectionEnable(VARIANT_BOOL newVal) {
  RETURN_IF_WRONG_THREAD();
  // During a broadcast timer 1 keeps the broadcast's period.
  if (BroadcastRuns()) return S_OK;
  if (newVal != 0 && !motionDetectionEnable_) {
    // Before the control has a window the flag is kept and the timer starts
    // with the window.
    StartMotionTimer();
    motionDetectionEnable_ = true;
  } else if (newVal == 0 && motionDetectionEnable_) {
    if (controlWindow_ != nullptr) KillTimer(controlWindow_, kMotionTimer);
    motionDetectionEnable_ = false;
  }
  return S_OK;
}

HRESULT VideoCaptureControl::get_Desaturate(VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = ToVariantBool(pump_.WithStages([](PipelineStages& s) { return s.decorator.Desaturate(); }));
  return S_OK;
}

HRESULT VideoCaptureControl::put_Desaturate(VARIANT_BOOL newVal) {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& s) { s.decorator.SetDesaturate(newVal != 0); });
  return S_OK;
}

HRESULT VideoCaptureControl::get_Brightness(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.WithStages([](PipelineStages& s) { return s.decorator.Brightness(); });
  return S_OK;
}

HRESULT VideoCaptureControl::put_Brightness(LONG newVal) {
  RETURN_IF_WRONG_THREAD();
  // Out of range is ignored, not refused.
  pump_.WithStages([&](PipelineStages& s) { s.decorator.SetBrightness(newVal); });
  return S_OK;
}

HRESULT VideoCaptureControl::get_Contrast(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.WithStages([](PipelineStages& s) { return s.decorator.Contrast(); });
  return S_OK;
}

HRESULT VideoCaptureControl::put_Contrast(LONG newVal) {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& s) { s.decorator.SetContrast(newVal); });
  return S_OK;
}

HRESULT VideoCaptureControl::get_MotionDetectionLevel(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = MotionDetectionLevel().load();
  return S_OK;
}

HRESULT VideoCaptureControl::put_MotionDetectionLevel(LONG newVal) {
  RETURN_IF_WRONG_THREAD();
  MotionDetectionLevel().store(newVal);
  return S_OK;
}

HRESULT VideoCaptureControl::get_MotionDetectionInterval(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = motionDetectionInterval_;
  return S_OK;
}

HRESULT VideoCaptureControl::put_MotionDetectionInterval(LONG newVal) {
  RETURN_IF_WRONG_THREAD();
  // A value below 50 is ignored, not clamped.
  if (BroadcastRuns() || newVal < 50) return S_OK;
  motionDetectionInterval_ = newVal;
  if (motionDetectionEnable_ && controlWindow_ != nullptr) {
    KillTimer(controlWindow_, kMotionTimer);
    StartMotionTimer();
  }
  return S_OK;
}

HRESULT VideoCaptureControl::get_JpegQuality(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = jpegQuality_;
  return S_OK;
}

HRESULT VideoCaptureControl::put_JpegQuality(LONG newVal) {
  RETURN_IF_WRONG_THREAD();
  if (newVal >= 0 && newVal <= 100) jpegQuality_ = newVal;
  return S_OK;
}

HRESULT VideoCaptureControl::get_ShowDateTime(VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = ToVariantBool(pump_.WithStages([](PipelineStages& s) { return s.decorator.ShowDateTime(); }));
  return S_OK;
}

HRESULT VideoCaptureControl::put_ShowDateTime(VARIANT_BOOL newVal) {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& s) { s.decorator.SetShowDateTime(newVal != 0); });
  return S_OK;
}

HRESULT VideoCaptureControl::get_CapWindowBackColor(OLE_COLOR* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = capWindowBackColor_.load();
  return S_OK;
}

HRESULT VideoCaptureControl::put_CapWindowBackColor(OLE_COLOR newVal) {
  RETURN_IF_WRONG_THREAD();
  capWindowBackColor_.store(newVal);
  ClearDisplay(nullptr);
  return S_OK;
}

HRESULT VideoCaptureControl::get_ProfileIndex(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::put_ProfileIndex(LONG newVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_ProfileName(BSTR* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_ProfileCount(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_AverageFrameRate(DOUBLE* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.AverageFrameRate();
  return S_OK;
}

HRESULT VideoCaptureControl::get_ProfileVideoWidth(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_ProfileVideoHeight(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_ProfileVideoFrameRate(DOUBLE* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_ProfileAudioChannels(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_ProfileAudioSamplePerSec(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_BroadcastIsRun(VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_HostAddress(BSTR* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_ComputerName(BSTR* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_VideoFormat(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = videoFormat_;
  return S_OK;
}

HRESULT VideoCaptureControl::put_VideoFormat(LONG newVal) {
  RETURN_IF_WRONG_THREAD();
  // Only the two recording paths are values, and a running recording keeps
  // its own: StopCapture must take the stop path it was started with.
  if (WriterWriting() || captureRunning_) return S_OK;
  if (newVal != 0 && newVal != 1) return S_OK;
  videoFormat_ = newVal;
  return S_OK;
}

HRESULT VideoCaptureControl::get_ClientCount(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_EventDetectionEnable(VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = ToVariantBool(pump_.WithStages([](PipelineStages& s) { return s.eventDetectionEnable; }));
  return S_OK;
}

HRESULT VideoCaptureControl::put_EventDetectionEnable(VARIANT_BOOL newVal) {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& stages) {
    stages.eventDetectionEnable = newVal != 0;
    // The next counted frame reports its count, whatever it is.
    stages.lastEventCount = -1;
  });
  return S_OK;
}

HRESULT VideoCaptureControl::get_EventDetectionLevel(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.WithStages([](PipelineStages& s) { return s.detector.EventDetectionLevel(); });
  return S_OK;
}

HRESULT VideoCaptureControl::put_EventDetectionLevel(LONG newVal) {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& s) { s.detector.SetEventDetectionLevel(newVal); });
  return S_OK;
}

HRESULT VideoCaptureControl::get_EventDetectionMinSquare(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.WithStages([](PipelineStages& s) { return s.detector.EventDetectionMinSquare(); });
  return S_OK;
}

HRESULT VideoCaptureControl::put_EventDetectionMinSquare(LONG newVal) {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& s) { s.detector.SetEventDetectionMinSquare(newVal); });
  return S_OK;
}

HRESULT VideoCaptureControl::get_EventColor(OLE_COLOR* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.WithStages([](PipelineStages& s) { return s.regions.EventColor(); });
  return S_OK;
}

HRESULT VideoCaptureControl::put_EventColor(OLE_COLOR newVal) {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& s) { s.regions.SetEventColor(newVal); });
  return S_OK;
}

HRESULT VideoCaptureControl::get_Gamma(DOUBLE* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.WithStages([](PipelineStages& s) { return s.decorator.Gamma(); });
  return S_OK;
}

HRESULT VideoCaptureControl::put_Gamma(DOUBLE newVal) {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& s) { s.decorator.SetGamma(newVal); });
  return S_OK;
}

HRESULT VideoCaptureControl::get_ZoomToFit(VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = ToVariantBool(zoomToFit_);
  return S_OK;
}

HRESULT VideoCaptureControl::put_ZoomToFit(VARIANT_BOOL newVal) {
  RETURN_IF_WRONG_THREAD();
  zoomToFit_ = newVal != 0;
  UpdateDisplayState();
  if (previewRunning_) ClearDisplay(nullptr);
  return S_OK;
}

}  // namespace kestrova

// ---------------------------------------------------------------------------
// Siting: IOleObject, IOleInPlaceObject, IViewObject.

namespace kestrova {

namespace {
// HIMETRIC is hundredths of a millimetre; the platform's screens have 96
// pixels to the inch.
constexpr LONG PixelsToHimetric(LONG pixels) { return pixels * 2540 / 96; }
}  // namespace

HRESULT VideoCaptureControl::SetClientSite(IOleClientSite* pClientSite) {
  RETURN_IF_WRONG_THREAD();
  if (pClientSite != nullptr) pClientSite->AddRef();
  if (clientSite_ != nullptr) clientSite_->Release();
  clientSite_ = pClientSite;
  return S_OK;
}

HRESULT VideoCaptureControl::GetClientSite(IOleClientSite** ppClientSite) {
  RETURN_IF_WRONG_THREAD();
  if (ppClientSite == nullptr) return E_POINTER;
  *ppClientSite = clientSite_;
  if (clientSite_ != nullptr) clientSite_->AddRef();
  return S_OK;
}

HRESULT VideoCaptureControl::SetHostNames(const OLECHAR*, const OLECHAR*) {
  RETURN_IF_WRONG_THREAD();
  return S_OK;
}

HRESULT VideoCaptureControl::Close(DWORD) {
  RETURN_IF_WRONG_THREAD();
  return InPlaceDeactivate();
}

HRESULT VideoCaptureControl::SetMoniker(DWORD, IMoniker*) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::GetMoniker(DWORD, DWORD, IMoniker** ppmk) {
  RETURN_IF_WRONG_THREAD();
  if (ppmk != nullptr) *ppmk = nullptr;
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::InitFromData(IDataObject*, BOOL, DWORD) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::GetClipboardData(DWORD, IDataObject** ppDataObject) {
  RETURN_IF_WRONG_THREAD();
  if (ppDataObject != nullptr) *ppDataObject = nullptr;
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::DoVerb(LONG iVerb, MSG*, IOleClientSite* pActiveSite, LONG,
                                    HWND hwndParent, const RECT* lprcPosRect) {
  RETURN_IF_WRONG_THREAD();
  if (iVerb != OLEIVERB_PRIMARY && iVerb != OLEIVERB_SHOW && iVerb != OLEIVERB_INPLACEACTIVATE &&
      iVerb != OLEIVERB_UIACTIVATE) {
    return E_NOTIMPL;
  }
  if (controlWindow_ != nullptr) {
    // Already active: a new rectangle moves it.
    return lprcPosRect != nullptr ? SetObjectRects(lprcPosRect, lprcPosRect) : S_OK;
  }
  // The window and the rectangle come with the verb; a container that gives
  // neither is asked through its in-place site.
  IOleClientSite* site = pActiveSite != nullptr ? pActiveSite : clientSite_;
  IOleInPlaceSite* inPlace = nullptr;
  if (site != nullptr) {
    site->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace));
  }
  RECT rect{};
  if (lprcPosRect != nullptr) rect = *lprcPosRect;
  if (inPlace != nullptr) {
    if (inPlace->CanInPlaceActivate() != S_OK) {
      inPlace->Release();
      return E_FAIL;
    }
    if (hwndParent == nullptr) inPlace->GetWindow(&hwndParent);
    if (lprcPosRect == nullptr) {
      IOleInPlaceFrame* frame = nullptr;
      IOleInPlaceUIWindow* document = nullptr;
      RECT clip{};
      if (inPlace->GetWindowContext(&frame, &document, &rect, &clip, nullptr) == S_OK) {
        if (frame != nullptr) reinterpret_cast<IUnknown*>(frame)->Release();
        if (document != nullptr) reinterpret_cast<IUnknown*>(document)->Release();
      }
    }
    inPlace->OnInPlaceActivate();
  }
  const HWND created = hwndParent != nullptr ? CreateControlWindow(hwndParent, rect) : nullptr;
  if (created == nullptr && inPlace != nullptr) inPlace->OnInPlaceDeactivate();
  if (inPlace != nullptr) inPlace->Release();
  return created != nullptr ? S_OK : E_FAIL;
}

HRESULT VideoCaptureControl::EnumVerbs(IEnumOLEVERB** ppEnumOleVerb) {
  RETURN_IF_WRONG_THREAD();
  if (ppEnumOleVerb != nullptr) *ppEnumOleVerb = nullptr;
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::Update() {
  RETURN_IF_WRONG_THREAD();
  return S_OK;
}

HRESULT VideoCaptureControl::IsUpToDate() {
  RETURN_IF_WRONG_THREAD();
  return S_OK;
}

HRESULT VideoCaptureControl::GetUserClassID(CLSID* pClsid) {
  RETURN_IF_WRONG_THREAD();
  if (pClsid == nullptr) return E_POINTER;
  *pClsid = CLSID_VideoCapture;
  return S_OK;
}

HRESULT VideoCaptureControl::GetUserType(DWORD, OLECHAR** pszUserType) {
  RETURN_IF_WRONG_THREAD();
  if (pszUserType != nullptr) *pszUserType = nullptr;
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::SetExtent(DWORD dwDrawAspect, SIZEL* psizel) {
  RETURN_IF_WRONG_THREAD();
  if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (psizel == nullptr) return E_POINTER;
  extent_ = *psizel;
  return S_OK;
}

HRESULT VideoCaptureControl::GetExtent(DWORD dwDrawAspect, SIZEL* psizel) {
  RETURN_IF_WRONG_THREAD();
  if (psizel == nullptr) return E_POINTER;
  if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  *psizel = extent_;
  return S_OK;
}

HRESULT VideoCaptureControl::Advise(IAdviseSink*, DWORD* pdwConnection) {
  RETURN_IF_WRONG_THREAD();
  if (pdwConnection != nullptr) *pdwConnection = 0;
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::Unadvise(DWORD) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::EnumAdvise(IEnumSTATDATA** ppenumAdvise) {
  RETURN_IF_WRONG_THREAD();
  if (ppenumAdvise != nullptr) *ppenumAdvise = nullptr;
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::GetMiscStatus(DWORD, DWORD* pdwStatus) {
  RETURN_IF_WRONG_THREAD();
  if (pdwStatus != nullptr) *pdwStatus = 0;
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::SetColorScheme(LOGPALETTE*) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::GetWindow(HWND* phwnd) {
  RETURN_IF_WRONG_THREAD();
  if (phwnd == nullptr) return E_POINTER;
  *phwnd = controlWindow_;
  return controlWindow_ != nullptr ? S_OK : E_FAIL;
}

HRESULT VideoCaptureControl::ContextSensitiveHelp(BOOL) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::InPlaceDeactivate() {
  RETURN_IF_WRONG_THREAD();
  if (controlWindow_ == nullptr) return S_OK;
  // The window's WM_DESTROY stops what it ran.
  DestroyWindow(controlWindow_);
  if (clientSite_ != nullptr) {
    IOleInPlaceSite* inPlace = nullptr;
    if (clientSite_->QueryInterface(IID_IOleInPlaceSite, reinterpret_cast<void**>(&inPlace)) ==
            S_OK &&
        inPlace != nullptr) {
      inPlace->OnInPlaceDeactivate();
      inPlace->Release();
    }
  }
  return S_OK;
}

HRESULT VideoCaptureControl::UIDeactivate() {
  RETURN_IF_WRONG_THREAD();
  return S_OK;
}

HRESULT VideoCaptureControl::SetObjectRects(const RECT* lprcPosRect, const RECT*) {
  RETURN_IF_WRONG_THREAD();
  if (lprcPosRect == nullptr) return E_POINTER;
  const LONG width = lprcPosRect->right - lprcPosRect->left;
  const LONG height = lprcPosRect->bottom - lprcPosRect->top;
  if (width < 0 || height < 0) return E_INVALIDARG;
  extent_ = SIZEL{PixelsToHimetric(width), PixelsToHimetric(height)};
  if (controlWindow_ == nullptr) return S_OK;
  MoveWindow(controlWindow_, lprcPosRect->left, lprcPosRect->top, width, height, TRUE);
  return S_OK;
}

HRESULT VideoCaptureControl::ReactivateAndUndo() {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::Draw(DWORD dwDrawAspect, LONG, void*, DVTARGETDEVICE*, HDC,
                                  HDC hdcDraw, const RECTL*, const RECTL*, ContinueCallback,
                                  uintptr_t) {
  RETURN_IF_WRONG_THREAD();
  if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (hdcDraw == nullptr) return E_INVALIDARG;
  return OnDraw(hdcDraw);
}

HRESULT VideoCaptureControl::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC,
                                         LOGPALETTE** ppColorSet) {
  RETURN_IF_WRONG_THREAD();
  if (ppColorSet != nullptr) *ppColorSet = nullptr;
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::Freeze(DWORD, LONG, void*, DWORD* pdwFreeze) {
  RETURN_IF_WRONG_THREAD();
  if (pdwFreeze != nullptr) *pdwFreeze = 0;
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::Unfreeze(DWORD) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::SetAdvise(DWORD, DWORD, IAdviseSink*) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::GetAdvise(DWORD*, DWORD*, IAdviseSink** ppAdvSink) {
  RETURN_IF_WRONG_THREAD();
  if (ppAdvSink != nullptr) *ppAdvSink = nullptr;
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::OnDraw(HDC hdc) {
  ClearDisplay(hdc);
  return S_OK;
}

// ---------------------------------------------------------------------------
// The display.

void VideoCaptureControl::UpdateDisplayState() {
  DisplayState state;
  state.running = previewRunning_ || captureRunning_;
  FrameSize size{};
  if (ChosenSize(size)) {
    state.width = size.width;
    state.height = size.height;
  }
  state.zoomToFit = zoomToFit_;
  state.captureWindow = captureWindow_;
  state.controlWindow = controlWindow_;
  kp::MutexLock lock(displayMutex_);
  display_ = state;
}

namespace {

// The fill colour: the three low bytes of the OLE colour (0x00BBGGRR) as
// opaque ARGB. A system-colour value is read as plain RGB.
ARGB FillColour(OLE_COLOR colour) {
  return 0xFF000000u | ((colour & 0xFFu) << 16) | (colour & 0xFF00u) | ((colour >> 16) & 0xFFu);
}

}  // namespace

void VideoCaptureControl::ClearDisplay(HDC hdc) {
  const ARGB fill = FillColour(capWindowBackColor_.load());
  if (hdc != nullptr) {
    GpGraphics* graphics = nullptr;
    if (GdipCreateFromHDC(hdc, &graphics) == Ok) {
      GdipGraphicsClear(graphics, fill);
      GdipDeleteGraphics(graphics);
    }
  }
  HWND window = nullptr;
  {
    kp::MutexLock lock(displayMutex_);
    window = display_.captureWindow;
  }
  if (window == nullptr || !IsWindow(window)) return;
  // The capture window paints itself first. From the capture thread, which
  // reports the end of a capture while the control thread waits for it, a
  // send would wait for that thread in turn; the clear alone does there.
  if (OnControlThread()) SendMessage(window, WM_PAINT, 0, 0);
  GpGraphics* graphics = nullptr;
  if (GdipCreateFromHWND(window, &graphics) == Ok) {
    GdipGraphicsClear(graphics, fill);
    GdipDeleteGraphics(graphics);
  }
}

void VideoCaptureControl::ReleaseDisplayObjects() {
  if (captureGraphics_ != nullptr) GdipDeleteGraphics(captureGraphics_);
  if (captureDc_ != nullptr) ReleaseDC(captureTarget_, captureDc_);
  captureGraphics_ = nullptr;
  captureDc_ = nullptr;
  captureTarget_ = nullptr;
}

bool VideoCaptureControl::TargetCaptureWindow(HWND window) {
  if (window == captureTarget_ && captureDc_ != nullptr && captureGraphics_ != nullptr) return true;
  if (captureGraphics_ != nullptr) GdipDeleteGraphics(captureGraphics_);
  if (captureDc_ != nullptr) ReleaseDC(captureTarget_, captureDc_);
  captureGraphics_ = nullptr;
  captureTarget_ = window;
  captureDc_ = GetDC(window);
  if (captureDc_ == nullptr) return false;
  if (GdipCreateFromHWND(window, &captureGraphics_) != Ok) {
    captureGraphics_ = nullptr;
    return false;
  }
  return true;
}

void VideoCaptureControl::DrawFrame(const uint8_t* frame, uint32_t length) {
  kp::MutexLock lock(displayMutex_);
  const DisplayState& d = display_;
  if (!d.running || frame == nullptr) return;
  if (d.width <= 0 || d.height <= 0 || d.captureWindow == nullptr) return;
  if (!TargetCaptureWindow(d.captureWindow)) return;
  const FrameSize& area = kCandidateSizes[5];  // the capture window's size
  if (!d.zoomToFit) {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = d.width;
    header.biHeight = d.height;  // bottom-up rows
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    header.biSizeImage = length;
    const int x = (area.width - d.width) / 2;
    const int y = (area.height - d.height) / 2;
    DrawDibDraw(drawDib_, captureDc_, x, y, d.width, d.height, &header, frame, 0, 0, d.width,
                d.height, DDF_SAME_HDC);
    return;
  }
  if (d.controlWindow == nullptr) return;
  if (static_cast<int64_t>(length) != FrameLength(d.width, d.height)) return;
  RECT outer{};
  if (!GetWindowRect(d.controlWindow, &outer)) return;
  const int32_t W = outer.right - outer.left;
  const int32_t H = outer.bottom - outer.top;
  // Fit the width unless that leaves less than a pixel above the picture;
  // then fit the height.
  double s = static_cast<double>(W) / d.width;
  if ((H / 2) - d.height * s * 0.5 < 1.0) s = static_cast<double>(H) / d.height;
  const int32_t x0 = static_cast<int32_t>((area.width - d.width * s) * 0.5);
  const int32_t y0 = static_cast<int32_t>((area.height - d.height * s) * 0.5);
  const int32_t scaledWidth = static_cast<int32_t>(d.width * s);
  const int32_t scaledHeight = static_cast<int32_t>(d.height * s);
  if (scaledWidth <= 0 || scaledHeight <= 0) return;

  // DisplayBitmap is a view of the frame itself: seen from its last row
  // with a negative stride, the bottom-up rows are the picture upright, so
  // neither a copy nor a flip is needed. It is re-pointed at every frame
  // (the drawing only reads through it) and made once per size.
  const int32_t stride = FrameStride(d.width);
  BYTE* top = const_cast<BYTE*>(frame) + static_cast<ptrdiff_t>(d.height - 1) * stride;
  if (displayBitmap_ == nullptr) {
    if (GdipCreateBitmapFromScan0(d.width, d.height, -stride, PixelFormat24bppRGB, top,
                                  &displayBitmap_) != Ok) {
      displayBitmap_ = nullptr;
      return;
    }
  } else if (KpBitmapSetScan0(displayBitmap_, -stride, top) != Ok) {
    return;
  }

  // Scaled straight into the capture window at (x0, y0): the pixels are the
  // ones a scratch bitmap of the scaled size drawn there would give, and the
  // parts the 800 x 600 window clips away are never computed.
  if (GdipDrawImageRectI(captureGraphics_, reinterpret_cast<GpImage*>(displayBitmap_), x0, y0,
                         scaledWidth, scaledHeight) == WrongState) {
    // The window went: its contexts go with it, and new ones are made when
    // frames come again.
    ReleaseDisplayObjects();
  }
}

}  // namespace kestrova
