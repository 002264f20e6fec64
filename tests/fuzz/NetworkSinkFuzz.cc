// The network sink's request handling, fuzzed: every input is the whole of
// what one client sends on a fresh connection to a sink that is
// broadcasting, so the request line, the headers, their framing and any
// body are all the fuzzer's, and libmicrohttpd and AnswerRequest see
// nothing else.
//
// Once per process: a writer with a tiny profile (176 x 144 at 10 fps,
// mono sound) and a network sink on 127.0.0.1 (port 0, read back) for at
// most kMaxClients streaming clients, fed a moving picture and its sound in
// real time by a thread of its own for as long as the process runs. Each
// input then connects, sends the input, shuts its side for writing, reads
// whatever comes back until the server closes, the answer is complete (a
// header and Content-Length bytes), it pauses (kQuiet: a stream's first
// bytes are in) or kAnswerWait passes, and closes. After each input the
// sink must still count its clients, and no more than kMaxClients; every
// kProbeEvery inputs a plain GET must still be served the stream. Anything
// else aborts, which libFuzzer reports as a finding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/media/WindowsMedia.h"

namespace {

using Clock = std::chrono::steady_clock;
using kp::ComPtr;

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr DWORD kMaxClients = 4;
constexpr LONG kWidth = 176;
constexpr LONG kHeight = 144;
constexpr DWORD kSoundRate = 22050;
constexpr int kFramesPerSecond = 10;
constexpr auto kAnswerWait = std::chrono::milliseconds(200);
// A stream's first bytes come at once; then a packet every 100 ms or so.
constexpr auto kQuiet = std::chrono::milliseconds(30);
constexpr unsigned kProbeEvery = 256;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "NetworkSinkFuzz: %s\n", what);
  std::abort();
}

void Check(HRESULT hr, const char* what) {
  if (FAILED(hr)) Fail(what);
}

// A media type with its format block, as the writer core builds them.
struct InputType {
  WM_MEDIA_TYPE type{};
  std::vector<BYTE> format;
  WM_MEDIA_TYPE* get() {
    type.pbFormat = format.data();
    type.cbFormat = static_cast<ULONG>(format.size());
    return &type;
  }
};

InputType SoundType() {
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = 1;
  wave.nSamplesPerSec = kSoundRate;
  wave.nBlockAlign = 2;
  wave.nAvgBytesPerSec = 2 * kSoundRate;
  wave.wBitsPerSample = 16;
  InputType built;
  built.type.majortype = WMMEDIATYPE_Audio;
  built.type.subtype = WMMEDIASUBTYPE_PCM;
  built.type.bFixedSizeSamples = TRUE;
  built.type.lSampleSize = wave.nBlockAlign;
  built.type.formattype = WMFORMAT_WaveFormatEx;
  built.format.resize(sizeof wave);
  std::memcpy(built.format.data(), &wave, sizeof wave);
  return built;
}

constexpr DWORD kStride = ((kWidth * 24 + 31) & ~31) / 8;
constexpr DWORD kFrameBytes = kStride * kHeight;

InputType VideoType() {
  VIDEOINFOHEADER video{};
  video.rcSource = {0, 0, kWidth, kHeight};
  video.rcTarget = video.rcSource;
  video.bmiHeader = {40, kWidth, kHeight, 1, 24, BI_RGB, kFrameBytes, 0, 0, 0, 0};
  video.dwBitRate = kFrameBytes * 8 * kFramesPerSecond;
  video.AvgTimePerFrame = 10'000'000 / kFramesPerSecond;
  InputType built;
  built.type.majortype = WMMEDIATYPE_Video;
  built.type.subtype = WMMEDIASUBTYPE_RGB24;
  built.type.bFixedSizeSamples = TRUE;
  built.type.lSampleSize = kFrameBytes;
  built.type.formattype = WMFORMAT_VideoInfo;
  built.format.resize(sizeof video);
  std::memcpy(built.format.data(), &video, sizeof video);
  return built;
}

