/*
 * Lets a C caller create Automation objects, place them in windows, call their members and receive
 * their events. KpScriptInitialize claims the calling thread as host; from then on windows and
 * objects are created there, and an object remembers its thread. The KpScript calls answer an
 * HRESULT and leave a text and an argument index in thread-local state. Events travel from the
 * object's connection point through ScriptEventSink to the caller's callback, while KpScriptPump
 * delivers window messages. BusyScope counts the calls under way, so that releases asked for
 * inside one wait for its end. The KpVariant functions convert values and leave the error state
 * alone.
 */
#include "platform/script/ScriptHost.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capwindow/SimulatedDevices.h"
#include "platform/com/Activation.h"
#include "platform/com/Automation.h"
#include "platform/com/CaughtException.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Interfaces.h"
#include "platform/com/OleControl.h"
#include "platform/com/Registry.h"
#include "platform/com/TypeInfo.h"
#include "platform/win/Presenter.h"
#include "platform/win/Win.h"

namespace {

// Also the mark by which IsScriptWindow recognises windows whose user data belongs to this code.
constexpr const char* kWindowClass = "KestrovaScriptHost";
// The error text in KpScriptCreateWindow spells this number out, so the two must change together.
constexpr int32_t kMaxWindowSide = 16384;
// The read-only bit of VARDESC::wVarFlags; KpScriptGetMember offers no put for a variable that has
// it.
constexpr WORD kVarFlagReadOnly = 0x1;
// What a pump of 0 milliseconds handles at most, so that a window that
// posts itself a message for each one it handles cannot hold it forever.
constexpr size_t kMaxMessagesAtOnce = 100000;

// One record per thread: a failure on one thread is neither seen nor overwritten by another, so
// the caller must ask for the text on the thread that made the call.
thread_local std::string lastError;
// Position in the caller's argument order, from 0; -1 when the failure concerns no particular
// argument.
thread_local int32_t lastArgument = -1;

// 0 until KpScriptInitialize claims it. The first thread to do so keeps it, as nothing here sets
// it back.
std::atomic<DWORD> hostThread{0};

void ClearError() noexcept {
  lastError.clear();
  lastArgument = -1;
}

// Records the failure and hands hr back, so that callers can write return Fail(...). Storing the
// text may need memory; if that fails the description is empty, but the code still reaches the
// caller.
HRESULT Fail(HRESULT hr, std::string_view text, int32_t argument = -1) noexcept {
  try {
    lastError.assign(text);
  } catch (...) {
    lastError.clear();
  }
  lastArgument = argument;
  return hr;
}

// Called inside a catch block: the exception in flight becomes the answer.
HRESULT FailCaught(const char* where) noexcept {
  // Must stay first: it looks at the exception in flight, and the text below depends on its
  // answer.
  const HRESULT hr = kp::HResultFromCaughtException();
  // Building the text can itself run out of memory, above all when that was the first failure; the
  // answer is then the code without a text.
  try {
    lastError =
        std::string(where) + (hr == E_OUTOFMEMORY ? ": out of memory" : ": an unexpected failure");
  } catch (...) {
    lastError.clear();
  }
  lastArgument = -1;
  return hr;
}

// Eight digits with leading zeros, as HRESULTs are usually written: E_FAIL gives 0x80004005. That
// is ten characters and the terminator, within the 16 of the buffer.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// Before any thread has claimed the role every thread passes, so creating windows or objects does
// not strictly require KpScriptInitialize; afterwards the claiming thread alone passes.
bool OnHostThread() {
  const DWORD host = hostThread.load(std::memory_order_acquire);
  return host == 0 || host == GetCurrentThreadId();
}

HRESULT WrongThread() {
  return Fail(RPC_E_WRONG_THREAD, "called from a thread other than the scripting host's");
}

// QueryInterface and CoCreateInstance store an untyped pointer; this lets them fill a ComPtr,
// which then releases what they stored.
template <class Interface>
void** OutVoid(kp::ComPtr<Interface>& pointer) {
  return reinterpret_cast<void**>(pointer.GetAddressOf());
}

// The event sink: an IDispatch answering for one source interface that
// hands each event to the host's callback. Detached when its connection
// ends, so that a call arriving afterwards reaches nobody.
class ScriptEventSink final : public IDispatch {
 public:
  ScriptEventSink(const IID& source, KpScriptEventCallback callback, void* context)
      : source_(source), callback_(callback), context_(context) {}

  // Atomic, because the object may raise an event on another thread than the one ending the
  // connection. The sink itself lives on for as long as the object holds a reference to it.
  void Detach() { callback_.store(nullptr, std::memory_order_release); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    // The source interface is answered too, since a connection point commonly asks the sink for
    // exactly that interface in Advise. As a dispatch interface it has the same methods as
    // IDispatch, so the one pointer serves all three.
    if (iid != IID_IUnknown && iid != IID_IDispatch && iid != source_) return E_NOINTERFACE;
    AddRef();
    *ppv = static_cast<IDispatch*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override {
    return refs_.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    // Acquire and release ordering makes what other threads wrote to the sink visible to the
    // thread that deletes it.
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    // Answers that there is no type information; events come by DISPID through Invoke, so
    // GetTypeInfo and GetIDsOfNames are left unimplemented.
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info != nullptr) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params,
                                   VARIANT* result, EXCEPINFO*, UINT*) override try {
    // Events give no value back: the result is set to VT_EMPTY and the callback does not get to
    // see it.
    if (result != nullptr) VariantInit(result);
    const KpScriptEventCallback callback = callback_.load(std::memory_order_acquire);
    // A detached sink answers success, so that the object raising the event does not take the
    // ended connection for a failure.
    if (callback == nullptr) return S_OK;
    const UINT count = params != nullptr && params->rgvarg != nullptr ? params->cArgs : 0;
    // By value: a reference argument is read through, so the callback
    // sees plain values that live as long as the call.
    std::vector<VARIANT> args(count);
    // The order is kept as it arrives in DISPPARAMS, last argument first, so the callback finds
    // the event's first argument at index count - 1.
    for (UINT i = 0; i < count; ++i) {
      VariantInit(&args[i]);
      const VARIANT& arg = params->rgvarg[i];
      if ((arg.vt & VT_BYREF) != 0) {
        // Converting to the same type without the VT_BYREF bit reads through the pointer: VT_BYREF
        // | VT_I4 becomes a plain VT_I4. An argument that cannot be converted or copied arrives as
        // VT_EMPTY and still takes its place, so the positions of the others stay right.
        if (FAILED(VariantChangeType(&args[i], &arg, 0, static_cast<VARTYPE>(arg.vt & ~VT_BYREF))))
          VariantInit(&args[i]);
      } else if (FAILED(VariantCopy(&args[i], &arg))) {
        VariantInit(&args[i]);
      }
    }
    callback(context_, dispid, args.empty() ? nullptr : args.data(), count);
    // The copies belong to the sink and end here; a callback that wants to keep a string or an
    // object must take its own copy or reference before it returns.
    for (VARIANT& arg : args) VariantClear(&arg);
    return S_OK;
  } catch (...) {
    return kp::HResultFromCaughtException();
  }

