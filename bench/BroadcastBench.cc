// What broadcasting costs next to recording: the CPU the writer spends on N
// frames of a moving, noisy picture at 640 x 480 and their sound (the
// shipped catalogue's 10 fps profile of that size, 44.1 kHz stereo), from
// the first frame until EndWriting has drained and finished, once into a
// file alone and once into a network sink on 127.0.0.1 with 10 plain HTTP
// clients streaming from it, connected (after BeginWriting: the sink
// answers 503 while nothing is written) before the first frame.
//
// The frames are fed as fast as the writer's queue takes them, so that
// none is dropped. The writer's share is the process's CPU less the
// feeding thread's (it paints the frames and waits for room) and less the
// clients' threads' (each reads and discards its socket, and reads its own
// CPU clock from the moment it is streaming until its stream ends). What is
// left for the broadcast is the encoding, the second muxer, the sink's
// store and its ten connections' threads.
//
// "file_ms_per_frame" and "broadcast_ms_per_frame" are those CPU figures
// per frame; "ratio" (broadcast / file, the median of the runs' ratios) should
// stay at 1.3 or below with 10
// clients. The second row broadcasts to no client at all: the stream's
// muxer and the sink's store alone, so that the rest of the first row's
// difference is the fan-out to the clients.
// "client_bytes" is what the least-served client received, next to
// "file_bytes", the file's size: every client must get the whole stream
// (any dropped client fails the run).
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/com/ComPtr.h"
#include "platform/media/MediaWriter.h"
#include "platform/media/WindowsMedia.h"
#include "support/Loopback.h"
#include "support/MediaTypes.h"

namespace {

using kp::ComPtr;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr int kClients = 10;
constexpr int kFramesPerSecond = 10;
constexpr int kSoundRate = 44'100;
constexpr int kSoundChannels = 2;
constexpr uint32_t kSoundBytesPerFrame = kSoundRate / kFramesPerSecond * kSoundChannels * 2;

double CpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

size_t Stride(int width) { return static_cast<size_t>(((width * 24 + 31) & ~31) / 8); }

// Frame `index` of a moving picture: bands drifting across it, a gradient
// running through it and noise on every byte, so that the encoder has
// real work in every frame. Rows bottom-up, as the capture gives them.
void PaintFrame(uint8_t* frame, int width, int height, int index) {
  const size_t stride = Stride(width);
  uint32_t noise = 0x9E3779B9u ^ static_cast<uint32_t>(index) * 0x85EBCA6Bu;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame + static_cast<size_t>(height - 1 - y) * stride;
    for (int x = 0; x < width; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      const int band = (((x + 6 * index) >> 5) + ((y + 3 * index) >> 5)) & 1;
      const int base = band != 0 ? 170 : 50;
      const int shift = static_cast<int>(noise >> 28);  // 0..15
      row[3 * x + 0] = static_cast<uint8_t>(base + (x * 60) / width + shift);
      row[3 * x + 1] = static_cast<uint8_t>(base / 2 + (y * 80) / height + shift);
      row[3 * x + 2] = static_cast<uint8_t>((x + y + 5 * index) & 0xFF);
    }
  }
}

// The sound of frame `index`: two tones and a little noise, 16-bit stereo.
void PaintSound(uint8_t* sound, uint32_t bytes, int index) {
  const int frames = static_cast<int>(bytes / 4);
  uint32_t noise = 0x2545F491u + static_cast<uint32_t>(index);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(index * frames + i) / kSoundRate;
    noise = noise * 1664525u + 1013904223u;
    const int grain = static_cast<int>(noise >> 24) - 128;
    const auto left = static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * 440.0 * t) + grain * 4);
    const auto right = static_cast<int16_t>(6000.0 * std::sin(2 * M_PI * 660.0 * t) + grain * 4);
    std::memcpy(sound + 4 * static_cast<size_t>(i), &left, 2);
    std::memcpy(sound + 4 * static_cast<size_t>(i) + 2, &right, 2);
  }
}

// The catalogue's "Video 640 x 480, 10 fps (44 kHz stereo sound)"; sound is
// input 0 and video input 1.
std::u16string ProfileText(int width, int height) {
  const std::string text =
      "<profile name=\"bench\">"
      "<streamconfig inputname=\"Audio409\" codec=\"wmav2\" bitrate=\"48000\">"
      "<sound channels=\"2\" samplespersecond=\"44100\"/></streamconfig>"
      "<streamconfig inputname=\"Video409\" codec=\"wmv2\" bitrate=\"1075000\">"
      "<video width=\"" +
      std::to_string(width) + "\" height=\"" + std::to_string(height) +
      "\" frameduration=\"1000000\"/></streamconfig></profile>";
  return std::u16string(text.begin(), text.end());
}

