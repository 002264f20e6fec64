/*
 * Loads the control's module, makes the control through the class factory or from a registry of
 * its own, and activates it in a window with a sink on its events. Open does this in a fixed order
 * and the destructor takes down whatever Open reached, unloading the module last. Run pumps the
 * calling thread's messages for a given time, while events come in through Sink::Invoke, which
 * prints them and hands them to onEvent. Two flags end a run early: closed_, for this host's
 * window, and interrupted, which the signal handler sets for the whole process and nothing here
 * clears.
 */
#include "Host.h"

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "platform/com/Activation.h"
#include "platform/com/Automation.h"
#include "platform/com/ComObject.h"
#include "platform/com/Registry.h"
#include "platform/win/Presenter.h"

namespace kestrova::host {

std::string DefaultModulePath() {
  // The module lies beside the platform library this program runs with, in
  // the build tree and wherever an install put both (<libdir> need not be
  // ../lib from the program), so that `kestrova register` after an install
  // registers the installed module.
  Dl_info platform{};
  // dladdr names the loaded file that holds an address, so a function of the platform library
  // leads to that library's path.
  if (dladdr(reinterpret_cast<void*>(&KpRegistryPath), &platform) != 0 &&
      platform.dli_fname != nullptr) {
    std::error_code error;
    // Symbolic links are resolved first, so the search is in the real file's folder. The
    // error_code form does not throw; a failure falls through to the guess from the program's own
    // path.
    const std::filesystem::path library = std::filesystem::canonical(platform.dli_fname, error);
    if (!error) {
      const std::filesystem::path beside = library.parent_path() / "libKestrova.so";
      if (std::filesystem::exists(beside, error)) return beside.string();
    }
  }
  char self[PATH_MAX] = {};
  // readlink adds no terminator, so its count gives the length of the path.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "libKestrova.so";
  // A program at /opt/k/bin/kestrova gives /opt/k/lib/libKestrova.so. Whether that file exists is
  // not looked at here; dlopen in Open tells.
  return (std::filesystem::path(std::string(self, static_cast<size_t>(n))).parent_path() / ".." /
          "lib" / "libKestrova.so")
      .lexically_normal()
      .string();
}

// Takes ownership of the BSTR and frees it, so the caller must neither use nor free it afterwards.
std::string Text(BSTR text) {
  std::string out = kp::Utf16ToUtf8(kp::BstrView(text));
  SysFreeString(text);
  return out;
}

namespace {

constexpr const char* kHostClass = "KestrovaHost";

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);

// Empty on purpose: the timer matters only because its message makes WaitMessage return in Run.
void WakeLoop(HWND, UINT, UINT_PTR, DWORD) {}

// The type that a signal handler may write while the interrupted code reads it.
volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

}  // namespace

// The event sink: IDispatch answering for _IVideoCaptureEvents.
class Host::Sink final : public kp::ComObject<Sink, IDispatch> {
 public:
  // The reference to the host is not counted, so the host must unadvise the sink before it goes.
  explicit Sink(Host& host) : host_(host) {}
  static std::span<const kp::InterfaceEntry> InterfaceTable() {
    // The control may ask for the event interface or plain IDispatch; both lead to the same
    // object.
    static constexpr kp::InterfaceEntry table[] = {
        kp::InterfaceEntryFor<Sink, IDispatch>(IID_IDispatch),
        kp::InterfaceEntryFor<Sink, IDispatch>(DIID__IVideoCaptureEvents),
    };
    return table;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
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
  // Reads rgvarg[0] alone, which is the last argument since DISPPARAMS stores them in reverse.
  // Without an argument of type VT_I4 or VT_BOOL, onEvent gets 0. A true VT_BOOL arrives as -1,
  // not 1, so handlers must compare with 0.
  HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    int32_t value = 0;
    bool hasValue = false;
    if (params != nullptr && params->cArgs >= 1 && params->rgvarg != nullptr) {
      const VARIANT& arg = params->rgvarg[0];
      if (arg.vt == VT_I4) {
        value = arg.lVal;
        hasValue = true;
      } else if (arg.vt == VT_BOOL) {
        value = arg.boolVal;
        hasValue = true;
      }
    }
    if (host_.options_.printEvents) {
      if (hasValue) {
        std::printf("event %s(%d)\n", EventName(dispid), value);
      } else {
        std::printf("event %s\n", EventName(dispid));
      }
      std::fflush(stdout);
    }
    if (host_.options_.onEvent) host_.options_.onEvent(dispid, value);
    return S_OK;
  }

