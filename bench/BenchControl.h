// A control as the benchmarks need it: sited in a host window of the given
// size, with one fake camera installed in place of the machine's devices
// and previewing 800 x 600. The camera's frames are held until the
// benchmark releases some. Main thread only.
#pragma once

#include <memory>

#include "control/VideoCaptureControl.h"
#include "platform/capwindow/FakeCaptureDriver.h"

namespace kestrova::bench {

class BenchControl {
 public:
  BenchControl(int width, int height, bool zoom,
               kp::FakeCaptureDriver::FrameScript script = nullptr) {
    camera_ = std::make_shared<kp::FakeCaptureDriver>("Bench", "1.0");
    camera_->HoldFrames();
    if (script) camera_->SetFrameScript(std::move(script));
    kp::InstallCaptureDrivers({camera_});
    WNDCLASS wc{};
    wc.lpfnWndProc = &HostProc;
    wc.lpszClassName = "KestrovaBenchHost";
    RegisterClass(&wc);
    host_ = CreateWindowEx(0, "KestrovaBenchHost", "", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                           width, height, nullptr, 0, nullptr, nullptr);
    control_ = VideoCaptureControl::Create();
    control_->CreateControlWindow(host_, RECT{0, 0, width, height});
    control_->put_CaptureDriverIndex(0);
    control_->put_VideoSizeIndex(5);  // 800 x 600
    control_->put_ZoomToFit(zoom ? VARIANT_TRUE : VARIANT_FALSE);
    VARIANT_BOOL ok = VARIANT_FALSE;
    control_->StartPreview(&ok);
    previewing_ = ok == VARIANT_TRUE;
  }
  ~BenchControl() {
    control_->StopPreview();
    control_->Release();
    DestroyWindow(host_);
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    kp::ResetCaptureDrivers();
  }
  BenchControl(const BenchControl&) = delete;
  BenchControl& operator=(const BenchControl&) = delete;

  bool Previewing() const { return previewing_; }
  VideoCaptureControl& Control() { return *control_; }
  kp::FakeCaptureDriver& Camera() { return *camera_; }

 private:
  static LRESULT HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(hwnd, message, wParam, lParam);
  }

  std::shared_ptr<kp::FakeCaptureDriver> camera_;
  HWND host_ = nullptr;
  VideoCaptureControl* control_ = nullptr;
  bool previewing_ = false;
};

}  // namespace kestrova::bench
