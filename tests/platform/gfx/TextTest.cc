// Measuring and drawing text: the box rule, where the ink lands, the blend
// arithmetic, rounding of the origin, clipping, and that the picture depends
// on pixel positions only, never on the memory layout.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "GfxTestSupport.h"

namespace kp::gfx::test {
namespace {

// The em size in pixels of the fixture's font. The ranges and worked positions in the tests below
// rest on it.
constexpr REAL kEm = 11.0f;
// The gap on either side of a measured string, 11 / 6 or about 1.83 pixels. It is deliberately not
// a whole number, so measured widths carry a fraction although the advances do not.
constexpr REAL kPadding = kEm / 6.0f;

// Holds one font and a one-pixel canvas, which is enough for measuring since measuring needs a
// graphics object but no room to draw. Both are made after the base class has set up and released
// before it tears down, and that order must stay.
class GfxTextTest : public GfxTest {
 protected:
  void SetUp() override {
    GfxTest::SetUp();
    font_ = std::make_unique<Font>(u"Arial", kEm);
    canvas_ = std::make_unique<Canvas>(1, 1);
  }
  void TearDown() override {
    font_.reset();
    canvas_.reset();
    GfxTest::TearDown();
  }

  // Measures at the origin with a layout rectangle of zero size, which sets no limit on the text.
  // The box starts out as -1 everywhere, so a call that succeeds without filling it cannot pass
  // for an empty result. A length of -1 measures up to the terminator, and a null font means the
  // fixture's own.
  GpRectF Measure(const WCHAR* text, INT length = -1, const GpFont* font = nullptr) {
    const GpRectF origin{0, 0, 0, 0};
    GpRectF box{-1, -1, -1, -1};
    EXPECT_EQ(GdipMeasureString(canvas_->Graphics(), text, length, font ? font : font_->Get(),
                                &origin, nullptr, &box, nullptr, nullptr),
              Ok);
    return box;
  }
  // The width without the padding at both ends. It holds only for the fixture's font, as kPadding
  // is tied to kEm, and only for text that is not empty: an empty box has no padding, so the
  // result would be about -3.67.
  REAL Advance(const WCHAR* text) { return Measure(text).Width - 2 * kPadding; }

