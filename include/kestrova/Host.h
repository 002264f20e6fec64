// A small C++ host of the control, over the platform's calls alone: create
// the control by its ProgID, site it in an X window of another toolkit (a
// GtkSocket's id, a Qt widget's winId()) or headless in memory, pump the
// thread's messages for a time or until a condition holds, and receive its
// events with callables.
//
//   #include <kestrova/Host.h>
//   namespace kh = kestrova::host;
//   std::string error;
//   kh::Control cam;
//   if (!cam.Create("Kestrova.VideoCapture", &error) || !cam.SiteHeadless(640, 480, &error))
//     return fail(error);
//   kh::EventSink sink;
//   sink.On("OnMotionDetected", [](bool motion) { std::puts(motion ? "motion" : "still"); });
//   sink.Connect(cam.Get(), &error);
//   VARIANT_BOOL ok = VARIANT_FALSE;
//   cam->StartPreview(&ok);
//   kh::Pump(std::chrono::seconds(5));
//
// Everything here belongs to the thread that created the control: the
// control answers calls from other threads with RPC_E_WRONG_THREAD, and its
// events arrive on that thread while it pumps. Nothing here throws: every
// failure answers false (or a failed HRESULT) with a line that says why.
// Link with -lkestrova-platform (pkg-config kestrova, or the CMake target
// Kestrova::platform); the control itself is found through the registry,
// so register it first (`kestrova register`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Activation.h"
#include "Automation.h"
#include "IVideoCapture.h"
#include "Interfaces.h"
#include "OleControl.h"
#include "Presenter.h"
#include "Registry.h"
#include "SimulatedDevices.h"
#include "Types.h"
#include "Win.h"

namespace kestrova::host {

// ---- Text -------------------------------------------------------------------

// UTF-8 to the UTF-16 of BSTRs and back. Ill-formed input becomes U+FFFD.
inline std::u16string Utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    char32_t c = 0xFFFD;
    size_t n = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b >> 5) == 0x6 || (b >> 4) == 0xE || (b >> 3) == 0x1E) {
      n = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
      char32_t v = b & (0x3F >> (n - 1));
      bool good = i + n <= text.size();
      for (size_t k = 1; good && k < n; ++k) {
        const auto t = static_cast<unsigned char>(text[i + k]);
        good = (t >> 6) == 0x2;
        v = (v << 6) | (t & 0x3F);
      }
      const char32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      if (good && v >= least && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
        c = v;
      } else {
        n = 1;
      }
    }
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += n;
  }
  return out;
}

inline std::string Utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// A BSTR owned for its scope: made from UTF-8 to pass in (it stays the
// caller's), or filled by an out parameter through Out().
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::string_view utf8) {
    const std::u16string text = Utf16(utf8);
    bstr_ = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  }
  ~Bstr() { SysFreeString(bstr_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& other) noexcept : bstr_(std::exchange(other.bstr_, nullptr)) {}
  Bstr& operator=(Bstr&& other) noexcept {
    std::swap(bstr_, other.bstr_);
    return *this;
  }

  BSTR Get() const { return bstr_; }
  operator BSTR() const { return bstr_; }
  // For an out parameter; what was held is freed first.
  BSTR* Out() {
    SysFreeString(std::exchange(bstr_, nullptr));
    return &bstr_;
  }
  std::string Text() const { return Utf8(std::u16string_view(bstr_, SysStringLen(bstr_))); }

 private:
  BSTR bstr_ = nullptr;
};

// An interface reference released at the end of its scope.
template <class T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For an out parameter; what was held is released first.
  void** Out() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }
  void Reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// "0x80040154" for a failure's HRESULT.
inline std::string HexResult(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// ---- The registry and the devices ---------------------------------------------

// The registry file this process registers in and creates from (null: the
// default again, $KESTROVA_REGISTRY or the per-user file).
inline void UseRegistry(const char* path) { KpSetRegistryPath(path); }
inline std::string RegistryPath() { return KpRegistryPath(); }

// Simulated capture devices in place of the machine's, in the grammar of
// kestrova/SimulatedDevices.h (for example
// "pattern;fake:name=Cam,sizes=320x240,sound"), for a host's own tests and a
// machine without a camera; null goes back to the machine's. Call it before
// the control connects to a device. A refused spec changes nothing; the log
// says at warning which character is wrong.
inline bool UseSimulatedDevices(const char* spec, std::string* error = nullptr) {
  const HRESULT hr = KpInstallSimulatedDevices(spec);
  if (FAILED(hr) && error != nullptr)
    *error = std::string("the simulated devices \"") + (spec != nullptr ? spec : "") +
             "\" were refused (" + HexResult(hr) + "; the log says where)";
  return SUCCEEDED(hr);
}

// ---- Pumping ----------------------------------------------------------------

// Dispatches every message waiting in this thread's queue without waiting
// for more; answers how many there were. For a toolkit's own loop, called
// from its idle or timer callback every few milliseconds.
inline int DispatchPending() {
  int count = 0;
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
    ++count;
  }
  return count;
}

