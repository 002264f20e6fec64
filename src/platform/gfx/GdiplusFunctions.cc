// The flat drawing API. Every handle is looked up in the object table, so a
// null, stale or wrong-kind handle answers InvalidParameter; every call
// catches what the objects throw, so no exception crosses the API.
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "platform/gfx/Bitmap.h"
#include "platform/gfx/Font.h"
#include "platform/gfx/FontFamily.h"
#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/Graphics.h"
#include "platform/gfx/Guarded.h"
#include "platform/gfx/ObjectTable.h"
#include "platform/gfx/Pen.h"
#include "platform/gfx/SolidFill.h"
#include "platform/gfx/Startup.h"

using kp::gfx::Bitmap;
using kp::gfx::Font;
using kp::gfx::FontFamily;
using kp::gfx::Graphics;
using kp::gfx::Guarded;
using kp::gfx::ObjectTable;
using kp::gfx::Pen;
using kp::gfx::SolidFill;
using kp::gfx::Startup;

namespace {

// T names the kind of object the caller expects, and the handle may be of any opaque pointer type,
// const or not, so no call needs a cast. The pointer is borrowed: the table goes on owning the
// object until Delete takes it out. Null is how a failed lookup is reported, so callers test the
// result before using it.
template <class T>
T* Find(const void* handle) {
  return ObjectTable::Instance().Find<T>(handle);
}

// Hands a new object to the table and its handle to the caller.
template <class T, class Handle>
GpStatus Publish(std::unique_ptr<T> object, Handle** handle) {
  *handle = reinterpret_cast<Handle*>(ObjectTable::Instance().Add(std::move(object)));
  // The handle is stored from Add's result, so if Add throws, the caller still has the null that
  // BeginCreate put there.
  return Ok;
}

// T::kKind goes along with the handle, so a pen handle passed to GdipDeleteBrush is refused and
// the pen stays in the table. Deleting the same handle twice answers InvalidParameter the second
// time, because Remove then has nothing to give back.
template <class T>
GpStatus Delete(const void* handle) {
  // Destroyed here, after the table has let go of it.
  std::unique_ptr<kp::gfx::Object> object = ObjectTable::Instance().Remove(handle, T::kKind);
  return object ? Ok : InvalidParameter;
}

// The checks every call that makes an object starts with: somewhere to put
// it, cleared first so that a failure leaves no stale handle there, and a
// started library.
template <class Handle>
GpStatus BeginCreate(Handle** handle) {
  // This has to come before the store below, which writes through the pointer.
  if (handle == nullptr) return InvalidParameter;
  *handle = nullptr;
  // Because this runs ahead of the other argument checks, a create call with several faults
  // reports the missing startup first: GdipCreateFont with a null family before any startup
  // answers GdiplusNotInitialized, not InvalidParameter.
  return Startup::Instance().Started() ? Ok : GdiplusNotInitialized;
}

// Turns the API's length into a count of UTF-16 units. For u"ab", -1 gives 2, 1 gives 1 and 0
// gives 0, while -2 is refused. An explicit length is taken as it stands, so the text then needs
// no terminator. units is written only when the answer is true.
bool TextLength(const WCHAR* text, INT length, size_t& units) {
  // A null text is refused even with length 0; an empty string still needs a valid pointer.
  if (text == nullptr || length < -1) return false;
  units = length == -1 ? std::char_traits<WCHAR>::length(text) : static_cast<size_t>(length);
  return true;
}

// Without a background thread there is nothing for a host's message loop to
// drive, so the hooks a startup hands out do nothing.
GpStatus NotificationHook(uintptr_t* token) {
  // NotificationUnhook ignores its argument, so 0 serves as the token here.
  if (token != nullptr) *token = 0;
  return Ok;
}
void NotificationUnhook(uintptr_t) {}

}  // namespace

