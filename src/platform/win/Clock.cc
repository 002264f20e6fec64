#include "platform/win/Clock.h"

#include <memory>

#include "platform/sync/Mutex.h"
#include "platform/win/ClockSource.h"
#include "platform/win/MessageQueue.h"

namespace kp {
namespace {

constexpr int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar. The
// year is shifted to start in March so that the leap day is the last day of
// its year, which turns the month lengths into a closed formula.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void CivilFromDays(int64_t days, int64_t& year, int64_t& month, int64_t& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

int64_t ToMilliseconds(const SYSTEMTIME& t) {
  const int64_t days = DaysFromCivil(t.wYear, t.wMonth, t.wDay);
  return days * kMsPerDay + ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * 1000LL +
         t.wMilliseconds;
}

SYSTEMTIME FromMilliseconds(int64_t ms) {
  int64_t days = ms / kMsPerDay;
  int64_t rest = ms % kMsPerDay;
  if (rest < 0) {
    rest += kMsPerDay;
    --days;
  }
  int64_t year = 0, month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  SYSTEMTIME t{};
  t.wYear = static_cast<WORD>(year);
  t.wMonth = static_cast<WORD>(month);
  t.wDay = static_cast<WORD>(day);
  // 1970-01-01 was a Thursday.
  t.wDayOfWeek = static_cast<WORD>(((days % 7) + 7 + 4) % 7);
  t.wHour = static_cast<WORD>(rest / 3600000);
  t.wMinute = static_cast<WORD>(rest / 60000 % 60);
  t.wSecond = static_cast<WORD>(rest / 1000 % 60);
  t.wMilliseconds = static_cast<WORD>(rest % 1000);
  return t;
}

}  // namespace

void SetTickCountOverride(std::function<DWORD()> source) {
  win::ClockSource::SetTickSource(std::move(source));
  NotifyClockChanged();
}

void SetLocalTimeOverride(std::function<SYSTEMTIME()> source) {
  win::ClockSource::SetLocalTimeSource(std::move(source));
  NotifyClockChanged();
}

void ClearClockOverrides() {
  win::ClockSource::Clear();
  NotifyClockChanged();
}

void NotifyClockChanged() {
  win::ClockSource::BumpGeneration();
  win::MessageQueue::WakeAll();
}

// The state lives behind a shared pointer that the installed functions hold
// too: a thread may still be inside GetTickCount, running a copy of the
// function, while the clock is being destroyed on another thread.
struct FakeClock::State {
  struct Shared {
    Mutex mutex{kFakeClockLockLevel};
    DWORD tick GUARDED_BY(mutex) = 0;
    // The local time advances with the tick counter: it is the time last set
    // plus the milliseconds the clock has moved since.
    SYSTEMTIME base GUARDED_BY(mutex){};
    int64_t elapsed GUARDED_BY(mutex) = 0;

    SYSTEMTIME Local() {
      MutexLock lock(mutex);
      if (elapsed == 0) return base;
      return FromMilliseconds(ToMilliseconds(base) + elapsed);
    }
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

FakeClock::FakeClock(DWORD startTick) : state_(new State) {
  {
    MutexLock lock(state_->shared->mutex);
    state_->shared->tick = startTick;
    // A fixed, known date keeps tests that print or compare times repeatable.
    state_->shared->base = SYSTEMTIME{2000, 1, 6, 1, 0, 0, 0, 0};
  }
  std::shared_ptr<State::Shared> shared = state_->shared;
  win::ClockSource::SetTickSource([shared] {
    MutexLock lock(shared->mutex);
    return shared->tick;
  });
  win::ClockSource::SetLocalTimeSource([shared] { return shared->Local(); });
  NotifyClockChanged();
}

FakeClock::~FakeClock() {
  ClearClockOverrides();
  delete state_;
}

DWORD FakeClock::Now() const {
  MutexLock lock(state_->shared->mutex);
  return state_->shared->tick;
}

void FakeClock::SetTick(DWORD tick) {
  {
    State::Shared& s = *state_->shared;
    MutexLock lock(s.mutex);
    s.elapsed += static_cast<int32_t>(tick - s.tick);
    s.tick = tick;
  }
  NotifyClockChanged();
}

void FakeClock::Advance(DWORD milliseconds) {
  {
    State::Shared& s = *state_->shared;
    MutexLock lock(s.mutex);
    s.tick += milliseconds;
    s.elapsed += milliseconds;
  }
  NotifyClockChanged();
}

void FakeClock::SetLocalTime(const SYSTEMTIME& time) {
  {
    State::Shared& s = *state_->shared;
    MutexLock lock(s.mutex);
    s.base = time;
    s.elapsed = 0;
  }
  NotifyClockChanged();
}

}  // namespace kp

extern "C" {

DWORD GetTickCount() { return kp::win::ClockSource::Tick(); }

void GetLocalTime(SYSTEMTIME* lpSystemTime) {
  if (lpSystemTime == nullptr) return;
  *lpSystemTime = kp::win::ClockSource::LocalTime();
}

}  // extern "C"
