// Where the tick counter and the local time come from: the real clocks, or
// functions installed by a test. Every thread reads the time through here.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/win/Win.h"

namespace kp::win {

class ClockSource {
 public:
  static DWORD Tick();
  static SYSTEMTIME LocalTime();
  // True while an installed function replaces the real tick counter; the
  // message queues then cannot compute a real-time deadline for a timer and
  // wait for NotifyClockChanged instead.
  static bool TickOverridden();

  static void SetTickSource(std::function<DWORD()> source);
  static void SetLocalTimeSource(std::function<SYSTEMTIME()> source);
  static void Clear();

  // Counts clock changes. A thread reads it before it reads the clock and
  // checks it again just before it sleeps, so a change that lands in between
  // is never slept through.
  static uint64_t Generation();
  static void BumpGeneration();

  static DWORD RealTick();
  static SYSTEMTIME RealLocalTime();
};

}  // namespace kp::win
