// The control's DrawFrame as the capture thread calls it, for an 800 x 600
// frame: unscaled into an 800 x 600 control, and zoomed into a 1280 x 960
// one, headless and (when DISPLAY is set) with the X11 presenter showing the
// window. Compare with BM_FrameMemcpy in DisplayBench.
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "control/VideoCaptureControl.h"
#include "pipeline/FrameBuffers.h"
#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/win/Presenter.h"

namespace kestrova {
namespace {

LRESULT HostProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, message, wParam, lParam);
}

// A control sited in a host window with a running preview whose frames are
// held, so that only the benchmark draws.
class PreviewingControl {
 public:
  PreviewingControl(int width, int height, bool zoom) {
    camera_ = std::make_shared<kp::FakeCaptureDriver>("Bench", "1.0");
    camera_->HoldFrames();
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
    frame_.assign(static_cast<size_t>(FrameLength(800, 600)), 0);
    for (size_t i = 0; i < frame_.size(); ++i) frame_[i] = static_cast<uint8_t>(i * 7);
  }
  ~PreviewingControl() {
    control_->StopPreview();
    control_->Release();
    DestroyWindow(host_);
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
    kp::ResetCaptureDrivers();
  }
  void Draw() {
    control_->DrawFrame(frame_.data(), static_cast<uint32_t>(frame_.size()));
  }
  size_t Bytes() const { return frame_.size(); }

 private:
  std::shared_ptr<kp::FakeCaptureDriver> camera_;
  HWND host_ = nullptr;
  VideoCaptureControl* control_ = nullptr;
  std::vector<uint8_t> frame_;
};

void Run(benchmark::State& state, int width, int height, bool zoom, bool x11) {
  if (x11 && (std::getenv("DISPLAY") == nullptr || !KpUseX11Presenter(nullptr))) {
    state.SkipWithError("no X display");
    return;
  }
  {
    PreviewingControl control(width, height, zoom);
    for (auto _ : state) {
      control.Draw();
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(control.Bytes()));
  }
  if (x11) KpStopX11Presenter();
}

void BM_DrawFrameUnscaled(benchmark::State& state) { Run(state, 800, 600, false, false); }
BENCHMARK(BM_DrawFrameUnscaled);
void BM_DrawFrameZoomed1280x960(benchmark::State& state) { Run(state, 1280, 960, true, false); }
BENCHMARK(BM_DrawFrameZoomed1280x960);
void BM_DrawFrameUnscaledWithX11(benchmark::State& state) { Run(state, 800, 600, false, true); }
BENCHMARK(BM_DrawFrameUnscaledWithX11);
void BM_DrawFrameZoomed1280x960WithX11(benchmark::State& state) {
  Run(state, 1280, 960, true, true);
}
BENCHMARK(BM_DrawFrameZoomed1280x960WithX11);

}  // namespace
}  // namespace kestrova
