// The Windows Media recorder at 640 x 480 and 800 x 600, with the figures of
// the shipped catalogue's 10 fps profiles of those sizes (44.1 kHz stereo
// sound):
//
//   - BM_WmvOnFrame: the capture thread's whole step for one written frame,
//     WmvFileRecorder::OnFrame (the pacing's tick read, a sample from
//     AllocateSample, the copy, WriteSample), with one memcpy of the frame
//     timed beside it in the same loop. The figure that matters is "ratio"
//     (OnFrame / memcpy), which should stay at 2 or below; BM_FrameMemcpy
//     (MediaWriterBench.cc) is the memcpy on a quiet machine. The tick
//     counter moves on a frame period per read, so every frame offered is
//     written; the encoder cannot keep up and drops ("dropped").
//   - BM_WmvEncoderCpu: the CPU the writer spends encoding N frames of a
//     moving, noisy picture and their sound until EndWriting has drained
//     and finished the file, next to the ffmpeg command line encoding the
//     same frames and sound into the same streams with one thread. The
//     writer's share is the process's CPU less the feeding thread's (which
//     paints the frames and waits for room, so that nothing is dropped).
//     "ratio" (ours / ffmpeg) should stay at 1.2 or below; both files come
//     out at the profile's rates (the same rate control settings). ffmpeg
//     runs once more for one frame's time: its start and finish, taken off
//     in "ratio_net".
//   - BM_WmvQueueCeiling: the heap the writer holds at most while frames
//     and sound come back to back, far faster than it encodes, for two
//     counts of frames: the ceiling must not grow with N. "expected" is 4
//     queued frames, one being encoded and one being dropped, and 257 sound
//     buffers (256 queued, one being encoded).
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/media/MediaWriter.h"
#include "platform/media/WindowsMedia.h"
#include "platform/win/Clock.h"
#include "wmv/WmvFileRecorder.h"

extern char** environ;

