// A control sited in a host window on the test's thread, with a hand-driven
// clock and simulated capture drivers, and a recording sink connected to its
// events.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "control/VideoCaptureControl.h"
#include "platform/capwindow/FakeCaptureDriver.h"
#include "platform/win/Clock.h"
#include "support/RecordingSink.h"

namespace kestrova::test {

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
  HWND host = nullptr;
  VideoCaptureControl* control = nullptr;
  RecordingSink* sink = nullptr;
  DWORD cookie = 0;
  Options options;
  std::vector<uint8_t> frame;
};

}  // namespace kestrova::test
