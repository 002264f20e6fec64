// A writer broadcasting through a network sink on 127.0.0.1, fed frames and
// sound in real time as the writer core feeds it, and the clients the
// tests play it with: ffmpeg on http:// and mmsh://, and raw sockets bound
// to a source address of their own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// A socket from `source` (a 127.x.y.z address) to the sink, which may
// send a request and read what comes back on a thread of its own.
class RawClient {
 public:
  RawClient(DWORD source, DWORD port, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    if (receiveBuffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << errno;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(kLoopback);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << errno;
    socklen_t length = sizeof from;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&from), &length);
    localPort = ntohs(from.sin_port);
  }
  ~RawClient() {
    StopReading();
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Send(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      const ssize_t n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  void Get() { Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }

  // Reads until the response's header is in; answers its status line (""
  // when the connection ends first or nothing comes within `limit`).
  std::string StatusLine(std::chrono::seconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (head_.find("\r\n\r\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      head_.append(buffer, static_cast<size_t>(n));
    }
    return head_.substr(0, head_.find("\r\n"));
  }

  // Reads and counts bytes on a thread until the peer closes or
  // StopReading.
  void StartReading() {
    reader_ = std::thread([this] {
      char buffer[16384];
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
          ended.store(true);
          return;
        }
        bytes.fetch_add(static_cast<size_t>(n));
      }
    });
  }
  void StopReading() {
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    stop_.store(false);
  }
  // Waits (at most `limit`) for the peer to end the connection, reading
  // and dropping what comes before.
  bool WaitForEnd(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
    }
  }

  // Reads until the peer ends the connection (at most `limit`); answers
  // everything received, the response's header included.
  std::string ReadToEnd(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head_.append(buffer, static_cast<size_t>(n));
    }
    return head_;
  }

  uint16_t localPort = 0;
  bool closed = false;
  std::atomic<size_t> bytes{0};
  std::atomic<bool> ended{false};

 private:
  int fd_ = -1;
  std::string head_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace kp::media_test