// A writer with the profile and the capture's input formats, configured.
ComPtr<IWMWriter> MakeWriter(int width, int height) {
  ComPtr<IWMProfileManager> manager;
  ComPtr<IWMProfile> profile;
  ComPtr<IWMWriter> writer;
  if (FAILED(WMCreateProfileManager(manager.GetAddressOf())) ||
      FAILED(
          manager->LoadProfileByData(ProfileText(width, height).c_str(), profile.GetAddressOf())) ||
      FAILED(WMCreateWriter(nullptr, writer.GetAddressOf())) ||
      FAILED(writer->SetProfile(profile.Get())))
    return {};
  kestrova::test::BuiltType types[] = {kestrova::test::PcmType(kSoundChannels, kSoundRate, 16),
                                       kestrova::test::Rgb24Type(width, height, kFramesPerSecond)};
  for (DWORD input = 0; input < 2; ++input) {
    ComPtr<IWMInputMediaProps> props;
    if (FAILED(writer->GetInputProps(input, props.GetAddressOf())) ||
        FAILED(props->SetMediaType(types[input].get())) ||
        FAILED(writer->SetInputProps(input, props.Get())))
      return {};
  }
  return writer;
}

// A plain HTTP client on a thread of its own: asks for the stream (again
// while the sink answers 503), then reads and discards until the stream
// ends, reading its own CPU clock from the moment it is streaming.
class StreamClient {
 public:
  // Streams `path` (the plain stream at /, the Motion JPEG view at
  // /live.mjpg) and throws away what it reads.
  StreamClient(DWORD port, std::string path)
      : path_(std::move(path)), thread_([this, port] { Run(port); }) {}
  ~StreamClient() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  bool Streaming() const { return streaming_.load(); }
  bool Ended() const { return ended_.load(); }
  void Stop() { stop_.store(true); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // After Join.
  double Cpu() const { return cpu_; }
  uint64_t Bytes() const { return bytes_; }
  bool Failed() const { return failed_; }

 private:
  void Run(DWORD port) {
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    std::unique_ptr<kestrova::test::LoopbackClient> client;
    while (!client && !stop_.load()) {
      if (Clock::now() > limit) break;
      client = Ask(port);
      if (!client) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!client) {
      failed_ = true;
      ended_.store(true);
      return;
    }
    const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    streaming_.store(true);
    std::vector<char> buffer(64 * 1024);
    while (!stop_.load()) {
      const ssize_t n = client->Read(buffer.data(), buffer.size(), std::chrono::milliseconds(100));
      if (n < 0) break;
      bytes_ += static_cast<uint64_t>(n);
    }
    cpu_ = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    client.reset();
    ended_.store(true);
  }

  // A connection whose request was answered 200, or none.
  std::unique_ptr<kestrova::test::LoopbackClient> Ask(DWORD port) {
    auto client = std::make_unique<kestrova::test::LoopbackClient>(0, port);
    if (!client->Connected()) return nullptr;
    client->Send("GET " + path_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (client->StatusLine(std::chrono::seconds(2)).rfind("HTTP/1.1 200", 0) != 0) return nullptr;
    const std::string& head = client->Received();
    bytes_ = head.size() - (head.find("\r\n\r\n") + 4);
    return client;
  }

  std::string path_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> streaming_{false};
  std::atomic<bool> ended_{false};
  double cpu_ = 0.0;
  uint64_t bytes_ = 0;
  bool failed_ = false;
  std::thread thread_;
};

struct Run {
  double cpu = 0.0;  // the writer's share, seconds
  uint64_t leastClientBytes = 0;
  uint64_t fileBytes = 0;
  uint64_t pictures = 0;  // Motion JPEG pictures the sink encoded
  const char* error = nullptr;
};

// One writer fed `frames` frames and their sound, into `file` when it is
// named, else into a network sink with `clientCount` clients.
Run Encode(int width, int height, int frames, const std::string& file, int clientCount,
           const std::string& path = "/") {
  Run run;
  ComPtr<IWMWriter> writer = MakeWriter(width, height);
  if (!writer) {
    run.error = "writer not set up";
    return run;
  }
  const bool broadcast = file.empty();
  ComPtr<IWMWriterNetworkSink> sink;
  ComPtr<IWMClientConnections> connections;
  DWORD port = 0;
  if (broadcast) {
    ComPtr<IWMWriterAdvanced> advanced;
    if (FAILED(WMCreateWriterNetworkSink(sink.GetAddressOf())) ||
        FAILED(sink->SetMaximumClients(kClients)) ||
        FAILED(KpNetworkSinkSetListenAddress(sink.Get(), kLoopback)) || FAILED(sink->Open(&port)) ||
        FAILED(sink->QueryInterface(IID_IWMClientConnections,
                                    reinterpret_cast<void**>(connections.GetAddressOf()))) ||
        FAILED(writer->QueryInterface(IID_IWMWriterAdvanced,
                                      reinterpret_cast<void**>(advanced.GetAddressOf()))) ||
        FAILED(advanced->AddSink(sink.Get())) ||
        FAILED(KpNetworkSinkSetFrameSize(sink.Get(), width, height))) {
      run.error = "sink not set up";
      return run;
    }
  } else {
    const std::u16string wide(file.begin(), file.end());
    if (FAILED(writer->SetOutputFilename(wide.c_str()))) {
      run.error = "file not named";
      return run;
    }
  }
  if (FAILED(writer->BeginWriting())) {
    run.error = "BeginWriting failed";
    return run;
  }

  std::vector<std::unique_ptr<StreamClient>> clients;
  if (broadcast) {
    for (int i = 0; i < clientCount; ++i)
      clients.push_back(std::make_unique<StreamClient>(port, path));
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      const bool all = std::all_of(clients.begin(), clients.end(),
                                   [](const auto& c) { return c->Streaming() || c->Ended(); });
      DWORD count = 0;
      connections->GetClientCount(&count);
      if (all && count == static_cast<DWORD>(clientCount)) break;
      if (Clock::now() > limit) {
        run.error = "the clients did not all connect";
        writer->EndWriting();
        return run;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const size_t stride = Stride(width);
  const auto frameBytes = static_cast<DWORD>(stride * static_cast<size_t>(height));
  bool written = true;
  const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double feeder0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < frames && written; ++i) {
    const QWORD time = static_cast<QWORD>(i) * 1'000'000;
    // Room for the frame, so that none is dropped.
    for (;;) {
      KpWriterQueueState queue{};
      KpGetWriterQueueState(writer.Get(), &queue);
      if (queue.queuedVideo < kp::media::MediaWriter::kQueuedVideo) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ComPtr<INSSBuffer> frame;
    ComPtr<INSSBuffer> sound;
    BYTE* bytes = nullptr;
    DWORD length = 0;
    written = SUCCEEDED(writer->AllocateSample(frameBytes, frame.GetAddressOf())) &&
              SUCCEEDED(frame->GetBufferAndLength(&bytes, &length)) && length == frameBytes;
    if (!written) break;
    PaintFrame(bytes, width, height, i);
    // The live view gets the frame beside the writer, as the control's
    // does; it is copied only while a browser watches.
    if (broadcast) KpNetworkSinkOfferFrame(sink.Get(), bytes, frameBytes);
    written = SUCCEEDED(writer->WriteSample(1, time, 0, frame.Get())) &&
              SUCCEEDED(writer->AllocateSample(kSoundBytesPerFrame, sound.GetAddressOf())) &&
              SUCCEEDED(sound->GetBufferAndLength(&bytes, &length)) &&
              length == kSoundBytesPerFrame;
    if (!written) break;
    PaintSound(bytes, kSoundBytesPerFrame, i);
    written = SUCCEEDED(writer->WriteSample(0, time, 0, sound.Get()));
  }
  KpWriterQueueState queue{};
  KpGetWriterQueueState(writer.Get(), &queue);
  DWORD streaming = 0;
  if (broadcast) connections->GetClientCount(&streaming);
  const double feeder1 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  // Drains the queue, flushes the encoders and ends the file or the stream.
  const HRESULT ended = writer->EndWriting();
  const double process1 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);

  double clientsCpu = 0.0;
  if (broadcast) {
    // The stream's end ends each client's response, and its connection.
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < limit &&
           !std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->Ended(); }))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    run.leastClientBytes = UINT64_MAX;
    for (auto& client : clients) {
      client->Stop();
      client->Join();
      clientsCpu += client->Cpu();
      if (client->Failed()) run.error = "a client was refused";
      run.leastClientBytes = std::min(run.leastClientBytes, client->Bytes());
    }
    KpNetworkSinkGetPicturesEncoded(sink.Get(), &run.pictures);
    sink->Close();
    if (streaming != static_cast<DWORD>(clientCount)) run.error = "a client was dropped";
  }
  if (!written || FAILED(ended)) run.error = "the writer refused a sample";
  if (queue.droppedVideo != 0 || queue.droppedSound != 0) run.error = "samples dropped";
  run.cpu = (process1 - process0) - (feeder1 - feeder0) - clientsCpu;
  std::error_code missing;
  if (!broadcast) run.fileBytes = std::filesystem::file_size(file, missing);
  return run;
}