 private:
  // Private, so that a sink cannot be deleted or put on the stack by other code; Release does the
  // deleting.
  ~ScriptEventSink() = default;

  // Starts at 1 for the creator. KpScriptConnectEvents passes that reference on to the Connection,
  // and EndConnection gives it up.
  std::atomic<ULONG> refs_{1};
  IID source_;
  std::atomic<KpScriptEventCallback> callback_;
  void* context_;
};

// One live event connection. It owns a reference to the point and one to the sink, and both end in
// EndConnection; copying the struct does not add references, so just one copy may be ended.
struct Connection {
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  ScriptEventSink* sink = nullptr;
};

// Both pointers must be set. The sink is detached even when Unadvise fails, so the script hears
// nothing more although the object may still hold the sink. The caller must drop its record, as
// the references are gone in either case.
HRESULT EndConnection(Connection& connection) {
  const HRESULT hr = connection.point->Unadvise(connection.cookie);
  connection.sink->Detach();
  connection.point->Release();
  connection.sink->Release();
  return hr;
}

LRESULT ScriptWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

bool IsScriptWindow(HWND window) {
  char name[64] = {};
  return GetClassName(window, name, sizeof name) > 0 && std::strcmp(name, kWindowClass) == 0;
}

bool RegisterScriptWindowClass() {
  // Runs once, on the first call; later calls get the same answer, a failure included, as
  // registering one class name twice would fail.
  static const bool registered = [] {
    WNDCLASS wc{};
    wc.lpfnWndProc = &ScriptWindowProc;
    wc.lpszClassName = kWindowClass;
    return RegisterClass(&wc) != 0;
  }();
  return registered;
}

// On success the caller owns a reference to the coclass description. Success without a pointer is
// turned into a failure, so callers need to test the HRESULT alone.
HRESULT ClassInfoOf(IDispatch* dispatch, ITypeInfo** coclass) {
  kp::ComPtr<IProvideClassInfo> provider;
  HRESULT hr = dispatch->QueryInterface(IID_IProvideClassInfo, OutVoid(provider));
  if (FAILED(hr) || provider.Get() == nullptr)
    return Fail(hr == S_OK ? E_NOINTERFACE : hr, "the object does not describe its class");
  hr = provider->GetClassInfo(coclass);
  if (FAILED(hr) || *coclass == nullptr)
    return Fail(FAILED(hr) ? hr : E_UNEXPECTED, "the object's class information failed");
  return S_OK;
}

// The default source interface of a class, from its coclass description.
HRESULT DefaultSourceOf(ITypeInfo* coclass, ITypeInfo** source) {
  TYPEATTR* attributes = nullptr;
  HRESULT hr = coclass->GetTypeAttr(&attributes);
  if (FAILED(hr) || attributes == nullptr)
    return Fail(FAILED(hr) ? hr : E_UNEXPECTED, "no class attributes");
  // Copied out because the attributes are given back before the loop; they must not be read after
  // ReleaseTypeAttr.
  const WORD count = attributes->cImplTypes;
  coclass->ReleaseTypeAttr(attributes);
  for (UINT i = 0; i < count; ++i) {
    INT flags = 0;
    if (FAILED(coclass->GetImplTypeFlags(i, &flags))) continue;
    constexpr INT wanted = IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE;
    // Both bits are needed. A class's default incoming interface has just IMPLTYPEFLAG_FDEFAULT
    // (1) and its further event interfaces just IMPLTYPEFLAG_FSOURCE (2); the one wanted here has
    // 3. Entries that cannot be read are passed over, so one bad entry does not hide a good one.
    if ((flags & wanted) != wanted) continue;
    HREFTYPE reference = 0;
    if (FAILED(coclass->GetRefTypeOfImplType(i, &reference))) continue;
    hr = coclass->GetRefTypeInfo(reference, source);
    if (SUCCEEDED(hr) && *source != nullptr) return S_OK;
  }
  return Fail(CONNECT_E_NOCONNECTION, "the object's class has no default source interface");
}

}  // namespace

// What a caller holds for one object. The struct owns its references, and ReleaseNow is where they
// and the struct itself end.
struct KpScriptObject {
  IDispatch* dispatch = nullptr;
  // Set after in-place activation has succeeded; null means not sited, and ReleaseNow then leaves
  // out the closing steps.
  IOleObject* site = nullptr;
  // Not owned: the window may be destroyed before the object, which is why ReleaseNow asks
  // IsWindow first.
  HWND window = nullptr;
  // The creating thread. Siting, releasing, connecting and disconnecting are refused on any other.
  DWORD thread = 0;
  std::vector<Connection> connections;
};