  std::unique_ptr<Font> font_;
  std::unique_ptr<Canvas> canvas_;
};

TEST_F(GfxTextTest, BoxIsTheWholePixelAdvancesPlusPaddingByLineSpacing) {
  const REAL one = Advance(u"1");
  EXPECT_GT(one, 0.0f);
  EXPECT_EQ(one, std::round(one)) << "advances are whole pixels";
  // Each glyph adds its own advance, with no kerning; the padding is there
  // once, em / 6 on either side.
  EXPECT_FLOAT_EQ(Advance(u"11"), 2 * one);
  // A pair that fonts commonly kern, so kerning would make the left side smaller than the sum.
  EXPECT_FLOAT_EQ(Advance(u"AV"), Advance(u"A") + Advance(u"V"));

  const GpRectF stamp = Measure(kStamp);
  EXPECT_EQ(stamp.X, 0.0f);
  EXPECT_EQ(stamp.Y, 0.0f);
  EXPECT_GT(stamp.Width, 90.0f);
  EXPECT_LT(stamp.Width, 140.0f);
  EXPECT_EQ(Advance(kStamp), std::round(Advance(kStamp)));
  // One digit more than the 21 characters of the stamp widens the box by that digit's advance
  // alone, which shows that the padding is not counted again.
  EXPECT_FLOAT_EQ(Measure(u"31 Dec 2008  23:59:590").Width, stamp.Width + Advance(u"0"));
  // The line spacing of an 11-pixel face, the same for every string.
  EXPECT_GE(stamp.Height, 11.0f);
  EXPECT_LE(stamp.Height, 16.0f);
  EXPECT_EQ(Measure(u"g").Height, stamp.Height);

  // An explicit length measures just that much.
  EXPECT_EQ(Measure(kStamp, 2).Width, Measure(u"31").Width);
  EXPECT_EQ(Measure(kStamp, 21).Width, stamp.Width);
  // With no characters the box collapses altogether: its width is 0, not the two paddings, and its
  // height is 0, not one line.
  const GpRectF empty = Measure(kStamp, 0);
  EXPECT_EQ(empty.Width, 0.0f);
  EXPECT_EQ(empty.Height, 0.0f);
}

TEST_F(GfxTextTest, MeasureReportsTheLayoutOriginAndWhatFitted) {
  // The origin comes back unrounded and may be negative; rounding belongs to drawing only. The
  // rectangle's zero width and height must not cut the text, so all 21 characters fit on one line.
  const GpRectF at{7.5f, -3.0f, 0, 0};
  GpRectF box{};
  INT fitted = -1, lines = -1;
  ASSERT_EQ(GdipMeasureString(canvas_->Graphics(), kStamp, -1, font_->Get(), &at, nullptr, &box,
                              &fitted, &lines),
            Ok);
  EXPECT_EQ(box.X, 7.5f);
  EXPECT_EQ(box.Y, -3.0f);
  EXPECT_EQ(fitted, 21);
  EXPECT_EQ(lines, 1);
}

TEST_F(GfxTextTest, PaddingFollowsAFractionalEmSize) {
  Font font(u"Arial", 10.5f);
  const REAL width = Measure(u"1", -1, font.Get()).Width;
  // The padding is 10.5 / 6 = 1.75 a side, 3.5 in all, so taking the whole-pixel advance away must
  // leave 3.5. Had the padding been rounded to 4 in all, an advance of 6 would give 10 -
  // round(6.5) = 3 and fail.
  EXPECT_FLOAT_EQ(width - std::round(width - 3.5f), 3.5f);
}

TEST_F(GfxTextTest, SurrogatePairIsOneCharacterAndALoneHalfIsAReplacement) {
  const REAL replacement = Advance(u"\uFFFD");
  EXPECT_FLOAT_EQ(Advance(u"\xDC00"), replacement);
  EXPECT_FLOAT_EQ(Advance(u"\xD835"), replacement);
  // Reversed halves are two lone surrogates; in order they are one glyph.
  EXPECT_FLOAT_EQ(Advance(u"\xDC00\xD835"), 2 * replacement);
  // Two separate replacements would measure exactly twice the replacement's advance, so a smaller
  // width shows that the halves were joined.
  EXPECT_LT(Advance(u"\xD835\xDC00"), 2 * replacement);
  // A pair that does not start the string must be joined as well, with the letter before it
  // keeping its own advance.
  EXPECT_FLOAT_EQ(Advance(u"a\xD835\xDC00"), Advance(u"a") + Advance(u"\xD835\xDC00"));
}

TEST_F(GfxTextTest, BadArgumentsAreRefused) {
  const GpRectF origin{0, 0, 0, 0};
  GpRectF box{};
  Brush brush(0xFFFF0000);
  Pen pen(0xFFFF0000, 1.0f);
  GpGraphics* g = canvas_->Graphics();
  GpFont* f = font_->Get();
  EXPECT_EQ(GdipMeasureString(nullptr, kStamp, -1, f, &origin, nullptr, &box, nullptr, nullptr),
            InvalidParameter);
  EXPECT_EQ(GdipMeasureString(g, nullptr, -1, f, &origin, nullptr, &box, nullptr, nullptr),
            InvalidParameter);
  EXPECT_EQ(GdipMeasureString(g, kStamp, -2, f, &origin, nullptr, &box, nullptr, nullptr),
            InvalidParameter);
  EXPECT_EQ(GdipMeasureString(g, kStamp, -1, nullptr, &origin, nullptr, &box, nullptr, nullptr),
            InvalidParameter);
  EXPECT_EQ(GdipMeasureString(g, kStamp, -1, f, nullptr, nullptr, &box, nullptr, nullptr),
            InvalidParameter);
  EXPECT_EQ(GdipMeasureString(g, kStamp, -1, f, &origin, nullptr, nullptr, nullptr, nullptr),
            InvalidParameter);
  // The handle's kind has to be checked at run time, since the cast hides from the compiler that
  // this is a pen. The next call does the same with a brush in place of the font.
  EXPECT_EQ(GdipDrawString(g, kStamp, -1, f, &origin, nullptr,
                           reinterpret_cast<const GpBrush*>(pen.Get())),
            InvalidParameter);
  EXPECT_EQ(GdipDrawString(g, kStamp, -1, reinterpret_cast<const GpFont*>(brush.Get()), &origin,
                           nullptr, brush.Get()),
            InvalidParameter);
  EXPECT_EQ(GdipDrawString(g, kStamp, -1, f, nullptr, nullptr, brush.Get()), InvalidParameter);
  // An origin that is not a number cannot be rounded to a pixel, so it is an error. A huge but
  // finite origin is accepted, as the clipping test below expects.
  const GpRectF nowhere{NAN, 0, 0, 0};
  EXPECT_EQ(GdipDrawString(g, kStamp, -1, f, &nowhere, nullptr, brush.Get()), InvalidParameter);
  // The refused calls must not have drawn either: the single 24-bit pixel still has its three zero
  // bytes.
  EXPECT_EQ(canvas_->Pixels(), std::vector<BYTE>(3, 0));
}

// A 24-bit picture, grey unless a test paints it otherwise.
class Picture {
 public:
  static constexpr int kWidth = 160, kHeight = 32;
  explicit Picture(ARGB background = 0xFF404040, PixelFormat format = PixelFormat24bppRGB)
      : canvas_(kWidth, kHeight, format), bpp_(BytesPerPixel(format)) {
    EXPECT_EQ(GdipGraphicsClear(canvas_.Graphics(), background), Ok);
  }
  // Draws with a zero-sized layout rectangle, so only the picture's edges can cut the text.
  void Draw(const GpFont* font, ARGB colour, REAL x, REAL y, const WCHAR* text = kStamp) {
    Brush brush(colour);
    const GpRectF at{x, y, 0, 0};
    EXPECT_EQ(GdipDrawString(canvas_.Graphics(), text, -1, font, &at, nullptr, brush.Get()), Ok);
  }
  std::vector<BYTE> Pixels() const { return canvas_.Pixels(); }
  // Finds a pixel in bytes taken from Pixels(), counting rows without padding: in 24 bits, (2, 1)
  // starts at byte (160 + 2) * 3 = 486. The pointer leads into the caller's vector, so that vector
  // must be kept in a variable while it is used.
  const BYTE* At(const std::vector<BYTE>& pixels, int x, int y) const {
    return &pixels[(static_cast<size_t>(y) * kWidth + x) * bpp_];
  }

