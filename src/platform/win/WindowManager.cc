/*
 * Keeps the windows of the process in a map from handle to shared Window, beside the registered
 * classes and the list of top-level windows. Operations change these records under the mutex, then
 * release it before they call window procedures, the display change marker or the observer. A
 * procedure may destroy or resize windows, so code that runs after one looks the handle up again
 * instead of relying on what it read earlier. Creating, moving and destroying are tied to the
 * calling thread's queue, and a child shares its parent's queue, so a whole subtree belongs to one
 * thread.
 */
#include "platform/win/WindowManager.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "platform/win/DisplayChanges.h"
#include "platform/win/GdiObjectTable.h"
#include "platform/win/Handles.h"
#include "platform/win/MessageQueue.h"

namespace kp::win {
namespace {

// Class names compare without regard to ASCII case, as callers of this
// interface expect.
bool SameClassName(const std::string& a, const char* b) {
  // The name must not be null; callers check that first. Comparing lengths up front lets the loop
  // index both strings with one counter.
  const size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    // The casts matter: std::tolower is undefined for a negative char, which bytes above 0x7F can
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Each coordinate keeps its low 16 bits, x in the low word and y in the high one. (-1, 2) becomes
// 0x0002FFFF, so the receiver must sign-extend the words to get negative positions back.
LPARAM PackPoint(int x, int y) { return MAKELPARAM(static_cast<WORD>(x), static_cast<WORD>(y)); }

// Set while ApplyPresentedSize moves a window, so that the observer hears
// that the size came from the display and does not send it back.
thread_local bool applyingPresentedSize = false;

// Rectangles that do not meet give an inverted result, which IsEmpty recognises: spans 0 to 10 and
// 20 to 30 yield left 20 and right 10.
RECT Intersect(const RECT& a, const RECT& b) {
  return RECT{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
              std::min(a.bottom, b.bottom)};
}

bool IsEmpty(const RECT& r) { return r.left >= r.right || r.top >= r.bottom; }

// Positions and sizes are whatever callers set; their sums saturate instead
// of overflowing.
LONG Offset(LONG a, LONG b) {
  // Adding in 64 bits cannot overflow for two LONGs; 0x7FFFFFFF + 1 is then clamped back to
  // 0x7FFFFFFF.
  const int64_t sum = static_cast<int64_t>(a) + b;
  return static_cast<LONG>(std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX));
}

}  // namespace

WindowManager& WindowManager::Instance() {
  // Never destroyed: threads that end during process exit still remove
  // their windows from it.
  static auto* manager = new WindowManager;
  return *manager;
}

// The pointer is good only while the mutex is held, since another thread may erase the entry
// afterwards. Use Find to keep a window beyond the lock.
Window* WindowManager::FindLocked(HWND hwnd) {
  auto it = windows_.find(hwnd);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Window> WindowManager::Find(HWND hwnd) {
  if (hwnd == nullptr) return nullptr;
  MutexLock lock(mutex_);
  auto it = windows_.find(hwnd);
  // The copied shared pointer keeps the window alive after the lock is gone, but not in the map:
  // it may be destroyed in the meantime.
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<Window> WindowManager::FindOwned(HWND hwnd, const MessageQueue* queue) {
  auto window = Find(hwnd);
  // A null queue owns nothing, so a caller without a queue gets no window.
  if (window && window->queue.get() == queue && queue != nullptr) return window;
  return nullptr;
}

std::shared_ptr<const WindowClass> WindowManager::FindClassLocked(const char* name) {
  for (const auto& c : classes_) {
    if (SameClassName(c->name, name)) return c;
  }
  return nullptr;
}

ATOM WindowManager::RegisterClass(const WNDCLASS& wc) {
  if (wc.lpszClassName == nullptr || wc.lpszClassName[0] == '\0' || wc.lpfnWndProc == nullptr) {
    return 0;
  }
  MutexLock lock(mutex_);
  // The check for a duplicate and the insertion below share one lock, so two threads cannot both
  // register the same name.
  if (FindClassLocked(wc.lpszClassName)) return 0;
  // Atoms of registered classes come from the upper half of the 16-bit
  // range; the lowest free one is taken so that the range never runs out.
  ATOM atom = 0;
  // The counter is wider than an atom on purpose: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would never end. With 0xC000 and 0xC002 in use, 0xC001 is chosen.
  for (uint32_t candidate = 0xC000; candidate <= 0xFFFF; ++candidate) {
    const bool used = std::any_of(classes_.begin(), classes_.end(),
                                  [candidate](const auto& c) { return c->atom == candidate; });
    if (!used) {
      atom = static_cast<ATOM>(candidate);
      break;
    }
  }
  if (atom == 0) return 0;
  auto c = std::make_shared<WindowClass>();
  c->name = wc.lpszClassName;
  c->atom = atom;
  c->style = wc.style;
  c->proc = wc.lpfnWndProc;
  c->background = wc.hbrBackground;
  classes_.push_back(std::move(c));
  return atom;
}

bool WindowManager::UnregisterClass(const char* name) {
  if (name == nullptr) return false;
  MutexLock lock(mutex_);
  auto it = std::find_if(classes_.begin(), classes_.end(),
                         [name](const auto& c) { return SameClassName(c->name, name); });
  if (it == classes_.end()) return false;
  // A class counts as in use when a window in the map points to this very object, so the
  // comparison is of pointers, not names.
  const bool inUse = std::any_of(windows_.begin(), windows_.end(), [&it](const auto& entry) {
    return entry.second->windowClass == *it;
  });
  if (inUse) return false;
  classes_.erase(it);
  return true;
}

HWND WindowManager::Create(DWORD exStyle, const char* className, const char* title, DWORD style,
                           int x, int y, int width, int height, HWND parentHandle, HMENU menu,
                           void* param) {
  auto queue = MessageQueue::Current();
  if (!queue || className == nullptr) return nullptr;
  // Negative sizes become 0, here and in Move, so a stored size is never negative.
  width = std::max(width, 0);
  height = std::max(height, 0);
  const HWND hwnd = NewHandle<HWND>();
  std::shared_ptr<Window> window;
  {
    MutexLock lock(mutex_);
    auto windowClass = FindClassLocked(className);
    if (!windowClass) return nullptr;
    Window* parent = nullptr;
    // A parent handle is looked at only for WS_CHILD; without that style the window becomes
    // top-level and the handle is dropped.
    if ((style & WS_CHILD) != 0) {
      parent = FindLocked(parentHandle);
      // Requiring the same queue keeps each tree on one thread, which lets Destroy call the
      // procedures of a whole subtree directly.
      if (parent == nullptr || parent->queue != queue || parent->destroying) return nullptr;
    }
    window = std::make_shared<Window>(hwnd, std::move(windowClass), queue, queue->ThreadId());
    window->title = title != nullptr ? title : "";
    window->style = style;
    window->exStyle = exStyle;
    window->id = static_cast<LONG_PTR>(menu);
    window->x = x;
    window->y = y;
    window->width = width;
    window->height = height;
    window->parent = parent != nullptr ? parentHandle : nullptr;
    window->surface.Resize(width, height);
    // The queue learns of the window before anyone can: from here on, posts
    // and sends to it are accepted.
    queue->AddWindow(hwnd);
    if (parent != nullptr) {
      parent->children.push_back(hwnd);
    } else {
      topLevel_.push_back(hwnd);
    }
    // The sibling list and the map change under the same lock, so no other thread finds a listed
    // handle that the map does not know.
    windows_.emplace(hwnd, window);
  }
  const WNDPROC proc = window->windowClass->proc;
  // The procedure receives param itself as lParam. If it answers -1, the window is taken down
  // through Destroy, with the usual messages; if it already destroyed the window, that call finds
  // nothing and does no harm.
  if (proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(param)) == -1) {
    Destroy(hwnd);
    return nullptr;
  }
  // The procedure may have destroyed the window, or resized it.
  auto size = ClientSize(hwnd);
  if (!size) return nullptr;
  // The first WM_SIZE reports the size just read back, not the arguments, because WM_CREATE may
  // have changed it.
  proc(hwnd, WM_SIZE, SIZE_RESTORED,
       MAKELPARAM(static_cast<WORD>(size->cx), static_cast<WORD>(size->cy)));
  // WM_SIZE may have destroyed the window too, and a dead handle must not be returned or
  // announced.
  if (!Find(hwnd)) return nullptr;
  DisplayChanges::Instance().Mark();
  // A presenter hears of a top-level window once it is complete, so the
  // first thing it reads is the size and visibility that WM_CREATE left.
  if ((style & WS_CHILD) == 0) {
    // The observer is loaded once, so the null test and the call use the same pointer even if
    // SetObserver runs in between.
    if (WindowObserver* observer = observer_.load()) observer->TopLevelCreated(hwnd);
  }
  return hwnd;
}

void WindowManager::MarkSubtreeLocked(HWND root, std::vector<HWND>& parentsFirst,
                                      std::vector<HWND>& childrenFirst) {
  Window* window = FindLocked(root);
  // A descendant already being destroyed is left to the DestroyWindow that
  // began on it, further up the stack, together with its own subtree.
  if (window == nullptr || window->destroying) return;
  window->destroying = true;
  parentsFirst.push_back(root);
  // For A with children B and C, and D under B, parentsFirst becomes A, B, D, C and childrenFirst
  // D, B, C, A.
  for (HWND child : window->children) MarkSubtreeLocked(child, parentsFirst, childrenFirst);
  childrenFirst.push_back(root);
}

void WindowManager::DetachLocked(const Window& window) {
  std::vector<HWND>* siblings = &topLevel_;
  if (window.parent != nullptr) {
    Window* parent = FindLocked(window.parent);
    // ForgetWindowsOf erases in map order, so a parent may be gone before its child; its list of
    // children went with it.
    if (parent == nullptr) return;
    siblings = &parent->children;
  }
  std::erase(*siblings, window.handle);
}

void WindowManager::CallIfWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Looks the window up for each message, since an earlier procedure may have led to its removal,
  // and holds it for the length of the call.
  if (auto window = Find(hwnd)) window->windowClass->proc(hwnd, message, wParam, lParam);
}

bool WindowManager::Destroy(HWND hwnd) {
  auto queue = MessageQueue::Current();
  if (!queue) return false;
  std::vector<HWND> parentsFirst;
  std::vector<HWND> childrenFirst;
  {
    MutexLock lock(mutex_);
    Window* window = FindLocked(hwnd);
    if (window == nullptr || window->queue != queue) return false;
    // Already on its way out (DestroyWindow from its own WM_DESTROY, say):
    // the destruction in progress finishes the job.
    if (window->destroying) return true;
    MarkSubtreeLocked(hwnd, parentsFirst, childrenFirst);
  }
  // The windows stay in the map and in the tree during both rounds, so procedures can still query
  // them, their parents and their children.
  for (HWND h : parentsFirst) CallIfWindow(h, WM_DESTROY, 0, 0);
  for (HWND h : childrenFirst) CallIfWindow(h, WM_NCDESTROY, 0, 0);
  std::vector<HWND> topLevels;
  {
    MutexLock lock(mutex_);
    for (HWND h : childrenFirst) {
      auto it = windows_.find(h);
      if (it == windows_.end()) continue;
      // The parent field and the detaching need the record, so both come before the erase.
      if (it->second->parent == nullptr) topLevels.push_back(h);
      DetachLocked(*it->second);
      // The local queue pointer still holds the queue, so dropping a window here cannot release
      // the queue's last reference under the lock.
      windows_.erase(it);
    }
  }
  queue->RemoveWindows(childrenFirst);
  GdiObjectTable::Instance().ForgetWindows(childrenFirst);
  DisplayChanges::Instance().Mark();
  if (WindowObserver* observer = observer_.load()) {
    for (HWND h : topLevels) observer->TopLevelDestroyed(h);
  }
  return true;
}

std::vector<HWND> WindowManager::ForgetWindowsOf(const MessageQueue* queue) {
  std::vector<HWND> forgotten;
  // The shared pointers are released after the lock: a window's last
  // reference may hold the last reference to its queue.
  std::vector<std::shared_ptr<Window>> released;
  std::vector<HWND> topLevels;
  {
    MutexLock lock(mutex_);
    // Handles are gathered first and erased in a second loop, because erasing the current entry
    // would invalidate this loop's iterator.
    for (const auto& [h, window] : windows_) {
      if (window->queue.get() == queue) forgotten.push_back(h);
    }
    for (HWND h : forgotten) {
      auto it = windows_.find(h);
      if (it->second->parent == nullptr) topLevels.push_back(h);
      DetachLocked(*it->second);
      // DetachLocked has to run before this move, which leaves the map entry empty until it is
      // erased.
      released.push_back(std::move(it->second));
      windows_.erase(it);
    }
  }
  if (!forgotten.empty()) DisplayChanges::Instance().Mark();
  if (WindowObserver* observer = observer_.load()) {
    for (HWND h : topLevels) observer->TopLevelDestroyed(h);
  }
  return forgotten;
}

LRESULT WindowManager::Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto window = Find(hwnd);
  if (!window) return 0;
  auto queue = MessageQueue::Current();
  // A caller without a queue gets 0 and the message is not delivered.
  if (!queue) return 0;
  if (window->queue == queue) return window->windowClass->proc(hwnd, message, wParam, lParam);
  return MessageQueue::SendAcross(window->queue, hwnd, message, wParam, lParam);
}

