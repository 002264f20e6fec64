// Painting and device contexts: invalid regions live in the owning thread's
// queue, drawing objects in the GdiObjectTable, pixels in the window.
#include <algorithm>
#include <cstring>

#include "platform/win/GdiObjectTable.h"
#include "platform/win/MessageQueue.h"
#include "platform/win/PixelBuffer.h"
#include "platform/win/WindowManager.h"

using kp::win::BitmapPixels;
using kp::win::DeviceContext;
using kp::win::GdiObjectTable;
using kp::win::PixelBuffer;
using kp::win::Window;
using kp::win::WindowManager;

namespace {

// A GetDC context is clipped by the surface alone, which is as big as the
// client area.
constexpr RECT kUnclipped{-0x7FFFFFFF, -0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};

// One drawing call's view of its context: a copy of the context, so a clip changed meanwhile does
// not reach a call already running, and a share in the window, which keeps the surface alive until
// the call is done.
struct Target {
  DeviceContext dc;
  std::shared_ptr<Window> window;
};

// Needs both the context and its window to be found. A handle whose window has gone therefore
// resolves to nothing, even if the table still holds the context.
std::optional<Target> ResolveDc(HDC hdc) {
  auto dc = GdiObjectTable::Instance().FindDc(hdc);
  if (!dc) return std::nullopt;
  auto window = WindowManager::Instance().Find(dc->hwnd);
  if (!window) return std::nullopt;
  return Target{*dc, std::move(window)};
}

// Rectangles are half-open. {0,0,10,10} and {5,5,20,20} give {5,5,10,10}. {0,0,5,5} and
// {10,10,20,20} give left 10 and right 5, which is turned into the all-zero rectangle so that
// callers see one form of empty.
RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (r.left >= r.right || r.top >= r.bottom) r = RECT{0, 0, 0, 0};
  return r;
}

}  // namespace

extern "C" {

// The false flag marks a context that did not come from BeginPaint; ReleaseDC passes the same
// false, while BeginPaint and EndPaint pair on true.
HDC GetDC(HWND hWnd) {
  if (!WindowManager::Instance().Find(hWnd)) return nullptr;
  return GdiObjectTable::Instance().CreateDc(DeviceContext{hWnd, kUnclipped, false});
}

int ReleaseDC(HWND hWnd, HDC hDC) {
  return GdiObjectTable::Instance().ReleaseDc(hWnd, hDC, false) ? 1 : 0;
}

// The order matters: the region is taken first, the context is clipped to it, and only then is the
// background erased through that context. With nothing invalid the clip is empty, so drawing
// through the context changes no pixel, but the caller still gets one to hand back to EndPaint.
HDC BeginPaint(HWND hWnd, PAINTSTRUCT* lpPaint) {
  if (lpPaint == nullptr) return nullptr;
  auto window = WindowManager::Instance().Find(hWnd);
  if (!window) return nullptr;
  // Taking the region validates the window. The context reaches only what
  // was invalid, as code written for this interface expects of BeginPaint.
  auto region = window->queue->TakePaint(hWnd);
  const RECT paint = region ? region->rect : RECT{0, 0, 0, 0};
  HDC hdc = GdiObjectTable::Instance().CreateDc(DeviceContext{hWnd, paint, true});
  BOOL erase = FALSE;
  // A window procedure that answers 0 has not erased, which gives fErase TRUE; any other answer
  // gives FALSE.
  if (region && region->erase) {
    // fErase tells the caller that the background is still to be erased.
    erase = SendMessage(hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) == 0 ? TRUE : FALSE;
  }
  *lpPaint = PAINTSTRUCT{hdc, erase, paint};
  return hdc;
}

// The new clip is cut from the current one, so repeated calls can only narrow it. A paint clip of
// {0,0,50,50} cut with {40,40,90,90} leaves {40,40,50,50} and answers SIMPLEREGION; a further cut
// with {0,0,10,10} leaves nothing and answers NULLREGION.
int IntersectClipRect(HDC hdc, int left, int top, int right, int bottom) {
  auto dc = GdiObjectTable::Instance().FindDc(hdc);
  if (!dc) return ERROR;
  const RECT clip = Intersect(dc->clip, RECT{left, top, right, bottom});
  if (!GdiObjectTable::Instance().SetDcClip(hdc, clip)) return ERROR;
  return clip.left < clip.right && clip.top < clip.bottom ? SIMPLEREGION : NULLREGION;
}

// BeginPaint has already validated the region, so only the context is left to give back. The
// answer is TRUE whatever the table says of the handle.
BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) {
  if (lpPaint == nullptr) return FALSE;
  GdiObjectTable::Instance().ReleaseDc(hWnd, lpPaint->hdc, true);
  return TRUE;
}

// The rectangle is cut to the client area before it is queued: with a client of 100 by 80,
// {90,70,200,200} becomes {90,70,100,80}. One wholly outside reaches the queue as the all-zero
// rectangle.
BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase) {
  WindowManager& manager = WindowManager::Instance();
  auto window = manager.Find(hWnd);
  auto size = manager.ClientSize(hWnd);
  if (!window || !size) return FALSE;
  const RECT client{0, 0, size->cx, size->cy};
  const RECT rect = lpRect != nullptr ? Intersect(*lpRect, client) : client;
  return window->queue->Invalidate(hWnd, rect, bErase != FALSE) ? TRUE : FALSE;
}

