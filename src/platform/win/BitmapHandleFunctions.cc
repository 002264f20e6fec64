// GdipCreateHBITMAPFromBitmap: the drawing library's bitmap handed over as a
// bitmap handle of the window manager. The bitmap is locked for the copy, so
// that a bitmap locked by its owner is refused rather than read half-written.
// It lies with the window manager, which owns the handles, above the drawing
// library.
#include <memory>
#include <new>

#include "platform/gfx/Bitmap.h"
#include "platform/gfx/Gdiplus.h"
#include "platform/gfx/Guarded.h"
#include "platform/gfx/ObjectTable.h"
#include "platform/gfx/PixelRows.h"
#include "platform/gfx/Startup.h"
#include "platform/win/GdiObjectTable.h"

using kp::gfx::Bitmap;
using kp::win::BitmapPixels;
using kp::win::GdiObjectTable;

namespace {

// c over the background b with alpha a. 255 is odd, so the sum never lies
// exactly halfway and adding 127 rounds every value to nearest.
uint8_t Over(uint32_t c, uint32_t a, uint32_t b) {
  return static_cast<uint8_t>((c * a + b * (255u - a) + 127u) / 255u);
}

void CompositeRow(const uint8_t* src, uint8_t* dst, size_t count, ARGB background) {
  const uint32_t bb = background & 0xFF;
  const uint32_t bg = (background >> 8) & 0xFF;
  const uint32_t br = (background >> 16) & 0xFF;
  const uint32_t ba = background >> 24;
  for (size_t i = 0; i < count; ++i, src += 4, dst += 4) {
    const uint32_t a = src[3];
    dst[0] = Over(src[0], a, bb);
    dst[1] = Over(src[1], a, bg);
    dst[2] = Over(src[2], a, br);
    dst[3] = Over(255, a, ba);
  }
}

// Reads the locked picture into pixels of the handle's layout.
void CopyPicture(const BitmapData& data, ARGB background, BitmapPixels& pixels) {
  const int bytesPerPixel = Bitmap::BytesPerPixel(data.PixelFormat);
  for (int y = 0; y < pixels.height; ++y) {
    const auto* src =
        static_cast<const uint8_t*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride;
    uint8_t* dst = pixels.bits.get() + static_cast<size_t>(y) * pixels.RowBytes();
    if (data.PixelFormat == PixelFormat32bppARGB) {
      CompositeRow(src, dst, static_cast<size_t>(pixels.width), background);
    } else {
      // An opaque pixel over any background is the pixel itself, alpha 255.
      kp::gfx::ConvertRow(src, bytesPerPixel, dst, 4, static_cast<size_t>(pixels.width), 255);
    }
  }
}

GpStatus CreateHandle(GpBitmap* handle, HBITMAP* hbmReturn, ARGB background) {
  if (hbmReturn == nullptr) return InvalidParameter;
  *hbmReturn = nullptr;
  if (!kp::gfx::Startup::Instance().Started()) return GdiplusNotInitialized;
  Bitmap* bitmap = kp::gfx::ObjectTable::Instance().Find<Bitmap>(handle);
  if (bitmap == nullptr) return InvalidParameter;
  if (bitmap->Locked()) return ObjectBusy;
  std::unique_ptr<BitmapPixels> pixels =
      GdiObjectTable::AllocateBitmap(bitmap->Width(), bitmap->Height());
  if (!pixels) return OutOfMemory;
  BitmapData data{};
  if (GpStatus status = bitmap->Lock(nullptr, ImageLockModeRead, bitmap->Format(), data);
      status != Ok) {
    return status;
  }
  CopyPicture(data, background, *pixels);
  bitmap->Unlock(data);
  *hbmReturn = GdiObjectTable::Instance().CreateBitmap(std::move(pixels));
  return Ok;
}

}  // namespace

extern "C" {

GpStatus GdipCreateHBITMAPFromBitmap(GpBitmap* bitmap, HBITMAP* hbmReturn, ARGB background) {
  return kp::gfx::Guarded([&] { return CreateHandle(bitmap, hbmReturn, background); });
}

}  // extern "C"
