// WriteSample's cost on the calling (capture) thread at 640 x 480 and
// 800 x 600: a sample from AllocateSample, the frame copied into it, and the
// hand-over to the encoder thread, next to one memcpy of the frame. The
// ratio that matters is write / memcpy, which should stay near 1: the
// caller never waits for the encoder, which drops the oldest queued frames
// when it lags (the "dropped" counter).
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/com/ComPtr.h"
#include "platform/media/WindowsMedia.h"

namespace {

size_t FrameBytes(int width, int height) {
  return static_cast<size_t>(((width * 24 + 31) & ~31) / 8) * static_cast<size_t>(height);
}

std::vector<uint8_t> Picture(size_t bytes) {
  std::vector<uint8_t> frame(bytes);
  for (size_t i = 0; i < bytes; ++i) frame[i] = static_cast<uint8_t>(i * 7 + i / 2400);
  return frame;
}

void BM_FrameMemcpy(benchmark::State& state) {
  const size_t bytes =
      FrameBytes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<uint8_t> frame = Picture(bytes);
  std::vector<uint8_t> target(bytes);
  for (auto _ : state) {
    std::memcpy(target.data(), frame.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_WriteSample(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const size_t bytes = FrameBytes(width, height);
  const std::vector<uint8_t> frame = Picture(bytes);

  kp::ComPtr<IWMProfileManager> manager;
  WMCreateProfileManager(manager.GetAddressOf());
  const std::string text =
      "<profile name=\"bench\"><streamconfig inputname=\"Video409\" "
      "codec=\"wmv2\" bitrate=\"1000000\"><video width=\"" +
      std::to_string(width) + "\" height=\"" + std::to_string(height) +
      "\" frameduration=\"1000000\"/></streamconfig></profile>";
  const std::u16string wide(text.begin(), text.end());
  kp::ComPtr<IWMProfile> profile;
  kp::ComPtr<IWMWriter> writer;
  WMCreateWriter(nullptr, writer.GetAddressOf());
  if (FAILED(manager->LoadProfileByData(wide.c_str(), profile.GetAddressOf())) ||
      FAILED(writer->SetProfile(profile.Get()))) {
    state.SkipWithError("profile refused");
    return;
  }
  const std::string path = "/tmp/kestrova-bench-" + std::to_string(getpid()) + ".wmv";
  const std::u16string widePath(path.begin(), path.end());
  writer->SetOutputFilename(widePath.c_str());
  if (FAILED(writer->BeginWriting())) {
    state.SkipWithError("BeginWriting failed");
    return;
  }
  QWORD time = 0;
  for (auto _ : state) {
    kp::ComPtr<INSSBuffer> sample;
    writer->AllocateSample(static_cast<DWORD>(bytes), sample.GetAddressOf());
    BYTE* buffer = nullptr;
    DWORD length = 0;
    sample->GetBufferAndLength(&buffer, &length);
    std::memcpy(buffer, frame.data(), bytes);
    writer->WriteSample(0, time, 0, sample.Get());
    time += 1'000'000;
  }
  KpWriterQueueState queue{};
  KpGetWriterQueueState(writer.Get(), &queue);
  state.counters["dropped"] = static_cast<double>(queue.droppedVideo);
  writer->EndWriting();
  unlink(path.c_str());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

BENCHMARK(BM_FrameMemcpy)->Args({640, 480})->Args({800, 600});
BENCHMARK(BM_WriteSample)->Args({640, 480})->Args({800, 600});

}  // namespace
