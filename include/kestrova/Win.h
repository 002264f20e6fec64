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

#include "Types.h"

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
                           DWORD dwStyle, int x, int y, int nWidth, int nHeight, HWND hWndParent,
                           HMENU hMenu, HINSTANCE hInstance, void* lpParam);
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
// Narrows what a context reaches to its part inside the rectangle (client
// coordinates; right and bottom excluded). Answers the kind of what is left:
// SIMPLEREGION, NULLREGION when nothing is, ERROR for a handle that is no
// context.
inline constexpr int ERROR = 0;
inline constexpr int NULLREGION = 1;
inline constexpr int SIMPLEREGION = 2;
KP_API int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom);
KP_API HBRUSH CreateSolidBrush(COLORREF color);
KP_API BOOL DeleteObject(HGDIOBJ ho);

// Bitmap handles. A bitmap is 32 bits a pixel: blue, green, red and a fourth
// byte, rows from the top of the picture down, each bmWidthBytes = width x 4
// bytes long. Its pixels are fixed when it is made (CreateBitmap here,
// GdipCreateHBITMAPFromBitmap in the drawing library) and stay in place
// until DeleteObject deletes it; afterwards the handle is refused, and no
// later object ever has the same handle. Palettes are not objects of this
// platform: an HPALETTE is always null. Any thread.
using HPALETTE = HGDIOBJ;

struct BITMAP {
  LONG bmType;  // 0
  LONG bmWidth;
  LONG bmHeight;  // positive, although the rows run top-down
  LONG bmWidthBytes;
  WORD bmPlanes;     // 1
  WORD bmBitsPixel;  // 32
  void* bmBits;      // the top row; the other rows follow it
};
static_assert(sizeof(BITMAP) == 32);

inline constexpr UINT BS_SOLID = 0;

struct LOGBRUSH {
  UINT lbStyle;  // BS_SOLID: every brush of the platform is solid
  COLORREF lbColor;
  uintptr_t lbHatch;  // 0
};
static_assert(sizeof(LOGBRUSH) == 16);

// One plane of 32 bits a pixel only (null otherwise, and for a width or
// height below 1 or above 1 GiB of pixels). lpBits holds the rows top-down,
// width x 4 bytes each, or is null for a black bitmap.
KP_API HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount,
                            const void* lpBits);
// Describes a bitmap (BITMAP) or a brush (LOGBRUSH) and answers the bytes
// written. A null buffer asks for the size and writes nothing. 0 for a
// handle that is no live bitmap or brush, and for a buffer smaller than the
// description (then nothing is written).
KP_API int GetObject(HGDIOBJ h, int cbBuffer, void* lpvObject);
// Copies the first cb bytes of the bitmap's rows (all of them when cb is
// larger) and answers how many were copied; 0 for a stale handle, a null
// buffer or cb below 1.
KP_API LONG GetBitmapBits(HBITMAP hbit, LONG cb, void* lpvBits);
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

// Global memory and the clipboard.
//
// A global block is memory one hands over by handle; the clipboard holds its
// content as such blocks. GlobalAlloc answers a block of the size asked, up
// to 1 GiB (null above that, or when memory runs out), always zeroed, so
// GMEM_ZEROINIT is accepted and changes nothing; other flag bits
// than those named here are accepted and ignored. A block of 0 bytes is a
// valid handle with GlobalSize 0 that GlobalLock answers null for. A
// GMEM_FIXED block's handle is the address of its bytes, so it may be used
// as a pointer; a GMEM_MOVEABLE block's handle is a value no other block
// ever has, and its bytes are reached through GlobalLock, which counts the
// locks (GlobalUnlock answers TRUE while the block stays locked; FALSE when
// its count reaches zero, for a block that was not locked, and for a bad
// handle). The bytes never move while the block lives. GlobalFree answers
// null once the block is freed, locked or not, and the handle itself for
// one that is no block or that belongs to the clipboard. Every handle is
// checked against the live blocks, so a stale or made-up one is refused;
// only a fixed block freed and a later one that the heap placed at the same
// address can be mistaken for each other, as their handles are addresses.
// Any thread.
//
// The clipboard is one per process and exclusive while open: OpenClipboard
// binds it to the calling thread until that thread's CloseClipboard (a
// thread that ends with it open closes it too), and fails on any other
// thread meanwhile, as when another program holds it. Opening it again on
// the same thread succeeds and is not nested. The owner passed may be null;
// a handle that is no window fails. While open, only the opening thread may
// empty it, set and read data and enumerate formats; those calls fail on
// any other thread and when it is not open.
//
// EmptyClipboard frees every block held and makes the window that opened
// the clipboard its owner (null when opened with none). SetClipboardData
// gives the clipboard a global block for a format: it answers the block, and
// from then on the block is the clipboard's, which frees it when the format
// is replaced or the clipboard emptied; the caller no longer frees it (its
// GlobalFree is refused) nor writes it. A block still locked is taken as it
// is. On failure (not open by the caller, no owner: opened with a null
// window and emptied, or the owner destroyed; format 0; a handle that is no
// block, or one held already under another format; null data, since formats
// rendered on request are not offered) the answer is null and the block
// stays the caller's. GetClipboardData answers the clipboard's own block,
// which stays valid until the clipboard is closed (afterwards another thread
// may replace it). IsClipboardFormatAvailable, CountClipboardFormats and
// GetClipboardOwner need no open clipboard. The owner's destruction ends its
// ownership, not the data.
//
// While the X11 presenter runs, a CF_DIB of 24 bits (BI_RGB) is offered to
// the other programs of the display as the CLIPBOARD selection, as
// image/png and image/bmp, from the moment the clipboard is closed. When
// another program of the display takes the CLIPBOARD selection, its content
// replaces ours, as on a desktop with one clipboard: the clipboard is
// emptied (at the next close, if it is open) and has no owner.
struct HGLOBAL__;
using HGLOBAL = HGLOBAL__*;
using SIZE_T = uintptr_t;  // a pointer's width

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

// Standard clipboard formats. Every format's data is a global block here;
// CF_DIB is a BITMAPINFOHEADER, then the colour table or masks its header
// calls for, then the pixel rows.
inline constexpr UINT CF_TEXT = 1;
inline constexpr UINT CF_BITMAP = 2;
inline constexpr UINT CF_DIB = 8;
inline constexpr UINT CF_UNICODETEXT = 13;

KP_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
KP_API void* GlobalLock(HGLOBAL hMem);
KP_API BOOL GlobalUnlock(HGLOBAL hMem);
// 0 for a bad handle (and for a block of 0 bytes).
KP_API SIZE_T GlobalSize(HGLOBAL hMem);
KP_API HGLOBAL GlobalFree(HGLOBAL hMem);

KP_API BOOL OpenClipboard(HWND hWndNewOwner);
KP_API BOOL CloseClipboard();
KP_API BOOL EmptyClipboard();
KP_API HGLOBAL SetClipboardData(UINT uFormat, HGLOBAL hMem);
KP_API HGLOBAL GetClipboardData(UINT uFormat);
KP_API BOOL IsClipboardFormatAvailable(UINT format);
KP_API HWND GetClipboardOwner();
KP_API int CountClipboardFormats();
// The format after `format` in the order they were set (0: the first);
// 0 after the last, and when the clipboard is not open by the caller.
KP_API UINT EnumClipboardFormats(UINT format);

}  // extern "C"
