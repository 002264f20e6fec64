#include <memory>
#include <mutex>

#include "platform/capwindow/CapWindow.h"
#include "platform/capwindow/CaptureDriver.h"

namespace kp {
namespace {

// What one capture window holds. It lives from WM_CREATE to WM_NCDESTROY
// and is reached through the window's user data; only the window's thread
// touches it.
struct CaptureWindowState {
  std::shared_ptr<CaptureDriver> driver;  // the connected driver, or null

  void Disconnect() {
    if (driver) driver->Disconnect();
    driver.reset();
  }
};

CaptureWindowState* StateOf(HWND hwnd) {
  return reinterpret_cast<CaptureWindowState*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
}

LRESULT CaptureWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      SetWindowLongPtr(hwnd, GWLP_USERDATA,
                       reinterpret_cast<LONG_PTR>(new CaptureWindowState()));
      return 0;
    case WM_NCDESTROY: {
      CaptureWindowState* state = StateOf(hwnd);
      SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
      if (state != nullptr) state->Disconnect();
      delete state;
      return 0;
    }
    default:
      break;
  }
  CaptureWindowState* state = StateOf(hwnd);
  if (state == nullptr) return DefWindowProc(hwnd, message, wParam, lParam);
  switch (message) {
    case WM_CAP_DRIVER_CONNECT: {
      // Connecting while connected first lets the old driver go, as a
      // capture window holds one driver at a time.
      state->Disconnect();
      if (wParam >= static_cast<WPARAM>(kMaxCaptureDrivers)) return FALSE;
      std::shared_ptr<CaptureDriver> driver = CaptureDriverAt(static_cast<int>(wParam));
      if (!driver || !driver->Connect()) return FALSE;
      state->driver = std::move(driver);
      return TRUE;
    }
    case WM_CAP_DRIVER_DISCONNECT: {
      const bool wasConnected = static_cast<bool>(state->driver);
      state->Disconnect();
      return wasConnected ? TRUE : FALSE;
    }
    default:
      // Every other capture message is refused until the window supports it.
      if (message >= WM_CAP_START && message <= WM_CAP_START + 100) return FALSE;
      return DefWindowProc(hwnd, message, wParam, lParam);
  }
}

ATOM RegisterCaptureWindowClass() {
  static std::once_flag once;
  static ATOM atom = 0;
  std::call_once(once, [] {
    WNDCLASS wc{};
    wc.lpfnWndProc = &CaptureWindowProc;
    wc.lpszClassName = kCaptureWindowClass;
    atom = RegisterClass(&wc);
  });
  return atom;
}

}  // namespace
}  // namespace kp

HWND capCreateCaptureWindowA(const char* lpszWindowName, DWORD dwStyle, int x, int y, int nWidth,
                             int nHeight, HWND hwndParent, int nID) {
  if (kp::RegisterCaptureWindowClass() == 0) return nullptr;
  return CreateWindowEx(0, kCaptureWindowClass, lpszWindowName, dwStyle, x, y, nWidth, nHeight,
                        hwndParent, static_cast<HMENU>(nID), nullptr, nullptr);
}
