// The whole process's CPU for each frame of an 800 x 600 preview with every
// pipeline stage on (tables, grey, stamp, background learning, detection
// with regions and marks), as a host meets it: a sited control, a fake
// camera that paints a moving, noisy scene, the pump, the display; the same
// preview broadcasting (the control's default profile) to 10 clients, which
// are curl processes of their own, so that their reading is not counted;
// and the same preview recording Windows Media into a file. The figure is
// getrusage's user and system time over N frames, divided by N
// ("cpu_us_per_frame"), so it counts every thread of the process: the
// capture thread, the display's, the writer's, the network sink's, the main
// thread's message loop. The first argument is the level (0 scalar, 1 sse2,
// 2 avx2, 3 avx512) the pipeline runs at. A writer's frames come at 30 a second, as a camera's do,
// so that the writer's pacing sees what it sees live.
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchControl.h"
#include "pipeline/FrameBuffers.h"
#include "platform/com/Automation.h"
#include "platform/cpu/CpuLevel.h"

extern char** environ;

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

// The pipeline at the level a run's first argument names (0 scalar, 1 sse2,
// 2 avx2, 3 avx512) for the run, and the level before it again after.
class RunAtLevel {
 public:
  explicit RunAtLevel(benchmark::State& state) : before_(kp::cpu::ActiveLevel()) {
    state.SetLabel(
        kp::cpu::LevelName(kp::cpu::ForceLevel(static_cast<kp::cpu::Level>(state.range(0)))));
  }
  ~RunAtLevel() { kp::cpu::ForceLevel(before_); }
  RunAtLevel(const RunAtLevel&) = delete;
  RunAtLevel& operator=(const RunAtLevel&) = delete;

 private:
  const kp::cpu::Level before_;
};

void PumpMessages() {
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
}

kp::FakeCaptureDriver::FrameScript SceneSource(const std::vector<std::vector<uint8_t>>& scene) {
  return [&scene](uint64_t index, uint8_t* frame, uint32_t length) {
    const auto& picture = scene[index % kSceneFrames];
    std::memcpy(frame, picture.data(), std::min<size_t>(length, picture.size()));
  };
}

// Lets `count` more frames come and waits for them, running the main
// thread's messages every `poll` meanwhile.
void RunFrames(kestrova::bench::BenchControl& bench, int count,
               std::chrono::microseconds poll = std::chrono::microseconds(500)) {
  const uint64_t target = bench.Camera().FramesDelivered() + static_cast<uint64_t>(count);
  bench.Camera().ReleaseFrames(count);
  while (bench.Camera().FramesDelivered() < target) {
    PumpMessages();
    std::this_thread::sleep_for(poll);
  }
  PumpMessages();
}

// Every pipeline stage on: the tables, grey, the stamp, background
// learning, detection with its regions and marks.
void SetEveryStage(kestrova::VideoCaptureControl& control) {
  control.put_Brightness(20);
  control.put_Contrast(130);
  control.put_Gamma(1.4);
  control.put_Desaturate(VARIANT_TRUE);
  control.put_ShowDateTime(VARIANT_TRUE);
  control.StartBackgroundDetect();
  control.put_EventDetectionEnable(VARIANT_TRUE);
}

void BM_PreviewProcessCpu(benchmark::State& state) {
  const RunAtLevel level(state);
  const int frames = static_cast<int>(state.range(1));
  const auto scene = Scene();
  kestrova::bench::BenchControl bench(kWidth, kHeight, false, SceneSource(scene));
  if (!bench.Previewing()) {
    state.SkipWithError("the preview did not start");
    return;
  }
  SetEveryStage(bench.Control());
  bench.Camera().SetFramePeriod(1000);
  // A few frames first, so that the buffers, the glyphs and the regions
  // are warm. Frames come as fast as the pump takes them, so the main
  // thread looks at its messages more often than a writer's runs do.
  constexpr std::chrono::microseconds kPoll(200);
  RunFrames(bench, 16, kPoll);
  double total = 0.0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    RunFrames(bench, frames, kPoll);
    const double cpu = ProcessCpuSeconds() - cpu0;
    state.SetIterationTime(cpu);
    total += cpu;
  }
  state.counters["cpu_us_per_frame"] =
      total / static_cast<double>(state.iterations()) / frames * 1e6;
}

