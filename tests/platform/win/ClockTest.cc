// The tick counter and the local time: the real clocks, the overrides, and
// the FakeClock's way of moving both.
#include <ctime>

#include <gtest/gtest.h>

#include "platform/win/Clock.h"
#include "platform/win/Win.h"

namespace {

// Cuts the milliseconds to 32 bits, the width of GetTickCount, so both wrap at the same point,
// about every 49.7 days. For example, 5 s and 250000000 ns give 5250.
DWORD MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000u);
}

// Compares all eight fields, the day of the week among them, so a date moved on without its
// weekday does not pass.
bool SameTime(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDayOfWeek == b.wDayOfWeek &&
         a.wDay == b.wDay && a.wHour == b.wHour && a.wMinute == b.wMinute &&
         a.wSecond == b.wSecond && a.wMilliseconds == b.wMilliseconds;
}

std::string Show(const SYSTEMTIME& t) {
  char buffer[64];
  // The buffer holds even eight five-digit fields: 40 digits, 9 separating characters and the
  // terminator are 50 bytes.
  snprintf(buffer, sizeof buffer, "%04u-%02u-%02u (%u) %02u:%02u:%02u.%03u", t.wYear, t.wMonth,
           t.wDay, t.wDayOfWeek, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return buffer;
}

TEST(ClockTest, RealTickCountFollowsTheMonotonicClock) {
  const DWORD before = MonotonicMs();
  const DWORD tick = GetTickCount();
  const DWORD after = MonotonicMs();
  // The signed difference keeps the order right across a wrap: with before 0xFFFFFFFF and tick 1
  // it is -2, where a plain comparison would fail.
  EXPECT_LE(static_cast<int32_t>(before - tick), 0);
  EXPECT_LE(static_cast<int32_t>(tick - after), 0);
}

TEST(ClockTest, RealLocalTimeIsTheLocalCalendarTime) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const time_t now = time(nullptr);
    SYSTEMTIME st{};
    GetLocalTime(&st);
    tm local{};
    localtime_r(&now, &local);
    // The fields can be compared only if both readings fell within one second, which an unchanged
    // time() before and after shows.
    if (time(nullptr) != now) continue;  // a second boundary passed in between: look again
    EXPECT_EQ(st.wYear, local.tm_year + 1900);
    EXPECT_EQ(st.wMonth, local.tm_mon + 1);
    EXPECT_EQ(st.wDay, local.tm_mday);
    EXPECT_EQ(st.wDayOfWeek, local.tm_wday);
    EXPECT_EQ(st.wHour, local.tm_hour);
    EXPECT_EQ(st.wMinute, local.tm_min);
    EXPECT_LT(st.wMilliseconds, 1000);
    return;
  }
  GTEST_FAIL() << "the clock kept crossing second boundaries";
}

TEST(ClockTest, FakeClockDrivesTheTickCountAndWraps) {
  {
    kp::FakeClock clock(1234);
    EXPECT_EQ(GetTickCount(), 1234u);
    clock.Advance(66);
    EXPECT_EQ(GetTickCount(), 1300u);
    EXPECT_EQ(clock.Now(), 1300u);
    // Two steps below the wrap: advancing by 5 passes 0xFFFFFFFF and 0 and ends at 3.
    clock.SetTick(0xFFFFFFFEu);
    clock.Advance(5);
    EXPECT_EQ(GetTickCount(), 3u);
  }
  // Gone with the clock: the real counter is back.
  const DWORD real = MonotonicMs();
  EXPECT_LT(static_cast<DWORD>(GetTickCount() - real), 1000u);
}

TEST(ClockTest, InstalledFunctionsReplaceTheClocks) {
  kp::SetTickCountOverride([] { return DWORD{42}; });
  SYSTEMTIME fixed{2031, 7, 2, 15, 13, 14, 15, 16};
  kp::SetLocalTimeOverride([fixed] { return fixed; });
  EXPECT_EQ(GetTickCount(), 42u);
  SYSTEMTIME st{};
  GetLocalTime(&st);
  EXPECT_TRUE(SameTime(st, fixed)) << Show(st);
  // A null pointer must be accepted without a write, also while an override is installed.
  GetLocalTime(nullptr);
  kp::ClearClockOverrides();
  EXPECT_NE(GetTickCount(), 42u);
  GetLocalTime(&st);
  EXPECT_GE(st.wYear, 2024);
}

TEST(ClockTest, FakeLocalTimeIsExactlyWhatWasSetUntilTheClockMoves) {
  kp::FakeClock clock;
  SYSTEMTIME st{};
  GetLocalTime(&st);
  // The third field is the day of the week and the fourth the day, so the default start is
  // Saturday, 1 January 2000, at midnight.
  EXPECT_TRUE(SameTime(st, SYSTEMTIME{2000, 1, 6, 1, 0, 0, 0, 0})) << Show(st);
  const SYSTEMTIME set{2023, 3, 4, 9, 8, 7, 6, 5};
  clock.SetLocalTime(set);
  GetLocalTime(&st);
  EXPECT_TRUE(SameTime(st, set)) << Show(st);
}

TEST(ClockTest, FakeLocalTimeMovesWithTheTickCount) {
  struct Case {
    SYSTEMTIME start;
    DWORD advance;
    SYSTEMTIME expected;
  };
  const Case cases[] = {
      // Across a minute, an hour and a day.
      {{2024, 5, 5, 31, 23, 59, 59, 900}, 150, {2024, 6, 6, 1, 0, 0, 0, 50}},
      // Into a leap day, and out of the year.
      {{2024, 2, 3, 28, 12, 0, 0, 0}, 86400000, {2024, 2, 4, 29, 12, 0, 0, 0}},
      {{2023, 2, 2, 28, 12, 0, 0, 0}, 86400000, {2023, 3, 3, 1, 12, 0, 0, 0}},
      {{1999, 12, 5, 31, 23, 0, 0, 0}, 3600000, {2000, 1, 6, 1, 0, 0, 0, 0}},
      // A century year that is not a leap year.
      {{2100, 2, 0, 28, 0, 0, 0, 0}, 86400000, {2100, 3, 1, 1, 0, 0, 0, 0}},
  };
  // A new clock for each case, so no earlier advance adds to it. In the first case 59.900 s plus
  // 150 ms is 60.050 s, which carries through minute, hour, day and month and leaves 50 ms.
  for (const Case& c : cases) {
    kp::FakeClock clock;
    clock.SetLocalTime(c.start);
    clock.Advance(c.advance);
    SYSTEMTIME st{};
    GetLocalTime(&st);
    EXPECT_TRUE(SameTime(st, c.expected))
        << Show(c.start) << " + " << c.advance << " = " << Show(st);
  }
}

TEST(ClockTest, SettingTheTickBackMovesTheLocalTimeBack) {
  kp::FakeClock clock(10000);
  clock.SetLocalTime(SYSTEMTIME{2024, 1, 1, 1, 0, 0, 10, 0});
  // The local time was set at tick 10000, so this is 6000 ms back and 10 s becomes 4 s. The
  // difference has to be taken as signed: unsigned, it would be 4294961296 ms, some 49 days
  // forward.
  clock.SetTick(4000);
  SYSTEMTIME st{};
  GetLocalTime(&st);
  EXPECT_TRUE(SameTime(st, SYSTEMTIME{2024, 1, 1, 1, 0, 0, 4, 0})) << Show(st);
}

}  // namespace
