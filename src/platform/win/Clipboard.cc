#include "platform/win/Clipboard.h"

#include <unistd.h>

#include <algorithm>

#include "platform/win/GlobalMemory.h"
#include "platform/win/WindowManager.h"

namespace kp::win {
namespace {

bool IsLiveWindow(HWND hwnd) { return WindowManager::Instance().Find(hwnd) != nullptr; }

// Lives as long as a thread that has opened the clipboard at least once; its
// end closes a clipboard the thread left open, which would otherwise stay
// locked for every other thread for good.
struct ThreadEndCloser {
  ~ThreadEndCloser() { Clipboard::Instance().ThreadEnded(std::this_thread::get_id()); }
};

void WatchThreadEnd() {
  static thread_local ThreadEndCloser closer;
  (void)closer;
}

}  // namespace

Clipboard& Clipboard::Instance() {
  // Never destroyed: threads may still close it while the process exits.
  static auto* clipboard = new Clipboard;
  return *clipboard;
}

bool Clipboard::OpenedByCallerLocked() const {
  return open_ && openThread_ == std::this_thread::get_id();
}

bool Clipboard::Open(HWND owner) {
  if (owner != nullptr && !IsLiveWindow(owner)) return false;
  WatchThreadEnd();
  MutexLock lock(mutex_);
  if (open_ && openThread_ != std::this_thread::get_id()) return false;
  // Opening again on the same thread is not nested: it names the window
  // that a following EmptyClipboard makes the owner, and one close ends it.
  open_ = true;
  openThread_ = std::this_thread::get_id();
  openWindow_ = owner;
  return true;
}

bool Clipboard::CloseLocked() {
  open_ = false;
  openThread_ = std::thread::id();
  openWindow_ = nullptr;
  const uint64_t published = published_.load(std::memory_order_relaxed);
  if (forgetOnClose_) {
    // Another program's content came while the clipboard was open; it
    // replaces ours unless this session made a content of its own.
    if (*forgetOnClose_ == published && changes_ == published) {
      EmptyLocked();
      owner_ = nullptr;
      ++changes_;
    }
    forgetOnClose_.reset();
  }
  if (changes_ == published) return false;
  published_.store(changes_, std::memory_order_release);
  return true;
}

bool Clipboard::Close() {
  bool changed = false;
  {
    MutexLock lock(mutex_);
    if (!OpenedByCallerLocked()) return false;
    changed = CloseLocked();
  }
  if (changed) WakeBridge();
  return true;
}

void Clipboard::ThreadEnded(std::thread::id thread) {
  bool changed = false;
  {
    MutexLock lock(mutex_);
    if (!open_ || openThread_ != thread) return;
    changed = CloseLocked();
  }
  if (changed) WakeBridge();
}

void Clipboard::EmptyLocked() {
  for (const Entry& entry : entries_) GlobalMemory::Instance().FreeAdopted(entry.data);
  entries_.clear();
}

bool Clipboard::Empty() {
  MutexLock lock(mutex_);
  if (!OpenedByCallerLocked()) return false;
  EmptyLocked();
  owner_ = openWindow_;
  ++changes_;
  return true;
}

HGLOBAL Clipboard::SetData(UINT format, HGLOBAL data) {
  if (format == 0 || data == nullptr) return nullptr;
  MutexLock lock(mutex_);
  if (!OpenedByCallerLocked()) return nullptr;
  // Content without an owner is content nobody answers for, so it is
  // refused; an EmptyClipboard by no window leaves none.
  if (owner_ == nullptr || !IsLiveWindow(owner_)) {
    owner_ = nullptr;
    return nullptr;
  }
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [format](const Entry& e) { return e.format == format; });
  if (it != entries_.end() && it->data == data) return data;
  // Refused for a handle that is no block and for one the clipboard holds
  // already under another format: a block has one owner.
  if (!GlobalMemory::Instance().Adopt(data)) return nullptr;
  if (it != entries_.end()) {
    GlobalMemory::Instance().FreeAdopted(it->data);
    it->data = data;
  } else {
    try {
      entries_.push_back(Entry{format, data});
    } catch (const std::bad_alloc&) {
      // Not taken after all: the block goes back to the caller, untouched.
      GlobalMemory::Instance().FreeAdopted(data);
      return nullptr;
    }
  }
  ++changes_;
  return data;
}

HGLOBAL Clipboard::GetData(UINT format) {
  MutexLock lock(mutex_);
  if (!OpenedByCallerLocked()) return nullptr;
  for (const Entry& entry : entries_) {
    if (entry.format == format) return entry.data;
  }
  return nullptr;
}

bool Clipboard::IsFormatAvailable(UINT format) {
  MutexLock lock(mutex_);
  return format != 0 && std::any_of(entries_.begin(), entries_.end(),
                                    [format](const Entry& e) { return e.format == format; });
}

HWND Clipboard::Owner() {
  MutexLock lock(mutex_);
  // Window handles are never reused, so a handle that is no window any more
  // means the owner has been destroyed; ownership goes with it.
  if (owner_ != nullptr && !IsLiveWindow(owner_)) owner_ = nullptr;
  return owner_;
}

int Clipboard::CountFormats() {
  MutexLock lock(mutex_);
  return static_cast<int>(entries_.size());
}

UINT Clipboard::EnumFormats(UINT format) {
  MutexLock lock(mutex_);
  if (!OpenedByCallerLocked() || entries_.empty()) return 0;
  if (format == 0) return entries_.front().format;
  for (size_t i = 0; i + 1 < entries_.size(); ++i) {
    if (entries_[i].format == format) return entries_[i + 1].format;
  }
  return 0;
}

std::optional<std::pair<uint64_t, std::vector<uint8_t>>> Clipboard::PublishedData(UINT format) {
  MutexLock lock(mutex_);
  const uint64_t published = published_.load(std::memory_order_relaxed);
  if (changes_ != published) return std::nullopt;
  for (const Entry& entry : entries_) {
    if (entry.format != format) continue;
    auto bytes = GlobalMemory::Instance().CopyAdopted(entry.data);
    if (!bytes) return std::nullopt;
    return std::make_pair(published, std::move(*bytes));
  }
  return std::nullopt;
}

void Clipboard::ForgetPublished(uint64_t generation) {
  {
    MutexLock lock(mutex_);
    const uint64_t published = published_.load(std::memory_order_relaxed);
    if (generation != published) return;
    if (open_) {
      forgetOnClose_ = generation;
      return;
    }
    EmptyLocked();
    owner_ = nullptr;
    ++changes_;
    published_.store(changes_, std::memory_order_release);
  }
  WakeBridge();
}

void Clipboard::WakeBridge() {
  const int fd = waker_.load(std::memory_order_acquire);
  if (fd < 0) return;
  const uint64_t one = 1;
  // A full counter still leaves the presenter readable, so a failed write
  // loses nothing.
  [[maybe_unused]] ssize_t written = write(fd, &one, sizeof one);
}

}  // namespace kp::win