BOOL ValidateRect(HWND hWnd, const RECT* lpRect) {
  auto window = WindowManager::Instance().Find(hWnd);
  if (!window) return FALSE;
  return window->queue->Validate(hWnd, lpRect) ? TRUE : FALSE;
}

// Sends WM_PAINT straight to the window instead of leaving it to message retrieval. The region
// stays in the queue here, since BeginPaint in the window procedure is what takes it.
BOOL UpdateWindow(HWND hWnd) {
  auto window = WindowManager::Instance().Find(hWnd);
  if (!window) return FALSE;
  if (window->queue->NeedsPaint(hWnd)) SendMessage(hWnd, WM_PAINT, 0, 0);
  return TRUE;
}

HWND WindowFromDC(HDC hDC) {
  auto target = ResolveDc(hDC);
  return target ? target->dc.hwnd : nullptr;
}

// Drops the top byte, so 0xFF112233 is stored as 0x00112233.
HBRUSH CreateSolidBrush(COLORREF color) {
  return GdiObjectTable::Instance().CreateBrush(color & 0x00FFFFFF);
}

BOOL DeleteObject(HGDIOBJ ho) { return GdiObjectTable::Instance().DeleteObject(ho) ? TRUE : FALSE; }

HBITMAP CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const void* lpBits) {
  if (nPlanes != 1 || nBitCount != 32) return nullptr;
  try {
    std::unique_ptr<BitmapPixels> pixels = GdiObjectTable::AllocateBitmap(nWidth, nHeight);
    if (!pixels) return nullptr;
    // The caller's buffer must hold all Bytes() of the bitmap, as no length comes with it to check
    // against.
    if (lpBits != nullptr) std::memcpy(pixels->bits.get(), lpBits, pixels->Bytes());
    return GdiObjectTable::Instance().CreateBitmap(std::move(pixels));
  } catch (...) {
    // Callers use a C interface, so an allocation failure must end here as a null handle.
    return nullptr;
  }
}

int GetObject(HGDIOBJ h, int cbBuffer, void* lpvObject) {
  GdiObjectTable& table = GdiObjectTable::Instance();
  if (auto pixels = table.FindBitmap(h)) {
    if (lpvObject == nullptr) return sizeof(BITMAP);
    if (cbBuffer < static_cast<int>(sizeof(BITMAP))) return 0;
    // bmBits stays valid after this call as long as the handle lives: the
    // table holds the pixels until DeleteObject.
    *static_cast<BITMAP*>(lpvObject) =
        BITMAP{0,  pixels->width,     pixels->height, static_cast<LONG>(pixels->RowBytes()), 1,
               32, pixels->bits.get()};
    return sizeof(BITMAP);
  }
  if (auto color = table.BrushColor(h)) {
    if (lpvObject == nullptr) return sizeof(LOGBRUSH);
    if (cbBuffer < static_cast<int>(sizeof(LOGBRUSH))) return 0;
    *static_cast<LOGBRUSH*>(lpvObject) = LOGBRUSH{BS_SOLID, *color, 0};
    return sizeof(LOGBRUSH);
  }
  return 0;
}

LONG GetBitmapBits(HBITMAP hbit, LONG cb, void* lpvBits) {
  // A negative count must be turned away before the cast to size_t below, which would make it huge
  // and let the whole bitmap be copied.
  if (cb <= 0 || lpvBits == nullptr) return 0;
  auto pixels = GdiObjectTable::Instance().FindBitmap(hbit);
  if (!pixels) return 0;
  const size_t copied = std::min(static_cast<size_t>(cb), pixels->Bytes());
  std::memcpy(lpvBits, pixels->bits.get(), copied);
  return static_cast<LONG>(copied);
}

// Answers 1 once brush and context resolve, even if clipping leaves nothing to fill.
int FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr) {
  if (lprc == nullptr) return 0;
  auto color = GdiObjectTable::Instance().BrushColor(hbr);
  auto target = ResolveDc(hDC);
  if (!color || !target) return 0;
  target->window->surface.Fill(*lprc, target->dc.clip, PixelBuffer::ToPixel(*color));
  return 1;
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF color) {
  auto target = ResolveDc(hdc);
  if (!target) return CLR_INVALID;
  // Masked before use, so the colour returned is the one stored and differs from CLR_INVALID.
  color &= 0x00FFFFFF;
  if (!target->window->surface.Set(x, y, target->dc.clip, PixelBuffer::ToPixel(color))) {
    return CLR_INVALID;
  }
  return color;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
  auto target = ResolveDc(hdc);
  if (!target) return CLR_INVALID;
  uint32_t pixel = 0;
  // The clip limits reading as well: within a BeginPaint context, a point outside the painted
  // region answers CLR_INVALID.
  if (!target->window->surface.Get(x, y, target->dc.clip, pixel)) return CLR_INVALID;
  return PixelBuffer::ToColor(pixel);
}

}  // extern "C"