 private:
  Canvas canvas_;
  int bpp_;
};

TEST_F(GfxTextTest, InkIsRedAndStaysInsideTheMeasuredBox) {
  const REAL x = 20.3f, y = 5.6f;
  const GpRectF at{x, y, 0, 0};
  GpRectF box{};
  ASSERT_EQ(GdipMeasureString(canvas_->Graphics(), kStamp, -1, font_->Get(), &at, nullptr, &box,
                              nullptr, nullptr),
            Ok);
  Picture picture;
  picture.Draw(font_->Get(), 0xFFFF0000, x, y);
  const std::vector<BYTE> pixels = picture.Pixels();
  // The extremes start on the wrong sides, so a picture without ink fails the checks on left and
  // right at the end.
  int inked = 0, left = Picture::kWidth, right = -1;
  for (int py = 0; py < Picture::kHeight; ++py) {
    for (int px = 0; px < Picture::kWidth; ++px) {
      const BYTE* p = picture.At(pixels, px, py);
      if (p[0] == 0x40 && p[1] == 0x40 && p[2] == 0x40) continue;
      ++inked;
      left = std::min(left, px);
      right = std::max(right, px);
      // The padded start is 20.3 + 1.83 = 22.13, which rounds to 22. Rounding can move ink left of
      // the exact position, hence the one pixel of slack; the bottom edge below gets one for the
      // same reason.
      EXPECT_GE(px, box.X + kPadding - 1.0f) << px << "," << py;
      EXPECT_LT(px + 1, box.X + box.Width) << px << "," << py;
      EXPECT_GE(py, box.Y) << px << "," << py;
      EXPECT_LT(py + 1, box.Y + box.Height + 1.0f) << px << "," << py;
      // Red laid over grey: more red, no more green and blue, equally.
      EXPECT_GT(p[2], 0x40);
      EXPECT_LE(p[1], 0x40);
      EXPECT_EQ(p[0], p[1]);
    }
  }
  EXPECT_GT(inked, 100);
  // The ink spans the box but for the padding.
  EXPECT_LT(left, box.X + kPadding + 2.0f);
  EXPECT_GT(right, box.X + box.Width - kPadding - 3.0f);
}

TEST_F(GfxTextTest, BlendIsExactPerChannel) {
  // White on black writes the coverage itself into every channel.
  Picture coverage(0xFF000000);
  // This must use the same origin as the cases below, so that both round to the same pixels and
  // each coverage value belongs to the pixel it is compared with.
  coverage.Draw(font_->Get(), 0xFFFFFFFF, 3.4f, 4.2f);
  const std::vector<BYTE> cov = coverage.Pixels();
  // A weighted mean in whole numbers, where 127 makes the division round to nearest. For dst 64, c
  // 255 and k 128 it is (8128 + 32640 + 127) / 255 = 160. With dst 0 and c 255 it returns k, which
  // is why white on black yields the coverage.
  const auto mix = [](unsigned dst, unsigned c, unsigned k) {
    return static_cast<BYTE>((dst * (255 - k) + c * k + 127) / 255);
  };
  const struct {
    ARGB background;
    ARGB brush;
    PixelFormat format;
  } cases[] = {
      {0xFF404040, 0xFFFF0000, PixelFormat24bppRGB},
      {0xFF20C0E0, 0xFF1080F0, PixelFormat24bppRGB},
      // A translucent brush scales the coverage first.
      {0xFF808080, 0x80FF0000, PixelFormat24bppRGB},
      // The fourth byte moves toward opaque by the same rule.
      {0x40306090, 0xFFFF2000, PixelFormat32bppARGB},
      {0x00306090, 0xC0FF2000, PixelFormat32bppRGB},
  };
  for (const auto& c : cases) {
    Picture picture(c.background, c.format);
    picture.Draw(font_->Get(), c.brush, 3.4f, 4.2f);
    const std::vector<BYTE> pixels = picture.Pixels();
    const unsigned alpha = c.brush >> 24;
    int touched = 0;
    for (int py = 0; py < Picture::kHeight; ++py) {
      for (int px = 0; px < Picture::kWidth; ++px) {
        unsigned k = coverage.At(cov, px, py)[0];
        // Brush alpha is folded into the coverage with its own rounding before the blend: coverage
        // 200 at alpha 128 becomes (25600 + 127) / 255 = 100. Merging both steps into one division
        // could differ by one, and the comparison is exact.
        if (alpha != 255) k = (k * alpha + 127) / 255;
        touched += k != 0;
        const BYTE* p = picture.At(pixels, px, py);
        for (int ch = 0; ch < BytesPerPixel(c.format); ++ch) {
          const unsigned dst = (c.background >> (8 * ch)) & 0xFF;
          // Channels run blue, green, red from the lowest byte of the colour. The fourth aims at
          // 255 and not at the brush's alpha, which is already in k and would otherwise count
          // twice.
          const unsigned colour = ch == 3 ? 255 : (c.brush >> (8 * ch)) & 0xFF;
          ASSERT_EQ(p[ch], mix(dst, colour, k))
              << std::hex << c.brush << " on " << c.background << " at " << std::dec << px << ","
              << py << " channel " << ch;
        }
      }
    }
    EXPECT_GT(touched, 100);
  }
}

TEST_F(GfxTextTest, OriginIsRoundedToTheNearestPixel) {
  // At x = 10 the first glyph's origin is at round(10 + 11/6) = 12.
  const struct {
    // Padding is added before rounding: -0.3 gives 11.53 and stays at 12, -0.4 gives 11.43 and
    // moves to 11. Rounding the origin by itself would take 9.6 to 10 and show no shift.
    REAL dx, dy;
    int shiftX, shiftY;
  } cases[] = {{0.1f, 0.0f, 0, 0}, {0.7f, 0.0f, 1, 0}, {-0.3f, 0.0f, 0, 0},  {-0.4f, 0.0f, -1, 0},
               {3.0f, 0.0f, 3, 0}, {0.0f, 1.0f, 0, 1}, {0.0f, -2.0f, 0, -2}, {-5.0f, 3.0f, -5, 3}};
  Picture reference;
  reference.Draw(font_->Get(), 0xFFFF0000, 10.0f, 8.0f);
  const std::vector<BYTE> base = reference.Pixels();
  for (const auto& c : cases) {
    Picture moved;
    moved.Draw(font_->Get(), 0xFFFF0000, 10.0f + c.dx, 8.0f + c.dy);
    const std::vector<BYTE> pixels = moved.Pixels();
    int differences = 0;
    for (int py = 0; py < Picture::kHeight; ++py) {
      for (int px = 0; px < Picture::kWidth; ++px) {
        // Looks up where this pixel was before the shift. Pixels that come from outside the
        // reference have no counterpart there and must be plain grey.
        const int sx = px - c.shiftX, sy = py - c.shiftY;
        const bool inside = sx >= 0 && sy >= 0 && sx < Picture::kWidth && sy < Picture::kHeight;
        const BYTE* want = inside ? reference.At(base, sx, sy) : nullptr;
        const BYTE* got = moved.At(pixels, px, py);
        const BYTE grey[3] = {0x40, 0x40, 0x40};
        if (!std::equal(got, got + 3, want ? want : grey)) ++differences;
      }
    }
    EXPECT_EQ(differences, 0) << c.dx << "," << c.dy;
  }
}

// Random bytes, so that blending meets every kind of background.
std::vector<BYTE> Noise(size_t n, unsigned seed) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(seed);
  std::vector<BYTE> bytes(n);
  for (BYTE& b : bytes) b = static_cast<BYTE>(random());
  return bytes;
}

// The way to stamp a bottom-up frame without a view: copy it into an
// upright bitmap (flipping it), draw, flip back and copy out. A view with a
// negative stride over the frame itself must give the same bytes.
TEST_F(GfxTextTest, NegativeStrideViewDrawsTheSameBytesAsAFlippedCopy) {
  constexpr int kWidth = 97, kHeight = 23;  // 291 bytes a row, padded to 292
  constexpr int kStride = 292;
  const std::vector<BYTE> frame = Noise(kStride * kHeight, 7);
  Pen pen(0xFF00FF00, 2.0f);
  // The second rectangle starts left of the picture and ends at row 35 of 23, so both ways of
  // drawing must also clip alike.
  const GpRect rects[] = {{2, 2, 30, 12}, {-1, 15, 40, 20}};
  // Both ways run this same drawing. An ASSERT in here leaves only the lambda, so the test goes on
  // to its comparison after a failure.
  const auto decorate = [&](GpGraphics* graphics) {
    Brush brush(0xFFFF0000);
    const GpRectF at{kWidth - 90.0f, kHeight - 15.0f, 0, 0};
    ASSERT_EQ(GdipDrawString(graphics, kStamp, -1, font_->Get(), &at, nullptr, brush.Get()), Ok);
    ASSERT_EQ(GdipDrawRectanglesI(graphics, pen.Get(), rects, 2), Ok);
  };

  std::vector<BYTE> copied = frame;
  {
    Canvas upright(kWidth, kHeight);
    BitmapData data{};
    ASSERT_EQ(GdipBitmapLockBits(upright.Bitmap(), nullptr, ImageLockModeWrite, PixelFormat24bppRGB,
                                 &data),
              Ok);
    // The whole frame is copied in one piece, padding included, which is right only if the
    // bitmap's rows have the frame's stride.
    ASSERT_EQ(data.Stride, kStride);
    std::copy(copied.begin(), copied.end(), static_cast<BYTE*>(data.Scan0));
    ASSERT_EQ(GdipBitmapUnlockBits(upright.Bitmap(), &data), Ok);
    ASSERT_EQ(GdipImageRotateFlip(upright.Image(), RotateNoneFlipY), Ok);
    decorate(upright.Graphics());
    ASSERT_EQ(GdipImageRotateFlip(upright.Image(), RotateNoneFlipY), Ok);
    ASSERT_EQ(GdipBitmapLockBits(upright.Bitmap(), nullptr, ImageLockModeRead, PixelFormat24bppRGB,
                                 &data),
              Ok);
    const BYTE* rows = static_cast<const BYTE*>(data.Scan0);
    // The padding bytes are not pixels; the copy keeps the frame's own.
    for (int y = 0; y < kHeight; ++y) {
      std::copy(rows + y * kStride, rows + y * kStride + kWidth * 3, copied.begin() + y * kStride);
    }
    ASSERT_EQ(GdipBitmapUnlockBits(upright.Bitmap(), &data), Ok);
  }

  std::vector<BYTE> viewed = frame;
  {
    // Scan0 is the last row in memory, 22 * 292 = 6424 bytes in, and the negative stride walks
    // back from there, so the picture's top row is the frame's last.
    Canvas view(kWidth, kHeight, PixelFormat24bppRGB, -kStride,
                viewed.data() + (kHeight - 1) * kStride);
    decorate(view.Graphics());
  }
  // Without this, two frames that nobody drew on would count as equal.
  EXPECT_NE(copied, frame);
  EXPECT_TRUE(copied == viewed) << "the view and the flipped copy differ";
}

TEST_F(GfxTextTest, DrawingIsDeterministic) {
  Picture first;
  first.Draw(font_->Get(), 0xFFFF0000, 5.5f, 3.25f);
  // The second time every glyph comes from the cache.
  Picture second;
  second.Draw(font_->Get(), 0xFFFF0000, 5.5f, 3.25f);
  // A new font renders its glyphs afresh.
  Font other(u"Arial", kEm);
  Picture third;
  third.Draw(other.Get(), 0xFFFF0000, 5.5f, 3.25f);
  EXPECT_TRUE(first.Pixels() == second.Pixels());
  EXPECT_TRUE(first.Pixels() == third.Pixels());
}

// Text and outlines hanging over every edge touch no byte outside the
// picture: a guard band of rows above and below and padding on every row.
class GfxClipTest : public GfxTextTest, public ::testing::WithParamInterface<bool> {};

TEST_P(GfxClipTest, DrawingOverTheEdgesStaysInsideThePicture) {
  const bool bottomUp = GetParam();
  constexpr int kWidth = 40, kHeight = 12, kGuardRows = 3;
  constexpr int kStride = kWidth * 4 + 12;
  std::vector<BYTE> memory((kHeight + 2 * kGuardRows) * kStride, 0x5A);
  // The picture's top row in memory: row 3 for top-down, row 3 + 11 = 14 for bottom-up, where the
  // rows then run back to row 3. Either way the picture fills rows 3 to 14 with three guard rows
  // on each side.
  BYTE* first = memory.data() + (kGuardRows + (bottomUp ? kHeight - 1 : 0)) * kStride;
  {
    Canvas view(kWidth, kHeight, PixelFormat32bppARGB, bottomUp ? -kStride : kStride, first);
    Font big(u"Arial", 30.0f);
    Brush brush(0xFFFF0000);
    Pen pen(0xFF00FF00, 7.0f);
    // These origins hang over the top left and bottom right corners, lie far beyond the range of
    // an int, and sit above the picture. Each must succeed, drawing whatever part is visible.
    for (const GpRectF at : {GpRectF{-25, -12, 0, 0}, GpRectF{kWidth - 15.0f, kHeight - 8.0f, 0, 0},
                             GpRectF{-1e30f, 1e30f, 0, 0}, GpRectF{10, -40, 0, 0}}) {
      EXPECT_EQ(GdipDrawString(view.Graphics(), u"Wg@\U0001F600", -1, big.Get(), &at, nullptr,
                               brush.Get()),
                Ok);
    }
    const GpRect rects[] = {{-2, -2, kWidth + 2, kHeight + 2}, {30, 5, 50, 50}};
    EXPECT_EQ(GdipDrawRectanglesI(view.Graphics(), pen.Get(), rects, 2), Ok);
  }
  int inside = 0;
  for (int row = 0; row < kHeight + 2 * kGuardRows; ++row) {
    for (int i = 0; i < kStride; ++i) {
      // Only the first 160 of each row's 172 bytes are pixels; the last 12 are padding and are
      // checked like the guard rows.
      const bool picture = row >= kGuardRows && row < kGuardRows + kHeight && i < kWidth * 4;
      if (picture) {
        inside += memory[row * kStride + i] != 0x5A;
      } else {
        ASSERT_EQ(memory[row * kStride + i], 0x5A) << "row " << row << " byte " << i;
      }
    }
  }
  // Guards against passing because nothing was drawn at all.
  EXPECT_GT(inside, 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GfxClipTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BottomUp" : "TopDown";
                         });

}  // namespace
}  // namespace kp::gfx::test
