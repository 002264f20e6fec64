#include "platform/gfx/Graphics.h"

#include "platform/gfx/Bitmap.h"
#include "platform/gfx/Font.h"
#include "platform/gfx/ObjectTable.h"
#include "platform/gfx/Pen.h"

namespace kp::gfx {

Graphics::Graphics(const Bitmap& target)
    : Object(kKind), bitmap_(static_cast<const Object*>(&target)), serial_(target.Serial()) {}

GpStatus Graphics::Target(Bitmap*& bitmap) const {
  bitmap = ObjectTable::Instance().Find<Bitmap>(bitmap_, serial_);
  if (bitmap == nullptr) return WrongState;
  // The pixels belong to the lock's holder until it unlocks.
  if (bitmap->Locked()) return ObjectBusy;
  return Ok;
}

GpStatus Graphics::Clear(ARGB colour) {
  Bitmap* bitmap = nullptr;
  if (GpStatus status = Target(bitmap); status != Ok) return status;
  bitmap->Fill(0, 0, bitmap->Width(), bitmap->Height(), colour);
  return Ok;
}

GpStatus Graphics::FillRectangle(ARGB colour, const GpRect& rect) {
  if (rect.Width < 0 || rect.Height < 0) return InvalidParameter;
  Bitmap* bitmap = nullptr;
  if (GpStatus status = Target(bitmap); status != Ok) return status;
  const int64_t x = rect.X;
  const int64_t y = rect.Y;
  bitmap->Fill(x, y, x + rect.Width, y + rect.Height, colour);
  return Ok;
}

GpStatus Graphics::DrawRectangles(const Pen& pen, const GpRect* rects, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (rects[i].Width < 0 || rects[i].Height < 0) return InvalidParameter;
  }
  Bitmap* bitmap = nullptr;
  if (GpStatus status = Target(bitmap); status != Ok) return status;
  // Each edge line gets `before` pixels on its lower side and `after` on
  // its upper side: for two pixels the line x = X covers X - 1 and X. The
  // horizontal strokes reach over the vertical ones, closing the corners.
  const int64_t before = pen.Pixels() / 2;
  const int64_t after = pen.Pixels() - before;
  const ARGB colour = pen.Colour();
  for (size_t i = 0; i < count; ++i) {
    const int64_t left = rects[i].X;
    const int64_t top = rects[i].Y;
    const int64_t right = left + rects[i].Width;
    const int64_t bottom = top + rects[i].Height;
    bitmap->Fill(left - before, top - before, right + after, top + after, colour);
    bitmap->Fill(left - before, bottom - before, right + after, bottom + after, colour);
    bitmap->Fill(left - before, top - before, left + after, bottom + after, colour);
    bitmap->Fill(right - before, top - before, right + after, bottom + after, colour);
  }
  return Ok;
}

GpStatus Graphics::DrawString(Font& font, const WCHAR* text, size_t length, REAL x, REAL y,
                              ARGB colour) {
  Bitmap* bitmap = nullptr;
  if (GpStatus status = Target(bitmap); status != Ok) return status;
  return font.Draw(*bitmap, text, length, x, y, colour);
}

}  // namespace kp::gfx
