// The windows of the process and the registered classes: creation,
// destruction, the parent-child tree, positions and the attributes callers
// read and write. One mutex guards all of it; it is never held while a
// window procedure runs, because procedures call back into the manager.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/sync/Mutex.h"
#include "platform/win/Win.h"
#include "platform/win/Window.h"
#include "platform/win/WindowClass.h"
#include "platform/win/WindowObserver.h"

namespace kp::win {

class MessageQueue;

// One window of a composition, as ComposeWindow paints it: where its client
// origin lies in the root's client area and the part of the root's client
// area that its ancestors leave it (clip), both in root coordinates.
struct PlacedWindow {
  HWND hwnd = nullptr;
  POINT origin{};
  RECT clip{};
};

class WindowManager {
 public:
  static WindowManager& Instance();

  // For reading and writing a window's fields in place.
  Mutex& mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }
  Window* FindLocked(HWND hwnd) REQUIRES(mutex_);

  std::shared_ptr<Window> Find(HWND hwnd) EXCLUDES(mutex_);
  // The window, if it belongs to the thread of queue.
  std::shared_ptr<Window> FindOwned(HWND hwnd, const MessageQueue* queue) EXCLUDES(mutex_);

  ATOM RegisterClass(const WNDCLASS& wc) EXCLUDES(mutex_);
  bool UnregisterClass(const char* name) EXCLUDES(mutex_);

  HWND Create(DWORD exStyle, const char* className, const char* title, DWORD style, int x, int y,
              int width, int height, HWND parent, HMENU menu, void* param) EXCLUDES(mutex_);
  bool Destroy(HWND hwnd) EXCLUDES(mutex_);
  // Removes, without any message, every window of a thread that is ending.
  std::vector<HWND> ForgetWindowsOf(const MessageQueue* queue) EXCLUDES(mutex_);

  // A direct call on the owning thread; from another thread the message is
  // queued to the owner and the caller waits. 0 for a handle that is no
  // window.
  LRESULT Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) EXCLUDES(mutex_);

  // Moves and resizes a window of the calling thread, honouring SWP_NOMOVE
  // and SWP_NOSIZE, then sends WM_MOVE and WM_SIZE for what changed.
  bool Move(HWND hwnd, int x, int y, int width, int height, UINT flags, bool repaint)
      EXCLUDES(mutex_);
  BOOL Show(HWND hwnd, int command) EXCLUDES(mutex_);
  bool IsVisible(HWND hwnd) EXCLUDES(mutex_);
  HWND Parent(HWND hwnd) EXCLUDES(mutex_);
  HWND Relative(HWND hwnd, UINT relation) EXCLUDES(mutex_);
  // The screen position of the window's client origin.
  std::optional<POINT> ScreenOrigin(HWND hwnd) EXCLUDES(mutex_);
  std::optional<SIZE> ClientSize(HWND hwnd) EXCLUDES(mutex_);

  // The root and its visible descendants in painting order (a parent before
  // its children, children in creation order, each subtree complete before
  // the next sibling), each clipped by its ancestors' client areas; windows
  // clipped away entirely are left out. The root is listed whether or not
  // it is visible. False for a handle that is no window. Any thread.
  bool PlaceTree(HWND root, std::vector<PlacedWindow>& placed) EXCLUDES(mutex_);
  // The top-level windows in creation order.
  std::vector<HWND> TopLevelWindows() EXCLUDES(mutex_);
  // At most one observer; null removes it. The observer must outlive every
  // call that may still be on its way to it, so it is never destroyed.
  void SetObserver(WindowObserver* observer) { observer_.store(observer); }
  // WM_KP_PRESENTED_SIZE: resizes a top-level window of the calling thread,
  // telling the observer that the size came from it.
  void ApplyPresentedSize(HWND hwnd, int width, int height) EXCLUDES(mutex_);

 private:
  std::shared_ptr<const WindowClass> FindClassLocked(const char* name) REQUIRES(mutex_);
  // Marks the part of root's subtree that is not being destroyed yet and
  // lists it parent first and children first.
  void MarkSubtreeLocked(HWND root, std::vector<HWND>& parentsFirst,
                         std::vector<HWND>& childrenFirst) REQUIRES(mutex_);
  void DetachLocked(const Window& window) REQUIRES(mutex_);
  void CallIfWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) EXCLUDES(mutex_);
  void PlaceLocked(HWND hwnd, POINT origin, const RECT& clip, std::vector<PlacedWindow>& placed)
      REQUIRES(mutex_);

  Mutex mutex_{kWindowManagerLockLevel};
  std::unordered_map<HWND, std::shared_ptr<Window>> windows_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<const WindowClass>> classes_ GUARDED_BY(mutex_);
  std::vector<HWND> topLevel_ GUARDED_BY(mutex_);  // in creation order
  std::atomic<WindowObserver*> observer_{nullptr};
};

}  // namespace kp::win
