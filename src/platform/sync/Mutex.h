// A mutex with the capability annotations of clang's -Wthread-safety, so
// that members shared between threads can be marked GUARDED_BY and the
// compiler checks every access. Header-only; wraps std::mutex.
#pragma once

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

namespace kp {

class CAPABILITY("mutex") Mutex {
 public:
  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }
  std::mutex& Native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.Native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For waiting on a std::condition_variable. The wait gives the mutex back
  // before it returns, so the analysis may go on treating it as held.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kp
