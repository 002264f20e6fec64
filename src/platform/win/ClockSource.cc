#include "platform/win/ClockSource.h"

#include <atomic>
#include <ctime>
#include <memory>

#include "platform/sync/Mutex.h"

namespace kp::win {
namespace {

struct Overrides {
  Mutex mutex{kClockLockLevel};
  std::shared_ptr<const std::function<DWORD()>> tick GUARDED_BY(mutex);
  std::shared_ptr<const std::function<SYSTEMTIME()>> localTime GUARDED_BY(mutex);
};

// Never destroyed: threads may still read the time while the process exits.
Overrides& TheOverrides() {
  static auto* overrides = new Overrides;
  return *overrides;
}

std::atomic<uint64_t> generation{0};

std::shared_ptr<const std::function<DWORD()>> TickOverride() {
  Overrides& o = TheOverrides();
  MutexLock lock(o.mutex);
  return o.tick;
}

std::shared_ptr<const std::function<SYSTEMTIME()>> LocalTimeOverride() {
  Overrides& o = TheOverrides();
  MutexLock lock(o.mutex);
  return o.localTime;
}

}  // namespace

DWORD ClockSource::RealTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<DWORD>(ms);
}

SYSTEMTIME ClockSource::RealLocalTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  const time_t seconds = ts.tv_sec;
  localtime_r(&seconds, &local);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(local.tm_year + 1900);
  st.wMonth = static_cast<WORD>(local.tm_mon + 1);
  st.wDayOfWeek = static_cast<WORD>(local.tm_wday);
  st.wDay = static_cast<WORD>(local.tm_mday);
  st.wHour = static_cast<WORD>(local.tm_hour);
  st.wMinute = static_cast<WORD>(local.tm_min);
  // A leap second shows as 60; the structure's users expect 0 to 59.
  st.wSecond = static_cast<WORD>(local.tm_sec > 59 ? 59 : local.tm_sec);
  st.wMilliseconds = static_cast<WORD>(ts.tv_nsec / 1000000);
  return st;
}

DWORD ClockSource::Tick() {
  // The function is called outside the lock: it may be slow or take locks
  // of its own, and it stays alive through the copied pointer even if it is
  // replaced meanwhile.
  if (auto source = TickOverride()) return (*source)();
  return RealTick();
}

SYSTEMTIME ClockSource::LocalTime() {
  if (auto source = LocalTimeOverride()) return (*source)();
  return RealLocalTime();
}

bool ClockSource::TickOverridden() { return TickOverride() != nullptr; }

void ClockSource::SetTickSource(std::function<DWORD()> source) {
  Overrides& o = TheOverrides();
  MutexLock lock(o.mutex);
  o.tick = source ? std::make_shared<const std::function<DWORD()>>(std::move(source)) : nullptr;
}

void ClockSource::SetLocalTimeSource(std::function<SYSTEMTIME()> source) {
  Overrides& o = TheOverrides();
  MutexLock lock(o.mutex);
  o.localTime =
      source ? std::make_shared<const std::function<SYSTEMTIME()>>(std::move(source)) : nullptr;
}

void ClockSource::Clear() {
  Overrides& o = TheOverrides();
  MutexLock lock(o.mutex);
  o.tick = nullptr;
  o.localTime = nullptr;
}

uint64_t ClockSource::Generation() { return generation.load(std::memory_order_acquire); }

void ClockSource::BumpGeneration() { generation.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace kp::win
