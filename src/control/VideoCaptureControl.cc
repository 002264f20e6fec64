/*
 * Implements a COM video capture control: its window, its scripting interface and its OLE siting,
 * on top of helpers that do the real work. The capture client streams or records, the pump takes
 * the frames through the decorating and detecting stages, the writers record or broadcast, and the
 * display paints. Interface calls must come on the thread that made the control; notices are
 * posted to its window and handled there, where host events are fired. A preview must run before a
 * recording or a broadcast can start. An AVI recording takes the preview's place and gives it back
 * when it stops.
 */
#include "control/VideoCaptureControl.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "control/AutomationDispatcher.h"
#include "control/EntryGuard.h"
#include "control/KestrovaLib.h"
#include "control/ModuleState.h"
#include "platform/com/Automation.h"
#include "platform/com/ComEnumerator.h"
#include "platform/log/Log.h"

namespace kestrova {
namespace {

// Automation's true is -1, all bits set, not 1, so a bool must be mapped and not merely cast: a
// host that compares with VARIANT_TRUE would take 1 for something else.
constexpr VARIANT_BOOL ToVariantBool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

// A member that answers FALSE says why, once, at warning: the guard that
// refused it, or what the room below found. An empty reason is one the
// room below (the capture window, a writer) has logged itself.
void LogRefusal(const char* member, std::string_view why) {
  if (why.empty()) return;
  // A string_view need not end in a zero byte, so its length goes along as the precision of %.*s.
  // A plain %s could read past the end of the reason.
  kp::Log(KP_LOG_WARNING, "%s refused: %.*s", member, static_cast<int>(why.size()), why.data());
}

// A stop waits for its capture's end, or a size probe runs: either runs
// host code, which must not start anything meanwhile.
constexpr const char* kBusy =
    "the control is busy (a stop waits for its capture's end, or the device's sizes are being "
    "probed)";

// A copy of the text for the caller; an empty text is the null string.
HRESULT CopyString(const std::u16string& text, BSTR* out) {
  *out = nullptr;
  // Null with S_OK means empty text, which Automation treats the same as a string of length zero.
  // The null that stands for a failed allocation is told apart by E_OUTOFMEMORY, so callers must
  // look at the result and not just at the pointer.
  if (text.empty()) return S_OK;
  *out = kp::AllocBstr(text);
  // On success the string belongs to the caller. The property getters and name lookups below
  // return this result unchanged, so a host sees a lack of memory as a failed call and not as an
  // empty name.
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The control window's class, registered once for this copy of the module
// under a name of its own (the base name and the copy's address), and
// unregistered when the copy is unloaded: a module loaded again after an
// unload, or a second copy in one process, never meets a class whose
// procedure left with another copy.
class ControlWindowClass {
 public:
  ControlWindowClass() {
    char suffix[32];
    // The address of this one static object differs between copies of the module loaded at the
    // same time, which is what makes the name unique. A 64-bit address written as 0x and 16 digits
    // takes 19 characters with the colon, so 32 bytes leave room, and snprintf would cut a longer
    // text rather than overrun.
    std::snprintf(suffix, sizeof suffix, ":%p", static_cast<const void*>(this));
    name_ = std::string(VideoCaptureControl::kWindowClass) + suffix;
  }
  ~ControlWindowClass() {
    // Runs when the module's static objects are destroyed. A zero atom means that no window was
    // ever asked for or that the registration failed, and then there is no class to remove.
    if (atom_ != 0) UnregisterClass(name_.c_str(), nullptr);
  }
  // A copy would hold the same atom and unregister the class a second time, and its own address
  // would no longer match the name.
  ControlWindowClass(const ControlWindowClass&) = delete;
  ControlWindowClass& operator=(const ControlWindowClass&) = delete;

  // The class's name, or null when it cannot be registered.
  const char* Register(WNDPROC proc) {
    // Controls may live on different threads and ask at the same moment; call_once lets one of
    // them register while the others wait for the result. The procedure of the first call is the
    // one used. A registration that fails still counts as done, so later calls get null without
    // another attempt.
    std::call_once(once_, [this, proc] {
      WNDCLASS wc{};
      wc.lpfnWndProc = proc;
      wc.lpszClassName = name_.c_str();
      atom_ = RegisterClass(&wc);
    });
    return atom_ != 0 ? name_.c_str() : nullptr;
  }

 private:
  std::string name_;
  std::once_flag once_;
  // Zero until the class is registered, and still zero after a failed registration. Both Register
  // and the destructor decide by it.
  ATOM atom_ = 0;
};

ControlWindowClass controlWindowClass;

}  // namespace

// Makes a control in two steps: the constructor only links the members, and FinalConstruct does
// the work that needs them complete. Returns null when there is no memory for the object, and
// FinalConstruct is then not run.
VideoCaptureControl* VideoCaptureControl::Create() {
  auto* control = new (std::nothrow) VideoCaptureControl();
  if (control != nullptr) control->FinalConstruct();
  return control;
}

// Remembers the creating thread, against which OnControlThread later compares. The capture client,
// the stills and the writers keep working on the one pump passed to them here, and the capture
// client and the pump are also given the control itself, for their notices. The module reference
// taken here is given back in the destructor, so the module cannot be unloaded while a control
// lives.
VideoCaptureControl::VideoCaptureControl()
    : controlThread_(GetCurrentThreadId()),
      events_(*this, DIID__IVideoCaptureEvents, controlThread_),
      propertyNotify_(*this, IID_IPropertyNotifySink, controlThread_, false),
      pump_(*this),
      capture_(pump_, *this),
      stills_(pump_),
      writers_(pump_) {
  ModuleAddRef();
}

// FinalRelease needs the members alive, so it runs in the body, before the language destroys them.
// The module's reference is given back after it, because the teardown still runs code of this
// module.
VideoCaptureControl::~VideoCaptureControl() {
  destroying_ = true;
  FinalRelease();
  ModuleRelease();
}

std::span<const kp::InterfaceEntry> VideoCaptureControl::InterfaceTable() {
  using Self = VideoCaptureControl;
  // Where a third type is named, the interface is reached through that derived one. IPersist, for
  // example, is a base of both IPersistStreamInit and IPersistStorage, so a direct cast would be
  // ambiguous; the entry picks one path and a host gets the same pointer at each query. The table
  // is static because the returned span only refers to it.
  static constexpr kp::InterfaceEntry table[] = {
      kp::InterfaceEntryFor<Self, IVideoCapture>(IID_IVideoCapture),
      kp::InterfaceEntryFor<Self, IDispatch, IVideoCapture>(IID_IDispatch),
      kp::InterfaceEntryFor<Self, IViewObjectEx>(IID_IViewObjectEx),
      kp::InterfaceEntryFor<Self, IViewObject2, IViewObjectEx>(IID_IViewObject2),
      kp::InterfaceEntryFor<Self, IViewObject, IViewObjectEx>(IID_IViewObject),
      kp::InterfaceEntryFor<Self, IOleInPlaceObjectWindowless>(IID_IOleInPlaceObjectWindowless),
      kp::InterfaceEntryFor<Self, IOleInPlaceObject, IOleInPlaceObjectWindowless>(
          IID_IOleInPlaceObject),
      kp::InterfaceEntryFor<Self, IOleWindow, IOleInPlaceObjectWindowless>(IID_IOleWindow),
      kp::InterfaceEntryFor<Self, IOleInPlaceActiveObject>(IID_IOleInPlaceActiveObject),
      kp::InterfaceEntryFor<Self, IOleControl>(IID_IOleControl),
      kp::InterfaceEntryFor<Self, IOleObject>(IID_IOleObject),
      kp::InterfaceEntryFor<Self, IPersistStreamInit>(IID_IPersistStreamInit),
      kp::InterfaceEntryFor<Self, IPersist, IPersistStreamInit>(IID_IPersist),
      kp::InterfaceEntryFor<Self, ISupportErrorInfo>(IID_ISupportErrorInfo),
      kp::InterfaceEntryFor<Self, IConnectionPointContainer>(IID_IConnectionPointContainer),
      kp::InterfaceEntryFor<Self, ISpecifyPropertyPages>(IID_ISpecifyPropertyPages),
      kp::InterfaceEntryFor<Self, IQuickActivate>(IID_IQuickActivate),
      kp::InterfaceEntryFor<Self, IPersistStorage>(IID_IPersistStorage),
      kp::InterfaceEntryFor<Self, IDataObject>(IID_IDataObject),
      kp::InterfaceEntryFor<Self, IProvideClassInfo, IProvideClassInfo2>(IID_IProvideClassInfo),
      kp::InterfaceEntryFor<Self, IProvideClassInfo2>(IID_IProvideClassInfo2),
  };
  return table;
}

void VideoCaptureControl::FinalConstruct() {
  // The per-control defaults are the members' initialisers; the frame rate
  // starts at 0.0 in the pump. The stamp's brush and font are made once,
  // here; its surface follows the video format.
  pump_.WithStages([](PipelineStages& s) { s.decorator.CreateDrawingTools(); });
  // The display is opened before the pump is given it, so no frame can reach a closed display.
  // FinalRelease undoes this in reverse on the control's thread: first the sink is taken from the
  // pump, then the display is closed.
  display_.Open();
  pump_.SetDisplaySink(&display_);
  // Each writer reads the profile catalogue and selects its entry 38. A
  // writer that cannot be made is left out: the profile members then answer
  // as for an empty list.
  writers_.CreateWriters();
}

// Lets go of what the control holds, in an order that matters: the window first, since its
// WM_DESTROY stops capture through members that must still work, then the sinks and sites, then
// the writers, the pump's buffers and the drawing tools. The window and the running streams are
// handled only on the control's own thread.
void VideoCaptureControl::FinalRelease() {
  // DestroyWindow works only on the thread that created the window, hence the last test. The first
  // two skip a window that was never made or is already gone, as when the host destroyed its
  // parent.
  if (controlWindow_ != nullptr && IsWindow(controlWindow_) && OnControlThread()) {
    // The window still shows the control: take it down as deactivation
    // would, so that what the window ran is stopped.
    releasing_ = true;
    // WM_DESTROY and WM_NCDESTROY reach WindowProc before this returns. With releasing_ set,
    // WindowProc takes no reference for them; otherwise its AddRef and Release would bring the
    // count of an object already being destroyed down to zero again and start a second deletion.
    DestroyWindow(controlWindow_);
  }
  events_.DisconnectAll();
  propertyNotify_.DisconnectAll();
  if (clientSite_ != nullptr) clientSite_->Release();
  clientSite_ = nullptr;
  if (viewAdvise_ != nullptr) viewAdvise_->Release();
  viewAdvise_ = nullptr;
  // Null slots are connections that Unadvise has ended; their reference was given back there.
  for (IUnknown* sink : objectAdvises_) {
    if (sink != nullptr) sink->Release();
  }
  objectAdvises_.clear();
  if (OnControlThread()) {
    // A recording or broadcast still running ends here, which completes
    // its output.
    writers_.StopActive();
    // The writers are stopped before this, while the pump still has its buffers. The sink goes
    // before the buffers, so the pump has no display to hand a picture to while they are freed.
    pump_.SetDisplaySink(nullptr);
    pump_.FreeFrameBuffers();
  }
  // A control that never had a window may end on another thread: nothing
  // streams then, and the pump's own destruction frees its buffers.
  pump_.WithStages([](PipelineStages& s) {
    s.decorator.ReleaseDrawingTools();
    s.detector.ReleaseBackground();
  });
  display_.Close();
}

// Decides where the control may be deleted once its last reference is gone. On its own thread that
// is at once. From another thread the deletion is posted to the window, since the window and the
// timers belong to the control's thread, and WindowProc then deletes the control there.
void VideoCaptureControl::DestroyOnFinalRelease() {
  if (OnControlThread()) {
    delete this;
    return;
  }
  const HWND window = eventWindow_.load();
  // Once the message is posted, the other thread may delete the control at any moment, so nothing
  // here may touch a member afterwards. When posting fails, control falls through to the deletion
  // below.
  if (window != nullptr && PostMessage(window, kFinalReleaseMessage, 0, 0)) return;
  // Without a window nothing of the control runs on its thread: no timer,
  // no capture, no message can reach it, so it may go here.
  delete this;
}

bool VideoCaptureControl::OnControlThread() const { return GetCurrentThreadId() == controlThread_; }

// ---------------------------------------------------------------------------
// The window.

HWND VideoCaptureControl::CreateControlWindow(HWND parent, const RECT& rect) {
  // A control has at most one window at a time, and it must belong to the control's thread,
  // because its messages and timers are delivered there. A refusal is a null handle, which DoVerb
  // turns into E_FAIL.
  if (!OnControlThread() || controlWindow_ != nullptr) return nullptr;
  const char* windowClass = controlWindowClass.Register(&VideoCaptureControl::WindowProc);
  if (windowClass == nullptr) return nullptr;
  const DWORD style = WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
  // With a parent the window is a visible child; without one it becomes a popup. The rectangle
  // holds edges, so the size is their difference: left 10 and right 330 give a width of 320. The
  // last argument carries the control to WM_CREATE, where WindowProc picks it up.
  return CreateWindowEx(0, windowClass, "", parent != nullptr ? style : WS_POPUP | WS_VISIBLE,
                        rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, parent,
                        0, nullptr, this);
}

// Finds the control that belongs to the window and passes the message on. The pointer is stored in
// the window's user data at WM_CREATE and cleared at WM_NCDESTROY, so messages before the first
// and after the second find null and get the default handling.
LRESULT VideoCaptureControl::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* control = reinterpret_cast<VideoCaptureControl*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  if (message == WM_CREATE) {
    control = reinterpret_cast<VideoCaptureControl*>(lParam);
    if (control == nullptr) return -1;
    SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(control));
    // Two handles to one window: controlWindow_ is for code on the control's thread, while
    // eventWindow_ is loaded and stored atomically because other threads read it to post messages.
    // Both are set before the message is handled, so that WM_CREATE can already start the motion
    // timer on the window.
    control->controlWindow_ = hwnd;
    control->eventWindow_.store(hwnd);
  }
  if (control == nullptr) return DefWindowProc(hwnd, message, wParam, lParam);
  if (message == kFinalReleaseMessage) {
    // The last reference went on another thread; the control ends here, on
    // the thread its window belongs to, and its window with it.
    delete control;
    // The control no longer exists here, which is why this case comes before the AddRef below. Its
    // destructor destroyed the window, so WindowProc has been entered again for WM_DESTROY and
    // WM_NCDESTROY in the meantime.
    return 0;
  }
  // A handler may run host code (an event sink) that releases the last
  // reference; the control stays alive until the message is handled.
  const bool hold = !control->releasing_;
  // The decision is kept in a local, so that the Release after the message matches this AddRef
  // even if releasing_ changes while the message is handled.
  if (hold) control->AddRef();
  LRESULT result = 0;
  try {
    result = control->HandleMessage(hwnd, message, wParam, lParam);
  } catch (...) {
    // The window procedure is an entry point too: a message the control
    // cannot handle (no memory) is dropped, and nothing reaches the host's
    // message loop. A window that cannot be set up is not made.
    result = message == WM_CREATE ? -1 : 0;
  }
  // This may be the last reference, and then the control and its window go here. Only the local
  // result is used afterwards.
  if (hold) control->Release();
  return result;
}

