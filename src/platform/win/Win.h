// The window manager: windows as handles with a parent, children, rectangles
// and a window procedure; one message queue per thread; timers; a tick counter
// and the local time; device contexts on in-memory window surfaces.
//
// Threads. A window belongs to the thread that created it: its procedure runs
// only on that thread, and only that thread may destroy, move or resize it.
// PostMessage may be called from any thread. SendMessage to a window of the
// calling thread is a direct call; to a window of another thread the message
// is queued to that thread and the caller waits for the answer, meanwhile
// answering messages that other threads send to it. A message to a handle that
// is no longer a window is not delivered (SendMessage answers 0, PostMessage
// FALSE).
//
// Message order in GetMessage and PeekMessage: messages sent from other
// threads are handled first (inside the call, never returned); then posted
// messages in the order they were posted; then, only when no posted message
// waits, WM_PAINT for a window with an invalid region, then WM_TIMER for a due
// timer. A timer has at most one WM_TIMER pending: it becomes pending when due
// and is rescheduled one period later when that message is retrieved.
//
// Strings are UTF-8.
#pragma once

#include <cstdint>

#include "platform/com/Types.h"

struct HWND__;
struct HDC__;
struct HDRAWDIB__;
struct HGDIOBJ__;
struct HINSTANCE__;
using HWND = HWND__*;
using HDC = HDC__*;
using HGDIOBJ = HGDIOBJ__*;
using HBRUSH = HGDIOBJ;
using HBITMAP = HGDIOBJ;
using HINSTANCE = HINSTANCE__*;
using HDRAWDIB = HDRAWDIB__*;
using HMENU = uintptr_t;  // for a child window: its id
using ATOM = uint16_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using COLORREF = uint32_t;  // 0x00BBGGRR

constexpr COLORREF RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) |
         (static_cast<COLORREF>(b) << 16);
}
constexpr uint8_t GetRValue(COLORREF c) { return static_cast<uint8_t>(c); }
constexpr uint8_t GetGValue(COLORREF c) { return static_cast<uint8_t>(c >> 8); }
constexpr uint8_t GetBValue(COLORREF c) { return static_cast<uint8_t>(c >> 16); }
constexpr WORD LOWORD(uintptr_t v) { return static_cast<WORD>(v & 0xFFFF); }
constexpr WORD HIWORD(uintptr_t v) { return static_cast<WORD>((v >> 16) & 0xFFFF); }
constexpr LPARAM MAKELPARAM(WORD lo, WORD hi) {
  return static_cast<LPARAM>(static_cast<DWORD>(lo) | (static_cast<DWORD>(hi) << 16));
}

struct POINT {
  LONG x;
  LONG y;
};
struct SIZE {
  LONG cx;
  LONG cy;
};
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

// A device-independent bitmap's header.
inline constexpr DWORD BI_RGB = 0;

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // positive: rows bottom-up
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1 to 12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

struct WNDCLASS {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HBRUSH hbrBackground;  // used by DefWindowProc's WM_ERASEBKGND; may be null
  const char* lpszClassName;
};

struct PAINTSTRUCT {
  HDC hdc;
  BOOL fErase;
  RECT rcPaint;
};

// Messages.
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;

// WM_SIZE wParam.
inline constexpr WPARAM SIZE_RESTORED = 0;

// Window styles.
inline constexpr DWORD WS_OVERLAPPED = 0x00000000;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_CHILD = 0x40000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_CLIPSIBLINGS = 0x04000000;
inline constexpr DWORD WS_CLIPCHILDREN = 0x02000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_OVERLAPPEDWINDOW = 0x00CF0000;

// PeekMessage flags.
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;

// GetWindow relations.
inline constexpr UINT GW_HWNDNEXT = 2;
inline constexpr UINT GW_CHILD = 5;

// GetWindowLongPtr / SetWindowLongPtr indices.
inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWLP_ID = -12;
inline constexpr int GWLP_USERDATA = -21;

// SetWindowPos flags.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;

// ShowWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOW = 5;

inline constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

// DrawDibDraw flags. They are hints about the caller's habits; the drawing
// is the same with or without them.
inline constexpr UINT DDF_SAME_HDC = 0x0004;
inline constexpr UINT DDF_SAME_DRAW = 0x0008;

