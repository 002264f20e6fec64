// Drawing images: pixel for pixel and scaled with bilinear interpolation,
// between the three formats, clipped to the target; and contexts on
// windows, which draw on the window's surface.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "GfxTestSupport.h"
#include "platform/win/Surface.h"
#include "platform/win/Win.h"

namespace kp::gfx::test {
namespace {

// Writes the pixel bytes (row after row, no padding) into a bitmap.
void Put(const Canvas& canvas, PixelFormat format, const std::vector<BYTE>& pixels) {
  BitmapData data{};
  // The callers pass the canvas's own format, so the bytes go in without conversion. A failed
  // assertion here returns from Put alone; the test that called it goes on.
  ASSERT_EQ(GdipBitmapLockBits(canvas.Bitmap(), nullptr, ImageLockModeWrite, format, &data), Ok);
  const size_t row = data.Width * BytesPerPixel(format);
  for (UINT y = 0; y < data.Height; ++y) {
    // y is unsigned, so it is cast before the multiplication: with a negative stride the product
    // would otherwise wrap around instead of stepping back through memory.
    std::copy_n(pixels.begin() + static_cast<ptrdiff_t>(y * row), row,
                static_cast<BYTE*>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride);
  }
  // Drawing from or onto a bitmap that is still locked answers ObjectBusy, so the lock has to end
  // before the test draws.
  ASSERT_EQ(GdipBitmapUnlockBits(canvas.Bitmap(), &data), Ok);
}

std::vector<BYTE> Noise(size_t bytes, uint32_t seed) {
  std::vector<BYTE> out(bytes);
  for (BYTE& b : out) {
    // A linear congruential generator modulo 2^32, so a seed gives the same bytes in each run. The
    // byte is taken from the top because the low bits of such a sequence repeat after a few steps;
    // the lowest one just alternates.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<BYTE>(seed >> 24);
  }
  return out;
}

// Bilinear interpolation in floating point, by the rule the library states:
// the target pixel's centre maps to (x + 0.5) x srcW / W - 0.5, clamped to
// the outermost source pixel centres.
double Bilinear(const std::vector<BYTE>& src, int w, int h, int bpp, double sx, double sy,
                int channel) {
  sx = std::clamp(sx, 0.0, static_cast<double>(w - 1));
  sy = std::clamp(sy, 0.0, static_cast<double>(h - 1));
  const int x0 = static_cast<int>(std::floor(sx));
  const int y0 = static_cast<int>(std::floor(sy));
  // In the last column, and in a source one pixel wide, the right-hand neighbour is the pixel
  // itself, so nothing beyond the row is read. fx is 0 there, so the result does not change.
  const int x1 = std::min(x0 + 1, w - 1);
  const int y1 = std::min(y0 + 1, h - 1);
  const double fx = sx - x0;
  const double fy = sy - y0;
  auto at = [&](int x, int y) { return static_cast<double>(src[(y * w + x) * bpp + channel]); };
  // Blends along x in the upper and the lower row, then blends the two results along y. With fx =
  // fy = 0.25 the four weights are 9/16, 3/16, 3/16 and 1/16.
  return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
         (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
}

// The rectangle is in target pixels and may hang over the target's edges. Its sides have to be
// positive, because the test divides by them.
struct ScaleCase {
  const char* name;
  int srcW, srcH;
  PixelFormat srcFormat;
  int dstW, dstH;
  PixelFormat dstFormat;
  GpRect rect;
};

// gtest finds this by argument-dependent lookup; without it a failure would show the struct's raw
// bytes.
void PrintTo(const ScaleCase& c, std::ostream* os) { *os << c.name; }

class GfxScaleTest : public GfxTest, public ::testing::WithParamInterface<ScaleCase> {};

// Every target pixel: inside the (clipped) rectangle within one level of
// exact bilinear interpolation, alpha by the format rule; outside it, the
// target's own bytes, untouched.
TEST_P(GfxScaleTest, ScaledPixelsAreWithinOneLevelOfExactBilinear) {
  const ScaleCase& c = GetParam();
  const int sb = BytesPerPixel(c.srcFormat);
  const int db = BytesPerPixel(c.dstFormat);
  const std::vector<BYTE> src = Noise(static_cast<size_t>(c.srcW * c.srcH * sb), 7);
  const std::vector<BYTE> before = Noise(static_cast<size_t>(c.dstW * c.dstH * db), 99);
  Canvas image(c.srcW, c.srcH, c.srcFormat);
  Canvas target(c.dstW, c.dstH, c.dstFormat);
  Put(image, c.srcFormat, src);
  Put(target, c.dstFormat, before);
  ASSERT_EQ(GdipDrawImageRectI(target.Graphics(), image.Image(), c.rect.X, c.rect.Y, c.rect.Width,
                               c.rect.Height),
            Ok);
  const std::vector<BYTE> after = target.Pixels();
  int wrong = 0;
  for (int y = 0; y < c.dstH; ++y) {
    for (int x = 0; x < c.dstW; ++x) {
      const size_t at = static_cast<size_t>((y * c.dstW + x) * db);
      const bool inside = x >= c.rect.X && x < c.rect.X + c.rect.Width && y >= c.rect.Y &&
                          y < c.rect.Y + c.rect.Height;
      for (int ch = 0; ch < db; ++ch) {
        double expected = before[at + ch];
        double tolerance = 0;
        if (inside) {
          // The mapping uses the whole rectangle, not the part left after clipping. In
          // ClippedOnEverySide (X = -5, 8 source columns on 20) target column 0 lies at 5.5 x 8 /
          // 20 - 0.5 = 1.7 in the source. In HalvedExactly it lies at 0.5 x 8 / 4 - 0.5 = 0.5,
          // halfway between two pixels.
          const double sx = (x - c.rect.X + 0.5) * c.srcW / c.rect.Width - 0.5;
          const double sy = (y - c.rect.Y + 0.5) * c.srcH / c.rect.Height - 0.5;
          // Alpha is interpolated from an ARGB source alone. A 24-bit source has no fourth byte,
          // so index 3 would read the next pixel's blue, and the fourth byte of a 32-bit RGB
          // source is ignored; both must come out opaque.
          if (ch < 3 || c.srcFormat == PixelFormat32bppARGB) {
            expected = Bilinear(src, c.srcW, c.srcH, sb, sx, sy, ch);
            tolerance = 1.0;
          } else {
            expected = 255;
          }
        }
        // The order matters: ++wrong runs for mismatches alone and counts each of them, while the
        // messages stop after the first five.
        if (std::abs(after[at + ch] - expected) > tolerance && ++wrong <= 5) {
          ADD_FAILURE() << "(" << x << ", " << y << ") channel " << ch << ": "
                        << int{after[at + ch]} << ", expected " << expected;
        }
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

constexpr PixelFormat k24 = PixelFormat24bppRGB;
constexpr PixelFormat k32 = PixelFormat32bppRGB;
constexpr PixelFormat kArgb = PixelFormat32bppARGB;

// The last four cases vary the formats, the others the geometry. {-5, -3, 20, 16} ends at column
// 14 and row 12 and so passes all four edges of the 10 x 10 target. OnlyWider maps each row onto
// itself, since (y + 0.5) x 4 / 4 - 0.5 = y. With one source pixel both neighbours are the same
// pixel in each direction, so the result is a flat colour.
INSTANTIATE_TEST_SUITE_P(
    Scaling, GfxScaleTest,
    ::testing::Values(ScaleCase{"TwoByTwoToFourByFour", 2, 2, k24, 4, 4, k24, {0, 0, 4, 4}},
                      ScaleCase{"HalvedExactly", 8, 6, k24, 4, 3, k24, {0, 0, 4, 3}},
                      ScaleCase{"UpOneWayDownTheOther", 3, 5, k24, 7, 2, k24, {0, 0, 7, 2}},
                      ScaleCase{"ByOnePointSix", 50, 30, k24, 80, 48, k24, {0, 0, 80, 48}},
                      ScaleCase{"OnlyWider", 9, 4, k24, 20, 4, k24, {0, 0, 20, 4}},
                      ScaleCase{"ClippedOnEverySide", 8, 8, k24, 10, 10, k24, {-5, -3, 20, 16}},
                      ScaleCase{"InsideWithAMargin", 5, 4, k24, 30, 20, k24, {3, 2, 17, 11}},
                      ScaleCase{"OneSourcePixel", 1, 1, k24, 5, 5, k24, {1, 1, 3, 3}},
                      ScaleCase{"AlphaIsInterpolatedToo", 6, 5, kArgb, 11, 9, kArgb, {0, 0, 11, 9}},
                      ScaleCase{
                          "IntoThirtyTwoBitsGivesOpaque", 6, 5, k24, 11, 9, kArgb, {0, 0, 11, 9}},
                      ScaleCase{"RgbIntoArgbGivesOpaque", 6, 5, k32, 11, 9, kArgb, {0, 0, 11, 9}},
                      ScaleCase{"ArgbIntoTwentyFourBits", 6, 5, kArgb, 11, 9, k24, {0, 0, 11, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

using GfxImageTest = GfxTest;

TEST_F(GfxImageTest, WorkedValuesOfTheTwoByTwoEnlargement) {
  // Black and white columns over red and blue ones (bytes B, G, R).
  Canvas image(2, 2);
  Put(image, k24, {0, 0, 0, 255, 255, 255, 0, 0, 255, 255, 0, 0});
  Canvas target(4, 4);
  ASSERT_EQ(GdipDrawImageRectI(target.Graphics(), image.Image(), 0, 0, 4, 4), Ok);
  const std::vector<BYTE> p = target.Pixels();
  // The target centres fall at source x = -0.25, 0.25, 0.75, 1.25: the
  // edges copy, the inner columns take 1/4 and 3/4.
  auto green = [&](int x, int y) { return int{p[(y * 4 + x) * 3 + 1]}; };
  auto red = [&](int x, int y) { return int{p[(y * 4 + x) * 3 + 2]}; };
  // A quarter of 255 is 63.75 and three quarters are 191.25, so 64 and 191 also pin down rounding
  // to the nearest level.
  EXPECT_EQ((std::vector<int>{green(0, 0), green(1, 0), green(2, 0), green(3, 0)}),
            (std::vector<int>{0, 64, 191, 255}));
  EXPECT_EQ((std::vector<int>{red(0, 0), red(0, 1), red(0, 2), red(0, 3)}),
            (std::vector<int>{0, 64, 191, 255}));
  // The inner pixel (1, 1) weighs the four corners 9:3:3:1 in sixteenths;
  // only the white corner (weight 3) and the red one (weight 3) have red.
  EXPECT_EQ(red(1, 1), (255 * 3 + 255 * 3 + 8) / 16);
}

TEST_F(GfxImageTest, HalvingAveragesEachTwoByTwoBlock) {
  const std::vector<BYTE> src = Noise(8 * 8 * 3, 3);
  Canvas image(8, 8);
  Put(image, k24, src);
  Canvas target(4, 4);
  // At half size the target centre x falls at 2x + 0.5 in the source, so both neighbours weigh 1/2
  // in each direction and each of the four pixels 1/4.
  ASSERT_EQ(GdipDrawImageRectI(target.Graphics(), image.Image(), 0, 0, 4, 4), Ok);
  const std::vector<BYTE> p = target.Pixels();
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      for (int c = 0; c < 3; ++c) {
        auto s = [&](int sx, int sy) { return int{src[(sy * 8 + sx) * 3 + c]}; };
        const double mean = (s(2 * x, 2 * y) + s(2 * x + 1, 2 * y) + s(2 * x, 2 * y + 1) +
                             s(2 * x + 1, 2 * y + 1)) /
                            4.0;
        // The mean is a multiple of 0.25, so a tolerance of 0.5 demands the nearest level and
        // leaves the direction open just for exact halves.
        EXPECT_NEAR(p[(y * 4 + x) * 3 + c], mean, 0.5) << x << ", " << y;
      }
    }
  }
}

// The control's zoom of a 320 x 240 frame into a 640 x 480 control: a
// smooth picture stays smooth, with no step back anywhere and the corners
// as they were.
TEST_F(GfxImageTest, DoubledGradientStaysMonotone) {
  std::vector<BYTE> src(320 * 240 * 3);
  for (int y = 0; y < 240; ++y) {
    for (int x = 0; x < 320; ++x) {
      BYTE* p = &src[(y * 320 + x) * 3];
      // The largest x + y is 319 + 239 = 558, so blue runs diagonally from 0 to 255 in the last
      // corner. Green depends on y alone and red on x alone, which lets the checks treat the two
      // directions separately.
      p[0] = static_cast<BYTE>((x + y) * 255 / 558);
      p[1] = static_cast<BYTE>(y * 255 / 239);
      p[2] = static_cast<BYTE>(x * 255 / 319);
    }
  }
  Canvas image(320, 240);
  Put(image, k24, src);
  Canvas target(640, 480);
  ASSERT_EQ(GdipDrawImageRectI(target.Graphics(), image.Image(), 0, 0, 640, 480), Ok);
  const std::vector<BYTE> p = target.Pixels();
  auto at = [&](int x, int y, int c) { return int{p[(y * 640 + x) * 3 + c]}; };
  for (int y = 0; y < 480; ++y) {
    for (int x = 1; x < 640; ++x) {
      ASSERT_GE(at(x, y, 2), at(x - 1, y, 2)) << x << ", " << y;
      // With green equal along each row, following column 0 downwards afterwards covers the whole
      // picture.
      ASSERT_EQ(at(x, y, 1), at(0, y, 1)) << x << ", " << y;
    }
  }
  for (int y = 1; y < 480; ++y) ASSERT_GE(at(0, y, 1), at(0, y - 1, 1)) << y;
  EXPECT_EQ(at(0, 0, 2), 0);
  // Column 639 maps to 639.5 / 2 - 0.5 = 319.25, beyond the last source centre, and is clamped to
  // 319, so the corner keeps its full 255.
  EXPECT_EQ(at(639, 479, 2), 255);
  EXPECT_EQ(at(639, 479, 1), 255);
  EXPECT_EQ(at(639, 479, 0), 255);
}

struct CopyCase {
  const char* name;
  PixelFormat srcFormat;
  PixelFormat dstFormat;
  int fourth;  // what a 32-bit target's fourth byte becomes; -1: the source's
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

class GfxCopyTest : public GfxTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(GfxCopyTest, OneForOneCopiesColoursAndAppliesTheAlphaRule) {
  const CopyCase& c = GetParam();
  const int sb = BytesPerPixel(c.srcFormat);
  const int db = BytesPerPixel(c.dstFormat);
  const std::vector<BYTE> src = Noise(7 * 5 * sb, 11);
  const std::vector<BYTE> before = Noise(9 * 6 * db, 12);
  Canvas image(7, 5, c.srcFormat);
  Canvas target(9, 6, c.dstFormat);
  Put(image, c.srcFormat, src);
  Put(target, c.dstFormat, before);
  // Hanging over the left and bottom edges.
  ASSERT_EQ(GdipDrawImageI(target.Graphics(), image.Image(), -2, 3), Ok);
  const std::vector<BYTE> after = target.Pixels();
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 9; ++x) {
      // Undoes the offset (-2, 3): target (0, 3) shows source (2, 0). Columns 0 to 4 and rows 3 to
      // 5 are covered, 15 of the source's 35 pixels.
      const int sx = x + 2;
      const int sy = y - 3;
      const bool inside = sx >= 0 && sx < 7 && sy >= 0 && sy < 5;
      for (int ch = 0; ch < db; ++ch) {
        int expected = before[(y * 9 + x) * db + ch];
        if (inside) {
          if (ch < 3) {
            expected = src[(sy * 7 + sx) * sb + ch];
          } else {
            expected = c.fourth == -1 ? src[(sy * 7 + sx) * sb + 3] : c.fourth;
          }
        }
        ASSERT_EQ(after[(y * 9 + x) * db + ch], expected) << x << ", " << y << " ch " << ch;
      }
    }
  }
}

// For the 24-bit targets the 0 is a filler: their channel loop ends before the fourth byte and
// does not read it.
INSTANTIATE_TEST_SUITE_P(Formats, GfxCopyTest,
                         ::testing::Values(CopyCase{"Rgb24ToRgb24", k24, k24, 0},
                                           CopyCase{"Rgb24ToArgb", k24, kArgb, 255},
                                           CopyCase{"Rgb24ToRgb32", k24, k32, 255},
                                           CopyCase{"ArgbToArgb", kArgb, kArgb, -1},
                                           CopyCase{"ArgbToRgb24", kArgb, k24, 0},
                                           CopyCase{"Rgb32ToArgb", k32, kArgb, 255}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GfxImageTest, DrawImageAnswersForBadArguments) {
  Canvas image(4, 4);
  Canvas target(8, 8);
  EXPECT_EQ(GdipDrawImageRectI(target.Graphics(), image.Image(), 0, 0, -1, 4), InvalidParameter);
  EXPECT_EQ(GdipDrawImageRectI(target.Graphics(), image.Image(), 0, 0, 4, -1), InvalidParameter);
  // An empty rectangle is a valid request that draws nothing, unlike one with a negative side.
  EXPECT_EQ(GdipDrawImageRectI(target.Graphics(), image.Image(), 0, 0, 0, 4), Ok);
  EXPECT_EQ(GdipDrawImageI(nullptr, image.Image(), 0, 0), InvalidParameter);
  EXPECT_EQ(GdipDrawImageI(target.Graphics(), nullptr, 0, 0), InvalidParameter);
  // A context handed in as the image is of the wrong kind.
  EXPECT_EQ(GdipDrawImageI(target.Graphics(), reinterpret_cast<GpImage*>(target.Graphics()), 0, 0),
            InvalidParameter);
  // The context draws on this same bitmap, so source and target would overlap; the call is refused
  // even with an offset.
  EXPECT_EQ(GdipDrawImageI(target.Graphics(), target.Image(), 1, 1), InvalidParameter);
  // Huge rectangles are clipped, never walked.
  EXPECT_EQ(GdipDrawImageRectI(target.Graphics(), image.Image(), INT32_MIN, INT32_MIN, INT32_MAX,
                               INT32_MAX),
            Ok);

  BitmapData data{};
  ASSERT_EQ(GdipBitmapLockBits(image.Bitmap(), nullptr, ImageLockModeRead, k24, &data), Ok);
  EXPECT_EQ(GdipDrawImageI(target.Graphics(), image.Image(), 0, 0), ObjectBusy);
  // Ends the source's lock before the target's begins, so the second ObjectBusy can come from the
  // target alone.
  ASSERT_EQ(GdipBitmapUnlockBits(image.Bitmap(), &data), Ok);
  ASSERT_EQ(GdipBitmapLockBits(target.Bitmap(), nullptr, ImageLockModeRead, k24, &data), Ok);
  EXPECT_EQ(GdipDrawImageI(target.Graphics(), image.Image(), 0, 0), ObjectBusy);
  ASSERT_EQ(GdipBitmapUnlockBits(target.Bitmap(), &data), Ok);

  GpBitmap* gone = nullptr;
  GpGraphics* orphan = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(4, 4, 0, k24, nullptr, &gone), Ok);
  ASSERT_EQ(GdipGetImageGraphicsContext(AsImage(gone), &orphan), Ok);
  GdipDisposeImage(AsImage(gone));
  EXPECT_EQ(GdipDrawImageI(orphan, image.Image(), 0, 0), WrongState);
  GdipDeleteGraphics(orphan);
}

// --- Contexts on windows ------------------------------------------------------

LRESULT PlainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, message, wParam, lParam);
}

class GfxWindowTest : public GfxTest {
 protected:
  void SetUp() override {
    GfxTest::SetUp();
    WNDCLASS wc{};
    wc.lpfnWndProc = &PlainProc;
    wc.lpszClassName = "GfxWindowTest";
    ASSERT_NE(RegisterClass(&wc), 0);
    window_ = CreateWindowEx(0, "GfxWindowTest", "", WS_VISIBLE, 0, 0, 800, 600, nullptr, 0,
                             nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    // A test may already have destroyed the window itself, as the one on vanished handles does.
    if (IsWindow(window_)) DestroyWindow(window_);
    MSG msg;
    // Discards the messages the test left behind, so that the next one does not receive them.
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    // Windows refuses to unregister a class while a window of it exists, so this comes after
    // DestroyWindow. Left registered, the name would make RegisterClass fail in the next test's
    // SetUp.
    UnregisterClass("GfxWindowTest", nullptr);
    GfxTest::TearDown();
  }
  // The rows follow one another from the top without padding, one 0x00RRGGBB value per pixel, so
  // (x, y) is at y * width + x. The check inside is an EXPECT because gtest's ASSERT macros need a
  // function that returns void.
  std::vector<uint32_t> Surface() const {
    std::vector<uint32_t> pixels;
    int w = 0;
    int h = 0;
    EXPECT_TRUE(kp::ReadWindowSurface(window_, pixels, w, h));
    return pixels;
  }
  HWND window_{};
};

TEST_F(GfxWindowTest, ClearOnAWindowFillsTheWholeClientAreaWithoutAlpha) {
  GpGraphics* graphics = nullptr;
  ASSERT_EQ(GdipCreateFromHWND(window_, &graphics), Ok);
  ASSERT_EQ(GdipGraphicsClear(graphics, 0xFF0F0000), Ok);
  for (uint32_t p : Surface()) ASSERT_EQ(p, 0x000F0000u);
  // The window shrinks: the same context clears the new, smaller surface,
  // and the colour's alpha never reaches the pixels.
  MoveWindow(window_, 0, 0, 300, 200, FALSE);
  ASSERT_EQ(GdipGraphicsClear(graphics, 0x80A0B0C0), Ok);
  const std::vector<uint32_t> small = Surface();
  ASSERT_EQ(small.size(), 300u * 200u);
  for (uint32_t p : small) ASSERT_EQ(p, 0x00A0B0C0u);
  EXPECT_EQ(GdipDeleteGraphics(graphics), Ok);
}

TEST_F(GfxWindowTest, ContextOnABeginPaintContextReachesOnlyThePaintedRegion) {
  RECT region{10, 20, 50, 40};
  InvalidateRect(window_, &region, FALSE);
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(window_, &ps);
  GpGraphics* graphics = nullptr;
  ASSERT_EQ(GdipCreateFromHDC(dc, &graphics), Ok);
  ASSERT_EQ(GdipGraphicsClear(graphics, 0xFF00FF00), Ok);
  // Coordinates stay the window's: a fill at (0, 0) reaches the region's
  // top-left corner only where the two overlap.
  Brush brush(0xFF0000FF);
  // Columns 10 to 14 and rows 20 to 24 lie in both rectangles, so 25 pixels turn blue and the rest
  // of the region stays green.
  ASSERT_EQ(GdipFillRectangleI(graphics, brush.Get(), 0, 0, 15, 25), Ok);
  GdipDeleteGraphics(graphics);
  EndPaint(window_, &ps);
  const std::vector<uint32_t> pixels = Surface();
  for (int y = 0; y < 600; ++y) {
    for (int x = 0; x < 800; ++x) {
      uint32_t expected = 0;
      if (x >= 10 && x < 50 && y >= 20 && y < 40) expected = x < 15 && y < 25 ? 0xFF : 0xFF00;
      ASSERT_EQ(pixels[static_cast<size_t>(y) * 800 + x], expected) << x << ", " << y;
    }
  }
}

// The control's zoomed display: a 1280 x 960 scratch picture drawn 1:1 at
// (-240, -180) onto the 800 x 600 capture window shows its middle.
TEST_F(GfxWindowTest, ImageDrawnOntoAWindowIsClippedToTheSurface) {
  Canvas scratch(1280, 960);
  std::vector<BYTE> pixels(1280 * 960 * 3);
  for (int y = 0; y < 960; ++y) {
    for (int x = 0; x < 1280; ++x) {
      BYTE* p = &pixels[(y * 1280 + x) * 3];
      // The bytes encode the pixel's coordinates: the low eight bits of x in blue, those of y in
      // green, and the high bits of both in red. x >> 8 is at most 4 and y >> 8 at most 3, so each
      // fits its half of the byte and no two pixels are alike; a shift by a single pixel would
      // show.
      p[0] = static_cast<BYTE>(x);
      p[1] = static_cast<BYTE>(y);
      p[2] = static_cast<BYTE>((x >> 8) | ((y >> 8) << 4));
    }
  }
  Put(scratch, k24, pixels);
  GpGraphics* graphics = nullptr;
  ASSERT_EQ(GdipCreateFromHWND(window_, &graphics), Ok);
  ASSERT_EQ(GdipDrawImageI(graphics, scratch.Image(), -240, -180), Ok);
  GdipDeleteGraphics(graphics);
  const std::vector<uint32_t> surface = Surface();
  for (int y = 0; y < 600; ++y) {
    for (int x = 0; x < 800; ++x) {
      const int sx = x + 240;
      const int sy = y + 180;
      // The same coding in 0x00RRGGBB order. Surface pixel (799, 599) shows source (1039, 779), in
      // hex 0x40F and 0x30B, so 0x00340B0F is expected.
      const uint32_t expected = (static_cast<uint32_t>((sx >> 8) | ((sy >> 8) << 4)) << 16) |
                                (static_cast<uint32_t>(sy & 0xFF) << 8) | (sx & 0xFF);
      ASSERT_EQ(surface[static_cast<size_t>(y) * 800 + x], expected) << x << ", " << y;
    }
  }
}

TEST_F(GfxWindowTest, OutlinesAndTextOnAWindowLeaveTheTopByteZero) {
  GpGraphics* graphics = nullptr;
  ASSERT_EQ(GdipCreateFromHWND(window_, &graphics), Ok);
  Pen pen(0xFFFFFFFF, 3.0f);
  ASSERT_EQ(GdipDrawRectangleI(graphics, pen.Get(), 5, 5, 100, 50), Ok);
  Font font(u"Arial");
  Brush brush(0xFFFFFF00);
  const GpRectF at{20, 20, 0, 0};
  ASSERT_EQ(GdipDrawString(graphics, kStamp, -1, font.Get(), &at, nullptr, brush.Get()), Ok);
  GdipDeleteGraphics(graphics);
  size_t drawn = 0;
  for (uint32_t p : Surface()) {
    ASSERT_EQ(p >> 24, 0u);
    drawn += p != 0;
  }
  // The top-byte check would also pass on a blank surface; the count makes sure that something was
  // drawn.
  EXPECT_GT(drawn, 300u);
}

TEST_F(GfxWindowTest, WindowContextsAnswerForBadAndVanishedHandles) {
  // Starts out non-null, so the null found after the failed call must have been written by that
  // call.
  GpGraphics* graphics = reinterpret_cast<GpGraphics*>(0x1);
  EXPECT_EQ(GdipCreateFromHWND(nullptr, &graphics), InvalidParameter);
  EXPECT_EQ(graphics, nullptr);
  EXPECT_EQ(GdipCreateFromHWND(reinterpret_cast<HWND>(0x12345), &graphics), InvalidParameter);
  EXPECT_EQ(GdipCreateFromHDC(nullptr, &graphics), InvalidParameter);
  EXPECT_EQ(GdipCreateFromHWND(window_, nullptr), InvalidParameter);

  HDC dc = GetDC(window_);
  GpGraphics* onDc = nullptr;
  ASSERT_EQ(GdipCreateFromHDC(dc, &onDc), Ok);
  // The context outlives the DC it was made from. Its own handle is still valid, hence WrongState
  // and not InvalidParameter, and it still has to be deleted.
  ReleaseDC(window_, dc);
  EXPECT_EQ(GdipGraphicsClear(onDc, 0xFFFFFFFF), WrongState);
  GdipDeleteGraphics(onDc);

  GpGraphics* onWindow = nullptr;
  ASSERT_EQ(GdipCreateFromHWND(window_, &onWindow), Ok);
  // The context is kept past its window: clearing and image drawing both have to notice the loss,
  // while deleting the context still succeeds.
  DestroyWindow(window_);
  EXPECT_EQ(GdipGraphicsClear(onWindow, 0xFFFFFFFF), WrongState);
  Canvas image(2, 2);
  EXPECT_EQ(GdipDrawImageI(onWindow, image.Image(), 0, 0), WrongState);
  EXPECT_EQ(GdipDeleteGraphics(onWindow), Ok);
}

}  // namespace
}  // namespace kp::gfx::test