namespace {

// Objects and windows are taken down only when no call into an object runs
// on this thread: a handler that closes its control from inside one of the
// control's own events (fired inside Invoke, DoVerb or a dispatched
// message) would otherwise free it under its own feet. While such a call
// runs, a release detaches the object's sinks at once (no further callback
// reaches the script) and the rest waits until the outermost call returns.
thread_local int busyDepth = 0;
// Requests made while busyDepth is above 0, carried out in order of arrival. They are per thread
// like the depth, since windows and objects are tied to their thread.
thread_local std::vector<KpScriptObject*> deferredObjects;
thread_local std::vector<HWND> deferredWindows;

HRESULT ReleaseNow(KpScriptObject* object);

void FlushDeferred() {
  // Keeps the depth above 0 while things are taken down: a handler that runs meanwhile and
  // releases something more adds it to the lists, and this loop picks it up instead of recursing.
  ++busyDepth;
  while (!deferredObjects.empty() || !deferredWindows.empty()) {
    // Objects go before windows, so that a control closes while the window it sits in still
    // exists. The check is repeated each round, because destroying a window may have queued
    // another object.
    if (!deferredObjects.empty()) {
      KpScriptObject* object = deferredObjects.front();
      // Taken off the list before the release, as the release can run code that adds to the same
      // list.
      deferredObjects.erase(deferredObjects.begin());
      ReleaseNow(object);
    } else {
      const HWND window = deferredWindows.front();
      deferredWindows.erase(deferredWindows.begin());
      // The window may be gone already, for instance destroyed together with its parent.
      if (IsWindow(window)) DestroyWindow(window);
    }
  }
  --busyDepth;
}

// Marks a call into object code on this thread for its lifetime; the end of
// the outermost one carries out what was deferred meanwhile.
class BusyScope {
 public:
  BusyScope() { ++busyDepth; }
  ~BusyScope() {
    // With nested scopes just the outermost reaches 0. An event handler that invokes a method and
    // returns therefore frees nothing while the event itself is still running.
    if (--busyDepth == 0 && (!deferredObjects.empty() || !deferredWindows.empty())) {
      try {
        FlushDeferred();
      } catch (...) {
        // An exception must not leave a destructor. FlushDeferred has raised the depth and not
        // lowered it again when it throws; without this reset every later release would be
        // deferred for good.
        busyDepth = 0;
      }
    }
  }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;
};

// Takes the object apart and frees it; the pointer is dead afterwards. Connections end first, so
// that closing the control raises no events into the script. A failing Unadvise does not stop the
// rest, and the first such failure is the answer.
HRESULT ReleaseNow(KpScriptObject* object) {
  HRESULT answer = S_OK;
  for (Connection& connection : object->connections) {
    const HRESULT hr = EndConnection(connection);
    if (FAILED(hr) && SUCCEEDED(answer)) answer = hr;
  }
  object->connections.clear();
  if (object->site != nullptr) {
    // Cleared before Close, so that a WM_SIZE sent while closing does not reach an object that is
    // going away. The comparison spares the pointer of another object sited later in the same
    // window.
    if (object->window != nullptr && IsWindow(object->window) &&
        GetWindowLongPtr(object->window, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(object))
      SetWindowLongPtr(object->window, GWLP_USERDATA, 0);
    object->site->Close(OLECLOSE_NOSAVE);
    object->site->SetClientSite(nullptr);
    object->site->Release();
    object->site = nullptr;
  }
  if (object->dispatch != nullptr) object->dispatch->Release();
  delete object;
  return answer;
}

LRESULT ScriptWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SIZE) {
    // The container keeps its object as large as the window.
    auto* object = reinterpret_cast<KpScriptObject*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    // Null before an object is sited and after its release; sizes arriving then go to the default
    // handling alone.
    if (object != nullptr && object->site != nullptr) {
      IOleInPlaceObject* inPlace = nullptr;
      if (object->site->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace)) ==
              S_OK &&
          inPlace != nullptr) {
        // The low word of lParam is the new client width, the high word the height: 0x01E00280
        // gives 640 by 480. Position and clip rectangle are the same, so the object fills the
        // client area.
        const RECT rect{0, 0, static_cast<LONG>(LOWORD(static_cast<uintptr_t>(lParam))),
                        static_cast<LONG>(HIWORD(static_cast<uintptr_t>(lParam)))};
        inPlace->SetObjectRects(&rect, &rect);
        inPlace->Release();
      }
    }
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

// Does nothing: the timer message that leads here has already done its work by ending WaitMessage
// in KpScriptPump.
void WakeLoop(HWND, UINT, UINT_PTR, DWORD) {}

// Reads the struct, so the pointer must be null or an object that has not been released yet.
bool ValidObject(const KpScriptObject* object) {
  return object != nullptr && object->dispatch != nullptr;
}

}  // namespace