namespace detail {
inline void WakeLoop(HWND, UINT, UINT_PTR, DWORD) {}
}  // namespace detail

// Dispatches this thread's messages until `done()` answers true (checked
// after each batch) or the time is up; answers whether `done` did.
template <class Done>
bool PumpUntil(Done&& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // A thread timer wakes the wait now and then, so that the end is noticed
  // when no message comes.
  const UINT_PTR timer = SetTimer(nullptr, 0, 20, &detail::WakeLoop);
  bool met = false;
  while (!(met = static_cast<bool>(done())) && std::chrono::steady_clock::now() < end) {
    if (DispatchPending() == 0) WaitMessage();
  }
  if (timer != 0) KillTimer(nullptr, timer);
  return met;
}

// Dispatches this thread's messages for the time given.
inline void Pump(std::chrono::milliseconds time) {
  PumpUntil([] { return false; }, time);
}

// ---- Events -----------------------------------------------------------------

// The DISPID of an event of _IVideoCaptureEvents by its name, or
// DISPID_UNKNOWN.
inline DISPID EventId(std::string_view name) {
  static constexpr std::pair<std::string_view, DISPID> kEvents[] = {
      {"OnMotionDetected", DISPID_OnMotionDetected},
      {"OnCaptureDeviceIsDetected", DISPID_OnCaptureDeviceIsDetected},
      {"OnEnableControls", DISPID_OnEnableControls},
      {"OnStartUp", DISPID_OnStartUp},
      {"OnChangeClientCount", DISPID_OnChangeClientCount},
      {"OnChangeEventCount", DISPID_OnChangeEventCount},
  };
  for (const auto& [eventName, id] : kEvents)
    if (eventName == name) return id;
  return DISPID_UNKNOWN;
}

namespace detail {

// An event's argument as the callable's parameter type: integers, bool,
// floating point, std::string (UTF-8) or the VARIANT itself. A VARIANT_BOOL
// given to a number is 1 or 0, as a bool would be (not its -1).
template <class T>
bool FromVariant(const VARIANT& in, T& out) {
  if constexpr (std::is_same_v<T, VARIANT>) {
    out = in;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    VARIANT v;
    VariantInit(&v);
    if (FAILED(VariantChangeType(&v, &in, 0, VT_BOOL))) return false;
    out = v.boolVal != VARIANT_FALSE;
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (in.vt == VT_BOOL) {
      out = in.boolVal != VARIANT_FALSE ? 1 : 0;
      return true;
    }
    VARIANT v;
    VariantInit(&v);
    if (FAILED(VariantChangeType(&v, &in, 0, VT_I8))) return false;
    out = static_cast<T>(v.llVal);
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (in.vt == VT_BOOL) {
      out = in.boolVal != VARIANT_FALSE ? 1 : 0;
      return true;
    }
    VARIANT v;
    VariantInit(&v);
    if (FAILED(VariantChangeType(&v, &in, 0, VT_R8))) return false;
    out = static_cast<T>(v.dblVal);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    VARIANT v;
    VariantInit(&v);
    if (FAILED(VariantChangeType(&v, &in, 0, VT_BSTR))) return false;
    out = Utf8(std::u16string_view(v.bstrVal, SysStringLen(v.bstrVal)));
    VariantClear(&v);
    return true;
  } else {
    static_assert(sizeof(T) == 0,
                  "an event parameter is an integer, bool, double, "
                  "std::string or VARIANT");
    return false;
  }
}

template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> {
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> {
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Args = std::tuple<std::decay_t<A>...>;
};

using Handler = std::function<HRESULT(const DISPPARAMS&)>;

// Calls f with the event's arguments converted to its parameters; an event
// with fewer arguments than f takes, or one that does not convert, is not
// passed on (DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH).
template <class F>
Handler MakeHandler(F f) {
  return [f = std::move(f)](const DISPPARAMS& params) mutable -> HRESULT {
    using Args = typename Signature<F>::Args;
    constexpr size_t kCount = std::tuple_size_v<Args>;
    if (params.cArgs < kCount || (kCount > 0 && params.rgvarg == nullptr))
      return DISP_E_BADPARAMCOUNT;
    Args args{};
    bool converted = true;
    // The arguments come in reverse order: the first parameter is last.
    [&]<size_t... I>(std::index_sequence<I...>) {
      ((converted =
            converted && FromVariant(params.rgvarg[params.cArgs - 1 - I], std::get<I>(args))),
       ...);
    }
    (std::make_index_sequence<kCount>{});
    if (!converted) return DISP_E_TYPEMISMATCH;
    std::apply(f, args);
    return S_OK;
  };
}

// The sink object the control calls: IDispatch answering for the event
// interface, with one handler per DISPID.
class SinkObject final : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IVideoCaptureEvents) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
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
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    static const DISPPARAMS kNone{};
    HRESULT answer = S_OK;
    for (auto& [handlerId, handler] : handlers_) {
      if (handlerId != id) continue;
      // A handler's exception stays on this side of the interface.
      try {
        const HRESULT hr = handler(params != nullptr ? *params : kNone);
        if (FAILED(hr)) answer = hr;
      } catch (...) {
        answer = DISP_E_EXCEPTION;
      }
    }
    return answer;
  }

  std::vector<std::pair<DISPID, Handler>> handlers_;

 private:
  ~SinkObject() = default;
  std::atomic<ULONG> refs_{1};
};

}  // namespace detail

