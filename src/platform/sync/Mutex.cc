#include "platform/sync/Mutex.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kp::lock_order {
namespace {

// The ranked locks one thread holds, in the order it took them. A thread
// holds a handful at most; a list that fills up means a lock is never let
// go, which is a fault of its own.
struct HeldLocks {
  static constexpr int kCapacity = 16;
  struct Entry {
    const void* mutex;
    LockLevel level;
  };
  Entry entries[kCapacity];
  int count = 0;
};

// Trivially destructible, so that a lock taken by a thread's last
// destructors still finds it.
thread_local HeldLocks held;

const char* NameOf(const LockLevel& level) {
  return level.name != nullptr ? level.name : "unnamed";
}

// One line naming the take and the held locks it goes against, then the
// stack, then the abort: the line says which order was broken, the stack
// where.
[[noreturn]] void Refuse(const char* what, const void* mutex, LockLevel level) {
  std::fprintf(stderr, "kestrova: lock order: %s the %s lock (level %d) while holding", what,
               NameOf(level), level.value);
  const char* separator = "";
  for (int i = 0; i < held.count; ++i) {
    const HeldLocks::Entry& entry = held.entries[i];
    if (entry.mutex == mutex || entry.level.value < level.value) continue;
    std::fprintf(stderr, "%s the %s lock (level %d)", separator, NameOf(entry.level),
                 entry.level.value);
    separator = ",";
  }
  std::fprintf(stderr, ": locks must be taken in increasing level order\n");
  void* frames[64];
  const int depth = backtrace(frames, 64);
  backtrace_symbols_fd(frames, depth, STDERR_FILENO);
  std::abort();
}

// Whether the thread holds a ranked lock, other than `except`, at or above
// `level`.
bool AnyAtOrAbove(const LockLevel& level, const void* except) {
  for (int i = 0; i < held.count; ++i) {
    if (held.entries[i].mutex != except && held.entries[i].level.value >= level.value) return true;
  }
  return false;
}

}  // namespace

void WillLock(const void* mutex, LockLevel level) {
  if (AnyAtOrAbove(level, nullptr)) Refuse("taking", nullptr, level);
  if (held.count == HeldLocks::kCapacity) {
    std::fprintf(stderr, "kestrova: lock order: a thread holds %d ranked locks at once\n",
                 HeldLocks::kCapacity);
    std::abort();
  }
  held.entries[held.count++] = {mutex, level};
}

void DidUnlock(const void* mutex) {
  // The latest take of this mutex, wherever it is; the locks taken after it
  // keep their order.
  for (int i = held.count - 1; i >= 0; --i) {
    if (held.entries[i].mutex != mutex) continue;
    for (int j = i + 1; j < held.count; ++j) held.entries[j - 1] = held.entries[j];
    --held.count;
    return;
  }
}

void WillWait(const void* mutex, LockLevel level) {
  if (AnyAtOrAbove(level, mutex)) Refuse("waiting on", mutex, level);
}

int HeldCount() { return held.count; }

}  // namespace kp::lock_order