// Sound is input 0 and video input 1, as in the catalogue.
constexpr char16_t kProfile[] =
    u"<profile name=\"fuzz\">"
    u"<streamconfig inputname=\"Audio409\" codec=\"wmav2\" bitrate=\"32000\">"
    u"<sound channels=\"1\" samplespersecond=\"22050\"/></streamconfig>"
    u"<streamconfig inputname=\"Video409\" codec=\"wmv2\" bitrate=\"100000\">"
    u"<video width=\"176\" height=\"144\" frameduration=\"1000000\"/></streamconfig>"
    u"</profile>";

void SetInput(IWMWriter* writer, DWORD number, InputType type) {
  ComPtr<IWMInputMediaProps> props;
  Check(writer->GetInputProps(number, props.GetAddressOf()), "GetInputProps");
  Check(props->SetMediaType(type.get()), "SetMediaType");
  Check(writer->SetInputProps(number, props.Get()), "SetInputProps");
}

// A socket connected to the sink, or -1.
// A connection to the sink. Thousands of short loopback connections a
// minute, some closed by the server first, now and then meet a port still
// in TIME_WAIT from an earlier one and are reset: tried three times, so
// that only a sink that really refuses fails.
int Connect(DWORD port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(kLoopback);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
    std::fprintf(stderr, "NetworkSinkFuzz: connect: %s\n", std::strerror(errno));
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

void SendAll(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    // The server may close first (a request it refuses); that is an answer.
    const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Whether `answer` holds a whole response of known length.
bool Complete(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = answer.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  const unsigned long length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  return answer.size() - (end + 4) >= length;
}

// Reads until the server closes, the answer is complete, nothing more
// has come for kQuiet since the last bytes, or `wait` passes.
std::string ReadAnswer(int fd, std::chrono::milliseconds wait) {
  std::string answer;
  const Clock::time_point end = Clock::now() + wait;
  char buffer[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (!answer.empty()) left = std::min(left, kQuiet);
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
    if (Complete(answer)) break;
  }
  return answer;
}

// The writer broadcasting through its sink, and the thread feeding it.
class Broadcast {
 public:
  Broadcast() {
    ComPtr<IWMProfileManager> manager;
    Check(WMCreateProfileManager(manager.GetAddressOf()), "WMCreateProfileManager");
    ComPtr<IWMProfile> profile;
    Check(manager->LoadProfileByData(kProfile, profile.GetAddressOf()), "LoadProfileByData");
    Check(WMCreateWriter(nullptr, writer_.GetAddressOf()), "WMCreateWriter");
    Check(writer_->SetProfile(profile.Get()), "SetProfile");
    SetInput(writer_.Get(), 0, SoundType());
    SetInput(writer_.Get(), 1, VideoType());

    Check(WMCreateWriterNetworkSink(sink_.GetAddressOf()), "WMCreateWriterNetworkSink");
    Check(sink_->SetMaximumClients(kMaxClients), "SetMaximumClients");
    Check(KpNetworkSinkSetListenAddress(sink_.Get(), kLoopback), "KpNetworkSinkSetListenAddress");
    Check(sink_->Open(&port_), "Open");
    if (port_ == 0) Fail("no port read back");
    Check(sink_->QueryInterface(IID_IWMClientConnections,
                                reinterpret_cast<void**>(connections_.GetAddressOf())),
          "IWMClientConnections");
    ComPtr<IWMWriterAdvanced> advanced;
    Check(writer_->QueryInterface(IID_IWMWriterAdvanced,
                                  reinterpret_cast<void**>(advanced.GetAddressOf())),
          "IWMWriterAdvanced");
    Check(advanced->AddSink(sink_.Get()), "AddSink");
    Check(writer_->BeginWriting(), "BeginWriting");
    feeder_ = std::thread([this] { Feed(); });
    // The stream exists once its first packets are in.
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(20);
    while (!Serves()) {
      if (Clock::now() > limit) Fail("the sink never served the stream");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // At exit, before the libraries' own statics go.
  void Stop() {
    stop_.store(true);
    if (feeder_.joinable()) feeder_.join();
    writer_->EndWriting();
    sink_->Close();
  }

  DWORD Port() const { return port_; }

  void CheckClients() const {
    DWORD count = 0;
    if (connections_->GetClientCount(&count) != S_OK) Fail("GetClientCount failed");
    if (count > kMaxClients) Fail("more clients than the maximum");
  }

  // Whether a plain GET is answered 200 with the stream's first bytes.
  // Clients the fuzzer has already closed may hold the places for a
  // moment (until the next packet finds their socket gone), so a 503 is
  // tried again for a while.
  bool Serves() const {
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(3);
    do {
      const int fd = Connect(port_);
      if (fd < 0) return false;
      static constexpr char kGet[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      SendAll(fd, reinterpret_cast<const uint8_t*>(kGet), sizeof kGet - 1);
      const std::string answer = ReadAnswer(fd, std::chrono::milliseconds(500));
      close(fd);
      const size_t head = answer.find("\r\n\r\n");
      if (answer.rfind("HTTP/1.1 200", 0) == 0 && head != std::string::npos &&
          answer.size() > head + 4)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < limit);
    return false;
  }

 private:
  // A frame and 100 ms of sound every 100 ms of real time: a bar moving
  // over a gradient, and a tone.
  void Feed() {
    const Clock::time_point start = Clock::now();
    const DWORD soundBytes = kSoundRate / kFramesPerSecond * 2;
    for (uint64_t i = 0; !stop_.load(); ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(100) * i);
      const QWORD time = i * 1'000'000;
      ComPtr<INSSBuffer> frame;
      if (SUCCEEDED(writer_->AllocateSample(kFrameBytes, frame.GetAddressOf()))) {
        BYTE* bytes = nullptr;
        DWORD length = 0;
        frame->GetBufferAndLength(&bytes, &length);
        for (LONG y = 0; y < kHeight && bytes != nullptr; ++y) {
          BYTE* row = bytes + static_cast<size_t>(y) * kStride;
          for (LONG x = 0; x < kWidth; ++x) {
            const bool bar = ((x + static_cast<LONG>(i % 64) * 8) / 32) % 4 == 0;
            row[3 * x] = static_cast<BYTE>(bar ? 255 : x);
            row[3 * x + 1] = static_cast<BYTE>(y);
            row[3 * x + 2] = static_cast<BYTE>(i * 8);
          }
        }
        writer_->WriteSample(1, time, 0, frame.Get());
      }
      ComPtr<INSSBuffer> sound;
      if (SUCCEEDED(writer_->AllocateSample(soundBytes, sound.GetAddressOf()))) {
        BYTE* bytes = nullptr;
        DWORD length = 0;
        sound->GetBufferAndLength(&bytes, &length);
        for (DWORD s = 0; s < soundBytes / 2 && bytes != nullptr; ++s) {
          const double t = static_cast<double>(i * (soundBytes / 2) + s) / kSoundRate;
          const auto v = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
          std::memcpy(bytes + 2 * s, &v, 2);
        }
        writer_->WriteSample(0, time, 0, sound.Get());
      }
    }
  }

  ComPtr<IWMWriter> writer_;
  ComPtr<IWMWriterNetworkSink> sink_;
  ComPtr<IWMClientConnections> connections_;
  DWORD port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread feeder_;
};

// Made once, never destroyed: the sink's threads outlive every input.
Broadcast* broadcast = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  broadcast = new Broadcast();
  std::atexit([] { broadcast->Stop(); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static unsigned inputs = 0;
  const int fd = Connect(broadcast->Port());
  if (fd < 0) Fail("the sink refused a connection");
  SendAll(fd, data, size);
  // Nothing more comes from this client: a request the input leaves
  // unfinished is ended by the server at once, not by its timeout.
  shutdown(fd, SHUT_WR);
  ReadAnswer(fd, kAnswerWait);
  close(fd);
  broadcast->CheckClients();
  if (++inputs % kProbeEvery == 0 && !broadcast->Serves())
    Fail("the sink no longer serves a plain GET");
  return 0;
}
