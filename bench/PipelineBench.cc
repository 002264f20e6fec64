// The frame pipeline's stages one by one and the whole pump with every stage
// on, at 640 x 480, 800 x 600 and 1920 x 1080, next to one memcpy of the
// frame and the straightforward stage-by-stage reference. The pump and the
// vector floor also run at every vector level this processor has (the
// third argument: 0 scalar, 1 sse2, 2 avx2, 3 avx512). The floor is what
// any pump must do at that level: a raw copy, one pass that learns and
// compares, and one pass of the table and the grey. The ratios that matter
// are pump / floor and reference / pump at the same size and level.
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "pipeline/EventDetector.h"
#include "pipeline/EventRegionList.h"
#include "pipeline/FrameDecorator.h"
#include "pipeline/FramePump.h"
#include "platform/cpu/CpuLevel.h"
#include "platform/cpu/PixelKernels.h"
#include "platform/gfx/Gdiplus.h"
#include "support/PipelineSetup.h"
#include "support/ReferencePipeline.h"

namespace kestrova {
namespace {

// The pump needs a receiver for its event counts. This one drops them, so no host work enters the
// pump's measured time.
class NoEvents : public FrameEvents {
 public:
  void PostEventCount(int32_t) override {}
};

// The drawing library stays started for the whole run.
struct Gdiplus {
  // Startup and shutdown are tied to the object's life: the token GdiplusStartup fills in is the
  // one the destructor hands back.
  Gdiplus() {
    GdiplusStartupInput input;
    GdiplusStartup(&token, &input, nullptr);
  }
  ~Gdiplus() { GdiplusShutdown(token); }
  uintptr_t token = 0;
};
// The static is built on the first call and destroyed when the program ends. The benchmarks that
// draw call this before they create a pump, decorator or region list, so those locals are gone
// before the library shuts down.
const Gdiplus& Library() {
  static Gdiplus library;
  return library;
}

constexpr int kSceneFrames = 8;

// A noisy scene with a bright square that moves 8 pixels a frame, so that
// detection finds a region on every frame and the marks are drawn.
const std::vector<std::vector<uint8_t>>& Scene(int32_t width, int32_t height) {
  // One size is held at a time: a call with another size empties the vector and refills it, which
  // invalidates references taken earlier. A benchmark must therefore not hold scenes of two sizes
  // at once.
  static std::vector<std::vector<uint8_t>> frames;
  static int32_t madeFor = 0;
  // Width and height are packed into one number, 6400480 for 640 x 480, which is distinct for each
  // size as long as the height stays below 10000.
  if (madeFor != width * 10000 + height) {
    madeFor = width * 10000 + height;
    frames.clear();
    const int32_t stride = FrameStride(width);
    // The fixed seed gives the same noise in each run, so timings from different runs are of the
    // same pictures.
    std::mt19937 random(7);
    for (int f = 0; f < kSceneFrames; ++f) {
      std::vector<uint8_t> frame(static_cast<size_t>(stride) * height);
      // The noise lies between 60 and 75, far below the square's 230.
      for (auto& b : frame) b = static_cast<uint8_t>(60 + random() % 16);
      for (int32_t y = height / 3; y < height / 3 + height / 5; ++y) {
        // At 640 x 480 the square covers rows 160 to 255 and is 128 pixels wide, starting at pixel
        // 106 in frame 0 and at pixel 162 in frame 7. The factor 3 turns pixels into bytes. More
        // frames or a longer step must still leave the square inside the row, since memset would
        // run on into the next one.
        std::memset(&frame[static_cast<size_t>(y) * stride + (width / 6 + f * 8) * 3], 230,
                    static_cast<size_t>(width / 5) * 3);
      }
      frames.push_back(std::move(frame));
    }
  }
  return frames;
}

// The argument order comes from Sizes: width first, then height.
int32_t W(const benchmark::State& state) { return static_cast<int32_t>(state.range(0)); }
int32_t H(const benchmark::State& state) { return static_cast<int32_t>(state.range(1)); }

void Sizes(benchmark::internal::Benchmark* b) {
  b->Args({640, 480})->Args({800, 600})->Args({1920, 1080});
}

// Every size at every level this processor runs.
void SizesAndLevels(benchmark::internal::Benchmark* b) {
  for (int level = 0; level <= static_cast<int>(kp::cpu::DetectedLevel()); ++level) {
    for (auto [w, h] : {std::pair{640, 480}, std::pair{800, 600}, std::pair{1920, 1080}}) {
      b->Args({w, h, level});
    }
  }
}

// Puts the state's level in force for as long as it lives.
class LevelFromState {
 public:
  explicit LevelFromState(benchmark::State& state) : before_(kp::cpu::ActiveLevel()) {
    const auto level = kp::cpu::ForceLevel(static_cast<kp::cpu::Level>(state.range(2)));
    state.SetLabel(kp::cpu::LevelName(level));
  }
  ~LevelFromState() { kp::cpu::ForceLevel(before_); }
  LevelFromState(const LevelFromState&) = delete;
  LevelFromState& operator=(const LevelFromState&) = delete;

