// A writer set up as the writer core sets it up: a profile of one video and
// one sound input, the inputs' media types set to the capture's formats, an
// output file; and samples written as the core writes them.
#pragma once

#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/ComPtr.h"
#include "platform/media/MediaWriterTestSupport.h"
#include "platform/media/WindowsMedia.h"
#include "support/Processes.h"

namespace kp::media_test {

struct SessionFormat {
  // The profile's.
  const char16_t* codec = u"wmv2";
  const char16_t* width = u"320";
  const char16_t* height = u"240";
  const char16_t* frameDuration = u"1000000";  // 10 fps
  // The capture's.
  LONG inputWidth = 640;
  LONG inputHeight = 480;
  WORD channels = 2;
  DWORD rate = 44100;
  WORD bits = 16;
  // Profile text in place of the one the figures above make.
  std::u16string profileText;
};

inline std::u16string SessionProfile(const SessionFormat& f) {
  // Sound is input 0 and video input 1, as in the catalogue.
  return SoundStream(u"Audio409", 2, 44100) + u"<streamconfig inputname=\"Video409\" codec=\"" +
         f.codec + u"\" bitrate=\"300000\"><video width=\"" + f.width + u"\" height=\"" + f.height +
         u"\" frameduration=\"" + f.frameDuration + u"\"/></streamconfig>";
}

class WriterSession {
 public:
  explicit WriterSession(const SessionFormat& format = {}) : format_(format) {
    EXPECT_EQ(WMCreateWriter(nullptr, writer.GetAddressOf()), S_OK);
    if (format.profileText.empty()) {
      EXPECT_EQ(writer->SetProfile(Profile(SessionProfile(format)).Get()), S_OK);
    } else {
      ComPtr<IWMProfileManager> manager;
      EXPECT_EQ(WMCreateProfileManager(manager.GetAddressOf()), S_OK);
      ComPtr<IWMProfile> profile;
      EXPECT_EQ(manager->LoadProfileByData(format.profileText.c_str(), profile.GetAddressOf()),
                S_OK);
      EXPECT_EQ(writer->SetProfile(profile.Get()), S_OK);
    }
    SetInput(1, Rgb24Type(format.inputWidth, format.inputHeight, 10.0));
    SetInput(0, PcmType(format.channels, format.rate, format.bits));
    stride_ = ((format.inputWidth * 24 + 31) & ~31) / 8;
    frameBytes_ = stride_ * static_cast<DWORD>(format.inputHeight);
    blockAlign_ = format.channels * format.bits / 8;
  }

  void SetInput(DWORD number, BuiltType type) {
    ComPtr<IWMInputMediaProps> props;
    ASSERT_EQ(writer->GetInputProps(number, props.GetAddressOf()), S_OK);
    ASSERT_EQ(props->SetMediaType(type.get()), S_OK);
    ASSERT_EQ(writer->SetInputProps(number, props.Get()), S_OK);
  }

  HRESULT Begin(const std::string& path) {
    const std::u16string wide(path.begin(), path.end());
    EXPECT_EQ(writer->SetOutputFilename(wide.c_str()), S_OK);
    return writer->BeginWriting();
  }

  // A frame whose picture moves with its index: a gradient and a bar.
  HRESULT WriteFrame(int index, QWORD time) {
    ComPtr<INSSBuffer> sample;
    HRESULT hr = writer->AllocateSample(frameBytes_, sample.GetAddressOf());
    if (FAILED(hr)) return hr;
    BYTE* bytes = nullptr;
    DWORD length = 0;
    EXPECT_EQ(sample->GetBufferAndLength(&bytes, &length), S_OK);
    EXPECT_EQ(length, frameBytes_);
    PaintFrame(index, bytes);
    return writer->WriteSample(1, time, 0, sample.Get());
  }