LRESULT VideoCaptureControl::HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      // A motion detection switched on before the window existed starts now.
      if (motionDetectionEnable_) StartMotionTimer();
      return 0;
    case WM_SIZE: return OnSize();
    case WM_TIMER: return OnTimer();
    case WM_PAINT: {
      // The container's paint reaches the drawing hook with the window's
      // context: the control's margins take the background colour.
      PAINTSTRUCT paint{};
      // BeginPaint also marks the window as painted; without it WM_PAINT would come again and
      // again. EndPaint must follow each BeginPaint, so it is called even when no context was
      // obtained.
      const HDC hdc = BeginPaint(hwnd, &paint);
      if (hdc != nullptr) OnDraw(hdc);
      EndPaint(hwnd, &paint);
      return 0;
    }
    case WM_DESTROY: return OnDestroy();
    case WM_NCDESTROY:
      // WM_NCDESTROY is the last message a window gets. Clearing the user data cuts the window off
      // from the control, and clearing the atomic handle makes later notices from other threads
      // drop out instead of being posted to a dead window. This waits until after WM_DESTROY,
      // whose handler still needs controlWindow_ to stop the timer.
      SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
      eventWindow_.store(nullptr);
      controlWindow_ = nullptr;
      capture_.WindowsGone();
      return 0;
    case kEventCountMessage:
      // Undoes the packing in PostEventCount. The value passes through 32 unsigned bits in both
      // directions, so -1 travels as 4294967295 and arrives as -1, also where WPARAM has 64 bits.
      FireOnChangeEventCount(static_cast<int32_t>(static_cast<uint32_t>(wParam)));
      return 0;
    case kCaptureEndMessage:
      // Wakes a stop that waits for the end of capture; a capture that
      // ended on its own is ended here.
      capture_.OnCaptureEndNotice();
      return 0;
    case kWriterFailureMessage: OnWriterFailure(); return 0;
    default: return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