extern "C" {

// Window classes and windows.
KP_API ATOM RegisterClass(const WNDCLASS* lpWndClass);
KP_API BOOL UnregisterClass(const char* lpClassName, HINSTANCE hInstance);
// Sends WM_CREATE (a -1 answer destroys the window and answers null), then
// WM_SIZE with the client size. A child window needs a parent of the same
// thread. lpParam reaches WM_CREATE as its lParam.
KP_API HWND CreateWindowEx(DWORD dwExStyle, const char* lpClassName, const char* lpWindowName,
                           DWORD dwStyle, int x, int y, int nWidth, int nHeight,
                           HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, void* lpParam);
// Sends WM_DESTROY to the window, then to its children (depth first), then
// WM_NCDESTROY children first; afterwards no handle of them is a window.
KP_API BOOL DestroyWindow(HWND hWnd);
KP_API BOOL IsWindow(HWND hWnd);
KP_API BOOL IsWindowVisible(HWND hWnd);
KP_API BOOL ShowWindow(HWND hWnd, int nCmdShow);
KP_API HWND GetParent(HWND hWnd);
KP_API HWND GetWindow(HWND hWnd, UINT uCmd);
KP_API DWORD GetWindowThreadProcessId(HWND hWnd, DWORD* lpdwProcessId);
KP_API int GetClassName(HWND hWnd, char* lpClassName, int nMaxCount);
KP_API int GetWindowText(HWND hWnd, char* lpString, int nMaxCount);
KP_API BOOL SetWindowText(HWND hWnd, const char* lpString);
KP_API LONG_PTR GetWindowLongPtr(HWND hWnd, int nIndex);
KP_API LONG_PTR SetWindowLongPtr(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
// Client rectangle: (0, 0, width, height). Window rectangle: in screen
// coordinates, that is relative to the top-level window's origin, plus the
// top-level window's own position.
KP_API BOOL GetClientRect(HWND hWnd, RECT* lpRect);
KP_API BOOL GetWindowRect(HWND hWnd, RECT* lpRect);
KP_API BOOL ClientToScreen(HWND hWnd, POINT* lpPoint);
KP_API BOOL ScreenToClient(HWND hWnd, POINT* lpPoint);
// Sends WM_MOVE when the position changed and WM_SIZE when the size changed.
KP_API BOOL MoveWindow(HWND hWnd, int x, int y, int nWidth, int nHeight, BOOL bRepaint);
KP_API BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int x, int y, int cx, int cy,
                         UINT uFlags);
KP_API LRESULT DefWindowProc(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// Messages.
KP_API LRESULT SendMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
KP_API BOOL PostMessage(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
KP_API BOOL PostThreadMessage(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
KP_API void PostQuitMessage(int nExitCode);
// Blocks until a message is there; answers 0 for WM_QUIT, else nonzero.
KP_API BOOL GetMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
KP_API BOOL PeekMessage(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                        UINT wRemoveMsg);
KP_API BOOL TranslateMessage(const MSG* lpMsg);
KP_API LRESULT DispatchMessage(const MSG* lpMsg);
// Blocks until a message arrives in the calling thread's queue.
KP_API BOOL WaitMessage();
KP_API DWORD GetCurrentThreadId();

// Timers. SetTimer with the id of a running timer of the same window
// replaces it (new period, counted from now). Answers the id, or 0 for a
// window that is not one of the calling thread's.
KP_API UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
// Removes the timer and any WM_TIMER of it not yet retrieved.
KP_API BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// Time. Milliseconds since an arbitrary start, wrapping at 2^32.
KP_API DWORD GetTickCount();
KP_API void GetLocalTime(SYSTEMTIME* lpSystemTime);

// Painting and device contexts. Every window has an in-memory surface of its
// client size, 32 bits per pixel; a device context draws on it.
KP_API HDC GetDC(HWND hWnd);
KP_API int ReleaseDC(HWND hWnd, HDC hDC);
KP_API HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint);
KP_API BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
KP_API BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
KP_API BOOL ValidateRect(HWND hWnd, const RECT* lpRect);
KP_API BOOL UpdateWindow(HWND hWnd);
KP_API HWND WindowFromDC(HDC hDC);
KP_API HBRUSH CreateSolidBrush(COLORREF color);
KP_API BOOL DeleteObject(HGDIOBJ ho);
KP_API int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr);
KP_API COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color);
KP_API COLORREF GetPixel(HDC hdc, int x, int y);

// DrawDib: device-independent bitmaps drawn onto a device context. A handle
// keeps the scratch state of its draws, so the same handle drawing the same
// sizes again allocates nothing. A handle is used by one thread at a time;
// distinct handles may draw at once, onto the same window too (the window's
// surface lock orders them).
//
// DrawDibDraw draws a 24-bit BI_RGB picture: rows bottom-up for a positive
// biHeight, top-down for a negative one, each row padded to a multiple of 4
// bytes. The header must say 40 bytes, 1 plane, 24 bits, BI_RGB, a width
// above 0 and a height other than 0; biSizeImage, when not 0, must cover
// stride x |height| bytes, and that amount must fit 32 bits. The source
// rectangle is in picture coordinates (0, 0 is the top-left pixel as the
// picture is seen) and must lie inside the picture; the destination
// rectangle is in the context's client coordinates. A size of -1 stands for
// the rest of the picture from the source origin (source) or the source
// size (destination); other
// negative sizes are refused; a size of 0 draws nothing. Equal sizes copy
// pixel for pixel; otherwise the picture is stretched by sampling the
// nearest source pixel (no filtering). The drawing is clipped to the
// context (its window's surface, and a BeginPaint context's region). FALSE
// for a bad handle, context, header, rectangle or null bits.
KP_API HDRAWDIB DrawDibOpen();
KP_API BOOL DrawDibClose(HDRAWDIB hdd);
KP_API BOOL DrawDibDraw(HDRAWDIB hdd, HDC hdc, int xDst, int yDst, int dxDst, int dyDst,
                        const BITMAPINFOHEADER* lpbi, const void* lpBits, int xSrc, int ySrc,
                        int dxSrc, int dySrc, UINT wFlags);

}  // extern "C"
