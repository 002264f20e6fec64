// A drawing context, on a bitmap or on a window's surface.
//
// On a bitmap it names the bitmap by handle and serial and looks it up for
// every call, so that a context whose bitmap was disposed answers WrongState
// instead of drawing on freed memory. On a window (GdipCreateFromHWND) it
// reaches the whole client area; on a device context (GdipCreateFromHDC) it
// reaches what the device context reaches, and it looks the device context
// up for every call. Either answers WrongState once its window or device
// context is gone. A window's surface is drawn on under the surface's lock,
// seen as a 32-bit bitmap whose fourth byte stays zero.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/Object.h"

namespace kp::gfx {

class Bitmap;
class Font;
class Pen;

class Graphics final : public Object {
 public:
  static constexpr Kind kKind = Kind::Graphics;

  explicit Graphics(const Bitmap& target);
  // Null when the window or device context is none.
  static std::unique_ptr<Graphics> OnWindow(HWND hwnd);
  static std::unique_ptr<Graphics> OnDeviceContext(HDC hdc);
  ~Graphics() override;

  GpStatus Clear(ARGB colour);
  // Fills columns x .. x + width - 1 and rows y .. y + height - 1.
  GpStatus FillRectangle(ARGB colour, const GpRect& rect);
  // All rectangles are checked before any is drawn, so a refused call
  // leaves the bitmap as it was.
  GpStatus DrawRectangles(const Pen& pen, const GpRect* rects, size_t count);
  GpStatus DrawString(Font& font, const WCHAR* text, size_t length, REAL x, REAL y, ARGB colour);
  // The image into the rectangle: pixel for pixel when the sizes agree,
  // else scaled bilinearly (ImageScaler).
  GpStatus DrawImage(Bitmap& image, const GpRect& rect);

 private:
  Graphics(HWND hwnd, HDC hdc);

  // The bitmap, while it exists and is not locked.
  GpStatus Target(Bitmap*& bitmap) const;
  // Runs draw(target, dx, dy, surface) on what the context draws on: the
  // bitmap, or the reachable part of the window's surface seen as a bitmap
  // whose origin is the context's (dx, dy) (so a context coordinate c lands
  // on c + dx), with surface set. Answers draw's status, or why there was
  // nothing to draw on.
  template <class Draw>
  GpStatus OnTarget(Draw&& draw);

  // A window's surface as a context over a window or a device context
  // reaches it: the surface's rows of width 32-bit pixels, and the part the
  // context may draw on (the device context's clip; everything for a
  // window), not yet cut to the surface.
  struct Surface {
    uint32_t* pixels;
    int width;
    int height;
    LONG left, top, right, bottom;
  };
  using SurfaceEdit = void (*)(void* context, const Surface& surface);
  // Runs edit(context, surface) under the surface's lock; WrongState when
  // the window or the device context is gone. Windows and device contexts
  // belong to the window manager, which lies above the drawing library, so
  // this and the two makers over them are defined with it
  // (win/WindowGraphics.cc).
  GpStatus EditSurface(SurfaceEdit edit, void* context) const;

  const void* const bitmap_;
  const uint64_t serial_;
  const HWND hwnd_;
  const HDC hdc_;
  // The window surface as a bitmap over its pixels, pointed at them anew
  // for every call; remade only when the reachable size changes.
  std::unique_ptr<Bitmap> view_;
};

}  // namespace kp::gfx
