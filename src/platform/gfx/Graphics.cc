/*
 * Draws fills, outlines, text and images onto a bitmap or onto the pixels of a window. Each
 * drawing call checks its rectangles first, then hands a lambda to OnTarget, which finds the
 * target, passes it on as a Bitmap with an offset, and returns the lambda's status. The lambdas
 * add that offset to the caller's coordinates, so one piece of code serves both kinds of target.
 * Their surface flag tells them to leave the fourth byte of each pixel zero.
 */
#include "platform/gfx/Graphics.h"

#include <algorithm>

#include "platform/gfx/Bitmap.h"
#include "platform/gfx/Font.h"
#include "platform/gfx/ImageScaler.h"
#include "platform/gfx/ObjectTable.h"
#include "platform/gfx/Pen.h"
#include "platform/gfx/PixelRows.h"

namespace kp::gfx {
namespace {

// A window's pixels are 0x00RRGGBB: what is written there has no alpha.
ARGB ForTarget(ARGB colour, bool surface) { return surface ? colour & 0x00FFFFFFu : colour; }

// Text blends its fourth byte toward opaque; on a surface that byte is put
// back to zero afterwards.
void ClearFourthBytes(Bitmap& view) {
  // The view is 32 bits a pixel, blue first in memory, so pixel x has its fourth byte at x * 4 +
  // 3: byte 11 of the row for x = 2.
  BitmapData data{};
  if (view.Lock(nullptr, ImageLockModeRead | ImageLockModeWrite, view.Format(), data) != Ok) {
    return;
  }
  for (UINT y = 0; y < data.Height; ++y) {
    auto* row = static_cast<uint8_t*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride;
    for (UINT x = 0; x < data.Width; ++x) row[x * 4 + 3] = 0;
  }
  view.Unlock(data);
}

// Both bitmaps locked for one draw, unlocked however the draw ends.
class DrawLocks {
 public:
  // A pointer is set only once its lock is held, so when the target's lock fails after the image's
  // succeeded, just the image is unlocked.
  ~DrawLocks() {
    if (target_ != nullptr) target_->Unlock(targetData_);
    if (image_ != nullptr) image_->Unlock(imageData_);
  }
  GpStatus Lock(Bitmap& image, Bitmap& target) {
    if (GpStatus s = image.Lock(nullptr, ImageLockModeRead, image.Format(), imageData_); s != Ok) {
      return s;
    }
    image_ = &image;
    if (GpStatus s = target.Lock(nullptr, ImageLockModeRead | ImageLockModeWrite, target.Format(),
                                 targetData_);
        s != Ok) {
      return s;
    }
    target_ = &target;
    return Ok;
  }
  // Source and Target describe locked memory, so they may be used only after Lock returned Ok and
  // while this object lives.
  SourcePixels Source() const {
    return SourcePixels{static_cast<const uint8_t*>(imageData_.Scan0), imageData_.Stride,
                        static_cast<int>(imageData_.Width), static_cast<int>(imageData_.Height),
                        Bitmap::BytesPerPixel(imageData_.PixelFormat)};
  }
  TargetPixels Target() const {
    return TargetPixels{static_cast<uint8_t*>(targetData_.Scan0), targetData_.Stride,
                        static_cast<int>(targetData_.Width), static_cast<int>(targetData_.Height),
                        Bitmap::BytesPerPixel(targetData_.PixelFormat)};
  }