  // Frame `index`'s picture into `bytes` (FrameBytes() of them): rows
  // stored bottom-up, the blue channel a bar moving with the index over a
  // gradient, green the stored row's number and red the index times 8.
  void PaintFrame(int index, BYTE* bytes) const {
    for (LONG y = 0; y < format_.inputHeight; ++y) {
      BYTE* row = bytes + static_cast<size_t>(y) * stride_;
      for (LONG x = 0; x < format_.inputWidth; ++x) {
        const bool bar = ((x + index * 16) / 32) % 4 == 0;
        row[3 * x] = static_cast<BYTE>(bar ? 255 : x);
        row[3 * x + 1] = static_cast<BYTE>(y);
        row[3 * x + 2] = static_cast<BYTE>(index * 8);
      }
    }
  }
  DWORD FrameBytes() const { return frameBytes_; }
  const SessionFormat& Format() const { return format_; }

  // `milliseconds` of a 440 Hz tone starting at `time`.
  HRESULT WriteSound(QWORD time, int milliseconds) {
    const DWORD frames = format_.rate * static_cast<DWORD>(milliseconds) / 1000;
    ComPtr<INSSBuffer> sample;
    HRESULT hr = writer->AllocateSample(frames * blockAlign_, sample.GetAddressOf());
    if (FAILED(hr)) return hr;
    BYTE* bytes = nullptr;
    DWORD length = 0;
    EXPECT_EQ(sample->GetBufferAndLength(&bytes, &length), S_OK);
    for (DWORD i = 0; i < frames; ++i) {
      const double t = static_cast<double>(soundFrames_ + i) / format_.rate;
      const double value = 0.3 * std::sin(2 * M_PI * 440 * t);
      for (WORD c = 0; c < format_.channels; ++c) {
        if (format_.bits == 16) {
          const auto v = static_cast<int16_t>(value * 32767);
          std::memcpy(bytes + (i * format_.channels + c) * 2, &v, 2);
        } else {
          bytes[i * format_.channels + c] = static_cast<BYTE>(128 + value * 127);
        }
      }
    }
    soundFrames_ += frames;
    return writer->WriteSample(0, time, 0, sample.Get());
  }

  KpWriterQueueState Queue() {
    KpWriterQueueState state{};
    EXPECT_EQ(KpGetWriterQueueState(writer.Get(), &state), S_OK);
    return state;
  }

  // Waits until the encoder has taken every queued sample, so that a test
  // of times and contents drops nothing whatever the machine's speed.
  void WaitUntilEncoded() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      const KpWriterQueueState state = Queue();
      if (state.queuedVideo == 0 && state.queuedSound == 0) return;
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the encoder did not take the queued samples";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ComPtr<IWMWriter> writer;

 private:
  SessionFormat format_;
  DWORD stride_ = 0;
  DWORD frameBytes_ = 0;
  DWORD blockAlign_ = 0;
  uint64_t soundFrames_ = 0;
};

// One stream's packets as ffprobe reads them: presentation times and
// durations in seconds, and which are key frames.
struct ProbedPackets {
  std::vector<double> pts;
  std::vector<double> durations;
  std::vector<bool> keys;
  double End() const { return pts.empty() ? 0.0 : pts.back() + durations.back(); }
};

inline ProbedPackets ProbePackets(const std::string& path, const char* stream) {
  int status = -1;
  const std::string out = kestrova::test::RunCommand(
      std::string("ffprobe -v error -select_streams ") + stream +
          " -show_entries packet=pts_time,duration_time,flags -of csv=p=0 " +
          kestrova::test::ShellQuote(path),
      &status);
  EXPECT_EQ(status, 0) << out;
  ProbedPackets packets;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    packets.pts.push_back(std::atof(line.substr(0, comma).c_str()));
    const size_t second = line.find(',', comma + 1);
    packets.durations.push_back(std::atof(line.substr(comma + 1, second - comma - 1).c_str()));
    packets.keys.push_back(second != std::string::npos && line[second + 1] == 'K');
  }
  return packets;
}

// What ffmpeg says while decoding the whole file (nothing for a good file).
inline std::string DecodeErrors(const std::string& path, int* status) {
  return kestrova::test::RunCommand(
      "ffmpeg -nostdin -v error -i " + kestrova::test::ShellQuote(path) + " -f null - 2>&1",
      status);
}

}  // namespace kp::media_test
