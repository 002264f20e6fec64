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
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/com/ComPtr.h"
#include "platform/media/WindowsMedia.h"
#include "support/Loopback.h"
#include "support/MediaTypes.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestrova::test::BuiltType;
using kestrova::test::LoopbackClient;
using kestrova::test::PcmType;
using kestrova::test::Rgb24Type;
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

constexpr DWORD kStride = ((kWidth * 24 + 31) & ~31) / 8;
constexpr DWORD kFrameBytes = kStride * kHeight;

// Sound is input 0 and video input 1, as in the catalogue.
constexpr char16_t kProfile[] =
    u"<profile name=\"fuzz\">"
    u"<streamconfig inputname=\"Audio409\" codec=\"wmav2\" bitrate=\"32000\">"
    u"<sound channels=\"1\" samplespersecond=\"22050\"/></streamconfig>"
    u"<streamconfig inputname=\"Video409\" codec=\"wmv2\" bitrate=\"100000\">"
    u"<video width=\"176\" height=\"144\" frameduration=\"1000000\"/></streamconfig>"
    u"</profile>";

void SetInput(IWMWriter* writer, DWORD number, BuiltType type) {
  ComPtr<IWMInputMediaProps> props;
  Check(writer->GetInputProps(number, props.GetAddressOf()), "GetInputProps");
  Check(props->SetMediaType(type.get()), "SetMediaType");
  Check(writer->SetInputProps(number, props.Get()), "SetInputProps");
}

// A connection to the sink. Thousands of short loopback connections a
// minute, some closed by the server first, now and then meet a port still
// in TIME_WAIT from an earlier one and are reset: tried three times, so
// that only a sink that really refuses fails.
std::unique_ptr<LoopbackClient> Connect(DWORD port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto client = std::make_unique<LoopbackClient>(0, port);
    if (client->Connected()) return client;
    std::fprintf(stderr, "NetworkSinkFuzz: connect: %s\n", std::strerror(client->error));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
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
std::string ReadAnswer(LoopbackClient& client, std::chrono::milliseconds wait) {
  std::string answer;
  const Clock::time_point end = Clock::now() + wait;
  char buffer[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (!answer.empty()) left = std::min(left, kQuiet);
    if (left.count() <= 0) break;
    const ssize_t n = client.Read(buffer, sizeof buffer, left);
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
    SetInput(writer_.Get(), 0, PcmType(1, kSoundRate, 16));
    SetInput(writer_.Get(), 1, Rgb24Type(kWidth, kHeight, kFramesPerSecond));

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
      const std::unique_ptr<LoopbackClient> client = Connect(port_);
      if (!client) return false;
      client->Get();
      const std::string answer = ReadAnswer(*client, std::chrono::milliseconds(500));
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
  std::unique_ptr<LoopbackClient> client = Connect(broadcast->Port());
  if (!client) Fail("the sink refused a connection");
  client->Send(std::string_view(reinterpret_cast<const char*>(data), size));
  // Nothing more comes from this client: a request the input leaves
  // unfinished is ended by the server at once, not by its timeout.
  client->EndSending();
  ReadAnswer(*client, kAnswerWait);
  client.reset();
  broadcast->CheckClients();
  if (++inputs % kProbeEvery == 0 && !broadcast->Serves())
    Fail("the sink no longer serves a plain GET");
  return 0;
}
