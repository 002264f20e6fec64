// The minimal host again, with the COM steps by hand instead of through
// kestrova::host::Control and EventSink: the control created by its ProgID,
// an event sink written as an IDispatch, in-place activation into a window
// of the host without a client site, and the thread's message loop. It
// also shows two rules a host meets: one writer at a time (a broadcast is
// refused while a recording runs) and one thread (a call from another
// answers RPC_E_WRONG_THREAD). Only the BSTR helper of kestrova/Host.h is
// used.
//
//   com_host [FOLDER [PORT]]   writes FOLDER/still.jpg and FOLDER/clip.wmv,
//                              then broadcasts on PORT for 5 s
//
// The control must be registered first (kestrova register).
#include <kestrova/Activation.h>
#include <kestrova/Host.h>
#include <kestrova/IVideoCapture.h>
#include <kestrova/OleControl.h>
#include <kestrova/Win.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// An event sink is an IDispatch that also answers for the event interface;
// the control calls its Invoke with the event's DISPID and the event's
// arguments, last argument first. It runs on the control's thread, inside
// the message loop (or inside a call that fires an event at once).
class EventSink final : public IDispatch {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != DIID__IVideoCaptureEvents)
      return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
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
  HRESULT STDMETHODCALLTYPE Invoke(DISPID event, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                   EXCEPINFO*, UINT*) override {
    const VARIANT* arg = params != nullptr && params->cArgs > 0 ? &params->rgvarg[0] : nullptr;
    switch (event) {
      case DISPID_OnMotionDetected:
        // The state at every motion check, not only when it changes.
        if (arg != nullptr && arg->vt == VT_BOOL) motion_ = arg->boolVal != VARIANT_FALSE;
        break;
      case DISPID_OnStartUp:
        if (arg != nullptr && arg->vt == VT_I4) std::printf("probing sizes: %d%%\n", arg->lVal);
        break;
      case DISPID_OnChangeClientCount: std::printf("the clients changed\n"); break;
      case DISPID_OnEnableControls:
        if (arg != nullptr && arg->vt == VT_BOOL)
          std::printf("controls %s\n", arg->boolVal != VARIANT_FALSE ? "on" : "off");
        break;
      default: break;
    }
    return S_OK;
  }
  bool Motion() const { return motion_; }

 private:
  std::atomic<ULONG> references_{1};
  bool motion_ = false;
};

void WakeLoop(HWND, UINT, UINT_PTR, DWORD) {}