extern "C" {

// KpScriptInvoke steps through its arguments by this size, so a caller that lays out VARIANTs
// itself can compare its own size with it first.
KP_API uint32_t KpScriptVariantSize() { return static_cast<uint32_t>(sizeof(VARIANT)); }

// Points into the thread's record: copy the text before the next KpScript call on this thread, as
// most of them begin by clearing it. Empty when nothing failed or the failure brought no text.
KP_API const char* KpScriptErrorDescription() { return lastError.c_str(); }

KP_API int32_t KpScriptErrorArgument() { return lastArgument; }

// The try around the whole body is the pattern of these entry points: a C++ exception must not
// cross into a C caller, so it becomes an HRESULT with a text.
KP_API int32_t KpScriptSetRegistryPath(const char* path) try {
  ClearError();
  KpSetRegistryPath(path);
  return S_OK;
} catch (...) {
  return FailCaught("setting the registry path");
}

KP_API int32_t KpScriptInstallSimulatedDevices(const char* spec) try {
  ClearError();
  std::string why;
  const HRESULT hr = kp::InstallSimulatedDevices(spec, &why);
  // A success code is handed on as it came, so callers should test for failure and not for S_OK.
  return FAILED(hr) ? Fail(hr, "the simulated devices were refused: " + why) : hr;
} catch (...) {
  return FailCaught("installing simulated devices");
}

KP_API int32_t KpScriptInitialize(int32_t presenter, const char* display) try {
  ClearError();
  if (presenter != KP_SCRIPT_PRESENTER_HEADLESS && presenter != KP_SCRIPT_PRESENTER_X11)
    return Fail(E_INVALIDARG, "unknown presenter " + std::to_string(presenter));
  const DWORD self = GetCurrentThreadId();
  DWORD expected = 0;
  // The first caller swaps 0 for its own id. When the swap fails, expected holds the present host,
  // so a repeated call from that same thread goes through and another thread is refused.
  if (!hostThread.compare_exchange_strong(expected, self) && expected != self) return WrongThread();
  MSG msg;
  PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the queue exists from here
  // A presenter that is running already is kept and display is then not looked at, so the call can
  // be repeated.
  if (presenter == KP_SCRIPT_PRESENTER_X11 && !KpX11PresenterRunning() &&
      !KpUseX11Presenter(display)) {
    // Names the display that was tried: the argument, or DISPLAY when the argument is null.
    const char* name = display != nullptr ? display : std::getenv("DISPLAY");
    return Fail(KP_SCRIPT_E_NODISPLAY, name != nullptr && *name != '\0'
                                           ? std::string("cannot open the X display ") + name
                                           : std::string("no X display: DISPLAY is not set"));
  }
  return S_OK;
} catch (...) {
  return FailCaught("initialising the host thread");
}

KP_API int32_t KpScriptCreateWindow(uint64_t parentXWindow, int32_t width, int32_t height,
                                    int32_t visible, void** window) try {
  ClearError();
  if (window == nullptr) return Fail(E_POINTER, "no place for the window");
  *window = nullptr;
  if (!OnHostThread()) return WrongThread();
  // With a parent, one side of 0 is enough to follow the parent's size: 640 by 0 is passed on as 0
  // by 0. Without a parent both sides must be 1 to 16384.
  const bool follow = parentXWindow != 0 && (width == 0 || height == 0);
  if (!follow && (width < 1 || height < 1 || width > kMaxWindowSide || height > kMaxWindowSide))
    return Fail(E_INVALIDARG, "a window size is 1 to 16384 pixels a side, not " +
                                  std::to_string(width) + "x" + std::to_string(height));
  HWND made = nullptr;
  if (parentXWindow != 0) {
    if (!KpX11PresenterRunning())
      return Fail(KP_SCRIPT_E_NODISPLAY, "embedding in an X window needs the X11 presenter");
    // Where unsigned long has 32 bits, the cast below would cut a larger id down to that of some
    // other window.
    if (parentXWindow > ULONG_MAX)
      return Fail(KP_SCRIPT_E_NOXWINDOW, "no X window " + std::to_string(parentXWindow));
    made = KpCreateHostWindow(static_cast<unsigned long>(parentXWindow), 0, 0, follow ? 0 : width,
                              follow ? 0 : height);
    if (made == nullptr) {
      char id[32];
      std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(parentXWindow));
      return Fail(KP_SCRIPT_E_NOXWINDOW,
                  std::string("there is no X window ") + id + " on the display");
    }
    // The window learns the parent's size from the display; an object
    // sited before that would place itself in a window of no size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    RECT size{};
    // Waits until both sides are above 1 pixel, pumping in slices of 20 ms so that the thread's
    // messages are handled meanwhile. Running out of the three seconds is no failure; the window
    // is returned with the size it has.
    while (std::chrono::steady_clock::now() < deadline && GetClientRect(made, &size) &&
           (size.right <= 1 || size.bottom <= 1)) {
      KpScriptPump(20);
    }
  } else {
    if (!RegisterScriptWindowClass()) return Fail(E_UNEXPECTED, "cannot register the window class");
    // The visible argument counts just here, for a top-level window; an embedded window is created
    // without it.
    const DWORD style = WS_OVERLAPPEDWINDOW | (visible != 0 ? WS_VISIBLE : 0);
    made = CreateWindowEx(0, kWindowClass, "Kestrova", style, 0, 0, width, height, nullptr, 0,
                          nullptr, nullptr);
    if (made == nullptr) return Fail(E_FAIL, "cannot create a window");
  }
  *window = made;
  return S_OK;
} catch (...) {
  return FailCaught("creating a window");
}

KP_API int32_t KpScriptDestroyWindow(void* window) try {
  ClearError();
  if (!OnHostThread()) return WrongThread();
  auto* hwnd = static_cast<HWND>(window);
  if (hwnd == nullptr || !IsWindow(hwnd)) return Fail(E_INVALIDARG, "no such window");
  // Inside a call into an object the window is noted and S_OK answered at once, so the window
  // still exists when this returns. Noting it once is enough, however often a handler asks.
  if (busyDepth > 0) {
    if (std::find(deferredWindows.begin(), deferredWindows.end(), hwnd) == deferredWindows.end())
      deferredWindows.push_back(hwnd);
    return S_OK;
  }
  // Destroying a window sends messages, and their handlers may release objects; the scope holds
  // those releases back until DestroyWindow has returned.
  BusyScope busy;
  if (!DestroyWindow(hwnd)) return Fail(E_FAIL, "the window could not be destroyed");
  return S_OK;
} catch (...) {
  return FailCaught("destroying a window");
}

