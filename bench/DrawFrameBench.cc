// The control's DrawFrame as the capture thread calls it, for an 800 x 600
// frame: unscaled into an 800 x 600 control, and zoomed into a 1280 x 960
// one, headless and (when DISPLAY is set) with the X11 presenter showing the
// window. Compare with BM_FrameMemcpy in DisplayBench.
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchControl.h"
#include "control/VideoCaptureControl.h"
#include "pipeline/FrameBuffers.h"
#include "platform/win/Presenter.h"

namespace kestrova {
namespace {

// A previewing control whose frames are held, so that only the benchmark
// draws.
class PreviewingControl {
 public:
  PreviewingControl(int width, int height, bool zoom) : control_(width, height, zoom) {
    frame_.assign(static_cast<size_t>(FrameLength(800, 600)), 0);
    for (size_t i = 0; i < frame_.size(); ++i) frame_[i] = static_cast<uint8_t>(i * 7);
  }
  void Draw() {
    control_.Control().Display().OnFrame(frame_.data(), static_cast<uint32_t>(frame_.size()));
  }
  size_t Bytes() const { return frame_.size(); }

 private:
  bench::BenchControl control_;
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
