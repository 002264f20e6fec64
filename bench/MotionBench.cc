// The motion measure at 800 x 600 (the pump's own cost is in
// PipelineBench).
#include <benchmark/benchmark.h>

#include "pipeline/MeasureMotion.h"

namespace kestrova {
namespace {

constexpr int32_t kWidth = 800;
constexpr int32_t kHeight = 600;

// The worst case: no group reaches the level, so the whole frame is walked.
void BM_MeasureMotionStillScene(benchmark::State& state) {
  FrameBuffers frames;
  frames.Allocate(kWidth, kHeight);
  frames.validCount = 2;
  for (auto _ : state) benchmark::DoNotOptimize(MeasureMotion(frames, 40));
}
BENCHMARK(BM_MeasureMotionStillScene);

}  // namespace
}  // namespace kestrova