// Takes a braced CLSID or a ProgID, told apart by the first character. The object handed out
// belongs to the caller, who ends it with KpScriptReleaseObject.
KP_API int32_t KpScriptCreateObject(const char* progIdOrClsid, KpScriptObject** object) try {
  ClearError();
  if (object == nullptr) return Fail(E_POINTER, "no place for the object");
  *object = nullptr;
  if (progIdOrClsid == nullptr) return Fail(E_POINTER, "no ProgID");
  if (!OnHostThread()) return WrongThread();
  const std::string_view text(progIdOrClsid);
  const std::u16string name = kp::Utf8ToUtf16(text);
  CLSID clsid{};
  HRESULT hr = S_OK;
  if (!text.empty() && text.front() == '{') {
    hr = CLSIDFromString(name.c_str(), &clsid);
    if (FAILED(hr))
      return Fail(CO_E_CLASSSTRING, "\"" + std::string(text) + "\" is no braced CLSID");
  } else {
    // An empty text is refused without a lookup and gets the same code as an unknown ProgID.
    hr = text.empty() ? CO_E_CLASSSTRING : CLSIDFromProgID(name.c_str(), &clsid);
    if (FAILED(hr)) {
      return Fail(
          hr, hr == CO_E_CLASSSTRING
                  ? "\"" + std::string(text) + "\" is no registered ProgID (registry " +
                        KpRegistryPath() + ")"
                  : "looking up the ProgID \"" + std::string(text) + "\" failed (" + Hex(hr) + ")");
    }
  }
  kp::ComPtr<IDispatch> dispatch;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, OutVoid(dispatch));
  if (FAILED(hr) || dispatch.Get() == nullptr) {
    std::string why = "creating " + std::string(text) + " failed (" + Hex(hr) + ")";
    if (hr == REGDB_E_CLASSNOTREG)
      why = "the class " + kp::FormatGuid(clsid) + " is not registered";
    // The HRESULT alone seldom tells why a module did not load; any text from the activation code
    // is added to the description.
    const std::string loader = KpLastActivationError();
    if (!loader.empty()) why += ": " + loader;
    return Fail(FAILED(hr) ? hr : E_NOINTERFACE, why);
  }
  // Allocated while the ComPtr still owns the reference, so that a failed allocation releases the
  // new object instead of leaking it.
  auto* made = new KpScriptObject;
  made->dispatch = dispatch.Detach();
  made->thread = GetCurrentThreadId();
  *object = made;
  return S_OK;
} catch (...) {
  return FailCaught("creating an object");
}

// An object can be sited once. The window stays the caller's and should outlive the object's time
// in it; activation uses the client area as it is now, and later sizes come through
// ScriptWindowProc.
KP_API int32_t KpScriptSiteObject(KpScriptObject* object, void* window) try {
  ClearError();
  if (!ValidObject(object)) return Fail(E_POINTER, "no object");
  if (GetCurrentThreadId() != object->thread) return WrongThread();
  auto* hwnd = static_cast<HWND>(window);
  if (hwnd == nullptr || !IsWindow(hwnd)) return Fail(E_INVALIDARG, "no such window");
  if (object->site != nullptr) return Fail(E_UNEXPECTED, "the object is sited already");
  kp::ComPtr<IOleObject> site;
  HRESULT hr = object->dispatch->QueryInterface(IID_IOleObject, OutVoid(site));
  if (FAILED(hr) || site.Get() == nullptr)
    return Fail(FAILED(hr) ? hr : E_NOINTERFACE, "the object cannot be placed in a window");
  RECT client{};
  GetClientRect(hwnd, &client);
  {
    BusyScope busy;
    hr = site->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, hwnd, &client);
  }
  if (FAILED(hr)) return Fail(hr, "in-place activation failed (" + Hex(hr) + ")");
  // Kept after success alone: when activation fails the ComPtr releases the interface, the object
  // counts as not sited, and the caller may try again.
  object->site = site.Detach();
  object->window = hwnd;
  // User data of other window classes is not this code's to write. Of several objects sited in one
  // script window the last one holds the pointer and follows its size.
  if (IsScriptWindow(hwnd))
    SetWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(object));
  return S_OK;
} catch (...) {
  return FailCaught("siting an object");
}

KP_API int32_t KpScriptReleaseObject(KpScriptObject* object) try {
  ClearError();
  // Releasing nothing succeeds, so cleanup code need not test its pointer.
  if (object == nullptr) return S_OK;
  if (object->thread != 0 && GetCurrentThreadId() != object->thread) return WrongThread();
  // The S_OK here says the release was accepted; a failure when it is carried out later is not
  // reported. The caller must not use the pointer again in either case.
  if (busyDepth > 0) {
    for (Connection& connection : object->connections) connection.sink->Detach();
    deferredObjects.reserve(deferredObjects.size() + 1);
    deferredObjects.push_back(object);
    return S_OK;
  }
  BusyScope busy;
  return ReleaseNow(object);
} catch (...) {
  return FailCaught("releasing an object");
}

KP_API int32_t KpScriptGetMember(KpScriptObject* object, const char* name, int32_t* dispid,
                                 int32_t* kinds) try {
  ClearError();
  if (dispid != nullptr) *dispid = DISPID_UNKNOWN;
  if (kinds != nullptr) *kinds = 0;
  if (!ValidObject(object)) return Fail(E_POINTER, "no object");
  if (name == nullptr || dispid == nullptr || kinds == nullptr) return Fail(E_POINTER, "no name");
  const std::u16string wide = kp::Utf8ToUtf16(name);
  LPOLESTR names[] = {const_cast<LPOLESTR>(wide.c_str())};
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = object->dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) {
    return Fail(hr, hr == DISP_E_UNKNOWNNAME
                        ? "the object has no member named " + std::string(name)
                        : "looking up " + std::string(name) + " failed (" + Hex(hr) + ")");
  }
  *dispid = id;
  UINT infoCount = 0;
  kp::ComPtr<ITypeInfo> info;
  // Lacking type information is no failure: kinds stays 0, meaning that nothing is known about how
  // the member may be used.
  if (FAILED(object->dispatch->GetTypeInfoCount(&infoCount)) || infoCount == 0 ||
      FAILED(object->dispatch->GetTypeInfo(0, 0, info.GetAddressOf())) || info.Get() == nullptr)
    return S_OK;
  TYPEATTR* attributes = nullptr;
  if (FAILED(info->GetTypeAttr(&attributes)) || attributes == nullptr) return S_OK;
  const WORD functions = attributes->cFuncs;
  const WORD variables = attributes->cVars;
  info->ReleaseTypeAttr(attributes);
  int32_t found = 0;
  // A property that can be read and written has two descriptions with the same member id, so the
  // loop runs to the end and gathers the kinds.
  for (UINT i = 0; i < functions; ++i) {
    FUNCDESC* function = nullptr;
    if (FAILED(info->GetFuncDesc(i, &function)) || function == nullptr) continue;
    if (function->memid == id) {
      switch (function->invkind) {
        case INVOKE_FUNC: found |= KP_SCRIPT_MEMBER_METHOD; break;
        case INVOKE_PROPERTYGET: found |= KP_SCRIPT_MEMBER_PROPERTYGET; break;
        case INVOKE_PROPERTYPUT:
        case INVOKE_PROPERTYPUTREF: found |= KP_SCRIPT_MEMBER_PROPERTYPUT; break;
      }
    }
    info->ReleaseFuncDesc(function);
  }
  // Properties of a dispatch interface may be described as variables instead of functions; these
  // can be read, and written unless marked read-only.
  for (UINT i = 0; i < variables; ++i) {
    VARDESC* variable = nullptr;
    if (FAILED(info->GetVarDesc(i, &variable)) || variable == nullptr) continue;
    if (variable->memid == id) {
      found |= KP_SCRIPT_MEMBER_PROPERTYGET;
      if ((variable->wVarFlags & kVarFlagReadOnly) == 0) found |= KP_SCRIPT_MEMBER_PROPERTYPUT;
    }
    info->ReleaseVarDesc(variable);
  }
  *kinds = found;
  return S_OK;
} catch (...) {
  return FailCaught("looking up a member");
}

