// GdipCreateHBITMAPFromBitmap: the handle holds the bitmap's picture
// upright at 32 bits a pixel, ARGB pixels composited over the background,
// and is its own copy; what the call cannot read is refused.
#include <vector>

#include "GfxTestSupport.h"
#include "platform/win/Win.h"

namespace kp::gfx::test {
namespace {

using GfxBitmapHandleTest = GfxTest;

// The handle's pixels as GetObject describes them, checked against what
// GetBitmapBits copies out.
std::vector<BYTE> HandlePixels(HBITMAP handle, int width, int height) {
  BITMAP info{};
  EXPECT_EQ(GetObject(handle, sizeof info, &info), static_cast<int>(sizeof(BITMAP)));
  EXPECT_EQ(info.bmType, 0);
  EXPECT_EQ(info.bmWidth, width);
  EXPECT_EQ(info.bmHeight, height);
  EXPECT_EQ(info.bmWidthBytes, width * 4);
  EXPECT_EQ(info.bmPlanes, 1);
  EXPECT_EQ(info.bmBitsPixel, 32);
  if (info.bmBits == nullptr) {
    ADD_FAILURE() << "no bits";
    return {};
  }
  const auto* bits = static_cast<const BYTE*>(info.bmBits);
  std::vector<BYTE> pixels(bits, bits + static_cast<size_t>(width) * height * 4);
  std::vector<BYTE> copied(pixels.size());
  EXPECT_EQ(GetBitmapBits(handle, static_cast<LONG>(copied.size()), copied.data()),
            static_cast<LONG>(copied.size()));
  EXPECT_EQ(copied, pixels);
  return pixels;
}

struct FormatCase {
  const char* name;
  PixelFormat format;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class GfxBitmapHandleFormatTest : public GfxTest,
                                  public ::testing::WithParamInterface<FormatCase> {};

// The bitmap is made over bottom-up memory (a negative stride), so a handle
// that followed the memory instead of the picture would come out upside
// down. Every pixel is opaque: the fourth byte of a 32bppRGB pixel is not
// alpha and must not be blended, and an ARGB pixel of alpha 255 is itself.
TEST_P(GfxBitmapHandleFormatTest, HoldsTheUprightPictureWithOpaqueAlpha) {
  const PixelFormat format = GetParam().format;
  const int bpp = BytesPerPixel(format);
  constexpr int kWidth = 7, kHeight = 5;
  const int stride = (kWidth * bpp + 3) / 4 * 4;
  std::vector<BYTE> memory(static_cast<size_t>(stride) * kHeight);
  auto pixelOf = [](int x, int y, int ch) { return static_cast<BYTE>(x * 31 + y * 17 + ch * 71); };
  for (int y = 0; y < kHeight; ++y) {
    // Picture row y is memory row kHeight - 1 - y.
    BYTE* row = memory.data() + static_cast<size_t>(kHeight - 1 - y) * stride;
    for (int x = 0; x < kWidth; ++x) {
      for (int ch = 0; ch < 3; ++ch) row[x * bpp + ch] = pixelOf(x, y, ch);
      if (bpp == 4) row[x * bpp + 3] = format == PixelFormat32bppARGB ? 255 : 0x37;
    }
  }
  GpBitmap* bitmap = nullptr;
  ASSERT_EQ(
      GdipCreateBitmapFromScan0(kWidth, kHeight, -stride, format,
                                memory.data() + static_cast<size_t>(kHeight - 1) * stride, &bitmap),
      Ok);
  HBITMAP handle = nullptr;
  ASSERT_EQ(GdipCreateHBITMAPFromBitmap(bitmap, &handle, 0xFF204060), Ok);
  ASSERT_NE(handle, nullptr);

  const std::vector<BYTE> pixels = HandlePixels(handle, kWidth, kHeight);
  ASSERT_EQ(pixels.size(), static_cast<size_t>(kWidth) * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const BYTE* p = &pixels[(static_cast<size_t>(y) * kWidth + x) * 4];
      for (int ch = 0; ch < 3; ++ch) {
        ASSERT_EQ(p[ch], pixelOf(x, y, ch)) << x << ", " << y << " ch " << ch;
      }
      ASSERT_EQ(p[3], 255) << x << ", " << y;
    }
  }
  EXPECT_TRUE(DeleteObject(handle));
  EXPECT_EQ(GdipDisposeImage(AsImage(bitmap)), Ok);
}

INSTANTIATE_TEST_SUITE_P(Formats, GfxBitmapHandleFormatTest,
                         ::testing::Values(FormatCase{"Rgb24", PixelFormat24bppRGB},
                                           FormatCase{"Rgb32", PixelFormat32bppRGB},
                                           FormatCase{"Argb", PixelFormat32bppARGB}));

struct BlendCase {
  const char* name;
  BYTE b, g, r, a;  // the bitmap's pixel
  ARGB background;
  BYTE out[4];  // blue, green, red, fourth byte
};

// Worked values of out = (c x a + background x (255 - a) + 127) / 255, the
// exact quotient rounded to nearest; the cases marked "up" are one above
// what truncation would give.
TEST_F(GfxBitmapHandleTest, CompositesArgbPixelsOverTheBackground) {
  const BlendCase cases[] = {
      {"opaque pixel is itself", 1, 2, 3, 255, 0xFFFFFFFF, {1, 2, 3, 255}},
      {"transparent pixel is the background", 9, 9, 9, 0, 0xFF123456, {0x56, 0x34, 0x12, 255}},
      // B 25600 / 255 = 100.39; G 29056 / 255 = 113.95 (up); R 32385 / 255 = 127.
      {"half over orange", 200, 100, 0, 128, 0xFFFF8000, {100, 114, 127, 255}},
      // B 22750 / 255 = 89.22; G 15750 / 255 = 61.76 (up); R 51000 / 255 = 200.
      {"rounding each way", 100, 10, 255, 200, 0xFF00FA32, {89, 62, 200, 255}},
      {"faintest pixel", 255, 255, 255, 1, 0xFF000000, {1, 1, 1, 255}},
      // Over transparent black the colours come out premultiplied and the
      // fourth byte is the pixel's alpha.
      {"over transparent black", 200, 100, 50, 128, 0x00000000, {100, 50, 25, 128}},
      // 48705 / 255 = 191; alpha (16320 + 24448) / 255 = 159.87 (up).
      {"over a half-transparent white", 0, 0, 0, 64, 0x80FFFFFF, {191, 191, 191, 160}},
  };
  for (const BlendCase& c : cases) {
    BYTE pixel[4] = {c.b, c.g, c.r, c.a};
    GpBitmap* bitmap = nullptr;
    ASSERT_EQ(GdipCreateBitmapFromScan0(1, 1, 4, PixelFormat32bppARGB, pixel, &bitmap), Ok);
    HBITMAP handle = nullptr;
    ASSERT_EQ(GdipCreateHBITMAPFromBitmap(bitmap, &handle, c.background), Ok) << c.name;
    const std::vector<BYTE> out = HandlePixels(handle, 1, 1);
    EXPECT_EQ(out, std::vector<BYTE>(c.out, c.out + 4)) << c.name;
    DeleteObject(handle);
    GdipDisposeImage(AsImage(bitmap));
  }
}

TEST_F(GfxBitmapHandleTest, TheHandleIsACopyThatOutlivesTheBitmap) {
  Canvas canvas(4, 3, PixelFormat24bppRGB);
  ASSERT_EQ(GdipGraphicsClear(canvas.Graphics(), 0xFF0000FF), Ok);
  HBITMAP handle = nullptr;
  ASSERT_EQ(GdipCreateHBITMAPFromBitmap(canvas.Bitmap(), &handle, 0xFFFFFFFF), Ok);
  // Drawing on the bitmap afterwards does not reach the handle.
  ASSERT_EQ(GdipGraphicsClear(canvas.Graphics(), 0xFF00FF00), Ok);
  std::vector<BYTE> blue;
  for (int i = 0; i < 12; ++i) blue.insert(blue.end(), {0xFF, 0x00, 0x00, 0xFF});
  EXPECT_EQ(HandlePixels(handle, 4, 3), blue);
  // A handle outlives the bitmap it was made from.
  HBITMAP second = nullptr;
  {
    Canvas other(2, 2, PixelFormat32bppRGB);
    ASSERT_EQ(GdipGraphicsClear(other.Graphics(), 0xFF0000FF), Ok);
    ASSERT_EQ(GdipCreateHBITMAPFromBitmap(other.Bitmap(), &second, 0), Ok);
  }
  EXPECT_EQ(HandlePixels(second, 2, 2), std::vector<BYTE>(blue.begin(), blue.begin() + 16));
  EXPECT_NE(second, handle);

  EXPECT_TRUE(DeleteObject(handle));
  EXPECT_TRUE(DeleteObject(second));
  // Deleted handles are refused everywhere, and a second delete fails.
  BITMAP info{};
  BYTE bits[16];
  EXPECT_EQ(GetObject(handle, sizeof info, &info), 0);
  EXPECT_EQ(GetObject(handle, 0, nullptr), 0);
  EXPECT_EQ(GetBitmapBits(second, sizeof bits, bits), 0);
  EXPECT_FALSE(DeleteObject(handle));
}

TEST_F(GfxBitmapHandleTest, RefusesWhatItCannotRead) {
  Canvas canvas(3, 3, PixelFormat32bppARGB);
  Brush brush(0xFF000000);
  // A picture over caller memory whose handle would need more than 1 GiB;
  // nothing reads the memory, since the size is refused first.
  BYTE row[4] = {};
  GpBitmap* huge = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(20000, 20000, 0x10000, PixelFormat24bppRGB, row, &huge), Ok);
  // Disposed last: a handle is an address, which an object made later may
  // take over.
  GpBitmap* disposed = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(2, 2, 0, PixelFormat24bppRGB, nullptr, &disposed), Ok);
  ASSERT_EQ(GdipDisposeImage(AsImage(disposed)), Ok);