// The control's events, each to the callables given for it:
//
//   kestrova::host::EventSink sink;
//   sink.On("OnMotionDetected", [](bool motion) { ... });
//   sink.On("OnChangeEventCount", [](long count) { ... });
//   sink.Connect(control, &error);
//
// A callable takes the event's arguments in order (fewer is fine, it may
// take none) as integers, bool, double, std::string or VARIANT. Handlers
// may be added before or after Connect. The sink disconnects when it is
// destroyed or connected again.
class EventSink {
 public:
  EventSink() : object_(new detail::SinkObject) {}
  ~EventSink() {
    Disconnect();
    object_->Release();
  }
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // False, and nothing added, for a name that is no event of the control.
  template <class F>
  bool On(std::string_view event, F&& f) {
    const DISPID id = EventId(event);
    if (id == DISPID_UNKNOWN) return false;
    return On(id, std::forward<F>(f));
  }
  template <class F>
  bool On(DISPID id, F&& f) {
    object_->handlers_.emplace_back(id, detail::MakeHandler(std::forward<F>(f)));
    return true;
  }

  // Advises the control's event connection point.
  bool Connect(IUnknown* control, std::string* error = nullptr) {
    Disconnect();
    if (control == nullptr) return Fail(error, "no control to connect to");
    Ref<IConnectionPointContainer> container;
    HRESULT hr = control->QueryInterface(IID_IConnectionPointContainer, container.Out());
    if (FAILED(hr))
      return Fail(error, "the control has no connection points (" + HexResult(hr) + ")");
    hr = container->FindConnectionPoint(DIID__IVideoCaptureEvents,
                                        reinterpret_cast<IConnectionPoint**>(point_.Out()));
    if (FAILED(hr))
      return Fail(error, "the control has no event connection (" + HexResult(hr) + ")");
    hr = point_->Advise(object_, &cookie_);
    if (FAILED(hr)) {
      point_.Reset();
      return Fail(error, "the control refused the event sink (" + HexResult(hr) + ")");
    }
    return true;
  }
  void Disconnect() {
    if (point_) point_->Unadvise(cookie_);
    point_.Reset();
    cookie_ = 0;
  }
  bool Connected() const { return static_cast<bool>(point_); }

 private:
  static bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  }

  detail::SinkObject* object_;
  Ref<IConnectionPoint> point_;
  DWORD cookie_ = 0;
};

// ---- The control --------------------------------------------------------------

// The control, created by ProgID and sited in a window. Destroying it
// closes the control and its window.
class Control {
 public:
  Control() = default;
  ~Control() { Close(); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Creates the object of the ProgID from the registry, as IVideoCapture.
  // The line on failure says which step failed and why (a ProgID that is
  // not registered, a registered module that is missing or does not load,
  // a registry file that cannot be read).
  bool Create(std::string_view progId, std::string* error = nullptr) {
    Close();
    const std::u16string name = Utf16(progId);
    CLSID clsid{};
    HRESULT hr = CLSIDFromProgID(name.c_str(), &clsid);
    if (FAILED(hr)) {
      const std::string why = KpLastRegistryError();
      return Fail(error, "the ProgID " + std::string(progId) +
                             (why.empty() ? " is not registered in " + KpRegistryPath()
                                          : " cannot be read: " + why) +
                             " (" + HexResult(hr) + ")");
    }
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IVideoCapture,
                          reinterpret_cast<void**>(&control_));
    if (FAILED(hr) || control_ == nullptr) {
      control_ = nullptr;
      std::string why = KpLastActivationError();
      if (why.empty()) why = KpLastRegistryError();
      return Fail(error, "no control of the ProgID " + std::string(progId) + " (" + HexResult(hr) +
                             (why.empty() ? "" : ": " + why) + ")");
    }
    return true;
  }

