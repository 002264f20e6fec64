// What the tests read back from a written file or a served stream, through
// ffprobe and ffmpeg: a stream's fields, its packets' times and its end, the
// decoder's complaints, the decoded sound; and a clock that follows real
// time, so that a writer's pacing sees a camera's real frame times.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/Clock.h"
#include "support/Processes.h"

namespace kestrova::test {

// Moves a fake clock with real time for as long as it lives.
class RealTimeClock {
 public:
  explicit RealTimeClock(kp::FakeClock& clock)
      : thread_([this, &clock] {
          auto last = std::chrono::steady_clock::now();
          while (!stopped_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const auto now = std::chrono::steady_clock::now();
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
            if (ms.count() > 0) {
              clock.Advance(static_cast<DWORD>(ms.count()));
              last += ms;
            }
          }
        }) {}
  ~RealTimeClock() {
    stopped_.store(true);
    thread_.join();
  }
  RealTimeClock(const RealTimeClock&) = delete;
  RealTimeClock& operator=(const RealTimeClock&) = delete;

 private:
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// A camera's sound script: a 1 kHz tone at half scale in 16-bit stereo at
// 44.1 kHz, its phase running on from buffer to buffer of whatever length.
inline constexpr double kToneHz = 1000.0;
inline void FillTone(uint64_t index, uint8_t* sound, uint32_t length) {
  const uint64_t frames = length / 4;
  for (uint64_t k = 0; k < frames; ++k) {
    const double t = static_cast<double>(index * frames + k) / 44'100.0;
    const auto v = static_cast<int16_t>(16'383.0 * std::sin(2.0 * M_PI * kToneHz * t));
    std::memcpy(sound + 4 * k, &v, 2);
    std::memcpy(sound + 4 * k + 2, &v, 2);
  }
}

// One number a line.
inline std::vector<double> Numbers(const std::string& text) {
  std::vector<double> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(std::stod(line));
  return out;
}

// The fields `entries` of the streams `stream` selects (ffprobe's
// specifier: "v:0", "a"), one stream a line, comma-separated.
inline std::string Probe(const std::string& source, const std::string& stream,
                         const std::string& entries) {
  return RunCommand("ffprobe -v error -select_streams " + stream +
                    " -show_entries stream=" + entries + " -of csv=p=0 " + ShellQuote(source));
}

// The number of streams of each kind: "video,audio", e.g. "1,1".
inline std::string StreamKinds(const std::string& source) {
  const std::string types = RunCommand(
      "ffprobe -v error -show_entries stream=codec_type -of "
      "csv=p=0 " +
      ShellQuote(source));
  int video = 0;
  int audio = 0;
  std::istringstream in(types);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "video") ++video;
    if (line == "audio") ++audio;
  }
  return std::to_string(video) + "," + std::to_string(audio);
}

inline std::vector<double> PacketTimes(const std::string& path, const std::string& stream) {
  return Numbers(RunCommand("ffprobe -v error -select_streams " + stream +
                            " -show_entries packet=pts_time -of csv=p=0 " + ShellQuote(path)));
}

// ffmpeg decodes the whole file without a complaint: empty, or what it said.
inline std::string DecodeErrors(const std::string& path) {
  int status = -1;
  std::string out =
      RunCommand("ffmpeg -v error -nostdin -i " + ShellQuote(path) + " -f null - 2>&1", &status);
  if (status != 0) out += "(exit " + std::to_string(status) + ")";
  return out;
}

// The end of a stream: its last packet's time and duration (which the video
// packets do not carry).
inline double Duration(const std::string& path, const std::string& stream) {
  const std::string text =
      RunCommand("ffprobe -v error -select_streams " + stream +
                 " -show_entries packet=pts_time,duration_time -of csv=p=0 " + ShellQuote(path));
  double end = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    const std::string duration = line.substr(comma + 1);
    end = std::max(
        end, std::stod(line.substr(0, comma)) + (duration == "N/A" ? 0.0 : std::stod(duration)));
  }
  return end;
}

// The first sound stream of `source` (a file, or a stream's address),
// decoded by ffmpeg to mono 16-bit samples at `rate`; `limit` holds output
// options such as "-t 2" for a stream that does not end by itself.
inline std::vector<int16_t> DecodedSound(const std::string& source, int rate = 44'100,
                                         const std::string& limit = "") {
  const std::string bytes =
      RunCommand("ffmpeg -v error -nostdin -i " + ShellQuote(source) + " " + limit +
                 " -map 0:a:0 -ac 1 -ar " + std::to_string(rate) + " -f s16le - 2>/dev/null");
  std::vector<int16_t> samples(bytes.size() / 2);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// What a decoded sound is: its loudness (RMS, of 32767) and how many times a
// second it crosses zero, which for a pure tone is twice its frequency.
struct SoundMeasure {
  double seconds = 0;
  double rms = 0;
  double crossingsPerSecond = 0;
};

// Measured over the samples between `skip` seconds from the start and the
// same from the end, where the codec's ramps lie.
inline SoundMeasure MeasureSound(const std::vector<int16_t>& samples, int rate, double skip = 0.1) {
  SoundMeasure m;
  m.seconds = static_cast<double>(samples.size()) / rate;
  const size_t margin = static_cast<size_t>(skip * rate);
  if (samples.size() <= 2 * margin + 1) return m;
  double sum = 0;
  size_t crossings = 0;
  for (size_t k = margin; k < samples.size() - margin; ++k) {
    sum += static_cast<double>(samples[k]) * samples[k];
    if (k > margin && (samples[k - 1] < 0) != (samples[k] < 0)) ++crossings;
  }
  const double counted = static_cast<double>(samples.size() - 2 * margin);
  m.rms = std::sqrt(sum / counted);
  m.crossingsPerSecond = crossings * rate / counted;
  return m;
}

}  // namespace kestrova::test
