// Replacing the clock. Tests and demos may install their own tick counter and
// local time; GetTickCount, GetLocalTime and the timers of every thread then
// follow them. After moving an installed clock forward, call
// NotifyClockChanged so that threads waiting for a timer look again.
//
// The overrides are process-wide and may be installed or cleared from any
// thread; the installed functions are called from every thread that reads
// the time, so they must be thread-safe.
#pragma once

#include <functional>

#include "platform/win/Win.h"

namespace kp {

KP_API void SetTickCountOverride(std::function<DWORD()> source);
KP_API void SetLocalTimeOverride(std::function<SYSTEMTIME()> source);
// Back to the real clocks.
KP_API void ClearClockOverrides();
// Wakes every thread that waits in GetMessage or WaitMessage so that it
// re-reads the clock and generates the timer messages now due.
KP_API void NotifyClockChanged();

// A hand-driven clock for tests. Installs itself on construction and clears
// the overrides on destruction.
class KP_API FakeClock {
 public:
  explicit FakeClock(DWORD startTick = 1000);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  DWORD Now() const;
  void SetTick(DWORD tick);          // notifies waiting threads
  void Advance(DWORD milliseconds);  // wraps at 2^32; notifies waiting threads
  void SetLocalTime(const SYSTEMTIME& time);

 private:
  struct State;
  State* state_;
};

}  // namespace kp
