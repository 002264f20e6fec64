// What the capture window's tests share: a recorder of the four callbacks
// that finds itself through the window's user data, a window fixture, and
// the independent tools (ffprobe, ffmpeg) the AVI files are read back with,
// with a reader of an AVI file's top-level chunks and index.
// Header-only, as the platform's tests link only the platform and gtest.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capwindow/CapWindow.h"
#include "platform/capwindow/CaptureDriver.h"
#include "platform/capwindow/FakeCaptureDriver.h"
#include "support/Processes.h"

namespace capwindow_test {

inline uint32_t FrameBytes(int32_t width, int32_t height) {
  return static_cast<uint32_t>(((width * 24 + 31) & ~31) / 8 * height);
}

// The format block the control sends: an uncompressed 24-bit header.
inline BITMAPINFOHEADER FormatHeader(int32_t width, int32_t height) {
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = FrameBytes(width, height);
  return header;
}

inline std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// One callback call as the recorder saw it.
struct Event {
  enum Kind { kFrame, kSound, kStatus, kError } kind = kFrame;
  std::string thread;
  uint32_t length = 0;  // dwBufferLength
  uint32_t used = 0;    // dwBytesUsed / dwBytesRecorded
  uintptr_t user = 0;   // dwUser
  const void* data = nullptr;
  uint8_t firstByte = 0;
  DWORD timeCaptured = 0;
  int status = 0;  // the status or error id
  std::string text;
  LONG_PTR userDataSeen = 0;  // KpCaptureUserData from inside the callback
};

// Records every callback of the windows whose user data points at it. Its
// hooks run on the capture thread inside the callback.
class Recorder {
 public:
  std::function<void(VIDEOHDR*)> onFrame;
  std::function<void(WAVEHDR*)> onSound;
  std::function<void(int)> onStatus;
  std::function<void(int)> onError;

  static LRESULT Video(HWND hwnd, VIDEOHDR* header) {
    auto* self = reinterpret_cast<Recorder*>(KpCaptureUserData(hwnd));
    if (self == nullptr) return 0;
    Event e;
    e.kind = Event::kFrame;
    e.thread = ThreadName();
    e.length = header->dwBufferLength;
    e.used = header->dwBytesUsed;
    e.user = header->dwUser;
    e.data = header->lpData;
    e.firstByte = header->dwBufferLength > 0 ? header->lpData[0] : 0;
    e.timeCaptured = header->dwTimeCaptured;
    if (self->onFrame) self->onFrame(header);
    self->Add(std::move(e));
    return 0;
  }
  static LRESULT Wave(HWND hwnd, WAVEHDR* header) {
    auto* self = reinterpret_cast<Recorder*>(KpCaptureUserData(hwnd));
    if (self == nullptr) return 0;
    Event e;
    e.kind = Event::kSound;
    e.thread = ThreadName();
    e.length = header->dwBufferLength;
    e.used = header->dwBytesRecorded;
    e.user = header->dwUser;
    e.data = header->lpData;
    e.firstByte = header->dwBufferLength > 0 ? static_cast<uint8_t>(header->lpData[0]) : 0;
    if (self->onSound) self->onSound(header);
    self->Add(std::move(e));
    return 0;
  }
  static LRESULT Status(HWND hwnd, int id, const char* text) {
    auto* self = reinterpret_cast<Recorder*>(KpCaptureUserData(hwnd));
    if (self == nullptr) return 0;
    Event e;
    e.kind = Event::kStatus;
    e.thread = ThreadName();
    e.status = id;
    e.text = text != nullptr ? text : "";
    e.userDataSeen = KpCaptureUserData(hwnd);
    if (self->onStatus) self->onStatus(id);
    self->Add(std::move(e));
    return 0;
  }