 private:
  Host& host_;
};

const char* Host::EventName(DISPID dispid) {
  switch (dispid) {
    case DISPID_OnMotionDetected: return "OnMotionDetected";
    case DISPID_OnCaptureDeviceIsDetected: return "OnCaptureDeviceIsDetected";
    case DISPID_OnEnableControls: return "OnEnableControls";
    case DISPID_OnStartUp: return "OnStartUp";
    case DISPID_OnChangeClientCount: return "OnChangeClientCount";
    case DISPID_OnChangeEventCount: return "OnChangeEventCount";
    default: return "unknown";
  }
}

Host::Host(HostOptions options) : options_(std::move(options)) {}

// Unadvise comes first, so that closing the control sends no event to a sink that is going away.
// Each pointer is tested because Open may have stopped at any step.
Host::~Host() {
  if (point_ != nullptr) {
    point_->Unadvise(cookie_);
    point_->Release();
  }
  if (oleObject_ != nullptr) {
    oleObject_->Close(OLECLOSE_NOSAVE);
    oleObject_->SetClientSite(nullptr);
    oleObject_->Release();
  }
  if (control_ != nullptr) control_->Release();
  if (sink_ != nullptr) sink_->Release();
  if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
  // Messages still queued are dispatched while the module is loaded, since handling them may run
  // its code.
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  if (module_ != nullptr) dlclose(module_);
}

