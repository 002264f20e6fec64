/*
 * Builds a video control inside a real host window on the calling thread and drives it for tests.
 * The constructor installs the capture drivers, creates the host, the control and, if asked, an
 * event sink and the control's window; the destructor takes these down again. In between, time and
 * messages move only when a test asks: Advance steps the fake clock and dispatches after each
 * step, WaitFor dispatches against real time, and PumpFrames hands frames straight to the control.
 */
#include "support/ControlHarness.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pipeline/FrameBuffers.h"
#include "platform/com/Automation.h"

namespace kestrova::test {
namespace {

constexpr const char* kHostClass = "KestrovaTestHost";

void RegisterHostClass() {
  static std::once_flag once;
  // A window class name can be registered once per process, while each harness constructed comes
  // through here.
  std::call_once(once, [] {
    WNDCLASS wc{};
    wc.lpfnWndProc = &DefWindowProc;
    wc.lpszClassName = kHostClass;
    RegisterClass(&wc);
  });
}

}  // namespace

std::vector<std::shared_ptr<kp::CaptureDriver>> TwoFakeDrivers() {
  return {std::make_shared<kp::FakeCaptureDriver>("Fake Camera A", "Version 1.0"),
          std::make_shared<kp::FakeCaptureDriver>("Fake Camera B", "Version 2.0")};
}

ControlHarness::ControlHarness() : ControlHarness(Options{}) {}

ControlHarness::ControlHarness(Options opts) : options(std::move(opts)) {
  kp::InstallCaptureDrivers(options.drivers);
  RegisterHostClass();
  host = CreateWindowEx(0, kHostClass, "Host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 1024, 768,
                        nullptr, 0, nullptr, nullptr);
  control = VideoCaptureControl::Create();
  if (options.connectSink) {
    sink = RecordingSink::Create();
    // Connected before the control's window is made, so events raised during its creation can
    // reach the sink. FindConnectionPoint hands back a counted reference, released here after
    // Advise.
    IConnectionPoint* point = nullptr;
    EXPECT_EQ(control->FindConnectionPoint(DIID__IVideoCaptureEvents, &point), S_OK);
    if (point != nullptr) {
      EXPECT_EQ(point->Advise(sink, &cookie), S_OK);
      point->Release();
    }
  }
  if (options.createWindow) CreateWindow();
}

ControlHarness::~ControlHarness() {
  if (control != nullptr) control->Release();
  if (host != nullptr) DestroyWindow(host);
  // Dispatches what the teardown left queued, while the sink and the drivers are still there.
  Pump();
  if (sink != nullptr) sink->Release();
  kp::ResetCaptureDrivers();
}

std::unique_ptr<ControlHarness> ControlHarness::WithOneCamera(const OneCamera& setup) {
  auto camera = std::make_shared<kp::FakeCaptureDriver>("Camera", "1.0");
  camera->SetSound(setup.sound, setup.script);
  if (setup.holdFrames) camera->HoldFrames();
  Options options;
  options.drivers = {camera};
  auto harness = std::make_unique<ControlHarness>(options);
  harness->camera = camera;
  VideoCaptureControl* c = harness->control;
  c->Broadcaster()->SetListenAddress(0x7F000001);
  c->put_CaptureDriverIndex(0);
  // Indices count from 0, so 2 is the third size.
  c->put_VideoSizeIndex(2);
  if (setup.windowsMedia) c->put_VideoFormat(1);
  return harness;
}

bool ControlHarness::StartPreview() {
  VARIANT_BOOL ok = VARIANT_FALSE;
  return control->StartPreview(&ok) == S_OK && ok == VARIANT_TRUE;
}

VARIANT_BOOL ControlHarness::StartCapture(const std::string& path) {
  BSTR name = kp::AllocBstrFromUtf8(path);
  // Starts false, so a call that fails without writing the flag reads as a refusal.
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(control->StartCapture(name, &ok), S_OK);
  SysFreeString(name);
  return ok;
}

std::string ControlHarness::ProfileName() {
  BSTR name = nullptr;
  control->get_ProfileName(&name);
  std::string text = kp::Utf16ToUtf8(name != nullptr ? name : u"");
  SysFreeString(name);
  return text;
}

HWND ControlHarness::CreateWindow() {
  const RECT rect{0, 0, options.controlSize.cx, options.controlSize.cy};
  return control->CreateControlWindow(host, rect);
}

void ControlHarness::Pump() {
  MSG msg;
  // The null window takes messages for every window of this thread.
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
}

// Advance(25, 10) moves the clock by 10, 10 and 5, pumping after each. The step must be above 0,
// or the loop never ends.
void ControlHarness::Advance(DWORD milliseconds, DWORD step) {
  while (milliseconds > 0) {
    const DWORD now = milliseconds < step ? milliseconds : step;
    clock.Advance(now);
    milliseconds -= now;
    Pump();
  }
}

bool ControlHarness::WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested first, so one that already holds returns true without dispatching
  // anything. The fake clock is not moved here.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void ControlHarness::PumpFrames(int count, uint8_t value) {
  const int32_t length = control->Pump().WithFrameBuffers(
      [](const FrameBuffers& frames) { return frames.bufferLength; });
  frame.assign(static_cast<size_t>(length), value);
  for (int i = 0; i < count; ++i) {
    control->Pump().OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
  }
}

}  // namespace kestrova::test
