// Which thread owns an object, for the assertions of debug builds: a
// checker is bound to the thread that made it, or, once detached, to the
// next thread that asks. Release builds compile the assertions away.
//
//   KP_DCHECK_CALLED_ON(controlThread_);
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace kp {

class ThreadChecker {
 public:
  ThreadChecker() : owner_(std::this_thread::get_id()) {}
  ThreadChecker(const ThreadChecker&) = delete;
  ThreadChecker& operator=(const ThreadChecker&) = delete;

  // True on the owning thread. A detached checker takes the calling thread
  // as its owner.
  bool CalledOnValidThread() const {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner{};
    if (owner_.compare_exchange_strong(owner, self)) return true;
    return owner == self;
  }
  // The next thread that asks becomes the owner: for a role that passes
  // from one thread to the next, as the capture thread does with each
  // stream.
  void Detach() { owner_.store(std::thread::id{}); }

 private:
  mutable std::atomic<std::thread::id> owner_;
};

}  // namespace kp

#define KP_DCHECK_CALLED_ON(checker) assert((checker).CalledOnValidThread())