 private:
  kp::cpu::Level before_;
};

// Called after the timed loop, when iterations() has its final value. Counting one frame per
// iteration in each benchmark makes their byte rates directly comparable.
void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * FrameLength(W(state), H(state)));
}

void BM_FrameMemcpy(benchmark::State& state) {
  const auto& scene = Scene(W(state), H(state));
  std::vector<uint8_t> target(scene[0].size());
  for (auto _ : state) {
    std::memcpy(target.data(), scene[0].data(), target.size());
    // Makes the compiler assume the copied bytes are read, so it cannot drop the copy.
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
BENCHMARK(BM_FrameMemcpy)->Apply(Sizes);

// Every stage on: non-neutral tables, grey, stamp, learning, detection
// with regions, merge and marks.
void ConfigureAllOn(FramePump& pump, int32_t width, int32_t height) {
  pump.AllocateFrameBuffers(width, height);
  pump.WithStages([&](PipelineStages& s) { test::EnableEveryStage(s, width, height); });
}

// These settings have to stay in step with what EnableEveryStage gives the pump; otherwise the
// reference / pump ratio compares different work.
void ConfigureAllOn(reference::Pipeline& ref, int32_t width, int32_t height) {
  ref.decorator.CreateDrawingTools();
  ref.Start(width, height);
  ref.decorator.SetBrightness(20);
  ref.decorator.SetContrast(130);
  ref.decorator.SetGamma(1.4);
  ref.decorator.desaturate = true;
  ref.decorator.showDateTime = true;
  ref.eventDetectionEnable = true;
}

void BM_PumpAllStagesOn(benchmark::State& state) {
  Library();
  LevelFromState level(state);
  NoEvents events;
  FramePump pump(events);
  ConfigureAllOn(pump, W(state), H(state));
  const auto& scene = Scene(W(state), H(state));
  std::vector<uint8_t> frame(scene[0].size());
  size_t f = 0;
  for (auto _ : state) {
    // The capture window hands the pump a fresh frame each time; putting it
    // in place is not part of the pump's cost.
    state.PauseTiming();
    std::memcpy(frame.data(), scene[f++ % kSceneFrames].data(), frame.size());
    state.ResumeTiming();
    pump.OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
BENCHMARK(BM_PumpAllStagesOn)->Apply(SizesAndLevels);

// The floor: a raw copy of the frame, one pass that learns the whole frame
// and compares it row by row into a row mask, and one pass of the table and
// the grey, each in the level's kernels.
void BM_VectorFloor(benchmark::State& state) {
  LevelFromState level(state);
  const kp::cpu::PixelKernels& kernels = kp::cpu::ActiveKernels();
  const int32_t width = W(state);
  const int32_t height = H(state);
  const auto& scene = Scene(width, height);
  FrameDecorator tables;
  tables.SetBrightness(20);
  tables.SetContrast(130);
  tables.SetGamma(1.4);
  const size_t n = scene[0].size();
  const size_t row = static_cast<size_t>(width) * 3;
  std::vector<uint8_t> frame(n), raw(n), background = scene[0], mask(row);
  size_t f = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(frame.data(), scene[f++ % kSceneFrames].data(), n);
    state.ResumeTiming();
    std::memcpy(raw.data(), frame.data(), n);
    for (size_t at = 0; at + row <= n; at += row) {
      kernels.compare(background.data() + at, frame.data() + at, row, 42, true, mask.data());
    }
    kernels.adjust(frame.data(), nullptr, n, tables.CombinedTable().data(), true);
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
BENCHMARK(BM_VectorFloor)->Apply(SizesAndLevels);

void BM_ReferenceAllStagesOn(benchmark::State& state) {
  Library();
  reference::Pipeline ref;
  ConfigureAllOn(ref, W(state), H(state));
  const auto& scene = Scene(W(state), H(state));
  std::vector<uint8_t> frame(scene[0].size());
  size_t f = 0;
  for (auto _ : state) {
    // The refill is left out of the timing here as well, so both sides of the ratio cover only the
    // pipeline.
    state.PauseTiming();
    std::memcpy(frame.data(), scene[f++ % kSceneFrames].data(), frame.size());
    state.ResumeTiming();
    benchmark::DoNotOptimize(ref.Run(frame.data(), static_cast<int32_t>(frame.size())));
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
BENCHMARK(BM_ReferenceAllStagesOn)->Apply(Sizes);

// The stages one at a time, on the same scene.

// The fast decorator and the reference one take the same settings; only
// the grey flag is spelled differently.
void SetGrey(FrameDecorator& d) { d.SetDesaturate(true); }
void SetGrey(reference::Decorator& d) { d.desaturate = true; }

// One body serves both decorators, and the overloads of SetGrey hide their one difference. The
// frame is not restored between passes: what one pass leaves in it is the input of the next,
// unlike in the whole-pump benchmarks.
template <class Decorator>
void DecorateBench(benchmark::State& state, bool grey) {
  Decorator d;
  d.SetBrightness(20);
  d.SetContrast(130);
  d.SetGamma(1.4);
  if (grey) SetGrey(d);
  std::vector<uint8_t> frame = Scene(W(state), H(state))[0];
  for (auto _ : state) {
    d.Decorate(frame.data(), static_cast<int32_t>(frame.size()));
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

template <class Decorator>
void StampBench(benchmark::State& state) {
  Library();
  Decorator d;
  // The tools and the frame size are set before the loop, so the timing covers the stamping and
  // not this preparation.
  d.CreateDrawingTools();
  d.SetFrameSize(W(state), H(state));
  std::vector<uint8_t> frame = Scene(W(state), H(state))[0];
  for (auto _ : state) {
    d.StampFrame(frame.data(), static_cast<int32_t>(frame.size()));
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}

void BM_DecorateTables(benchmark::State& state) { DecorateBench<FrameDecorator>(state, false); }
BENCHMARK(BM_DecorateTables)->Apply(Sizes);
void BM_DecorateTablesAndGrey(benchmark::State& state) {
  DecorateBench<FrameDecorator>(state, true);
}
BENCHMARK(BM_DecorateTablesAndGrey)->Apply(Sizes);
void BM_ReferenceDecorateTablesAndGrey(benchmark::State& state) {
  DecorateBench<reference::Decorator>(state, true);
}
BENCHMARK(BM_ReferenceDecorateTablesAndGrey)->Apply(Sizes);
void BM_Stamp(benchmark::State& state) { StampBench<FrameDecorator>(state); }
BENCHMARK(BM_Stamp)->Apply(Sizes);
void BM_ReferenceStamp(benchmark::State& state) { StampBench<reference::Decorator>(state); }
BENCHMARK(BM_ReferenceStamp)->Apply(Sizes);

void BM_LearnFrame(benchmark::State& state) {
  EventRegionList regions;
  EventDetector detector(regions);
  detector.AllocateBackground(W(state), H(state));
  // The flag is lowered before the loop so that the first timed call is handled like the ones
  // after it.
  detector.SetFirstFramePending(false);
  const auto& scene = Scene(W(state), H(state));
  size_t f = 0;
  for (auto _ : state) {
    const auto& frame = scene[f++ % kSceneFrames];
    detector.LearnFrame(frame.data(), static_cast<uint32_t>(frame.size()));
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
BENCHMARK(BM_LearnFrame)->Apply(Sizes);

void BM_DetectRegions(benchmark::State& state) {
  EventRegionList regions;
  EventDetector detector(regions);
  detector.AllocateBackground(W(state), H(state));
  const auto& scene = Scene(W(state), H(state));
  // The background is learned once, outside the timing, from frame 0. Detection then starts at
  // frame 1, where the square has already moved 8 pixels away from its learned place.
  detector.LearnFrame(scene[0].data(), static_cast<uint32_t>(scene[0].size()));
  size_t f = 1;
  for (auto _ : state) {
    const auto& frame = scene[f++ % kSceneFrames];
    detector.DetectRegions(frame.data(), static_cast<uint32_t>(frame.size()));
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
BENCHMARK(BM_DetectRegions)->Apply(Sizes);

void BM_ReferenceDetectRegions(benchmark::State& state) {
  reference::Model model;
  reference::AllocateBackground(model, W(state), H(state));
  const auto& scene = Scene(W(state), H(state));
  // The flag is raised by hand before the only learning call, so that the model takes frame 0 as
  // its first frame.
  model.FirstFramePending = true;
  reference::LearnFrame(model, scene[0].data());
  size_t f = 1;
  for (auto _ : state) {
    reference::DetectRegions(model, scene[f++ % kSceneFrames].data());
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
BENCHMARK(BM_ReferenceDetectRegions)->Apply(Sizes);

void BM_MergeAndMarkRegions(benchmark::State& state) {
  Library();
  EventRegionList regions;
  EventDetector detector(regions);
  regions.SetMarkingSize(W(state), H(state));
  detector.AllocateBackground(W(state), H(state));
  const auto& scene = Scene(W(state), H(state));
  detector.LearnFrame(scene[0].data(), static_cast<uint32_t>(scene[0].size()));
  detector.DetectRegions(scene[3].data(), static_cast<uint32_t>(scene[3].size()));
  // The regions are copied before the loop because the list itself is cleared and merged on each
  // pass.
  std::vector<EventRegion> found(regions.Regions(), regions.Regions() + regions.RegionCount());
  std::vector<uint8_t> frame = scene[3];
  for (auto _ : state) {
    // Each pass rebuilds the list from the copy. Without that, the second pass would merge regions
    // that are already merged. The clearing and appending are part of the measured time.
    regions.Clear();
    for (const EventRegion& r : found) regions.Append(r);
    benchmark::DoNotOptimize(regions.MergeRegions());
    regions.MarkRegions(frame.data(), static_cast<uint32_t>(frame.size()));
    benchmark::ClobberMemory();
  }
  // The number of regions before merging, which helps to explain a change in the timing.
  state.counters["regions"] = static_cast<double>(found.size());
  SetBytes(state);
}
BENCHMARK(BM_MergeAndMarkRegions)->Apply(Sizes);

}  // namespace
}  // namespace kestrova