bool WindowManager::Move(HWND hwnd, int x, int y, int width, int height, UINT flags, bool repaint) {
  auto queue = MessageQueue::Current();
  std::shared_ptr<Window> window;
  bool moved = false;
  bool sized = false;
  bool topLevel = false;
  {
    MutexLock lock(mutex_);
    auto it = windows_.find(hwnd);
    // Only the owning thread may move a window; for others nothing changes and no message is sent.
    if (it == windows_.end() || it->second->queue != queue || !queue) return false;
    window = it->second;
    // Suppressed values are replaced by the current ones, so the comparisons below come out false
    // and no message is sent for that part.
    if ((flags & SWP_NOMOVE) != 0) {
      x = window->x;
      y = window->y;
    }
    if ((flags & SWP_NOSIZE) != 0) {
      width = window->width;
      height = window->height;
    }
    width = std::max(width, 0);
    height = std::max(height, 0);
    moved = x != window->x || y != window->y;
    sized = width != window->width || height != window->height;
    window->x = x;
    window->y = y;
    window->width = width;
    window->height = height;
    topLevel = window->parent == nullptr;
  }
  // The surface has its own lock and is resized after the mutex is released; the shared pointer
  // keeps the window alive meanwhile.
  if (sized) window->surface.Resize(width, height);
  if (moved || sized) {
    DisplayChanges::Instance().Mark();
    if (WindowObserver* observer = observer_.load(); observer != nullptr && topLevel) {
      observer->TopLevelChanged(hwnd, applyingPresentedSize);
    }
  }
  if (repaint && (moved || sized)) {
    queue->Invalidate(hwnd, RECT{0, 0, width, height}, true);
  }
  // Send looks the handle up again, so if WM_MOVE destroys the window, the WM_SIZE after it
  // reaches no procedure.
  if (moved) Send(hwnd, WM_MOVE, 0, PackPoint(x, y));
  if (sized) {
    Send(hwnd, WM_SIZE, SIZE_RESTORED,
         MAKELPARAM(static_cast<WORD>(width), static_cast<WORD>(height)));
  }
  return true;
}