void BM_BroadcastCpu(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int frames = static_cast<int>(state.range(2));
  const int clientCount = static_cast<int>(state.range(3));
  char name[] = "/tmp/kestrova-broadcastbench-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    state.SkipWithError("no folder");
    return;
  }
  const std::string folder = name;
  double fileTotal = 0.0;
  double broadcastTotal = 0.0;
  uint64_t leastBytes = UINT64_MAX;
  uint64_t fileBytes = 0;
  int runs = 0;
  std::vector<double> ratios;
  const char* error = nullptr;
  for (auto _ : state) {
    const Run file = Encode(width, height, frames, folder + "/out.wmv", 0);
    const Run broadcast =
        file.error == nullptr ? Encode(width, height, frames, "", clientCount) : Run{};
    error = file.error != nullptr ? file.error : broadcast.error;
    if (error != nullptr) break;
    state.SetIterationTime(broadcast.cpu);
    fileTotal += file.cpu;
    broadcastTotal += broadcast.cpu;
    if (file.cpu > 0.0) ratios.push_back(broadcast.cpu / file.cpu);
    leastBytes = std::min(leastBytes, broadcast.leastClientBytes);
    fileBytes = file.fileBytes;
    ++runs;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  const double perFrame = 1e3 / static_cast<double>(frames) / runs;
  state.counters["file_ms_per_frame"] = fileTotal * perFrame;
  state.counters["broadcast_ms_per_frame"] = broadcastTotal * perFrame;
  // The median run's: a neighbour's burst on a shared machine moves one
  // run, not the figure.
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
  if (clientCount > 0) state.counters["client_bytes"] = static_cast<double>(leastBytes);
  state.counters["file_bytes"] = static_cast<double>(fileBytes);
}

