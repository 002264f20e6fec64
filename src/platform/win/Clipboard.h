// The process's one clipboard: the formats it holds (each a global memory
// block the clipboard has adopted), the window that owns that content, and
// the thread that has it open. Win.h states the contract of the calls; this
// class keeps the state behind them, and the X11 presenter's bridge reads
// from here what it offers to other programs.
//
// Threads. Any thread may call anything; one mutex guards the state. The
// clipboard is open for at most one thread at a time, and only that thread
// changes or reads its content through the calls of Win.h. A thread that
// ends with the clipboard open closes it as it goes.
//
// Publishing. The content seen from outside the process changes only when
// the thread that changed it closes the clipboard: Published() then moves
// on and the waker (an eventfd, as for DisplayChanges) is written, so the
// presenter never serves a half-made content.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sync/Mutex.h"
#include "platform/win/Win.h"

namespace kp::win {

class Clipboard {
 public:
  static Clipboard& Instance();

  bool Open(HWND owner) EXCLUDES(mutex_);
  bool Close() EXCLUDES(mutex_);
  bool Empty() EXCLUDES(mutex_);
  HGLOBAL SetData(UINT format, HGLOBAL data) EXCLUDES(mutex_);
  HGLOBAL GetData(UINT format) EXCLUDES(mutex_);
  bool IsFormatAvailable(UINT format) EXCLUDES(mutex_);
  HWND Owner() EXCLUDES(mutex_);
  int CountFormats() EXCLUDES(mutex_);
  UINT EnumFormats(UINT format) EXCLUDES(mutex_);

  // The thread ending with the clipboard open: it is closed for it.
  void ThreadEnded(std::thread::id thread) EXCLUDES(mutex_);

  // The bridge's side. Published counts the contents that have been closed
  // so far. PublishedData copies the bytes of a format of the closed
  // content, and the count they belong to; nothing when the format is not
  // there or a change is still open (its close wakes the bridge again).
  uint64_t Published() const { return published_.load(std::memory_order_acquire); }
  std::optional<std::pair<uint64_t, std::vector<uint8_t>>> PublishedData(UINT format)
      EXCLUDES(mutex_);
  // Another program's content replaced the published content `generation`:
  // the clipboard is emptied, unless it changed since. While a thread has it
  // open, this waits for that thread's close, so nothing is freed under a
  // reader's feet; a content made in that session wins.
  void ForgetPublished(uint64_t generation) EXCLUDES(mutex_);
  void SetWaker(int eventFd) { waker_.store(eventFd, std::memory_order_release); }

 private:
  struct Entry {
    UINT format = 0;
    HGLOBAL data = nullptr;
  };

  bool OpenedByCallerLocked() const REQUIRES(mutex_);
  // Frees every block held and forgets the formats.
  void EmptyLocked() REQUIRES(mutex_);
  // Ends the open session; true when the published content moved on.
  bool CloseLocked() REQUIRES(mutex_);
  void WakeBridge();

  Mutex mutex_{kClipboardLockLevel};
  bool open_ GUARDED_BY(mutex_) = false;
  std::thread::id openThread_ GUARDED_BY(mutex_);
  HWND openWindow_ GUARDED_BY(mutex_) = nullptr;
  HWND owner_ GUARDED_BY(mutex_) = nullptr;
  // In the order they were set, which EnumClipboardFormats follows.
  std::vector<Entry> entries_ GUARDED_BY(mutex_);
  // Counts every change; published_ is its value at the last close.
  uint64_t changes_ GUARDED_BY(mutex_) = 0;
  std::atomic<uint64_t> published_{0};
  // A ForgetPublished that came while the clipboard was open.
  std::optional<uint64_t> forgetOnClose_ GUARDED_BY(mutex_);
  std::atomic<int> waker_{-1};
};

}  // namespace kp::win