// Arguments come in call order and stay the caller's. On success the caller owns what result holds
// and must clear it; success codes other than S_OK are passed on too.
KP_API int32_t KpScriptInvoke(KpScriptObject* object, int32_t dispid, uint16_t flags,
                              const VARIANT* args, uint32_t count, VARIANT* result) try {
  ClearError();
  if (result != nullptr) VariantInit(result);
  if (!ValidObject(object)) return Fail(E_POINTER, "no object");
  if (count > 0 && args == nullptr) return Fail(E_POINTER, "no arguments");
  const bool put = (flags & DISPATCH_PROPERTYPUT) != 0;
  // At least one known flag is needed. Method and property get may be combined, as scripts often
  // cannot tell the two apart, but a property put excludes both.
  if (flags == 0 ||
      (flags & ~(DISPATCH_METHOD | DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT |
                 DISPATCH_PROPERTYPUTREF)) != 0 ||
      (put && (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) != 0))
    return Fail(E_INVALIDARG, "invalid invoke flags");
  if (put && count != 1) return Fail(DISP_E_BADPARAMCOUNT, "a property takes one value");
  // DISPPARAMS holds the arguments last first; the copies are shallow, as
  // the callee only reads its arguments.
  std::vector<VARIANT> reversed(count);
  // Arguments (a, b, c) become (c, b, a). The copies share strings and objects with the originals,
  // so they must not be cleared here.
  for (uint32_t i = 0; i < count; ++i) reversed[i] = args[count - 1 - i];
  // Automation requires the value of a property put to be passed as a named argument with this id.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{count > 0 ? reversed.data() : nullptr, put ? &named : nullptr, count,
                    put ? 1u : 0u};
  EXCEPINFO exception{};
  // Starts out of range, so that an object which reports no argument leads to -1 below.
  UINT argError = UINT_MAX;
  HRESULT hr = S_OK;
  {
    BusyScope busy;
    hr = object->dispatch->Invoke(dispid, IID_NULL, 0, flags, &params, put ? nullptr : result,
                                  &exception, &argError);
  }
  std::string description;
  if (hr == DISP_E_EXCEPTION) {
    // An object may put off filling in the details; this has to run before the codes and strings
    // are read.
    if (exception.pfnDeferredFillIn != nullptr) exception.pfnDeferredFillIn(&exception);
    if (exception.scode != 0) {
      hr = exception.scode;
    } else if (exception.wCode != 0) {
      // A bare wCode is made into an HRESULT: 1004 (0x3EC) gives 0x800403EC. An scode goes first,
      // and with neither the answer stays DISP_E_EXCEPTION.
      hr = MakeHResult(0x80040000u + exception.wCode);
    }
  }
  // Copied before the strings are freed. The caller of Invoke owns all three, and SysFreeString
  // accepts null.
  if (exception.bstrDescription != nullptr)
    description = kp::Utf16ToUtf8(kp::BstrView(exception.bstrDescription));
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  if (FAILED(hr)) {
    if (result != nullptr) VariantClear(result);
    int32_t argument = -1;
    // The object counts in the reversed array: of three arguments its index 0 is the caller's 2.
    // An index outside the arguments leaves -1.
    if (argError < count) argument = static_cast<int32_t>(count - 1 - argError);
    return Fail(hr, description, argument);
  }
  return hr;
} catch (...) {
  return FailCaught("invoking a member");
}

KP_API int32_t KpScriptConnectEvents(KpScriptObject* object, KpScriptEventCallback callback,
                                     void* context, uint32_t* cookie) try {
  ClearError();
  if (cookie != nullptr) *cookie = 0;
  if (!ValidObject(object)) return Fail(E_POINTER, "no object");
  if (callback == nullptr || cookie == nullptr) return Fail(E_POINTER, "no callback");
  if (GetCurrentThreadId() != object->thread) return WrongThread();
  kp::ComPtr<IProvideClassInfo2> classInfo;
  HRESULT hr = object->dispatch->QueryInterface(IID_IProvideClassInfo2, OutVoid(classInfo));
  if (FAILED(hr) || classInfo.Get() == nullptr)
    return Fail(FAILED(hr) ? hr : E_NOINTERFACE, "the object names no default source interface");
  GUID source{};
  // Asks the object itself for its default event interface; the connection point and the sink must
  // both speak for this same id.
  hr = classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source);
  if (FAILED(hr)) return Fail(hr, "the object names no default source interface (" + Hex(hr) + ")");
  kp::ComPtr<IConnectionPointContainer> container;
  hr = object->dispatch->QueryInterface(IID_IConnectionPointContainer, OutVoid(container));
  if (FAILED(hr) || container.Get() == nullptr)
    return Fail(FAILED(hr) ? hr : E_NOINTERFACE, "the object has no connection points");
  kp::ComPtr<IConnectionPoint> point;
  hr = container->FindConnectionPoint(source, point.GetAddressOf());
  if (FAILED(hr) || point.Get() == nullptr)
    return Fail(FAILED(hr) ? hr : E_UNEXPECTED,
                "the object's source interface has no connection point");
  // Room is made before Advise, so that recording the connection below does not have to allocate.
  // A failure there would leave a live connection that nobody could end.
  object->connections.reserve(object->connections.size() + 1);
  auto* sink = new ScriptEventSink(source, callback, context);
  DWORD made = 0;
  hr = point->Advise(static_cast<IDispatch*>(sink), &made);
  if (FAILED(hr)) {
    // Gives up the creator's reference, which deletes the sink unless the object kept one of its
    // own.
    sink->Release();
    return Fail(hr, "connecting to the object's events failed (" + Hex(hr) + ")");
  }
  object->connections.push_back(Connection{point.Detach(), made, sink});
  *cookie = made;
  return S_OK;
} catch (...) {
  return FailCaught("connecting events");
}

