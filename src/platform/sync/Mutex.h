// A mutex with the capability annotations of clang's -Wthread-safety, so
// that members shared between threads can be marked GUARDED_BY and the
// compiler checks every access. It wraps std::mutex.
//
// Every mutex has a level from the table in LockLevels.h. Debug builds keep,
// for each thread, the ranked locks it holds, and abort a take of a lock
// whose level is not above every one of them: locks are taken in increasing
// order, so two threads cannot deadlock on them. A lock may be released in
// any order; what the thread still holds is what the next take is checked
// against. The list is kept by the platform library, so a lock of the
// control's rooms and a lock of the platform taken under it are seen
// together. Release builds (NDEBUG) compile the check away.
#pragma once

#include <condition_variable>
#include <mutex>

#include "platform/sync/LockLevels.h"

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

// The debug builds' lock-order check (Mutex.cc). Exported, so that the
// control's module, whose own symbols are hidden, keeps its locks in the
// same per-thread list as the platform.
namespace lock_order {
// Aborts unless `level` is above every ranked lock the thread holds, then
// counts the lock as held.
__attribute__((visibility("default"))) void WillLock(const void* mutex, LockLevel level);
// Forgets the lock, wherever it is in the thread's list.
__attribute__((visibility("default"))) void DidUnlock(const void* mutex);
// A wait on a condition variable gives the lock back and takes it again
// with whatever else the thread holds: aborts when the thread holds a
// ranked lock above it, since the retake would then go against the order.
__attribute__((visibility("default"))) void WillWait(const void* mutex, LockLevel level);
// The ranked locks the calling thread holds now.
__attribute__((visibility("default"))) int HeldCount();
}  // namespace lock_order

// There is no default constructor: a mutex names its level (LockLevel{} for
// none, which only the check's own tests use).
class CAPABILITY("mutex") Mutex {
 public:
  explicit Mutex(LockLevel level) : level_(level) {}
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
  LockLevel Level() const { return level_; }

 private:
  friend class MutexLock;
  friend class NativeLock;

#ifdef NDEBUG
  void WillLock() {}
  void DidUnlock() {}
  void WillWait() {}
#else
  void WillLock() {
    if (level_.value != 0) lock_order::WillLock(this, level_);
  }
  void DidUnlock() {
    if (level_.value != 0) lock_order::DidUnlock(this);
  }
  void WillWait() {
    if (level_.value != 0) lock_order::WillWait(this, level_);
  }
#endif

  std::mutex mutex_;
  const LockLevel level_;
};

// The std::unique_lock a condition variable waits with. Its own lock and
// unlock keep the thread's list of held locks right, so code that lets the
// mutex go for a while (to run a script that may take it, say) and takes
// it again is checked like any other take. A wait itself keeps the lock in
// the list: the thread runs nothing else until the wait has taken it back.
class NativeLock : public std::unique_lock<std::mutex> {
 public:
  explicit NativeLock(Mutex& mutex)
      : std::unique_lock<std::mutex>(mutex.mutex_, std::defer_lock), owner_(mutex) {}
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;

  void lock() {
    owner_.WillLock();
    std::unique_lock<std::mutex>::lock();
  }
  void unlock() {
    std::unique_lock<std::mutex>::unlock();
    owner_.DidUnlock();
  }

 private:
  Mutex& owner_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex), lock_(mutex) { lock_.lock(); }
  ~MutexLock() RELEASE() {
    if (lock_.owns_lock()) lock_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For waiting on a std::condition_variable. The wait gives the mutex back
  // before it returns, so the analysis may go on treating it as held. Debug
  // builds check here that the wait may take it back: that the thread holds
  // no ranked lock above it.
  NativeLock& Native() {
    mutex_.WillWait();
    return lock_;
  }

 private:
  Mutex& mutex_;
  NativeLock lock_;
};

}  // namespace kp