// Runs this thread's message loop for `milliseconds`: the capture thread
// and the control's timers post to the control's window, and only
// dispatching those messages moves the control on (events, a stop's end).
void Pump(int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  const UINT_PTR timer = SetTimer(nullptr, 0, 20, &WakeLoop);  // wakes WaitMessage
  for (;;) {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
    if (std::chrono::steady_clock::now() >= end) break;
    WaitMessage();
  }
  KillTimer(nullptr, timer);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  const LONG port = argc > 2 ? std::atoi(argv[2]) : 0;

  // 1. Create the control by its ProgID.
  CLSID clsid{};
  IVideoCapture* cam = nullptr;
  HRESULT hr = CLSIDFromProgID(u"Kestrova.VideoCapture", &clsid);
  if (SUCCEEDED(hr)) {
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IVideoCapture,
                          reinterpret_cast<void**>(&cam));
  }
  if (FAILED(hr)) {
    std::fprintf(stderr, "com_host: no control (0x%08X); run kestrova register first\n",
                 static_cast<unsigned>(hr));
    return 1;
  }

  // 2. Connect the event sink before siting, so that no event is missed.
  auto* sink = new EventSink;
  IConnectionPointContainer* points = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  cam->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points));
  points->FindConnectionPoint(DIID__IVideoCaptureEvents, &point);
  point->Advise(sink, &cookie);
  points->Release();

  // 3. Site it: in-place activation into a window of the host, with no
  // client site. The rectangle is the control's size from the start: its
  // first size places the capture window, centred, for good.
  WNDCLASS wc{};
  wc.lpfnWndProc = DefWindowProc;
  wc.lpszClassName = "MinimalHost";
  RegisterClass(&wc);
  HWND window = CreateWindowEx(0, "MinimalHost", "minimal host", WS_OVERLAPPEDWINDOW, 0, 0, 640,
                               480, nullptr, 0, nullptr, nullptr);
  IOleObject* ole = nullptr;
  cam->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole));
  const RECT rect{0, 0, 640, 480};
  if (FAILED(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, window, &rect))) {
    std::fprintf(stderr, "com_host: the control could not be sited\n");
    return 1;
  }

  // 4. Choose a device (its sizes are probed), a size, and preview.
  LONG devices = 0;
  cam->get_CaptureDriverCount(&devices);
  if (devices == 0) {
    std::fprintf(stderr, "com_host: no capture device\n");
    return 1;
  }
  cam->put_CaptureDriverIndex(0);
  LONG sizes = 0;
  cam->get_VideoSizeCount(&sizes);
  for (LONG k = 0; k < sizes; ++k) {
    LONG width = 0, height = 0;
    cam->GetVideoWidth(k, &width);
    cam->GetVideoHeight(k, &height);
    if (width == 640 && height == 480) cam->put_VideoSizeIndex(k);
  }
  kestrova::host::Bstr name;
  cam->get_CaptureDriverName(name.Out());
  const std::string device = name.Text();
  cam->put_ShowDateTime(VARIANT_TRUE);
  cam->put_MotionDetectionEnable(VARIANT_TRUE);
  VARIANT_BOOL ok = VARIANT_FALSE;
  cam->StartPreview(&ok);
  if (ok != VARIANT_TRUE) {
    std::fprintf(stderr, "com_host: the preview of %s did not start\n", device.c_str());
    return 1;
  }
  LONG width = 0, height = 0;
  cam->get_VideoWidth(&width);
  cam->get_VideoHeight(&height);
  std::printf("previewing %s at %dx%d\n", device.c_str(), width, height);
  Pump(500);  // the first frames arrive

  // 5. A still: Type 0 BMP, 1 JPEG, 2 GIF, 3 TIFF, 4 PNG (the name's
  // extension is not looked at).
  const std::string still = folder + "/still.jpg";
  cam->SaveCurFrame(kestrova::host::Bstr(still), 1, &ok);
  std::printf("%s %s\n", ok == VARIANT_TRUE ? "saved" : "could not save", still.c_str());

  // 6. Two seconds of Windows Media video (VideoFormat 1; 0 is AVI), in
  // the profile ProfileIndex names.
  const std::string clip = folder + "/clip.wmv";
  cam->put_VideoFormat(1);
  cam->StartCapture(kestrova::host::Bstr(clip), &ok);
  if (ok != VARIANT_TRUE) {
    std::fprintf(stderr, "com_host: the recording did not start\n");
    return 1;
  }
  // One writer at a time: while the recording runs, a broadcast is refused.
  VARIANT_BOOL broadcast = VARIANT_TRUE;
  cam->StartBroadcast(0, &broadcast);
  std::printf("broadcast while recording: %s\n", broadcast == VARIANT_TRUE ? "started" : "refused");
  Pump(2000);
  cam->StopCapture();
  std::printf("recorded %s\n", clip.c_str());

  // 7. A broadcast, now that no recording runs: players get the stream at
  // http://HOST:PORT/ (mmsh:// too), at most 10 at a time.
  if (port != 0) {
    cam->StartBroadcast(port, &ok);
    if (ok != VARIANT_TRUE) {
      std::fprintf(stderr, "com_host: the broadcast on port %d did not start\n", port);
      return 1;
    }
    std::printf("broadcasting on port %d\n", port);
    std::fflush(stdout);
    Pump(5000);
    LONG clients = 0;
    cam->get_ClientCount(&clients);
    cam->StopBroadcast();
    std::printf("broadcast ended with %d clients\n", clients);
  }

  // 8. Every call belongs to the thread that created the control.
  HRESULT elsewhere = S_OK;
  std::thread([&] {
    LONG brightness = 0;
    elsewhere = cam->get_Brightness(&brightness);
  }).join();
  std::printf("a call from another thread: 0x%08X%s\n", static_cast<unsigned>(elsewhere),
              elsewhere == RPC_E_WRONG_THREAD ? " (RPC_E_WRONG_THREAD)" : "");
  std::printf("motion at the last check: %s\n", sink->Motion() ? "yes" : "no");

  // 9. Stop, disconnect, deactivate, release; then the window.
  cam->StopPreview();
  point->Unadvise(cookie);
  point->Release();
  ole->Close(OLECLOSE_NOSAVE);
  ole->Release();
  cam->Release();
  sink->Release();
  DestroyWindow(window);
  Pump(0);
  return 0;
}
