// A control sited in a host window on the test's thread, with a hand-driven
// clock and simulated capture drivers, and a recording sink connected to its
// events.
#pragma once

#include <thread>

#include <chrono>

#include <atomic>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/VideoCaptureControl.h"
#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/win/Clock.h"
#include "support/RecordingSink.h"

namespace kestrova::test {

// Moves a fake clock on from another thread for as long as it lives, as
// time passes while the control thread waits for an end that may not come.
class RunningClock {
 public:
  explicit RunningClock(kp::FakeClock& clock)
      : thread_([this, &clock] {
          while (!stopped_.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            clock.Advance(500);
          }
        }) {}
  ~RunningClock() {
    stopped_.store(true);
    thread_.join();
  }
  RunningClock(const RunningClock&) = delete;
  RunningClock& operator=(const RunningClock&) = delete;

 private:
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// Two fake drivers at indices 0 and 1.
std::vector<std::shared_ptr<kp::CaptureDriver>> TwoFakeDrivers();

class ControlHarness {
 public:
  struct Options {
    SIZE controlSize{640, 480};
    std::vector<std::shared_ptr<kp::CaptureDriver>> drivers = TwoFakeDrivers();
    bool createWindow = true;
    bool connectSink = true;
  };

  ControlHarness();
  explicit ControlHarness(Options options);
  ~ControlHarness();

  // The set-up the recording and broadcasting tests share: one fake
  // camera, "Camera", its only driver, sending `sound` filled by `script`
  // (silence when none), selected at its third size, 320 x 240, with the
  // stream's format Windows Media when `windowsMedia`; its broadcaster
  // listens on 127.0.0.1 only. The camera is the harness's `camera`.
  struct OneCamera {
    kp::CaptureSoundFormat sound{2, 44'100, 16, 4'410};
    kp::FakeCaptureDriver::SoundScript script;
    bool holdFrames = false;
    bool windowsMedia = false;
  };
  static std::unique_ptr<ControlHarness> WithOneCamera(const OneCamera& setup);
  // Starts the control's preview; whether it answered S_OK and true.
  bool StartPreview();
  // StartCapture into path (UTF-8): the answer it gave in its flag, the
  // call itself expected to succeed.
  VARIANT_BOOL StartCapture(const std::string& path);
  // The selected profile's name, UTF-8.
  std::string ProfileName();

  // Creates the control's window (when the options did not).
  HWND CreateWindow();
  // Dispatches every message waiting in this thread's queue.
  void Pump();
  // Moves the clock on and dispatches what became due, in steps of at most
  // `step` milliseconds, as a message loop would see time pass.
  void Advance(DWORD milliseconds, DWORD step = 10);
  // Dispatches this thread's messages until `done` holds or ten seconds of
  // real time have passed; answers whether it held.
  bool WaitFor(const std::function<bool()>& done);
  // Pumps `count` frames of `length` bytes, all bytes `value`.
  void PumpFrames(int count, uint8_t value);

  kp::FakeClock clock;
  // The camera WithOneCamera made; none otherwise.
  std::shared_ptr<kp::FakeCaptureDriver> camera;
  HWND host = nullptr;
  VideoCaptureControl* control = nullptr;
  RecordingSink* sink = nullptr;
  DWORD cookie = 0;
  Options options;
  std::vector<uint8_t> frame;
};

}  // namespace kestrova::test