LRESULT VideoCaptureControl::OnSize() {
  // Only the first resize counts: the capture window keeps its first size
  // and position, and the driver list is made once.
  if (!firstSizePending_) return 0;
  const FrameSize& largest = CaptureClient::kCandidateSizes[5];
  // The drivers are listed only if the capture window could be made. The flag below is cleared in
  // either case, so a window that could not be made is not tried again at the next resize.
  if (capture_.CreateCaptureWindow(controlWindow_, largest.width, largest.height)) {
    capture_.EnumerateDrivers();
  }
  firstSizePending_ = false;
  return 0;
}

// One tick does one of two jobs: while device detection is active it polls for a device, otherwise
// it measures motion if that is switched on. The broadcast's client check follows in both cases.
LRESULT VideoCaptureControl::OnTimer() {
  // Both timers run the same steps; the timer id is not looked at.
  if (!capture_.DeviceDetectionActive()) {
    if (motionDetectionEnable_) {
      // The threshold is read anew at each tick, so a level set through any control in the process
      // counts from the next measurement. The event is fired at every such tick, with the answer
      // as its argument, and not only when there is motion.
      FireOnMotionDetected(pump_.MeasureMotion(MotionDetectionLevel().load()));
    }
  } else if (!capture_.Busy() && capture_.PollDeviceDetection()) {
    // Nothing is polled while the capture client is busy. The event fires on the ticks for which
    // PollDeviceDetection answers true.
    FireOnCaptureDeviceIsDetected();
  }
  // While a broadcast runs, every tick asks for the client count.
  if (BroadcastRuns() && writers_.Broadcaster()->ClientCountChanged()) FireOnChangeClientCount();
  return 0;
}

// Stops what needs the window while it still exists. The recording or the stream is stopped before
// the driver is disconnected, since both run over that connection. InPlaceDeactivate and
// FinalRelease depend on this handler and stop no capture themselves.
LRESULT VideoCaptureControl::OnDestroy() {
  // With both running only the recording is stopped; the stream ends with
  // the capture window.
  if (capture_.CaptureRunning()) {
    capture_.StopRecording();
  } else if (capture_.PreviewRunning()) {
    capture_.StopStreaming();
  }
  capture_.DisconnectDriver();
  // Timer 1 stops; a broadcast runs on until the control's release ends it.
  if ((motionDetectionEnable_ || BroadcastRuns()) && controlWindow_ != nullptr) {
    KillTimer(controlWindow_, kMotionTimer);
  }
  capture_.StopDeviceDetection();
  return 0;
}

// Hands an event count to the control's thread. It uses nothing but the atomic handle and
// PostMessage, so the caller can be on any thread and does not wait for the host's event handler.
// Without a window the count is dropped.
void VideoCaptureControl::PostEventCount(int32_t count) {
  const HWND window = eventWindow_.load();
  if (window != nullptr) {
    PostMessage(window, kEventCountMessage, static_cast<WPARAM>(static_cast<uint32_t>(count)), 0);
  }
}

void VideoCaptureControl::PostWriterFailure() {
  const HWND window = eventWindow_.load();
  if (window != nullptr) PostMessage(window, kWriterFailureMessage, 0, 0);
}

// Handles a posted writer failure on the control's thread. StreamEnded ends the stream and answers
// what had been running, and that answer picks the follow-up.
void VideoCaptureControl::OnWriterFailure() {
  // A recording ends as StopCapture ends it, its file completed, and the
  // preview goes on; a broadcast as StopBroadcast ends it.
  switch (writers_.StreamEnded(WriterController::StreamEnd::OutputFailed)) {
    case WriterController::Active::Recording: capture_.WriterRecordingEnded(); break;
    case WriterController::Active::Broadcast:
      // The timer is stopped before FollowBroadcastEnd, which may start it again for motion
      // detection. In the other order the restarted timer would be killed.
      if (controlWindow_ != nullptr) KillTimer(controlWindow_, kMotionTimer);
      FollowBroadcastEnd();
      break;
    // The notice was posted, so the stream may have been stopped by the host before it arrived.
    // Then nothing is active and nothing is left to do.
    case WriterController::Active::None: break;
  }
}

void VideoCaptureControl::OnStartUp(int32_t percent) { FireOnStartUp(percent); }

void VideoCaptureControl::OnEnableControls(bool enable) {
  FireOnEnableControls(enable ? VARIANT_TRUE : VARIANT_FALSE);
}

// Only posts a message; the work is done when HandleMessage receives it and calls
// OnCaptureEndNotice on the control's thread.
void VideoCaptureControl::OnCaptureEnd() {
  const HWND window = eventWindow_.load();
  if (window != nullptr) PostMessage(window, kCaptureEndMessage, 0, 0);
}

// This and the next notices pass on to the display what it needs to place the picture: which
// windows there are, where the capture window lies, whether frames are coming and at what size.
void VideoCaptureControl::OnCaptureWindows(HWND owner, HWND captureWindow, POINT captureOrigin) {
  display_.SetWindows(owner, captureWindow, captureOrigin);
}

void VideoCaptureControl::OnStreamState(bool running, int32_t width, int32_t height) {
  display_.SetStream(running, width, height);
}

void VideoCaptureControl::OnFormatApplied() { display_.FormatChanged(); }

void VideoCaptureControl::OnClearPicture() { display_.Clear(nullptr); }

// Starts the writer on a file recording at the chosen size. Without a chosen size there is nothing
// to tell the writer, so the start is refused. An empty name is passed on as no name at all, which
// keeps the writer from being handed an empty path.
bool VideoCaptureControl::OnWriterRecordingStart(std::u16string_view fileName) {
  const std::optional<FrameSize> size = capture_.ChosenSize();
  if (!size) return false;
  return writers_.StartRecording(
      InputsFor(*size), fileName.empty() ? std::nullopt : std::optional<std::u16string>(fileName));
}

void VideoCaptureControl::OnWriterRecordingStop() { writers_.StopActive(); }

void VideoCaptureControl::OnStreamLost() {
  (void)writers_.StreamEnded(WriterController::StreamEnd::StreamLost);
}

// Joins the given picture size with the sound format the capture client holds at this moment. The
// format is not asked for here; StartBroadcast calls QueryAudioFormat first for that reason.
WriterInputs VideoCaptureControl::InputsFor(FrameSize size) const {
  const AudioFormatInfo& sound = capture_.AudioFormat();
  return WriterInputs{size.width, size.height, sound.channels, sound.samplesPerSecond,
                      sound.bitsPerSample};
}

bool VideoCaptureControl::BroadcastRuns() const { return writers_.Broadcasting(); }

bool VideoCaptureControl::WriterWriting() const { return writers_.Writing(); }

// Shared by StopBroadcast and OnWriterFailure, so that a broadcast leaves the same state whichever
// way it ends. Both stop the timer before they call it. The broadcast had put its own period on
// that timer, so motion detection needs it set again.
void VideoCaptureControl::FollowBroadcastEnd() {
  pump_.ResetFrameRate();
  // Motion detection goes on at its own period.
  if (motionDetectionEnable_) StartMotionTimer();
}

// Gives the size of the live picture, or nothing when no preview runs. The still functions and
// Draw pass it on, so that they all judge by the same rule whether there is a current picture.
std::optional<FrameSize> VideoCaptureControl::StillStream() const {
  // During an AVI recording no preview runs, so nothing is composed.
  if (!capture_.PreviewRunning()) return std::nullopt;
  return capture_.ChosenSize();
}

// Does nothing before the window exists; WM_CREATE calls it again if detection is on by then.
// Setting a timer with an id already in use on the window replaces its period, so there is never a
// second timer of this id. With no callback given, ticks arrive as WM_TIMER and end in OnTimer.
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

