// A mutex that clang's thread-safety analysis understands, and its scoped
// lock. The window manager keeps its shared state behind these so that the
// compiler checks that every guarded field is touched with its lock held.
#pragma once

#include <condition_variable>
#include <mutex>

#define KPW_CAPABILITY(x) __attribute__((capability(x)))
#define KPW_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#define KPW_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define KPW_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define KPW_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#define KPW_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define KPW_EXCLUDES(...) __attribute__((locks_excluded(__VA_ARGS__)))
#define KPW_RETURN_CAPABILITY(x) __attribute__((lock_returned(x)))

namespace kp::win {

class KPW_CAPABILITY("mutex") Mutex {
 public:
  void Lock() KPW_ACQUIRE() { mutex_.lock(); }
  void Unlock() KPW_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

class KPW_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) KPW_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() KPW_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For waiting on a std::condition_variable. The wait gives the mutex back
  // before it returns, so the analysis may go on treating it as held.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kp::win