// A port of 127.0.0.1 nobody listens on now.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Every stage on, camera frames at 30 a second, sound as a capture card's
// and Windows Media (VideoFormat 1) on 127.0.0.1; then the preview, which
// a writer needs. Whether it runs.
bool StartWriterPreview(kestrova::bench::BenchControl& bench) {
  auto& control = bench.Control();
  SetEveryStage(control);
  bench.Camera().SetFramePeriod(33333);
  control.StopPreview();
  bench.Camera().SetSound(kp::CaptureSoundFormat{2, 44'100, 16, 4'410});
  control.put_VideoFormat(1);
  control.Broadcaster()->SetListenAddress(0x7F000001);
  VARIANT_BOOL previewing = VARIANT_FALSE;
  control.StartPreview(&previewing);
  return previewing == VARIANT_TRUE;
}

void BM_BroadcastProcessCpu(benchmark::State& state) {
  const RunAtLevel level(state);
  const int frames = static_cast<int>(state.range(1));
  constexpr int kClients = 10;
  const auto scene = Scene();
  kestrova::bench::BenchControl bench(kWidth, kHeight, false, SceneSource(scene));
  auto& control = bench.Control();
  const bool previewing = StartWriterPreview(bench);
  const uint16_t port = FreePort();
  VARIANT_BOOL started = VARIANT_FALSE;
  if (!previewing || FAILED(control.StartBroadcast(port, &started)) || started != VARIANT_TRUE) {
    state.SkipWithError("the broadcast did not start");
    return;
  }
  // The stream has its header once frames are written; the clients come
  // then.
  RunFrames(bench, 15);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<pid_t> clients;
  for (int i = 0; i < kClients; ++i) {
    const char* argv[] = {"curl", "-s", "-o", "/dev/null", url.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      clients.push_back(pid);
    }
  }
  RunFrames(bench, 30);
  double total = 0.0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    RunFrames(bench, frames);
    const double cpu = ProcessCpuSeconds() - cpu0;
    state.SetIterationTime(cpu);
    total += cpu;
  }
  // Each client still streaming is one that was served the whole time.
  int streaming = 0;
  for (pid_t pid : clients) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) ++streaming;
  }
  control.StopBroadcast();
  PumpMessages();
  for (pid_t pid : clients) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  state.counters["clients_streaming"] = streaming;
  state.counters["cpu_us_per_frame"] =
      total / static_cast<double>(state.iterations()) / frames * 1e6;
}

// The same preview recording Windows Media into a file of a temporary
// folder (the control's default profile).
void BM_RecordingProcessCpu(benchmark::State& state) {
  const RunAtLevel level(state);
  const int frames = static_cast<int>(state.range(1));
  const auto scene = Scene();
  kestrova::bench::BenchControl bench(kWidth, kHeight, false, SceneSource(scene));
  auto& control = bench.Control();
  char folder[] = "/tmp/kestrova-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string file = std::string(folder) + "/recording.wmv";
  BSTR name = kp::AllocBstrFromUtf8(file);
  VARIANT_BOOL started = VARIANT_FALSE;
  if (!StartWriterPreview(bench) || FAILED(control.StartCapture(name, &started)) ||
      started != VARIANT_TRUE) {
    SysFreeString(name);
    state.SkipWithError("the recording did not start");
    return;
  }
  SysFreeString(name);
  RunFrames(bench, 30);
  double total = 0.0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    RunFrames(bench, frames);
    const double cpu = ProcessCpuSeconds() - cpu0;
    state.SetIterationTime(cpu);
    total += cpu;
  }
  control.StopCapture();
  PumpMessages();
  unlink(file.c_str());
  rmdir(folder);
  state.counters["cpu_us_per_frame"] =
      total / static_cast<double>(state.iterations()) / frames * 1e6;
}

// Each level this processor runs, for `frames` frames a run.
void AtEveryLevel(benchmark::internal::Benchmark* b, int frames) {
  for (int level = 0; level <= static_cast<int>(kp::cpu::DetectedLevel()); ++level) {
    b->Args({level, frames});
  }
}

BENCHMARK(BM_PreviewProcessCpu)
    ->Apply([](benchmark::internal::Benchmark* b) { AtEveryLevel(b, 300); })
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// 150 frames at 30 a second: 5 s of a writer a run.
BENCHMARK(BM_BroadcastProcessCpu)
    ->Apply([](benchmark::internal::Benchmark* b) { AtEveryLevel(b, 150); })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RecordingProcessCpu)
    ->Apply([](benchmark::internal::Benchmark* b) { AtEveryLevel(b, 150); })
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