  static LRESULT Error(HWND hwnd, int id, const char* text) {
    auto* self = reinterpret_cast<Recorder*>(KpCaptureUserData(hwnd));
    if (self == nullptr) return 0;
    Event e;
    e.kind = Event::kError;
    e.thread = ThreadName();
    e.status = id;
    e.text = text != nullptr ? text : "";
    e.userDataSeen = KpCaptureUserData(hwnd);
    if (self->onError) self->onError(id);
    self->Add(std::move(e));
    return 0;
  }

  // Forgets the events and the hooks, between the cases of a table. No
  // capture may be running.
  void Reset() {
    std::lock_guard lock(mutex_);
    events_.clear();
    onFrame = nullptr;
    onSound = nullptr;
    onStatus = nullptr;
    onError = nullptr;
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Event> Of(Event::Kind kind) {
    std::vector<Event> out;
    for (const Event& e : Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  size_t Count(Event::Kind kind) { return Of(kind).size(); }
  // Waits up to five seconds (or `limit`) of real time for `count` events of
  // a kind.
  bool WaitFor(Event::Kind kind, size_t count,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      size_t n = 0;
      for (const Event& e : events_) n += e.kind == kind ? 1 : 0;
      return n >= count;
    });
  }

 private:
  void Add(Event e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
};

// A capture window on the test's thread with the fake drivers installed, the
// recorder as its user data and all four callbacks registered.
class CaptureWindowFixture : public ::testing::Test {
 protected:
  void Install(std::vector<std::shared_ptr<kp::CaptureDriver>> drivers) {
    kp::InstallCaptureDrivers(std::move(drivers));
    window_ = capCreateCaptureWindowA("Capture", 0, 0, 0, 800, 600, nullptr, 0);
    ASSERT_NE(window_, nullptr);
    Send(WM_CAP_SET_USER_DATA, 0, reinterpret_cast<LPARAM>(&recorder_));
    Send(WM_CAP_SET_CALLBACK_VIDEOSTREAM, 0, reinterpret_cast<LPARAM>(&Recorder::Video));
    Send(WM_CAP_SET_CALLBACK_WAVESTREAM, 0, reinterpret_cast<LPARAM>(&Recorder::Wave));
    Send(WM_CAP_SET_CALLBACK_STATUSA, 0, reinterpret_cast<LPARAM>(&Recorder::Status));
    Send(WM_CAP_SET_CALLBACK_ERRORA, 0, reinterpret_cast<LPARAM>(&Recorder::Error));
  }
  std::shared_ptr<kp::FakeCaptureDriver> InstallFake() {
    auto fake = std::make_shared<kp::FakeCaptureDriver>("Fake", "1.0");
    Install({fake});
    return fake;
  }
  void TearDown() override {
    if (window_ != nullptr && IsWindow(window_)) DestroyWindow(window_);
    kp::ResetCaptureDrivers();
  }

  LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
    return SendMessage(window_, message, wParam, lParam);
  }
  LRESULT SetFormat(int32_t width, int32_t height) {
    BITMAPINFOHEADER header = Header(width, height);
    return Send(WM_CAP_SET_VIDEOFORMAT, sizeof header, reinterpret_cast<LPARAM>(&header));
  }
  static BITMAPINFOHEADER Header(int32_t width, int32_t height) {
    return FormatHeader(width, height);
  }
  CAPTUREPARMS Parameters() {
    CAPTUREPARMS parameters{};
    EXPECT_TRUE(
        Send(WM_CAP_GET_SEQUENCE_SETUP, sizeof parameters, reinterpret_cast<LPARAM>(&parameters)));
    return parameters;
  }
  LRESULT SetParameters(const CAPTUREPARMS& parameters) {
    return Send(WM_CAP_SET_SEQUENCE_SETUP, sizeof parameters,
                reinterpret_cast<LPARAM>(&parameters));
  }
  // Connects to the driver at index 0 and sets the format.
  void ConnectAt(int32_t width, int32_t height) {
    ASSERT_TRUE(Send(WM_CAP_DRIVER_CONNECT, 0));
    ASSERT_TRUE(SetFormat(width, height));
  }

  HWND window_ = nullptr;
  Recorder recorder_;
};

using kestrova::test::DecodeFrameBgr;
using kestrova::test::RunCommand;
using kestrova::test::ScratchFolder;
using kestrova::test::ShellQuote;

// ffprobe's view of a file: one key=value map per stream, frames counted by
// decoding.
inline std::vector<std::map<std::string, std::string>> Probe(const std::string& path) {
  int status = 0;
  const std::string out = RunCommand(
      "ffprobe -v error -count_frames -show_entries "
      "stream=index,codec_type,codec_name,pix_fmt,width,height,nb_read_frames,channels,"
      "sample_rate,r_frame_rate,bits_per_sample -of default " +
          ShellQuote(path) + " 2>&1",
      &status);
  std::vector<std::map<std::string, std::string>> streams;
  if (status != 0) {
    ADD_FAILURE() << "ffprobe failed on " << path << ": " << out;
    return streams;
  }
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    if (line == "[STREAM]") {
      streams.emplace_back();
    } else if (!streams.empty() && line.find('=') != std::string::npos) {
      streams.back()[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
  }
  return streams;
}

// The frames ffprobe decoded in a stream; it says N/A for none.
inline size_t FrameCount(const std::map<std::string, std::string>& stream) {
  auto it = stream.find("nb_read_frames");
  if (it == stream.end() || it->second == "N/A") return 0;
  return std::stoul(it->second);
}

// An AVI file's outline, read byte by byte without any library: the RIFF
// header's size field, the top-level chunks in order, and the entries of
// the idx1 index by stream number ("00" the video, "01" the sound).
struct AviOutline {
  bool riff = false;  // starts with RIFF....AVI
  uint64_t fileSize = 0;
  uint32_t riffSize = 0;            // what the header says follows its first 8 bytes
  std::vector<std::string> chunks;  // "LIST hdrl", "LIST movi", "idx1", ...
  std::map<std::string, size_t> indexEntries;
  std::map<std::string, uint64_t> indexBytes;
  bool indexInsideFile = true;  // every entry points inside the movi list
};

inline AviOutline ReadAviOutline(const std::string& path) {
  AviOutline outline;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return outline;
  std::vector<uint8_t> bytes;
  uint8_t block[65536];
  size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, file)) > 0)
    bytes.insert(bytes.end(), block, block + n);
  std::fclose(file);
  outline.fileSize = bytes.size();
  const auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
  };
  const auto id = [&](size_t at) {
    return std::string(bytes.begin() + at, bytes.begin() + at + 4);
  };
  if (bytes.size() < 12 || id(0) != "RIFF" || id(8) != "AVI ") return outline;
  outline.riff = true;
  outline.riffSize = u32(4);
  size_t moviData = 0;
  uint64_t moviSize = 0;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string chunk = id(at);
    const uint32_t size = u32(at + 4);
    if (chunk == "LIST" && at + 12 <= bytes.size()) {
      outline.chunks.push_back("LIST " + id(at + 8));
      if (id(at + 8) == "movi") {
        moviData = at + 8;
        moviSize = size;
      }
    } else {
      outline.chunks.push_back(chunk);
    }
    if (chunk == "idx1") {
      for (size_t e = at + 8; e + 16 <= at + 8 + size && e + 16 <= bytes.size(); e += 16) {
        const std::string entry = id(e).substr(0, 2);
        ++outline.indexEntries[entry];
        const uint32_t offset = u32(e + 8);
        const uint32_t length = u32(e + 12);
        outline.indexBytes[entry] += length;
        if (offset + 8 + uint64_t{length} > moviSize) outline.indexInsideFile = false;
        if (moviData + offset + 8 + uint64_t{length} > bytes.size())
          outline.indexInsideFile = false;
      }
    }
    at += 8 + size + (size & 1);
  }
  return outline;
}

}  // namespace capwindow_test
