// The frame pump's per-frame cost at 800 x 600, next to the one block copy
// that the raw copy needs, and the motion measure.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "pipeline/FramePump.h"
#include "pipeline/MeasureMotion.h"

namespace kestrova {
namespace {

constexpr int32_t kWidth = 800;
constexpr int32_t kHeight = 600;

class NoEvents : public FrameEvents {
 public:
  void PostEventCount(int32_t) override {}
};

void BM_FrameMemcpy(benchmark::State& state) {
  std::vector<uint8_t> source(static_cast<size_t>(FrameLength(kWidth, kHeight)), 3);
  std::vector<uint8_t> target(source.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), source.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.size()));
}
BENCHMARK(BM_FrameMemcpy);

void BM_OnVideoFrame(benchmark::State& state) {
  NoEvents events;
  FramePump pump(events);
  pump.AllocateFrameBuffers(kWidth, kHeight);
  std::vector<uint8_t> frame(static_cast<size_t>(FrameLength(kWidth, kHeight)), 3);
  for (auto _ : state) {
    pump.OnVideoFrame(frame.data(), static_cast<uint32_t>(frame.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_OnVideoFrame);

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