// The Motion JPEG view: the CPU of a broadcast whose N clients all watch
// /live.mjpg, next to the same broadcast watched by none, in the same
// iteration. Every frame is offered to the live view as it is written (the
// copy is the feeding thread's, as it is the capture thread's in the
// control); the view's thread encodes the newest. "pictures_per_frame" is
// what the sink encoded over the frames offered: the same whatever N,
// since a picture is encoded once for every viewer, and at most 1 (below 1
// when frames come faster than one encode, the newest then taking the
// place of the one waiting); "jpeg_ms_per_picture" is the difference in
// CPU over the pictures, which should stay about one encode's
// (bench/EncoderBench's TurboJPEG row at 640 x 480) plus the sends, the
// same for 10 viewers as for 1.
void BM_MotionJpegViewers(benchmark::State& state) {
  const int width = 640;
  const int height = 480;
  const int frames = static_cast<int>(state.range(0));
  const int viewers = static_cast<int>(state.range(1));
  double baseTotal = 0.0;
  double viewedTotal = 0.0;
  uint64_t pictures = 0;
  int runs = 0;
  const char* error = nullptr;
  for (auto _ : state) {
    const Run base = Encode(width, height, frames, "", 0);
    const Run viewed =
        base.error == nullptr ? Encode(width, height, frames, "", viewers, "/live.mjpg") : Run{};
    error = base.error != nullptr ? base.error : viewed.error;
    if (error != nullptr) break;
    state.SetIterationTime(viewed.cpu);
    baseTotal += base.cpu;
    viewedTotal += viewed.cpu;
    pictures += viewed.pictures;
    ++runs;
  }
  if (error != nullptr) {
    state.SkipWithError(error);
    return;
  }
  state.counters["pictures_per_frame"] =
      static_cast<double>(pictures) / static_cast<double>(frames) / runs;
  state.counters["base_ms_per_frame"] = baseTotal * 1e3 / frames / runs;
  state.counters["jpeg_ms_per_picture"] =
      pictures > 0 ? (viewedTotal - baseTotal) * 1e3 / static_cast<double>(pictures) : 0.0;
}

BENCHMARK(BM_MotionJpegViewers)
    ->Args({100, 1})
    ->Args({100, 10})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_BroadcastCpu)
    ->Args({640, 480, 100, kClients})
    ->Args({640, 480, 100, 0})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
