/*
 * Gives a thread one queue that gathers posted messages, requests sent by other threads, a quit
 * flag, invalid rectangles and timers. Retrieve first answers waiting requests through Deliver,
 * then TakeLocked picks from the rest, and SleepLocked waits when there is nothing to pick.
 * SendAcross puts a request into the target's queue, and AwaitReply waits on the sender's own
 * queue until Complete stores the answer. A queue's mutex is released before a window procedure
 * runs and before another queue's mutex or the registry's is taken. Shutdown, run as the thread's
 * holder is destroyed, answers leftover requests with 0 so that their senders stop waiting.
 */
#include "platform/win/MessageQueue.h"

#include <unistd.h>

#include <sys/syscall.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_map>

#include "platform/win/ClockSource.h"
#include "platform/win/GdiObjectTable.h"
#include "platform/win/Window.h"
#include "platform/win/WindowManager.h"

namespace kp::win {
namespace {

// With a replaced clock no deadline can be computed; NotifyClockChanged
// wakes the queue, and this re-check covers a caller that forgets it.
constexpr std::chrono::milliseconds kOverriddenClockRecheck{50};

constexpr UINT kMinimumElapse = 10;
// The longest period that a signed 32-bit difference can express. An elapse of 0xFFFFFFFF, if let
// through, would put the due time one tick behind now, and IsDue would report it at once.
constexpr UINT kMaximumElapse = 0x7FFFFFFF;

// Maps thread ids to queues. The references are weak, so an entry does not keep a queue alive
// after its thread has let go of it.
struct Registry {
  Mutex mutex{kMessageQueueListLockLevel};
  std::unordered_map<DWORD, std::weak_ptr<MessageQueue>> queues GUARDED_BY(mutex);
};

// Never destroyed: threads may end, and unregister, while the process exits.
Registry& TheRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

// Trivially destructible, so it can still be read after the holder below
// has been destroyed at thread exit.
thread_local bool threadEnding = false;

struct QueueHolder {
  std::shared_ptr<MessageQueue> queue;
  ~QueueHolder() {
    // Set before Shutdown, so that code reached from there gets null from Current instead of a
    // queue that is being torn down.
    threadEnding = true;
    if (queue) queue->Shutdown();
  }
};
thread_local QueueHolder holder;

// Right and bottom are exclusive, so {5, 5, 5, 9} is empty, and so is a rectangle with its sides
// swapped.
bool IsEmpty(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

// The smallest rectangle around both: {0, 0, 10, 10} and {20, 20, 30, 30} give {0, 0, 30, 30},
// corners included that neither covers. Both must be non-empty, since an empty one would still
// stretch the result; Invalidate sees to that.
RECT Union(const RECT& a, const RECT& b) {
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}

// a without b. Only one rectangle is kept per window, so when the difference
// is not a rectangle the region stays as it was: painting a little more is
// harmless, painting too little is not.
RECT Subtract(RECT a, const RECT& b) {
  // Must be ruled out before the trimming below. Taking {0, 200, 100, 300} from {0, 0, 100, 100}
  // would otherwise pass as spanning the width and move the bottom edge from 100 down to 200.
  const bool disjoint =
      b.right <= a.left || b.left >= a.right || b.bottom <= a.top || b.top >= a.bottom;
  if (disjoint || IsEmpty(b)) return a;
  const bool spansWidth = b.left <= a.left && b.right >= a.right;
  const bool spansHeight = b.top <= a.top && b.bottom >= a.bottom;
  if (spansWidth && spansHeight) return RECT{0, 0, 0, 0};
  // A full-width band can be cut off the top or the bottom: {0, 0, 100, 100} without {0, 0, 100,
  // 40} leaves {0, 40, 100, 100}. A band through the middle, such as {0, 40, 100, 60}, matches
  // neither branch and changes nothing.
  if (spansWidth) {
    if (b.top <= a.top)
      a.top = b.bottom;
    else if (b.bottom >= a.bottom)
      a.bottom = b.top;
  } else if (spansHeight) {
    if (b.left <= a.left)
      a.left = b.right;
    else if (b.right >= a.right)
      a.right = b.left;
  }
  return a;
}

// The signed difference keeps the order right when the tick counter wraps. With due 0xFFFFFFF0 and
// now 0x10 it is 32, so the timer is 32 ms late, although now is the smaller number.
bool IsDue(DWORD now, DWORD due) { return static_cast<int32_t>(now - due) >= 0; }

}  // namespace

MessageQueue::MessageQueue(DWORD threadId) : threadId_(threadId) {}

DWORD MessageQueue::CallingThreadId() {
  // Cached per thread, so the system call is made once for a thread.
  thread_local const DWORD id = static_cast<DWORD>(syscall(SYS_gettid));
  return id;
}

std::shared_ptr<MessageQueue> MessageQueue::Current() {
  if (threadEnding) return nullptr;
  if (!holder.queue) {
    auto queue = std::make_shared<MessageQueue>(CallingThreadId());
    Registry& registry = TheRegistry();
    MutexLock lock(registry.mutex);
    // An entry left by an ended thread whose id the system gave again is
    // simply replaced.
    registry.queues[queue->ThreadId()] = queue;
    holder.queue = std::move(queue);
  }
  return holder.queue;
}

std::shared_ptr<MessageQueue> MessageQueue::ForThread(DWORD threadId) {
  Registry& registry = TheRegistry();
  MutexLock lock(registry.mutex);
  auto it = registry.queues.find(threadId);
  // The entry may outlive its queue; lock() then gives null, the same answer as for an unknown id.
  return it == registry.queues.end() ? nullptr : it->second.lock();
}

void MessageQueue::WakeAll() {
  // Strong references are collected first and the queues woken after the registry lock is
  // released, so that lock is never held while Wake takes a queue's mutex.
  std::vector<std::shared_ptr<MessageQueue>> queues;
  {
    Registry& registry = TheRegistry();
    MutexLock lock(registry.mutex);
    for (auto& [id, weak] : registry.queues) {
      if (auto queue = weak.lock()) queues.push_back(std::move(queue));
    }
  }
  for (auto& queue : queues) queue->Wake();
}

void MessageQueue::Wake() {
  // A waiting thread makes its last checks under this mutex and gives it up only by waiting, so
  // the notification cannot fall between the two and be lost.
  MutexLock lock(mutex_);
  wake_.notify_all();
}

bool MessageQueue::Post(const MSG& message) {
  MutexLock lock(mutex_);
  // Others may still hold a reference to the queue after its thread has ended; nothing would ever
  // take the message out then.
  if (!alive_) return false;
  if (message.hwnd != nullptr && !windows_.contains(message.hwnd)) return false;
  posted_.push_back(message);
  wake_.notify_all();
  return true;
}

// Sets a flag rather than queueing a message, so TakeLocked can let posted messages go first. A
// second call before the quit is taken replaces the exit code, and one quit comes out.
void MessageQueue::PostQuit(int exitCode) {
  MutexLock lock(mutex_);
  quit_ = true;
  quitCode_ = exitCode;
  wake_.notify_all();
}

bool MessageQueue::Invalidate(HWND hwnd, const RECT& rect, bool erase) {
  MutexLock lock(mutex_);
  if (!windows_.contains(hwnd)) return false;
  // Success with nothing to do: the window is known, but an empty rectangle must not enter paint_
  // or stretch a region already there.
  if (IsEmpty(rect)) return true;
  auto it = std::find_if(paint_.begin(), paint_.end(),
                         [hwnd](const PaintRegion& p) { return p.hwnd == hwnd; });
  if (it == paint_.end()) {
    paint_.push_back(PaintRegion{hwnd, rect, erase});
  } else {
    // The entry keeps its place in paint_, so repeated invalidation does not send a window to the
    // back. A request to erase sticks until the region is taken or validated away.
    it->rect = Union(it->rect, rect);
    it->erase = it->erase || erase;
  }
  wake_.notify_all();
  return true;
}

bool MessageQueue::Validate(HWND hwnd, const RECT* rect) {
  MutexLock lock(mutex_);
  if (!windows_.contains(hwnd)) return false;
  auto it = std::find_if(paint_.begin(), paint_.end(),
                         [hwnd](const PaintRegion& p) { return p.hwnd == hwnd; });
  if (it == paint_.end()) return true;
  if (rect != nullptr) it->rect = Subtract(it->rect, *rect);
  // An entry in paint_ is what produces WM_PAINT, so a region that has become empty has to go. A
  // null rectangle validates the whole window.
  if (rect == nullptr || IsEmpty(it->rect)) paint_.erase(it);
  return true;
}

// Hands over the region and ends the stream of WM_PAINT messages for the window until it is
// invalidated again.
std::optional<PaintRegion> MessageQueue::TakePaint(HWND hwnd) {
  MutexLock lock(mutex_);
  auto it = std::find_if(paint_.begin(), paint_.end(),
                         [hwnd](const PaintRegion& p) { return p.hwnd == hwnd; });
  if (it == paint_.end()) return std::nullopt;
  PaintRegion region = *it;
  paint_.erase(it);
  return region;
}

bool MessageQueue::NeedsPaint(HWND hwnd) {
  MutexLock lock(mutex_);
  return std::any_of(paint_.begin(), paint_.end(),
                     [hwnd](const PaintRegion& p) { return p.hwnd == hwnd; });
}

bool MessageQueue::OwnsWindow(HWND hwnd) {
  MutexLock lock(mutex_);
  return windows_.contains(hwnd);
}

// Until a window is entered here, Post, Invalidate, SetTimer and SendAcross refuse its handle.
void MessageQueue::AddWindow(HWND hwnd) {
  MutexLock lock(mutex_);
  windows_.insert(hwnd);
}

void MessageQueue::RemoveWindows(const std::vector<HWND>& hwnds) {
  std::vector<std::shared_ptr<SentMessage>> orphans;
  {
    MutexLock lock(mutex_);
    auto gone = [&hwnds](HWND h) {
      return std::find(hwnds.begin(), hwnds.end(), h) != hwnds.end();
    };
    // Done under the same lock as the purge below. SendAcross and Post check windows_ under this
    // mutex, so nothing new for these windows can arrive once the purge is over.
    for (HWND h : hwnds) windows_.erase(h);
    std::erase_if(posted_, [&](const MSG& m) { return m.hwnd != nullptr && gone(m.hwnd); });
    std::erase_if(timers_, [&](const Timer& t) { return t.hwnd != nullptr && gone(t.hwnd); });
    std::erase_if(paint_, [&](const PaintRegion& p) { return gone(p.hwnd); });
    // Holds requests not yet started. One whose window procedure is already running has been
    // popped, and Deliver answers it when the procedure returns.
    for (auto it = incoming_.begin(); it != incoming_.end();) {
      if (gone((*it)->hwnd)) {
        orphans.push_back(std::move(*it));
        it = incoming_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Complete locks the sender's queue. Doing this with mutex_ still held could deadlock two
  // threads that remove windows while each has a request waiting from the other.
  for (auto& sent : orphans) Complete(sent, 0);
}

void MessageQueue::Shutdown() {
  std::vector<std::shared_ptr<SentMessage>> orphans;
  {
    MutexLock lock(mutex_);
    // Cleared in the same locked section that empties incoming_. SendAcross tests it under this
    // mutex, so no request can slip in afterwards and leave its sender waiting for ever.
    alive_ = false;
    orphans.assign(incoming_.begin(), incoming_.end());
    incoming_.clear();
    posted_.clear();
    timers_.clear();
    paint_.clear();
    windows_.clear();
  }
  for (auto& sent : orphans) Complete(sent, 0);
  {
    Registry& registry = TheRegistry();
    MutexLock lock(registry.mutex);
    auto it = registry.queues.find(threadId_);
    if (it != registry.queues.end()) {
      auto registered = it->second.lock();
      // The id may already belong to a new thread with a live queue of its own; that entry must
      // stay.
      if (!registered || registered.get() == this) registry.queues.erase(it);
    }
  }
  // No window procedure runs here: the thread is ending and its windows go
  // without messages.
  std::vector<HWND> forgotten = WindowManager::Instance().ForgetWindowsOf(this);
  GdiObjectTable::Instance().ForgetWindows(forgotten);
}

LRESULT MessageQueue::SendAcross(const std::shared_ptr<MessageQueue>& target, HWND hwnd,
                                 UINT message, WPARAM wParam, LPARAM lParam) {
  auto self = Current();
  if (!self || !target) return 0;
  auto sent = std::make_shared<SentMessage>();
  sent->hwnd = hwnd;
  sent->message = message;
  sent->wParam = wParam;
  sent->lParam = lParam;
  // The request shares ownership of the sender's queue, so Complete can lock that queue's mutex
  // whenever the answer comes.
  sent->sender = self;
  {
    MutexLock lock(target->mutex_);
    if (!target->alive_ || !target->windows_.contains(hwnd)) return 0;
    target->incoming_.push_back(sent);
    target->wake_.notify_all();
  }
  // The target's mutex is released by now; AwaitReply takes the sender's own.
  return self->AwaitReply(sent);
}

LRESULT MessageQueue::AwaitReply(const std::shared_ptr<SentMessage>& sent) {
  for (;;) {
    std::shared_ptr<SentMessage> incoming;
    {
      MutexLock lock(mutex_);
      while (!sent->done && incoming_.empty()) wake_.wait(lock.Native());
      // The flag is tested rather than the wake-up trusted, because Deliver may run a procedure
      // that sends and waits in a nested AwaitReply. An answer to the outer request that arrives
      // meanwhile stays recorded here. Requests still in incoming_ are left for the next wait or
      // retrieval.
      if (sent->done) return sent->result;
      incoming = PopSentLocked();
    }
    // Answering what others send meanwhile is what keeps two threads that
    // send to each other from waiting on each other for ever.
    Deliver(incoming);
  }
}

// The caller must have seen, under the same lock, that incoming_ is not empty.
std::shared_ptr<SentMessage> MessageQueue::PopSentLocked() {
  auto sent = std::move(incoming_.front());
  incoming_.pop_front();
  return sent;
}

// Runs without mutex_ held, because the window procedure may post, set timers or send through this
// same queue. If the window is gone by now, the sender still gets an answer, 0.
void MessageQueue::Deliver(const std::shared_ptr<SentMessage>& sent) {
  LRESULT result = 0;
  if (auto window = WindowManager::Instance().FindOwned(sent->hwnd, this)) {
    result = window->windowClass->proc(sent->hwnd, sent->message, sent->wParam, sent->lParam);
  }
  Complete(sent, result);
}

void MessageQueue::Complete(const std::shared_ptr<SentMessage>& sent, LRESULT result) {
  MessageQueue& sender = *sent->sender;
  // The sender's mutex, not this queue's: AwaitReply reads done and result under it, so it sees
  // both or neither.
  MutexLock lock(sender.mutex_);
  sent->result = result;
  sent->done = true;
  sender.wake_.notify_all();
}

void MessageQueue::LatchDueTimersLocked(DWORD now) {
  for (Timer& t : timers_) {
    if (!t.pending && IsDue(now, t.due)) t.pending = true;
  }
}

// Looks in a fixed order: posted messages, the quit flag, invalid regions, timers. An item the
// filter refuses stays where it is and does not hold up those behind it. Without remove, the same
// item is found again next time.
std::optional<MessageQueue::Retrieved> MessageQueue::TakeLocked(MSG* out,
                                                                const MessageFilter& filter,
                                                                bool remove, DWORD now) {
  for (auto it = posted_.begin(); it != posted_.end(); ++it) {
    if (!filter.AcceptsWindow(it->hwnd) || !filter.AcceptsMessage(it->message)) continue;
    *out = *it;
    if (remove) posted_.erase(it);
    // Reads the copy, since the iterator is no longer valid after the erase. A WM_QUIT that was
    // posted as an ordinary message counts as a quit too.
    return out->message == WM_QUIT ? Retrieved::kQuit : Retrieved::kMessage;
  }
  // The window filter is not asked here, so a loop that retrieves for one window still learns of
  // the quit.
  if (quit_ && filter.AcceptsMessage(WM_QUIT)) {
    *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(static_cast<intptr_t>(quitCode_)),
               0,       now,     {0, 0}};
    if (remove) quit_ = false;
    return Retrieved::kQuit;
  }
  if (filter.AcceptsMessage(WM_PAINT)) {
    // The region stays in paint_ even with remove set, so WM_PAINT comes back until TakePaint,
    // Validate or the window's removal drops it.
    for (const PaintRegion& p : paint_) {
      if (!filter.AcceptsWindow(p.hwnd)) continue;
      *out = MSG{p.hwnd, WM_PAINT, 0, 0, now, {0, 0}};
      return Retrieved::kMessage;
    }
  }
  // Latches even when the filter refuses WM_TIMER, because SleepLocked relies on overdue timers
  // being marked pending.
  LatchDueTimersLocked(now);
  if (filter.AcceptsMessage(WM_TIMER)) {
    // The timer waiting longest goes first; among equals, the oldest timer.
    Timer* chosen = nullptr;
    for (Timer& t : timers_) {
      if (!t.pending || !filter.AcceptsWindow(t.hwnd)) continue;
      if (chosen == nullptr ||
          static_cast<int32_t>(now - t.due) > static_cast<int32_t>(now - chosen->due)) {
        chosen = &t;
      }
    }
    if (chosen != nullptr) {
      *out = MSG{chosen->hwnd, WM_TIMER, chosen->id, reinterpret_cast<LPARAM>(chosen->proc),
                 now,          {0, 0}};
      if (remove) {
        chosen->pending = false;
        // Counted from now, not from the missed due time, so lost periods are not made up. A timer
        // of 100 ms due at 1000 and taken at 1350 gives one message and is next due at 1450.
        chosen->due = now + chosen->period;
      }
      return Retrieved::kMessage;
    }
  }
  return std::nullopt;
}

// Takes no account of incoming_, which WaitForInput checks first, or of any filter.
bool MessageQueue::HasInputLocked(DWORD now) {
  LatchDueTimersLocked(now);
  return !posted_.empty() || quit_ || !paint_.empty() ||
         std::any_of(timers_.begin(), timers_.end(), [](const Timer& t) { return t.pending; });
}

// Waits until notified or until the next timer is due. The wait may also end for no reason, so
// callers loop and look at everything again. Timers must have been latched with the same now.
void MessageQueue::SleepLocked(MutexLock& lock, DWORD now, bool clockOverridden) {
  std::optional<int32_t> untilNext;
  for (const Timer& t : timers_) {
    // A pending timer got here because the filter refused it. Its due time is past, so counting it
    // would turn the sleep into a wake-up every millisecond.
    if (t.pending) continue;
    const int32_t remaining = static_cast<int32_t>(t.due - now);
    if (!untilNext || remaining < *untilNext) untilNext = remaining;
  }
  if (!untilNext) {
    wake_.wait(lock.Native());
  } else if (clockOverridden) {
    wake_.wait_for(lock.Native(), kOverriddenClockRecheck);
  } else {
    wake_.wait_for(lock.Native(), std::chrono::milliseconds(std::max<int32_t>(*untilNext, 1)));
  }
}

MessageQueue::Retrieved MessageQueue::Retrieve(MSG* out, const MessageFilter& filter, bool remove,
                                               bool wait) {
  for (;;) {
    // Read before the tick. If the clock is changed after this point, the comparison before
    // sleeping sees a new generation, and the loop reads the tick again instead of waiting on an
    // outdated deadline.
    const uint64_t generation = ClockSource::Generation();
    const DWORD now = ClockSource::Tick();
    const bool clockOverridden = ClockSource::TickOverridden();
    std::shared_ptr<SentMessage> sent;
    {
      MutexLock lock(mutex_);
      // Tested in every round, since a procedure run by Deliver may have destroyed the window
      // being filtered on.
      if (filter.hwnd != nullptr && !windows_.contains(filter.hwnd)) return Retrieved::kBadFilter;
      if (incoming_.empty()) {
        if (auto retrieved = TakeLocked(out, filter, remove, now)) return *retrieved;
        // Reached once incoming_ is empty, so even a call that does not wait answers the requests
        // from other threads first.
        if (!wait) return Retrieved::kNothing;
        if (ClockSource::Generation() == generation) SleepLocked(lock, now, clockOverridden);
        continue;
      }
      sent = PopSentLocked();
    }
    Deliver(sent);
  }
}

// Returns when there is something to retrieve but removes nothing. Input already present when it
// is called ends the wait at once.
void MessageQueue::WaitForInput() {
  bool delivered = false;
  for (;;) {
    const uint64_t generation = ClockSource::Generation();
    const DWORD now = ClockSource::Tick();
    const bool clockOverridden = ClockSource::TickOverridden();
    std::shared_ptr<SentMessage> sent;
    {
      MutexLock lock(mutex_);
      if (incoming_.empty()) {
        // A message sent and answered counts as input: the caller's loop
        // gets to look at what its handler changed.
        if (delivered || HasInputLocked(now)) return;
        if (ClockSource::Generation() == generation) SleepLocked(lock, now, clockOverridden);
        continue;
      }
      sent = PopSentLocked();
    }
    Deliver(sent);
    delivered = true;
  }
}

UINT_PTR MessageQueue::SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  // Shared by all threads, hence atomic. Relaxed order is enough because just the number matters,
  // not the order of other memory.
  static std::atomic<UINT_PTR> nextThreadTimerId{1};
  const UINT period = std::clamp(elapse, kMinimumElapse, kMaximumElapse);
  const DWORD now = ClockSource::Tick();
  MutexLock lock(mutex_);
  if (!alive_) return 0;
  if (hwnd != nullptr && !windows_.contains(hwnd)) return 0;
  auto it = FindTimerLocked(hwnd, id);
  // For example, a thread timer asked for with id 7 while none with that id runs gets the next
  // counter value instead, and the caller must use the returned id. A window timer keeps the id it
  // was given.
  if (hwnd == nullptr && (id == 0 || it == timers_.end())) {
    // A thread timer gets an id of its own unless it names one that runs.
    do {
      // Skips 0, which the counter reaches if it wraps, and ids still in use by this thread's
      // timers.
      id = nextThreadTimerId.fetch_add(1, std::memory_order_relaxed);
    } while (id == 0 || FindTimerLocked(hwnd, id) != timers_.end());
    it = timers_.end();
  }
  // An existing timer is overwritten in its place: it keeps its rank in creation order, but its
  // period starts afresh and a tick that was pending is dropped.
  if (it == timers_.end()) {
    timers_.push_back(Timer{hwnd, id, period, now + period, proc, false});
  } else {
    *it = Timer{hwnd, id, period, now + period, proc, false};
  }
  wake_.notify_all();
  // A window timer may have the id 0; the answer must still say success.
  return id == 0 ? 1 : id;
}

std::vector<MessageQueue::Timer>::iterator MessageQueue::FindTimerLocked(HWND hwnd, UINT_PTR id) {
  // Window and id together identify a timer, so two windows may use the same id. The iterator is
  // good only until timers_ changes or the lock is released.
  return std::find_if(timers_.begin(), timers_.end(),
                      [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
}

bool MessageQueue::KillTimer(HWND hwnd, UINT_PTR id) {
  MutexLock lock(mutex_);
  auto it = FindTimerLocked(hwnd, id);
  if (it == timers_.end()) return false;
  // A pending tick lives in the timer itself, not in posted_, so it disappears with it and
  // TakeLocked makes no further message for this timer.
  timers_.erase(it);
  return true;
}

// All three values must match. DispatchMessage asks this before calling a procedure, so a WM_TIMER
// retrieved earlier is dropped if its timer has since been killed or given another procedure.
bool MessageQueue::HasTimer(HWND hwnd, UINT_PTR id, TIMERPROC proc) {
  MutexLock lock(mutex_);
  return std::any_of(timers_.begin(), timers_.end(), [&](const Timer& t) {
    return t.hwnd == hwnd && t.id == id && t.proc == proc;
  });
}

}  // namespace kp::win