// On failure, error holds one line and what was already made stays in the members for the
// destructor to release.
bool Host::Open(std::string& error) {
  const std::string path = options_.modulePath.empty() ? DefaultModulePath() : options_.modulePath;
  // RTLD_NOW makes an unresolved symbol fail here, where dlerror can explain it, rather than at a
  // later call.
  module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) {
    error = "cannot load " + path + ": " + dlerror();
    return false;
  }
  auto getClassObject =
      reinterpret_cast<GetClassObjectFunction>(dlsym(module_, "DllGetClassObject"));
  if (getClassObject == nullptr) {
    error = path + " has no DllGetClassObject";
    return false;
  }
  if (!options_.registry.empty()) {
    // Registered as a registration tool would, then made from the registry
    // alone: the ProgID leads to the class, the class to this module.
    using EntryFunction = HRESULT (*)();
    auto registerServer = reinterpret_cast<EntryFunction>(dlsym(module_, "DllRegisterServer"));
    KpSetRegistryPath(options_.registry.c_str());
    // A module without DllRegisterServer is reported like a failed registration, with E_UNEXPECTED
    // (0x8000FFFF) as its code.
    HRESULT hr = registerServer != nullptr ? registerServer() : E_UNEXPECTED;
    if (FAILED(hr)) {
      error = "registering " + path + " in " + options_.registry + " failed (" + Hex(hr) + ")";
      return false;
    }
    CLSID clsid{};
    hr = CLSIDFromProgID(u"Kestrova.VideoCapture", &clsid);
    if (SUCCEEDED(hr)) {
      hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IVideoCapture,
                            reinterpret_cast<void**>(&control_));
    }
    if (FAILED(hr) || control_ == nullptr) {
      error = "no control from the ProgID Kestrova.VideoCapture (" + Hex(hr) + ")";
      return false;
    }
  } else {
    IClassFactory* factory = nullptr;
    HRESULT hr =
        getClassObject(CLSID_VideoCapture, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || factory == nullptr) {
      error = "DllGetClassObject failed";
      return false;
    }
    hr = factory->CreateInstance(nullptr, IID_IVideoCapture, reinterpret_cast<void**>(&control_));
    factory->Release();
    if (FAILED(hr) || control_ == nullptr) {
      error = "the class factory made no control";
      return false;
    }
  }

  WNDCLASS wc{};
  // The lambda captures nothing, as a window procedure must be a plain function; it finds its Host
  // in the window's user data, which is null until WM_CREATE has stored it.
  wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    auto* host = reinterpret_cast<Host*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
    if (message == WM_CREATE) {
      // lParam itself is stored as the Host pointer, so this relies on window creation passing on
      // the last argument of CreateWindowEx, `this`, unwrapped.
      SetWindowLongPtr(hwnd, GWLP_USERDATA, static_cast<LONG_PTR>(lParam));
      return 0;
    }
    if (host != nullptr && message == WM_SIZE && host->oleObject_ != nullptr) {
      // The container keeps the control as large as its window.
      IOleInPlaceObject* inPlace = nullptr;
      if (host->oleObject_->QueryInterface(IID_IOleInPlaceObject,
                                           reinterpret_cast<void**>(&inPlace)) == S_OK) {
        // The width is in the low word and the height in the high one: 0x01E00280 is 640 by 480.
        const RECT rect{0, 0, static_cast<LONG>(LOWORD(lParam)), static_cast<LONG>(HIWORD(lParam))};
        inPlace->SetObjectRects(&rect, &rect);
        inPlace->Release();
      }
    }
    if (host != nullptr && message == WM_DESTROY) host->closed_ = true;
    return DefWindowProc(hwnd, message, wParam, lParam);
  };
  wc.lpszClassName = kHostClass;
  RegisterClass(&wc);
  if (options_.parentXWindow != 0) {
    // Embedded: the platform makes a host window inside the other
    // program's X window, as large as it; the control is sited in that.
    // Its own procedure keeps the control as large as the window. The
    // window learns the parent's size from the display; the control is
    // sited once it has it, since its first size places the capture window.
    window_ =
        KpCreateHostWindow(options_.parentXWindow, 0, 0, options_.followParent ? 0 : options_.width,
                           options_.followParent ? 0 : options_.height);
    // A side of 1 or less counts as a size not yet learnt. Run handles the messages that may bring
    // it; after 3 s the size at hand is used rather than failing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    RECT size{};
    while (window_ != nullptr && std::chrono::steady_clock::now() < deadline &&
           GetClientRect(window_, &size) && (size.right <= 1 || size.bottom <= 1)) {
      Run(20);
    }
  } else {
    window_ = CreateWindowEx(0, kHostClass, "Kestrova",
                             WS_OVERLAPPEDWINDOW | (options_.visible ? WS_VISIBLE : 0), 0, 0,
                             options_.width, options_.height, nullptr, 0, nullptr, this);
  }
  if (window_ == nullptr && options_.parentXWindow != 0) {
    // The presenter runs (the caller made sure), so the parent is the
    // reason: no window of that id on the display.
    const char* display = std::getenv("DISPLAY");
    error = "--parent " +
            (options_.parentName.empty() ? std::to_string(options_.parentXWindow)
                                         : options_.parentName) +
            ": there is no X window of that id on the display" +
            (display != nullptr ? std::string(" ") + display : std::string());
    return false;
  }
  if (window_ == nullptr) {
    error = "cannot create the host window";
    return false;
  }

  sink_ = new Sink(*this);
  IConnectionPointContainer* container = nullptr;
  // Advised before the activation below, so that events raised during it reach the sink. A control
  // without this connection point still opens, but sends no events.
  if (control_->QueryInterface(IID_IConnectionPointContainer,
                               reinterpret_cast<void**>(&container)) == S_OK) {
    if (container->FindConnectionPoint(DIID__IVideoCaptureEvents, &point_) == S_OK) {
      point_->Advise(sink_, &cookie_);
    }
    container->Release();
  }

  if (control_->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&oleObject_)) != S_OK) {
    error = "the control has no IOleObject";
    return false;
  }
  // The control's first rectangle comes from here, because a WM_SIZE sent before oleObject_ was
  // set passed it by.
  RECT client{};
  GetClientRect(window_, &client);
  const HRESULT hr =
      oleObject_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, window_, &client);
  if (FAILED(hr)) {
    error = "in-place activation failed";
    return false;
  }
  return true;
}

// True when the time ran out, false when the window closed or the process was interrupted. With 0
// milliseconds no message is handled.
bool Host::Run(uint32_t milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // A thread timer wakes the loop now and then, so that it notices the end.
  const UINT_PTR timer = SetTimer(nullptr, 0, 50, &WakeLoop);
  while (!closed_ && interrupted == 0 && std::chrono::steady_clock::now() < end) {
    // An embedded host window has its own procedure, which does not set closed_, so its loss is
    // found by asking.
    if (!IsWindow(window_)) closed_ = true;
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    // Looked at again before waiting, since a message just dispatched may have destroyed the
    // window.
    if (closed_) break;
    WaitMessage();
  }
  if (timer != 0) KillTimer(nullptr, timer);
  return !closed_ && interrupted == 0;
}

// SIGINT and SIGTERM no longer end the process; they only set the flag, so long work must ask
// Interrupted. SA_RESTART is not set, so a blocking system call can return early with EINTR.
void Host::CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = &OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool Host::Interrupted() { return interrupted != 0; }

}  // namespace kestrova::host