 private:
  Bitmap* image_ = nullptr;
  Bitmap* target_ = nullptr;
  BitmapData imageData_{};
  BitmapData targetData_{};
};

}  // namespace

// The address kept is that of the Object base and is only a key for the lookup in Target; nothing
// here reads through it, since the bitmap may be gone by the next call.
Graphics::Graphics(const Bitmap& target)
    : Object(kKind),
      bitmap_(static_cast<const Object*>(&target)),
      serial_(target.Serial()),
      hwnd_(nullptr),
      hdc_(nullptr) {}

// At least one handle must be non-null, because OnTarget takes two nulls to mean a context on a
// bitmap.
Graphics::Graphics(HWND hwnd, HDC hdc)
    : Object(kKind), bitmap_(nullptr), serial_(0), hwnd_(hwnd), hdc_(hdc) {}

// Defined here because destroying view_ needs the complete Bitmap type, which the header only
// declares.
Graphics::~Graphics() = default;

// The serial is looked up with the address, since an address alone could belong to a later object.
GpStatus Graphics::Target(Bitmap*& bitmap) const {
  bitmap = ObjectTable::Instance().Find<Bitmap>(bitmap_, serial_);
  if (bitmap == nullptr) return WrongState;
  // The pixels belong to the lock's holder until it unlocks.
  if (bitmap->Locked()) return ObjectBusy;
  return Ok;
}

template <class Draw>
GpStatus Graphics::OnTarget(Draw&& draw) {
  if (hwnd_ == nullptr && hdc_ == nullptr) {
    Bitmap* bitmap = nullptr;
    if (GpStatus status = Target(bitmap); status != Ok) return status;
    return draw(*bitmap, int64_t{0}, int64_t{0}, false);
  }
  // The draw and its answer travel through the window manager's edit as
  // one plain context, so that a frame's drawing neither allocates nor
  // copies the draw.
  struct Edit {
    Graphics* graphics;
    Draw* draw;
    GpStatus status;
  } edit{this, &draw, Ok};
  const GpStatus found = EditSurface(
      [](void* context, const Surface& surface) {
        Edit& e = *static_cast<Edit*>(context);
        // Cuts the reachable part to the surface. On an 800 by 600 surface, a part from (10, 20)
        // to (300, 700) becomes 290 by 580 pixels starting at pixel 20 * 800 + 10 = 16010. The
        // draw then gets the offset (-10, -20), so context column 15 lands on column 5 of the
        // view.
        const LONG left = std::max<LONG>(surface.left, 0);
        const LONG top = std::max<LONG>(surface.top, 0);
        const LONG right = std::min<LONG>(surface.right, surface.width);
        const LONG bottom = std::min<LONG>(surface.bottom, surface.height);
        // Nothing reachable is no error: the status stays Ok and the draw is not run.
        if (left >= right || top >= bottom) return;
        BYTE* scan0 = reinterpret_cast<BYTE*>(surface.pixels +
                                              static_cast<ptrdiff_t>(top) * surface.width + left);
        // The stride spans the whole surface row, not the view's width, so that each step down
        // lands in the same column.
        const INT stride = surface.width * 4;
        std::unique_ptr<Bitmap>& view = e.graphics->view_;
        if (!view || view->Width() != right - left || view->Height() != bottom - top) {
          view.reset();
          e.status =
              Bitmap::Create(right - left, bottom - top, stride, PixelFormat32bppRGB, scan0, view);
        } else {
          // Same size, so the view is kept and only pointed at this call's pixels, which may have
          // moved since the last one.
          e.status = view->SetScan0(stride, scan0);
        }
        if (e.status == Ok)
          e.status =
              (*e.draw)(*view, -static_cast<int64_t>(left), -static_cast<int64_t>(top), true);
      },
      &edit);
  // A failure to reach the surface comes first; the edit's own status counts only when the surface
  // was found.
  if (found != Ok) return found;
  return edit.status;
}

GpStatus Graphics::Clear(ARGB colour) {
  // On a surface the target is just the reachable part, so clearing leaves the rest of the window
  // alone.
  return OnTarget([&](Bitmap& target, int64_t, int64_t, bool surface) {
    target.Fill(0, 0, target.Width(), target.Height(), ForTarget(colour, surface));
    return Ok;
  });
}

GpStatus Graphics::FillRectangle(ARGB colour, const GpRect& rect) {
  if (rect.Width < 0 || rect.Height < 0) return InvalidParameter;
  return OnTarget([&](Bitmap& target, int64_t dx, int64_t dy, bool surface) {
    // The sums are made in 64 bits, so a rectangle near the end of the int range does not wrap
    // round.
    const int64_t x = rect.X + dx;
    const int64_t y = rect.Y + dy;
    target.Fill(x, y, x + rect.Width, y + rect.Height, ForTarget(colour, surface));
    return Ok;
  });
}

GpStatus Graphics::DrawRectangles(const Pen& pen, const GpRect* rects, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (rects[i].Width < 0 || rects[i].Height < 0) return InvalidParameter;
  }
  return OnTarget([&](Bitmap& target, int64_t dx, int64_t dy, bool surface) {
    // Each edge line gets `before` pixels on its lower side and `after` on
    // its upper side: for two pixels the line x = X covers X - 1 and X. The
    // horizontal strokes reach over the vertical ones, closing the corners.
    const int64_t before = pen.Pixels() / 2;
    const int64_t after = pen.Pixels() - before;
    const ARGB colour = ForTarget(pen.Colour(), surface);
    for (size_t i = 0; i < count; ++i) {
      const int64_t left = rects[i].X + dx;
      const int64_t top = rects[i].Y + dy;
      const int64_t right = left + rects[i].Width;
      const int64_t bottom = top + rects[i].Height;
      target.Fill(left - before, top - before, right + after, top + after, colour);
      target.Fill(left - before, bottom - before, right + after, bottom + after, colour);
      target.Fill(left - before, top - before, left + after, bottom + after, colour);
      target.Fill(right - before, top - before, right + after, bottom + after, colour);
    }
    return Ok;
  });
}

GpStatus Graphics::DrawString(Font& font, const WCHAR* text, size_t length, REAL x, REAL y,
                              ARGB colour) {
  return OnTarget([&](Bitmap& target, int64_t dx, int64_t dy, bool surface) {
    const GpStatus status = font.Draw(target, text, length, x + static_cast<REAL>(dx),
                                      y + static_cast<REAL>(dy), colour);
    // Done whatever the status, as a draw that failed may already have written some of the text.
    if (surface) ClearFourthBytes(target);
    return status;
  });
}

GpStatus Graphics::DrawImage(Bitmap& image, const GpRect& rect) {
  if (rect.Width < 0 || rect.Height < 0) return InvalidParameter;
  return OnTarget([&](Bitmap& target, int64_t dx, int64_t dy, bool surface) {
    // One bitmap cannot serve as both source and target here, since it would have to be locked
    // twice.
    if (&target == &image) return InvalidParameter;
    DrawLocks locks;
    if (GpStatus status = locks.Lock(image, target); status != Ok) return status;
    // The fourth byte written: zero on a surface, the scaler's kKeepFourth mode for an ARGB image,
    // and 255, fully opaque, for an image in another format.
    int fourth = 255;
    if (surface) {
      fourth = 0;
    } else if (image.Format() == PixelFormat32bppARGB) {
      fourth = kKeepFourth;
    }
    ImageScaler::ForThisThread().Draw(locks.Source(), locks.Target(), rect.X + dx, rect.Y + dy,
                                      rect.Width, rect.Height, fourth);
    return Ok;
  });
}

}  // namespace kp::gfx