namespace {

// A profile of the shipped catalogue (WMSysPr9.prx), "Video W x H, 10 fps,
// ... (44 kHz stereo sound)".
struct ProfileFigures {
  int width;
  int height;
  int64_t videoBitRate;
  int64_t soundBitRate;
};
constexpr ProfileFigures kProfiles[] = {
    {640, 480, 1'075'000, 48'000},
    {800, 600, 1'680'000, 64'000},
};
constexpr int64_t kFrameDuration = 1'000'000;  // 100-ns units: 10 fps
constexpr int kFramesPerSecond = 10;
constexpr int kSoundRate = 44'100;
constexpr int kSoundChannels = 2;
constexpr uint32_t kSoundBytesPerFrame = kSoundRate / kFramesPerSecond * kSoundChannels * 2;

const ProfileFigures* FindProfile(int width, int height) {
  for (const ProfileFigures& profile : kProfiles)
    if (profile.width == width && profile.height == height) return &profile;
  return nullptr;
}

size_t FrameBytes(int width, int height) {
  return static_cast<size_t>(((width * 24 + 31) & ~31) / 8) * static_cast<size_t>(height);
}

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// A folder of its own under /tmp, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    char name[] = "/tmp/kestrova-wmvbench-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  bool Made() const { return !path_.empty(); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A catalogue holding `profile` alone, written into `folder`; its path.
std::string WriteCatalogue(const TempFolder& folder, const ProfileFigures& profile) {
  const std::string size = std::to_string(profile.width) + " x " + std::to_string(profile.height);
  // clang-format off
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<PRX>\n"
      "  <profile name=\"Video " + size + ", 10 fps (44 kHz stereo sound)\">\n"
      "    <streamconfig streamnumber=\"1\" inputname=\"Audio409\" codec=\"wmav2\" bitrate=\"" +
      std::to_string(profile.soundBitRate) + "\">\n"
      "      <sound channels=\"" + std::to_string(kSoundChannels) + "\" samplespersecond=\"" +
      std::to_string(kSoundRate) + "\"/>\n"
      "    </streamconfig>\n"
      "    <streamconfig streamnumber=\"2\" inputname=\"Video409\" codec=\"wmv2\" bitrate=\"" +
      std::to_string(profile.videoBitRate) + "\">\n"
      "      <video width=\"" + std::to_string(profile.width) + "\" height=\"" +
      std::to_string(profile.height) + "\" frameduration=\"" + std::to_string(kFrameDuration) +
      "\"/>\n"
      "    </streamconfig>\n"
      "  </profile>\n</PRX>\n";
  const std::string path = folder.File("WMSysPr9.prx");
  // clang-format on
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The recorder with its platform writer in reach, for the queue's state.
class BenchRecorder : public kestrova::WmvFileRecorder {
 public:
  KpWriterQueueState Queue() const {
    KpWriterQueueState state{};
    KpGetWriterQueueState(writer_.Get(), &state);
    return state;
  }
};

// Selects the catalogue's one profile, declares the inputs as the capture
// gives them and starts writing to `output`; false, with a reason, when a
// step fails.
bool StartRecorder(BenchRecorder& recorder, const std::string& catalogue,
                   const ProfileFigures& profile, const std::string& output, std::string& why) {
  recorder.LoadProfiles(Wide(catalogue));
  if (recorder.ProfileCount() != 1) {
    why = "catalogue not read";
    return false;
  }
  recorder.SelectProfile(0);
  if (recorder.ProfileVideoWidth() != profile.width ||
      recorder.ProfileVideoHeight() != profile.height ||
      std::abs(recorder.ProfileVideoFrameRate() - kFramesPerSecond) > 1e-6) {
    why = "profile not selected";
    return false;
  }
  recorder.SetVideoInput(profile.width, profile.height, kFramesPerSecond);
  recorder.SetSoundInput(kSoundChannels, kSoundRate, 16);
  recorder.SetOutputFileName(Wide(output));
  if (!recorder.StartWriting()) {
    why = "StartWriting failed";
    return false;
  }
  return true;
}

// A tick counter that moves on a frame period each time it is read, so
// that the pacing writes every frame offered, stamped a period apart.
class TickPerRead {
 public:
  TickPerRead() {
    static std::atomic<DWORD> tick{1000};
    kp::SetTickCountOverride([] { return tick.fetch_add(1000 / kFramesPerSecond); });
  }
  ~TickPerRead() { kp::ClearClockOverrides(); }
  TickPerRead(const TickPerRead&) = delete;
  TickPerRead& operator=(const TickPerRead&) = delete;
};

// Frame `index` of a moving picture: bands drifting across it, a gradient
// running through it and noise on every byte, so that the encoder has
// real work in every frame. Rows bottom-up, as the capture gives them.
void PaintFrame(std::vector<uint8_t>& frame, int width, int height, int index) {
  const size_t stride = frame.size() / static_cast<size_t>(height);
  uint32_t noise = 0x9E3779B9u ^ static_cast<uint32_t>(index) * 0x85EBCA6Bu;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame.data() + static_cast<size_t>(height - 1 - y) * stride;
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
void PaintSound(std::vector<uint8_t>& sound, int index) {
  const int frames = static_cast<int>(sound.size() / 4);
  uint32_t noise = 0x2545F491u + static_cast<uint32_t>(index);
  for (int i = 0; i < frames; ++i) {
    const double t = static_cast<double>(index * frames + i) / kSoundRate;
    noise = noise * 1664525u + 1013904223u;
    const int grain = static_cast<int>(noise >> 24) - 128;
    const auto left = static_cast<int16_t>(8000.0 * std::sin(2 * M_PI * 440.0 * t) + grain * 4);
    const auto right = static_cast<int16_t>(6000.0 * std::sin(2 * M_PI * 660.0 * t) + grain * 4);
    std::memcpy(&sound[4 * static_cast<size_t>(i)], &left, 2);
    std::memcpy(&sound[4 * static_cast<size_t>(i) + 2], &right, 2);
  }
}

double CpuSeconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int64_t FileBytes(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

bool OnPath(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string folders = path;
  size_t start = 0;
  while (start <= folders.size()) {
    const size_t end = std::min(folders.find(':', start), folders.size());
    const std::string candidate = folders.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Runs `arguments` (the program first, looked up on PATH) and answers its
// user and system CPU in seconds, or a negative figure when it could not
// be run or did not exit with 0.
double RunForCpu(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1.0;
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return -1.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1.0;
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The heap in use by the whole process: the arenas' chunks and the mapped
// ones.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The process's resident set, from /proc/self/status.
size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

double Smallest(const std::vector<double>& values) {
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

void BM_WmvOnFrame(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const ProfileFigures* profile = FindProfile(width, height);
  TempFolder folder;
  if (profile == nullptr || !folder.Made()) {
    state.SkipWithError("no profile or no folder");
    return;
  }
  const size_t bytes = FrameBytes(width, height);
  std::vector<uint8_t> frame(bytes);
  PaintFrame(frame, width, height, 0);
  std::vector<uint8_t> target(bytes);

  TickPerRead ticks;
  BenchRecorder recorder;
  std::string why;
  if (!StartRecorder(recorder, WriteCatalogue(folder, *profile), *profile, folder.File("out.wmv"),
                     why)) {
    state.SkipWithError(why.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  double onFrame = 0.0;
  double copy = 0.0;
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    recorder.OnFrame(frame.data(), static_cast<uint32_t>(bytes));
    const Clock::time_point written = Clock::now();
    std::memcpy(target.data(), frame.data(), bytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
    const Clock::time_point copied = Clock::now();
    const double step = std::chrono::duration<double>(written - begin).count();
    onFrame += step;
    copy += std::chrono::duration<double>(copied - written).count();
    state.SetIterationTime(step);
  }
  const KpWriterQueueState queue = recorder.Queue();
  recorder.StopWriting();
  const double iterations = static_cast<double>(state.iterations());
  state.counters["onframe_us"] = onFrame / iterations * 1e6;
  state.counters["memcpy_us"] = copy / iterations * 1e6;
  state.counters["ratio"] = copy > 0.0 ? onFrame / copy : 0.0;
  state.counters["dropped"] = static_cast<double>(queue.droppedVideo);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_WmvEncoderCpu(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int frames = static_cast<int>(state.range(2));
  const ProfileFigures* profile = FindProfile(width, height);
  if (!OnPath("ffmpeg")) {
    state.SkipWithError("ffmpeg is not on PATH");
    return;
  }
  TempFolder folder;
  if (profile == nullptr || !folder.Made()) {
    state.SkipWithError("no profile or no folder");
    return;
  }
  const std::string catalogue = WriteCatalogue(folder, *profile);
  const size_t bytes = FrameBytes(width, height);
  std::vector<uint8_t> frame(bytes);
  std::vector<uint8_t> sound(kSoundBytesPerFrame);
  // The same frames and sound for ffmpeg, as raw files (rows padded to 4
  // bytes, which both sizes have without padding).
  const std::string rawVideo = folder.File("video.bgr24");
  const std::string rawSound = folder.File("sound.s16le");
  {
    std::ofstream video(rawVideo, std::ios::binary);
    std::ofstream audio(rawSound, std::ios::binary);
    for (int i = 0; i < frames; ++i) {
      PaintFrame(frame, width, height, i);
      PaintSound(sound, i);
      video.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(bytes));
      audio.write(reinterpret_cast<const char*>(sound.data()), kSoundBytesPerFrame);
    }
    if (!video || !audio) {
      state.SkipWithError("raw files not written");
      return;
    }
  }
  const std::string ours = folder.File("ours.wmv");
  const std::string theirs = folder.File("ffmpeg.asf");
  // One thread everywhere; the bottom-up rows flipped and converted with
  // the writer's scaling; a key frame every 2 s and no B-frames, as the
  // writer's encoder is set up.
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  // clang-format off
  const std::vector<std::string> command = {
      "ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
      "-filter_threads", "1", "-filter_complex_threads", "1",
      "-threads", "1", "-f", "rawvideo", "-pix_fmt", "bgr24", "-video_size", size,
      "-framerate", std::to_string(kFramesPerSecond), "-i", rawVideo,
      "-threads", "1", "-f", "s16le", "-ar", std::to_string(kSoundRate),
      "-ac", std::to_string(kSoundChannels), "-i", rawSound,
      "-vf", "vflip,scale=flags=bilinear,format=yuv420p",
      "-threads", "1", "-c:v", "wmv2", "-b:v", std::to_string(profile->videoBitRate),
      "-maxrate", std::to_string(profile->videoBitRate + profile->videoBitRate / 10),
      "-bufsize", std::to_string(profile->videoBitRate),
      "-g", std::to_string(2 * kFramesPerSecond), "-bf", "0",
      "-c:a", "wmav2", "-b:a", std::to_string(profile->soundBitRate),
      "-ar", std::to_string(kSoundRate), "-ac", std::to_string(kSoundChannels),
      "-f", "asf", theirs};
  // clang-format on
  // Its start and finish alone: the same command for one frame's time.
  std::vector<std::string> startOnly = command;
  startOnly.insert(startOnly.end() - 3, {"-t", "0.1"});
  startOnly.back() = folder.File("ffmpeg-start.asf");

  double oursTotal = 0.0;
  double theirsTotal = 0.0;
  double startTotal = 0.0;
  int runs = 0;
  for (auto _ : state) {
    TickPerRead ticks;
    BenchRecorder recorder;
    std::string why;
    if (!StartRecorder(recorder, catalogue, *profile, ours, why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    const double process0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double feeder0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    for (int i = 0; i < frames; ++i) {
      PaintFrame(frame, width, height, i);
      PaintSound(sound, i);
      // Room for the frame, so that none is dropped.
      while (recorder.Queue().queuedVideo >= kp::media::MediaWriter::kQueuedVideo)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      recorder.OnFrame(frame.data(), static_cast<uint32_t>(bytes));
      recorder.OnSound(sound.data(), kSoundBytesPerFrame);
    }
    const KpWriterQueueState queue = recorder.Queue();
    const double feeder1 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    // Drains the queue, flushes the encoders and writes the trailer.
    recorder.StopWriting();
    const double process1 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    if (queue.droppedVideo != 0 || queue.droppedSound != 0) {
      state.SkipWithError("samples dropped");
      return;
    }
    const double oursCpu = (process1 - process0) - (feeder1 - feeder0);
    state.SetIterationTime(oursCpu);

    const double theirsCpu = RunForCpu(command);
    if (theirsCpu < 0.0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    const double startCpu = RunForCpu(startOnly);
    if (startCpu < 0.0) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    startTotal += startCpu;
    oursTotal += oursCpu;
    theirsTotal += theirsCpu;
    ++runs;
  }
  const double perRun = 1e3 / static_cast<double>(frames);
  state.counters["ours_ms_per_frame"] = oursTotal / runs * perRun;
  state.counters["ffmpeg_ms_per_frame"] = theirsTotal / runs * perRun;
  state.counters["ratio"] = theirsTotal > 0.0 ? oursTotal / theirsTotal : 0.0;
  // The command line's CPU less what it spends starting and finishing.
  state.counters["ffmpeg_start_ms"] = startTotal / runs * 1e3;
  state.counters["ratio_net"] =
      theirsTotal > startTotal ? oursTotal / (theirsTotal - startTotal) : 0.0;
  state.counters["ours_bytes"] = static_cast<double>(FileBytes(ours));
  state.counters["ffmpeg_bytes"] = static_cast<double>(FileBytes(theirs));
}

void BM_WmvQueueCeiling(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  const int height = static_cast<int>(state.range(1));
  const int frames = static_cast<int>(state.range(2));
  const ProfileFigures* profile = FindProfile(width, height);
  TempFolder folder;
  if (profile == nullptr || !folder.Made()) {
    state.SkipWithError("no profile or no folder");
    return;
  }
  const std::string catalogue = WriteCatalogue(folder, *profile);
  const size_t bytes = FrameBytes(width, height);
  std::vector<uint8_t> frame(bytes);
  std::vector<uint8_t> sound(kSoundBytesPerFrame);
  PaintFrame(frame, width, height, 0);
  PaintSound(sound, 0);

  size_t ceiling = 0;
  size_t residentGrowth = 0;
  KpWriterQueueState queue{};
  for (auto _ : state) {
    TickPerRead ticks;
    BenchRecorder recorder;
    std::string why;
    if (!StartRecorder(recorder, catalogue, *profile, folder.File("out.wmv"), why)) {
      state.SkipWithError(why.c_str());
      return;
    }
    const size_t before = HeapInUse();
    const size_t residentBefore = ResidentBytes();
    size_t peak = before;
    size_t residentPeak = residentBefore;
    for (int i = 0; i < frames; ++i) {
      recorder.OnFrame(frame.data(), static_cast<uint32_t>(bytes));
      recorder.OnSound(sound.data(), kSoundBytesPerFrame);
      peak = std::max(peak, HeapInUse());
      if (i % 16 == 15) residentPeak = std::max(residentPeak, ResidentBytes());
    }
    queue = recorder.Queue();
    recorder.StopWriting();
    ceiling = std::max(ceiling, peak - before);
    residentGrowth =
        std::max(residentGrowth, std::max(residentPeak, ResidentBytes()) - residentBefore);
  }
  const size_t expected = (kp::media::MediaWriter::kQueuedVideo + 2) * bytes +
                          (kp::media::MediaWriter::kQueuedSound + 1) * kSoundBytesPerFrame;
  state.counters["ceiling_bytes"] = static_cast<double>(ceiling);
  state.counters["expected_bytes"] = static_cast<double>(expected);
  state.counters["rss_growth_bytes"] = static_cast<double>(residentGrowth);
  state.counters["frames_dropped"] = static_cast<double>(queue.droppedVideo);
  state.counters["sound_refused"] = static_cast<double>(queue.droppedSound);
}

BENCHMARK(BM_WmvOnFrame)
    ->Args({640, 480})
    ->Args({800, 600})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Smallest);
BENCHMARK(BM_WmvEncoderCpu)
    ->Args({640, 480, 100})
    ->Args({800, 600, 100})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Smallest);
BENCHMARK(BM_WmvQueueCeiling)
    ->Args({640, 480, 300})
    ->Args({640, 480, 3000})
    ->Args({800, 600, 300})
    ->Args({800, 600, 3000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Smallest);

}  // namespace
