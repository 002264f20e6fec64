// The preview display's costs at 800 x 600, as the capture thread pays them:
// the unscaled DrawDib blit and the zoomed path (copy and flip into a 24-bit
// bitmap, bilinear scaling into a 1280 x 960 scratch bitmap, 1:1 onto the
// capture window), next to one memcpy of the frame. The *WithX11 variants
// run the same with the X11 presenter showing the window (when DISPLAY is
// set): the presenter's thread composes and pushes, so the capture thread's
// cost should stay what it is headless.
//
// BM_SwscaleBilinear800x600To1280x960 is libswscale doing the scaling step
// of BM_BilinearScale800x600To1280x960 (BGR24 to BGR24, bilinear), there to
// weigh whether the platform should scale through it; its counters say how
// far its pixels are from ours on the same frame (levels, largest and mean).
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/gfx/Gdiplus.h"
#include "platform/win/Presenter.h"
#include "platform/win/Win.h"

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * 3 * kHeight;
// A 1280 x 960 control: the zoom scale is 1280 / 800 = 1.6.
constexpr int kZoomedWidth = 1280;
constexpr int kZoomedHeight = 960;

LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, message, wParam, lParam);
}

// A capture window's worth of setup: the library started, a top-level
// 800 x 600 window, a frame of changing pixels, the bitmap header.
class Display {
 public:
  explicit Display(bool x11) {
    GdiplusStartupInput input;
    GdiplusStartup(&token_, &input, nullptr);
    if (x11) presenting_ = std::getenv("DISPLAY") != nullptr && KpUseX11Presenter(nullptr);
    WNDCLASS wc{};
    wc.lpfnWndProc = &PlainProc;
    wc.lpszClassName = "DisplayBench";
    RegisterClass(&wc);
    window_ = CreateWindowEx(0, "DisplayBench", "DisplayBench", WS_VISIBLE, 0, 0, kWidth, kHeight,
                             nullptr, 0, nullptr, nullptr);
    frame_.resize(kFrameBytes);
    for (size_t i = 0; i < frame_.size(); ++i) frame_[i] = static_cast<uint8_t>(i * 31 + i / 2400);
    header_ = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER),        kWidth, kHeight, 1, 24, BI_RGB,
                               static_cast<DWORD>(kFrameBytes), 0,      0,       0, 0};
    GdipCreateBitmapFromScan0(kWidth, kHeight, 0, PixelFormat24bppRGB, nullptr, &displayBitmap_);
    dib_ = DrawDibOpen();
  }
  ~Display() {
    DrawDibClose(dib_);
    GdipDisposeImage(reinterpret_cast<GpImage*>(displayBitmap_));
    DestroyWindow(window_);
    UnregisterClass("DisplayBench", nullptr);
    if (presenting_) KpStopX11Presenter();
    GdiplusShutdown(token_);
  }
  bool presenting() const { return presenting_; }

  void DrawUnscaled() {
    HDC dc = GetDC(window_);
    DrawDibDraw(dib_, dc, 0, 0, kWidth, kHeight, &header_, frame_.data(), 0, 0, kWidth, kHeight,
                DDF_SAME_HDC);
    ReleaseDC(window_, dc);
  }

  // The control's zoomed path, call for call.
  void DrawZoomed() {
    GpGraphics* window = nullptr;
    GdipCreateFromHWND(window_, &window);
    BitmapData data{};
    const GpRect all{0, 0, kWidth, kHeight};
    GdipBitmapLockBits(displayBitmap_, &all, 0, PixelFormat24bppRGB, &data);
    std::memcpy(data.Scan0, frame_.data(), kFrameBytes);
    GdipBitmapUnlockBits(displayBitmap_, &data);
    GdipImageRotateFlip(reinterpret_cast<GpImage*>(displayBitmap_), RotateNoneFlipY);
    GpBitmap* scratch = nullptr;
    GdipCreateBitmapFromScan0(kZoomedWidth, kZoomedHeight, 0, PixelFormat24bppRGB, nullptr,
                              &scratch);
    GpGraphics* scaled = nullptr;
    GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(scratch), &scaled);
    GdipDrawImageRectI(scaled, reinterpret_cast<GpImage*>(displayBitmap_), 0, 0, kZoomedWidth,
                       kZoomedHeight);
    GdipDeleteGraphics(scaled);
    GdipDrawImageRectI(window, reinterpret_cast<GpImage*>(scratch), (kWidth - kZoomedWidth) / 2,
                       (kHeight - kZoomedHeight) / 2, kZoomedWidth, kZoomedHeight);
    GdipDisposeImage(reinterpret_cast<GpImage*>(scratch));
    GdipDeleteGraphics(window);
  }

  // The scaling step alone.
  void Scale(GpGraphics* scratchContext) {
    GdipDrawImageRectI(scratchContext, reinterpret_cast<GpImage*>(displayBitmap_), 0, 0,
                       kZoomedWidth, kZoomedHeight);
  }

  const std::vector<uint8_t>& frame() const { return frame_; }

 private:
  uintptr_t token_ = 0;
  bool presenting_ = false;
  HWND window_{};
  std::vector<uint8_t> frame_;
  BITMAPINFOHEADER header_{};
  GpBitmap* displayBitmap_ = nullptr;
  HDRAWDIB dib_{};
};

void SetFrameCounters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kFrameBytes));
}