BOOL WindowManager::Show(HWND hwnd, int command) {
  const bool show = command != SW_HIDE;
  bool wasVisible = false;
  bool topLevel = false;
  {
    MutexLock lock(mutex_);
    Window* window = FindLocked(hwnd);
    if (window == nullptr) return FALSE;
    // This is the window's own style bit, whatever its ancestors show; IsVisible takes them into
    // account.
    wasVisible = (window->style & WS_VISIBLE) != 0;
    topLevel = window->parent == nullptr;
    if (show) {
      window->style |= WS_VISIBLE;
    } else {
      window->style &= ~WS_VISIBLE;
    }
  }
  if (show != wasVisible) {
    DisplayChanges::Instance().Mark();
    if (WindowObserver* observer = observer_.load(); observer != nullptr && topLevel) {
      observer->TopLevelChanged(hwnd, false);
    }
  }
  // Sent only on a real change, so showing a visible window just answers TRUE. From a thread other
  // than the owner, the call waits for the owner's procedure.
  if (show != wasVisible) Send(hwnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0);
  return wasVisible ? TRUE : FALSE;
}

bool WindowManager::IsVisible(HWND hwnd) {
  MutexLock lock(mutex_);
  Window* window = FindLocked(hwnd);
  if (window == nullptr) return false;
  // Walks up to the top-level window: one hidden ancestor is enough to make the window invisible,
  // even if its own bit is set.
  for (; window != nullptr; window = window->parent ? FindLocked(window->parent) : nullptr) {
    if ((window->style & WS_VISIBLE) == 0) return false;
  }
  return true;
}

