// The whole process's CPU for each frame of an 800 x 600 preview with every
// pipeline stage on (tables, grey, stamp, background learning, detection
// with regions and marks), as a host meets it: a sited control, a fake
// camera that paints a moving, noisy scene, the pump, the display. The
// figure is getrusage's user and system time over N frames, divided by N
// ("cpu_us_per_frame"), so it counts every thread of the process: the
// capture thread, the display's, the main thread's message loop. Where the
// vector levels are built in, the third argument is the level (0 scalar,
// 1 sse2, 2 avx2, 3 avx512) the pipeline runs at.
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchControl.h"
#include "pipeline/FrameBuffers.h"
#if __has_include("platform/cpu/CpuLevel.h")
#include "platform/cpu/CpuLevel.h"
#define KB_HAVE_LEVELS 1
#endif

namespace {

constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr int kSceneFrames = 8;

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A noisy scene with a bright square that moves 8 pixels a frame, so that
// detection finds a region on every frame and the marks are drawn.
std::vector<std::vector<uint8_t>> Scene() {
  const int32_t stride = kestrova::FrameStride(kWidth);
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < kSceneFrames; ++f) {
    std::vector<uint8_t> frame(static_cast<size_t>(stride) * kHeight);
    for (auto& b : frame) b = static_cast<uint8_t>(60 + random() % 16);
    for (int32_t y = kHeight / 3; y < kHeight / 3 + kHeight / 5; ++y) {
      std::memset(&frame[static_cast<size_t>(y) * stride + (kWidth / 6 + f * 8) * 3], 230,
                  static_cast<size_t>(kWidth / 5) * 3);
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

void PumpMessages() {
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
}

void BM_PreviewProcessCpu(benchmark::State& state) {
#if KB_HAVE_LEVELS
  const kp::cpu::Level before = kp::cpu::ActiveLevel();
  const auto level = kp::cpu::ForceLevel(static_cast<kp::cpu::Level>(state.range(0)));
  state.SetLabel(kp::cpu::LevelName(level));
#endif
  const int frames = static_cast<int>(state.range(1));
  const auto scene = Scene();
  kestrova::bench::BenchControl bench(
      kWidth, kHeight, false, [&scene](uint64_t index, uint8_t* frame, uint32_t length) {
        const auto& picture = scene[index % kSceneFrames];
        std::memcpy(frame, picture.data(), std::min<size_t>(length, picture.size()));
      });
  if (!bench.Previewing()) {
    state.SkipWithError("the preview did not start");
    return;
  }
  auto& control = bench.Control();
  control.put_Brightness(20);
  control.put_Contrast(130);
  control.put_Gamma(1.4);
  control.put_Desaturate(VARIANT_TRUE);
  control.put_ShowDateTime(VARIANT_TRUE);
  control.StartBackgroundDetect();
  control.put_EventDetectionEnable(VARIANT_TRUE);
  bench.Camera().SetFramePeriod(1000);
  // A few frames first, so that the buffers, the glyphs and the regions
  // are warm.
  uint64_t target = bench.Camera().FramesDelivered() + 16;
  bench.Camera().ReleaseFrames(16);
  while (bench.Camera().FramesDelivered() < target) {
    PumpMessages();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  double total = 0.0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    target = bench.Camera().FramesDelivered() + static_cast<uint64_t>(frames);
    bench.Camera().ReleaseFrames(frames);
    while (bench.Camera().FramesDelivered() < target) {
      PumpMessages();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    PumpMessages();
    const double cpu = ProcessCpuSeconds() - cpu0;
    state.SetIterationTime(cpu);
    total += cpu;
  }
  state.counters["cpu_us_per_frame"] =
      total / static_cast<double>(state.iterations()) / frames * 1e6;
#if KB_HAVE_LEVELS
  kp::cpu::ForceLevel(before);
#endif
}

void Levels(benchmark::internal::Benchmark* b) {
#if KB_HAVE_LEVELS
  for (int level = 0; level <= static_cast<int>(kp::cpu::DetectedLevel()); ++level) {
    b->Args({level, 300});
  }
#else
  b->Args({-1, 300});
#endif
}

BENCHMARK(BM_PreviewProcessCpu)
    ->Apply(Levels)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