KP_API int32_t KpScriptDisconnectEvents(KpScriptObject* object, uint32_t cookie) try {
  ClearError();
  if (!ValidObject(object)) return Fail(E_POINTER, "no object");
  if (GetCurrentThreadId() != object->thread) return WrongThread();
  auto& connections = object->connections;
  const auto it = std::find_if(connections.begin(), connections.end(),
                               [cookie](const Connection& c) { return c.cookie == cookie; });
  if (it == connections.end()) return Fail(CONNECT_E_NOCONNECTION, "no such connection");
  // Taken out of the list before it is ended: Unadvise runs the object's code, which must not find
  // a half-ended connection or disturb the iterator.
  Connection connection = *it;
  connections.erase(it);
  const HRESULT hr = EndConnection(connection);
  if (FAILED(hr)) return Fail(hr, "disconnecting failed (" + Hex(hr) + ")");
  return S_OK;
} catch (...) {
  return FailCaught("disconnecting events");
}

// The id found is the one the callback of KpScriptConnectEvents receives, so a caller can match
// events by name. It works without a connection.
KP_API int32_t KpScriptGetEventId(KpScriptObject* object, const char* name, int32_t* dispid) try {
  ClearError();
  if (dispid != nullptr) *dispid = DISPID_UNKNOWN;
  if (!ValidObject(object)) return Fail(E_POINTER, "no object");
  if (name == nullptr || dispid == nullptr) return Fail(E_POINTER, "no name");
  kp::ComPtr<ITypeInfo> coclass;
  HRESULT hr = ClassInfoOf(object->dispatch, coclass.GetAddressOf());
  if (FAILED(hr)) return hr;
  kp::ComPtr<ITypeInfo> source;
  hr = DefaultSourceOf(coclass.Get(), source.GetAddressOf());
  if (FAILED(hr)) return hr;
  const std::u16string wide = kp::Utf8ToUtf16(name);
  LPOLESTR names[] = {const_cast<LPOLESTR>(wide.c_str())};
  MEMBERID id = MEMBERID_NIL;
  hr = source->GetIDsOfNames(names, 1, &id);
  if (FAILED(hr)) {
    // Whatever the reason for the failed lookup, the caller gets the one code for an unknown name.
    return Fail(DISP_E_UNKNOWNNAME, "the object has no event named " + std::string(name));
  }
  *dispid = id;
  return S_OK;
} catch (...) {
  return FailCaught("looking up an event");
}

// Handles messages for about the given time, or with 0 those waiting now. Answers S_FALSE when
// WM_QUIT ended it, else S_OK. It may run inside an event handler; deferred releases then still
// wait for the outermost call.
KP_API int32_t KpScriptPump(uint32_t milliseconds) try {
  ClearError();
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
  // A thread timer wakes the wait now and then, so that the loop notices
  // its end even when nothing else happens.
  const UINT_PTR timer = milliseconds > 0 ? SetTimer(nullptr, 0, 10, &WakeLoop) : 0;
  HRESULT answer = S_OK;
  for (bool done = false; !done;) {
    MSG msg;
    size_t handled = 0;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        answer = S_FALSE;
        done = true;
        break;
      }
      // One scope per message, so that what a handler released is taken down before the next
      // message is fetched, unless an outer call is still running.
      BusyScope busy;
      TranslateMessage(&msg);
      DispatchMessage(&msg);
      ++handled;
      // A timed pump looks at the clock after every 64th message, so that a queue which never
      // empties cannot hold it past its end by more than that.
      if (milliseconds == 0 ? handled >= kMaxMessagesAtOnce
                            : (handled % 64 == 0 && Clock::now() >= end))
        break;
    }
    if (done || milliseconds == 0 || Clock::now() >= end) break;
    WaitMessage();
  }
  if (timer != 0) KillTimer(nullptr, timer);
  return answer;
} catch (...) {
  return FailCaught("running the message loop");
}

// Acts on the calling thread's queue, so it must be called on the thread whose KpScriptPump is to
// stop.
KP_API void KpScriptPostQuit() {
  try {
    PostQuitMessage(0);
  } catch (...) {
  }
}

// Picks the narrowest of three types, since many objects expect 32-bit numbers: 5 becomes VT_I4,
// 3000000000 VT_UI4, and both 5000000000 and -3000000000 VT_I8.
KP_API int32_t KpVariantFromInt64(VARIANT* out, int64_t value) {
  if (out == nullptr) return E_POINTER;
  // Initialises without clearing, so out must not hold a string, array or object; it would leak.
  // The other KpVariantFrom functions do the same.
  VariantInit(out);
  if (value >= INT32_MIN && value <= INT32_MAX) {
    out->vt = VT_I4;
    out->lVal = static_cast<LONG>(value);
  } else if (value > 0 && value <= static_cast<int64_t>(UINT32_MAX)) {
    out->vt = VT_UI4;
    out->ulVal = static_cast<ULONG>(value);
  } else {
    out->vt = VT_I8;
    out->llVal = value;
  }
  return S_OK;
}

