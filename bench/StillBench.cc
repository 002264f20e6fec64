// The stills as a host calls them, on an 800 x 600 preview of the
// encoders' camera-like test picture: SaveCurFrame for each of the five
// types, GetCurFrame and Copy. Compare SaveCurFrame with the same encoder
// called directly in EncoderBench (the same picture), and GetCurFrame with
// BM_StillArrayMemcpy, one memcpy of its array.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchControl.h"
#include "control/VideoCaptureControl.h"
#include "platform/com/Automation.h"
#include "platform/com/UniqueBstr.h"
#include "platform/gfx/ImageEncoderTestSupport.h"

namespace kestrova {
namespace {

// A control previewing 800 x 600 whose stream is held after two frames, so
// that every still is taken of the same picture.
class StillSource {
 public:
  StillSource()
      : control_(800, 600, false,
                 [picture = kp::gfx::test::MakePicture(800, 600)](uint64_t, uint8_t* frame,
                                                                  uint32_t length) {
                   if (length != 800u * 600 * 3) return;
                   // Bottom-up rows, as a capture driver delivers them.
                   for (int y = 0; y < 600; ++y) {
                     std::memcpy(frame + static_cast<size_t>(599 - y) * 2400,
                                 picture.data() + static_cast<size_t>(y) * 2400, 2400);
                   }
                 }) {
    control_.Camera().ReleaseFrames(2);
    ready_ = control_.Previewing() && control_.Camera().WaitForFramesHandled(2);
    folder_ = std::filesystem::temp_directory_path() / "kestrova-still-bench";
    std::filesystem::create_directories(folder_);
  }
  ~StillSource() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  bool Ready() const { return ready_; }
  VideoCaptureControl& Control() { return control_.Control(); }
  std::string File(const char* name) const { return (folder_ / name).string(); }

 private:
  bench::BenchControl control_;
  std::filesystem::path folder_;
  bool ready_ = false;
};

void SaveStill(benchmark::State& state, LONG type, const char* name) {
  StillSource source;
  if (!source.Ready()) {
    state.SkipWithError("the preview did not start");
    return;
  }
  const auto file = kp::UniqueBstr::FromUtf8(source.File(name));
  for (auto _ : state) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    source.Control().SaveCurFrame(file.Get(), type, &ok);
    if (ok != VARIANT_TRUE) {
      state.SkipWithError("SaveCurFrame failed");
      break;
    }
  }
}

void BM_SaveCurFrameBmp(benchmark::State& state) { SaveStill(state, 0, "still.bmp"); }
BENCHMARK(BM_SaveCurFrameBmp)->Unit(benchmark::kMillisecond);
void BM_SaveCurFrameJpeg90(benchmark::State& state) { SaveStill(state, 1, "still.jpg"); }
BENCHMARK(BM_SaveCurFrameJpeg90)->Unit(benchmark::kMillisecond);
void BM_SaveCurFrameGif(benchmark::State& state) { SaveStill(state, 2, "still.gif"); }
BENCHMARK(BM_SaveCurFrameGif)->Unit(benchmark::kMillisecond);
void BM_SaveCurFrameTiff(benchmark::State& state) { SaveStill(state, 3, "still.tif"); }
BENCHMARK(BM_SaveCurFrameTiff)->Unit(benchmark::kMillisecond);
void BM_SaveCurFramePng(benchmark::State& state) { SaveStill(state, 4, "still.png"); }
BENCHMARK(BM_SaveCurFramePng)->Unit(benchmark::kMillisecond);

void BM_GetCurFrame(benchmark::State& state) {
  StillSource source;
  if (!source.Ready()) {
    state.SkipWithError("the preview did not start");
    return;
  }
  for (auto _ : state) {
    SAFEARRAY* array = nullptr;
    source.Control().GetCurFrame(&array);
    benchmark::DoNotOptimize(array);
    SafeArrayDestroy(array);
  }
  state.SetBytesProcessed(state.iterations() * 800 * 600 * 4);
}
BENCHMARK(BM_GetCurFrame)->Unit(benchmark::kMicrosecond);

// One memcpy of GetCurFrame's array (800 x 600 x 4 bytes).
void BM_StillArrayMemcpy(benchmark::State& state) {
  std::vector<uint8_t> from(static_cast<size_t>(800) * 600 * 4, 7);
  std::vector<uint8_t> to(from.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(from.data());
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(from.size()));
}
BENCHMARK(BM_StillArrayMemcpy)->Unit(benchmark::kMicrosecond);

void BM_Copy(benchmark::State& state) {
  StillSource source;
  if (!source.Ready()) {
    state.SkipWithError("the preview did not start");
    return;
  }
  for (auto _ : state) source.Control().Copy();
  state.SetBytesProcessed(state.iterations() * 800 * 600 * 3);
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kestrova