HWND WindowManager::Parent(HWND hwnd) {
  MutexLock lock(mutex_);
  Window* window = FindLocked(hwnd);
  if (window == nullptr || window->parent == nullptr) return nullptr;
  return FindLocked(window->parent) != nullptr ? window->parent : nullptr;
}

HWND WindowManager::Relative(HWND hwnd, UINT relation) {
  MutexLock lock(mutex_);
  Window* window = FindLocked(hwnd);
  if (window == nullptr) return nullptr;
  if (relation == GW_CHILD) {
    return window->children.empty() ? nullptr : window->children.front();
  }
  if (relation == GW_HWNDNEXT) {
    const std::vector<HWND>* siblings = &topLevel_;
    if (window->parent != nullptr) {
      Window* parent = FindLocked(window->parent);
      if (parent == nullptr) return nullptr;
      siblings = &parent->children;
    }
    auto it = std::find(siblings->begin(), siblings->end(), hwnd);
    // The iterator is advanced inside the condition, so past this line it points at the next
    // sibling. With A, B, C, asking for B gives C, and asking for C gives null.
    if (it == siblings->end() || ++it == siblings->end()) return nullptr;
    return *it;
  }
  return nullptr;
}

std::optional<POINT> WindowManager::ScreenOrigin(HWND hwnd) {
  MutexLock lock(mutex_);
  Window* window = FindLocked(hwnd);
  if (window == nullptr) return std::nullopt;
  POINT origin{0, 0};
  // Starts with the window itself and adds each ancestor's position; a top-level window's position
  // is already in screen coordinates.
  for (; window != nullptr; window = window->parent ? FindLocked(window->parent) : nullptr) {
    origin.x += window->x;
    origin.y += window->y;
  }
  return origin;
}

