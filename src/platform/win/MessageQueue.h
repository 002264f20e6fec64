// The message queue of one thread: messages posted to it, messages sent to it
// from other threads, the quit request, the invalid regions of its windows
// and its timers. Created on a thread's first use of the window manager and
// gone when the thread ends.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/sync/Mutex.h"
#include "platform/win/Win.h"

namespace kp::win {

struct MessageFilter {
  HWND hwnd = nullptr;  // null: every message of the thread
  UINT min = 0;         // 0 and 0: every message
  UINT max = 0;

  bool AcceptsMessage(UINT message) const {
    return (min == 0 && max == 0) || (message >= min && message <= max);
  }
  bool AcceptsWindow(HWND window) const { return hwnd == nullptr || hwnd == window; }
};

class MessageQueue;

// A message sent from another thread, waiting in the receiver's queue. The
// answer is written under the sender's queue mutex, which is the mutex the
// sender waits on.
struct SentMessage {
  HWND hwnd = nullptr;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::shared_ptr<MessageQueue> sender;
  LRESULT result = 0;
  bool done = false;
};

struct PaintRegion {
  HWND hwnd = nullptr;
  RECT rect{};  // bounding rectangle of everything invalidated, client coordinates
  bool erase = false;
};

class MessageQueue {
 public:
  enum class Retrieved { kMessage, kQuit, kNothing, kBadFilter };

  explicit MessageQueue(DWORD threadId);
  MessageQueue(const MessageQueue&) = delete;
  MessageQueue& operator=(const MessageQueue&) = delete;

  // The calling thread's queue, created on first use. Null once the thread
  // has begun to end.
  static std::shared_ptr<MessageQueue> Current();
  static std::shared_ptr<MessageQueue> ForThread(DWORD threadId);
  // The system's id of the calling thread.
  static DWORD CallingThreadId();
  // Wakes every waiting thread so that it looks at the clock again.
  static void WakeAll();
  // Sends from the calling thread to a window of target's thread and waits
  // for the answer, handling messages sent to the caller meanwhile.
  static LRESULT SendAcross(const std::shared_ptr<MessageQueue>& target, HWND hwnd, UINT message,
                            WPARAM wParam, LPARAM lParam);

  DWORD ThreadId() const { return threadId_; }

  // Any thread.
  bool Post(const MSG& message) EXCLUDES(mutex_);
  bool Invalidate(HWND hwnd, const RECT& rect, bool erase) EXCLUDES(mutex_);
  bool Validate(HWND hwnd, const RECT* rect) EXCLUDES(mutex_);
  std::optional<PaintRegion> TakePaint(HWND hwnd) EXCLUDES(mutex_);
  bool NeedsPaint(HWND hwnd) EXCLUDES(mutex_);
  bool OwnsWindow(HWND hwnd) EXCLUDES(mutex_);
  void Wake() EXCLUDES(mutex_);

  // The owning thread only.
  void AddWindow(HWND hwnd) EXCLUDES(mutex_);
  // Forgets the windows: their posted messages, timers and invalid regions
  // go, and threads still waiting for an answer from them get 0.
  void RemoveWindows(const std::vector<HWND>& hwnds) EXCLUDES(mutex_);
  void PostQuit(int exitCode) EXCLUDES(mutex_);
  Retrieved Retrieve(MSG* out, const MessageFilter& filter, bool remove, bool wait)
      EXCLUDES(mutex_);
  void WaitForInput() EXCLUDES(mutex_);
  UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) EXCLUDES(mutex_);
  bool KillTimer(HWND hwnd, UINT_PTR id) EXCLUDES(mutex_);
  bool HasTimer(HWND hwnd, UINT_PTR id, TIMERPROC proc) EXCLUDES(mutex_);

  // Called as the thread ends.
  void Shutdown() EXCLUDES(mutex_);

 private:
  struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT period = 0;
    DWORD due = 0;
    TIMERPROC proc = nullptr;
    // Latched when the timer is seen due, so that a clock that jumps more
    // than half the counter's range past the due time still fires it once.
    bool pending = false;
  };

  std::optional<Retrieved> TakeLocked(MSG* out, const MessageFilter& filter, bool remove, DWORD now)
      REQUIRES(mutex_);
  bool HasInputLocked(DWORD now) REQUIRES(mutex_);
  std::vector<Timer>::iterator FindTimerLocked(HWND hwnd, UINT_PTR id) REQUIRES(mutex_);
  void LatchDueTimersLocked(DWORD now) REQUIRES(mutex_);
  void SleepLocked(MutexLock& lock, DWORD now, bool clockOverridden) REQUIRES(mutex_);
  std::shared_ptr<SentMessage> PopSentLocked() REQUIRES(mutex_);
  LRESULT AwaitReply(const std::shared_ptr<SentMessage>& sent) EXCLUDES(mutex_);
  void Deliver(const std::shared_ptr<SentMessage>& sent) EXCLUDES(mutex_);
  void Complete(const std::shared_ptr<SentMessage>& sent, LRESULT result) EXCLUDES(mutex_);

  const DWORD threadId_;
  Mutex mutex_{kMessageQueueLockLevel};
  std::condition_variable wake_;
  bool alive_ GUARDED_BY(mutex_) = true;
  std::unordered_set<HWND> windows_ GUARDED_BY(mutex_);
  std::deque<MSG> posted_ GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<SentMessage>> incoming_ GUARDED_BY(mutex_);
  bool quit_ GUARDED_BY(mutex_) = false;
  int quitCode_ GUARDED_BY(mutex_) = 0;
  std::vector<PaintRegion> paint_ GUARDED_BY(mutex_);  // in order of invalidation
  std::vector<Timer> timers_ GUARDED_BY(mutex_);       // in order of creation
};

}  // namespace kp::win
