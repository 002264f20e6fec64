// Clearing, filling and rectangle outlines: the bytes written, the outline
// rule pixel by pixel, clipping, and the answers to bad handles and
// arguments.
#include <climits>
#include <string>
#include <vector>

#include "GfxTestSupport.h"

namespace kp::gfx::test {
namespace {

using GfxDrawingTest = GfxTest;

constexpr ARGB kInk = 0xFF0000FF;

// The picture as rows of '#' (a pixel other than black) and '.'.
std::vector<std::string> Art(const Canvas& canvas, int width) {
  // The walk takes three bytes per pixel, so the canvas has to be 24-bit and `width` its real
  // width. If the bitmap cannot be locked, Pixels() is empty and so is the result, which then
  // fails the comparison.
  const std::vector<BYTE> pixels = canvas.Pixels();
  std::vector<std::string> rows;
  for (size_t i = 0; i < pixels.size(); i += 3) {
    // i / 3 is the pixel's index, and a multiple of the width opens a new row: at width 9 the
    // second row starts at byte 27. Pixel 0 opens one too, so rows.back() has a row to refer to.
    if (i / 3 % width == 0) rows.emplace_back();
    rows.back() += (pixels[i] | pixels[i + 1] | pixels[i + 2]) ? '#' : '.';
  }
  return rows;
}

// The picture is both the expected result and the size of the canvas, so it needs at least one
// row, and rows of equal length. The name becomes part of the gtest name and has to be unique in
// the suite, without spaces or punctuation.
struct OutlineCase {
  const char* name;
  REAL penWidth;
  std::vector<GpRect> rects;
  std::vector<std::string> picture;
};

class GfxOutlineTest : public GfxTest, public ::testing::WithParamInterface<OutlineCase> {};

TEST_P(GfxOutlineTest, CoversThePixelsOfTheOutlineRule) {
  const OutlineCase& c = GetParam();
  const int width = static_cast<int>(c.picture[0].size());
  const int height = static_cast<int>(c.picture.size());
  // Nothing clears the canvas before drawing: the '.' pixels rely on a bitmap with its own pixels
  // starting out as zeros.
  Canvas canvas(width, height);
  Pen pen(kInk, c.penWidth);
  ASSERT_EQ(GdipDrawRectanglesI(canvas.Graphics(), pen.Get(), c.rects.data(),
                                static_cast<INT>(c.rects.size())),
            Ok);
  EXPECT_EQ(Art(canvas, width), c.picture);
}

// A stroke starts width / 2 whole pixels before its line, and the far lines lie at X + Width and Y
// + Height. So {2, 1, 4, 4} at width 1 marks columns 2 to 6, five rather than four, and at width 3
// the line x = 1 takes columns 0 to 2. In FarOutsideDrawsNothing the first right edge, INT_MAX - 1
// + INT_MAX, does not fit in an int; the second is x = -1, where width 2 covers columns -2 and -1,
// just off the canvas.
INSTANTIATE_TEST_SUITE_P(
    Rectangles, GfxOutlineTest,
    ::testing::Values(
        OutlineCase{"OnePixelInside",
                    1.0f,
                    {{2, 1, 4, 4}},
                    {".........", "..#####..", "..#...#..", "..#...#..", "..#...#..", "..#####..",
                     "........."}},
        // Width 2: the line x = 2 covers columns 1 and 2, x = 6 columns 5
        // and 6; the horizontal strokes run from column 1 to 6.
        OutlineCase{"TwoPixelsInside",
                    2.0f,
                    {{2, 1, 4, 4}},
                    {".######..", ".######..", ".##..##..", ".##..##..", ".######..", ".######..",
                     "........."}},
        OutlineCase{"TwoPixelsTouchingTheEdges",
                    2.0f,
                    {{1, 1, 7, 5}},
                    {"#########", "#########", "##.....##", "##.....##", "##.....##", "#########",
                     "#########"}},
        OutlineCase{"TwoPixelsPartlyOutside",
                    2.0f,
                    {{-1, -1, 4, 3}},
                    {"..##.....", "####.....", "####.....", ".........", "........."}},
        OutlineCase{"NegativeOrigin",
                    2.0f,
                    {{-3, 2, 4, 2}},
                    {".........", "##.......", "##.......", "##.......", "##.......", "........."}},
        OutlineCase{"ThreePixelsOneBeforeTwoAfter",
                    3.0f,
                    {{1, 1, 6, 5}},
                    {"#########", "#########", "#########", "###...###", "###...###", "#########",
                     "#########", "#########"}},
        // A width is rounded to whole pixels, at least one.
        OutlineCase{"HairlinePenIsOnePixel", 0.0f, {{0, 0, 2, 1}}, {"###.", "###.", "...."}},
        OutlineCase{"SeveralRectanglesInOneCall",
                    1.0f,
                    {{0, 0, 2, 1}, {4, 1, 1, 1}},
                    {"###...", "###.##", "....##"}},
        OutlineCase{
            "FarOutsideDrawsNothing",
            2.0f,
            {{INT_MAX - 1, 0, INT_MAX, 2}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {-10, -10, 5, 5}},
            {"....", "...."}}),
    [](const ::testing::TestParamInfo<OutlineCase>& info) { return info.param.name; });

TEST_F(GfxDrawingTest, ColoursAreWrittenAsTheyAreInEveryFormat) {
  // The bytes of 0x80112233 in memory order: blue, green, red, then the top byte where a pixel has
  // four. The 32-bit RGB format stores that 0x80 as well.
  const struct {
    PixelFormat format;
    std::vector<BYTE> pixel;
  } cases[] = {{PixelFormat24bppRGB, {0x33, 0x22, 0x11}},
               {PixelFormat32bppRGB, {0x33, 0x22, 0x11, 0x80}},
               {PixelFormat32bppARGB, {0x33, 0x22, 0x11, 0x80}}};
  for (const auto& c : cases) {
    const int bpp = BytesPerPixel(c.format);
    // Caller rows with 5 bytes of padding that no drawing may touch.
    const int stride = 3 * bpp + 5;
    // The filler 0x5A differs from each byte of the colour, so a byte that still holds it was not
    // written. The strides come to 14 and 17, neither a multiple of four.
    std::vector<BYTE> memory(2 * stride, 0x5A);
    Canvas canvas(3, 2, c.format, stride, memory.data());
    Pen pen(0x80112233, 1.0f);
    Brush brush(0x80112233);
    ASSERT_EQ(GdipGraphicsClear(canvas.Graphics(), 0x80112233), Ok);
    for (int row = 0; row < 2; ++row) {
      for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(std::vector<BYTE>(&memory[row * stride + x * bpp],
                                    &memory[row * stride + (x + 1) * bpp]),
                  c.pixel);
      }
      EXPECT_EQ(std::string(&memory[row * stride + 3 * bpp], &memory[(row + 1) * stride]),
                std::string(5, '\x5A'));
    }
    std::fill(memory.begin(), memory.end(), 0x5A);
    // A 0 x 0 rectangle still has an outline: its near and far lines fall on the same pixel, so a
    // one-pixel pen marks (0, 0).
    ASSERT_EQ(GdipDrawRectangleI(canvas.Graphics(), pen.Get(), 0, 0, 0, 0), Ok);
    EXPECT_EQ(std::vector<BYTE>(memory.begin(), memory.begin() + bpp), c.pixel);
    ASSERT_EQ(GdipFillRectangleI(canvas.Graphics(), brush.Get(), 2, 1, 5, 5), Ok);
    EXPECT_EQ(std::vector<BYTE>(&memory[stride + 2 * bpp], &memory[stride + 3 * bpp]), c.pixel);
    EXPECT_EQ(memory[stride + bpp], 0x5A);
  }
}

TEST_F(GfxDrawingTest, FillCoversExactlyTheRectangle) {
  Canvas canvas(6, 4);
  Brush brush(kInk);
  // A fill stops before X + Width and Y + Height: this one takes columns 1 to 3 and rows 1 and 2,
  // where an outline would also mark column 4 and row 3.
  ASSERT_EQ(GdipFillRectangleI(canvas.Graphics(), brush.Get(), 1, 1, 3, 2), Ok);
  ASSERT_EQ(GdipFillRectangleI(canvas.Graphics(), brush.Get(), -5, 3, 6, 9), Ok);
  ASSERT_EQ(GdipFillRectangleI(canvas.Graphics(), brush.Get(), 5, 0, 0, 4), Ok);
  EXPECT_EQ(Art(canvas, 6), (std::vector<std::string>{"......", ".###..", ".###..", "#....."}));
}

// The same rectangles on an owned bitmap and on caller rows with a padded
// stride give the same pixels, and the padding stays untouched.
TEST_F(GfxDrawingTest, RectanglesDoNotDependOnTheStride) {
  constexpr int kWidth = 23, kHeight = 17;
  // The second hangs over the left and bottom edges, the third over the top and right ones, and
  // the last puts its far lines on column 22 and row 16, the last of the bitmap.
  const std::vector<GpRect> rects = {{3, 2, 10, 8}, {-4, 12, 9, 9}, {18, -3, 9, 6}, {0, 0, 22, 16}};
  Canvas owned(kWidth, kHeight);
  const int stride = kWidth * 3 + 9;
  std::vector<BYTE> memory(kHeight * stride, 0x5A);
  Canvas view(kWidth, kHeight, PixelFormat24bppRGB, stride, memory.data());
  Pen pen(0xFF20A0E0, 2.0f);
  Brush brush(0xFF102030);
  for (const Canvas* canvas : {&owned, &view}) {
    ASSERT_EQ(GdipGraphicsClear(canvas->Graphics(), 0xFF808080), Ok);
    ASSERT_EQ(GdipFillRectangleI(canvas->Graphics(), brush.Get(), 5, 5, 7, 3), Ok);
    ASSERT_EQ(GdipDrawRectanglesI(canvas->Graphics(), pen.Get(), rects.data(), 4), Ok);
  }
  EXPECT_EQ(view.Pixels(), owned.Pixels());
  for (int row = 0; row < kHeight; ++row) {
    EXPECT_EQ(std::string(&memory[row * stride + kWidth * 3], &memory[(row + 1) * stride]),
              std::string(9, '\x5A'));
  }
}

TEST_F(GfxDrawingTest, BadArgumentsAreRefusedAndDrawNothing) {
  Canvas canvas(4, 4);
  Pen pen(kInk, 2.0f);
  Brush brush(kInk);
  // With the valid rectangle first, a call that checked while drawing would leave that outline
  // behind, and the pixel comparison further down would see it.
  const GpRect rects[2] = {{0, 0, 2, 2}, {1, 1, -1, 2}};
  // One bad rectangle refuses the whole call before anything is drawn.
  EXPECT_EQ(GdipDrawRectanglesI(canvas.Graphics(), pen.Get(), rects, 2), InvalidParameter);
  EXPECT_EQ(GdipDrawRectanglesI(canvas.Graphics(), pen.Get(), rects, 0), InvalidParameter);
  EXPECT_EQ(GdipDrawRectanglesI(canvas.Graphics(), pen.Get(), rects, -1), InvalidParameter);
  EXPECT_EQ(GdipDrawRectanglesI(canvas.Graphics(), pen.Get(), nullptr, 1), InvalidParameter);
  EXPECT_EQ(GdipDrawRectangleI(canvas.Graphics(), pen.Get(), 0, 0, 2, -2), InvalidParameter);
  EXPECT_EQ(GdipFillRectangleI(canvas.Graphics(), brush.Get(), 0, 0, -1, 2), InvalidParameter);
  EXPECT_EQ(GdipDrawRectangleI(nullptr, pen.Get(), 0, 0, 2, 2), InvalidParameter);
  EXPECT_EQ(GdipDrawRectangleI(canvas.Graphics(), nullptr, 0, 0, 2, 2), InvalidParameter);
  EXPECT_EQ(GdipGraphicsClear(nullptr, kInk), InvalidParameter);
  // Handles of the wrong kind.
  EXPECT_EQ(
      GdipDrawRectangleI(canvas.Graphics(), reinterpret_cast<GpPen*>(brush.Get()), 0, 0, 2, 2),
      InvalidParameter);
  EXPECT_EQ(
      GdipFillRectangleI(canvas.Graphics(), reinterpret_cast<GpBrush*>(pen.Get()), 0, 0, 2, 2),
      InvalidParameter);
  EXPECT_EQ(GdipGraphicsClear(reinterpret_cast<GpGraphics*>(canvas.Bitmap()), kInk),
            InvalidParameter);
  // The refusal must also leave the object alone: the canvas still owns this context and deletes
  // it in its destructor. The same goes for the pen passed to GdipDeleteBrush.
  EXPECT_EQ(GdipDisposeImage(reinterpret_cast<GpImage*>(canvas.Graphics())), InvalidParameter);
  EXPECT_EQ(GdipDeleteBrush(reinterpret_cast<GpBrush*>(pen.Get())), InvalidParameter);
  EXPECT_EQ(canvas.Pixels(), std::vector<BYTE>(4 * 4 * 3, 0));

  GpPen* made = nullptr;
  EXPECT_EQ(GdipCreatePen1(kInk, -1.0f, UnitPixel, &made), InvalidParameter);
  // NaN compares false with any number, so a test such as width < 0 would let it pass.
  EXPECT_EQ(GdipCreatePen1(kInk, __builtin_nanf(""), UnitPixel, &made), InvalidParameter);
  EXPECT_EQ(GdipCreatePen1(kInk, 1.0f, 3, &made), InvalidParameter);
  EXPECT_EQ(made, nullptr);
  EXPECT_EQ(GdipCreatePen1(kInk, 1.0f, UnitPixel, nullptr), InvalidParameter);
  EXPECT_EQ(GdipCreateSolidFill(kInk, nullptr), InvalidParameter);
}

TEST_F(GfxDrawingTest, DeletedHandlesAreRefusedNotFollowed) {
  GpSolidFill* brush = nullptr;
  ASSERT_EQ(GdipCreateSolidFill(kInk, &brush), Ok);
  EXPECT_EQ(GdipDeleteBrush(AsBrush(brush)), Ok);
  EXPECT_EQ(GdipDeleteBrush(AsBrush(brush)), InvalidParameter);

  // A context whose bitmap is gone draws nothing, even when a new bitmap
  // takes the old one's place in memory.
  GpBitmap* bitmap = nullptr;
  ASSERT_EQ(GdipCreateBitmapFromScan0(4, 4, 0, PixelFormat24bppRGB, nullptr, &bitmap), Ok);
  GpGraphics* graphics = nullptr;
  ASSERT_EQ(GdipGetImageGraphicsContext(AsImage(bitmap), &graphics), Ok);
  ASSERT_EQ(GdipDisposeImage(AsImage(bitmap)), Ok);
  EXPECT_EQ(GdipDisposeImage(AsImage(bitmap)), InvalidParameter);
  GpGraphics* orphan = nullptr;
  EXPECT_EQ(GdipGetImageGraphicsContext(AsImage(bitmap), &orphan), InvalidParameter);
  EXPECT_EQ(orphan, nullptr);
  // Same size and format as the disposed bitmap, so it may well get the freed memory. A context
  // that kept a bare pointer could then clear this one.
  Canvas successor(4, 4);
  // WrongState rather than InvalidParameter: the context's own handle is still valid, it is the
  // target that is gone. The caller still has to delete the context, which works once.
  EXPECT_EQ(GdipGraphicsClear(graphics, kInk), WrongState);
  EXPECT_EQ(successor.Pixels(), std::vector<BYTE>(4 * 4 * 3, 0));
  EXPECT_EQ(GdipDeleteGraphics(graphics), Ok);
  EXPECT_EQ(GdipDeleteGraphics(graphics), InvalidParameter);
}

}  // namespace
}  // namespace kp::gfx::test
