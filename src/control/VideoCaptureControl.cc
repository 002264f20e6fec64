#include "control/VideoCaptureControl.h"

#include <mutex>
#include <new>

#include "control/AutomationDispatcher.h"
#include "control/ModuleState.h"
#include "platform/capwindow/CapWindow.h"
#include "platform/com/Automation.h"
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
  };
  return table;
}

void VideoCaptureControl::FinalConstruct() {
  // The per-control defaults are the members' initialisers; the frame rate
  // starts at 0.0 in the pump. The stamp's brush and font are made once,
  // here; its surface follows the video format.
  pump_.WithStages([](PipelineStages& s) { s.decorator.CreateDrawingTools(); });
}

void VideoCaptureControl::FinalRelease() {
  if (controlWindow_ != nullptr && IsWindow(controlWindow_) && OnControlThread()) {
    // The window still shows the control: take it down as deactivation
    // would, so that what the window ran is stopped.
    releasing_ = true;
    DestroyWindow(controlWindow_);
  }
  events_.DisconnectAll();
  pump_.FreeFrameBuffers();
  pump_.WithStages([](PipelineStages& s) {
    s.decorator.ReleaseDrawingTools();
    s.detector.ReleaseBackground();
  });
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
      return 0;
    case kEventCountMessage:
      FireOnChangeEventCount(static_cast<int32_t>(static_cast<uint32_t>(wParam)));
      return 0;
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
  // A running recording or preview is stopped here once streaming exists;
  // until then neither can run.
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
  return captureWindow_ != nullptr;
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
  // A running recording and preview are stopped before the driver changes;
  // they arrive with streaming, so here only the driver is let go.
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
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::StopPreview() {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::StartCapture(BSTR FileName, VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::StopCapture() {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::Copy() {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::GetCurFrame(SAFEARRAY** pArray) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::SaveCurFrame(BSTR FileName, LONG Type, VARIANT_BOOL* pVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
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
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::ShowVideoSourceDlg() {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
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
  return E_NOTIMPL;
}

HRESULT VideoCaptureControl::get_VideoSizeIndex(LONG* pVal) {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = videoSizeIndex_;
  return S_OK;
}

HRESULT VideoCaptureControl::put_VideoSizeIndex(LONG newVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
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
  *pVal = capWindowBackColor_;
  return S_OK;
}

HRESULT VideoCaptureControl::put_CapWindowBackColor(OLE_COLOR newVal) {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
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
  if (WriterWriting()) return S_OK;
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
  return E_NOTIMPL;
}

}  // namespace kestrova
