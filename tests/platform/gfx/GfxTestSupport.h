// What the drawing library's tests share: a fixture that starts the library,
// and owners for the handles a test makes, so that a failed assertion does
// not leak them into the next test.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gfx/Gdiplus.h"

namespace kp::gfx::test {

class GfxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GdiplusStartupInput input;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
  }
  void TearDown() override { GdiplusShutdown(token_); }

 private:
  uintptr_t token_ = 0;
};

inline GpImage* AsImage(GpBitmap* bitmap) { return reinterpret_cast<GpImage*>(bitmap); }
inline GpBrush* AsBrush(GpSolidFill* brush) { return reinterpret_cast<GpBrush*>(brush); }

inline int BytesPerPixel(PixelFormat format) { return format == PixelFormat24bppRGB ? 3 : 4; }

// A bitmap (its own pixels when scan0 is null) and a context on it.
class Canvas {
 public:
  Canvas(int width, int height, PixelFormat format = PixelFormat24bppRGB, int stride = 0,
         BYTE* scan0 = nullptr) {
    EXPECT_EQ(GdipCreateBitmapFromScan0(width, height, stride, format, scan0, &bitmap_), Ok);
    EXPECT_EQ(GdipGetImageGraphicsContext(AsImage(bitmap_), &graphics_), Ok);
  }
  ~Canvas() {
    GdipDeleteGraphics(graphics_);
    GdipDisposeImage(AsImage(bitmap_));
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  GpBitmap* Bitmap() const { return bitmap_; }
  GpImage* Image() const { return AsImage(bitmap_); }
  GpGraphics* Graphics() const { return graphics_; }

  // The pixel bytes row by row from the top of the picture, without the
  // bytes that pad a row.
  std::vector<BYTE> Pixels() const {
    BitmapData data{};
    PixelFormat format = 0;
    GdipGetImagePixelFormat(Image(), &format);
    std::vector<BYTE> out;
    if (GdipBitmapLockBits(bitmap_, nullptr, ImageLockModeRead, format, &data) != Ok) return out;
    const size_t row = data.Width * BytesPerPixel(format);
    for (UINT y = 0; y < data.Height; ++y) {
      const BYTE* p =
          static_cast<const BYTE*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride;
      out.insert(out.end(), p, p + row);
    }
    GdipBitmapUnlockBits(bitmap_, &data);
    return out;
  }

 private:
  GpBitmap* bitmap_ = nullptr;
  GpGraphics* graphics_ = nullptr;
};

class Brush {
 public:
  explicit Brush(ARGB colour) { EXPECT_EQ(GdipCreateSolidFill(colour, &brush_), Ok); }
  ~Brush() { GdipDeleteBrush(AsBrush(brush_)); }
  Brush(const Brush&) = delete;
  Brush& operator=(const Brush&) = delete;
  GpBrush* Get() const { return AsBrush(brush_); }

 private:
  GpSolidFill* brush_ = nullptr;
};

class Pen {
 public:
  Pen(ARGB colour, REAL width) { EXPECT_EQ(GdipCreatePen1(colour, width, UnitPixel, &pen_), Ok); }
  ~Pen() { GdipDeletePen(pen_); }
  Pen(const Pen&) = delete;
  Pen& operator=(const Pen&) = delete;
  GpPen* Get() const { return pen_; }

 private:
  GpPen* pen_ = nullptr;
};

// A font of the named family; the family itself is let go at once, which a
// font must survive.
class Font {
 public:
  explicit Font(const WCHAR* family, REAL emSize = 11.0f) {
    GpFontFamily* resolved = nullptr;
    EXPECT_EQ(GdipCreateFontFamilyFromName(family, nullptr, &resolved), Ok);
    EXPECT_EQ(GdipCreateFont(resolved, emSize, FontStyleRegular, UnitPixel, &font_), Ok);
    GdipDeleteFontFamily(resolved);
  }
  ~Font() { GdipDeleteFont(font_); }
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
  GpFont* Get() const { return font_; }

 private:
  GpFont* font_ = nullptr;
};

inline constexpr const WCHAR* kStamp = u"31 Dec 2008  23:59:59";

}  // namespace kp::gfx::test