KP_API int32_t KpVariantFromDouble(VARIANT* out, double value) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  out->vt = VT_R8;
  out->dblVal = value;
  return S_OK;
}

KP_API int32_t KpVariantFromBool(VARIANT* out, int32_t value) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  out->vt = VT_BOOL;
  // VARIANT_TRUE is -1, all bits set, so a caller's 1 cannot simply be stored.
  out->boolVal = value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// The length is given in bytes and no terminator is needed. A null text with 0 bytes makes an
// empty string. The VARIANT owns the string, and VariantClear frees it.
KP_API int32_t KpVariantFromUtf8(VARIANT* out, const char* text, uint32_t bytes) try {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  if (text == nullptr && bytes > 0) return E_POINTER;
  const BSTR value = kp::AllocBstrFromUtf8(std::string_view(text != nullptr ? text : "", bytes));
  if (value == nullptr) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = value;
  return S_OK;
} catch (...) {
  return kp::HResultFromCaughtException();
}

KP_API int32_t KpVariantFromBytes(VARIANT* out, const void* data, uint32_t bytes) try {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  if (data == nullptr && bytes > 0) return E_POINTER;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, bytes);
  if (array == nullptr) return E_OUTOFMEMORY;
  void* target = nullptr;
  // For 0 bytes the result is an empty array and not VT_EMPTY; there is nothing to copy, and data
  // may be null.
  if (bytes > 0) {
    if (FAILED(SafeArrayAccessData(array, &target)) || target == nullptr) {
      SafeArrayDestroy(array);
      return E_UNEXPECTED;
    }
    std::memcpy(target, data, bytes);
    SafeArrayUnaccessData(array);
  }
  out->vt = static_cast<VARTYPE>(VT_ARRAY | VT_UI1);
  out->parray = array;
  return S_OK;
} catch (...) {
  return kp::HResultFromCaughtException();
}

KP_API int32_t KpVariantFromObject(VARIANT* out, KpScriptObject* object) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  if (!ValidObject(object)) return E_POINTER;
  // The VARIANT gets a reference of its own and may outlive the KpScriptObject. It carries the
  // bare object, without its site or connections.
  object->dispatch->AddRef();
  out->vt = VT_DISPATCH;
  out->pdispVal = object->dispatch;
  return S_OK;
}

// Meant to be called twice: first with a null buffer to learn the size, then with room for it. A
// buffer that is too small also answers S_OK and stays untouched, so compare needed with size. No
// terminator is written or counted.
KP_API int32_t KpVariantGetUtf8(const VARIANT* value, char* buffer, uint32_t size,
                                uint32_t* needed) try {
  if (needed != nullptr) *needed = 0;
  if (value == nullptr || needed == nullptr) return E_POINTER;
  if (value->vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
  const std::string text = kp::Utf16ToUtf8(kp::BstrView(value->bstrVal));
  if (text.size() > UINT32_MAX) return E_OUTOFMEMORY;
  *needed = static_cast<uint32_t>(text.size());
  if (buffer != nullptr && text.size() <= size) std::memcpy(buffer, text.data(), text.size());
  return S_OK;
} catch (...) {
  return kp::HResultFromCaughtException();
}

KP_API int32_t KpVariantGetBytes(const VARIANT* value, void* buffer, uint32_t size,
                                 uint32_t* needed) try {
  if (needed != nullptr) *needed = 0;
  if (value == nullptr || needed == nullptr) return E_POINTER;
  if (value->vt != (VT_ARRAY | VT_UI1)) return DISP_E_TYPEMISMATCH;
  SAFEARRAY* array = value->parray;
  // A missing or empty array is a success with needed at 0.
  if (array == nullptr) return S_OK;
  if (SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1) return DISP_E_TYPEMISMATCH;
  LONG lower = 0;
  LONG upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper)))
    return E_UNEXPECTED;
  // Both bounds are inclusive: 0 to 9 gives 10 and 0 to -1 gives 0. The sum is done in 64 bits
  // because the full range of LONG would overflow 32.
  const int64_t count = static_cast<int64_t>(upper) - lower + 1;
  if (count <= 0) return S_OK;
  if (count > UINT32_MAX) return E_OUTOFMEMORY;
  *needed = static_cast<uint32_t>(count);
  // As in KpVariantGetUtf8, a short buffer is left alone and needed tells the size to bring.
  if (buffer != nullptr && static_cast<uint64_t>(count) <= size) {
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data)) || data == nullptr) return E_UNEXPECTED;
    std::memcpy(buffer, data, static_cast<size_t>(count));
    SafeArrayUnaccessData(array);
  }
  return S_OK;
} catch (...) {
  return kp::HResultFromCaughtException();
}

// Makes a new KpScriptObject, with no site or connections, that the caller must release; the
// VARIANT keeps its own reference. The current thread becomes the object's thread.
KP_API int32_t KpVariantGetObject(const VARIANT* value, KpScriptObject** object) try {
  if (object != nullptr) *object = nullptr;
  if (value == nullptr || object == nullptr) return E_POINTER;
  if (value->vt != VT_DISPATCH && value->vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
  // Reading punkVal serves both types, as an IDispatch pointer is an IUnknown pointer too. A null
  // one is a success with a null object, the way Automation passes "nothing".
  if (value->punkVal == nullptr) return S_OK;
  kp::ComPtr<IDispatch> dispatch;
  const HRESULT hr = value->punkVal->QueryInterface(IID_IDispatch, OutVoid(dispatch));
  if (FAILED(hr) || dispatch.Get() == nullptr) return FAILED(hr) ? hr : E_NOINTERFACE;
  auto* made = new KpScriptObject;
  made->dispatch = dispatch.Detach();
  made->thread = GetCurrentThreadId();
  *object = made;
  return S_OK;
} catch (...) {
  return kp::HResultFromCaughtException();
}

}  // extern "C"