extern "C" {

GpStatus GdiplusStartup(uintptr_t* token, const GdiplusStartupInput* input,
                        GdiplusStartupOutput* output) {
  // Begin comes after all the checks, so a refused call opens no startup and leaves nothing for
  // GdiplusShutdown to end.
  return Guarded([&] {
    if (token == nullptr || input == nullptr) return InvalidParameter;
    if (input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
    if (input->SuppressBackgroundThread != FALSE && output == nullptr) return InvalidParameter;
    // The hooks are filled in whenever there is an output, whether or not the background thread is
    // suppressed, so a host may call them in both cases.
    if (output != nullptr) {
      output->NotificationHook = reinterpret_cast<void*>(&NotificationHook);
      output->NotificationUnhook = reinterpret_cast<void*>(&NotificationUnhook);
    }
    *token = Startup::Instance().Begin();
    return Ok;
  });
}

// There is no status to answer with, so a caller cannot learn from this call whether its token was
// live.
void GdiplusShutdown(uintptr_t token) { Startup::Instance().End(token); }

// The pattern of the create calls: BeginCreate clears the handle, a factory fills a local
// unique_ptr, and Publish moves it into the table. Until that move the local owns the object, so
// an early return or an exception frees it and the caller keeps a null handle.
GpStatus GdipCreateBitmapFromScan0(INT width, INT height, INT stride, PixelFormat format,
                                   BYTE* scan0, GpBitmap** bitmap) {
  return Guarded([&] {
    if (GpStatus status = BeginCreate(bitmap); status != Ok) return status;
    std::unique_ptr<Bitmap> made;
    if (GpStatus status = Bitmap::Create(width, height, stride, format, scan0, made);
        status != Ok) {
      return status;
    }
    return Publish(std::move(made), bitmap);
  });
}

GpStatus GdipDisposeImage(GpImage* image) {
  return Guarded([&] { return Delete<Bitmap>(image); });
}

GpStatus GdipGetImageWidth(GpImage* image, UINT* width) {
  Bitmap* bitmap = Find<Bitmap>(image);
  // Both pointers are checked before the write, so *width is unchanged after a failure. The height
  // and format getters work the same way.
  if (bitmap == nullptr || width == nullptr) return InvalidParameter;
  *width = static_cast<UINT>(bitmap->Width());
  return Ok;
}

GpStatus GdipGetImageHeight(GpImage* image, UINT* height) {
  Bitmap* bitmap = Find<Bitmap>(image);
  if (bitmap == nullptr || height == nullptr) return InvalidParameter;
  *height = static_cast<UINT>(bitmap->Height());
  return Ok;
}

GpStatus GdipGetImagePixelFormat(GpImage* image, PixelFormat* format) {
  Bitmap* bitmap = Find<Bitmap>(image);
  if (bitmap == nullptr || format == nullptr) return InvalidParameter;
  *format = bitmap->Format();
  return Ok;
}

GpStatus GdipBitmapLockBits(GpBitmap* bitmap, const GpRect* rect, UINT flags, PixelFormat format,
                            BitmapData* locked) {
  Bitmap* target = Find<Bitmap>(bitmap);
  if (target == nullptr || locked == nullptr) return InvalidParameter;
  // A null rect is passed on as a pointer because it has a meaning of its own, the whole bitmap.
  // The rectangle, flags, format and lock state are left for Bitmap::Lock to judge.
  return target->Lock(rect, flags, format, *locked);
}

GpStatus GdipBitmapUnlockBits(GpBitmap* bitmap, BitmapData* locked) {
  Bitmap* target = Find<Bitmap>(bitmap);
  if (target == nullptr || locked == nullptr) return InvalidParameter;
  return target->Unlock(*locked);
}

GpStatus GdipImageRotateFlip(GpImage* image, RotateFlipType type) {
  Bitmap* bitmap = Find<Bitmap>(image);
  if (bitmap == nullptr) return InvalidParameter;
  return bitmap->RotateFlip(type);
}

GpStatus GdipGetImageGraphicsContext(GpImage* image, GpGraphics** graphics) {
  return Guarded([&] {
    if (GpStatus status = BeginCreate(graphics); status != Ok) return status;
    Bitmap* bitmap = Find<Bitmap>(image);
    if (bitmap == nullptr) return InvalidParameter;
    // The context receives a reference and not ownership: the bitmap stays in the table under its
    // own handle, and deleting the context does not dispose it.
    return Publish(std::make_unique<Graphics>(*bitmap), graphics);
  });
}

GpStatus GdipDeleteGraphics(GpGraphics* graphics) {
  return Guarded([&] { return Delete<Graphics>(graphics); });
}

GpStatus GdipGraphicsClear(GpGraphics* graphics, ARGB color) {
  return Guarded([&] {
    Graphics* context = Find<Graphics>(graphics);
    if (context == nullptr) return InvalidParameter;
    return context->Clear(color);
  });
}

GpStatus GdipCreateFromHWND(HWND hwnd, GpGraphics** graphics) {
  return Guarded([&] {
    if (GpStatus status = BeginCreate(graphics); status != Ok) return status;
    std::unique_ptr<Graphics> made = Graphics::OnWindow(hwnd);
    // The factory has no status to give; a null result means the window handle was not usable.
    // GdipCreateFromHDC treats its device context the same way.
    if (!made) return InvalidParameter;
    return Publish(std::move(made), graphics);
  });
}

GpStatus GdipCreateFromHDC(HDC hdc, GpGraphics** graphics) {
  return Guarded([&] {
    if (GpStatus status = BeginCreate(graphics); status != Ok) return status;
    std::unique_ptr<Graphics> made = Graphics::OnDeviceContext(hdc);
    if (!made) return InvalidParameter;
    return Publish(std::move(made), graphics);
  });
}

GpStatus GdipDrawImageI(GpGraphics* graphics, GpImage* image, INT x, INT y) {
  return Guarded([&] {
    Graphics* context = Find<Graphics>(graphics);
    Bitmap* drawn = Find<Bitmap>(image);
    if (context == nullptr || drawn == nullptr) return InvalidParameter;
    // Giving the rectangle the image's own size selects the one-for-one copy over scaling: a 40 x
    // 30 image at (5, 7) goes to the rectangle {5, 7, 40, 30}.
    return context->DrawImage(*drawn, GpRect{x, y, drawn->Width(), drawn->Height()});
  });
}

GpStatus GdipDrawImageRectI(GpGraphics* graphics, GpImage* image, INT x, INT y, INT width,
                            INT height) {
  return Guarded([&] {
    Graphics* context = Find<Graphics>(graphics);
    Bitmap* drawn = Find<Bitmap>(image);
    if (context == nullptr || drawn == nullptr) return InvalidParameter;
    return context->DrawImage(*drawn, GpRect{x, y, width, height});
  });
}

GpStatus GdipCreateSolidFill(ARGB color, GpSolidFill** brush) {
  return Guarded([&] {
    if (GpStatus status = BeginCreate(brush); status != Ok) return status;
    return Publish(std::make_unique<SolidFill>(color), brush);
  });
}

GpStatus GdipDeleteBrush(GpBrush* brush) {
  // Brush handles are looked up as SolidFill throughout this API, so a GpBrush pointer here is the
  // GpSolidFill handle that GdipCreateSolidFill gave out.
  return Guarded([&] { return Delete<SolidFill>(brush); });
}

GpStatus GdipCreatePen1(ARGB color, REAL width, GpUnit unit, GpPen** pen) {
  return Guarded([&] {
    if (GpStatus status = BeginCreate(pen); status != Ok) return status;
    std::unique_ptr<Pen> made;
    // Pen::Create judges the width and the unit, and its status goes back unchanged.
    if (GpStatus status = Pen::Create(color, width, unit, made); status != Ok) return status;
    return Publish(std::move(made), pen);
  });
}

GpStatus GdipDeletePen(GpPen* pen) {
  return Guarded([&] { return Delete<Pen>(pen); });
}

GpStatus GdipDrawRectangleI(GpGraphics* graphics, GpPen* pen, INT x, INT y, INT width, INT height) {
  const GpRect rect{x, y, width, height};
  // A single rectangle is an array of one, so both calls share the same checks and drawing. The
  // local rect needs to live only until this call returns.
  return GdipDrawRectanglesI(graphics, pen, &rect, 1);
}

GpStatus GdipDrawRectanglesI(GpGraphics* graphics, GpPen* pen, const GpRect* rects, INT count) {
  Graphics* context = Find<Graphics>(graphics);
  Pen* stroke = Find<Pen>(pen);
  // count must be known to be positive before the cast to size_t below, where -1 would turn into
  // an enormous number of rectangles.
  if (context == nullptr || stroke == nullptr || rects == nullptr || count <= 0) {
    return InvalidParameter;
  }
  return Guarded(
      [&] { return context->DrawRectangles(*stroke, rects, static_cast<size_t>(count)); });
}

GpStatus GdipFillRectangleI(GpGraphics* graphics, GpBrush* brush, INT x, INT y, INT width,
                            INT height) {
  return Guarded([&] {
    Graphics* context = Find<Graphics>(graphics);
    SolidFill* fill = Find<SolidFill>(brush);
    if (context == nullptr || fill == nullptr) return InvalidParameter;
    // The context is given the colour, not the brush.
    return context->FillRectangle(fill->Colour(), GpRect{x, y, width, height});
  });
}

GpStatus GdipCreateFontFamilyFromName(const WCHAR* name, GpFontCollection* collection,
                                      GpFontFamily** family) {
  return Guarded([&] {
    if (GpStatus status = BeginCreate(family); status != Ok) return status;
    // There is no way to make a collection, so any given is not one.
    if (name == nullptr || collection != nullptr) return InvalidParameter;
    std::unique_ptr<FontFamily> made;
    if (GpStatus status = FontFamily::FromName(name, made); status != Ok) return status;
    return Publish(std::move(made), family);
  });
}

GpStatus GdipGetGenericFontFamilySansSerif(GpFontFamily** family) {
  return Guarded([&] {
    if (GpStatus status = BeginCreate(family); status != Ok) return status;
    std::unique_ptr<FontFamily> made;
    if (GpStatus status = FontFamily::SansSerif(made); status != Ok) return status;
    return Publish(std::move(made), family);
  });
}

GpStatus GdipDeleteFontFamily(GpFontFamily* family) {
  return Guarded([&] { return Delete<FontFamily>(family); });
}

GpStatus GdipGetFamilyName(const GpFontFamily* family, WCHAR* name, INT capacity) {
  const FontFamily* resolved = Find<FontFamily>(family);
  // A capacity of at least 1 leaves room for the terminator and keeps the subtraction below from
  // wrapping around at 0.
  if (resolved == nullptr || name == nullptr || capacity <= 0) return InvalidParameter;
  const std::u16string& text = resolved->Name();
  // One unit is held back for the terminator. "Liberation Sans" has 15 units, so with capacity 8 n
  // is min(15, 7) = 7 and the caller gets "Liberat". A shortened name still answers Ok.
  size_t n = std::min(text.size(), static_cast<size_t>(capacity) - 1);
  // A cut between the halves of a surrogate pair would leave half a
  // character; the cut moves before the pair instead.
  if (n < text.size() && n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  // copy adds no terminator, so the next line must. With capacity 1, n is 0 and the result is the
  // empty string.
  text.copy(name, n);
  name[n] = u'\0';
  return Ok;
}

GpStatus GdipCreateFont(const GpFontFamily* family, REAL emSize, INT style, GpUnit unit,
                        GpFont** font) {
  return Guarded([&] {
    if (GpStatus status = BeginCreate(font); status != Ok) return status;
    const FontFamily* resolved = Find<FontFamily>(family);
    if (resolved == nullptr || (unit != UnitWorld && unit != UnitPixel)) return InvalidParameter;
    if (style != FontStyleRegular) return FontStyleNotFound;
    std::unique_ptr<Font> made;
    // The range of emSize is checked by Font::Create, not here.
    if (GpStatus status = Font::Create(*resolved, emSize, made); status != Ok) return status;
    return Publish(std::move(made), font);
  });
}

GpStatus GdipDeleteFont(GpFont* font) {
  return Guarded([&] { return Delete<Font>(font); });
}

GpStatus GdipMeasureString(GpGraphics* graphics, const WCHAR* string, INT length,
                           const GpFont* font, const GpRectF* layoutRect,
                           const GpStringFormat* format, GpRectF* boundingBox,
                           INT* codepointsFitted, INT* linesFilled) {
  return Guarded([&] {
    Font* measured = Find<Font>(font);
    size_t units = 0;
    // The context only has to be a live one; measuring takes nothing from it. TextLength stands
    // last in the condition, so units is set whenever the check passes.
    if (Find<Graphics>(graphics) == nullptr || measured == nullptr || layoutRect == nullptr ||
        boundingBox == nullptr || !TextLength(string, length, units)) {
      return InvalidParameter;
    }
    // Measure writes to locals, so a failure leaves the caller's box and counts as they were.
    REAL width = 0;
    REAL height = 0;
    if (GpStatus status = measured->Measure(string, units, width, height); status != Ok) {
      return status;
    }
    *boundingBox = GpRectF{layoutRect->X, layoutRect->Y, width, height};
    // With length -1 this tells the caller the length that was counted, not -1.
    if (codepointsFitted != nullptr) *codepointsFitted = static_cast<INT>(units);
    if (linesFilled != nullptr) *linesFilled = units > 0 ? 1 : 0;
    return Ok;
  });
}

GpStatus GdipDrawString(GpGraphics* graphics, const WCHAR* string, INT length, const GpFont* font,
                        const GpRectF* layoutRect, const GpStringFormat* format,
                        const GpBrush* brush) {
  return Guarded([&] {
    Graphics* context = Find<Graphics>(graphics);
    Font* drawn = Find<Font>(font);
    const SolidFill* fill = Find<SolidFill>(brush);
    size_t units = 0;
    if (context == nullptr || drawn == nullptr || fill == nullptr || layoutRect == nullptr ||
        !TextLength(string, length, units)) {
      return InvalidParameter;
    }
    // The origin goes on unrounded because rounding applies to x + padding. At 11 pixels the
    // padding is about 1.83, so x = 0.5 gives 2.33 and pixel 2; rounding x first would give 2.83
    // and pixel 3.
    return context->DrawString(*drawn, string, units, layoutRect->X, layoutRect->Y, fill->Colour());
  });
}

GpStatus KpBitmapSetScan0(GpBitmap* bitmap, INT stride, BYTE* scan0) {
  Bitmap* target = Find<Bitmap>(bitmap);
  if (target == nullptr) return InvalidParameter;
  // Nothing is created, so there is no startup check; SetScan0 decides whether this bitmap may be
  // re-pointed and whether the stride will do.
  return target->SetScan0(stride, scan0);
}

}  // extern "C"