  // Sites the control in a hidden window of its own, width x height: the
  // preview lives in memory, for a host that wants only the pictures and the
  // files (no display needed).
  bool SiteHeadless(int width, int height, std::string* error = nullptr) {
    if (control_ == nullptr) return Fail(error, "no control to site");
    if (window_ != nullptr) return Fail(error, "the control is sited already");
    window_ = CreateWindowEx(0, RegisteredClass(), "Kestrova", WS_OVERLAPPEDWINDOW, 0, 0, width,
                             height, nullptr, 0, nullptr, nullptr);
    if (window_ == nullptr) return Fail(error, "cannot create the host window");
    return Activate(error);
  }

  // Sites the control inside an X window of another program (any X window
  // of the display: a GtkSocket's id, a Qt widget's winId()), filling it and
  // following its size. Starts the X11 presenter on $DISPLAY when it does
  // not run yet.
  bool SiteInXWindow(unsigned long xWindow, std::string* error = nullptr) {
    if (control_ == nullptr) return Fail(error, "no control to site");
    if (window_ != nullptr) return Fail(error, "the control is sited already");
    if (!KpX11PresenterRunning() && !KpUseX11Presenter(nullptr))
      return Fail(error, "the X display cannot be used (is DISPLAY set?)");
    window_ = KpCreateHostWindow(xWindow, 0, 0, 0, 0);
    if (window_ == nullptr)
      return Fail(error, "there is no X window " + std::to_string(xWindow) + " on the display");
    // The window learns its parent's size from the display; the control is
    // sited once it has it, since its first size places the picture.
    RECT size{};
    PumpUntil(
        [&] {
          GetClientRect(window_, &size);
          return size.right > 1 && size.bottom > 1;
        },
        std::chrono::seconds(3));
    return Activate(error);
  }

  IVideoCapture* Get() const { return control_; }
  IVideoCapture* operator->() const { return control_; }
  explicit operator bool() const { return control_ != nullptr; }
  HWND Window() const { return window_; }

  // The control's window is kept as large as the host window: a host that
  // resizes the window calls this (a window of SiteInXWindow follows its X
  // parent on its own).
  void Resize(int width, int height) {
    if (window_ == nullptr) return;
    MoveWindow(window_, 0, 0, width, height, TRUE);
    if (ole_ == nullptr) return;
    Ref<IOleInPlaceObject> inPlace;
    if (ole_->QueryInterface(IID_IOleInPlaceObject, inPlace.Out()) == S_OK) {
      const RECT rect{0, 0, width, height};
      inPlace->SetObjectRects(&rect, &rect);
    }
  }

  // Closes the control (its preview, recording and broadcast end) and its
  // window. Also done by the destructor.
  void Close() {
    if (ole_ != nullptr) {
      ole_->Close(OLECLOSE_NOSAVE);
      ole_->SetClientSite(nullptr);
      std::exchange(ole_, nullptr)->Release();
    }
    if (control_ != nullptr) std::exchange(control_, nullptr)->Release();
    if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
    window_ = nullptr;
    DispatchPending();
  }

 private:
  static const char* RegisteredClass() {
    static const char* name = [] {
      WNDCLASS wc{};
      wc.lpfnWndProc = &DefWindowProc;
      wc.lpszClassName = "KestrovaHostHelper";
      RegisterClass(&wc);
      return "KestrovaHostHelper";
    }();
    return name;
  }

  bool Activate(std::string* error) {
    HRESULT hr = control_->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole_));
    if (FAILED(hr)) return Fail(error, "the control has no IOleObject (" + HexResult(hr) + ")");
    RECT client{};
    GetClientRect(window_, &client);
    hr = ole_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, window_, &client);
    if (FAILED(hr)) return Fail(error, "in-place activation failed (" + HexResult(hr) + ")");
    return true;
  }

  static bool Fail(std::string* error, std::string text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  }

  IVideoCapture* control_ = nullptr;
  IOleObject* ole_ = nullptr;
  HWND window_ = nullptr;
};

}  // namespace kestrova::host
