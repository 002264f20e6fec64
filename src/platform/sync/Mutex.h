// A mutex with the capability annotations of clang's -Wthread-safety, so
// that members shared between threads can be marked GUARDED_BY and the
// compiler checks every access. Header-only; wraps std::mutex.
//
// A mutex may be given a level. Debug builds then check, on every lock, that
// the thread holds no lock of the same or a higher level: locks with levels
// are always taken in increasing order, so two threads cannot deadlock on
// them. A mutex without a level (the default) is not checked.
#pragma once

#include <cassert>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KP_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KP_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KP_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KP_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KP_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KP_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KP_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KP_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KP_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KP_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KP_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KP_THREAD_ANNOTATION(no_thread_safety_analysis)
#define ACQUIRED_AFTER(...) KP_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) KP_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

namespace kp {

// A lock's rank; 0 is no rank.
struct LockLevel {
  int value = 0;
};

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  explicit Mutex(LockLevel level) : level_(level.value) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    WillLock();
    mutex_.lock();
  }
  void Unlock() RELEASE() {
    mutex_.unlock();
    DidUnlock();
  }
  std::mutex& Native() { return mutex_; }
  int Level() const { return level_; }

 private:
  friend class MutexLock;

#ifdef NDEBUG
  void WillLock() {}
  void DidUnlock() {}
#else
  // The ranked locks this thread holds, innermost last.
  struct HeldLevels {
    static constexpr int kCapacity = 16;
    int levels[kCapacity] = {};
    int count = 0;
  };
  static HeldLevels& Held() {
    static thread_local HeldLevels held;
    return held;
  }
  void WillLock() {
    if (level_ == 0) return;
    HeldLevels& held = Held();
    assert((held.count == 0 || held.levels[held.count - 1] < level_) &&
           "locks must be taken in increasing level order");
    assert(held.count < HeldLevels::kCapacity);
    if (held.count < HeldLevels::kCapacity) held.levels[held.count] = level_;
    ++held.count;
  }
  void DidUnlock() {
    if (level_ == 0) return;
    HeldLevels& held = Held();
    if (held.count > 0) --held.count;
  }
#endif

  std::mutex mutex_;
  int level_ = 0;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) {
    mutex_.WillLock();
    lock_ = std::unique_lock<std::mutex>(mutex_.Native());
  }
  ~MutexLock() RELEASE() {
    lock_.unlock();
    mutex_.DidUnlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For waiting on a std::condition_variable. The wait gives the mutex back
  // before it returns, so the analysis may go on treating it as held.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  Mutex& mutex_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kp
