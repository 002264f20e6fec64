// A writer broadcasting through a network sink on 127.0.0.1, fed frames and
// sound in real time as the writer core feeds it, and the clients the
// tests play it with: ffmpeg on http:// and mmsh://, and raw sockets bound
// to a source address of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/ComPtr.h"
#include "platform/media/WindowsMedia.h"
#include "platform/media/WriterSession.h"
#include "support/Loopback.h"
#include "support/Processes.h"

namespace kp::media_test {

inline constexpr DWORD kLoopback = 0x7F000001;  // 127.0.0.1

// A network sink listening on 127.0.0.1, on a port of the system's choice.
struct OpenSink {
  explicit OpenSink(DWORD maxClients = 10) {
    EXPECT_EQ(WMCreateWriterNetworkSink(sink.GetAddressOf()), S_OK);
    EXPECT_EQ(sink->SetMaximumClients(maxClients), S_OK);
    EXPECT_EQ(KpNetworkSinkSetListenAddress(sink.Get(), kLoopback), S_OK);
    EXPECT_EQ(sink->Open(&port), S_OK);
    EXPECT_NE(port, 0u);
  }
  std::string Url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + "/";
  }
  DWORD Clients() const {
    ComPtr<IWMClientConnections> connections;
    EXPECT_EQ(sink->QueryInterface(IID_IWMClientConnections,
                                   reinterpret_cast<void**>(connections.GetAddressOf())),
              S_OK);
    DWORD count = 0;
    EXPECT_EQ(connections->GetClientCount(&count), S_OK);
    return count;
  }
  // Waits (at most `limit`) until the sink counts `count` clients.
  bool WaitForClients(DWORD count, std::chrono::seconds limit = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Clients() != count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  ComPtr<IWMWriterNetworkSink> sink;
  DWORD port = 0;
};

// A writer with the sink attached, writing (to `path` too when one is
// given), fed by a thread of its own: a frame and 100 ms of sound every
// 100 ms of real time, for `seconds`, and each frame offered to the sink's
// live view too, as the control's view offers the capture's.
class Broadcast : public OpenSink {
 public:
  explicit Broadcast(double seconds, const std::string& path = "", DWORD maxClients = 10)
      : OpenSink(maxClients) {
    EXPECT_EQ(KpNetworkSinkSetFrameSize(sink.Get(), session.Format().inputWidth,
                                        session.Format().inputHeight),
              S_OK);
    ComPtr<IWMWriterAdvanced> advanced;
    EXPECT_EQ(session.writer->QueryInterface(IID_IWMWriterAdvanced,
                                             reinterpret_cast<void**>(advanced.GetAddressOf())),
              S_OK);
    EXPECT_EQ(advanced->AddSink(sink.Get()), S_OK);
    if (path.empty()) {
      EXPECT_EQ(session.writer->BeginWriting(), S_OK);
    } else {
      EXPECT_EQ(session.Begin(path), S_OK);
    }
    const int frames = static_cast<int>(seconds * 10);
    feeder_ = std::thread([this, frames] {
      const auto start = std::chrono::steady_clock::now();
      std::vector<BYTE> picture(session.FrameBytes());
      for (int i = 0; i < frames && !stop_.load(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(100) * i);
        session.WriteFrame(i, static_cast<QWORD>(i) * 1'000'000);
        session.WriteSound(static_cast<QWORD>(i) * 1'000'000, 100);
        session.PaintFrame(i, picture.data());
        KpNetworkSinkOfferFrame(sink.Get(), picture.data(), session.FrameBytes());
      }
    });
  }
  ~Broadcast() {
    stop_.store(true);
    Finish();
  }
  // Waits for the feed to end, then ends writing.
  HRESULT Finish() {
    if (!feeder_.joinable()) return S_OK;
    feeder_.join();
    return session.writer->EndWriting();
  }

  WriterSession session;

 private:
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

// A command run on a thread of its own; its standard error goes to a file.
struct Client {
  Client(const std::string& command, const std::string& errors)
      : errorsPath(errors), result(std::async(std::launch::async, [command, errors] {
          int status = -1;
          const std::string out = kestrova::test::RunCommand(
              command + " 2>" + kestrova::test::ShellQuote(errors), &status);
          return std::make_pair(status, out);
        })) {}
  // Exit status, standard output; Errors() after.
  std::pair<int, std::string> Wait() { return result.get(); }
  std::string Errors() const {
    std::ifstream file(errorsPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::string errorsPath;
  std::future<std::pair<int, std::string>> result;
};

// What `ffmpeg -f framemd5` printed: the frames of each stream and the
// sum of their durations in seconds.
struct Decoded {
  int videoFrames = 0;
  int soundFrames = 0;
  double videoSeconds = 0;
  double soundSeconds = 0;
};

inline Decoded ReadFrameMd5(const std::string& text) {
  Decoded decoded;
  double timeBase[2] = {0, 0};
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    int stream = 0;
    int num = 0;
    int den = 0;
    if (std::sscanf(line.c_str(), "#tb %d: %d/%d", &stream, &num, &den) == 3) {
      if (stream >= 0 && stream < 2 && den != 0) timeBase[stream] = static_cast<double>(num) / den;
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    long long dts = 0;
    long long pts = 0;
    long long duration = 0;
    if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld", &stream, &dts, &pts, &duration) != 4)
      continue;
    if (stream == 0) {
      ++decoded.videoFrames;
      decoded.videoSeconds += duration * timeBase[0];
    } else if (stream == 1) {
      ++decoded.soundFrames;
      decoded.soundSeconds += duration * timeBase[1];
    }
  }
  return decoded;
}

// ffmpeg decoding `url` into frame checksums, video then sound.
inline std::string DecodeCommand(const std::string& url, const std::string& options = "") {
  return "ffmpeg -nostdin -v error -i " + kestrova::test::ShellQuote(url) + " " + options +
         " -map 0:v -map 0:a -f framemd5 -";
}

// A client from `source` (a 127.x.y.z address) to the sink, which may
// send a request and read what comes back on a thread of its own: the
// support's loopback client, expected to connect.
class RawClient : public kestrova::test::LoopbackClient {
 public:
  RawClient(DWORD source, DWORD port, int receiveBuffer = 0)
      : LoopbackClient(source, port, receiveBuffer) {
    EXPECT_TRUE(Connected()) << "from 0x" << std::hex << source << std::dec << " to port " << port
                             << ": errno " << error;
  }
};

}  // namespace kp::media_test