HRESULT VideoCaptureControl::GetTypeInfoCount(UINT* pctinfo) try {
  // The type information methods and the connection point methods clear their result before the
  // thread test, so that even a call refused for its thread leaves a defined value. The
  // IVideoCapture members test the thread first and leave the result untouched in that case.
  if (pctinfo == nullptr) return E_POINTER;
  *pctinfo = 0;
  RETURN_IF_WRONG_THREAD();
  *pctinfo = 1;
  return S_OK;
}
// The interface methods are function try blocks closed by this macro, which turns a C++ exception
// into an HRESULT. An exception must not leave a COM method, since the caller may be written in
// another language. A new method needs the same frame and the thread test at its start.
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) try {
  if (ppTInfo == nullptr) return E_POINTER;
  *ppTInfo = nullptr;
  RETURN_IF_WRONG_THREAD();
  // The control describes one interface, IVideoCapture, so zero is the single valid index. It
  // agrees with the count of 1 that GetTypeInfoCount gives.
  if (iTInfo != 0) return DISP_E_BADINDEX;
  return KestrovaTypeInfo(IID_IVideoCapture, ppTInfo);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                                           DISPID* rgDispId) try {
  RETURN_IF_WRONG_THREAD();
  return DispatchGetIDsOfNames(riid, rgszNames, cNames, rgDispId);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Invoke(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                                    DISPPARAMS* pDispParams, VARIANT* pVarResult,
                                    EXCEPINFO* pExcepInfo, UINT* puArgErr) try {
  RETURN_IF_WRONG_THREAD();
  // Late-bound calls are turned into calls of the IVideoCapture members below, on this same
  // object. Those members test the thread and their arguments again, so both ways in follow the
  // same rules.
  return DispatchInvoke(this, dispIdMember, riid, wFlags, pDispParams, pVarResult, pExcepInfo,
                        puArgErr);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) try {
  if (ppEnum == nullptr) return E_POINTER;
  *ppEnum = nullptr;
  RETURN_IF_WRONG_THREAD();
  try {
    *ppEnum = kp::ConnectionPointEnumerator::Create({&events_, &propertyNotify_});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) try {
  if (ppCP == nullptr) return E_POINTER;
  *ppCP = nullptr;
  RETURN_IF_WRONG_THREAD();
  // There are two connection points: the control's own events and the property change notices.
  // Both are members of the control and are handed out by address, not created for the caller.
  EventConnectionPoint* point = riid == events_.Iid()           ? &events_
                                : riid == propertyNotify_.Iid() ? &propertyNotify_
                                                                : nullptr;
  if (point == nullptr) return CONNECT_E_NOCONNECTION;
  *ppCP = point;
  // The caller owns the pointer it receives and will release it, so a reference is taken for it.
  point->AddRef();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

// ---------------------------------------------------------------------------
// IVideoCapture: methods.

HRESULT VideoCaptureControl::StartPreview(VARIANT_BOOL* pVal) try {
  // Connects the driver, applies the chosen format and starts the stream, in that order, as each
  // step needs the one before. A step that fails is not a failed call: the host gets S_OK with
  // FALSE, and the reason goes to the log. TRUE is written only after the last step.
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  constexpr const char* kMember = "StartPreview";
  if (capture_.Busy()) {
    LogRefusal(kMember, kBusy);
    return S_OK;
  }
  if (capture_.PreviewRunning()) {
    LogRefusal(kMember, "a preview runs already");
    return S_OK;
  }
  // Only the low 16 bits of the index are passed on: 65537 would become 1 and -1 would become
  // 65535. put_CaptureDriverIndex cuts its value the same way, so both name the same driver.
  if (!capture_.ConnectDriver(static_cast<uint16_t>(capture_.CaptureDriverIndex() & 0xFFFF))) {
    LogRefusal(kMember, capture_.Refusal());
    return S_OK;
  }
  // Without a chosen size there is nothing to stream; the driver stays
  // connected, as after a refused format.
  if (!capture_.ApplyChosenFormat() || !capture_.StartStreaming()) {
    LogRefusal(kMember, capture_.Refusal());
    return S_OK;
  }
  *pVal = VARIANT_TRUE;
  // The rate is counted afresh, so that the average does not carry over frames or time from an
  // earlier preview.
  pump_.ResetFrameRate();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::StopPreview() try {
  RETURN_IF_WRONG_THREAD();
  // Stopping what does not run succeeds without effect. The stream is stopped first, while the
  // driver that feeds it is still connected; the next StartPreview connects again.
  if (capture_.Busy() || !capture_.PreviewRunning()) return S_OK;
  capture_.StopStreaming();
  capture_.DisconnectDriver();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::StartCapture(BSTR FileName, VARIANT_BOOL* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  constexpr const char* kMember = "StartCapture";
  // A recording needs a running preview, and one runs at a time.
  const char* guard = BroadcastRuns()              ? "a broadcast runs"
                      : capture_.Busy()            ? kBusy
                      : capture_.CaptureRunning()  ? "a recording runs"
                      : !capture_.PreviewRunning() ? "no preview runs"
                                                   : nullptr;
  // The first guard that applies gives the logged reason, so their order matters: an AVI recording
  // also stops the preview, and asking for the preview first would blame the missing preview
  // instead of the recording.
  if (guard != nullptr) {
    LogRefusal(kMember, guard);
    return S_OK;
  }
  // Format 0 records straight from the driver to an AVI file, and the preview must make way for
  // it. In the other format the preview goes on while the recording runs.
  const bool avi = capture_.VideoFormat() == 0;
  if (avi) capture_.StopStreaming();
  if (capture_.StartRecording(FileName)) {
    *pVal = VARIANT_TRUE;
    return S_OK;
  }
  LogRefusal(kMember, capture_.Refusal());
  // The preview was stopped for a recording that did not start, so it is brought back. The call
  // already answers FALSE, and a preview that fails to return does not change that. The reason is
  // logged before, because this start may replace it.
  if (avi) (void)capture_.StartStreaming();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::StopCapture() try {
  RETURN_IF_WRONG_THREAD();
  if (capture_.Busy() || !capture_.CaptureRunning()) return S_OK;
  capture_.StopRecording();
  // Only the AVI path took the preview down, so only there is it started again. In the other
  // format it never stopped.
  if (capture_.VideoFormat() == 0) {
    // The preview comes back on the same connection. A size chosen during
    // the recording reaches the driver first, so that the frames fit the
    // buffers StartStreaming makes.
    capture_.ApplyChosenFormatIfChanged();
    (void)capture_.StartStreaming();
  }
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Copy() try {
  RETURN_IF_WRONG_THREAD();
  // The answer is S_OK whether or not there was a picture to copy.
  stills_.Copy(StillStream(), controlWindow_);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetCurFrame(SAFEARRAY** pArray) try {
  RETURN_IF_WRONG_THREAD();
  if (pArray == nullptr) return E_POINTER;
  *pArray = nullptr;
  // The array has the chosen size; with none, 160 x 120.
  const FrameSize arraySize = capture_.ChosenSize().value_or(FrameSize{160, 120});
  // The stream size and the array size are separate on purpose. During an AVI recording at 320 x
  // 240 there is no live stream, so the first argument is empty, yet the array still gets 320 x
  // 240.
  return stills_.GetCurFrame(StillStream(), arraySize, pArray);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::SaveCurFrame(BSTR FileName, LONG Type, VARIANT_BOOL* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  if (capture_.CaptureWindow() == nullptr) {
    LogRefusal("SaveCurFrame", "the control has no window");
    return S_OK;
  }
  std::string why;
  *pVal = ToVariantBool(stills_.SaveCurFrame(StillStream(), FileName, Type, jpegQuality_, why));
  // The reason is filled in by the stills code. If it comes back empty, LogRefusal writes nothing.
  if (*pVal == VARIANT_FALSE) LogRefusal("SaveCurFrame", why);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::ResetVideoSettings() try {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([](PipelineStages& stages) { stages.decorator.ResetVideoSettings(); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetCaptureDriverNameByIndex(LONG Index, BSTR* Name) try {
  RETURN_IF_WRONG_THREAD();
  if (Name == nullptr) return E_POINTER;
  *Name = nullptr;
  return CopyString(capture_.DriverName(Index), Name);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetCaptureDriverVersionByIndex(LONG Index, BSTR* Version) try {
  RETURN_IF_WRONG_THREAD();
  if (Version == nullptr) return E_POINTER;
  *Version = nullptr;
  return CopyString(capture_.DriverVersion(Index), Version);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetVideoWidth(LONG Index, LONG* Width) try {
  RETURN_IF_WRONG_THREAD();
  if (Width == nullptr) return E_POINTER;
  // An index outside the list gives 0 with S_OK. The negative test comes before the cast to an
  // unsigned type, so a negative index never takes part in the comparison. Valid indexes run from
  // 0 to get_VideoSizeCount minus 1.
  const std::vector<int32_t>& widths = capture_.SupportedWidths();
  *Width = Index >= 0 && static_cast<size_t>(Index) < widths.size() ? widths[Index] : 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetVideoHeight(LONG Index, LONG* Height) try {
  RETURN_IF_WRONG_THREAD();
  if (Height == nullptr) return E_POINTER;
  const std::vector<int32_t>& heights = capture_.SupportedHeights();
  *Height = Index >= 0 && static_cast<size_t>(Index) < heights.size() ? heights[Index] : 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::StartBroadcast(LONG Port, VARIANT_BOOL* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = VARIANT_FALSE;
  constexpr const char* kMember = "StartBroadcast";
  if (writers_.Broadcaster() == nullptr) {
    LogRefusal(kMember, "there is no Windows Media writer");
    return S_OK;
  }
  // A broadcast needs a running preview, and never runs beside a recording.
  if (!capture_.PreviewRunning() || BroadcastRuns() || writers_.Recording()) {
    // A call while a broadcast already runs answers TRUE and logs nothing, since the host has what
    // it asked for. The port of that second call is not looked at: the broadcast stays on the one
    // it was started with.
    if (!BroadcastRuns()) {
      // An AVI recording stops the preview, but the recording is the cause.
      const bool recording = writers_.Recording() || capture_.CaptureRunning();
      LogRefusal(kMember, recording ? "a recording runs" : "no preview runs");
    }
    *pVal = ToVariantBool(BroadcastRuns());
    return S_OK;
  }
  const std::optional<FrameSize> size = capture_.ChosenSize();
  if (!size) {
    LogRefusal(kMember, "no frame size is chosen");
    return S_OK;
  }
  // Must come before InputsFor, which copies the sound format the capture client holds.
  capture_.QueryAudioFormat();
  BroadcastSettings settings;
  settings.port = static_cast<uint32_t>(Port);
  // This is the quality at the start. A later put_JpegQuality passes its value on to the writers,
  // so a running broadcast follows it.
  settings.jpegQuality = static_cast<uint32_t>(jpegQuality_);
  settings.sourceName = capture_.DriverName(capture_.CaptureDriverIndex());
  if (writers_.StartBroadcast(InputsFor(*size), settings)) *pVal = VARIANT_TRUE;
  // Timer 1 polls the clients once a second, whether the start succeeded
  // or not; it takes the place of a running motion timer's period.
  if (controlWindow_ != nullptr) SetTimer(controlWindow_, kMotionTimer, kBroadcastPeriod, nullptr);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::StopBroadcast() try {
  RETURN_IF_WRONG_THREAD();
  if (!BroadcastRuns()) return S_OK;
  // The broadcast's timer is stopped first, then the broadcast, and then FollowBroadcastEnd puts
  // the timer back at the motion period if detection is on.
  if (controlWindow_ != nullptr) KillTimer(controlWindow_, kMotionTimer);
  writers_.StopActive();
  FollowBroadcastEnd();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetProfileName(LONG Index, BSTR* ProfileName) try {
  RETURN_IF_WRONG_THREAD();
  if (ProfileName == nullptr) return E_POINTER;
  *ProfileName = nullptr;
  const WmvBroadcaster* broadcaster = writers_.Broadcaster();
  if (broadcaster == nullptr) return S_OK;
  return CopyString(broadcaster->ProfileName(Index), ProfileName);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetClientIPasString(LONG Index, BSTR* str) try {
  RETURN_IF_WRONG_THREAD();
  if (str == nullptr) return E_POINTER;
  *str = nullptr;
  // Both start at zero, so without a broadcaster the text is four zeros and not an error. The port
  // is required by GetClientInfo but is not returned.
  uint32_t address = 0, port = 0;
  if (const WmvBroadcaster* broadcaster = writers_.Broadcaster())
    broadcaster->GetClientInfo(Index, address, port);
  // The longest text has four numbers of three digits and three dots, 15 characters, and the
  // closing zero makes 16.
  char text[16];
  // The highest byte is printed first: for 0x01020304, address >> 24 gives 1 and address & 255
  // gives 4.
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255,
                (address >> 8) & 255, address & 255);
  return CopyString(kp::Utf8ToUtf16(text), str);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetClientIPasLong(LONG Index, LONG* ip) try {
  RETURN_IF_WRONG_THREAD();
  if (ip == nullptr) return E_POINTER;
  // The same lookup as for the text form, returned as a raw number. LONG is signed, so an address
  // whose first byte is 128 or more comes back negative: 0x80000000 reads as -2147483648. A host
  // must treat the value as 32 bits and not as a quantity.
  uint32_t address = 0, port = 0;
  if (const WmvBroadcaster* broadcaster = writers_.Broadcaster())
    broadcaster->GetClientInfo(Index, address, port);
  *ip = static_cast<LONG>(address);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::StartBackgroundDetect() try {
  RETURN_IF_WRONG_THREAD();
  // Learning needs a running preview: the size it streams at.
  if (capture_.CaptureWindow() == nullptr || !capture_.PreviewRunning()) return S_OK;
  const std::optional<FrameSize> size = capture_.ChosenSize();
  if (!size) return S_OK;
  // The marking size and the background are both set to the chosen frame size, because they are
  // used on the same frames. The first frame is marked as pending, so that learning starts afresh
  // and not from an earlier background. A later change of size during the preview releases this
  // background, and the host must then call StartBackgroundDetect again.
  pump_.WithStages([&](PipelineStages& s) {
    s.regions.SetMarkingSize(size->width, size->height);
    s.detector.SetLearningBackground(true);
    s.detector.SetFirstFramePending(true);
    s.detector.AllocateBackground(size->width, size->height);
  });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::StopBackgroundDetect() try {
  RETURN_IF_WRONG_THREAD();
  // The background stops changing; detection goes on using it.
  pump_.WithStages([](PipelineStages& s) { s.detector.SetLearningBackground(false); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::CaptureToVBPicture(IPictureDisp** pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // No window means no picture: the host gets a null picture with S_OK and has to test the
  // pointer.
  if (capture_.CaptureWindow() == nullptr) return S_OK;
  stills_.CaptureToVBPicture(StillStream(), pVal);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::ShowVideoSourceDlg() try {
  RETURN_IF_WRONG_THREAD();
  // The source dialog can change what the device delivers, so it is not opened under a recording
  // or a broadcast. The call then succeeds without showing anything.
  if (capture_.CaptureRunning() || BroadcastRuns()) return S_OK;
  capture_.ShowVideoSourceDialog();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

// ---------------------------------------------------------------------------
// IVideoCapture: properties.

HRESULT VideoCaptureControl::get_CaptureDriverCount(LONG* pVal) try {
  // The getters follow one pattern: wrong thread first, then null pointer, then the value with
  // S_OK. Where there is nothing to report they give zero or a null string rather than an error.
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = capture_.CaptureDriverCount();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_CaptureDriverIndex(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = capture_.CaptureDriverIndex();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_CaptureDriverIndex(LONG newVal) try {
  RETURN_IF_WRONG_THREAD();
  if (WriterWriting() || capture_.Busy()) return S_OK;
  // The value is made unsigned before the cut, which is well defined for negative numbers too: -1
  // gives 65535.
  const auto index = static_cast<uint16_t>(static_cast<uint32_t>(newVal) & 0xFFFF);
  // The driver is connected only to ask it for its sizes and is let go afterwards; StartPreview
  // connects it again. A driver that cannot be connected is passed over without an error, so a
  // host that wants to know can read the index and the size count back.
  if (!capture_.ConnectDriver(index)) return S_OK;
  capture_.ProbeVideoSizes(index);
  capture_.DisconnectDriver();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_VideoSizeIndex(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = capture_.VideoSizeIndex();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_VideoSizeIndex(LONG newVal) try {
  RETURN_IF_WRONG_THREAD();
  if (WriterWriting() || capture_.Busy()) return S_OK;
  // An index that names no supported size is ignored, as the other puts
  // with a range ignore a value outside it.
  if (newVal < 0 || static_cast<size_t>(newVal) >= capture_.SupportedWidths().size()) return S_OK;
  // A running preview has to be stopped and started again to change its size. The learned
  // background belongs to frames of the old size, so it is released and event detection is
  // switched off before any new frame arrives. The host must switch detection on again.
  if (capture_.PreviewRunning()) {
    pump_.WithStages([](PipelineStages& stages) {
      stages.eventDetectionEnable = false;
      stages.lastEventCount = -1;
      stages.detector.ReleaseBackground();
    });
    // The stream stops before the size changes, so no frame of one size meets buffers made for the
    // other. The format is applied before the restart for the same reason.
    capture_.StopStreaming();
    capture_.SelectVideoSize(newVal);
    (void)capture_.ApplyChosenFormat();
    (void)capture_.StartStreaming();
  } else {
    // Nothing is streaming, so the choice is only remembered. StartPreview applies it, or
    // StopCapture does when an AVI recording was running.
    capture_.SelectVideoSize(newVal);
  }
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_VideoSizeCount(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(capture_.SupportedWidths().size());
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_VideoWidth(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  // No size is chosen until the capture client has one, and width and height then both read as 0.
  const std::optional<FrameSize> size = capture_.ChosenSize();
  *pVal = size ? size->width : 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_VideoHeight(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  const std::optional<FrameSize> size = capture_.ChosenSize();
  *pVal = size ? size->height : 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_CaptureDriverName(BSTR* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return CopyString(capture_.DriverName(capture_.CaptureDriverIndex()), pVal);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_CaptureDriverVersion(BSTR* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return CopyString(capture_.DriverVersion(capture_.CaptureDriverIndex()), pVal);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_IsCapturingNow(VARIANT_BOOL* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = ToVariantBool(capture_.CaptureRunning());
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_MotionDetectionEnable(VARIANT_BOOL* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = ToVariantBool(motionDetectionEnable_);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_MotionDetectionEnable(VARIANT_BOOL newVal) try {
  RETURN_IF_WRONG_THREAD();
  // During a broadcast timer 1 keeps the broadcast's period.
  if (BroadcastRuns()) return S_OK;
  // Only a change has an effect: setting TRUE twice does not restart the running period. Any
  // nonzero value counts as true, so a host that passes 1 instead of -1 is understood as well.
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
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_Desaturate(VARIANT_BOOL* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal =
      ToVariantBool(pump_.WithStages([](PipelineStages& s) { return s.decorator.Desaturate(); }));
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_Desaturate(VARIANT_BOOL newVal) try {
  RETURN_IF_WRONG_THREAD();
  // As in the other put members for the picture, the setting lives in a pipeline stage and not in
  // the control. It is reached through WithStages, which is the way this code uses for all access
  // to the stages.
  pump_.WithStages([&](PipelineStages& s) { s.decorator.SetDesaturate(newVal != 0); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_Brightness(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.WithStages([](PipelineStages& s) { return s.decorator.Brightness(); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_Brightness(LONG newVal) try {
  RETURN_IF_WRONG_THREAD();
  // Out of range is ignored, not refused.
  pump_.WithStages([&](PipelineStages& s) { s.decorator.SetBrightness(newVal); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_Contrast(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.WithStages([](PipelineStages& s) { return s.decorator.Contrast(); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_Contrast(LONG newVal) try {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& s) { s.decorator.SetContrast(newVal); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_MotionDetectionLevel(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = MotionDetectionLevel().load();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_MotionDetectionLevel(LONG newVal) try {
  RETURN_IF_WRONG_THREAD();
  // This is the one value shared by the whole process, so setting it here also changes what other
  // controls measure against. It is stored as given, with no range applied.
  MotionDetectionLevel().store(newVal);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_MotionDetectionInterval(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = motionDetectionInterval_;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_MotionDetectionInterval(LONG newVal) try {
  RETURN_IF_WRONG_THREAD();
  // A value below 50 is ignored, not clamped.
  if (BroadcastRuns() || newVal < 50) return S_OK;
  motionDetectionInterval_ = newVal;
  // A running timer keeps its old period until it is set again, so it is restarted at the new one.
  // If detection is off or there is no window, the value is kept for the next StartMotionTimer.
  if (motionDetectionEnable_ && controlWindow_ != nullptr) {
    KillTimer(controlWindow_, kMotionTimer);
    StartMotionTimer();
  }
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_JpegQuality(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = jpegQuality_;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_JpegQuality(LONG newVal) try {
  RETURN_IF_WRONG_THREAD();
  // Both ends are valid: 0 and 100 are taken, while -1 and 101 leave the old quality in place. The
  // member is kept as well as passed on, because SaveCurFrame and the next StartBroadcast read it.
  if (newVal >= 0 && newVal <= 100) {
    jpegQuality_ = newVal;
    // The broadcast's pictures for browsers follow at once.
    writers_.SetJpegQuality(static_cast<uint32_t>(newVal));
  }
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_ShowDateTime(VARIANT_BOOL* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal =
      ToVariantBool(pump_.WithStages([](PipelineStages& s) { return s.decorator.ShowDateTime(); }));
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_ShowDateTime(VARIANT_BOOL newVal) try {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& s) { s.decorator.SetShowDateTime(newVal != 0); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_CapWindowBackColor(OLE_COLOR* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = display_.BackColor();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_CapWindowBackColor(OLE_COLOR newVal) try {
  RETURN_IF_WRONG_THREAD();
  display_.SetBackColor(newVal);
  // Setting the colour alone does not repaint, so the window is cleared for the new colour to be
  // seen.
  display_.Clear(nullptr);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_ProfileIndex(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  // Without a broadcaster the profile members answer 0 or a null string. An index of 0 is
  // therefore no proof that a profile exists; get_ProfileCount tells that.
  if (pVal == nullptr) return E_POINTER;
  *pVal = Broadcaster() != nullptr ? Broadcaster()->SelectedIndex() : 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_ProfileIndex(LONG newVal) try {
  RETURN_IF_WRONG_THREAD();
  // No profile changes under a running recording or broadcast.
  if (WriterWriting()) return S_OK;
  writers_.SelectProfile(newVal);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_ProfileName(BSTR* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  if (Broadcaster() == nullptr) return S_OK;
  return CopyString(Broadcaster()->SelectedName(), pVal);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_ProfileCount(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = Broadcaster() != nullptr ? Broadcaster()->ProfileCount() : 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_AverageFrameRate(DOUBLE* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.AverageFrameRate();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_ProfileVideoWidth(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = Broadcaster() != nullptr ? Broadcaster()->ProfileVideoWidth() : 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_ProfileVideoHeight(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = Broadcaster() != nullptr ? Broadcaster()->ProfileVideoHeight() : 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_ProfileVideoFrameRate(DOUBLE* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = Broadcaster() != nullptr ? Broadcaster()->ProfileVideoFrameRate() : 0.0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_ProfileAudioChannels(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = Broadcaster() != nullptr ? static_cast<LONG>(Broadcaster()->ProfileAudioChannels()) : 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_ProfileAudioSamplePerSec(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal =
      Broadcaster() != nullptr ? static_cast<LONG>(Broadcaster()->ProfileAudioSamplesPerSec()) : 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_BroadcastIsRun(VARIANT_BOOL* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = ToVariantBool(BroadcastRuns());
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_HostAddress(BSTR* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  // The broadcaster's text is UTF-8, while a BSTR holds UTF-16, so it is converted on the way.
  // Without a broadcaster an empty text is passed, and CopyString makes a null string of it.
  return CopyString(
      Broadcaster() != nullptr ? kp::Utf8ToUtf16(Broadcaster()->HostAddress()) : std::u16string(),
      pVal);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_ComputerName(BSTR* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  return CopyString(
      Broadcaster() != nullptr ? kp::Utf8ToUtf16(Broadcaster()->ComputerName()) : std::u16string(),
      pVal);
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_VideoFormat(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = capture_.VideoFormat();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_VideoFormat(LONG newVal) try {
  RETURN_IF_WRONG_THREAD();
  // Only the two recording paths are values, and a running recording keeps
  // its own: StopCapture must take the stop path it was started with.
  if (WriterWriting() || capture_.CaptureRunning()) return S_OK;
  // 0 is the format that StartCapture and StopCapture treat as AVI. Any other number is ignored,
  // and the format stays as it was.
  if (newVal != 0 && newVal != 1) return S_OK;
  capture_.SetVideoFormat(newVal);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_ClientCount(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = Broadcaster() != nullptr ? Broadcaster()->LastClientCount() : 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_EventDetectionEnable(VARIANT_BOOL* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = ToVariantBool(pump_.WithStages([](PipelineStages& s) { return s.eventDetectionEnable; }));
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_EventDetectionEnable(VARIANT_BOOL newVal) try {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& stages) {
    stages.eventDetectionEnable = newVal != 0;
    // The next counted frame reports its count, whatever it is.
    stages.lastEventCount = -1;
  });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_EventDetectionLevel(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.WithStages([](PipelineStages& s) { return s.detector.EventDetectionLevel(); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_EventDetectionLevel(LONG newVal) try {
  RETURN_IF_WRONG_THREAD();
  // The value goes to the detector as it came; no range is tested in the control.
  pump_.WithStages([&](PipelineStages& s) { s.detector.SetEventDetectionLevel(newVal); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_EventDetectionMinSquare(LONG* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.WithStages([](PipelineStages& s) { return s.detector.EventDetectionMinSquare(); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_EventDetectionMinSquare(LONG newVal) try {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& s) { s.detector.SetEventDetectionMinSquare(newVal); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_EventColor(OLE_COLOR* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.WithStages([](PipelineStages& s) { return s.regions.EventColor(); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_EventColor(OLE_COLOR newVal) try {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& s) { s.regions.SetEventColor(newVal); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_Gamma(DOUBLE* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = pump_.WithStages([](PipelineStages& s) { return s.decorator.Gamma(); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_Gamma(DOUBLE newVal) try {
  RETURN_IF_WRONG_THREAD();
  pump_.WithStages([&](PipelineStages& s) { s.decorator.SetGamma(newVal); });
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::get_ZoomToFit(VARIANT_BOOL* pVal) try {
  RETURN_IF_WRONG_THREAD();
  if (pVal == nullptr) return E_POINTER;
  *pVal = ToVariantBool(display_.ZoomToFit());
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::put_ZoomToFit(VARIANT_BOOL newVal) try {
  RETURN_IF_WRONG_THREAD();
  display_.SetZoomToFit(newVal != 0);
  // The setting changes where the picture lies in the window, so a running preview has the old
  // contents cleared. Without a preview there is no live picture to place anew.
  if (capture_.PreviewRunning()) display_.Clear(nullptr);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

}  // namespace kestrova

// ---------------------------------------------------------------------------
// Siting: IOleObject, IOleInPlaceObject, IViewObject.

namespace kestrova {

namespace {
// HIMETRIC is hundredths of a millimetre; the platform's screens have 96
// pixels to the inch.
constexpr LONG PixelsToHimetric(LONG pixels) { return pixels * 2540 / 96; }
}  // namespace

HRESULT VideoCaptureControl::SetClientSite(IOleClientSite* pClientSite) try {
  RETURN_IF_WRONG_THREAD();
  // The new site is referenced before the old one is released. If a container sets the same site
  // again, releasing first could drop its last reference while it is still needed. Null lets go of
  // the site.
  if (pClientSite != nullptr) pClientSite->AddRef();
  if (clientSite_ != nullptr) clientSite_->Release();
  clientSite_ = pClientSite;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetClientSite(IOleClientSite** ppClientSite) try {
  RETURN_IF_WRONG_THREAD();
  if (ppClientSite == nullptr) return E_POINTER;
  *ppClientSite = clientSite_;
  // The caller gets a reference of its own. With no site set the answer is null with S_OK.
  if (clientSite_ != nullptr) clientSite_->AddRef();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::SetHostNames(const OLECHAR*, const OLECHAR*) try {
  RETURN_IF_WRONG_THREAD();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Close(DWORD) try {
  RETURN_IF_WRONG_THREAD();
  // Closing takes the window down and nothing more. The option to save is ignored, and the client
  // site and the sinks stay held until they are replaced or the control ends.
  return InPlaceDeactivate();
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::SetMoniker(DWORD, IMoniker*) try {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetMoniker(DWORD, DWORD, IMoniker** ppmk) try {
  RETURN_IF_WRONG_THREAD();
  // COM expects an out pointer to be null after a failure, so that a caller who releases it
  // regardless does no harm. The other members here that answer without an object do the same.
  if (ppmk != nullptr) *ppmk = nullptr;
  return E_NOTIMPL;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::InitFromData(IDataObject*, BOOL, DWORD) try {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetClipboardData(DWORD, IDataObject** ppDataObject) try {
  RETURN_IF_WRONG_THREAD();
  if (ppDataObject != nullptr) *ppDataObject = nullptr;
  return E_NOTIMPL;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::DoVerb(LONG iVerb, MSG*, IOleClientSite* pActiveSite, LONG,
                                    HWND hwndParent, const RECT* lprcPosRect) try {
  RETURN_IF_WRONG_THREAD();
  // The four accepted verbs have the same effect: they make the window, or move it if it exists.
  // There is no separate state for a control that is active in its user interface.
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
    // CanInPlaceActivate says no with S_FALSE, which is a success code, so the answer is compared
    // with S_OK itself. The in-place site was obtained from QueryInterface and must be released on
    // this early way out too.
    if (inPlace->CanInPlaceActivate() != S_OK) {
      inPlace->Release();
      return E_FAIL;
    }
    // What the verb brought has precedence; the site is asked only for the part that is missing.
    // If neither gives a rectangle, the zeroed one is used.
    if (hwndParent == nullptr) inPlace->GetWindow(&hwndParent);
    if (lprcPosRect == nullptr) {
      IOleInPlaceFrame* frame = nullptr;
      IOleInPlaceUIWindow* document = nullptr;
      RECT clip{};
      if (inPlace->GetWindowContext(&frame, &document, &rect, &clip, nullptr) == S_OK) {
        // GetWindowContext hands out the frame and the document with a reference each. The control
        // uses neither, so both are given back at once.
        if (frame != nullptr) reinterpret_cast<IUnknown*>(frame)->Release();
        if (document != nullptr) reinterpret_cast<IUnknown*>(document)->Release();
      }
    }
    inPlace->OnInPlaceActivate();
  }
  // Without a parent no attempt is made, because CreateControlWindow would then make a popup,
  // which is not what activation in a container means. The container has already been told of the
  // activation, so a failure is followed by OnInPlaceDeactivate to keep its view in step.
  const HWND created = hwndParent != nullptr ? CreateControlWindow(hwndParent, rect) : nullptr;
  if (created == nullptr && inPlace != nullptr) inPlace->OnInPlaceDeactivate();
  if (inPlace != nullptr) inPlace->Release();
  return created != nullptr ? S_OK : E_FAIL;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::EnumVerbs(IEnumOLEVERB** ppEnumOleVerb) try {
  RETURN_IF_WRONG_THREAD();
  if (ppEnumOleVerb != nullptr) *ppEnumOleVerb = nullptr;
  return OLE_S_USEREG;  // the class registers no verbs of its own
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Update() try {
  RETURN_IF_WRONG_THREAD();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::IsUpToDate() try {
  RETURN_IF_WRONG_THREAD();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetUserClassID(CLSID* pClsid) try {
  RETURN_IF_WRONG_THREAD();
  if (pClsid == nullptr) return E_POINTER;
  *pClsid = CLSID_VideoCapture;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetUserType(DWORD, OLECHAR** pszUserType) try {
  RETURN_IF_WRONG_THREAD();
  if (pszUserType != nullptr) *pszUserType = nullptr;
  return OLE_S_USEREG;  // "VideoCapture Class", under the class's key
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::SetExtent(DWORD dwDrawAspect, SIZEL* psizel) try {
  RETURN_IF_WRONG_THREAD();
  if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (psizel == nullptr) return E_POINTER;
  // The saved state holds the extent as two words that a load reads back
  // only up to 0x7FFFFFFF: a negative size could be saved but never loaded.
  if (psizel->cx < 0 || psizel->cy < 0) return E_INVALIDARG;
  // The control is marked as changed only if the size really differs, so a container that sets the
  // same extent again causes no needless save.
  if (psizel->cx != extent_.cx || psizel->cy != extent_.cy) dirty_ = true;
  extent_ = *psizel;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetExtent(DWORD dwDrawAspect, SIZEL* psizel) try {
  RETURN_IF_WRONG_THREAD();
  if (psizel == nullptr) return E_POINTER;
  if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  *psizel = extent_;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Advise(IAdviseSink* pAdvSink, DWORD* pdwConnection) try {
  RETURN_IF_WRONG_THREAD();
  if (pdwConnection == nullptr) return E_POINTER;
  *pdwConnection = 0;
  if (pAdvSink == nullptr) return E_INVALIDARG;
  // Held, and let go at Unadvise or the end: the control saves nothing and
  // renames nothing, so it has nothing to tell them.
  auto* sink = reinterpret_cast<IUnknown*>(pAdvSink);
  sink->AddRef();
  // The reference is taken before the sink is stored. If the list cannot grow, no slot will ever
  // release it, so it is given back here before the exception goes on to the macro.
  try {
    objectAdvises_.push_back(sink);
  } catch (...) {
    sink->Release();
    throw;
  }
  *pdwConnection = static_cast<DWORD>(objectAdvises_.size());
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Unadvise(DWORD dwConnection) try {
  RETURN_IF_WRONG_THREAD();
  // A connection number is the slot's index plus one, so 0 is never valid. Slots are emptied and
  // not erased, which keeps the other numbers true: after 1, 2 and 3 are handed out and 2 is
  // ended, 3 still means index 2, and the next Advise gives 4. An empty slot means the connection
  // was already ended.
  if (dwConnection == 0 || dwConnection > objectAdvises_.size() ||
      objectAdvises_[dwConnection - 1] == nullptr)
    return OLE_E_NOCONNECTION;
  IUnknown* sink = objectAdvises_[dwConnection - 1];
  // The slot is emptied before the release, because Release may run host code that calls back in;
  // it must not find a sink that is about to go.
  objectAdvises_[dwConnection - 1] = nullptr;
  sink->Release();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::EnumAdvise(IEnumSTATDATA** ppenumAdvise) try {
  RETURN_IF_WRONG_THREAD();
  if (ppenumAdvise != nullptr) *ppenumAdvise = nullptr;
  return E_NOTIMPL;  // the holder is not enumerable
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetMiscStatus(DWORD, DWORD* pdwStatus) try {
  RETURN_IF_WRONG_THREAD();
  if (pdwStatus == nullptr) return E_POINTER;
  *pdwStatus = kMiscStatus;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::SetColorScheme(LOGPALETTE*) try {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetWindow(HWND* phwnd) try {
  RETURN_IF_WRONG_THREAD();
  if (phwnd == nullptr) return E_POINTER;
  *phwnd = controlWindow_;
  // An inactive control has no window: the handle is null and the call fails, by which a container
  // can tell the two states apart.
  return controlWindow_ != nullptr ? S_OK : E_FAIL;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::ContextSensitiveHelp(BOOL) try {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::InPlaceDeactivate() try {
  RETURN_IF_WRONG_THREAD();
  // Calling this for an inactive control is harmless, so Close can call it without a test of its
  // own.
  if (controlWindow_ == nullptr) return S_OK;
  // The window's WM_DESTROY stops what it ran.
  DestroyWindow(controlWindow_);
  // The site is told after the window is gone; by now WM_NCDESTROY has cleared controlWindow_. The
  // in-place interface is asked for anew and released after the one call, since the control does
  // not keep it.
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
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::UIDeactivate() try {
  RETURN_IF_WRONG_THREAD();
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::SetObjectRects(const RECT* lprcPosRect, const RECT*) try {
  RETURN_IF_WRONG_THREAD();
  // Only the position rectangle is used; the clipping rectangle is not looked at. A width or
  // height of zero is accepted, a negative one is refused before anything changes.
  if (lprcPosRect == nullptr) return E_POINTER;
  const LONG width = lprcPosRect->right - lprcPosRect->left;
  const LONG height = lprcPosRect->bottom - lprcPosRect->top;
  if (width < 0 || height < 0) return E_INVALIDARG;
  // 96 pixels make 2540 units, one inch. The division drops the fraction: 320 pixels give 812800 /
  // 96, which is 8466.
  const SIZEL extent{PixelsToHimetric(width), PixelsToHimetric(height)};
  if (extent.cx != extent_.cx || extent.cy != extent_.cy) dirty_ = true;
  extent_ = extent;
  // The extent has been recorded by now, so a control without a window still remembers the size.
  // With a window, the move brings a WM_SIZE, and OnSize acts on that only if it is the first.
  if (controlWindow_ == nullptr) return S_OK;
  MoveWindow(controlWindow_, lprcPosRect->left, lprcPosRect->top, width, height, TRUE);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::ReactivateAndUndo() try {
  RETURN_IF_WRONG_THREAD();
  return E_NOTIMPL;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Draw(DWORD dwDrawAspect, LONG, void*, DVTARGETDEVICE*, HDC,
                                  HDC hdcDraw, const RECTL* lprcBounds, const RECTL*,
                                  ContinueCallback, uintptr_t) try {
  RETURN_IF_WRONG_THREAD();
  if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (hdcDraw == nullptr) return E_INVALIDARG;
  // Into the bounds given: the current still, or the background while
  // there is no picture. Without bounds, the container's paint path.
  if (lprcBounds == nullptr) return OnDraw(hdcDraw);
  const RECT bounds = *lprcBounds;
  // An empty or reversed rectangle has no area to draw in. It is refused before the stills code is
  // asked to scale a picture into it.
  if (bounds.right <= bounds.left || bounds.bottom <= bounds.top) return E_INVALIDARG;
  if (!stills_.Draw(StillStream(), hdcDraw, bounds)) display_.FillBackground(hdcDraw, bounds);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC,
                                         LOGPALETTE** ppColorSet) try {
  RETURN_IF_WRONG_THREAD();
  if (ppColorSet == nullptr) return E_POINTER;
  *ppColorSet = nullptr;
  return S_FALSE;  // true colour: no palette
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Freeze(DWORD dwDrawAspect, LONG, void*, DWORD* pdwFreeze) try {
  RETURN_IF_WRONG_THREAD();
  if (pdwFreeze == nullptr) return E_POINTER;
  *pdwFreeze = 0;
  if (dwDrawAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  // The view always shows the newest picture; a freeze is acknowledged.
  *pdwFreeze = 1;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::Unfreeze(DWORD dwFreeze) try {
  RETURN_IF_WRONG_THREAD();
  // Freeze gives the same number, 1, at each call and keeps no record, so any call with 1 succeeds
  // here, also one without a Freeze before it.
  return dwFreeze == 1 ? S_OK : OLE_E_NOCONNECTION;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* pAdvSink) try {
  RETURN_IF_WRONG_THREAD();
  // Unlike Advise, this holds a single sink, and a new one replaces the old. It is referenced
  // before the old one is released, in case both are the same. With a null sink the aspects and
  // flags go back to 0, so that GetAdvise does not report those of a sink that has left.
  auto* sink = reinterpret_cast<IUnknown*>(pAdvSink);
  if (sink != nullptr) sink->AddRef();
  if (viewAdvise_ != nullptr) viewAdvise_->Release();
  viewAdvise_ = sink;
  viewAdviseAspects_ = sink != nullptr ? aspects : 0;
  viewAdviseFlags_ = sink != nullptr ? advf : 0;
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::GetAdvise(DWORD* pAspects, DWORD* pAdvf, IAdviseSink** ppAdvSink) try {
  RETURN_IF_WRONG_THREAD();
  // Each of the three results is optional, so a caller may ask for just one. A sink that is
  // returned carries a reference for the caller.
  if (pAspects != nullptr) *pAspects = viewAdviseAspects_;
  if (pAdvf != nullptr) *pAdvf = viewAdviseFlags_;
  if (ppAdvSink != nullptr) {
    if (viewAdvise_ != nullptr) viewAdvise_->AddRef();
    *ppAdvSink = reinterpret_cast<IAdviseSink*>(viewAdvise_);
  }
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

HRESULT VideoCaptureControl::OnDraw(HDC hdc) try {
  // Reached from WM_PAINT and from a Draw without bounds. The context is handed on so that the
  // display paints into the one the caller holds; elsewhere Clear gets null, as those callers have
  // no context to give.
  display_.Clear(hdc);
  return S_OK;
}
KESTROVA_CATCH_RETURN_HRESULT()

}  // namespace kestrova