void BM_FrameMemcpy(benchmark::State& state) {
  std::vector<uint8_t> from(kFrameBytes, 1);
  std::vector<uint8_t> to(kFrameBytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kFrameBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  SetFrameCounters(state);
}
BENCHMARK(BM_FrameMemcpy);

void BM_DrawDibUnscaled(benchmark::State& state) {
  Display display(false);
  for (auto _ : state) display.DrawUnscaled();
  SetFrameCounters(state);
}
BENCHMARK(BM_DrawDibUnscaled);

void BM_ZoomedDisplay(benchmark::State& state) {
  Display display(false);
  for (auto _ : state) display.DrawZoomed();
  SetFrameCounters(state);
}
BENCHMARK(BM_ZoomedDisplay);

void BM_BilinearScale800x600To1280x960(benchmark::State& state) {
  Display display(false);
  GpBitmap* scratch = nullptr;
  GdipCreateBitmapFromScan0(kZoomedWidth, kZoomedHeight, 0, PixelFormat24bppRGB, nullptr, &scratch);
  GpGraphics* context = nullptr;
  GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(scratch), &context);
  for (auto _ : state) display.Scale(context);
  GdipDeleteGraphics(context);
  GdipDisposeImage(reinterpret_cast<GpImage*>(scratch));
  SetFrameCounters(state);
}
BENCHMARK(BM_BilinearScale800x600To1280x960);

// The frame scaled by our own scaler, through the drawing library as the
// display calls it, rows packed.
std::vector<uint8_t> ScaledByUs(const std::vector<uint8_t>& frame) {
  uintptr_t token = 0;
  GdiplusStartupInput input;
  GdiplusStartup(&token, &input, nullptr);
  GpBitmap* source = nullptr;
  GdipCreateBitmapFromScan0(kWidth, kHeight, kWidth * 3, PixelFormat24bppRGB,
                            const_cast<BYTE*>(frame.data()), &source);
  GpBitmap* target = nullptr;
  GdipCreateBitmapFromScan0(kZoomedWidth, kZoomedHeight, 0, PixelFormat24bppRGB, nullptr, &target);
  GpGraphics* context = nullptr;
  GdipGetImageGraphicsContext(reinterpret_cast<GpImage*>(target), &context);
  GdipDrawImageRectI(context, reinterpret_cast<GpImage*>(source), 0, 0, kZoomedWidth,
                     kZoomedHeight);
  GdipDeleteGraphics(context);
  std::vector<uint8_t> out(static_cast<size_t>(kZoomedWidth) * 3 * kZoomedHeight);
  BitmapData data{};
  const GpRect all{0, 0, kZoomedWidth, kZoomedHeight};
  GdipBitmapLockBits(target, &all, ImageLockModeRead, PixelFormat24bppRGB, &data);
  for (int y = 0; y < kZoomedHeight; ++y) {
    std::memcpy(&out[static_cast<size_t>(y) * kZoomedWidth * 3],
                static_cast<const uint8_t*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride,
                static_cast<size_t>(kZoomedWidth) * 3);
  }
  GdipBitmapUnlockBits(target, &data);
  GdipDisposeImage(reinterpret_cast<GpImage*>(target));
  GdipDisposeImage(reinterpret_cast<GpImage*>(source));
  GdiplusShutdown(token);
  return out;
}

void BM_SwscaleBilinear800x600To1280x960(benchmark::State& state) {
  std::vector<uint8_t> frame(kFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i * 31 + i / 2400);
  const int flags = static_cast<int>(state.range(0));
  SwsContext* context =
      sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR24, kZoomedWidth, kZoomedHeight,
                     AV_PIX_FMT_BGR24, flags, nullptr, nullptr, nullptr);
  if (context == nullptr) {
    state.SkipWithError("sws_getContext failed");
    return;
  }
  std::vector<uint8_t> out(static_cast<size_t>(kZoomedWidth) * 3 * kZoomedHeight);
  const uint8_t* const from[4] = {frame.data(), nullptr, nullptr, nullptr};
  const int fromStride[4] = {kWidth * 3, 0, 0, 0};
  uint8_t* const to[4] = {out.data(), nullptr, nullptr, nullptr};
  const int toStride[4] = {kZoomedWidth * 3, 0, 0, 0};
  for (auto _ : state) {
    sws_scale(context, from, fromStride, 0, kHeight, to, toStride);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  sws_freeContext(context);
  const std::vector<uint8_t> ours = ScaledByUs(frame);
  int largest = 0;
  uint64_t sum = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const int d = std::abs(static_cast<int>(out[i]) - static_cast<int>(ours[i]));
    largest = std::max(largest, d);
    sum += static_cast<uint64_t>(d);
  }
  state.counters["largest_vs_ours"] = largest;
  state.counters["mean_vs_ours"] = static_cast<double>(sum) / static_cast<double>(out.size());
  SetFrameCounters(state);
}
// Plain bilinear, then with accurate rounding and full chroma interpolation,
// which keep the colours nearer to what they were.
BENCHMARK(BM_SwscaleBilinear800x600To1280x960)
    ->ArgName("flags")
    ->Arg(SWS_BILINEAR)
    ->Arg(SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP);

void BM_DrawDibUnscaledWithX11(benchmark::State& state) {
  Display display(true);
  if (!display.presenting()) {
    state.SkipWithError("no X display (DISPLAY unset or not reachable)");
    return;
  }
  for (auto _ : state) display.DrawUnscaled();
  KpX11PresenterSync();
  SetFrameCounters(state);
}
BENCHMARK(BM_DrawDibUnscaledWithX11);

void BM_ZoomedDisplayWithX11(benchmark::State& state) {
  Display display(true);
  if (!display.presenting()) {
    state.SkipWithError("no X display (DISPLAY unset or not reachable)");
    return;
  }
  for (auto _ : state) display.DrawZoomed();
  KpX11PresenterSync();
  SetFrameCounters(state);
}
BENCHMARK(BM_ZoomedDisplayWithX11);

}  // namespace
