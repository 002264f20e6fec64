// The window functions of the interface: thin checks of their arguments in
// front of the WindowManager.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/win/MessageQueue.h"
#include "platform/win/WindowManager.h"

using kp::MutexLock;
using kp::win::MessageQueue;
using kp::win::Window;
using kp::win::WindowManager;

namespace {

// Copies as much of text as fits with its terminator, never cutting a UTF-8
// sequence in two, and answers the number of bytes copied.
int CopyText(const std::string& text, char* buffer, int capacity) {
  // A null buffer or a capacity below one leaves no room even for the terminator, so nothing is
  // written and 0 is returned.
  if (buffer == nullptr || capacity <= 0) return 0;
  size_t length = std::min(text.size(), static_cast<size_t>(capacity - 1));
  // When the text is cut, text[length] is the first byte left out; while it is a continuation byte
  // (10xxxxxx) the cut lies inside a sequence and moves back. With the bytes 61 C3 A9 and capacity
  // 3, length starts at 2, text[2] is A9, so length drops to 1 and only 61 is copied.
  if (length < text.size()) {
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return static_cast<int>(length);
}

}  // namespace

extern "C" {

ATOM RegisterClass(const WNDCLASS* lpWndClass) {
  // The manager takes the class by reference, so null has to be stopped here; 0 is also its answer
  // for a refused registration.
  if (lpWndClass == nullptr) return 0;
  return WindowManager::Instance().RegisterClass(*lpWndClass);
}

BOOL UnregisterClass(const char* lpClassName, HINSTANCE) {
  return WindowManager::Instance().UnregisterClass(lpClassName) ? TRUE : FALSE;
}

HWND CreateWindowEx(DWORD dwExStyle, const char* lpClassName, const char* lpWindowName,
                    DWORD dwStyle, int x, int y, int nWidth, int nHeight, HWND hWndParent,
                    HMENU hMenu, HINSTANCE, void* lpParam) {
  return WindowManager::Instance().Create(dwExStyle, lpClassName, lpWindowName, dwStyle, x, y,
                                          nWidth, nHeight, hWndParent, hMenu, lpParam);
}

BOOL DestroyWindow(HWND hWnd) { return WindowManager::Instance().Destroy(hWnd) ? TRUE : FALSE; }

BOOL IsWindow(HWND hWnd) { return WindowManager::Instance().Find(hWnd) ? TRUE : FALSE; }

BOOL IsWindowVisible(HWND hWnd) { return WindowManager::Instance().IsVisible(hWnd) ? TRUE : FALSE; }

// Answers whether the window was visible before the call, not whether the call succeeded.
BOOL ShowWindow(HWND hWnd, int nCmdShow) { return WindowManager::Instance().Show(hWnd, nCmdShow); }

HWND GetParent(HWND hWnd) { return WindowManager::Instance().Parent(hWnd); }

HWND GetWindow(HWND hWnd, UINT uCmd) { return WindowManager::Instance().Relative(hWnd, uCmd); }

DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId) {
  auto window = WindowManager::Instance().Find(hWnd);
  // For a handle that is no window, the caller's process id variable is left untouched.
  if (!window) return 0;
  if (lpdwProcessId != nullptr) *lpdwProcessId = static_cast<DWORD>(getpid());
  // ownerThread is const and the shared pointer keeps the window alive, so this read needs no
  // lock.
  return window->ownerThread;
}

int GetClassName(HWND hWnd, char* lpClassName, int nMaxCount) {
  auto window = WindowManager::Instance().Find(hWnd);
  if (!window) return 0;
  // The class does not change once registered, so its name is read without the manager's mutex,
  // unlike the title in GetWindowText.
  return CopyText(window->windowClass->name, lpClassName, nMaxCount);
}

int GetWindowText(HWND hWnd, char* lpString, int nMaxCount) {
  WindowManager& manager = WindowManager::Instance();
  // The title can change on another thread, so it is copied under the mutex; the caller's buffer
  // is filled only after the mutex is released.
  std::string title;
  {
    MutexLock lock(manager.mutex());
    Window* window = manager.FindLocked(hWnd);
    if (window == nullptr) return 0;
    title = window->title;
  }
  return CopyText(title, lpString, nMaxCount);
}

BOOL SetWindowText(HWND hWnd, const char* lpString) {
  WindowManager& manager = WindowManager::Instance();
  MutexLock lock(manager.mutex());
  Window* window = manager.FindLocked(hWnd);
  if (window == nullptr) return FALSE;
  // A null text stores an empty title, because a std::string must not be assigned from a null
  // pointer.
  window->title = lpString != nullptr ? lpString : "";
  return TRUE;
}

LONG_PTR GetWindowLongPtr(HWND hWnd, int nIndex) {
  WindowManager& manager = WindowManager::Instance();
  MutexLock lock(manager.mutex());
  Window* window = manager.FindLocked(hWnd);
  if (window == nullptr) return 0;
  switch (nIndex) {
    case GWL_STYLE: return static_cast<LONG_PTR>(window->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(window->exStyle);
    case GWLP_ID: return window->id;
    case GWLP_USERDATA: return window->userData;
    default: return 0;
  }
}

// Answers the value that was replaced. A result of 0 may mean an unknown handle, an index not
// handled here, or a previous value that was 0.
LONG_PTR SetWindowLongPtr(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  WindowManager& manager = WindowManager::Instance();
  MutexLock lock(manager.mutex());
  Window* window = manager.FindLocked(hWnd);
  if (window == nullptr) return 0;
  LONG_PTR previous = 0;
  switch (nIndex) {
    case GWL_STYLE:
      previous = static_cast<LONG_PTR>(window->style);
      window->style = static_cast<DWORD>(dwNewLong);
      break;
    case GWL_EXSTYLE:
      previous = static_cast<LONG_PTR>(window->exStyle);
      window->exStyle = static_cast<DWORD>(dwNewLong);
      break;
    case GWLP_ID:
      previous = window->id;
      window->id = dwNewLong;
      break;
    case GWLP_USERDATA:
      previous = window->userData;
      window->userData = dwNewLong;
      break;
    default: break;
  }
  return previous;
}

BOOL GetClientRect(HWND hWnd, RECT* lpRect) {
  if (lpRect == nullptr) return FALSE;
  // Client coordinates start at the window's own origin, so left and top are 0 and the size
  // doubles as right and bottom.
  auto size = WindowManager::Instance().ClientSize(hWnd);
  if (!size) return FALSE;
  *lpRect = RECT{0, 0, size->cx, size->cy};
  return TRUE;
}

BOOL GetWindowRect(HWND hWnd, RECT* lpRect) {
  if (lpRect == nullptr) return FALSE;
  WindowManager& manager = WindowManager::Instance();
  // Windows have no frame here: the rectangle is the client area moved to the screen. An origin of
  // (10, 20) and a size of 100 by 50 give 10, 20, 110, 70.
  auto origin = manager.ScreenOrigin(hWnd);
  auto size = manager.ClientSize(hWnd);
  if (!origin || !size) return FALSE;
  *lpRect = RECT{origin->x, origin->y, origin->x + size->cx, origin->y + size->cy};
  return TRUE;
}

BOOL ClientToScreen(HWND hWnd, POINT* lpPoint) {
  if (lpPoint == nullptr) return FALSE;
  auto origin = WindowManager::Instance().ScreenOrigin(hWnd);
  if (!origin) return FALSE;
  // The origin already sums the positions of the window and its ancestors. For a child at (10, 10)
  // in a top-level window at (100, 200), the point (5, 5) becomes (115, 215).
  lpPoint->x += origin->x;
  lpPoint->y += origin->y;
  return TRUE;
}

BOOL ScreenToClient(HWND hWnd, POINT* lpPoint) {
  if (lpPoint == nullptr) return FALSE;
  auto origin = WindowManager::Instance().ScreenOrigin(hWnd);
  if (!origin) return FALSE;
  lpPoint->x -= origin->x;
  lpPoint->y -= origin->y;
  return TRUE;
}

// Flags of 0 make both the position and the size take effect; bRepaint asks for the client area to
// be invalidated if either one changes.
BOOL MoveWindow(HWND hWnd, int x, int y, int nWidth, int nHeight, BOOL bRepaint) {
  return WindowManager::Instance().Move(hWnd, x, y, nWidth, nHeight, 0, bRepaint != FALSE) ? TRUE
                                                                                           : FALSE;
}

BOOL SetWindowPos(HWND hWnd, HWND, int x, int y, int cx, int cy, UINT uFlags) {
  // Windows have no stacking order yet, so the window to insert after is
  // not looked at.
  return WindowManager::Instance().Move(hWnd, x, y, cx, cy, uFlags, false) ? TRUE : FALSE;
}

LRESULT DefWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  switch (Msg) {
    // A procedure that handles WM_CLOSE itself and does not pass it on here keeps its window open.
    case WM_CLOSE: DestroyWindow(hWnd); return 0;
    case kp::win::WM_KP_PRESENTED_SIZE:
      // The display resized the window; anyone may post this message, so
      // the numbers are clamped like any other size.
      WindowManager::Instance().ApplyPresentedSize(
          hWnd, static_cast<int>(std::min<WPARAM>(wParam, 0x7FFFFFFF)),
          static_cast<int>(std::clamp<LPARAM>(lParam, 0, 0x7FFFFFFF)));
      return 0;
    case WM_ERASEBKGND: {
      // Without a background brush nothing is painted, and the answer 0 tells the sender that the
      // background was not erased.
      auto window = WindowManager::Instance().Find(hWnd);
      if (!window || window->windowClass->background == nullptr) return 0;
      // Window sizes are non-negative ints, so this rectangle covers a client area of whatever
      // size without asking for it.
      RECT all{0, 0, 0x7FFFFFFF, 0x7FFFFFFF};
      return FillRect(reinterpret_cast<HDC>(wParam), &all, window->windowClass->background) != 0
                 ? 1
                 : 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps{};
      // An unhandled WM_PAINT still goes through BeginPaint, which by the Windows contract
      // validates the update region; otherwise the message would keep coming back. EndPaint is
      // paired only with a BeginPaint that succeeded.
      if (BeginPaint(hWnd, &ps) != nullptr) EndPaint(hWnd, &ps);
      return 0;
    }
    // For WM_CREATE this 0 lets creation go on, since Create gives up only on -1.
    default: return 0;
  }
}

}  // extern "C"