std::optional<SIZE> WindowManager::ClientSize(HWND hwnd) {
  MutexLock lock(mutex_);
  Window* window = FindLocked(hwnd);
  if (window == nullptr) return std::nullopt;
  return SIZE{window->width, window->height};
}

void WindowManager::PlaceLocked(HWND hwnd, POINT origin, const RECT& clip,
                                std::vector<PlacedWindow>& placed) {
  Window* window = FindLocked(hwnd);
  if (window == nullptr) return;
  // A child's own area, in root coordinates, cut by what its ancestors
  // leave; it passes the result on to its children.
  const RECT own{origin.x, origin.y, Offset(origin.x, window->width),
                 Offset(origin.y, window->height)};
  const RECT visible = Intersect(own, clip);
  // Descendants are cut by this same rectangle, so when it is empty the whole subtree can be
  // skipped.
  if (IsEmpty(visible)) return;
  placed.push_back(PlacedWindow{hwnd, origin, visible});
  for (HWND child : window->children) {
    Window* c = FindLocked(child);
    // A hidden child is passed over together with its subtree. The root never meets this test,
    // which is why it is listed even when hidden.
    if (c == nullptr || (c->style & WS_VISIBLE) == 0) continue;
    // The origin is passed on uncut while the clip shrinks. In a root of 100 by 100, a child at
    // (80, 0) of 50 by 50 keeps its origin at 80 but is visible only from 80 to 100.
    PlaceLocked(child, POINT{Offset(origin.x, c->x), Offset(origin.y, c->y)}, visible, placed);
  }
}

bool WindowManager::PlaceTree(HWND root, std::vector<PlacedWindow>& placed) {
  // Cleared before the lookup, so an unknown root leaves no entries from an earlier call behind.
  placed.clear();
  MutexLock lock(mutex_);
  if (FindLocked(root) == nullptr) return false;
  constexpr LONG kFar = 0x7FFFFFFF;
  // The root is put at (0, 0) whatever its screen position, and the starting clip is wide enough
  // that only its own size cuts it.
  PlaceLocked(root, POINT{0, 0}, RECT{-kFar, -kFar, kFar, kFar}, placed);
  return true;
}

std::vector<HWND> WindowManager::TopLevelWindows() {
  MutexLock lock(mutex_);
  // Returns a copy, so the caller can walk it without the mutex; a handle in it may have died by
  // then.
  return topLevel_;
}

void WindowManager::ApplyPresentedSize(HWND hwnd, int width, int height) {
  // Children are ignored. Parent also answers null for an unknown handle, which Move then refuses.
  if (Parent(hwnd) != nullptr) return;
  applyingPresentedSize = true;
  // SWP_NOMOVE makes the two zeros irrelevant. The flag around the call is per thread, so moves
  // made meanwhile on other threads are not reported as coming from the display.
  Move(hwnd, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER, true);
  applyingPresentedSize = false;
}

}  // namespace kp::win