  const struct {
    const char* name;
    GpBitmap* bitmap;
    GpStatus expected;
  } cases[] = {
      {"null", nullptr, InvalidParameter},
      {"disposed", disposed, InvalidParameter},
      {"a brush", reinterpret_cast<GpBitmap*>(brush.Get()), InvalidParameter},
      {"beyond the handle limit", huge, OutOfMemory},
  };
  for (const auto& c : cases) {
    HBITMAP handle = reinterpret_cast<HBITMAP>(1);
    EXPECT_EQ(GdipCreateHBITMAPFromBitmap(c.bitmap, &handle, 0), c.expected) << c.name;
    EXPECT_EQ(handle, nullptr) << c.name << ": a failure leaves no handle";
  }
  EXPECT_EQ(GdipCreateHBITMAPFromBitmap(canvas.Bitmap(), nullptr, 0), InvalidParameter);

  // A locked bitmap may be half-written by its owner.
  BitmapData data{};
  ASSERT_EQ(
      GdipBitmapLockBits(canvas.Bitmap(), nullptr, ImageLockModeWrite, PixelFormat32bppARGB, &data),
      Ok);
  HBITMAP handle = reinterpret_cast<HBITMAP>(1);
  EXPECT_EQ(GdipCreateHBITMAPFromBitmap(canvas.Bitmap(), &handle, 0), ObjectBusy);
  EXPECT_EQ(handle, nullptr);
  ASSERT_EQ(GdipBitmapUnlockBits(canvas.Bitmap(), &data), Ok);
  // The refused call left the lock as it was: the owner's unlock ended it,
  // and the bitmap can be read again.
  ASSERT_EQ(GdipCreateHBITMAPFromBitmap(canvas.Bitmap(), &handle, 0), Ok);
  EXPECT_TRUE(DeleteObject(handle));
  EXPECT_EQ(GdipDisposeImage(AsImage(huge)), Ok);
}

TEST(GfxBitmapHandleStartupTest, NeedsAStartedLibrary) {
  GdiplusStartupInput input;
  uintptr_t token = 0;
  ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
  GpBitmap* bitmap = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(2, 2, 0, PixelFormat24bppRGB, nullptr, &bitmap), Ok);
  GdiplusShutdown(token);
  HBITMAP handle = reinterpret_cast<HBITMAP>(1);
  EXPECT_EQ(GdipCreateHBITMAPFromBitmap(bitmap, &handle, 0), GdiplusNotInitialized);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(GdipDisposeImage(AsImage(bitmap)), Ok);
}

}  // namespace
}  // namespace kp::gfx::test
