// What the capture window's tests share: a recorder of the three callbacks
// that finds itself through the window's user data, a window fixture, and
// the independent tools (ffprobe, ffmpeg) the AVI files are read back with.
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
  enum Kind { kFrame, kSound, kStatus } kind = kFrame;
  std::string thread;
  uint32_t length = 0;     // dwBufferLength
  uint32_t used = 0;       // dwBytesUsed / dwBytesRecorded
  uintptr_t user = 0;      // dwUser
  const void* data = nullptr;
  uint8_t firstByte = 0;
  DWORD timeCaptured = 0;
  int status = 0;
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

  // Forgets the events and the hooks, between the cases of a table. No
  // capture may be running.
  void Reset() {
    std::lock_guard lock(mutex_);
    events_.clear();
    onFrame = nullptr;
    onSound = nullptr;
    onStatus = nullptr;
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
  // Waits up to five seconds of real time for `count` events of a kind.
  bool WaitFor(Event::Kind kind, size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] {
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
// recorder as its user data and all three callbacks registered.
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
    EXPECT_TRUE(Send(WM_CAP_GET_SEQUENCE_SETUP, sizeof parameters,
                     reinterpret_cast<LPARAM>(&parameters)));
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

}  // namespace capwindow_test
